// The note store. Every file call goes through FileOps::ops so that tests
// can make any of them fail. Errors are returned, never thrown or printed.
#include "Module1.h"

#include "FileOps.h"
#include "RecordFormat.h"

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
constexpr std::size_t kBlockSize = 1 << 20; // 1 MiB for bulk reads and copies

bool g_open = false; // FileNo is an open descriptor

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

// Flushes a directory entry change (rename) to disk. Best effort.
void SyncDirectory(const std::string &dir)
{
    const int dfd = FileOps::ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd < 0)
        return;
    FileOps::ops.fsync(dfd);
    FileOps::ops.close(dfd);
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
    bytes += RecordFormat::EncodeField(rec.BT, kTitleWidth);
    bytes += RecordFormat::EncodeField(rec.App, kScopeWidth);
    bytes += RecordFormat::EncodeField(rec.DM, kBodyWidth);
    return bytes;
}

// Puts bytes [offset, offset + old.size()) back as they were and cuts the
// file to `oldLength` when the failed write had made it longer. Best effort:
// it runs only after a failure has already been reported.
void RollBack(int fd, const std::string &old, off_t offset, std::int64_t oldLength, std::int64_t writeEnd)
{
    if (!old.empty())
        WriteFully(fd, old.data(), old.size(), offset);
    if (writeEnd > oldLength)
        FileOps::ops.ftruncate(fd, static_cast<off_t>(oldLength));
    FileOps::ops.fsync(fd);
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
    DataFile = PathInDirectory(ProgramDirectory(), kDataName);
    if (showMainWindow)
        showMainWindow();
}

