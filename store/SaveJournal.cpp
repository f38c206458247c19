#include "SaveJournal.h"

#include "FileOps.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace SaveJournal {

namespace {

constexpr char kMagic[8] = {'K', 'o', 'd', 'r', 'J', 'n', 'l', '1'};
constexpr std::size_t kHeaderLength = sizeof kMagic + 4 * 8;
constexpr std::size_t kChecksumLength = 8;
// Longer than any file the store can count.
constexpr std::int64_t kMaxFileLength = std::int64_t(RecordFormat::kMaxRecords + 1) * RecordFormat::kRecordLength;
// A save writes one record or appends several; what it overwrites is at
// most one record, or the missing part of a counted short last record
// and the ignored trailing piece an append replaces.
constexpr std::int64_t kMaxWriteLength = kMaxFileLength;
constexpr std::int64_t kMaxSavedLength = 2 * RecordFormat::kRecordLength;

std::uint64_t fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

void putNumber(std::string &out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t numberAt(std::string_view bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::int64_t savedLengthFor(std::int64_t oldLength, std::int64_t start, std::int64_t writeLength)
{
    return std::max<std::int64_t>(0, std::min(start + writeLength, oldLength) - start);
}

bool plausible(std::uint64_t oldLength, std::uint64_t start, std::uint64_t writeLength, std::uint64_t saved)
{
    if (oldLength > std::uint64_t(kMaxFileLength) || start > oldLength)
        return false;
    if (writeLength == 0 || writeLength > std::uint64_t(kMaxWriteLength))
        return false;
    if (saved > std::uint64_t(kMaxSavedLength))
        return false;
    const auto expected = savedLengthFor(std::int64_t(oldLength), std::int64_t(start), std::int64_t(writeLength));
    return saved == std::uint64_t(expected);
}

} // namespace

std::int64_t maxJournalLength()
{
    return std::int64_t(kHeaderLength + kChecksumLength) + kMaxSavedLength;
}

std::string encode(const Region &region)
{
    std::string out;
    out.reserve(kHeaderLength + region.oldBytes.size() + kChecksumLength);
    out.append(kMagic, sizeof kMagic);
    putNumber(out, std::uint64_t(region.oldLength));
    putNumber(out, std::uint64_t(region.start));
    putNumber(out, std::uint64_t(region.writeLength));
    putNumber(out, region.oldBytes.size());
    out += region.oldBytes;
    putNumber(out, fnv1a64(out));
    return out;
}

std::optional<Region> decode(std::string_view bytes)
{
    if (bytes.size() < kHeaderLength + kChecksumLength)
        return std::nullopt;
    if (bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
        return std::nullopt;
    const std::size_t body = bytes.size() - kChecksumLength;
    if (numberAt(bytes, body) != fnv1a64(bytes.substr(0, body)))
        return std::nullopt;
    const std::uint64_t oldLength = numberAt(bytes, 8);
    const std::uint64_t start = numberAt(bytes, 16);
    const std::uint64_t writeLength = numberAt(bytes, 24);
    const std::uint64_t saved = numberAt(bytes, 32);
    if (saved != body - kHeaderLength || !plausible(oldLength, start, writeLength, saved))
        return std::nullopt;
    Region region;
    region.oldLength = std::int64_t(oldLength);
    region.start = std::int64_t(start);
    region.writeLength = std::int64_t(writeLength);
    region.oldBytes = std::string(bytes.substr(kHeaderLength, saved));
    return region;
}

namespace {

// Puts the region back as it was before the save, cutting the file back
// to its old length when the save may have made it longer, and flushes.
int restoreRegion(int fd, const Region &region)
{
    if (!region.oldBytes.empty())
        if (const int err = FileOps::writeFully(fd, region.oldBytes.data(), region.oldBytes.size(),
                                                static_cast<off_t>(region.start)))
            return err;
    if (region.mayGrowFile())
        if (const int err = FileOps::truncateFile(fd, region.oldLength))
            return err;
    return FileOps::syncFile(fd);
}

// Reads a journal file whole. Returns 0 with the bytes (empty when the
// file is too long to be a journal), or the errno of the failure.
int readJournalFile(int fd, std::string *bytes)
{
    const std::int64_t length = FileOps::fileLength(fd);
    if (length < 0)
        return FileOps::lastError();
    bytes->clear();
    if (length == 0 || length > maxJournalLength())
        return 0;
    bytes->assign(static_cast<std::size_t>(length), '\0');
    const ssize_t got = FileOps::readFully(fd, &(*bytes)[0], bytes->size(), 0);
    if (got < 0)
        return FileOps::lastError();
    bytes->resize(static_cast<std::size_t>(got));
    return 0;
}

// A journal belongs to the data file only when the file's length is one
// that the interrupted save could have left.
bool journalFits(const Region &region, std::int64_t dataLength)
{
    return dataLength >= region.oldLength && dataLength <= std::max(region.oldLength, region.writeEnd());
}

} // namespace

Journal::Journal(std::string dataPath)
{
    setDataPath(std::move(dataPath));
}

void Journal::setDataPath(std::string dataPath)
{
    m_dataPath = std::move(dataPath);
    m_path = FileOps::pathInDirectory(FileOps::directoryOf(m_dataPath), kFileName);
    m_pending = false;
}

const std::string &Journal::path() const
{
    return m_path;
}

// What a save of `count` bytes at `start` overwrites, read from the data file.
StoreError Journal::readRegion(int dataFd, std::int64_t start, std::size_t count, Region *region) const
{
    region->oldLength = FileOps::fileLength(dataFd);
    if (region->oldLength < 0)
        return storeFailure(StoreErrc::WriteFailed, errno, m_dataPath);
    region->start = start;
    region->writeLength = static_cast<std::int64_t>(count);
    const std::int64_t saved = std::min(region->writeEnd(), region->oldLength) - start;
    region->oldBytes.assign(static_cast<std::size_t>(std::max<std::int64_t>(saved, 0)), ' ');
    if (region->oldBytes.empty())
        return StoreError{};
    const ssize_t got =
        FileOps::readFully(dataFd, &region->oldBytes[0], region->oldBytes.size(), static_cast<off_t>(start));
    if (got < 0)
        return storeFailure(StoreErrc::ReadFailed, errno, m_dataPath);
    if (static_cast<std::size_t>(got) != region->oldBytes.size()) // shorter than its length said
        return storeFailure(StoreErrc::ReadFailed, EIO, m_dataPath);
    return StoreError{};
}

// Removes the journal: the commit point of a save. When its name may
// survive on disk (the removal or the flush of the folder failed), the
// journal is emptied through its descriptor instead, so that whatever
// remains can no longer roll anything back.
int Journal::retire(int journalFd) const
{
    if (FileOps::ops.unlink(m_path.c_str()) == 0 && FileOps::syncDirectory(FileOps::directoryOf(m_path)) == 0)
        return 0;
    if (const int err = FileOps::truncateFile(journalFd, 0))
        return err;
    return FileOps::syncFile(journalFd);
}

// Writes the journal of `region` and flushes it and its folder entry, so
// that it is on disk before the data file changes. Returns the journal's
// descriptor, or -1 with *error set; no journal is then left that could
// roll anything back, unless even its removal failed.
int Journal::write(const Region &region, StoreError *error, bool *folderTakesNoFile)
{
    const int fd = FileOps::ops.open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        *folderTakesNoFile = FileOps::isAccessDenied(err);
        *error = storeFailure(StoreErrc::WriteFailed, err, m_dataPath);
        error->helperFile = m_path;
        return -1;
    }
    const std::string bytes = encode(region);
    if (const int err = FileOps::writeFully(fd, bytes.data(), bytes.size(), 0))
        *error = storeFailure(StoreErrc::WriteFailed, err, m_dataPath);
    else if (const int err = FileOps::syncFile(fd))
        *error = storeFailure(StoreErrc::FlushFailed, err, m_dataPath);
    else if (const int err = FileOps::syncDirectory(FileOps::directoryOf(m_path)))
        *error = storeFailure(StoreErrc::FlushFailed, err, m_dataPath);
    else
        return fd;
    error->helperFile = m_path;
    // The data file is untouched, so a journal that survives this is
    // harmless; the next change rolls it back (a no-op) all the same.
    if (FileOps::ops.unlink(m_path.c_str()) != 0 && errno != ENOENT)
        m_pending = true;
    FileOps::ops.close(fd);
    return -1;
}

// After the record's write or flush failed: the old bytes go back from
// memory. The journal goes only once they are back; otherwise it stays for
// the next change or the next start to roll back.
StoreError Journal::undoFailedSave(int dataFd, const Region &region, int journalFd, const StoreError &failed)
{
    if (restoreRegion(dataFd, region) != 0 || retire(journalFd) != 0)
        m_pending = true;
    FileOps::ops.close(journalFd);
    return failed;
}

// A writable data file in a folder that takes no new file: the save goes
// ahead as the file alone allows, without the journal's protection against
// a crash in the middle of the write. A failed write is undone from memory.
StoreError Journal::saveWithoutJournal(int dataFd, std::int64_t start, const std::string &bytes,
                                       const Region &region) const
{
    StoreError failed;
    if (const int err = FileOps::writeFully(dataFd, bytes.data(), bytes.size(), static_cast<off_t>(start)))
        failed = storeFailure(StoreErrc::WriteFailed, err, m_dataPath);
    else if (const int err = FileOps::syncFile(dataFd))
        failed = storeFailure(StoreErrc::FlushFailed, err, m_dataPath);
    else
        return StoreError{};
    restoreRegion(dataFd, region);
    return failed;
}

StoreError Journal::save(int dataFd, std::int64_t start, const std::string &bytes)
{
    Region region;
    if (StoreError e = readRegion(dataFd, start, bytes.size(), &region))
        return e;
    StoreError journalError;
    bool folderTakesNoFile = false;
    const int journalFd = write(region, &journalError, &folderTakesNoFile);
    if (journalFd < 0)
        return folderTakesNoFile ? saveWithoutJournal(dataFd, start, bytes, region) : journalError;

    if (const int err = FileOps::writeFully(dataFd, bytes.data(), bytes.size(), static_cast<off_t>(start)))
        return undoFailedSave(dataFd, region, journalFd, storeFailure(StoreErrc::WriteFailed, err, m_dataPath));
    if (const int err = FileOps::syncFile(dataFd))
        return undoFailedSave(dataFd, region, journalFd, storeFailure(StoreErrc::FlushFailed, err, m_dataPath));
    if (const int err = retire(journalFd)) {
        // A valid journal may survive and roll the record back at the next
        // start, so the save must not count: it is undone now.
        return undoFailedSave(dataFd, region, journalFd, storeFailure(StoreErrc::FlushFailed, err, m_dataPath));
    }
    FileOps::ops.close(journalFd);
    return StoreError{};
}

StoreError Journal::recover(int dataFd)
{
    const int jfd = FileOps::ops.open(m_path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (jfd < 0)
        return errno == ENOENT ? StoreError{} : storeFailure(StoreErrc::OpenFailed, errno, m_path);
    auto finish = [jfd](const StoreError &e) {
        FileOps::ops.close(jfd);
        return e;
    };

    std::string bytes;
    if (const int err = readJournalFile(jfd, &bytes))
        return finish(storeFailure(StoreErrc::OpenFailed, err, m_path));
    const std::int64_t dataLength = FileOps::fileLength(dataFd);
    if (dataLength < 0)
        return finish(storeFailure(StoreErrc::OpenFailed, errno, m_dataPath));
    const std::optional<Region> region = decode(bytes);
    if (region && journalFits(*region, dataLength))
        if (const int err = restoreRegion(dataFd, *region))
            return finish(storeFailure(StoreErrc::OpenFailed, err, m_dataPath));
    if (const int err = retire(jfd))
        return finish(storeFailure(StoreErrc::OpenFailed, err, m_path));
    return finish(StoreError{});
}

StoreError Journal::settle(int dataFd)
{
    if (!m_pending)
        return StoreError{};
    StoreError e = recover(dataFd);
    if (e) {
        e.code = StoreErrc::WriteFailed;
        return e;
    }
    m_pending = false;
    return StoreError{};
}

void Journal::forget()
{
    m_pending = false;
}

} // namespace SaveJournal
