// The notes file: one open Function.ddt, its lock, its record count and
// the journal that makes every change all or nothing.
//
// The notes file may be a symbolic link (to a synced or backed-up
// folder, say). Every change then goes to the file the link points to, in
// that file's own folder: its scratch file and journal lie there, the
// delete's rename replaces it there, and the lock is taken on it, so that
// two links to one file exclude each other and the link stays a link.
//
// Other programs may change the file while it is open: a sync tool renames
// a new file over the name, a user appends another file to it. Before each
// change the store looks at the name: when it no longer leads to the file
// open here, or that file's length, modification time or change time is
// not what the store's own last write (or the open) left, the store reads
// the file again first (followChanges()) and the change is made on what is
// there now, or refused. After the change is on disk it looks at the name
// again, and a change that no longer lies under the name is not reported
// as done.
//
// A crash at any instant leaves the old file or the changed one, with one
// gap: an add that lands behind another program's bytes (written at the
// end of the file as the kernel finds it, see append()) is journaled for
// the place it was planned for, where the other program's bytes lie now.
// A crash before the add is committed leaves what of its record reached
// the disk, perhaps a torn piece, at the end of the file behind those
// bytes: the next open finds that the journal does not fit the file, sets
// it aside (staleJournal()) and leaves the piece, which then counts as a
// record when it is half a record or more. The other program's bytes are
// kept; the add was never reported done.
#pragma once

#include "HelperFiles.h"
#include "Note.h"
#include "SaveJournal.h"
#include "StoreError.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <vector>

// The folder that holds the running executable (from /proc/self/exe), or
// an empty string when it cannot be told.
std::string programDirectory();

// Function.ddt beside the running executable, or an empty string when the
// program's folder cannot be told.
std::string defaultNotesPath();

class NoteFile
{
public:
    static constexpr const char *kNotesName = HelperFiles::kDefaultNotesName;
    // The helper files of Function.ddt; any other notes file has its own,
    // named after it (HelperFiles).
    static constexpr const char *kScratchName = HelperFiles::kScratchSuffix; // the new copy while a note is deleted
    static constexpr const char *kJournalName = HelperFiles::kJournalSuffix; // what a save overwrites, until it is on disk

    enum class OpenMode {
        // Reading and writing (only reading when that is all the file
        // allows), created empty when missing, under an exclusive lock;
        // an interrupted delete or save is put right first.
        Edit,
        // Reading only, without the lock, creating, restoring or
        // recovering nothing: for looking at a file another program may
        // hold (the terminal tool's reading commands).
        Inspect,
    };

    explicit NoteFile(std::string path = {});
    ~NoteFile(); // closes the file
    NoteFile(const NoteFile &) = delete;
    NoteFile &operator=(const NoteFile &) = delete;

    const std::string &path() const;
    void setPath(std::string path); // takes effect at the next open
    // The file the notes are in: path() with the symbolic links of its last
    // part followed (at the last open), path() itself when it is no link.
    // Failures name this file or a helper file beside it.
    const std::string &realPath() const;
    // This file's own helper files, beside realPath(): the journal of a
    // save and the scratch copy of a delete. No other file's are touched.
    const std::string &journalPath() const;
    std::string scratchPath() const;

    // Opens the file (closing it first if it is open) and counts the
    // records. An empty path fails with OpenFailed; anything but a regular
    // file (after the links) with NotRegularFile, at once.
    StoreError open(OpenMode mode = OpenMode::Edit);
    void close();
    bool isOpen() const;

    int count() const;                // records in the file, at most 32767
    // Inspect only: the records a file joined past the limit holds after
    // its 32767th, which count() leaves out (an edit refuses such a file,
    // TooLarge).
    std::int64_t recordsPastLimit() const;
    bool isReadOnly() const;          // open for reading only
    bool restoredFromScratch() const; // the last open brought back the notes of an interrupted delete
    int descriptor() const;           // of the open file, -1 when none is open

    // What the last open found and the windows tell the user once.
    //
    // Other hard links of the notes file found at open. A delete writes a
    // new file under realPath(), so the other names keep the notes as they
    // were before it; 0 once a delete has split them off.
    unsigned otherNames() const;
    // A journal of an interrupted save that was written for another file
    // (one put in the notes file's place since): the notes file was left
    // as it was and the journal kept under this name: its name and .stale
    // (Fsave.tmp.stale), or .stale.2 and on when that is taken; the journal's
    // own name when
    // it could not be renamed (the next save then replaces it). Empty
    // when none.
    const std::string &staleJournal() const;
    // Leftovers under the helper files' names (journalPath(), scratchPath()) that
    // are not regular files of this user, with no other name: neither read
    // nor restored. The next save or delete removes such a leftover (never
    // what a link points to) before it creates its own helper file.
    const std::vector<std::string> &untrustedLeftovers() const;

