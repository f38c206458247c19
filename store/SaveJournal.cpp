#include "SaveJournal.h"

#include "FileOps.h"
#include "HelperFiles.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

namespace SaveJournal {

namespace {

constexpr char kMagic[8] = {'K', 'o', 'd', 'r', 'J', 'n', 'l', '4'};
constexpr char kEarlierMagic[8] = {'K', 'o', 'd', 'r', 'J', 'n', 'l', '3'}; // sums of FNV-1a 64
constexpr std::size_t kHeaderLength = sizeof kMagic + 4 * 8;
constexpr std::size_t kNumberLength = 8;
constexpr std::size_t kChecksumLength = 8;
// Longer than any file the store can count.
constexpr std::int64_t kMaxFileLength = std::int64_t(RecordFormat::kMaxRecords + 1) * RecordFormat::kRecordLength;
// A save writes one record or appends several; what it overwrites is at
// most one record, or the missing part of a counted short last record
// and the ignored trailing piece an append replaces.
constexpr std::int64_t kMaxWriteLength = kMaxFileLength;
constexpr std::int64_t kMaxSavedLength = 2 * RecordFormat::kRecordLength;
constexpr std::int64_t kMaxSectors = kMaxWriteLength / kSectorSize + 2;

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t checksumOf(Checksum checksum, std::string_view bytes)
{
    if (checksum == Checksum::Xxh3)
        return XXH3_64bits(bytes.data(), bytes.size());
    std::uint64_t hash = kFnvOffsetBasis;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= kFnvPrime;
    }
    return hash;
}

// Writes the value's 8 bytes, little-endian, and returns the end.
char *putNumber(char *out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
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

// The end of the piece of [from, to) that starts at `from` and lies in
// one sector.
std::int64_t sectorEnd(std::int64_t from, std::int64_t to)
{
    return std::min(to, (from / kSectorSize + 1) * kSectorSize);
}

std::int64_t sectorsBetween(std::int64_t from, std::int64_t to)
{
    if (from >= to)
        return 0;
    return (to - 1) / kSectorSize - from / kSectorSize + 1;
}

constexpr std::size_t kSector = static_cast<std::size_t>(kSectorSize);

// The sums of `count` whole sectors lying back to back from `bytes`.
void sumWholeSectors(Checksum checksum, const char *bytes, std::size_t count, std::uint64_t *sums)
{
    for (std::size_t i = 0; i < count; ++i)
        sums[i] = checksumOf(checksum, std::string_view(bytes + i * kSector, kSector));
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
    return std::int64_t(kHeaderLength + kNumberLength + kChecksumLength) + 2 * kMaxSavedLength
        + kMaxSectors * std::int64_t(kNumberLength);
}

std::vector<std::uint64_t> sectorSums(std::int64_t at, std::string_view bytes, Checksum checksum)
{
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(sectorsBetween(at, at + std::int64_t(bytes.size()))));
    if (sums.empty())
        return sums;
    const auto intoSector = static_cast<std::size_t>(at % kSectorSize);
    const std::size_t head = intoSector == 0 ? 0 : std::min(bytes.size(), kSector - intoSector);
    std::size_t index = 0;
    if (head > 0)
        sums[index++] = checksumOf(checksum, bytes.substr(0, head));
    const std::size_t whole = (bytes.size() - head) / kSector;
    sumWholeSectors(checksum, bytes.data() + head, whole, sums.data() + index);
    index += whole;
    if (index < sums.size())
        sums[index] = checksumOf(checksum, bytes.substr(head + whole * kSector));
    return sums;
}

Region describeSave(std::int64_t oldLength, std::int64_t start, const std::string &oldBytes, std::string_view bytes)
{
    Region region;
    region.oldLength = oldLength;
    region.start = start;
    region.writeLength = static_cast<std::int64_t>(bytes.size());
    region.oldBytes = oldBytes;
    region.newBytes = std::string(bytes.substr(0, oldBytes.size()));
    // Old bytes past the write (a region read from a journal of another
    // shape) leave nothing added.
    if (oldBytes.size() < bytes.size())
        region.addedSectorSums = sectorSums(region.overwrittenEnd(), bytes.substr(oldBytes.size()));
    return region;
}

std::string encode(const Region &region)
{
    std::string out(kHeaderLength + 2 * region.oldBytes.size() + kNumberLength
                        + kNumberLength * region.addedSectorSums.size() + kChecksumLength,
                    '\0');
    const char *magic = region.checksum == Checksum::Xxh3 ? kMagic : kEarlierMagic;
    char *at = std::copy(magic, magic + sizeof kMagic, &out[0]);
    at = putNumber(at, std::uint64_t(region.oldLength));
    at = putNumber(at, std::uint64_t(region.start));
    at = putNumber(at, std::uint64_t(region.writeLength));
    at = putNumber(at, region.oldBytes.size());
    at = std::copy(region.oldBytes.begin(), region.oldBytes.end(), at);
    at = std::copy(region.newBytes.begin(), region.newBytes.end(), at);
    at = putNumber(at, region.addedSectorSums.size());
    for (std::uint64_t sum : region.addedSectorSums)
        at = putNumber(at, sum);
    const std::string_view summed(out.data(), static_cast<std::size_t>(at - out.data()));
    putNumber(at, checksumOf(region.checksum, summed));
    return out;
}

SaveSummary::SaveSummary(std::int64_t oldLength, std::int64_t start)
    : m_oldLength(oldLength)
    , m_start(start)
{}

void SaveSummary::add(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::int64_t at = m_start + m_length;
        std::size_t taken;
        if (at < m_oldLength) {
            taken = static_cast<std::size_t>(std::min<std::int64_t>(m_oldLength - at, bytes.size()));
            m_newBytes.append(bytes.substr(0, taken));
        } else if (m_sector.empty() && at % kSectorSize == 0 && bytes.size() >= kSector) {
            const std::size_t whole = bytes.size() / kSector;
            m_sums.resize(m_sums.size() + whole);
            sumWholeSectors(Checksum::Xxh3, bytes.data(), whole, m_sums.data() + m_sums.size() - whole);
            taken = whole * kSector;
        } else {
            taken = std::min(bytes.size(), static_cast<std::size_t>(sectorEnd(at, at + kSectorSize) - at));
            m_sector.append(bytes.substr(0, taken));
            if ((at + static_cast<std::int64_t>(taken)) % kSectorSize == 0) {
                m_sums.push_back(checksumOf(Checksum::Xxh3, m_sector));
                m_sector.clear();
            }
        }
        m_length += static_cast<std::int64_t>(taken);
        bytes.remove_prefix(taken);
    }
}

