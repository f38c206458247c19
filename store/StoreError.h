// What a store operation reports.
#pragma once

#include <string>
#include <utility>

enum class StoreErrc {
    None,
    OpenFailed, // the notes file cannot be opened or created
    Locked,     // another Kodrell holds the notes file
    ReadOnly,   // a write was refused: the file is open for reading only
    ReadFailed,
    WriteFailed,
    FlushFailed,
    RenameFailed,
    RemoveFailed,
    TooLarge, // the file's length counts to more than 32767 records
    Full,     // an append past 32767 records
    // Another program changed the notes file, and the record the change
    // was for no longer holds what the user saw: refused, nothing written.
    Changed,
    // Another program put a new file under the notes file's name while
    // the change was being made: the change is not in the file the name
    // holds, which has been read again.
    Replaced,
    NotRegularFile, // the notes file (after its links) is a folder, a FIFO, a device...
    // A delete swapped its copy in, but the file that came out (another
    // program's, or one that could not be looked at) could not go back:
    // it lies under the scratch file's name (helperFile), and the notes
    // file's name holds the copy, without the deleted note.
    OtherFileAside,
};

// What went wrong, for the windows and the terminal tool to show. Empty
// (code None) on success.
struct StoreError {
    StoreErrc code = StoreErrc::None;
    int sysErrno = 0;       // errno of the failed call, 0 if none
    std::string path;       // the file concerned
    std::string helperFile; // the save's journal, when the failure was there
    // The failed change is in the notes file all the same: a delete whose
    // copy took the file's place (OtherFileAside; or FlushFailed when the
    // folder could not be flushed after, so that the delete may not
    // survive a crash), or a change made durable whose file's name could
    // not be looked at afterwards (ReadFailed). The windows show the file
    // with the change.
    bool changeMade = false;
    // A save made without a journal (the folder takes no new file) failed,
    // and what it had written could not be taken back: the notes file may
    // hold part of it (a torn record, a piece past the old end) until this
    // store's next change puts the old bytes back. No journal will.
    bool leftPartlyWritten = false;
    explicit operator bool() const { return code != StoreErrc::None; }
};

// The failure of a call on `path`.
inline StoreError storeFailure(StoreErrc code, int sysErrno, std::string path)
{
    StoreError error;
    error.code = code;
    error.sysErrno = sysErrno;
    error.path = std::move(path);
    return error;
}
