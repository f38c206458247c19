// The rollback journal of a save. Before NoteFile::write or append touches
// the notes file, the bytes it is about to overwrite go into its journal
// beside it (Fsave.tmp for Function.ddt, NAME.Fsave.tmp for any other
// file NAME: HelperFiles); the save counts as done once that file is gone. A journal still
// present at the next open means the save was interrupted, and its bytes
// put the data file back as it was.
//
// A journal also tells what the save was about to write, so that it is
// applied only to the file it was written for: the new bytes of the part
// it overwrites, and a checksum of each sector of the part it adds. The
// sector is the unit a disk writes whole: after a power cut each one
// written since the last flush holds its old or its new bytes, whatever
// its neighbours in the same page hold.
//
// Layout, integers as 8-byte little-endian:
//   magic (8 bytes, "KodrJnl4"), old file length, first byte written,
//   bytes written, number of saved bytes n, the n saved (old) bytes, the
//   n new bytes over them, number of sectors of the added part, the
//   XXH3 64 of each sector, XXH3 64 of everything before.
// Sectors are 512 bytes at offsets of the file that are multiples of 512,
// those at either end of the added part cut to it. Journals of the
// earlier layout ("KodrJnl3", the same fields summed with FNV-1a 64),
// which an earlier Kodrell may have left behind, are read and applied as
// well.
//
// The states of a save, and what a crash in each leaves (the next open's
// recover() puts it right):
//
//   IDLE            No save under way, no journal: the file is as the last
//                   save left it.
//   JOURNAL_OPEN    Fsave.tmp created and being written; the data file is
//                   untouched. A crash leaves a journal cut short or
//                   damaged, which recovery only removes.
//   JOURNAL_SYNCED  The journal and its folder entry are flushed. From here
//                   until COMMITTED a crash leaves a whole journal, which
//                   recovery applies, putting the old bytes back.
//   WRITING         The new bytes go into the data file piece by piece,
//                   each checked against the journal before it is written
//                   and sent on towards the disk.
//   DATA_SYNCED     The data file is flushed; the journal still rolls it
//                   back should a crash come now.
//   COMMITTED       The journal is removed and its folder flushed (or, where
//                   that fails, emptied through its descriptor and flushed):
//                   the save counts. Back to IDLE.
//
// A save that fails on the way undoes itself from memory and removes its
// journal (back to IDLE). Where that cannot be finished it stays
// UNDO_PENDING (m_pending, with m_unfinishedUndo when even the old bytes
// could not be put back): the next change first settles it (settle()),
// and the next open's recovery does the same from the journal. Where the
// folder takes no new file at all, a save goes from IDLE through WRITING
// and DATA_SYNCED without a journal; should its undo from memory fail,
// nothing on disk can finish it, and the failure says so
// (StoreError::leftPartlyWritten).
//
// A journal found at open is, in turn: absent (nothing to do), not a
// regular file of this user (left alone), cut short or damaged (removed),
// written for this file (applied, then removed), or written for another
// file that now has this name (set aside as Fsave.tmp.stale).
#pragma once

#include "StoreError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SaveJournal {

// How a journal sums its sectors and itself: XXH3 64 in the journals the
// store writes, FNV-1a 64 in those of the earlier layout.
enum class Checksum { Xxh3, Fnv1a };

// The part of the data file a save overwrites, as it was before the save.
struct Region {
    std::int64_t oldLength = 0;                 // the file's length before the save
    std::int64_t start = 0;                     // offset of the first byte the save writes
    std::int64_t writeLength = 0;               // number of bytes the save writes
    std::string oldBytes;                       // the file's bytes in [start, min(start + writeLength, oldLength))
    std::string newBytes;                       // what the save writes over oldBytes, as long as oldBytes
    std::vector<std::uint64_t> addedSectorSums; // checksums of the sectors the save adds past oldLength
    Checksum checksum = Checksum::Xxh3;         // of addedSectorSums, and of the journal when encoded

    std::int64_t writeEnd() const { return start + writeLength; }
    std::int64_t overwrittenEnd() const { return start + static_cast<std::int64_t>(oldBytes.size()); }
    // The save may make the file longer, so undoing it must cut it back.
    bool mayGrowFile() const { return writeEnd() > oldLength; }
};

constexpr std::int64_t kSectorSize = 512;