void SaveSummary::finish()
{
    if (!m_sector.empty())
        m_sums.push_back(checksumOf(Checksum::Xxh3, m_sector));
    m_sector.clear();
    m_finished = true;
}

Region SaveSummary::region(std::string oldBytes) const
{
    Region region;
    region.oldLength = m_oldLength;
    region.start = m_start;
    region.writeLength = m_length;
    region.oldBytes = std::move(oldBytes);
    region.newBytes = m_newBytes.substr(0, region.oldBytes.size());
    region.addedSectorSums = m_sums;
    return region;
}

std::optional<Region> decode(std::string_view bytes)
{
    if (bytes.size() < kHeaderLength + kNumberLength + kChecksumLength)
        return std::nullopt;
    const std::string_view magic = bytes.substr(0, sizeof kMagic);
    Checksum checksum;
    if (magic == std::string_view(kMagic, sizeof kMagic))
        checksum = Checksum::Xxh3;
    else if (magic == std::string_view(kEarlierMagic, sizeof kEarlierMagic))
        checksum = Checksum::Fnv1a;
    else
        return std::nullopt;
    const std::size_t body = bytes.size() - kChecksumLength;
    if (numberAt(bytes, body) != checksumOf(checksum, bytes.substr(0, body)))
        return std::nullopt;
    const std::uint64_t oldLength = numberAt(bytes, 8);
    const std::uint64_t start = numberAt(bytes, 16);
    const std::uint64_t writeLength = numberAt(bytes, 24);
    const std::uint64_t saved = numberAt(bytes, 32);
    if (!plausible(oldLength, start, writeLength, saved) || body < kHeaderLength + 2 * saved + kNumberLength)
        return std::nullopt;
    const std::size_t sectorsAt = kHeaderLength + 2 * static_cast<std::size_t>(saved);
    const std::uint64_t sectors = numberAt(bytes, sectorsAt);
    const std::int64_t addedFrom = std::int64_t(start + saved);
    if (sectors != std::uint64_t(sectorsBetween(addedFrom, std::int64_t(start + writeLength)))
        || body != sectorsAt + kNumberLength + kNumberLength * sectors)
        return std::nullopt;
    Region region;
    region.checksum = checksum;
    region.oldLength = std::int64_t(oldLength);
    region.start = std::int64_t(start);
    region.writeLength = std::int64_t(writeLength);
    region.oldBytes = std::string(bytes.substr(kHeaderLength, saved));
    region.newBytes = std::string(bytes.substr(kHeaderLength + saved, saved));
    for (std::uint64_t i = 0; i < sectors; ++i)
        region.addedSectorSums.push_back(numberAt(bytes, sectorsAt + kNumberLength * (i + 1)));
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

// A journal can belong to the data file only when the file's length is
// one that the interrupted save could have left.
bool lengthFits(const Region &region, std::int64_t dataLength)
{
    return dataLength >= region.oldLength && dataLength <= std::max(region.oldLength, region.writeEnd());
}

// True when `held` starts as `first` and goes on as `then` (either part
// may be empty): a sector a write stopped in the middle of.
bool startsAsThenGoesOnAs(std::string_view held, std::string_view first, std::string_view then)
{
    std::size_t at = 0;
    while (at < held.size() && held[at] == first[at])
        ++at;
    return held.substr(at) == then.substr(at);
}

// Each sector of the overwritten part holds the old bytes, the new ones,
// or the one followed by the other where a write or its undo stopped. A
// power cut keeps each sector written since the last flush or drops it,
// independently of the others, so no more can be asked of a whole page.
bool overwrittenPartMatches(int fd, const Region &region, int *err)
{
    std::string held(region.oldBytes.size(), '\0');
    if (held.empty())
        return true;
    const ssize_t got = FileOps::readFully(fd, &held[0], held.size(), static_cast<off_t>(region.start));
    if (got < 0) {
        *err = FileOps::lastError();
        return false;
    }
    if (static_cast<std::size_t>(got) != held.size())
        return false;
    const std::int64_t end = region.overwrittenEnd();
    for (std::int64_t at = region.start; at < end; at = sectorEnd(at, end)) {
        const auto offset = static_cast<std::size_t>(at - region.start);
        const auto length = static_cast<std::size_t>(sectorEnd(at, end) - at);
        const std::string_view sector = std::string_view(held).substr(offset, length);
        const std::string_view oldSector = std::string_view(region.oldBytes).substr(offset, length);
        const std::string_view newSector = std::string_view(region.newBytes).substr(offset, length);
        if (!startsAsThenGoesOnAs(sector, newSector, oldSector) && !startsAsThenGoesOnAs(sector, oldSector, newSector))
            return false;
    }
    return true;
}

// The added part is read this many bytes at a time, a whole number of
// sectors.
constexpr std::int64_t kReadChunk = 128 * kSectorSize;

// Each whole sector the file holds past its old length is what the save
// added, or still zeros (room the file got before its bytes). The sector
// the file ends in the middle of cannot be told and is cut off all the
// same.
bool addedPartMatches(int fd, const Region &region, std::int64_t dataLength, int *err)
{
    const std::int64_t end = region.writeEnd();
    const std::int64_t checkedEnd = dataLength >= end ? end : dataLength / kSectorSize * kSectorSize;
    std::string chunk;
    std::size_t index = 0;
    for (std::int64_t at = region.overwrittenEnd(); at < checkedEnd;) {
        const std::int64_t chunkEnd = std::min(checkedEnd, (at / kReadChunk + 1) * kReadChunk);
        chunk.resize(static_cast<std::size_t>(chunkEnd - at));
        const ssize_t got = FileOps::readFully(fd, &chunk[0], chunk.size(), static_cast<off_t>(at));
        if (got < 0) {
            *err = FileOps::lastError();
            return false;
        }
        if (static_cast<std::size_t>(got) != chunk.size())
            return false;
        const std::int64_t chunkStart = at;
        for (; at < chunkEnd; at = sectorEnd(at, chunkEnd), ++index) {
            const std::string_view sector = std::string_view(chunk).substr(
                static_cast<std::size_t>(at - chunkStart), static_cast<std::size_t>(sectorEnd(at, chunkEnd) - at));
            if (checksumOf(region.checksum, sector) != region.addedSectorSums[index]
                && sector.find_first_not_of('\0') != std::string_view::npos)
                return false;
        }
    }
    return true;
}

std::string setAsideName(const std::string &path, int attempt)
{
    return attempt == 1 ? path + ".stale" : path + ".stale." + std::to_string(attempt);
}

constexpr int kMaxSetAsideNames = 100; // scripts/uninstall.sh removes these names too

} // namespace

