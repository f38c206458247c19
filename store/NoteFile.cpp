// Every file call goes through FileOps::ops so that tests can make any of
// them fail. Errors are returned, never thrown or printed.
#include "NoteFile.h"

#include "FileOps.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using RecordFormat::kMaxRecords;
using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

constexpr std::size_t kBlockSize = 1 << 20; // 1 MiB for bulk reads and copies

StoreError failure(StoreErrc code, int err, const std::string &path)
{
    StoreError e;
    e.code = code;
    e.sysErrno = err;
    e.path = path;
    return e;
}

bool accessDenied(int err) { return err == EACCES || err == EROFS || err == EPERM; }

// Copies `count` bytes from offset `from` of `src` to offset `to` of `dst`
// in large blocks. Bytes past `srcLength` (the missing part of a counted
// short last record) are written as spaces.
StoreError copyRange(int src, std::int64_t from, std::int64_t count, std::int64_t srcLength, int dst,
                     std::int64_t to, std::vector<char> &buf, const std::string &srcPath,
                     const std::string &dstPath)
{
    while (count > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(buf.size())));
        std::size_t have = 0;
        if (from < srcLength) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(chunk, srcLength - from));
            const ssize_t r = FileOps::readFully(src, buf.data(), want, static_cast<off_t>(from));
            if (r < 0)
                return failure(StoreErrc::ReadFailed, errno, srcPath);
            have = static_cast<std::size_t>(r);
        }
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin() + static_cast<std::ptrdiff_t>(chunk), ' ');
        if (const int err = FileOps::writeFully(dst, buf.data(), chunk, static_cast<off_t>(to)))
            return failure(StoreErrc::WriteFailed, err, dstPath);
        from += static_cast<std::int64_t>(chunk);
        to += static_cast<std::int64_t>(chunk);
        count -= static_cast<std::int64_t>(chunk);
    }
    return StoreError{};
}

} // namespace

std::string programDirectory()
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
    return FileOps::directoryOf(buf);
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
{
}

NoteFile::~NoteFile()
{
    close();
}

const std::string &NoteFile::path() const { return m_path; }

void NoteFile::setPath(std::string path)
{
    m_path = std::move(path);
    m_realPath = m_path;
}

const std::string &NoteFile::realPath() const { return m_realPath; }

bool NoteFile::isOpen() const { return m_fd >= 0; }
int NoteFile::count() const { return m_count; }
bool NoteFile::isReadOnly() const { return m_readOnly; }
bool NoteFile::restoredFromScratch() const { return m_restoredFromScratch; }
int NoteFile::descriptor() const { return m_fd; }
unsigned NoteFile::otherNames() const { return m_otherNames; }
const std::string &NoteFile::staleJournal() const { return m_staleJournal; }
const std::vector<std::string> &NoteFile::untrustedLeftovers() const { return m_untrustedLeftovers; }

std::string NoteFile::scratchPath() const
{
    return FileOps::pathInDirectory(FileOps::directoryOf(m_realPath), kScratchName);
}

