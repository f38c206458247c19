// The helper files of one notes file, in the folder of the file itself
// (the target of a link): the journal of a save and the scratch copy of a
// delete. They belong to that one file and are named after it, so that two
// notes files in one folder never share one: File1.ddt has
// File1.ddt.Fsave.tmp and File1.ddt.Fdele.tmp. Function.ddt keeps the
// plain Fsave.tmp and Fdele.tmp that the files of earlier versions left.
#pragma once

#include <string>

namespace HelperFiles {

constexpr const char *kDefaultNotesName = "Function.ddt";
constexpr const char *kJournalSuffix = "Fsave.tmp";
constexpr const char *kScratchSuffix = "Fdele.tmp";

// The journal of the notes file at `notesPath` (links already followed).
std::string journalPath(const std::string &notesPath);
// The scratch copy of a delete of the notes file at `notesPath`.
std::string scratchPath(const std::string &notesPath);

} // namespace HelperFiles