StoreError Fopen()
{
    if (g_open)
        Fclose();
    RestoredFromScratch = false;
    ReadOnly = false;
    RecCount = 0;
    FileNo = -1;
    if (DataFile.empty())
        return Fail(StoreErrc::OpenFailed, ENOENT, DataFile);

    // Notes left in Fdele.tmp by a delete that was interrupted after the
    // data file had gone: bring them back before an empty file is created.
    if (FileOps::ops.access(DataFile.c_str(), F_OK) != 0 && errno == ENOENT) {
        const std::string scratch = ScratchPath();
        if (FileOps::ops.access(scratch.c_str(), F_OK) == 0) {
            if (FileOps::ops.rename(scratch.c_str(), DataFile.c_str()) != 0)
                return Fail(StoreErrc::RenameFailed, errno, scratch);
            RestoredFromScratch = true;
            SyncDirectory(DirectoryOf(DataFile));
        }
    }

    bool readOnly = false;
    int fd = FileOps::ops.open(DataFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        const bool denied = err == EACCES || err == EROFS || err == EPERM;
        if (!denied || FileOps::ops.access(DataFile.c_str(), F_OK) != 0)
            return Fail(StoreErrc::OpenFailed, err, DataFile);
        fd = FileOps::ops.open(DataFile.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return Fail(StoreErrc::OpenFailed, errno, DataFile);
        readOnly = true;
    }

    if (const int err = LockExclusive(fd)) {
        FileOps::ops.close(fd);
        return Fail(err == EWOULDBLOCK ? StoreErrc::Locked : StoreErrc::OpenFailed, err, DataFile);
    }

    std::int64_t length = 0;
    if (!FileLength(fd, &length)) {
        const int err = errno;
        FileOps::ops.close(fd);
        return Fail(StoreErrc::OpenFailed, err, DataFile);
    }
    const std::int64_t count = RecordFormat::CountRecords(length);
    if (count > kMaxRecords) {
        FileOps::ops.close(fd);
        return Fail(StoreErrc::TooLarge, 0, DataFile);
    }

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
}

StoreError ReadRec(int n)
{
    if (!g_open)
        return Fail(StoreErrc::ReadFailed, EBADF, DataFile);
    if (n < 1 || n > RecCount)
        return Fail(StoreErrc::ReadFailed, EINVAL, DataFile);
    std::string bytes(kRecordLength, ' ');
    const ssize_t r = ReadFully(FileNo, &bytes[0], bytes.size(), static_cast<off_t>(RecordFormat::RecordOffset(n)));
    if (r < 0)
        return Fail(StoreErrc::ReadFailed, errno, DataFile);
    // Bytes past the end of a counted short last record stay spaces.
    const std::string_view all(bytes);
    FunRec rec;
    rec.BT = RecordFormat::DecodeField(all.substr(0, kTitleWidth));
    rec.App = RecordFormat::DecodeField(all.substr(kTitleWidth, kScopeWidth));
    rec.DM = RecordFormat::DecodeField(all.substr(kTitleWidth + kScopeWidth, kBodyWidth));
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
        const ssize_t r = ReadFully(FileNo, buf.data(), span, static_cast<off_t>(RecordFormat::RecordOffset(a)));
        if (r < 0)
            return Fail(StoreErrc::ReadFailed, errno, DataFile);
        std::fill(buf.begin() + r, buf.end(), ' ');
        for (int n = a; n <= b; ++n) {
            const std::size_t at = static_cast<std::size_t>(n - a) * kRecordLength;
            const std::string title = RecordFormat::DecodeField(std::string_view(buf.data() + at, kTitleWidth));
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
    const std::string bytes = EncodeRecord(Rec);
    const std::int64_t offset = RecordFormat::RecordOffset(n);

    // Keep what the record held, to put it back if the write fails.
    std::int64_t oldLength = 0;
    if (!FileLength(FileNo, &oldLength))
        return Fail(StoreErrc::WriteFailed, errno, DataFile);
    std::string old(kRecordLength, ' ');
    const ssize_t got = ReadFully(FileNo, &old[0], old.size(), static_cast<off_t>(offset));
    if (got < 0)
        return Fail(StoreErrc::ReadFailed, errno, DataFile);
    old.resize(static_cast<std::size_t>(got));

    const std::int64_t end = offset + kRecordLength;
    if (const int err = WriteFully(FileNo, bytes.data(), bytes.size(), static_cast<off_t>(offset))) {
        RollBack(FileNo, old, static_cast<off_t>(offset), oldLength, end);
        return Fail(StoreErrc::WriteFailed, err, DataFile);
    }
    if (const int err = Sync(FileNo)) {
        RollBack(FileNo, old, static_cast<off_t>(offset), oldLength, end);
        return Fail(StoreErrc::FlushFailed, err, DataFile);
    }
    return StoreError{};
}

StoreError AppendRec()
{
    if (StoreError e = CheckWritable(0, false))
        return e;
    if (RecCount >= kMaxRecords)
        return Fail(StoreErrc::Full, 0, DataFile);

    const std::int64_t offset = static_cast<std::int64_t>(RecCount) * kRecordLength;
    std::int64_t oldLength = 0;
    if (!FileLength(FileNo, &oldLength))
        return Fail(StoreErrc::WriteFailed, errno, DataFile);

    // An ignored trailing piece at `offset` is overwritten; keep it for a
    // roll-back. A counted short last record ends before `offset`: its
    // missing bytes are written as the spaces ReadRec showed for them.
    std::string old;
    if (oldLength > offset) {
        old.assign(static_cast<std::size_t>(oldLength - offset), ' ');
        const ssize_t got = ReadFully(FileNo, &old[0], old.size(), static_cast<off_t>(offset));
        if (got < 0)
            return Fail(StoreErrc::ReadFailed, errno, DataFile);
        old.resize(static_cast<std::size_t>(got));
    }
    const std::int64_t start = std::min(oldLength, offset);
    std::string bytes(static_cast<std::size_t>(offset - start), ' ');
    bytes += EncodeRecord(Rec);

    const std::int64_t end = offset + kRecordLength;
    if (const int err = WriteFully(FileNo, bytes.data(), bytes.size(), static_cast<off_t>(start))) {
        RollBack(FileNo, old, static_cast<off_t>(offset), oldLength, end);
        return Fail(StoreErrc::WriteFailed, err, DataFile);
    }
    if (const int err = Sync(FileNo)) {
        RollBack(FileNo, old, static_cast<off_t>(offset), oldLength, end);
        return Fail(StoreErrc::FlushFailed, err, DataFile);
    }
    RecCount = static_cast<std::int16_t>(RecCount + 1);
    RecNo = RecCount;
    return StoreError{};
}

StoreError DeleteRec(int n)
{
    if (StoreError e = CheckWritable(n, true))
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
    SyncDirectory(dir);
    FileOps::ops.close(FileNo);
    FileNo = sfd;
    std::int64_t newLength = before + afterLen;
    FileLength(sfd, &newLength);
    RecCount = static_cast<std::int16_t>(std::min<std::int64_t>(RecordFormat::CountRecords(newLength), kMaxRecords));
    return StoreError{};
}

} // namespace Module1
