// The note store. Every file call goes through FileOps::ops so that tests
// can make any of them fail. Errors are returned, never thrown or printed.
#include "Module1.h"

#include "FileOps.h"
#include "RecordFormat.h"
#include "SaveJournal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace Module1 {

std::string DataFile;
int FileNo = -1;
std::int16_t RecCount = 0;
std::int16_t RecNo = 0;
bool AddMode = false;
FunRec Rec;
bool ReadOnly = false;
bool RestoredFromScratch = false;

namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kMaxRecords;
using RecordFormat::kRecordLength;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

constexpr const char *kDataName = "Function.ddt";
constexpr const char *kScratchName = "Fdele.tmp";
constexpr const char *kJournalName = "Fsave.tmp";
constexpr std::size_t kBlockSize = 1 << 20; // 1 MiB for bulk reads and copies

bool g_open = false; // FileNo is an open descriptor
// A save of this session left its journal behind (its undo from memory or
// the journal's removal failed): the data file may still hold some of the
// failed save, so the next change first rolls the journal back.
bool g_journalPending = false;

StoreError Fail(StoreErrc code, int err, const std::string &path)
{
    StoreError e;
    e.code = code;
    e.sysErrno = err;
    e.path = path;
    return e;
}

std::string DirectoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string ScratchPath() { return PathInDirectory(DirectoryOf(DataFile), kScratchName); }
std::string JournalPath() { return PathInDirectory(DirectoryOf(DataFile), kJournalName); }