Journal::Journal(std::string dataPath)
{
    setDataPath(std::move(dataPath));
}

void Journal::setDataPath(std::string dataPath)
{
    m_dataPath = std::move(dataPath);
    m_path = HelperFiles::journalPath(m_dataPath);
    m_pending = false;
    m_unfinishedUndo.reset();
    m_setAsidePath.clear();
    m_leftAlone = false;
}

const std::string &Journal::path() const
{
    return m_path;
}

namespace {

// Pieces of a write end at multiples of this in the file: no page of the
// kernel's cache is sent on before the write has filled it, and no sector
// is written in two goes.
constexpr std::size_t kPageLength = 4096;

} // namespace

void Journal::allowSavesWithoutJournal(bool allow)
{
    m_savesWithoutJournal = allow;
}

void Journal::setWritePieceLength(std::size_t length)
{
    m_writePieceLength = std::max(kPageLength, (length + kPageLength - 1) / kPageLength * kPageLength);
}

// Hands the bytes `source` gives over in pieces that end where the file's
// write pieces end (multiples of the piece length, which are whole
// sectors), the last where the bytes do. False when the source fails,
// gives more or fewer than `length` bytes, or onPiece stops it.
bool Journal::forEachPiece(std::int64_t start, std::int64_t length, const ByteSource &source,
                           const std::function<bool(std::int64_t at, std::string_view piece)> &onPiece) const
{
    const auto pieceLength = static_cast<std::int64_t>(m_writePieceLength);
    std::string piece; // gathered from the source's bytes where they end within a piece
    std::int64_t at = start; // where `piece` starts
    std::int64_t given = 0;
    auto roomAt = [&](std::int64_t offset) { return pieceLength - offset % pieceLength; };
    const bool whole = source([&](std::string_view bytes) {
        given += static_cast<std::int64_t>(bytes.size());
        if (given > length)
            return false;
        while (!bytes.empty()) {
            const auto room = static_cast<std::size_t>(roomAt(at) - static_cast<std::int64_t>(piece.size()));
            // A whole piece, or the last, handed over where it lies.
            if (piece.empty() && (bytes.size() >= room || given == length)) {
                const std::size_t taken = std::min(room, bytes.size());
                if (!onPiece(at, bytes.substr(0, taken)))
                    return false;
                at += static_cast<std::int64_t>(taken);
                bytes.remove_prefix(taken);
                continue;
            }
            const std::size_t taken = std::min(room, bytes.size());
            piece.append(bytes.substr(0, taken));
            bytes.remove_prefix(taken);
            if (piece.size() == static_cast<std::size_t>(roomAt(at))) {
                if (!onPiece(at, piece))
                    return false;
                at += static_cast<std::int64_t>(piece.size());
                piece.clear();
            }
        }
        return true;
    });
    if (!whole || given != length)
        return false;
    return piece.empty() || onPiece(at, piece);
}

