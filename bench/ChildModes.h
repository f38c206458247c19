// What a child process of the benchmark does: each runs the program's own
// windows on the notes file in one folder and reports on stdout. They are
// the only part of the benchmark that uses the windows; they drive them
// as the program's entry does and find the title list and the splash by
// their outside names.
#pragma once

#include <string>

namespace bench {

// The real start-up: the main window is shown and its title list painted,
// then the child exits at once. Prints "items=N".
constexpr const char *kStartupChild = "startup";

// The title list filled by the main window itself, with the splash on
// screen. Prints "items=N seconds=S yields=Y passes=P": S for the whole
// fill, Y for the part of it spent in its P passes through the event loop.
constexpr const char *kFillChild = "fill";

// The find window on the file, a word typed into it and taken back key by
// key, a pause between keys, so that each key press lands while the
// search of the one before runs. Prints "keys=K median=S slowest=S
// event=S": the handling time of the median and the slowest key press,
// and the longest delivery of any event meanwhile (batches of finds
// included), in seconds.
constexpr const char *kTypingChild = "typing";

// Runs the child `mode` on notesFolder/Function.ddt; returns the exit code.
int runChildMode(const std::string &mode, const std::string &notesFolder, int argc, char **argv);

} // namespace bench
