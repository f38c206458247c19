// Note files for the benchmark: random titles and bodies, Chinese among
// them, written in the program's own record layout.
#pragma once

#include "Note.h"

#include <random>
#include <string>

namespace bench {

// A note as the windows would hand it to the store (UTF-8, CR LF breaks).
Note randomNote(std::mt19937 &rng);

// Writes a fresh file of `records` random notes at `path` and flushes it
// to disk, so that later timings do not pay for its write-back.
void writeNoteFile(const std::string &path, int records, std::mt19937 &rng);

} // namespace bench
