#include "NoteSearch.h"

#include "FileOps.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

namespace NoteSearch {

namespace {

using RecordFormat::kRecordLength;

// 64 records (631 KiB): large enough that a read costs little next to
// the search of its bytes, small enough to stay in the processor's cache
// between the copy and the search.
constexpr int kRecordsPerBlock = 64;

class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            FileOps::ops.close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

Outcome searchFile(const std::string &path, const NoteMatcher &matcher, const std::atomic<bool> &cancel,
                   const FoundBatch &onFound)
{
    Outcome outcome;
    if (!matcher.canMatch())
        return outcome;
    const Descriptor file(FileOps::ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (file.fd() < 0) {
        outcome.error = StoreError{StoreErrc::OpenFailed, errno, path, {}};
        return outcome;
    }
    struct stat st {};
    if (FileOps::ops.fstat(file.fd(), &st) != 0) {
        outcome.error = StoreError{StoreErrc::ReadFailed, errno, path, {}};
        return outcome;
    }
    const std::int64_t records = RecordFormat::countRecords(st.st_size);
    if (records > RecordFormat::kMaxRecords) {
        outcome.error = StoreError{StoreErrc::TooLarge, 0, path, {}};
        return outcome;
    }

    std::string block(static_cast<std::size_t>(kRecordsPerBlock) * kRecordLength, ' ');
    std::vector<FoundNote> found;
    for (std::int64_t first = 0; first < records; first += kRecordsPerBlock) {
        if (cancel.load(std::memory_order_relaxed)) {
            outcome.cancelled = true;
            return outcome;
        }
        const std::int64_t count = std::min<std::int64_t>(kRecordsPerBlock, records - first);
        const std::int64_t got = FileOps::readFully(
            file.fd(), block.data(), static_cast<std::size_t>(count) * kRecordLength, first * kRecordLength);
        if (got < 0) {
            outcome.error = StoreError{StoreErrc::ReadFailed, errno, path, {}};
            return outcome;
        }
        // Bytes the file no longer has (a short last record) are spaces,
        // which the matcher trims away: the search just ends with them.
        found.clear();
        matcher.matchRecords(std::string_view(block.data(), static_cast<std::size_t>(got)), static_cast<int>(first + 1),
                             found);
        if (cancel.load(std::memory_order_relaxed)) {
            outcome.cancelled = true;
            return outcome;
        }
        if (!found.empty())
            onFound(found);
        outcome.recordsSearched = static_cast<int>(first + count);
        if (got < count * kRecordLength)
            break;
    }
    return outcome;
}

} // namespace NoteSearch