// What a save of `length` bytes at `start` overwrites, read from the data
// file, and what the journal keeps of the bytes `source` gives (or
// `prepared` holds, when it was made for this file as it is). A file no
// longer `knownLength` bytes long is not the one the save was planned for.
StoreError Journal::describeFrom(int dataFd, std::int64_t start, std::int64_t length, const ByteSource &source,
                                 std::int64_t knownLength, const SaveSummary *prepared, Region *region) const
{
    const std::int64_t oldLength = FileOps::fileLength(dataFd);
    if (oldLength < 0)
        return storeFailure(StoreErrc::WriteFailed, errno, m_dataPath);
    if (oldLength != knownLength)
        return storeFailure(StoreErrc::Changed, 0, m_dataPath);
    const std::int64_t saved = savedLengthFor(oldLength, start, length);
    std::string oldBytes(static_cast<std::size_t>(saved), ' ');
    if (!oldBytes.empty()) {
        const ssize_t got = FileOps::readFully(dataFd, &oldBytes[0], oldBytes.size(), static_cast<off_t>(start));
        if (got < 0)
            return storeFailure(StoreErrc::ReadFailed, errno, m_dataPath);
        if (static_cast<std::size_t>(got) != oldBytes.size()) // shorter than its length said
            return storeFailure(StoreErrc::ReadFailed, EIO, m_dataPath);
    }
    if (prepared && prepared->finished() && prepared->oldLength() == oldLength && prepared->start() == start
        && prepared->length() == length) {
        *region = prepared->region(std::move(oldBytes));
        return StoreError{};
    }
    SaveSummary summary(oldLength, start);
    const bool whole = source([&](std::string_view bytes) {
        if (summary.length() + static_cast<std::int64_t>(bytes.size()) > length)
            return false;
        summary.add(bytes);
        return true;
    });
    if (!whole || summary.length() != length)
        return storeFailure(StoreErrc::WriteFailed, ECANCELED, m_dataPath);
    summary.finish();
    *region = summary.region(std::move(oldBytes));
    return StoreError{};
}

