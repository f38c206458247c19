/*
 * Builds the paths of a notes file's journal and scratch copy through one shared function, so both
 * follow the same naming rule.
 */
#include "HelperFiles.h"

#include "FileOps.h"

namespace HelperFiles {

namespace {

std::string helperPath(const std::string &notesPath, const char *suffix)
{
    const std::size_t slash = notesPath.rfind('/');
    const std::string name = slash == std::string::npos ? notesPath : notesPath.substr(slash + 1);
    const std::string helper = name == kDefaultNotesName ? std::string(suffix) : name + "." + suffix;
    // A path without a slash gets the folder ".", so File1.ddt with the journal suffix gives
    // ./File1.ddt.Fsave.tmp.
    return FileOps::pathInDirectory(FileOps::directoryOf(notesPath), helper);
}

} // namespace

std::string journalPath(const std::string &notesPath)
{
    return helperPath(notesPath, kJournalSuffix);
}

std::string scratchPath(const std::string &notesPath)
{
    return helperPath(notesPath, kScratchSuffix);
}

} // namespace HelperFiles
