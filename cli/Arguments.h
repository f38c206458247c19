// The terminal tool's command line:
//   kodrell-cli [--file PATH] COMMAND [OPTIONS] [ARGS]
// read against the one table of its commands (CommandTable.h).
#pragma once

#include "Messages.h"

#include <string>
#include <vector>

namespace Cli {

struct CommandEntry;

struct Invocation {
    std::string file;                     // --file PATH; empty: Function.ddt beside the tool
    const CommandEntry *command = nullptr; // none with --help or --version alone
    bool help = false;
    bool version = false;
    bool json = false;           // list --json
    bool raw = false;            // show --raw
    bool caseSensitive = false;  // find -c, --case
    std::string format = "json"; // export --format
    std::string output;          // export -o, --output
    bool cut = false;            // import --cut
    bool dryRun = false;         // import --dry-run
    bool noJournal = false;      // import --no-journal
    bool all = false;            // export --all
    std::vector<std::string> operands;
};

// Fills *invocation, or returns false with *error set for a command line
// that asks for nothing the tool knows.
bool parseArguments(const std::vector<std::string> &args, Invocation *invocation, Bilingual *error);

} // namespace Cli