namespace {

// True when `piece`, at `at` of the data file, is what the region says
// the save writes there: its new bytes over the old ones, and past them
// sectors with the sums the journal holds.
bool asJournaled(const Region &region, std::int64_t at, std::string_view piece)
{
    const std::int64_t addedFrom = region.overwrittenEnd();
    const auto over = static_cast<std::size_t>(std::clamp<std::int64_t>(addedFrom - at, 0, piece.size()));
    if (over > 0
        && piece.substr(0, over) != std::string_view(region.newBytes).substr(static_cast<std::size_t>(at - region.start), over))
        return false;
    const std::int64_t addedAt = at + static_cast<std::int64_t>(over);
    const auto first = static_cast<std::size_t>(sectorsBetween(addedFrom, addedAt));
    const std::vector<std::uint64_t> sums = sectorSums(addedAt, piece.substr(over), region.checksum);
    return first + sums.size() <= region.addedSectorSums.size()
        && std::equal(sums.begin(), sums.end(), region.addedSectorSums.begin() + static_cast<std::ptrdiff_t>(first));
}

} // namespace

// Writes the bytes `source` gives into the data file as the region
// describes them, each piece sent on towards the disk once written. With
// `checkPieces` (a source that makes its bytes anew for each call), a
// piece is written only once it is found to be what the journal says.
// Returns 0 or the errno (ECANCELED for a source that failed or gave other
// bytes).
int Journal::writeFrom(int dataFd, const Region &region, const ByteSource &source, bool checkPieces,
                       std::int64_t *written) const
{
    int err = 0;
    std::int64_t wroteAll = 0;
    const bool whole = forEachPiece(region.start, region.writeLength, source, [&](std::int64_t at, std::string_view piece) {
        if (checkPieces && !asJournaled(region, at, piece)) {
            err = ECANCELED;
            return false;
        }
        std::size_t wrote = 0;
        err = FileOps::writeFully(dataFd, piece.data(), piece.size(), static_cast<off_t>(at), &wrote);
        wroteAll += static_cast<std::int64_t>(wrote);
        if (err)
            return false;
        // Only a hint: should it fail, the pages go at the flush all the
        // same, and only that flush makes them durable.
        if (at + static_cast<std::int64_t>(piece.size()) < region.writeEnd())
            FileOps::ops.sync_file_range(dataFd, static_cast<off_t>(at), static_cast<off_t>(piece.size()),
                                         SYNC_FILE_RANGE_WRITE);
        return true;
    });
    if (written)
        *written = wroteAll;
    return whole ? 0 : err ? err : ECANCELED;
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
// that it is on disk before the data file changes. The journal gets the
// data file's permission bits and owner: it holds a piece of it. Returns
// the journal's descriptor, or -1 with *error set; no journal is then
// left that could roll anything back, unless even its removal failed.
int Journal::write(int dataFd, const Region &region, StoreError *error, bool *folderTakesNoFile)
{
    struct stat data {};
    if (FileOps::ops.fstat(dataFd, &data) != 0) {
        *error = storeFailure(StoreErrc::WriteFailed, errno, m_dataPath);
        return -1;
    }
    const FileOps::CreatedFile created = FileOps::createHelperFile(m_path, data);
    const int fd = created.fd;
    if (fd < 0) {
        *folderTakesNoFile =
            created.failedStep != FileOps::CreatedFile::Step::SetOwnerOrMode && FileOps::isAccessDenied(created.err);
        *error = storeFailure(StoreErrc::WriteFailed, created.err, m_dataPath);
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
    if (restoreRegion(dataFd, region) != 0)
        leaveUndoUnfinished(region);
    else if (retire(journalFd) != 0)
        m_pending = true;
    FileOps::ops.close(journalFd);
    return failed;
}

// The save failed before the data file changed: nothing to undo, and the
// journal goes at once, so that none is left behind.
StoreError Journal::dropJournal(int journalFd, const StoreError &failed)
{
    if (retire(journalFd) != 0)
        m_pending = true;
    FileOps::ops.close(journalFd);
    return failed;
}

// The old bytes could not be put back. The journal may be gone already
// (its removal was under way when the save failed), or there was none, so
// the next change puts them back from memory before it rolls back what a
// journal on disk may still hold.
void Journal::leaveUndoUnfinished(const Region &region)
{
    m_unfinishedUndo = region;
    m_pending = true;
}

// A writable data file in a folder that takes no new file: the save goes
// ahead as the file alone allows, without the journal's protection against
// a crash in the middle of the write. A failed write is undone from memory.
StoreError Journal::saveWithoutJournal(int dataFd, const Region &region, const ByteSource &source, bool checkPieces,
                                       Append *append)
{
    StoreError failed;
    std::int64_t written = 0;
    Region placed;
    if (const int err = writeRegion(dataFd, region, source, checkPieces, append, &written, &placed))
        failed = storeFailure(StoreErrc::WriteFailed, err, m_dataPath);
    else if (placed.start != region.start && !append->mayLandAt(placed.start))
        failed = storeFailure(StoreErrc::Changed, 0, m_dataPath);
    else if (const int err = FileOps::syncFile(dataFd))
        failed = storeFailure(StoreErrc::FlushFailed, err, m_dataPath);
    else
        return StoreError{};
    if (written > 0 && restoreRegion(dataFd, placed) != 0) {
        leaveUndoUnfinished(placed);
        failed.leftPartlyWritten = true;
    }
    return failed;
}

// Writes the save's bytes: an append (`append` given) that overwrites
// nothing and is no longer than one write piece in one write at the end of
// the file as the kernel finds it then, anything else at its place, in
// pieces. *placed is the region as written: the planned one, or for an
// append that landed behind another program's bytes, the same bytes at
// that place, whose undo cuts the file back to there and no further.
// Returns 0 or the errno, as writeFrom() does.
int Journal::writeRegion(int dataFd, const Region &region, const ByteSource &source, bool checkPieces,
                         Append *append, std::int64_t *written, Region *placed) const
{
    const bool atEnd = append && region.oldBytes.empty() && region.start == region.oldLength
        && region.writeLength <= static_cast<std::int64_t>(m_writePieceLength);
    *placed = region;
    if (!atEnd)
        return writeFrom(dataFd, region, source, checkPieces, written);
    const int err = writeAtEnd(dataFd, region, source, checkPieces, *append, written);
    placed->oldLength = append->landedAt;
    placed->start = append->landedAt;
    return err;
}

StoreError Journal::save(int dataFd, std::int64_t start, std::string_view bytes, std::int64_t knownLength,
                         Append *append)
{
    // Bytes held in memory are the same each time they are asked for.
    return saveFromSource(dataFd, start, static_cast<std::int64_t>(bytes.size()),
                          [bytes](const Take &take) { return take(bytes); }, knownLength, nullptr, false, append);
}

// The bytes of an append, gathered, in one write at the end of the file
// (FileOps::appendFully). Returns 0 or the errno, as writeFrom() does.
int Journal::writeAtEnd(int dataFd, const Region &region, const ByteSource &source, bool checkPieces, Append &append,
                        std::int64_t *written) const
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(region.writeLength));
    const bool whole = source([&](std::string_view piece) {
        if (static_cast<std::int64_t>(bytes.size() + piece.size()) > region.writeLength)
            return false;
        bytes.append(piece);
        return true;
    });
    if (!whole || static_cast<std::int64_t>(bytes.size()) != region.writeLength
        || (checkPieces && !asJournaled(region, region.start, bytes)))
        return ECANCELED;
    std::size_t wrote = 0;
    const int err = FileOps::appendFully(dataFd, bytes.data(), bytes.size(), region.start, &append.landedAt, &wrote);
    *written = static_cast<std::int64_t>(wrote);
    return err;
}

