// Every file call goes through FileOps::ops so that tests can make any of
// them fail. Errors are returned, never thrown or printed.
#include "NoteFile.h"

#include "FileOps.h"
#include "HelperFiles.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using RecordFormat::kMaxRecords;
using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

constexpr std::size_t kBlockSize = 1 << 20; // 1 MiB for bulk reads and copies

// Where the kernel cannot copy between the two files (another file
// system, an old kernel, a file system without the call), the bytes go
// through user space instead.
bool kernelCopyUnavailable(int err)
{
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// A save that finds the file written to by another program while its
// journal went to the disk starts again on the file as it is, this many
// times at most.
constexpr int kWriteAttempts = 3;

// Where the file system or the kernel cannot swap two names in one step.
bool swapUnavailable(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// Copies ranges of one open file into another: inside the kernel with
// copy_file_range, which spares the trip through user space and lets file
// systems that share extents share them, else through a buffer. Bytes past
// `srcLength` (the missing part of a counted short last record) are
// written as spaces.
class RangeCopier
{
public:
    RangeCopier(int src, std::int64_t srcLength, const std::string &srcPath, int dst, const std::string &dstPath)
        : m_src(src)
        , m_srcLength(srcLength)
        , m_srcPath(srcPath)
        , m_dst(dst)
        , m_dstPath(dstPath)
    {}

    // Copies `count` bytes from offset `from` of the source to offset `to`
    // of the destination.
    StoreError copy(std::int64_t from, std::int64_t count, std::int64_t to)
    {
        const std::int64_t stored = std::clamp<std::int64_t>(m_srcLength - from, 0, count);
        std::int64_t left = stored;
        if (StoreError e = copyInKernel(from, left, to))
            return e;
        return copyThroughBuffer(from, count - (stored - left), to);
    }

private:
    // Copies what the kernel will of `count` bytes, moving the three values
    // on by what it copied; what is left goes through the buffer.
    StoreError copyInKernel(std::int64_t &from, std::int64_t &count, std::int64_t &to)
    {
        while (m_kernelCopy && count > 0) {
            off_t in = static_cast<off_t>(from);
            off_t out = static_cast<off_t>(to);
            const ssize_t r = FileOps::ops.copy_file_range(m_src, &in, m_dst, &out, static_cast<std::size_t>(count), 0);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (!kernelCopyUnavailable(errno))
                    return storeFailure(StoreErrc::WriteFailed, errno, m_dstPath);
                m_kernelCopy = false;
                break;
            }
            if (r == 0) // the source ended early: the buffer copy reads what is there
                break;
            from += r;
            to += r;
            count -= r;
        }
        return StoreError{};
    }

    StoreError copyThroughBuffer(std::int64_t from, std::int64_t count, std::int64_t to)
    {
        if (count > 0)
            m_buf.resize(kBlockSize);
        while (count > 0) {
            const auto chunk =
                static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(m_buf.size())));
            std::size_t have = 0;
            if (from < m_srcLength) {
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(chunk, m_srcLength - from));
                const ssize_t r = FileOps::readFully(m_src, m_buf.data(), want, static_cast<off_t>(from));
                if (r < 0)
                    return storeFailure(StoreErrc::ReadFailed, errno, m_srcPath);
                have = static_cast<std::size_t>(r);
            }
            std::fill(m_buf.begin() + static_cast<std::ptrdiff_t>(have),
                      m_buf.begin() + static_cast<std::ptrdiff_t>(chunk), ' ');
            if (const int err = FileOps::writeFully(m_dst, m_buf.data(), chunk, static_cast<off_t>(to)))
                return storeFailure(StoreErrc::WriteFailed, err, m_dstPath);
            from += static_cast<std::int64_t>(chunk);
            to += static_cast<std::int64_t>(chunk);
            count -= static_cast<std::int64_t>(chunk);
        }
        return StoreError{};
    }

    int m_src;
    std::int64_t m_srcLength;
    const std::string &m_srcPath;
    int m_dst;
    const std::string &m_dstPath;
    bool m_kernelCopy = true;
    std::vector<char> m_buf;
};

} // namespace

std::string programDirectory()
{
    std::string executable;
    if (FileOps::readLinkTarget("/proc/self/exe", &executable) != 0)
        return std::string();
    return FileOps::directoryOf(executable);
}

std::string defaultNotesPath()
{
    // Without the program's folder there is no place for the notes: the
    // path stays empty, and opening it reports that it cannot be opened.
    const std::string dir = programDirectory();
    return dir.empty() ? std::string() : FileOps::pathInDirectory(dir, NoteFile::kNotesName);
}

NoteFile::NoteFile(std::string path)
    : m_path(std::move(path))
    , m_realPath(m_path)
    , m_journal(m_path)
{}

NoteFile::~NoteFile()
{
    close();
}