    // Looks at the name and, when the file changed behind the store, reads
    // it again: the same file is counted afresh; another file under the
    // name (or a link that points elsewhere now) is opened in its place as
    // open() does, the lock moving to it, what open() finds beside it
    // reported again by otherNames(), staleJournal(), untrustedLeftovers()
    // and restoredFromScratch(). On failure the file open before stays
    // open. While no file is under the name (a tool that removes the old
    // file before it renames the new one in) nothing changes and nothing
    // is created. Every change below does this first, and creates a
    // missing file as open() does.
    StoreError followChanges();
    // How many times the store has read the file again because another
    // program changed it; the windows compare it before and after a call.
    unsigned rereadCount() const;

    // Record n (1 <= n <= count()). The missing bytes of a counted short
    // last record read as spaces.
    StoreError read(int n, Note *note) const;
    // The record's 10101 bytes as the file holds them (missing bytes of a
    // counted short last record as spaces).
    StoreError readRecordBytes(int n, std::string *bytes) const;

    // Calls onTitle(n, title) for records first..last in order, title
    // decoded but not trimmed. Reads titles only, in large blocks.
    StoreError readTitles(int first, int last,
                          const std::function<void(int n, const std::string &title)> &onTitle) const;

    // Writes the note over record n and flushes it to disk, journaled: a
    // crash at any instant leaves the old or the new record; on failure
    // the old record is back.
    //
    // `loaded` is the record as the caller read it (readRecordBytes()):
    // when record n holds other bytes now, the write is refused (Changed)
    // and nothing is written. Without it, a file that changed behind the
    // store refuses the write all the same. A write made durable whose
    // file's name cannot be looked at afterwards fails with ReadFailed and
    // changeMade set (the change is in), as does every change below.
    StoreError write(int n, const Note &note, std::string_view loaded = {});

    // Writes the note as record count() + 1, journaled as write() is; on
    // success count() grows by one. When the file changed behind the store
    // the note goes after the records it holds now. It is written where
    // the kernel finds the end of the file at that instant, so another
    // program's append under way is never covered: behind its whole notes
    // the note stays (count() takes them in too, rereadCount() goes up);
    // behind a piece of one it is taken back and refused (Changed).
    StoreError append(const Note &note);
    // The number of the last record the last successful append wrote:
    // count() unless another program appended after it meanwhile.
    int lastAppended() const;

    // Appends the notes in order as one journaled change: all of them or,
    // on failure or a crash, none. Refused whole (Full) when they would
    // take the file past 32767 records.
    StoreError appendAll(const std::vector<Note> &notes);

    // The same for records already encoded, back to back, each exactly
    // 10101 bytes (as RecordFormat::encodeRecord gives them): the bytes go
    // to the file as they are, without a copy. A length that is no whole
    // number of records is refused (WriteFailed) before anything is
    // written.
    StoreError appendRecords(std::string_view records);

    // The same for `count` records too many to hold at once (an import):
    // `source` hands them over in order, in pieces of any size, each time
    // it is called, the same bytes each time (see
    // SaveJournal::Journal::saveFrom, which asks twice). A source that
    // fails or gives other bytes the second time leaves the file as it was
    // (WriteFailed, ECANCELED).
    //
    // `prepared`, when given, is what the journal keeps of these records,
    // made beforehand by feeding them to appendSummary(): the records are
    // then asked for only once, provided the file still has the length
    // the summary was made for.
    StoreError appendRecordsFrom(int count, const SaveJournal::Journal::ByteSource &source,
                                 const SaveJournal::SaveSummary *prepared = nullptr);
    // The summary an append to a notes file of `fileLength` bytes starts
    // from, before its records are added to it and it is finished.
    static SaveJournal::SaveSummary appendSummary(std::int64_t fileLength);

    // A save's bytes go to the disk in pieces of this many bytes
    // (SaveJournal::Journal::kWritePieceLength, 1 MiB, unless set), each
    // one sent on before the next is written. Tests make the pieces short.
    void setWritePieceLength(std::size_t length);

    // Whether a change goes ahead without its journal where the folder
    // takes no new file (SaveJournal::Journal::allowSavesWithoutJournal).
    void allowSavesWithoutJournal(bool allow);