StoreError Journal::saveFrom(int dataFd, std::int64_t start, std::int64_t length, const ByteSource &source,
                             std::int64_t knownLength, const SaveSummary *prepared)
{
    return saveFromSource(dataFd, start, length, source, knownLength, prepared, true);
}

StoreError Journal::saveFromSource(int dataFd, std::int64_t start, std::int64_t length, const ByteSource &source,
                                   std::int64_t knownLength, const SaveSummary *prepared, bool checkPieces,
                                   Append *append)
{
    if (append)
        append->landedAt = start;
    Region region;
    if (StoreError e = describeFrom(dataFd, start, length, source, knownLength, prepared, &region))
        return e;
    StoreError journalError;
    bool folderTakesNoFile = false;
    const int journalFd = write(dataFd, region, &journalError, &folderTakesNoFile);
    if (journalFd < 0)
        return folderTakesNoFile && m_savesWithoutJournal
            ? saveWithoutJournal(dataFd, region, source, checkPieces, append)
            : journalError;

    // Another program may write to the file while the journal goes to the
    // disk (an append with cat): the last look comes right before the write,
    // and a file whose length moved since the caller looked is left to the
    // caller to read again.
    const std::int64_t lengthNow = FileOps::fileLength(dataFd);
    if (lengthNow != region.oldLength) {
        const StoreError moved = lengthNow < 0 ? storeFailure(StoreErrc::WriteFailed, errno, m_dataPath)
                                            : storeFailure(StoreErrc::Changed, 0, m_dataPath);
        return dropJournal(journalFd, moved);
    }
    // The look above cannot see another program's append whose write is
    // under way, the length not grown yet: an append at the end is written
    // where the kernel puts it then, and undone only from there. Should it
    // land elsewhere, the journal on disk describes the planned place,
    // where the other program's bytes lie now: recovery finds that it does
    // not fit and sets it aside, never cutting them off.
    std::int64_t written = 0;
    Region placed;
    const int err = writeRegion(dataFd, region, source, checkPieces, append, &written, &placed);
    if (err) {
        const StoreError failed = storeFailure(StoreErrc::WriteFailed, err, m_dataPath);
        if (written == 0) // the data file is untouched: only the journal goes
            return dropJournal(journalFd, failed);
        return undoFailedSave(dataFd, placed, journalFd, failed);
    }
    if (placed.start != region.start && !append->mayLandAt(placed.start))
        return undoFailedSave(dataFd, placed, journalFd, storeFailure(StoreErrc::Changed, 0, m_dataPath));
    if (const int err = FileOps::syncFile(dataFd))
        return undoFailedSave(dataFd, placed, journalFd, storeFailure(StoreErrc::FlushFailed, err, m_dataPath));
    if (const int err = retire(journalFd)) {
        // A valid journal may survive and roll the record back at the next
        // start, so the save must not count: it is undone now.
        return undoFailedSave(dataFd, placed, journalFd, storeFailure(StoreErrc::FlushFailed, err, m_dataPath));
    }
    FileOps::ops.close(journalFd);
    return StoreError{};
}