// Reads up to `count` bytes at `offset`, stopping early only at the end of
// the file. Returns the number read, or -1 with errno set.
ssize_t ReadFully(int fd, char *buf, std::size_t count, off_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t r = FileOps::ops.pread(fd, buf + done, count - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Writes all `count` bytes at `offset`, going on after short writes.
// Returns 0, or the errno of the failure.
int WriteFully(int fd, const char *buf, std::size_t count, off_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t r = FileOps::ops.pwrite(fd, buf + done, count - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno != 0 ? errno : EIO;
        }
        if (r == 0)
            return EIO; // no progress: give up rather than spin
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

int Sync(int fd)
{
    if (FileOps::ops.fsync(fd) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

int LockExclusive(int fd)
{
    for (;;) {
        if (FileOps::ops.flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Flushes the directory's entries (a created, renamed or removed file) to
// disk. Returns 0, or the errno of the failure.
int SyncDirectory(const std::string &dir)
{
    const int dfd = FileOps::ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd < 0)
        return errno != 0 ? errno : EIO;
    const int err = Sync(dfd);
    FileOps::ops.close(dfd);
    return err;
}

bool FileLength(int fd, std::int64_t *length)
{
    struct stat st {};
    if (FileOps::ops.fstat(fd, &st) != 0)
        return false;
    *length = static_cast<std::int64_t>(st.st_size);
    return true;
}

std::string EncodeRecord(const FunRec &rec)
{
    std::string bytes;
    bytes.reserve(kRecordLength);
    bytes += RecordFormat::encodeField(rec.BT, kTitleWidth);
    bytes += RecordFormat::encodeField(rec.App, kScopeWidth);
    bytes += RecordFormat::encodeField(rec.DM, kBodyWidth);
    return bytes;
}

// What a save of `bytes` at `start` overwrites, read from the data file.
StoreError ReadRegion(std::int64_t start, std::size_t count, SaveJournal::Region *region)
{
    if (!FileLength(FileNo, &region->oldLength))
        return Fail(StoreErrc::WriteFailed, errno, DataFile);
    region->start = start;
    region->writeLength = static_cast<std::int64_t>(count);
    const std::int64_t saved = std::min(region->WriteEnd(), region->oldLength) - start;
    region->oldBytes.assign(static_cast<std::size_t>(std::max<std::int64_t>(saved, 0)), ' ');
    if (region->oldBytes.empty())
        return StoreError{};
    const ssize_t got = ReadFully(FileNo, &region->oldBytes[0], region->oldBytes.size(), static_cast<off_t>(start));
    if (got < 0)
        return Fail(StoreErrc::ReadFailed, errno, DataFile);
    if (static_cast<std::size_t>(got) != region->oldBytes.size()) // shorter than its length said
        return Fail(StoreErrc::ReadFailed, EIO, DataFile);
    return StoreError{};
}

// Puts the region back as it was before the save, cutting the file back
// to its old length when the save may have made it longer, and flushes.
// Returns 0, or the errno of the failure.
int RestoreRegion(int fd, const SaveJournal::Region &region)
{
    if (!region.oldBytes.empty())
        if (const int err = WriteFully(fd, region.oldBytes.data(), region.oldBytes.size(), static_cast<off_t>(region.start)))
            return err;
    if (region.MayGrowFile() && FileOps::ops.ftruncate(fd, static_cast<off_t>(region.oldLength)) != 0)
        return errno != 0 ? errno : EIO;
    return Sync(fd);
}

// Removes the journal: the commit point of a save. When its name may
// survive on disk (the removal or the flush of the directory failed), the
// journal is emptied through its descriptor instead, so that whatever
// remains can no longer roll anything back. Returns 0, or the errno.
int RetireJournal(int journalFd)
{
    const std::string path = JournalPath();
    if (FileOps::ops.unlink(path.c_str()) == 0 && SyncDirectory(DirectoryOf(path)) == 0)
        return 0;
    if (FileOps::ops.ftruncate(journalFd, 0) != 0)
        return errno != 0 ? errno : EIO;
    return Sync(journalFd);
}

// Writes the journal of `region` and flushes it and its directory entry,
// so that it is on disk before the data file changes. Returns the
// journal's descriptor, or -1 with *error set; no journal is then left
// that could roll anything back, unless even its removal failed.
int WriteJournal(const SaveJournal::Region &region, StoreError *error, bool *folderTakesNoFile)
{
    const std::string path = JournalPath();
    const int fd = FileOps::ops.open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        *folderTakesNoFile = err == EACCES || err == EPERM || err == EROFS;
        *error = Fail(StoreErrc::WriteFailed, err, DataFile);
        error->helperFile = path;
        return -1;
    }
    const std::string bytes = SaveJournal::Encode(region);
    if (const int err = WriteFully(fd, bytes.data(), bytes.size(), 0))
        *error = Fail(StoreErrc::WriteFailed, err, DataFile);
    else if (const int err = Sync(fd))
        *error = Fail(StoreErrc::FlushFailed, err, DataFile);
    else if (const int err = SyncDirectory(DirectoryOf(path)))
        *error = Fail(StoreErrc::FlushFailed, err, DataFile);
    else
        return fd;
    error->helperFile = path;
    // The data file is untouched, so a journal that survives this is
    // harmless; the next change rolls it back (a no-op) all the same.
    if (FileOps::ops.unlink(path.c_str()) != 0 && errno != ENOENT)
        g_journalPending = true;
    FileOps::ops.close(fd);
    return -1;
}

// Reads a journal file whole. Returns 0 with the bytes (empty when the
// file is too long to be a journal), or the errno of the failure.
int ReadJournalFile(int fd, std::string *bytes)
{
    std::int64_t length = 0;
    if (!FileLength(fd, &length))
        return errno != 0 ? errno : EIO;
    bytes->clear();
    if (length <= 0 || length > SaveJournal::MaxJournalLength())
        return 0;
    bytes->assign(static_cast<std::size_t>(length), '\0');
    const ssize_t got = ReadFully(fd, &(*bytes)[0], bytes->size(), 0);
    if (got < 0)
        return errno != 0 ? errno : EIO;
    bytes->resize(static_cast<std::size_t>(got));
    return 0;
}

// A journal belongs to the data file only when the file's length is one
// that the interrupted save could have left.
bool JournalFits(const SaveJournal::Region &region, std::int64_t dataLength)
{
    return dataLength >= region.oldLength && dataLength <= std::max(region.oldLength, region.WriteEnd());
}

// Rolls back a save that a journal beside the data file says was
// interrupted, then removes the journal. A journal that is incomplete (the
// save stopped while writing it, before the data file was touched),
// damaged, or not made for this file is only removed. The caller holds
// the lock on `dataFd`.
StoreError RecoverJournal(int dataFd)
{
    const std::string path = JournalPath();
    const int jfd = FileOps::ops.open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (jfd < 0)
        return errno == ENOENT ? StoreError{} : Fail(StoreErrc::OpenFailed, errno, path);
    auto finish = [jfd](const StoreError &e) {
        FileOps::ops.close(jfd);
        return e;
    };

    std::string bytes;
    if (const int err = ReadJournalFile(jfd, &bytes))
        return finish(Fail(StoreErrc::OpenFailed, err, path));
    std::int64_t dataLength = 0;
    if (!FileLength(dataFd, &dataLength))
        return finish(Fail(StoreErrc::OpenFailed, errno, DataFile));
    const std::optional<SaveJournal::Region> region = SaveJournal::Decode(bytes);
    if (region && JournalFits(*region, dataLength))
        if (const int err = RestoreRegion(dataFd, *region))
            return finish(Fail(StoreErrc::OpenFailed, err, DataFile));
    if (const int err = RetireJournal(jfd))
        return finish(Fail(StoreErrc::OpenFailed, err, path));
    return finish(StoreError{});
}

// Before a change, and before it looks at the file's length: rolls back
// what a failed save of this session may have left in the data file.
StoreError SettlePendingJournal()
{
    if (!g_journalPending)
        return StoreError{};
    StoreError e = RecoverJournal(FileNo);
    if (e) {
        e.code = StoreErrc::WriteFailed;
        return e;
    }
    g_journalPending = false;
    return StoreError{};
}

// After the record's write or flush failed: the old bytes go back from
// memory. The journal goes only once they are back; otherwise it stays for
// the next change or the next start to roll back.
StoreError UndoFailedSave(const SaveJournal::Region &region, int journalFd, const StoreError &failure)
{
    if (RestoreRegion(FileNo, region) != 0 || RetireJournal(journalFd) != 0)
        g_journalPending = true;
    FileOps::ops.close(journalFd);
    return failure;
}

// A writable data file in a folder that takes no new file: the save goes
// ahead as the file alone allows, without the journal's protection against
// a crash in the middle of the write. A failed write is undone from memory.
StoreError SaveWithoutJournal(std::int64_t start, const std::string &bytes, const SaveJournal::Region &region)
{
    StoreError failure;
    if (const int err = WriteFully(FileNo, bytes.data(), bytes.size(), static_cast<off_t>(start)))
        failure = Fail(StoreErrc::WriteFailed, err, DataFile);
    else if (const int err = Sync(FileNo))
        failure = Fail(StoreErrc::FlushFailed, err, DataFile);
    else
        return StoreError{};
    RestoreRegion(FileNo, region);
    return failure;
}

// Writes `bytes` at `start` of the data file so that a crash at any
// instant leaves either the old or the new bytes: the old ones go to the
// journal first, and the save counts only once the journal is gone.
StoreError SaveBytes(std::int64_t start, const std::string &bytes)
{
    SaveJournal::Region region;
    if (StoreError e = ReadRegion(start, bytes.size(), &region))
        return e;
    StoreError journalError;
    bool folderTakesNoFile = false;
    const int journalFd = WriteJournal(region, &journalError, &folderTakesNoFile);
    if (journalFd < 0)
        return folderTakesNoFile ? SaveWithoutJournal(start, bytes, region) : journalError;

    if (const int err = WriteFully(FileNo, bytes.data(), bytes.size(), static_cast<off_t>(start)))
        return UndoFailedSave(region, journalFd, Fail(StoreErrc::WriteFailed, err, DataFile));
    if (const int err = Sync(FileNo))
        return UndoFailedSave(region, journalFd, Fail(StoreErrc::FlushFailed, err, DataFile));
    if (const int err = RetireJournal(journalFd)) {
        // A valid journal may survive and roll the record back at the next
        // start, so the save must not count: it is undone now.
        return UndoFailedSave(region, journalFd, Fail(StoreErrc::FlushFailed, err, DataFile));
    }
    FileOps::ops.close(journalFd);
    return StoreError{};
}

StoreError CheckWritable(int n, bool needRecord)
{
    if (!g_open)
        return Fail(StoreErrc::WriteFailed, EBADF, DataFile);
    if (ReadOnly)
        return Fail(StoreErrc::ReadOnly, 0, DataFile);
    if (needRecord && (n < 1 || n > RecCount))
        return Fail(StoreErrc::WriteFailed, EINVAL, DataFile);
    return StoreError{};
}

// Copies `count` bytes from offset `from` of `src` to offset `to` of `dst`
// in large blocks. Bytes past `srcLength` (the missing part of a counted
// short last record) are written as spaces.
StoreError CopyRange(int src, std::int64_t from, std::int64_t count, std::int64_t srcLength,
                     int dst, std::int64_t to, std::vector<char> &buf, const std::string &scratch)
{
    while (count > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(buf.size())));
        std::size_t have = 0;
        if (from < srcLength) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(chunk, srcLength - from));
            const ssize_t r = ReadFully(src, buf.data(), want, static_cast<off_t>(from));
            if (r < 0)
                return Fail(StoreErrc::ReadFailed, errno, DataFile);
            have = static_cast<std::size_t>(r);
        }
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin() + static_cast<std::ptrdiff_t>(chunk), ' ');
        if (const int err = WriteFully(dst, buf.data(), chunk, static_cast<off_t>(to)))
            return Fail(StoreErrc::WriteFailed, err, scratch);
        from += static_cast<std::int64_t>(chunk);
        to += static_cast<std::int64_t>(chunk);
        count -= static_cast<std::int64_t>(chunk);
    }
    return StoreError{};
}

} // namespace

