// Notes whose every field carries a serial number, the body to the end of
// its field, so that a record shifted, mixed with another or torn shows in
// a byte comparison; and the folder of the simulated disk.
#pragma once

#include "Note.h"
#include "RecordFormat.h"

#include <string>
#include <vector>

namespace PowerLoss {

inline constexpr const char *kSimulatedFolder = "/disk/notes";

inline Note numberedNote(int serial)
{
    Note note;
    note.title = "第" + std::to_string(serial) + "条 snippet " + std::to_string(serial);
    note.scope = std::to_string(serial % 3);
    while (note.body.size() < RecordFormat::kBodyWidth)
        note.body += "n" + std::to_string(serial) + "@" + std::to_string(note.body.size()) + "\r\n";
    return note;
}

// The records of these notes, in order, as the store writes them.
inline std::string recordsOf(const std::vector<int> &serials)
{
    std::string bytes;
    for (int serial : serials)
        bytes += RecordFormat::encodeRecord(numberedNote(serial));
    return bytes;
}

} // namespace PowerLoss