// Renames the journal to the first free name of Fsave.tmp.stale,
// Fsave.tmp.stale.2, ..., replacing nothing. Returns 0 or the errno.
int Journal::setAside()
{
    for (int attempt = 1; attempt <= kMaxSetAsideNames; ++attempt) {
        const std::string name = setAsideName(m_path, attempt);
        if (FileOps::ops.renameNoReplace(m_path.c_str(), name.c_str()) == 0) {
            m_setAsidePath = name;
            // Should the flush fail, the journal is found again at the
            // next start under one name or the other and set aside again.
            FileOps::syncDirectory(FileOps::directoryOf(m_path));
            return 0;
        }
        if (errno != EEXIST)
            return FileOps::lastError();
    }
    return EEXIST;
}

bool belongsTo(int dataFd, const Region &region, std::int64_t dataLength, int *readError)
{
    return lengthFits(region, dataLength) && overwrittenPartMatches(dataFd, region, readError)
        && addedPartMatches(dataFd, region, dataLength, readError);
}

StoreError Journal::applyOrSetAside(int dataFd, int journalFd)
{
    std::string bytes;
    if (const int err = readJournalFile(journalFd, &bytes))
        return storeFailure(StoreErrc::OpenFailed, err, m_path);
    const std::optional<Region> region = decode(bytes);
    if (region) {
        const std::int64_t dataLength = FileOps::fileLength(dataFd);
        if (dataLength < 0)
            return storeFailure(StoreErrc::OpenFailed, errno, m_dataPath);
        int readError = 0;
        const bool fits = belongsTo(dataFd, *region, dataLength, &readError);
        if (readError != 0)
            return storeFailure(StoreErrc::OpenFailed, readError, m_dataPath);
        if (!fits) {
            // Written for another file: kept for the user, never applied.
            if (setAside() != 0)
                m_setAsidePath = m_path;
            return StoreError{};
        }
        if (const int err = restoreRegion(dataFd, *region))
            return storeFailure(StoreErrc::OpenFailed, err, m_dataPath);
    }
    // Applied, or cut short or damaged: a crash while it was being written
    // came before the data file changed.
    if (const int err = retire(journalFd))
        return storeFailure(StoreErrc::OpenFailed, err, m_path);
    return StoreError{};
}

