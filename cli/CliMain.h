// The terminal tool as a function, so that tests can run it in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Cli {

// What comes after the command: the caller goes on (a test), or the
// process ends (the tool itself), which may then leave large buffers to
// the kernel to take back at exit, faster than freeing them one by one.
enum class AfterCommand { CallerGoesOn, ProcessEnds };

// Runs kodrell-cli with `args` (without the program name). Without
// --file it works on `defaultNotesPath`.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err, const std::string &defaultNotesPath,
        AfterCommand after = AfterCommand::CallerGoesOn);

} // namespace Cli