const std::string &NoteFile::path() const
{
    return m_path;
}

void NoteFile::setPath(std::string path)
{
    m_path = std::move(path);
    m_realPath = m_path;
}

const std::string &NoteFile::realPath() const
{
    return m_realPath;
}

bool NoteFile::isOpen() const
{
    return m_fd >= 0;
}
int NoteFile::count() const
{
    return m_count;
}
bool NoteFile::isReadOnly() const
{
    return m_readOnly;
}
bool NoteFile::restoredFromScratch() const
{
    return m_restoredFromScratch;
}
int NoteFile::descriptor() const
{
    return m_fd;
}

std::int64_t NoteFile::recordsPastLimit() const
{
    return m_recordsPastLimit;
}

unsigned NoteFile::otherNames() const
{
    return m_otherNames;
}

const std::string &NoteFile::staleJournal() const
{
    return m_staleJournal;
}

const std::vector<std::string> &NoteFile::untrustedLeftovers() const
{
    return m_untrustedLeftovers;
}

const std::string &NoteFile::journalPath() const
{
    return m_journal.path();
}

std::string NoteFile::scratchPath() const
{
    return HelperFiles::scratchPath(m_realPath);
}

StoreError NoteFile::resolvePath()
{
    if (const int err = FileOps::resolveLinks(m_path, &m_realPath)) {
        m_realPath = m_path;
        return storeFailure(StoreErrc::OpenFailed, err, m_path);
    }
    return StoreError{};
}

// Notes left in Fdele.tmp by a delete that was interrupted after the notes
// file had gone: bring them back before an empty file is created. When the
// test for either file fails for another reason than its absence, nothing
// is created, so that the notes cannot end up beside an empty notes file.
// Only this user's own regular file is taken for the notes: anything else
// under the scratch file's name (a link, another user's file) stays as it
// is, and the user is told.
StoreError NoteFile::restoreInterruptedDelete()
{
    if (FileOps::ops.access(m_realPath.c_str(), F_OK) == 0)
        return StoreError{};
    if (errno != ENOENT)
        return storeFailure(StoreErrc::OpenFailed, errno, m_realPath);
    const std::string scratch = scratchPath();
    const FileOps::Leftover found = FileOps::openLeftover(scratch, O_RDONLY, ::geteuid());
    switch (found.state) {
    case FileOps::Leftover::State::None: return StoreError{};
    case FileOps::Leftover::State::Failed: return storeFailure(StoreErrc::OpenFailed, found.err, scratch);
    case FileOps::Leftover::State::Untrusted: m_untrustedLeftovers.push_back(scratch); return StoreError{};
    case FileOps::Leftover::State::Usable: FileOps::ops.close(found.fd); break;
    }
    if (FileOps::ops.rename(scratch.c_str(), m_realPath.c_str()) != 0)
        return storeFailure(StoreErrc::RenameFailed, errno, scratch);
    m_restoredFromScratch = true;
    // The notes are back under their name; the next change flushes the
    // folder again should this fail.
    FileOps::syncDirectory(FileOps::directoryOf(m_realPath));
    return StoreError{};
}

// A notes file is a regular file. Anything else under its name (a folder,
// a FIFO, a device) is refused before it is opened, and once more after,
// should it have taken the name in between: the opens do not wait
// (O_NONBLOCK, which changes nothing for a regular file), so a FIFO cannot
// hold them up.
StoreError NoteFile::refuseNonRegular(int fd) const
{
    struct stat st {};
    const int looked = fd < 0 ? FileOps::ops.lstat(m_realPath.c_str(), &st) : FileOps::ops.fstat(fd, &st);
    if (looked != 0) {
        if (fd < 0 && errno == ENOENT)
            return StoreError{};
        return storeFailure(StoreErrc::OpenFailed, FileOps::lastError(), m_realPath);
    }
    if (!S_ISREG(st.st_mode))
        return storeFailure(StoreErrc::NotRegularFile, 0, m_realPath);
    return StoreError{};
}

