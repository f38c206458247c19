#include "SaveJournal.h"

#include "RecordFormat.h"

#include <algorithm>

namespace SaveJournal {

namespace {

constexpr char kMagic[8] = {'K', 'o', 'd', 'r', 'J', 'n', 'l', '1'};
constexpr std::size_t kHeaderLength = sizeof kMagic + 4 * 8;
constexpr std::size_t kChecksumLength = 8;
// A save writes one record, after at most the missing part of a counted
// short last record.
constexpr std::int64_t kMaxWriteLength = 2 * RecordFormat::kRecordLength;
// Longer than any file the store can count.
constexpr std::int64_t kMaxFileLength = std::int64_t(RecordFormat::kMaxRecords + 1) * RecordFormat::kRecordLength;

std::uint64_t Fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

void PutNumber(std::string &out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t NumberAt(std::string_view bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::int64_t SavedLengthFor(std::int64_t oldLength, std::int64_t start, std::int64_t writeLength)
{
    return std::max<std::int64_t>(0, std::min(start + writeLength, oldLength) - start);
}

bool Plausible(std::uint64_t oldLength, std::uint64_t start, std::uint64_t writeLength, std::uint64_t saved)
{
    if (oldLength > std::uint64_t(kMaxFileLength) || start > oldLength)
        return false;
    if (writeLength == 0 || writeLength > std::uint64_t(kMaxWriteLength))
        return false;
    const auto expected = SavedLengthFor(std::int64_t(oldLength), std::int64_t(start), std::int64_t(writeLength));
    return saved == std::uint64_t(expected);
}

} // namespace

std::int64_t MaxJournalLength()
{
    return std::int64_t(kHeaderLength + kChecksumLength) + kMaxWriteLength;
}

std::string Encode(const Region &region)
{
    std::string out;
    out.reserve(kHeaderLength + region.oldBytes.size() + kChecksumLength);
    out.append(kMagic, sizeof kMagic);
    PutNumber(out, std::uint64_t(region.oldLength));
    PutNumber(out, std::uint64_t(region.start));
    PutNumber(out, std::uint64_t(region.writeLength));
    PutNumber(out, region.oldBytes.size());
    out += region.oldBytes;
    PutNumber(out, Fnv1a64(out));
    return out;
}

std::optional<Region> Decode(std::string_view bytes)
{
    if (bytes.size() < kHeaderLength + kChecksumLength)
        return std::nullopt;
    if (bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
        return std::nullopt;
    const std::size_t body = bytes.size() - kChecksumLength;
    if (NumberAt(bytes, body) != Fnv1a64(bytes.substr(0, body)))
        return std::nullopt;
    const std::uint64_t oldLength = NumberAt(bytes, 8);
    const std::uint64_t start = NumberAt(bytes, 16);
    const std::uint64_t writeLength = NumberAt(bytes, 24);
    const std::uint64_t saved = NumberAt(bytes, 32);
    if (saved != body - kHeaderLength || !Plausible(oldLength, start, writeLength, saved))
        return std::nullopt;
    Region region;
    region.oldLength = std::int64_t(oldLength);
    region.start = std::int64_t(start);
    region.writeLength = std::int64_t(writeLength);
    region.oldBytes = std::string(bytes.substr(kHeaderLength, saved));
    return region;
}

} // namespace SaveJournal
