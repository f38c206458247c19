// The rollback journal of a save. Before WriteRec or AppendRec touches the
// data file, the bytes it is about to overwrite go into Fsave.tmp beside
// it; the save counts as done once that file is gone. A journal still
// present at the next open means the save was interrupted, and its bytes
// put the data file back as it was.
//
// Layout, integers as 8-byte little-endian:
//   magic (8 bytes), old file length, first byte written, bytes written,
//   number of saved bytes, the saved bytes, FNV-1a 64 of everything before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SaveJournal {

// The part of the data file a save overwrites, as it was before the save.
struct Region {
    std::int64_t oldLength = 0;   // the file's length before the save
    std::int64_t start = 0;       // offset of the first byte the save writes
    std::int64_t writeLength = 0; // number of bytes the save writes
    std::string oldBytes;         // the file's bytes in [start, min(start + writeLength, oldLength))

    std::int64_t WriteEnd() const { return start + writeLength; }
    // The save may make the file longer, so undoing it must cut it back.
    bool MayGrowFile() const { return WriteEnd() > oldLength; }
};

// No journal the store writes is longer; a longer file is not one.
std::int64_t MaxJournalLength();

std::string Encode(const Region &region);

// The region a journal describes, or nothing when the bytes are not a
// whole, consistent journal (cut short, damaged, or something else).
std::optional<Region> Decode(std::string_view bytes);

} // namespace SaveJournal
