// Reading the notes file beside a running Kodrell: never a torn note.
//
// The file is opened for inspection only (no lock, nothing changed). Each
// block of records is read twice, and the journal looked for before,
// between and after the two reads: the block counts when both reads agree
// and no save was in flight, and is read again otherwise, for a bounded
// time. A save writes only while its journal is there, so a block read
// twice alike with no journal around it holds what the file held. A
// journal that no running Kodrell is writing is what an interrupted save
// left: the file is then shown as the next start of Kodrell will put it
// back, from the journal's old bytes.
//
// This is the reading interface of the programs that look at the notes
// file without its lock (kodrell-cli's reading commands, kodrell-pick).
#pragma once

#include "NoteFile.h"
#include "SaveJournal.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Cli {

// True when another open file holds the exclusive flock of the file at
// `path`, as a running Kodrell does: asked with a shared lock of a
// descriptor of its own, let go at once.
bool isLockedByOther(const std::string &path);

class NoteSnapshot
{
public:
    explicit NoteSnapshot(std::string path);
    ~NoteSnapshot();

    const std::string &path() const;
    // The file's own helper files, as the store names them.
    const std::string &journalPath() const;
    std::string scratchPath() const;
    StoreError open();

    int count() const;
    std::int64_t fileLength() const; // as the snapshot shows it
    bool lockedByKodrell() const;    // at open
    bool journalLeftOver() const;    // an interrupted save's journal, no Kodrell writing it
    // What the leftover journal is to the next start of Kodrell.
    enum class JournalKind {
        None,           // no leftover
        Applies,        // an interrupted save of this file: it is undone
        ForAnotherFile, // it would not fit this file: set aside as .stale
        Damaged,        // not a whole journal (cut short, garbage): removed
        LeftAlone,      // not a regular file of its own (a link, a folder, a FIFO, another user's)
    };
    JournalKind leftoverJournalKind() const;
    // A file joined past the 32767 records Kodrell can use: count() stops
    // at the 32767th and this many are left unread, unless setReadAll()
    // was asked for before open() (export --all, to rescue them).
    std::int64_t recordsNotRead() const;
    void setReadAll(bool all);

    // The reads below fail (ReadFailed, ESTALE) when the file turns out
    // shorter than it was at open, or another file has taken its name.
    //
    // Calls onRecord(n, bytes) for records first..last in order, each the
    // record's 10101 bytes (missing bytes of a short last record as
    // spaces). Stops early when onRecord returns false.
    StoreError forEachRecord(int first, int last, const std::function<bool(int n, std::string_view record)> &onRecord);
    StoreError readRecord(int n, std::string *bytes);
    // The same in blocks of whole records back to back, the first of them
    // record `first`.
    StoreError forEachBlock(int first, int last,
                            const std::function<bool(int first, std::string_view records)> &onBlock);

    // The same on several threads, for the commands that must read and
    // decode the whole file fast (export, check, find): blocks are read
    // and handed to onBlock on `workers` threads, a batch of
    // kBlocksPerWorker per worker at a time (`index` counts the blocks of
    // the batch from 0, in file order); then onBatch(blocks) runs on the
    // calling thread before the next batch starts.
    static constexpr std::size_t kBlocksPerWorker = 4;
    StoreError forEachBatch(int first, int last, std::size_t workers,
                            const std::function<void(std::size_t index, int first, std::string_view records)> &onBlock,
                            const std::function<void(std::size_t blocks)> &onBatch);

    // How long a block is read again while a save keeps it changing.
    void setPatience(std::chrono::milliseconds patience);

private:
    StoreError readBlock(int first, int last, std::string *bytes, std::string *second) const;
    bool journalPresent() const;
    bool readOnce(std::int64_t offset, std::size_t size, std::string *into, StoreError *error) const;
    void applyLeftoverJournal(std::int64_t offset, std::string *bytes) const;
    StoreError confirmUnchanged() const;

    NoteFile m_file;
    int m_count = 0;
    std::int64_t m_notRead = 0;
    bool m_readAll = false;
    std::int64_t m_length = 0;
    std::int64_t m_openedLength = 0; // the file's own length at open
    bool m_locked = false;
    bool m_journalLeftOver = false;
    JournalKind m_journalKind = JournalKind::None;
    std::optional<SaveJournal::Region> m_undo; // what the next start will put back
    std::chrono::milliseconds m_patience{3000};
};

} // namespace Cli
