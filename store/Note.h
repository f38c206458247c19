// One note as the program sees it, and what a store operation reports.
#pragma once

#include <string>

// Text is UTF-8; line breaks in the body are CR LF, as in the file. A note
// read from the file holds each field's decoded bytes, filler spaces
// included; bytes that are not code page 936 text are raw-byte characters
// (see RecordFormat), so writing a note back gives the same bytes.
struct Note {
    std::string title; // 100 bytes in the file
    std::string scope = "0"; // scope code "0", "1" or "2", 1 byte in the file
    std::string body;  // code or explanation, 10000 bytes in the file

    bool operator==(const Note &other) const
    {
        return title == other.title && scope == other.scope && body == other.body;
    }
};

enum class StoreErrc {
    None,
    OpenFailed,   // the notes file cannot be opened or created
    Locked,       // another Kodrell holds the notes file
    ReadOnly,     // a write was refused: the file is open for reading only
    ReadFailed,
    WriteFailed,
    FlushFailed,
    RenameFailed,
    RemoveFailed,
    TooLarge,     // the file's length counts to more than 32767 records
    Full,         // an append past 32767 records
};

// What went wrong, for the windows and the terminal tool to show. Empty
// (code None) on success.
struct StoreError {
    StoreErrc code = StoreErrc::None;
    int sysErrno = 0;       // errno of the failed call, 0 if none
    std::string path;       // the file concerned
    std::string helperFile; // the save's journal, when the failure was there
    explicit operator bool() const { return code != StoreErrc::None; }
};

