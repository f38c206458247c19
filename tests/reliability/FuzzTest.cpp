// Damaged and foreign note files: random lengths, short trailing pieces,
// random bytes in every field (zero bytes, bytes that start no character,
// lone lead bytes, stray UTF-8). The store must open, list, read, delete
// and append on all of them without a crash or a sanitizer report, and
// keep every byte of every record it did not mean to change.
//
//   KODRELL_FUZZ_SECONDS  time budget (default 20)
//   KODRELL_FUZZ_CASES    stop after this many cases (default: no limit)
//   KODRELL_FUZZ_SEED     seed of the first case; a failing case prints its own
#include "Module1.h"
#include "RecordFormat.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>

namespace Reliability {
namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

class Random {
public:
    explicit Random(std::uint64_t seed) : m_engine(seed) {}
    // A number in [low, high].
    int Between(int low, int high)
    {
        return low + static_cast<int>(m_engine() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool OneIn(int n) { return Between(1, n) == 1; }
    unsigned char Byte() { return static_cast<unsigned char>(m_engine()); }

private:
    std::mt19937_64 m_engine;
};

// Bytes of a field written by anybody: a weighted mix of pieces that look
// like text in the code page and pieces that are not text at all.
std::string FieldBytes(Random &random, int width)
{
    enum Piece { Ascii, DoubleByte, LoneLead, Euro, Invalid, Zero, Spaces, LineBreak, AnyByte, Utf8, Count };
    int weights[Count];
    for (int &weight : weights)
        weight = random.OneIn(3) ? 0 : random.Between(1, 10);
    weights[AnyByte] += random.OneIn(4) ? 20 : 0;
    int total = 0;
    for (int weight : weights)
        total += weight;
    if (total == 0)
        return std::string(static_cast<std::size_t>(width), ' ');

    const int textLength = random.OneIn(4) ? width : random.Between(0, width);
    std::string bytes;
    while (static_cast<int>(bytes.size()) < textLength) {
        int pick = random.Between(1, total);
        int piece = 0;
        while (pick > weights[piece])
            pick -= weights[piece++];
        switch (piece) {
        case Ascii: bytes += static_cast<char>(random.Between(0x21, 0x7E)); break;
        case DoubleByte:
            bytes += static_cast<char>(random.Between(0x81, 0xFE));
            bytes += static_cast<char>(random.OneIn(2) ? random.Between(0x40, 0x7E) : random.Between(0x80, 0xFE));
            break;
        case LoneLead: bytes += static_cast<char>(random.Between(0x81, 0xFE)); break;
        case Euro: bytes += '\x80'; break;
        case Invalid: bytes += random.OneIn(2) ? '\xFF' : static_cast<char>(0x80 + random.Between(0, 1) * 0x7F); break;
        case Zero: bytes += '\0'; break;
        case Spaces: bytes.append(static_cast<std::size_t>(random.Between(1, 8)), ' '); break;
        case LineBreak: bytes += random.OneIn(4) ? "\n" : "\r\n"; break;
        case AnyByte: bytes += static_cast<char>(random.Byte()); break;
        case Utf8: bytes += random.OneIn(2) ? "\xE4\xB8\xAD" : "\xEF\x9E\x80"; break; // 中, U+F780
        }
    }
    bytes.resize(static_cast<std::size_t>(textLength));
    bytes.resize(static_cast<std::size_t>(width), ' ');
    if (random.OneIn(8))
        bytes.back() = static_cast<char>(random.Between(0x81, 0xFE)); // a lead byte cut off at the end
    return bytes;
}

std::string ScopeByte(Random &random)
{
    static const char kScopes[] = {'0', '1', '2', '3', ' ', 'A', '\0', '\x80', '\xFF', '\xA3'};
    if (random.OneIn(5))
        return std::string(1, static_cast<char>(random.Byte()));
    return std::string(1, kScopes[random.Between(0, static_cast<int>(sizeof kScopes) - 1)]);
}

std::string RandomRecordBytes(Random &random)
{
    return FieldBytes(random, kTitleWidth) + ScopeByte(random) + FieldBytes(random, kBodyWidth);
}

int TrailingPieceLength(Random &random)
{
    static const int kBoundaries[] = {1, 100, 101, 102, 5050, 5051, 5052, 10100};
    if (random.OneIn(3))
        return 0;
    if (random.OneIn(3))
        return kBoundaries[random.Between(0, static_cast<int>(std::size(kBoundaries)) - 1)];
    return random.Between(1, kRecordLength - 1);
}

// Text a user might type or paste, including what the code page cannot hold.
std::string RandomText(Random &random, int maxPieces)
{
    static const char *const kPieces[] = {
        "a", "Z", "0", " ", "\r\n", "\t", "中", "文", "笔记", "€", "　", "😀", "é", "ß", "\xEF\x9E\x81",
        "\xEF\x9F\xBF", "\xEE\x80\x80", "Sub Main()", "¥", "—", "·",
    };
    std::string text;
    const int pieces = random.Between(0, maxPieces);
    for (int i = 0; i < pieces; ++i)
        text += kPieces[random.Between(0, static_cast<int>(std::size(kPieces)) - 1)];
    return text;
}

Module1::FunRec RandomNote(Random &random)
{
    Module1::FunRec rec;
    rec.BT = RandomText(random, random.OneIn(4) ? 120 : 30);
    rec.App = random.OneIn(8) ? RandomText(random, 2) : std::to_string(random.Between(0, 2));
    rec.DM = RandomText(random, random.OneIn(4) ? 6000 : 300);
    return rec;
}

bool IsWellFormedUtf8(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// One record as the store sees it: a counted short last record padded
// with spaces.
std::vector<std::string> CountedRecords(const std::string &file)
{
    std::vector<std::string> records;
    const std::int64_t count = RecordFormat::countRecords(static_cast<std::int64_t>(file.size()));
    for (std::int64_t n = 1; n <= count; ++n) {
        std::string record = file.substr(static_cast<std::size_t>(RecordFormat::recordOffset(static_cast<int>(n))),
                                         kRecordLength);
        record.resize(kRecordLength, ' ');
        records.push_back(record);
    }
    return records;
}

class FuzzCase {
public:
    FuzzCase(std::uint64_t seed, const ScratchDirectory &directory) : m_random(seed), m_directory(directory) {}

    void Run()
    {
        WriteDamagedFile();
        Module1::DataFile = m_directory.DataFile();
        const Module1::StoreError opened = Module1::Fopen();
        ASSERT_FALSE(opened) << "Fopen refused a file of " << m_file.size() << " bytes";
        ASSERT_EQ(Module1::RecCount, static_cast<int>(m_records.size()));
        CheckTitles();
        CheckEveryRecordReads();
        if (m_random.OneIn(2)) {
            DeleteOne();
            AppendOne();
        } else {
            AppendOne();
            DeleteOne();
        }
        Module1::Fclose();
    }

private:
    void WriteDamagedFile()
    {
        const int whole = m_random.OneIn(6) ? 0 : m_random.Between(1, 5);
        for (int i = 0; i < whole; ++i)
            m_file += RandomRecordBytes(m_random);
        m_file += RandomRecordBytes(m_random).substr(0, static_cast<std::size_t>(TrailingPieceLength(m_random)));
        WriteWholeFile(m_directory.DataFile(), m_file);
        m_records = CountedRecords(m_file);
    }

    void CheckTitles()
    {
        const int count = Module1::RecCount;
        const int first = count > 0 && m_random.OneIn(3) ? m_random.Between(1, count) : 1;
        const int last = count > 0 && m_random.OneIn(3) ? m_random.Between(first, count) : count;
        int expectedNumber = first;
        const Module1::StoreError listed = Module1::ReadTitles(first, last, [&](int n, const std::string &title) {
            EXPECT_EQ(n, expectedNumber++);
            EXPECT_TRUE(IsWellFormedUtf8(title)) << "title " << n;
            ASSERT_TRUE(n >= 1 && n <= static_cast<int>(m_records.size())) << "title number " << n;
            EXPECT_EQ(RecordFormat::encodeField(title, kTitleWidth),
                      m_records[static_cast<std::size_t>(n - 1)].substr(0, kTitleWidth))
                << "title " << n << " does not survive a round trip";
        });
        EXPECT_FALSE(listed);
        EXPECT_EQ(expectedNumber, last + 1) << "ReadTitles skipped titles";
    }

    void CheckEveryRecordReads()
    {
        for (std::size_t i = 0; i < m_records.size(); ++i) {
            ASSERT_FALSE(Module1::ReadRec(static_cast<int>(i + 1))) << "ReadRec(" << i + 1 << ")";
            CheckFieldRoundTrip(Module1::Rec.BT, i, 0, kTitleWidth, "BT");
            CheckFieldRoundTrip(Module1::Rec.App, i, kTitleWidth, kScopeWidth, "App");
            CheckFieldRoundTrip(Module1::Rec.DM, i, kTitleWidth + kScopeWidth, kBodyWidth, "DM");
        }
    }

    // ReadRec's fields are the decoded bytes of the record: encoding them
    // again must give back those bytes exactly, whatever they were.
    void CheckFieldRoundTrip(const std::string &decoded, std::size_t index, int offset, int width, const char *field)
    {
        const std::string bytes = m_records[index].substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(width));
        EXPECT_TRUE(IsWellFormedUtf8(decoded)) << field << " of record " << index + 1 << " is not UTF-8";
        const std::string encoded = RecordFormat::encodeField(decoded, width);
        EXPECT_TRUE(encoded == bytes) << field << " of record " << index + 1 << " does not survive a round trip: "
                                      << FirstDifference(encoded, bytes);
    }

    void DeleteOne()
    {
        if (m_records.empty())
            return;
        const int n = m_random.Between(1, static_cast<int>(m_records.size()));
        ASSERT_FALSE(Module1::DeleteRec(n)) << "DeleteRec(" << n << ")";
        m_records.erase(m_records.begin() + (n - 1));
        EXPECT_EQ(Module1::RecCount, static_cast<int>(m_records.size()));
        const std::optional<std::string> file = ReadWholeFile(m_directory.DataFile());
        EXPECT_TRUE(file == JoinRecords(m_records)) << "DeleteRec(" << n << ") changed the bytes of other records: "
                                                    << FirstDifference(file, JoinRecords(m_records));
    }

    void AppendOne()
    {
        Module1::Rec = RandomNote(m_random);
        const std::string expected = EncodeRecord(Module1::Rec);
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(kRecordLength));
        ASSERT_FALSE(Module1::AppendRec());
        m_records.push_back(expected);
        EXPECT_EQ(Module1::RecCount, static_cast<int>(m_records.size()));
        EXPECT_EQ(Module1::RecNo, Module1::RecCount);
        const std::optional<std::string> file = ReadWholeFile(m_directory.DataFile());
        EXPECT_TRUE(file == JoinRecords(m_records)) << "AppendRec changed other records or wrote elsewhere: "
                                                    << FirstDifference(file, JoinRecords(m_records));
        ASSERT_FALSE(Module1::ReadRec(Module1::RecCount));
        const std::string readBack = EncodeRecord(Module1::Rec);
        EXPECT_TRUE(readBack == expected) << "the appended record reads back otherwise: "
                                          << FirstDifference(readBack, expected);
    }

    Random m_random;
    const ScratchDirectory &m_directory;
    std::string m_file;
    std::vector<std::string> m_records;
};

TEST(FuzzNoteFile, DamagedFilesOpenListReadDeleteAndAppendSafely)
{
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t firstSeed = static_cast<std::uint64_t>(EnvNumber(
        "KODRELL_FUZZ_SEED", static_cast<std::int64_t>(now.time_since_epoch().count() % 1000000007)));
    const std::int64_t maxCases = EnvNumber("KODRELL_FUZZ_CASES", 0);
    const auto deadline = now + std::chrono::seconds(EnvNumber("KODRELL_FUZZ_SECONDS", 20));
    std::cout << "[ reliability ] fuzz: first seed " << firstSeed << std::endl;

    ScratchDirectory directory("fuzz");
    std::int64_t cases = 0;
    while ((maxCases == 0 || cases < maxCases) && std::chrono::steady_clock::now() < deadline) {
        const std::uint64_t seed = firstSeed + static_cast<std::uint64_t>(cases);
        directory.Empty();
        FuzzCase(seed, directory).Run();
        CloseStoreIfOpen();
        ++cases;
        if (HasFailure()) {
            ADD_FAILURE() << "failing case: rerun with KODRELL_FUZZ_SEED=" << seed << " KODRELL_FUZZ_CASES=1";
            break;
        }
    }
    std::cout << "[ reliability ] fuzz: " << cases << " damaged files run" << (HasFailure() ? "" : ", no fault")
              << std::endl;
    RecordProperty("fuzz_cases", static_cast<int>(cases));
}

} // namespace
} // namespace Reliability
