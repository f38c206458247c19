// The terminal tool as a function, so that tests can run it in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Cli {

// Runs kodrell-cli with `args` (without the program name). Without
// --file it works on `defaultNotesPath`.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        const std::string &defaultNotesPath);

} // namespace Cli
