// The one table of the terminal tool's commands: for each its name, how
// many operands it takes, its options, its help and the function that
// runs it. The parser, the help and the dispatch all read it.
#pragma once

#include "Arguments.h"
#include "Commands.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Cli {

struct CommandOption {
    const char *name;     // "--json", "-c"
    bool takesValue;      // --name VALUE or --name=VALUE
    void (*set)(Invocation &invocation, const std::string &value);
};

struct CommandEntry {
    const char *name;
    std::size_t operands;
    std::vector<CommandOption> options;
    const char *help; // what `COMMAND --help` prints
    int (*run)(const CommandContext &context);
    // Checks of the options together, after parsing; false with *error set.
    bool (*checkOptions)(const Invocation &invocation, Bilingual *error) = nullptr;
    // True when, so invoked, its output hands on the notes' bytes as they
    // are: control characters reach a terminal unchanged.
    bool (*keepsBytes)(const Invocation &invocation) = nullptr;
    // True when, so invoked, it changes the notes file: once it is done,
    // it counts as done even where its summary cannot be written.
    bool (*changesNotes)(const Invocation &invocation) = nullptr;

    const CommandOption *option(std::string_view name) const;
};

// In the order the tool's help lists them.
const std::vector<CommandEntry> &commands();
const CommandEntry *findCommand(std::string_view name);

// What `kodrell-cli --help` prints.
extern const char *const kToolHelp;

} // namespace Cli