// No journal the store writes is longer; a longer file is not one.
std::int64_t maxJournalLength();

// The checksum of each sector of `bytes` lying at offset `at` of a file,
// in order: sectors at multiples of kSectorSize, those at either end cut
// to the bytes.
std::vector<std::uint64_t> sectorSums(std::int64_t at, std::string_view bytes, Checksum checksum = Checksum::Xxh3);

// The region of a save of `bytes` at `start` over a file of `oldLength`
// whose bytes from `start` on are `oldBytes` (cut to the save's length).
Region describeSave(std::int64_t oldLength, std::int64_t start, const std::string &oldBytes, std::string_view bytes);

std::string encode(const Region &region);

// What a journal keeps of the bytes a save writes at `start` of a file
// of `oldLength`, taken in as they are made: the new bytes over the old
// ones, and the sum of each sector added past the old end.
class SaveSummary
{
public:
    SaveSummary(std::int64_t oldLength = 0, std::int64_t start = 0);

    void add(std::string_view bytes); // the save's bytes, in order
    void finish();                    // after the last of them

    std::int64_t oldLength() const { return m_oldLength; }
    std::int64_t start() const { return m_start; }
    std::int64_t length() const { return m_length; }
    bool finished() const { return m_finished; }
    // The region of the save, once finished, with the file's old bytes
    // under the new ones.
    Region region(std::string oldBytes) const;

private:
    std::int64_t m_oldLength;
    std::int64_t m_start;
    std::int64_t m_length = 0;
    std::string m_newBytes;
    std::vector<std::uint64_t> m_sums;
    std::string m_sector; // of the last sector, when it is not whole yet
    bool m_finished = false;
};

// True when the region still holds, sector by sector, the old bytes or what
// the save meant to write, at a length the save could have left: the journal
// was written for this data file. *readError is set when reading fails.
bool belongsTo(int dataFd, const Region &region, std::int64_t dataLength, int *readError);

// The region a journal describes, or nothing when the bytes are not a
// whole, consistent journal (cut short, damaged, or something else).
std::optional<Region> decode(std::string_view bytes);

// The journal of one data file, in the data file's folder, and
// the protocol around it: journal the old bytes, flush, write, flush,
// remove the journal (the commit point), or roll back.
class Journal
{
public:
    // A save's bytes go to the data file in pieces of this many bytes,
    // each sent on towards the disk before the next one is written.
    static constexpr std::size_t kWritePieceLength = std::size_t(1) << 20;

    explicit Journal(std::string dataPath = {});

    void setDataPath(std::string dataPath);
    const std::string &path() const;

    // The length of the pieces of a save's write (kWritePieceLength unless
    // set), rounded up to a multiple of 4096. Tests make it short, so that
    // a crash or a fault between pieces can be tried on a few records.
    void setWritePieceLength(std::size_t length);

    // Whether a save goes ahead without the journal where the folder takes
    // no new file (yes unless set): a one-record save can hardly be torn,
    // a long append can. When not, such a save fails as the journal's
    // creation did (WriteFailed, helperFile set, a permission errno) and
    // the data file is untouched.
    void allowSavesWithoutJournal(bool allow);

    // Writes `bytes` at `start` of the data file open as `dataFd` so that
    // a crash at any instant leaves either the old or the new bytes, and
    // flushes them. On failure the old bytes are back. Where the folder
    // takes no new file, the write goes ahead without the journal. When
    // the data file's length is not `knownLength` (the length the caller
    // planned the save for), or stops being it while the journal is
    // written (another program wrote to it), nothing is written: Changed.
    //
    // With `append`, a save of bytes that go after the end of the file,
    // overwriting nothing: written where the kernel finds the end at the
    // instant of the write, so that another program's append under way is
    // never covered (in one write, where the kernel can and the bytes are
    // no longer than a write piece; else as any save, at `start`).
    struct Append;
    StoreError save(int dataFd, std::int64_t start, std::string_view bytes, std::int64_t knownLength,
                    Append *append = nullptr);
    struct Append {
        // Whether the bytes may stay at `at`, where they landed instead of
        // `start` because another program appended first. When not, they
        // are taken back (the file cut back to `at`, never below it) and
        // the save is refused (Changed).
        std::function<bool(std::int64_t at)> mayLandAt;
        std::int64_t landedAt = -1; // where the bytes went, once save() returns
    };

