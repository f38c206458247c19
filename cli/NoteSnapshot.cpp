#include "NoteSnapshot.h"

#include "FileOps.h"
#include "Processors.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Cli {

namespace {

using RecordFormat::kRecordLength;

constexpr int kRecordsPerBlock = 64;
constexpr std::chrono::milliseconds kPause{2};

// The journal the next open's recovery would read: only a regular file of
// the notes file's owner, opened without following a link, as the store
// does; anything else it leaves alone, and so does the preview.
std::optional<SaveJournal::Region> readJournal(const std::string &path, uid_t notesOwner,
                                               NoteSnapshot::JournalKind *kind)
{
    const FileOps::Leftover found = FileOps::openLeftover(path, O_RDONLY, notesOwner);
    *kind = found.state == FileOps::Leftover::State::Untrusted ? NoteSnapshot::JournalKind::LeftAlone
        : found.state == FileOps::Leftover::State::None        ? NoteSnapshot::JournalKind::None
                                                               : NoteSnapshot::JournalKind::Damaged;
    if (found.state != FileOps::Leftover::State::Usable)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(SaveJournal::maxJournalLength()) + 1, '\0');
    const ssize_t got = FileOps::readFully(found.fd, &bytes[0], bytes.size(), 0);
    FileOps::ops.close(found.fd);
    if (got < 0)
        return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return SaveJournal::decode(bytes);
}

} // namespace

// A shared lock taken on a descriptor of its own and let go at once: it
// fails while a running Kodrell holds its exclusive lock, and could only
// stand in the way of a Kodrell starting in that very instant.
bool isLockedByOther(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}


NoteSnapshot::NoteSnapshot(std::string path)
    : m_file(std::move(path))
{}

NoteSnapshot::~NoteSnapshot() = default;

const std::string &NoteSnapshot::path() const
{
    return m_file.path();
}

const std::string &NoteSnapshot::journalPath() const
{
    return m_file.journalPath();
}

std::string NoteSnapshot::scratchPath() const
{
    return m_file.scratchPath();
}
int NoteSnapshot::count() const
{
    return m_count;
}
std::int64_t NoteSnapshot::fileLength() const
{
    return m_length;
}
bool NoteSnapshot::lockedByKodrell() const
{
    return m_locked;
}
std::int64_t NoteSnapshot::recordsNotRead() const
{
    return m_notRead;
}
void NoteSnapshot::setReadAll(bool all)
{
    m_readAll = all;
}
NoteSnapshot::JournalKind NoteSnapshot::leftoverJournalKind() const
{
    return m_journalKind;
}
bool NoteSnapshot::journalLeftOver() const
{
    return m_journalLeftOver;
}
void NoteSnapshot::setPatience(std::chrono::milliseconds patience)
{
    m_patience = patience;
}

bool NoteSnapshot::journalPresent() const
{
    return FileOps::ops.access(m_file.journalPath().c_str(), F_OK) == 0;
}

StoreError NoteSnapshot::open()
{
    m_undo.reset();
    m_journalLeftOver = false;
    m_journalKind = JournalKind::None;
    if (StoreError e = m_file.open(NoteFile::OpenMode::Inspect))
        return e;
    m_length = FileOps::fileLength(m_file.descriptor());
    if (m_length < 0)
        return storeFailure(StoreErrc::OpenFailed, errno, m_file.path());
    m_openedLength = m_length;
    m_count = m_file.count();
    m_notRead = m_file.recordsPastLimit();
    if (m_readAll) {
        const std::int64_t all = std::min<std::int64_t>(m_count + m_notRead, INT_MAX);
        m_notRead -= all - m_count;
        m_count = static_cast<int>(all);
    }
    m_locked = isLockedByOther(m_file.realPath());
    if (!m_locked && journalPresent()) {
        m_journalLeftOver = true;
        struct stat notes {};
        const uid_t owner = ::fstat(m_file.descriptor(), &notes) == 0 ? notes.st_uid : ::geteuid();
        m_undo = readJournal(m_file.journalPath(), owner, &m_journalKind);
        // The same test the next open's recovery makes before it rolls
        // back: a journal that does not belong to this file is not applied.
        int readError = 0;
        if (m_undo && !SaveJournal::belongsTo(m_file.descriptor(), *m_undo, m_length, &readError)) {
            m_undo.reset();
            m_journalKind = readError ? JournalKind::Damaged : JournalKind::ForAnotherFile;
        }
        if (m_undo) {
            m_journalKind = JournalKind::Applies;
            m_length = m_undo->oldLength;
            m_count = static_cast<int>(std::min<std::int64_t>(m_count, RecordFormat::countRecords(m_length)));
        }
    }
    return StoreError{};
}

bool NoteSnapshot::readOnce(std::int64_t offset, std::size_t size, std::string *into, StoreError *error) const
{
    into->resize(size);
    const ssize_t got = FileOps::readFully(m_file.descriptor(), &(*into)[0], size, static_cast<off_t>(offset));
    if (got < 0) {
        *error = storeFailure(StoreErrc::ReadFailed, errno, m_file.path());
        return false;
    }
    // Bytes the file held at open are gone: it was cut short meanwhile,
    // and what would be shown past its new end was never in it.
    if (offset + got < std::min<std::int64_t>(offset + static_cast<std::int64_t>(size), m_openedLength)) {
        *error = storeFailure(StoreErrc::ReadFailed, ESTALE, m_file.path());
        return false;
    }
    std::fill(into->begin() + got, into->end(), ' ');
    return true;
}

