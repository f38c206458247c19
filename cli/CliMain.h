// The terminal tool as a function, so that tests can run it in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Cli {

// Which of the two streams go to a terminal: there the control characters
// of notes are shown, not sent (TerminalText), except in the outputs that
// keep the bytes (show --raw, list --json, the JSON export).
struct Terminals {
    bool out = false;
    bool err = false;
};

// Runs kodrell-cli with `args` (without the program name). Without
// --file it works on `defaultNotesPath`.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        const std::string &defaultNotesPath, Terminals terminals = {});

} // namespace Cli