    // The bytes of a save too long to hold at once: each call hands all
    // `length` of them over in order, in pieces of any size, to `take`,
    // and gives the same bytes every time. `take` returns false to stop;
    // the source returns false when it could not give them all.
    using Take = std::function<bool(std::string_view piece)>;
    using ByteSource = std::function<bool(const Take &take)>;

    // save() of the bytes `source` gives, asked for twice: once for what
    // the journal keeps of them, once to write them. Each piece is checked
    // against the journal before it is written, so that a source that
    // gives other bytes the second time is stopped there and the save
    // undone (WriteFailed, ECANCELED), as it is when the source fails.
    // `prepared`, when given, is the summary of the same bytes, made
    // beforehand for a file of the data file's length: the bytes are then
    // asked for only once, to be written.
    StoreError saveFrom(int dataFd, std::int64_t start, std::int64_t length, const ByteSource &source,
                        std::int64_t knownLength, const SaveSummary *prepared = nullptr);

    // Rolls back a save that a journal left on disk says was interrupted,
    // then removes the journal. An incomplete or damaged journal (the
    // crash came before the data file changed) is only removed. A journal
    // written for another file (the data file holds, in some sector,
    // neither what the save found nor what it meant to write) leaves the data file
    // as it is and is set aside under a name of its own (setAsidePath()).
    // A leftover that is not a regular file of this user or of the data
    // file's owner is neither read nor removed (leftAlone()). The caller
    // holds the lock.
    StoreError recover(int dataFd);

    // What the last recover() did with a journal it could not apply; both
    // are for the windows to tell the user once.
    const std::string &setAsidePath() const; // where a journal for another file went, or empty
    bool leftAlone() const;                  // the leftover under the journal's name was not touched

    // Before a change: rolls back what a failed save of this session may
    // have left in the data file.
    StoreError settle(int dataFd);

    // True while settle() has something to put right.
    bool hasPending() const;

    // The data file is closed: a journal left on disk waits for the next
    // open's recovery.
    void forget();

private:
    StoreError describeFrom(int dataFd, std::int64_t start, std::int64_t length, const ByteSource &source,
                            std::int64_t knownLength, const SaveSummary *prepared, Region *region) const;
    // *written, when given, tells how many bytes reached the data file.
    int writeFrom(int dataFd, const Region &region, const ByteSource &source, bool checkPieces,
                  std::int64_t *written) const;
    StoreError saveFromSource(int dataFd, std::int64_t start, std::int64_t length, const ByteSource &source,
                              std::int64_t knownLength, const SaveSummary *prepared, bool checkPieces,
                              Append *append = nullptr);
    int writeAtEnd(int dataFd, const Region &region, const ByteSource &source, bool checkPieces, Append &append,
                   std::int64_t *written) const;
    bool forEachPiece(std::int64_t start, std::int64_t length, const ByteSource &source,
                      const std::function<bool(std::int64_t at, std::string_view piece)> &onPiece) const;
    int retire(int journalFd) const;
    StoreError applyOrSetAside(int dataFd, int journalFd);
    int setAside();
    int write(int dataFd, const Region &region, StoreError *error, bool *folderTakesNoFile);
    StoreError dropJournal(int journalFd, const StoreError &failed);
    StoreError undoFailedSave(int dataFd, const Region &region, int journalFd, const StoreError &failure);
    void leaveUndoUnfinished(const Region &region);
    StoreError saveWithoutJournal(int dataFd, const Region &region, const ByteSource &source, bool checkPieces,
                                  Append *append);
    int writeRegion(int dataFd, const Region &region, const ByteSource &source, bool checkPieces, Append *append,
                    std::int64_t *written, Region *placed) const;

    std::string m_dataPath;
    std::string m_path;
    bool m_savesWithoutJournal = true;
    std::size_t m_writePieceLength = kWritePieceLength;
    // A failed save of this session could not be fully undone (its undo
    // from memory or the journal's removal failed): the data file may still
    // hold some of it, so the next change first rolls it back.
    bool m_pending = false;
    // The save whose undo from memory failed, for the next change to
    // finish: its journal may be gone.
    std::optional<Region> m_unfinishedUndo;
    std::string m_setAsidePath;
    bool m_leftAlone = false;
};

} // namespace SaveJournal