StoreError Journal::recover(int dataFd)
{
    m_setAsidePath.clear();
    m_leftAlone = false;
    struct stat data {};
    if (FileOps::ops.fstat(dataFd, &data) != 0)
        return storeFailure(StoreErrc::OpenFailed, errno, m_dataPath);
    const FileOps::Leftover found = FileOps::openLeftover(m_path, O_RDWR, data.st_uid);
    switch (found.state) {
    case FileOps::Leftover::State::None: return StoreError{};
    case FileOps::Leftover::State::Failed: return storeFailure(StoreErrc::OpenFailed, found.err, m_path);
    case FileOps::Leftover::State::Untrusted: m_leftAlone = true; return StoreError{};
    case FileOps::Leftover::State::Usable: break;
    }
    const StoreError e = applyOrSetAside(dataFd, found.fd);
    FileOps::ops.close(found.fd);
    return e;
}

StoreError Journal::settle(int dataFd)
{
    if (!m_pending)
        return StoreError{};
    if (m_unfinishedUndo) {
        if (const int err = restoreRegion(dataFd, *m_unfinishedUndo))
            return storeFailure(StoreErrc::WriteFailed, err, m_dataPath);
        m_unfinishedUndo.reset();
    }
    StoreError e = recover(dataFd);
    if (e) {
        e.code = StoreErrc::WriteFailed;
        return e;
    }
    m_pending = false;
    return StoreError{};
}

bool Journal::hasPending() const
{
    return m_pending;
}

void Journal::forget()
{
    m_pending = false;
    m_unfinishedUndo.reset();
}

const std::string &Journal::setAsidePath() const
{
    return m_setAsidePath;
}

bool Journal::leftAlone() const
{
    return m_leftAlone;
}

} // namespace SaveJournal
