// The terminal tool's commands. Each returns the tool's exit code.
#pragma once

#include "Arguments.h"

#include <ostream>
#include <string>

namespace Cli {

enum ExitCode {
    kExitDone = 0,    // done, or found
    kExitNothing = 1, // nothing found, or check found something to report
    kExitError = 2,
    kExitInUse = 3, // a running Kodrell holds the file (commands that write)
};

struct CommandContext {
    const Invocation &invocation;
    std::string notesPath;
    std::ostream &out;
    std::ostream &err;
};

int listNotes(const CommandContext &context);
int showNote(const CommandContext &context);
int findNotes(const CommandContext &context);
int exportNotes(const CommandContext &context);
int importNotes(const CommandContext &context);
int checkNotes(const CommandContext &context);

} // namespace Cli