    // Removes record n; later records move up one place. As for write(),
    // `shown` is the record as the user saw it, and the delete is refused
    // (Changed) when record n holds other bytes now. The kept
    // records are copied into scratchPath() (inside the kernel where it can),
    // flushed, and swapped with the notes file in one step; the file that
    // comes out must be the one the copy was made from, as it was, or it
    // goes back and the delete is refused (Changed). On failure the notes
    // file is unchanged and stays open, but for the failures that come
    // after the copy has taken the notes file's place (changeMade set;
    // count() is then one less): OtherFileAside, when the file that came
    // out could not go back, FlushFailed with the errno of the flush of
    // the folder after the swap, when the delete may not survive a crash,
    // and ReadFailed, when the name could not be looked at afterwards.
    //
    // The replaced file stays open, unlinked, until releaseReplacedFile():
    // closing the last descriptor of an unlinked file frees its blocks
    // there and then, which for a full file takes about as long as
    // writing it.
    StoreError remove(int n, std::string_view shown = {});

    // Hands the file the last remove() replaced to a thread of its own,
    // which only closes it, so that the freeing of its blocks keeps nobody
    // waiting; does nothing when there is none. The windows call it as
    // soon as a delete is done. close(), open(), the next remove() and the
    // destructor wait for that thread, or close the file themselves when
    // it was not handed over: no descriptor outlives them.
    void releaseReplacedFile();
    // True until the replaced file is closed.
    bool hasReplacedFile() const;

private:
    // Opening, step by step: each open* returns the descriptor, or -1 with
    // *error set.
    StoreError resolvePath();
    StoreError refuseNonRegular(int fd) const; // fd -1: the file under realPath()
    StoreError restoreInterruptedDelete();
    int openForInspecting(StoreError *error);
    int openForEditing(StoreError *error);
    StoreError lockAndRecover(int fd);
    StoreError readRecordCount(std::int64_t length, OpenMode mode);
    void noteOtherNames(int fd);

    StoreError checkWritable(int n, bool needRecord) const;

    // Watching for other programs' changes: what the file was like after
    // the store's own last change or the open.
    struct Stamp {
        bool known = false; // false: read the file again before the next change
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t length = 0;
        struct timespec modified = {};
        struct timespec changed = {};
    };
    void stampOpenFile(std::int64_t expectedLength);
    bool matchesStamp(const std::string &realPath, const struct stat &st, bool withChangeTime = true) const;
    enum class MissingFile { Wait, Create };
    StoreError follow(MissingFile missing);
    StoreError countAgain();
    StoreError reopenName();
    void takeOver(NoteFile &fresh);
    StoreError settleOwnChange();
    StoreError prepareChange(int n, std::string_view loaded);
    StoreError finishChange(const StoreError &result, std::int64_t expectedLength);
    StoreError confirmName();
    StoreError swapScratchIn(int scratchFd);
    StoreError lookBeforeSwap(int scratchFd);

public:
    // Where an append writes (see appendPlace() in NoteFile.cpp).
    struct AppendPlace {
        std::int64_t start = 0;
        std::string padding; // the missing bytes of a counted short last record
        std::int64_t fileLength = 0; // the length of the file the place was found in
    };

private:
    // `save` writes at the place it is given and tells where the bytes
    // went (*landed, left as the place's start when they went there).
    StoreError appendAtEnd(int count, const std::function<StoreError(const AppendPlace &, std::int64_t *landed)> &save);
    StoreError prepareAppend(int count, AppendPlace *place);
    StoreError refuseAppendAmiss(const StoreError &refused);

    // Deleting: the kept records go into a locked scratch copy, which then
    // takes the notes file's place.
    int createScratch(const struct stat &notesFile, StoreError *error) const;
    StoreError writeScratchCopy(int n, std::int64_t length, int scratchFd, const std::string &scratch) const;
    StoreError discardScratch(int scratchFd, const StoreError &error) const;
    int adoptScratch(int scratchFd);
    // Closes the replaced file on this thread, or waits until the thread it
    // was handed to has closed it.
    void closeReplacedFile();

    std::string m_path;
    std::string m_realPath;
    int m_fd = -1;
    int m_replacedFd = -1; // the notes file a remove() replaced, until releaseReplacedFile()
    std::thread m_closing; // closes a replaced file handed to it
    std::atomic<bool> m_closingDone{true};
    int m_count = 0;
    std::int64_t m_recordsPastLimit = 0;
    bool m_readOnly = false;
    bool m_restoredFromScratch = false;
    unsigned m_otherNames = 0;
    std::string m_staleJournal;
    std::vector<std::string> m_untrustedLeftovers;
    SaveJournal::Journal m_journal;
    std::size_t m_writePieceLength = 0; // as set, 0 when never set
    bool m_savesWithoutJournal = true;  // as set by allowSavesWithoutJournal()
    Stamp m_stamp;
    unsigned m_rereads = 0;
    int m_lastAppended = 0;
};
