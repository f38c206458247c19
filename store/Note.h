// One note as the program sees it.
#pragma once

#include <string>

// Text is UTF-8; line breaks in the body are CR LF, as in the file. A note
// read from the file holds each field's decoded bytes, filler spaces
// included; bytes that are not code page 936 text are raw-byte characters
// (see RecordFormat), so writing a note back gives the same bytes.
struct Note {
    std::string title;       // 100 bytes in the file
    std::string scope = "0"; // scope code "0", "1" or "2", 1 byte in the file
    std::string body;        // code or explanation, 10000 bytes in the file

    bool operator==(const Note &other) const
    {
        return title == other.title && scope == other.scope && body == other.body;
    }
};