std::string ProgramDirectory()
{
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        const ssize_t r = ::readlink("/proc/self/exe", &buf[0], buf.size());
        if (r < 0)
            return std::string();
        if (static_cast<std::size_t>(r) < buf.size()) {
            buf.resize(static_cast<std::size_t>(r));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return DirectoryOf(buf);
}

std::string PathInDirectory(const std::string &dir, const std::string &name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

void Main(const std::function<void()> &showMainWindow)
{
    // Without the program's directory there is no place for the notes:
    // DataFile stays empty, and Fopen reports that it cannot open it.
    const std::string dir = ProgramDirectory();
    DataFile = dir.empty() ? std::string() : PathInDirectory(dir, kDataName);
    if (showMainWindow)
        showMainWindow();
}

namespace {

// Notes left in Fdele.tmp by a delete that was interrupted after the data
// file had gone: bring them back before an empty file is created. When the
// test for either file fails for another reason than its absence, nothing
// is created, so that the notes cannot end up beside an empty data file.
StoreError RestoreInterruptedDelete()
{
    if (FileOps::ops.access(DataFile.c_str(), F_OK) == 0)
        return StoreError{};
    if (errno != ENOENT)
        return Fail(StoreErrc::OpenFailed, errno, DataFile);
    const std::string scratch = ScratchPath();
    if (FileOps::ops.access(scratch.c_str(), F_OK) != 0)
        return errno == ENOENT ? StoreError{} : Fail(StoreErrc::OpenFailed, errno, scratch);
    if (FileOps::ops.rename(scratch.c_str(), DataFile.c_str()) != 0)
        return Fail(StoreErrc::RenameFailed, errno, scratch);
    RestoredFromScratch = true;
    // The notes are back under their name; the next change flushes the
    // directory again should this fail.
    SyncDirectory(DirectoryOf(DataFile));
    return StoreError{};
}

// Opens the data file for reading and writing, or only for reading when
// that is all it allows; a missing file is created empty.
int OpenDataFile(bool *readOnly, StoreError *error)
{
    *readOnly = false;
    int fd = FileOps::ops.open(DataFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        return fd;
    const int err = errno;
    const bool denied = err == EACCES || err == EROFS || err == EPERM;
    if (!denied || FileOps::ops.access(DataFile.c_str(), F_OK) != 0) {
        *error = Fail(StoreErrc::OpenFailed, err, DataFile);
        return -1;
    }
    fd = FileOps::ops.open(DataFile.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        *error = Fail(StoreErrc::OpenFailed, errno, DataFile);
        return -1;
    }
    *readOnly = true;
    return fd;
}

} // namespace

StoreError Fopen()
{
    if (g_open)
        Fclose();
    RestoredFromScratch = false;
    ReadOnly = false;
    RecCount = 0;
    FileNo = -1;
    g_journalPending = false;
    if (DataFile.empty())
        return Fail(StoreErrc::OpenFailed, ENOENT, DataFile);

    if (StoreError e = RestoreInterruptedDelete())
        return e;

    bool readOnly = false;
    StoreError openError;
    const int fd = OpenDataFile(&readOnly, &openError);
    if (fd < 0)
        return openError;
    auto abandon = [fd](const StoreError &e) {
        FileOps::ops.close(fd);
        return e;
    };

    if (const int err = LockExclusive(fd))
        return abandon(Fail(err == EWOULDBLOCK ? StoreErrc::Locked : StoreErrc::OpenFailed, err, DataFile));

    // Only the holder of the lock may touch the journal, and only when it
    // may write; a read-only open shows the file as it is.
    if (!readOnly)
        if (StoreError e = RecoverJournal(fd))
            return abandon(e);

    std::int64_t length = 0;
    if (!FileLength(fd, &length))
        return abandon(Fail(StoreErrc::OpenFailed, errno, DataFile));
    const std::int64_t count = RecordFormat::countRecords(length);
    if (count > kMaxRecords)
        return abandon(Fail(StoreErrc::TooLarge, 0, DataFile));

    FileNo = fd;
    g_open = true;
    ReadOnly = readOnly;
    RecCount = static_cast<std::int16_t>(count);
    return StoreError{};
}

void Fclose()
{
    if (!g_open)
        return;
    FileOps::ops.close(FileNo);
    g_open = false;
    g_journalPending = false; // a journal left on disk waits for the next Fopen
}

StoreError ReadRec(int n)
{
    if (!g_open)
        return Fail(StoreErrc::ReadFailed, EBADF, DataFile);
    if (n < 1 || n > RecCount)
        return Fail(StoreErrc::ReadFailed, EINVAL, DataFile);
    std::string bytes(kRecordLength, ' ');
    const ssize_t r = ReadFully(FileNo, &bytes[0], bytes.size(), static_cast<off_t>(RecordFormat::recordOffset(n)));
    if (r < 0)
        return Fail(StoreErrc::ReadFailed, errno, DataFile);
    // Bytes past the end of a counted short last record stay spaces.
    const std::string_view all(bytes);
    FunRec rec;
    rec.BT = RecordFormat::decodeField(all.substr(0, kTitleWidth));
    rec.App = RecordFormat::decodeField(all.substr(kTitleWidth, kScopeWidth));
    rec.DM = RecordFormat::decodeField(all.substr(kTitleWidth + kScopeWidth, kBodyWidth));
    Rec = std::move(rec);
    return StoreError{};
}

StoreError ReadTitles(int first, int last,
                      const std::function<void(int n, const std::string &title)> &onTitle)
{
    if (!g_open)
        return Fail(StoreErrc::ReadFailed, EBADF, DataFile);
    if (first > last)
        return StoreError{};
    if (first < 1 || last > RecCount)
        return Fail(StoreErrc::ReadFailed, EINVAL, DataFile);

    const int perBlock = static_cast<int>(kBlockSize / kRecordLength); // 103
    std::vector<char> buf;
    for (int a = first; a <= last; a += perBlock) {
        const int b = std::min(last, a + perBlock - 1);
        // From the first title of the block to the end of its last title.
        const std::size_t span = static_cast<std::size_t>(b - a) * kRecordLength + kTitleWidth;
        buf.resize(span);
        const ssize_t r = ReadFully(FileNo, buf.data(), span, static_cast<off_t>(RecordFormat::recordOffset(a)));
        if (r < 0)
            return Fail(StoreErrc::ReadFailed, errno, DataFile);
        std::fill(buf.begin() + r, buf.end(), ' ');
        for (int n = a; n <= b; ++n) {
            const std::size_t at = static_cast<std::size_t>(n - a) * kRecordLength;
            const std::string title = RecordFormat::decodeField(std::string_view(buf.data() + at, kTitleWidth));
            if (onTitle)
                onTitle(n, title);
        }
    }
    return StoreError{};
}

StoreError WriteRec(int n)
{
    if (StoreError e = CheckWritable(n, true))
        return e;
    if (StoreError e = SettlePendingJournal())
        return e;
    return SaveBytes(RecordFormat::recordOffset(n), EncodeRecord(Rec));
}

StoreError AppendRec()
{
    if (StoreError e = CheckWritable(0, false))
        return e;
    if (RecCount >= kMaxRecords)
        return Fail(StoreErrc::Full, 0, DataFile);
    if (StoreError e = SettlePendingJournal())
        return e;

    // The new record goes at offset RecCount * 10101, over an ignored
    // trailing piece if there is one. A counted short last record ends
    // before that offset: its missing bytes are written as the spaces
    // ReadRec showed for them.
    const std::int64_t offset = static_cast<std::int64_t>(RecCount) * kRecordLength;
    std::int64_t oldLength = 0;
    if (!FileLength(FileNo, &oldLength))
        return Fail(StoreErrc::WriteFailed, errno, DataFile);
    const std::int64_t start = std::min(oldLength, offset);
    std::string bytes(static_cast<std::size_t>(offset - start), ' ');
    bytes += EncodeRecord(Rec);

    if (StoreError e = SaveBytes(start, bytes))
        return e;
    RecCount = static_cast<std::int16_t>(RecCount + 1);
    RecNo = RecCount;
    return StoreError{};
}

StoreError DeleteRec(int n)
{
    if (StoreError e = CheckWritable(n, true))
        return e;
    if (StoreError e = SettlePendingJournal())
        return e;
    const std::string scratch = ScratchPath();
    const std::string dir = DirectoryOf(DataFile);

    struct stat st {};
    if (FileOps::ops.fstat(FileNo, &st) != 0)
        return Fail(StoreErrc::ReadFailed, errno, DataFile);
    const std::int64_t length = static_cast<std::int64_t>(st.st_size);

    // A leftover scratch file of any size goes first.
    if (FileOps::ops.unlink(scratch.c_str()) != 0 && errno != ENOENT)
        return Fail(StoreErrc::RemoveFailed, errno, scratch);
    const int sfd = FileOps::ops.open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (sfd < 0)
        return Fail(StoreErrc::OpenFailed, errno, scratch);

    auto abandon = [&](const StoreError &e) {
        FileOps::ops.close(sfd);
        FileOps::ops.unlink(scratch.c_str());
        return e;
    };

    // Lock the scratch file before it becomes the data file, so that no
    // other process can take the lock in between.
    if (const int err = LockExclusive(sfd))
        return abandon(Fail(err == EWOULDBLOCK ? StoreErrc::Locked : StoreErrc::OpenFailed, err, scratch));

    // Kept bytes: the records before n, then the records after n up to the
    // counted end; an ignored trailing piece past that is dropped.
    const std::int64_t count = RecCount;
    const std::int64_t before = static_cast<std::int64_t>(n - 1) * kRecordLength;
    const std::int64_t afterFrom = static_cast<std::int64_t>(n) * kRecordLength;
    const std::int64_t afterLen = (count - n) * kRecordLength;
    std::vector<char> buf(kBlockSize);
    if (StoreError e = CopyRange(FileNo, 0, before, length, sfd, 0, buf, scratch))
        return abandon(e);
    if (StoreError e = CopyRange(FileNo, afterFrom, afterLen, length, sfd, before, buf, scratch))
        return abandon(e);
    if (const int err = Sync(sfd))
        return abandon(Fail(StoreErrc::FlushFailed, err, scratch));

    if (FileOps::ops.rename(scratch.c_str(), DataFile.c_str()) != 0)
        return abandon(Fail(StoreErrc::RenameFailed, errno, DataFile));

    // The delete has happened: nothing below is reported as its failure.
    // Should the flush of the directory fail, the next change flushes it.
    SyncDirectory(dir);
    FileOps::ops.close(FileNo);
    FileNo = sfd;
    std::int64_t newLength = before + afterLen;
    FileLength(sfd, &newLength);
    RecCount = static_cast<std::int16_t>(std::min<std::int64_t>(RecordFormat::countRecords(newLength), kMaxRecords));
    return StoreError{};
}

} // namespace Module1