int NoteFile::openForInspecting(StoreError *error)
{
    const int fd = FileOps::ops.open(m_realPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        *error = storeFailure(StoreErrc::OpenFailed, errno, m_realPath);
    m_readOnly = fd >= 0;
    return fd;
}

// Opens the notes file for reading and writing, or only for reading when
// that is all it allows; a missing file is created empty, once the notes
// of an interrupted delete are back.
int NoteFile::openForEditing(StoreError *error)
{
    if ((*error = restoreInterruptedDelete()))
        return -1;
    int fd = FileOps::ops.open(m_realPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0)
        return fd;
    const int err = errno;
    if (!FileOps::isAccessDenied(err) || FileOps::ops.access(m_realPath.c_str(), F_OK) != 0) {
        *error = storeFailure(StoreErrc::OpenFailed, err, m_realPath);
        return -1;
    }
    fd = FileOps::ops.open(m_realPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        *error = storeFailure(StoreErrc::OpenFailed, errno, m_realPath);
        return -1;
    }
    m_readOnly = true;
    return fd;
}

// Only the holder of the lock may touch the journal, and only when it may
// write; a read-only open shows the file as it is.
StoreError NoteFile::lockAndRecover(int fd)
{
    if (const int err = FileOps::lockExclusive(fd))
        return storeFailure(err == EWOULDBLOCK ? StoreErrc::Locked : StoreErrc::OpenFailed, err, m_realPath);
    if (!m_readOnly) {
        if (StoreError e = m_journal.recover(fd))
            return e;
        m_staleJournal = m_journal.setAsidePath();
        if (m_journal.leftAlone())
            m_untrustedLeftovers.push_back(m_journal.path());
    }
    noteOtherNames(fd);
    return StoreError{};
}

StoreError NoteFile::readRecordCount(std::int64_t length, OpenMode mode)
{
    const std::int64_t count = RecordFormat::countRecords(length);
    if (count > kMaxRecords && mode == OpenMode::Edit)
        return storeFailure(StoreErrc::TooLarge, 0, m_realPath);
    m_count = static_cast<int>(std::min<std::int64_t>(count, kMaxRecords));
    m_recordsPastLimit = count - m_count;
    return StoreError{};
}

void NoteFile::noteOtherNames(int fd)
{
    struct stat st {};
    if (FileOps::ops.fstat(fd, &st) == 0 && st.st_nlink > 1)
        m_otherNames = static_cast<unsigned>(st.st_nlink - 1);
}

StoreError NoteFile::open(OpenMode mode)
{
    close();
    m_restoredFromScratch = false;
    m_readOnly = false;
    m_count = 0;
    m_recordsPastLimit = 0;
    m_otherNames = 0;
    m_staleJournal.clear();
    m_untrustedLeftovers.clear();
    m_realPath = m_path;
    if (m_path.empty())
        return storeFailure(StoreErrc::OpenFailed, ENOENT, m_path);
    if (StoreError e = resolvePath())
        return e;
    m_journal.setDataPath(m_realPath);
    if (StoreError e = refuseNonRegular(-1))
        return e;

    StoreError error;
    const int fd = mode == OpenMode::Inspect ? openForInspecting(&error) : openForEditing(&error);
    if (fd < 0)
        return error;
    error = refuseNonRegular(fd);
    if (!error && mode == OpenMode::Edit)
        error = lockAndRecover(fd);
    if (!error) {
        // Counted from the length the stamp holds: another program's
        // append between two looks would otherwise be in the stamp and not
        // in the count.
        m_fd = fd;
        stampOpenFile(-1);
        error = m_stamp.known ? readRecordCount(m_stamp.length, mode)
                              : storeFailure(StoreErrc::OpenFailed, FileOps::lastError(), m_realPath);
    }
    if (error) {
        FileOps::ops.close(fd);
        m_fd = -1;
        m_stamp = Stamp{};
        m_readOnly = false;
        m_count = 0;
        return error;
    }
    return StoreError{};
}

void NoteFile::close()
{
    closeReplacedFile();
    m_stamp = Stamp{};
    if (m_fd < 0)
        return;
    FileOps::ops.close(m_fd);
    m_fd = -1;
    m_journal.forget();
}

unsigned NoteFile::rereadCount() const
{
    return m_rereads;
}

int NoteFile::lastAppended() const
{
    return m_lastAppended;
}

namespace {

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// The open file as the store's own change, or the open, leaves it. A length
// other than the one the change leaves means that another program wrote
// too: the next change reads the file again.
void NoteFile::stampOpenFile(std::int64_t expectedLength)
{
    m_stamp = Stamp{};
    struct stat st {};
    if (m_fd < 0 || FileOps::ops.fstat(m_fd, &st) != 0)
        return;
    m_stamp.known = expectedLength < 0 || static_cast<std::int64_t>(st.st_size) == expectedLength;
    m_stamp.device = st.st_dev;
    m_stamp.inode = st.st_ino;
    m_stamp.length = static_cast<std::int64_t>(st.st_size);
    m_stamp.modified = st.st_mtim;
    m_stamp.changed = st.st_ctim;
}

// True when the name leads to the open file, as the store last left it.
bool NoteFile::matchesStamp(const std::string &realPath, const struct stat &st, bool withChangeTime) const
{
    return m_stamp.known && realPath == m_realPath && st.st_dev == m_stamp.device && st.st_ino == m_stamp.inode
        && static_cast<std::int64_t>(st.st_size) == m_stamp.length && sameTime(st.st_mtim, m_stamp.modified)
        && (!withChangeTime || sameTime(st.st_ctim, m_stamp.changed));
}

StoreError NoteFile::followChanges()
{
    return follow(MissingFile::Wait);
}

// A change about to be made creates a missing file, as the open does; a
// look only waits for a file to come under the name.
StoreError NoteFile::follow(MissingFile missing)
{
    if (m_fd < 0)
        return storeFailure(StoreErrc::WriteFailed, EBADF, m_realPath);
    std::string real;
    struct stat named {};
    const int err = FileOps::lookUpName(m_path, &real, &named);
    if (err != 0 && err != ENOENT)
        return storeFailure(StoreErrc::ReadFailed, err, m_path);
    if (err == ENOENT && missing == MissingFile::Wait)
        return StoreError{};
    if (err == 0 && matchesStamp(real, named))
        return StoreError{};
    struct stat open {};
    if (FileOps::ops.fstat(m_fd, &open) != 0)
        return storeFailure(StoreErrc::ReadFailed, errno, m_realPath);
    if (err != 0 || real != m_realPath || !FileOps::sameFile(named, open))
        return reopenName();
    // Written to or cut where it lies: counted again.
    if (StoreError e = countAgain())
        return e;
    ++m_rereads;
    return StoreError{};
}

// The stamp taken now, and the records counted from the length it holds,
// never from another look: a change the stamp shows is in the count.
StoreError NoteFile::countAgain()
{
    stampOpenFile(-1);
    if (!m_stamp.known)
        return storeFailure(StoreErrc::ReadFailed, FileOps::lastError(), m_realPath);
    // Only changes count again, and only a file open for editing changes.
    StoreError e = readRecordCount(m_stamp.length, OpenMode::Edit);
    if (e)
        m_stamp.known = false;
    return e;
}

// Another file is under the name: it is opened as at the start, and takes
// the place of the file open here only once that has worked. A failed save
// of this session is first put right in the file it was made in, so that
// its journal can never be applied to the new file.
StoreError NoteFile::reopenName()
{
    if (StoreError e = m_journal.settle(m_fd))
        return e;
    // The new file's journal is set up as this one was.
    NoteFile fresh(m_path);
    if (m_writePieceLength > 0)
        fresh.setWritePieceLength(m_writePieceLength);
    fresh.allowSavesWithoutJournal(m_savesWithoutJournal);
    if (StoreError e = fresh.open(OpenMode::Edit))
        return e;
    takeOver(fresh);
    ++m_rereads;
    return StoreError{};
}

// Everything that describes the open file changes places with `fresh`,
// which then closes the file open here before (and with it its lock).
// The file a delete replaced stays here, for releaseReplacedFile().
void NoteFile::takeOver(NoteFile &fresh)
{
    std::swap(m_realPath, fresh.m_realPath);
    std::swap(m_fd, fresh.m_fd);
    std::swap(m_count, fresh.m_count);
    std::swap(m_readOnly, fresh.m_readOnly);
    std::swap(m_restoredFromScratch, fresh.m_restoredFromScratch);
    std::swap(m_otherNames, fresh.m_otherNames);
    std::swap(m_staleJournal, fresh.m_staleJournal);
    std::swap(m_untrustedLeftovers, fresh.m_untrustedLeftovers);
    std::swap(m_journal, fresh.m_journal);
    std::swap(m_stamp, fresh.m_stamp);
}

// Before a change: what a failed save of this session may have left in
// the file open here goes back first. That is the store's own change, not
// another program's.
StoreError NoteFile::settleOwnChange()
{
    if (!m_journal.hasPending())
        return StoreError{};
    if (StoreError e = m_journal.settle(m_fd))
        return e;
    return countAgain();
}

// Before a change of record n: the file as it is now, and in it record n
// as the caller saw it.
StoreError NoteFile::prepareChange(int n, std::string_view loaded)
{
    const unsigned before = m_rereads;
    if (StoreError e = follow(MissingFile::Create))
        return e;
    if (m_readOnly)
        return storeFailure(StoreErrc::ReadOnly, 0, m_realPath);
    if (n > m_count || (loaded.empty() && m_rereads != before))
        return storeFailure(StoreErrc::Changed, 0, m_realPath);
    if (loaded.empty())
        return StoreError{};
    std::string held;
    if (StoreError e = readRecordBytes(n, &held))
        return e;
    if (held != loaded)
        return storeFailure(StoreErrc::Changed, 0, m_realPath);
    return StoreError{};
}

// After a change: the file as it leaves it, and the name still leading to
// it. A change the name no longer leads to is not reported as done.
StoreError NoteFile::finishChange(const StoreError &result, std::int64_t expectedLength)
{
    stampOpenFile(result ? -1 : expectedLength);
    if (result)
        return result;
    return confirmName();
}

// After a change made durable in the open file: whether the name still
// names it. One that cannot be looked at is told with the change made.
StoreError NoteFile::confirmName()
{
    std::string real;
    struct stat named {};
    struct stat open {};
    const int err = FileOps::lookUpName(m_path, &real, &named);
    StoreError unlooked;
    if (err != 0 && err != ENOENT)
        unlooked = storeFailure(StoreErrc::ReadFailed, err, m_path);
    else if (FileOps::ops.fstat(m_fd, &open) != 0)
        unlooked = storeFailure(StoreErrc::ReadFailed, errno, m_realPath);
    if (unlooked) {
        m_stamp.known = false;
        unlooked.changeMade = true;
        return unlooked;
    }
    if (err == 0 && real == m_realPath && FileOps::sameFile(named, open))
        return StoreError{};
    // Should the file under the name not open now, the next change tries
    // again.
    if (reopenName())
        m_stamp.known = false;
    return storeFailure(StoreErrc::Replaced, 0, m_realPath);
}

StoreError NoteFile::readRecordBytes(int n, std::string *bytes) const
{
    if (m_fd < 0)
        return storeFailure(StoreErrc::ReadFailed, EBADF, m_realPath);
    if (n < 1 || n > m_count)
        return storeFailure(StoreErrc::ReadFailed, EINVAL, m_realPath);
    std::string buf(kRecordLength, ' ');
    // Bytes past the end of a counted short last record stay spaces.
    if (FileOps::readFully(m_fd, &buf[0], buf.size(), static_cast<off_t>(RecordFormat::recordOffset(n))) < 0)
        return storeFailure(StoreErrc::ReadFailed, errno, m_realPath);
    *bytes = std::move(buf);
    return StoreError{};
}

StoreError NoteFile::read(int n, Note *note) const
{
    std::string bytes;
    if (StoreError e = readRecordBytes(n, &bytes))
        return e;
    *note = RecordFormat::decodeRecord(bytes);
    return StoreError{};
}

StoreError NoteFile::readTitles(int first, int last,
                                const std::function<void(int n, const std::string &title)> &onTitle) const
{
    if (m_fd < 0)
        return storeFailure(StoreErrc::ReadFailed, EBADF, m_realPath);
    if (first > last)
        return StoreError{};
    if (first < 1 || last > m_count)
        return storeFailure(StoreErrc::ReadFailed, EINVAL, m_realPath);

    const int perBlock = static_cast<int>(kBlockSize / kRecordLength); // 103
    std::vector<char> buf;
    for (int a = first; a <= last; a += perBlock) {
        const int b = std::min(last, a + perBlock - 1);
        // From the first title of the block to the end of its last title.
        const std::size_t span = static_cast<std::size_t>(b - a) * kRecordLength + kTitleWidth;
        buf.resize(span);
        const ssize_t r = FileOps::readFully(m_fd, buf.data(), span, static_cast<off_t>(RecordFormat::recordOffset(a)));
        if (r < 0)
            return storeFailure(StoreErrc::ReadFailed, errno, m_realPath);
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

StoreError NoteFile::checkWritable(int n, bool needRecord) const
{
    if (m_fd < 0)
        return storeFailure(StoreErrc::WriteFailed, EBADF, m_realPath);
    if (m_readOnly)
        return storeFailure(StoreErrc::ReadOnly, 0, m_realPath);
    if (needRecord && (n < 1 || n > m_count))
        return storeFailure(StoreErrc::WriteFailed, EINVAL, m_realPath);
    return StoreError{};
}

StoreError NoteFile::write(int n, const Note &note, std::string_view loaded)
{
    if (StoreError e = checkWritable(n, true))
        return e;
    if (StoreError e = settleOwnChange())
        return e;
    const std::string bytes = RecordFormat::encodeRecord(note);
    StoreError saved;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (StoreError e = prepareChange(n, loaded))
            return e;
        // The length the count was made from: a file that is longer or
        // shorter by now is not written to.
        const std::int64_t offset = RecordFormat::recordOffset(n);
        const std::int64_t oldLength = m_stamp.length;
        const std::int64_t expectedLength = std::max(oldLength, offset + kRecordLength);
        saved = m_journal.save(m_fd, offset, bytes, oldLength);
        if (saved.code != StoreErrc::Changed)
            return finishChange(saved, expectedLength);
        // Another program wrote meanwhile: the file is read again, and
        // record n looked at again.
        m_stamp.known = false;
    }
    return saved;
}

StoreError NoteFile::append(const Note &note)
{
    return appendAll({note});
}

StoreError NoteFile::appendAll(const std::vector<Note> &notes)
{
    std::string records;
    records.reserve(notes.size() * kRecordLength);
    for (const Note &note : notes)
        records += RecordFormat::encodeRecord(note);
    return appendRecords(std::string_view(records));
}

namespace {

// Where an append to a file of `length` bytes holding `count` records
// writes: at count * 10101, over an ignored trailing piece if there is
// one. A counted short last record ends before that offset: its missing
// bytes are written as the spaces a read showed, in front of the records.
NoteFile::AppendPlace appendPlace(std::int64_t length, int count)
{
    const std::int64_t offset = static_cast<std::int64_t>(count) * kRecordLength;
    const std::int64_t start = std::min(length, offset);
    return {start, std::string(static_cast<std::size_t>(offset - start), ' '), length};
}

} // namespace

SaveJournal::SaveSummary NoteFile::appendSummary(std::int64_t fileLength)
{
    const int count = static_cast<int>(std::min<std::int64_t>(RecordFormat::countRecords(fileLength), kMaxRecords));
    const AppendPlace place = appendPlace(fileLength, count);
    SaveJournal::SaveSummary summary(fileLength, place.start);
    summary.add(place.padding);
    return summary;
}

StoreError NoteFile::appendRecords(std::string_view records)
{
    if (StoreError e = checkWritable(0, false))
        return e;
    if (records.size() % kRecordLength != 0)
        return storeFailure(StoreErrc::WriteFailed, EINVAL, m_realPath);
    const auto count = static_cast<int>(std::min<std::size_t>(records.size() / kRecordLength, kMaxRecords + 1));
    return appendAtEnd(count, [&](const AppendPlace &place, std::int64_t *landed) {
        // Written where the kernel finds the end of the file: bytes that
        // land after another program's append stay only where the records
        // start at a record's place, within the limit.
        SaveJournal::Journal::Append append;
        append.mayLandAt = [&](std::int64_t at) {
            const std::int64_t recordsAt = at + static_cast<std::int64_t>(place.padding.size());
            return recordsAt % kRecordLength == 0 && recordsAt / kRecordLength + count <= kMaxRecords;
        };
        // A rare case: the records go into a copy behind the padding.
        const std::string padded = place.padding.empty() ? std::string() : place.padding + std::string(records);
        const StoreError saved = m_journal.save(m_fd, place.start, place.padding.empty() ? records : padded,
                                                place.fileLength, &append);
        *landed = append.landedAt;
        return saved;
    });
}

StoreError NoteFile::appendRecordsFrom(int count, const SaveJournal::Journal::ByteSource &source,
                                       const SaveJournal::SaveSummary *prepared)
{
    if (StoreError e = checkWritable(0, false))
        return e;
    return appendAtEnd(count, [&](const AppendPlace &place, std::int64_t *) {
        const std::int64_t length =
            static_cast<std::int64_t>(place.padding.size()) + std::int64_t(count) * kRecordLength;
        // A summary prepared for another length of the file (another
        // program wrote meanwhile) does not fit this place: the journal
        // then reads the source twice.
        return m_journal.saveFrom(
            m_fd, place.start, length,
            [&](const SaveJournal::Journal::Take &take) {
                return (place.padding.empty() || take(place.padding)) && source(take);
            },
            place.fileLength, prepared);
    });
}

void NoteFile::allowSavesWithoutJournal(bool allow)
{
    m_savesWithoutJournal = allow;
    m_journal.allowSavesWithoutJournal(allow);
}

// An append of `count` records after the records the file holds now, as
// `save` writes them at the place it is given. Another program that wrote
// to the file meanwhile makes it start again on the file as it is then.
StoreError NoteFile::appendAtEnd(int count, const std::function<StoreError(const AppendPlace &, std::int64_t *)> &save)
{
    if (count <= 0)
        return StoreError{};
    if (StoreError e = settleOwnChange())
        return e;
    StoreError saved;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        AppendPlace place;
        if (StoreError e = prepareAppend(count, &place))
            return e;
        std::int64_t landed = place.start;
        saved = save(place, &landed);
        if (saved.code == StoreErrc::Changed && landed != place.start)
            return refuseAppendAmiss(saved);
        if (saved.code == StoreErrc::Changed) {
            m_stamp.known = false; // counted again at the next attempt
            continue;
        }
        const std::int64_t end =
            landed + static_cast<std::int64_t>(place.padding.size()) + std::int64_t(count) * kRecordLength;
        const StoreError finished = finishChange(saved, end);
        if (finished && !finished.changeMade) {
            if (landed != place.start)
                m_stamp.known = false; // another program's bytes are in: counted at the next look
            return finished;
        }
        // After another program's append, when the records landed behind
        // it, the count takes in both: the file has been read again. A
        // name not looked at afterwards leaves the records in all the same.
        m_count = static_cast<int>(end / kRecordLength);
        m_lastAppended = m_count;
        if (landed != place.start)
            ++m_rereads;
        return finished;
    }
    return saved;
}

// The records landed behind a piece of a record that another program
// appended, perhaps still writing the rest, and have been taken back. The
// file is no whole number of records: nothing is written into it now, and
// it is read again as it is.
StoreError NoteFile::refuseAppendAmiss(const StoreError &refused)
{
    m_stamp.known = false;
    if (StoreError e = followChanges())
        return e;
    return refused;
}

// Before one try at an append of `count` records: the file as it is now,
// refused past the limit; where the records go.
StoreError NoteFile::prepareAppend(int count, AppendPlace *place)
{
    if (StoreError e = follow(MissingFile::Create))
        return e;
    if (m_readOnly)
        return storeFailure(StoreErrc::ReadOnly, 0, m_realPath);
    if (static_cast<std::int64_t>(m_count) + count > kMaxRecords)
        return storeFailure(StoreErrc::Full, 0, m_realPath);
    // From the length the count was made from, never a later look: what
    // another program appended since is not written over.
    *place = appendPlace(m_stamp.length, m_count);
    return StoreError{};
}

void NoteFile::setWritePieceLength(std::size_t length)
{
    m_writePieceLength = length;
    m_journal.setWritePieceLength(length);
}

// Kept bytes: the records before n, then the records after n up to the
// counted end; an ignored trailing piece past that is dropped.
StoreError NoteFile::writeScratchCopy(int n, std::int64_t length, int scratchFd, const std::string &scratch) const
{
    const std::int64_t before = static_cast<std::int64_t>(n - 1) * kRecordLength;
    const std::int64_t afterFrom = static_cast<std::int64_t>(n) * kRecordLength;
    const std::int64_t afterLength = static_cast<std::int64_t>(m_count - n) * kRecordLength;
    RangeCopier copier(m_fd, length, m_realPath, scratchFd, scratch);
    if (StoreError e = copier.copy(0, before, 0))
        return e;
    if (StoreError e = copier.copy(afterFrom, afterLength, before))
        return e;
    if (const int err = FileOps::syncFile(scratchFd))
        return storeFailure(StoreErrc::FlushFailed, err, scratch);
    return StoreError{};
}

// A fresh Fdele.tmp with the notes file's mode and owner (it becomes the
// notes file), created exclusively and never through a link, and locked
// before it becomes the notes file, so that no other process can take the
// lock in between. A leftover scratch file of any size goes first.
int NoteFile::createScratch(const struct stat &notesFile, StoreError *error) const
{
    const std::string scratch = scratchPath();
    const FileOps::CreatedFile created = FileOps::createHelperFile(scratch, notesFile);
    if (created.fd < 0) {
        const bool leftoverStayed = created.failedStep == FileOps::CreatedFile::Step::RemoveLeftover;
        *error = storeFailure(leftoverStayed ? StoreErrc::RemoveFailed : StoreErrc::OpenFailed, created.err, scratch);
        return -1;
    }
    const int fd = created.fd;
    if (const int err = FileOps::lockExclusive(fd)) {
        *error = discardScratch(
            fd, storeFailure(err == EWOULDBLOCK ? StoreErrc::Locked : StoreErrc::OpenFailed, err, scratch));
        return -1;
    }
    return fd;
}

StoreError NoteFile::discardScratch(int scratchFd, const StoreError &error) const
{
    FileOps::ops.close(scratchFd);
    FileOps::ops.unlink(scratchPath().c_str());
    return error;
}

// The scratch copy has been renamed over the notes file: it is the notes
// file now, whatever the flush of the folder that makes the rename
// durable returns (0 or its errno). The replaced file stays open until
// releaseReplacedFile().
int NoteFile::adoptScratch(int scratchFd)
{
    const int flushError = FileOps::syncDirectory(FileOps::directoryOf(m_realPath));
    m_replacedFd = m_fd;
    m_fd = scratchFd;
    m_otherNames = 0;
    const std::int64_t newLength = FileOps::fileLength(scratchFd);
    const std::int64_t expected = static_cast<std::int64_t>(m_count - 1) * kRecordLength;
    m_count = static_cast<int>(
        std::min<std::int64_t>(RecordFormat::countRecords(newLength >= 0 ? newLength : expected), kMaxRecords));
    return flushError;
}

StoreError NoteFile::remove(int n, std::string_view shown)
{
    if (StoreError e = checkWritable(n, true))
        return e;
    if (StoreError e = settleOwnChange())
        return e;
    if (StoreError e = prepareChange(n, shown))
        return e;
    closeReplacedFile();
    struct stat st {};
    if (FileOps::ops.fstat(m_fd, &st) != 0)
        return storeFailure(StoreErrc::ReadFailed, errno, m_realPath);

    StoreError error;
    const int scratchFd = createScratch(st, &error);
    if (scratchFd < 0)
        return error;
    if (StoreError e = writeScratchCopy(n, m_stamp.length, scratchFd, scratchPath()))
        return discardScratch(scratchFd, e);
    const StoreError swapped = swapScratchIn(scratchFd);
    if (swapped && swapped.code != StoreErrc::OtherFileAside)
        return swapped;
    // The copy is the notes file now; what came out and could not go back
    // is not reported as deleted from.
    const int flushError = adoptScratch(scratchFd);
    const StoreError finished = finishChange(StoreError{}, static_cast<std::int64_t>(m_count) * kRecordLength);
    if (swapped)
        return swapped;
    // Another file under the name now says more than the flush: the
    // delete is not in it. Otherwise a delete whose rename may not be on
    // disk is not reported as done, though the file shows it.
    if (flushError != 0 && finished.code != StoreErrc::Replaced) {
        StoreError unflushed = storeFailure(StoreErrc::FlushFailed, flushError, m_realPath);
        unflushed.changeMade = true;
        return unflushed;
    }
    // A name that could not be looked at once the copy was in place says
    // so with the delete made (changeMade).
    return finished;
}

// The copy is on disk before its name can be. After a power cut the notes
// file is the old one or the new one, never neither: this relies on rename
// being atomic across a crash as well, which POSIX promises only towards
// other processes, and ext4 and other journaling file systems keep.
//
// Another program may change the file or put another one under its name
// while the copy is made. The copy and the notes file change places in one
// step, and the file that comes out must be the one the copy was made
// from, as it was; any other goes back under its name, is read again, and
// the delete is refused. Where the file system cannot swap two names, a
// last look at the name comes right before a plain rename.
StoreError NoteFile::swapScratchIn(int scratchFd)
{
    const std::string scratch = scratchPath();
    if (StoreError e = lookBeforeSwap(scratchFd))
        return e;
    if (FileOps::ops.exchange(scratch.c_str(), m_realPath.c_str()) != 0) {
        if (!swapUnavailable(errno))
            return discardScratch(scratchFd, storeFailure(StoreErrc::RenameFailed, errno, m_realPath));
        if (FileOps::ops.rename(scratch.c_str(), m_realPath.c_str()) != 0)
            return discardScratch(scratchFd, storeFailure(StoreErrc::RenameFailed, errno, m_realPath));
        return StoreError{};
    }
    // The swap itself moved its change time on.
    struct stat out {};
    const bool looked = FileOps::ops.lstat(scratch.c_str(), &out) == 0;
    const int lookError = looked ? 0 : FileOps::lastError();
    if (looked && matchesStamp(m_realPath, out, false)) {
        // Should this fail, the old notes stay under the scratch file's
        // name until the next delete removes them.
        FileOps::ops.unlink(scratch.c_str());
        return StoreError{};
    }
    // Another file came out, or one that could not be looked at: it goes
    // back. Should it not go back, the copy is the notes file now, and
    // what came out stays under the scratch file's name, which the user is
    // told.
    if (FileOps::ops.exchange(scratch.c_str(), m_realPath.c_str()) != 0) {
        StoreError aside = storeFailure(StoreErrc::OtherFileAside, FileOps::lastError(), m_realPath);
        aside.helperFile = scratch;
        aside.changeMade = true;
        return aside;
    }
    discardScratch(scratchFd, StoreError{});
    if (!looked)
        return storeFailure(StoreErrc::ReadFailed, lookError, scratch);
    if (StoreError e = followChanges())
        return e;
    return storeFailure(StoreErrc::Changed, 0, m_realPath);
}

// The last look at the name before the copy takes the file's place.
StoreError NoteFile::lookBeforeSwap(int scratchFd)
{
    std::string real;
    struct stat named {};
    const int err = FileOps::lookUpName(m_path, &real, &named);
    if (err != 0 && err != ENOENT)
        return discardScratch(scratchFd, storeFailure(StoreErrc::ReadFailed, err, m_path));
    if (err == 0 && matchesStamp(real, named))
        return StoreError{};
    discardScratch(scratchFd, StoreError{});
    if (StoreError e = followChanges())
        return e;
    return storeFailure(StoreErrc::Changed, 0, m_realPath);
}

void NoteFile::releaseReplacedFile()
{
    if (m_replacedFd < 0)
        return;
    if (m_closing.joinable())
        m_closing.join();
    // The call is taken here, so that the thread reads nothing the caller
    // may change meanwhile.
    const auto closeCall = FileOps::ops.close;
    const int fd = m_replacedFd;
    m_replacedFd = -1;
    m_closingDone.store(false);
    try {
        m_closing = std::thread([this, closeCall, fd] {
            closeCall(fd);
            m_closingDone.store(true);
        });
    } catch (const std::system_error &) {
        closeCall(fd); // no thread to be had: closed here
        m_closingDone.store(true);
    }
}

void NoteFile::closeReplacedFile()
{
    if (m_closing.joinable())
        m_closing.join();
    if (m_replacedFd < 0)
        return;
    FileOps::ops.close(m_replacedFd);
    m_replacedFd = -1;
}

bool NoteFile::hasReplacedFile() const
{
    return m_replacedFd >= 0 || !m_closingDone.load();
}