// Puts back what the interrupted save overwrote and drops what it added.
void NoteSnapshot::applyLeftoverJournal(std::int64_t offset, std::string *bytes) const
{
    if (!m_undo)
        return;
    const std::int64_t end = offset + static_cast<std::int64_t>(bytes->size());
    const std::int64_t from = std::max(offset, m_undo->start);
    const std::int64_t to = std::min(end, m_undo->start + static_cast<std::int64_t>(m_undo->oldBytes.size()));
    for (std::int64_t at = from; at < to; ++at)
        (*bytes)[static_cast<std::size_t>(at - offset)] =
            m_undo->oldBytes[static_cast<std::size_t>(at - m_undo->start)];
    for (std::int64_t at = std::max(offset, m_undo->oldLength); at < end; ++at)
        (*bytes)[static_cast<std::size_t>(at - offset)] = ' ';
}

StoreError NoteSnapshot::readBlock(int first, int last, std::string *bytes, std::string *second) const
{
    const std::int64_t offset = RecordFormat::recordOffset(first);
    const std::size_t size = static_cast<std::size_t>(last - first + 1) * kRecordLength;
    const auto deadline = std::chrono::steady_clock::now() + m_patience;
    // A leftover journal may go at any moment (a Kodrell starting rolls
    // the save back); before and after, the file reads the same.
    auto settled = [this](bool present) { return !present || m_journalLeftOver; };
    for (;;) {
        StoreError error;
        const bool before = journalPresent();
        if (!readOnce(offset, size, bytes, &error))
            return error;
        const bool between = journalPresent();
        if (!readOnce(offset, size, second, &error))
            return error;
        const bool after = journalPresent();
        if (settled(before) && settled(between) && settled(after) && *bytes == *second) {
            applyLeftoverJournal(offset, bytes);
            return StoreError{};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return storeFailure(StoreErrc::ReadFailed, EBUSY, m_file.path());
        }
        std::this_thread::sleep_for(kPause);
    }
}

// After a pass over the file: it is still the file that was opened under
// its name, and no shorter than it was, so that every note handed on was
// in it. (A Kodrell adding a note makes it longer, which changes nothing
// that was read.)
StoreError NoteSnapshot::confirmUnchanged() const
{
    struct stat opened {};
    struct stat named {};
    if (::fstat(m_file.descriptor(), &opened) != 0)
        return storeFailure(StoreErrc::ReadFailed, errno, m_file.path());
    const bool replaced = ::stat(m_file.realPath().c_str(), &named) != 0 || named.st_dev != opened.st_dev
        || named.st_ino != opened.st_ino;
    if (replaced || opened.st_size < m_openedLength)
        return storeFailure(StoreErrc::ReadFailed, ESTALE, m_file.path());
    return StoreError{};
}

StoreError NoteSnapshot::forEachBlock(int first, int last,
                                      const std::function<bool(int first, std::string_view records)> &onBlock)
{
    if (first < 1 || last > m_count)
        return storeFailure(StoreErrc::ReadFailed, EINVAL, m_file.path());
    std::string block;
    std::string second;
    for (int a = first; a <= last; a += kRecordsPerBlock) {
        const int b = std::min(last, a + kRecordsPerBlock - 1);
        if (StoreError e = readBlock(a, b, &block, &second))
            return e;
        if (!onBlock(a, block))
            break;
    }
    return confirmUnchanged();
}

StoreError NoteSnapshot::forEachRecord(int first, int last,
                                       const std::function<bool(int n, std::string_view record)> &onRecord)
{
    return forEachBlock(first, last, [&](int a, std::string_view records) {
        for (std::size_t at = 0; at < records.size(); at += kRecordLength)
            if (!onRecord(a + static_cast<int>(at / kRecordLength), records.substr(at, kRecordLength)))
                return false;
        return true;
    });
}

StoreError NoteSnapshot::readRecord(int n, std::string *bytes)
{
    if (n < 1 || n > m_count)
        return storeFailure(StoreErrc::ReadFailed, EINVAL, m_file.path());
    return forEachBlock(n, n, [bytes](int, std::string_view record) {
        bytes->assign(record);
        return true;
    });
}

StoreError
NoteSnapshot::forEachBatch(int first, int last, std::size_t workers,
                           const std::function<void(std::size_t index, int first, std::string_view records)> &onBlock,
                           const std::function<void(std::size_t blocks)> &onBatch)
{
    if (first < 1 || last > m_count)
        return storeFailure(StoreErrc::ReadFailed, EINVAL, m_file.path());
    workers = std::max<std::size_t>(1, workers);
    const std::size_t batch = workers * kBlocksPerWorker;
    std::vector<StoreError> errors(batch);
    std::vector<std::string> bytes(workers); // of each thread, kept from batch to batch
    std::vector<std::string> seconds(workers);
    BatchThreads threads(std::min<std::size_t>(workers, static_cast<std::size_t>(last - first) / kRecordsPerBlock + 1));
    for (int a = first; a <= last; a += static_cast<int>(batch) * kRecordsPerBlock) {
        const std::size_t blocks =
            std::min<std::size_t>(batch, static_cast<std::size_t>((last - a) / kRecordsPerBlock + 1));
        const bool enoughMemory = threads.run(blocks, [&](std::size_t t, std::size_t i) {
            const int from = a + static_cast<int>(i) * kRecordsPerBlock;
            const int to = std::min(last, from + kRecordsPerBlock - 1);
            errors[i] = readBlock(from, to, &bytes[t], &seconds[t]);
            if (!errors[i])
                onBlock(i, from, bytes[t]);
        });
        if (!enoughMemory)
            throw std::bad_alloc();
        for (std::size_t i = 0; i < blocks; ++i)
            if (errors[i])
                return errors[i];
        onBatch(blocks);
    }
    return confirmUnchanged();
}

} // namespace Cli
