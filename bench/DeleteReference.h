// What the two delete benchmarks share: their arguments, and the reference
// they measure a delete against, the whole file copied with cp, flushed
// with sync and renamed over itself.
#pragma once

#include <string>

namespace bench {

struct DeleteOptions {
    std::string dir; // where the files go: a real disk, about 700 MB free
    int rounds = 7;
    bool keep = false;
    std::string program; // the kodrell to drive, for the probe from outside
};

// --dir DIR (default: `defaultFolder` beside the executable), --rounds N,
// --keep, and --program PATH where `defaultProgram` is not empty. Throws
// std::runtime_error with the usage on any other argument.
DeleteOptions parseDeleteOptions(int argc, char **argv, const std::string &name, const std::string &defaultFolder,
                                 const std::string &defaultProgram = {});

// cp + sync + rename of the file at `path`, through `copy`, in seconds.
double timeCopySyncRename(const std::string &path, const std::string &copy);

} // namespace bench