StoreError NoteFile::resolvePath()
{
    if (const int err = FileOps::resolveLinks(m_path, &m_realPath)) {
        m_realPath = m_path;
        return failure(StoreErrc::OpenFailed, err, m_path);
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
        return failure(StoreErrc::OpenFailed, errno, m_realPath);
    const std::string scratch = scratchPath();
    int fd = -1;
    struct stat found {};
    const int err = FileOps::openLeftover(scratch, O_RDONLY, &fd, &found);
    if (err == ENOENT)
        return StoreError{};
    if (err == ELOOP || err == EINVAL || accessDenied(err)) {
        m_untrustedLeftovers.push_back(scratch);
        return StoreError{};
    }
    if (err != 0)
        return failure(StoreErrc::OpenFailed, err, scratch);
    FileOps::ops.close(fd);
    if (!FileOps::isTrustedLeftover(found, ::geteuid())) {
        m_untrustedLeftovers.push_back(scratch);
        return StoreError{};
    }
    if (FileOps::ops.rename(scratch.c_str(), m_realPath.c_str()) != 0)
        return failure(StoreErrc::RenameFailed, errno, scratch);
    m_restoredFromScratch = true;
    // The notes are back under their name; the next change flushes the
    // folder again should this fail.
    FileOps::syncDirectory(FileOps::directoryOf(m_realPath));
    return StoreError{};
}

void NoteFile::noteOtherNames(int fd)
{
    struct stat st {};
    if (FileOps::ops.fstat(fd, &st) == 0 && st.st_nlink > 1)
        m_otherNames = static_cast<unsigned>(st.st_nlink - 1);
}

// Opens the notes file for reading and writing, or only for reading when
// that is all it allows; a missing file is created empty.
int NoteFile::openForEditing(StoreError *error)
{
    m_readOnly = false;
    int fd = FileOps::ops.open(m_realPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        return fd;
    const int err = errno;
    if (!accessDenied(err) || FileOps::ops.access(m_realPath.c_str(), F_OK) != 0) {
        *error = failure(StoreErrc::OpenFailed, err, m_realPath);
        return -1;
    }
    fd = FileOps::ops.open(m_realPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        *error = failure(StoreErrc::OpenFailed, errno, m_realPath);
        return -1;
    }
    m_readOnly = true;
    return fd;
}

StoreError NoteFile::open(OpenMode mode)
{
    close();
    m_restoredFromScratch = false;
    m_readOnly = false;
    m_count = 0;
    m_otherNames = 0;
    m_staleJournal.clear();
    m_untrustedLeftovers.clear();
    m_realPath = m_path;
    if (m_path.empty())
        return failure(StoreErrc::OpenFailed, ENOENT, m_path);
    if (StoreError e = resolvePath())
        return e;
    m_journal.setDataPath(m_realPath);

    int fd = -1;
    if (mode == OpenMode::Inspect) {
        fd = FileOps::ops.open(m_realPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return failure(StoreErrc::OpenFailed, errno, m_realPath);
        m_readOnly = true;
    } else {
        if (StoreError e = restoreInterruptedDelete())
            return e;
        StoreError openError;
        fd = openForEditing(&openError);
        if (fd < 0)
            return openError;
    }
    auto abandon = [this, fd](const StoreError &e) {
        FileOps::ops.close(fd);
        m_readOnly = false;
        return e;
    };

    if (mode == OpenMode::Edit) {
        if (const int err = FileOps::lockExclusive(fd))
            return abandon(failure(err == EWOULDBLOCK ? StoreErrc::Locked : StoreErrc::OpenFailed, err, m_realPath));
        // Only the holder of the lock may touch the journal, and only when
        // it may write; a read-only open shows the file as it is.
        if (!m_readOnly) {
            if (StoreError e = m_journal.recover(fd))
                return abandon(e);
            m_staleJournal = m_journal.setAsidePath();
            if (m_journal.leftAlone())
                m_untrustedLeftovers.push_back(m_journal.path());
        }
        noteOtherNames(fd);
    }

    const std::int64_t length = FileOps::fileLength(fd);
    if (length < 0)
        return abandon(failure(StoreErrc::OpenFailed, errno, m_realPath));
    const std::int64_t count = RecordFormat::countRecords(length);
    if (count > kMaxRecords)
        return abandon(failure(StoreErrc::TooLarge, 0, m_realPath));

    m_fd = fd;
    m_count = static_cast<int>(count);
    return StoreError{};
}

void NoteFile::close()
{
    if (m_fd < 0)
        return;
    FileOps::ops.close(m_fd);
    m_fd = -1;
    m_journal.forget();
}

StoreError NoteFile::readRecordBytes(int n, std::string *bytes) const
{
    if (m_fd < 0)
        return failure(StoreErrc::ReadFailed, EBADF, m_realPath);
    if (n < 1 || n > m_count)
        return failure(StoreErrc::ReadFailed, EINVAL, m_realPath);
    std::string buf(kRecordLength, ' ');
    // Bytes past the end of a counted short last record stay spaces.
    if (FileOps::readFully(m_fd, &buf[0], buf.size(), static_cast<off_t>(RecordFormat::recordOffset(n))) < 0)
        return failure(StoreErrc::ReadFailed, errno, m_realPath);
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
        return failure(StoreErrc::ReadFailed, EBADF, m_realPath);
    if (first > last)
        return StoreError{};
    if (first < 1 || last > m_count)
        return failure(StoreErrc::ReadFailed, EINVAL, m_realPath);

    const int perBlock = static_cast<int>(kBlockSize / kRecordLength); // 103
    std::vector<char> buf;
    for (int a = first; a <= last; a += perBlock) {
        const int b = std::min(last, a + perBlock - 1);
        // From the first title of the block to the end of its last title.
        const std::size_t span = static_cast<std::size_t>(b - a) * kRecordLength + kTitleWidth;
        buf.resize(span);
        const ssize_t r = FileOps::readFully(m_fd, buf.data(), span, static_cast<off_t>(RecordFormat::recordOffset(a)));
        if (r < 0)
            return failure(StoreErrc::ReadFailed, errno, m_realPath);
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
        return failure(StoreErrc::WriteFailed, EBADF, m_realPath);
    if (m_readOnly)
        return failure(StoreErrc::ReadOnly, 0, m_realPath);
    if (needRecord && (n < 1 || n > m_count))
        return failure(StoreErrc::WriteFailed, EINVAL, m_realPath);
    return StoreError{};
}

StoreError NoteFile::write(int n, const Note &note)
{
    if (StoreError e = checkWritable(n, true))
        return e;
    if (StoreError e = m_journal.settle(m_fd))
        return e;
    return m_journal.save(m_fd, RecordFormat::recordOffset(n), RecordFormat::encodeRecord(note));
}

StoreError NoteFile::append(const Note &note)
{
    return appendAll({note});
}

StoreError NoteFile::appendAll(const std::vector<Note> &notes)
{
    if (StoreError e = checkWritable(0, false))
        return e;
    if (notes.empty())
        return StoreError{};
    if (static_cast<std::int64_t>(m_count) + static_cast<std::int64_t>(notes.size()) > kMaxRecords)
        return failure(StoreErrc::Full, 0, m_realPath);
    if (StoreError e = m_journal.settle(m_fd))
        return e;

    // The new records go at offset count * 10101, over an ignored trailing
    // piece if there is one. A counted short last record ends before that
    // offset: its missing bytes are written as the spaces a read showed.
    const std::int64_t offset = static_cast<std::int64_t>(m_count) * kRecordLength;
    const std::int64_t oldLength = FileOps::fileLength(m_fd);
    if (oldLength < 0)
        return failure(StoreErrc::WriteFailed, errno, m_realPath);
    const std::int64_t start = std::min(oldLength, offset);
    std::string bytes(static_cast<std::size_t>(offset - start), ' ');
    bytes.reserve(bytes.size() + notes.size() * kRecordLength);
    for (const Note &note : notes)
        bytes += RecordFormat::encodeRecord(note);

    if (StoreError e = m_journal.save(m_fd, start, bytes))
        return e;
    m_count += static_cast<int>(notes.size());
    return StoreError{};
}

// Kept bytes: the records before n, then the records after n up to the
// counted end; an ignored trailing piece past that is dropped.
StoreError NoteFile::writeScratchCopy(int n, int scratchFd, const std::string &scratch) const
{
    const std::int64_t length = FileOps::fileLength(m_fd);
    if (length < 0)
        return failure(StoreErrc::ReadFailed, errno, m_realPath);
    const std::int64_t before = static_cast<std::int64_t>(n - 1) * kRecordLength;
    const std::int64_t afterFrom = static_cast<std::int64_t>(n) * kRecordLength;
    const std::int64_t afterLength = static_cast<std::int64_t>(m_count - n) * kRecordLength;
    std::vector<char> buf(kBlockSize);
    if (StoreError e = copyRange(m_fd, 0, before, length, scratchFd, 0, buf, m_realPath, scratch))
        return e;
    if (StoreError e = copyRange(m_fd, afterFrom, afterLength, length, scratchFd, before, buf, m_realPath, scratch))
        return e;
    if (const int err = FileOps::syncFile(scratchFd))
        return failure(StoreErrc::FlushFailed, err, scratch);
    return StoreError{};
}

StoreError NoteFile::remove(int n)
{
    if (StoreError e = checkWritable(n, true))
        return e;
    if (StoreError e = m_journal.settle(m_fd))
        return e;
    const std::string scratch = scratchPath();

    struct stat st {};
    if (FileOps::ops.fstat(m_fd, &st) != 0)
        return failure(StoreErrc::ReadFailed, errno, m_realPath);

    // A leftover scratch file of any size goes first. The new one becomes
    // the notes file, so it has the notes file's mode and owner.
    const FileOps::CreatedFile created = FileOps::createHelperFile(scratch, st);
    if (created.fd < 0)
        return failure(created.failedStep == FileOps::CreatedFile::Step::RemoveLeftover ? StoreErrc::RemoveFailed
                                                                                        : StoreErrc::OpenFailed,
                       created.err, scratch);
    const int sfd = created.fd;

    auto abandon = [&](const StoreError &e) {
        FileOps::ops.close(sfd);
        FileOps::ops.unlink(scratch.c_str());
        return e;
    };

    // Lock the scratch file before it becomes the notes file, so that no
    // other process can take the lock in between.
    if (const int err = FileOps::lockExclusive(sfd))
        return abandon(failure(err == EWOULDBLOCK ? StoreErrc::Locked : StoreErrc::OpenFailed, err, scratch));
    if (StoreError e = writeScratchCopy(n, sfd, scratch))
        return abandon(e);
    if (FileOps::ops.rename(scratch.c_str(), m_realPath.c_str()) != 0)
        return abandon(failure(StoreErrc::RenameFailed, errno, m_realPath));

    // The delete has happened: nothing below is reported as its failure.
    // Should the flush of the folder fail, the next change flushes it.
    FileOps::syncDirectory(FileOps::directoryOf(m_realPath));
    FileOps::ops.close(m_fd);
    m_fd = sfd;
    m_otherNames = 0;
    const std::int64_t newLength = FileOps::fileLength(sfd);
    const std::int64_t expected = static_cast<std::int64_t>(m_count - 1) * kRecordLength;
    m_count = static_cast<int>(std::min<std::int64_t>(RecordFormat::countRecords(newLength >= 0 ? newLength : expected), kMaxRecords));
    return StoreError{};
}
