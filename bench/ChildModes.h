// What a child process of the benchmark does: each runs the program's own
// windows on the notes file in one folder and reports on stdout. They are
// the only part of the benchmark that uses the windows; they drive them
// as the program's entry does and find the title list and the splash by
// their outside names.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QWidget;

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

// The typing child of a window that searches as the user types, made and
// shown by `make` on the notes file at the path it is given, its box and
// its count label known by their outside names. Prints as kTypingChild.
using SearchWindowMaker = std::function<std::unique_ptr<QWidget>(const std::string &notesPath)>;
int runTypingChild(const std::string &notesFolder, int argc, char **argv, const SearchWindowMaker &make,
                   const char *boxName, const char *countName);

// Runs the child `mode` on notesFolder/Function.ddt; returns the exit code.
int runChildMode(const std::string &mode, const std::string &notesFolder, int argc, char **argv);

} // namespace bench
