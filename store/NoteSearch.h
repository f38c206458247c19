// Finding notes in a notes file, through a read-only descriptor of its own,
// so that a worker thread can search while the program keeps the file open
// for its own use. The file is read in blocks of whole records; memory use
// does not grow with the file.
#pragma once

#include "Note.h"
#include "NoteMatcher.h"
#include "StoreError.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace NoteSearch {

// Receives the notes found in one block, in file order.
using FoundBatch = std::function<void(const std::vector<FoundNote> &batch)>;

struct Outcome {
    StoreError error;        // a failed open or read; what was reported stays valid
    bool cancelled = false;  // stopped by the cancel flag
    int recordsSearched = 0; // records whose finds have been reported
};

// Searches the records the file holds when the search starts (its length
// then, counted as the store counts it; a short last record reads as
// padded with spaces). `cancel` is read between blocks of a few hundred
// kilobytes; once it is true the search stops and reports nothing more.
Outcome searchFile(const std::string &path, const NoteMatcher &matcher, const std::atomic<bool> &cancel,
                   const FoundBatch &onFound);

} // namespace NoteSearch
