/*
 * Reads the delete benchmarks' arguments, and times a shell copy, flush and rename of one file as
 * their yardstick.
 */
#include "DeleteReference.h"

#include "FileOps.h"
#include "Harness.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace bench {

DeleteOptions parseDeleteOptions(int argc, char **argv, const std::string &name, const std::string &defaultFolder,
                                 const std::string &defaultProgram)
{
    DeleteOptions o;
    o.dir = FileOps::pathInDirectory(FileOps::directoryOf(selfPath()), defaultFolder);
    o.program = defaultProgram;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails the i + 1 test and falls through to the
        // usage error, as --program does when there is no default program. For --rounds, text that
        // is no number reads as 0 and is raised to 1.
        if (arg == "--dir" && i + 1 < argc)
            o.dir = argv[++i];
        else if (arg == "--rounds" && i + 1 < argc)
            o.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--keep")
            o.keep = true;
        else if (arg == "--program" && !defaultProgram.empty() && i + 1 < argc)
            o.program = argv[++i];
        else
            throw std::runtime_error("usage: " + name + " [--dir DIR] [--rounds N] [--keep]"
                                     + (defaultProgram.empty() ? "" : " [--program PATH]"));
    }
    return o;
}

double timeCopySyncRename(const std::string &path, const std::string &copy)
{
    ::sync();
    // The sync before the clock starts writes out older dirty data, which the timed sync would
    // otherwise pay for. Passing the paths as $1 and $2 keeps the shell from splitting or
    // expanding them.
    return timeOnce([&] {
        if (runShell("cp -- \"$1\" \"$2\" && sync && mv -- \"$2\" \"$1\"", {path, copy}) != 0)
            throw std::runtime_error("cp, sync or mv failed on " + path);
    });
}

} // namespace bench
