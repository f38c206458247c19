// Damaged and foreign note files: random lengths, short trailing pieces,
// random bytes in every field (zero bytes, bytes that start no character,
// lone lead bytes, stray UTF-8). The store must open, list, read, delete
// and append on all of them without a crash or a sanitizer report, and
// keep every byte of every record it did not mean to change.
//
//   KODRELL_FUZZ_SECONDS  time budget (default 20)
//   KODRELL_FUZZ_CASES    stop after this many cases (default: no limit)
//   KODRELL_FUZZ_SEED     seed of the first case; a failing case prints its own
#include "FileBytes.h"
#include "NoteFile.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "TemporaryFolder.h"
#include "Utf8.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>

namespace {

using namespace TestSupport;

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kScopeWidth;
using RecordFormat::kTitleWidth;

// Source of the choices a case makes, so a seed fixes the series of numbers drawn. The standard
// fixes the output of mt19937_64, and the range is cut out here by hand, because the results of
// the standard distributions differ between libraries.
class Random
{
public:
    explicit Random(std::uint64_t seed)
        : m_engine(seed)
    {}
    // A number in [low, high].
    int between(int low, int high)
    {
        // Needs low <= high: between(1, 0) would divide by zero, so callers rule out empty ranges
        // first. With low equal to high the remainder is 0 and the result is low.
        return low + static_cast<int>(m_engine() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool oneIn(int n) { return between(1, n) == 1; }
    unsigned char byte() { return static_cast<unsigned char>(m_engine()); }

private:
    std::mt19937_64 m_engine;
};

// Bytes of a field written by anybody: a weighted mix of pieces that look
// like text in the code page and pieces that are not text at all.
std::string fieldBytes(Random &random, int width)
{
    // The order of the names is the order of the weights array, and Count, being last, gives its
    // size. A new kind goes before Count and needs its own case in the switch below.
    enum Piece { Ascii, DoubleByte, LoneLead, Euro, Invalid, Zero, Spaces, LineBreak, AnyByte, Utf8, Count };
    int weights[Count];
    // Each kind is left out of a field with a chance of one in three, so fields differ in
    // character instead of all being the same even mix.
    for (int &weight : weights)
        weight = random.oneIn(3) ? 0 : random.between(1, 10);
    // The extra 20 is added even where the weight was just set to 0. Random bytes then outweigh
    // any other single kind, whose weight is at most 10.
    weights[AnyByte] += random.oneIn(4) ? 20 : 0;
    int total = 0;
    for (int weight : weights)
        total += weight;
    // With all weights at 0 there is nothing to pick from, and between(1, total) below would get
    // an empty range.
    if (total == 0)
        return std::string(static_cast<std::size_t>(width), ' ');

    const int textLength = random.oneIn(4) ? width : random.between(0, width);
    std::string bytes;
    while (static_cast<int>(bytes.size()) < textLength) {
        int pick = random.between(1, total);
        int piece = 0;
        // Walks the weights until pick falls inside one. With weights 3, 0, 5, a pick of 4 becomes
        // 1 after Ascii, passes DoubleByte unchanged and stops at LoneLead. As pick starts between
        // 1 and total, a kind of weight 0 is not chosen and the walk ends inside the array.
        while (pick > weights[piece])
            pick -= weights[piece++];
        switch (piece) {
        case Ascii: bytes += static_cast<char>(random.between(0x21, 0x7E)); break;
        case DoubleByte:
            bytes += static_cast<char>(random.between(0x81, 0xFE));
            // The second byte comes from either side of 0x7F, which is left out.
            bytes += static_cast<char>(random.oneIn(2) ? random.between(0x40, 0x7E) : random.between(0x80, 0xFE));
            break;
        // Alone only as drawn: the next piece may supply a byte that completes it, such as an 'A'
        // (0x41).
        case LoneLead: bytes += static_cast<char>(random.between(0x81, 0xFE)); break;
        case Euro: bytes += '\x80'; break;
        case Invalid: bytes += random.oneIn(2) ? '\xFF' : static_cast<char>(0x80 + random.between(0, 1) * 0x7F); break;
        // Must be a char: appending the string literal "\0" would add nothing.
        case Zero: bytes += '\0'; break;
        case Spaces: bytes.append(static_cast<std::size_t>(random.between(1, 8)), ' '); break;
        case LineBreak: bytes += random.oneIn(4) ? "\n" : "\r\n"; break;
        case AnyByte: bytes += static_cast<char>(random.byte()); break;
        case Utf8: bytes += random.oneIn(2) ? "\xE4\xB8\xAD" : "\xEF\x9E\x80"; break; // 中, U+F780
        }
    }
    // The last piece may run past textLength, so this cut can split a double-byte character or a
    // UTF-8 sequence. The second resize then fills the field to its full width with spaces.
    bytes.resize(static_cast<std::size_t>(textLength));
    bytes.resize(static_cast<std::size_t>(width), ' ');
    if (random.oneIn(8))
        bytes.back() = static_cast<char>(random.between(0x81, 0xFE)); // a lead byte cut off at the end
    return bytes;
}

std::string scopeByte(Random &random)
{
    // A list of single chars, not a string literal, so sizeof counts exactly the entries, the zero
    // byte included, with no terminator to leave out.
    static const char kScopes[] = {'0', '1', '2', '3', ' ', 'A', '\0', '\x80', '\xFF', '\xA3'};
    if (random.oneIn(5))
        return std::string(1, static_cast<char>(random.byte()));
    return std::string(1, kScopes[random.between(0, static_cast<int>(sizeof kScopes) - 1)]);
}

std::string randomRecordBytes(Random &random)
{
    return fieldBytes(random, kTitleWidth) + scopeByte(random) + fieldBytes(random, kBodyWidth);
}

int trailingPieceLength(Random &random)
{
    // Lengths tried on purpose, in two of nine calls (2/3 times 1/3), since an even draw over the
    // whole record would seldom hit them.
    static const int kBoundaries[] = {1, 100, 101, 102, 5050, 5051, 5052, 10100};
    if (random.oneIn(3))
        return 0;
    if (random.oneIn(3))
        return kBoundaries[random.between(0, static_cast<int>(std::size(kBoundaries)) - 1)];
    // Stops one byte short of a full record, so the piece stays a partial one.
    return random.between(1, kRecordLength - 1);
}

// Text a user might type or paste, including what the code page cannot hold.
std::string randomText(Random &random, int maxPieces)
{
    static const char *const kPieces[] = {
        "a", "Z",  "0", " ", "\r\n", "\t",           "中",           "文",           "笔记",
        "€", "　", "😀", "é", "ß",    "\xEF\x9E\x81", "\xEF\x9F\xBF", "\xEE\x80\x80", "Sub Main()",
        "¥", "—",  "·",
    };
    std::string text;
    const int pieces = random.between(0, maxPieces);
    for (int i = 0; i < pieces; ++i)
        text += kPieces[random.between(0, static_cast<int>(std::size(kPieces)) - 1)];
    return text;
}

// Piece counts vary widely, down to none at all, so empty and very long fields both occur.
// encodeRecord has to turn each such note into exactly kRecordLength bytes, which appendOne
// asserts.
Note randomNote(Random &random)
{
    Note note;
    note.title = randomText(random, random.oneIn(4) ? 120 : 30);
    note.scope = random.oneIn(8) ? randomText(random, 2) : std::to_string(random.between(0, 2));
    note.body = randomText(random, random.oneIn(4) ? 6000 : 300);
    return note;
}

// One record as the store sees it: a counted short last record padded
// with spaces.
std::vector<std::string> countedRecords(const std::string &file)
{
    std::vector<std::string> records;
    // countRecords decides whether a short trailing piece is a record. A piece it does not count
    // is missing from this list, and so from everything the test expects of the file.
    const std::int64_t count = RecordFormat::countRecords(static_cast<std::int64_t>(file.size()));
    for (std::int64_t n = 1; n <= count; ++n) {
        const auto offset = static_cast<std::size_t>(RecordFormat::recordOffset(static_cast<int>(n)));
        records.push_back(padWithSpaces(file.substr(offset, kRecordLength), kRecordLength));
    }
    return records;
}

// One damaged file and the changes made to it. m_records is the model: it is filled from the raw
// bytes, changed alongside the store, and compared with the whole file after each change. The
// folder is held by reference and must outlive the case.
class FuzzCase
{
public:
    FuzzCase(std::uint64_t seed, const TemporaryFolder &folder)
        : m_random(seed)
        , m_folder(folder)
        , m_notes(folder.notesPath())
    {}

    void run()
    {
        writeDamagedFile();
        const StoreError opened = m_notes.open();
        ASSERT_FALSE(opened) << "open refused a file of " << m_file.size() << " bytes";
        // The checks below use m_records and store numbers side by side, so they make sense only
        // when both counts agree.
        ASSERT_EQ(m_notes.count(), static_cast<int>(m_records.size()));
        checkTitles();
        checkEveryRecordReads();
        // Both orders matter. Appending first meets the trailing piece just as the damaged file
        // left it, and gives deleteOne a record even when the file had none; deleting first makes
        // the append work on a file the store has rewritten or left alone.
        if (m_random.oneIn(2)) {
            deleteOne();
            appendOne();
        } else {
            appendOne();
            deleteOne();
        }
    }

private:
    void writeDamagedFile()
    {
        // With no whole record (one in six) and no trailing piece (one in three), about one case
        // in eighteen starts from an empty file.
        const int whole = m_random.oneIn(6) ? 0 : m_random.between(1, 5);
        for (int i = 0; i < whole; ++i)
            m_file += randomRecordBytes(m_random);
        m_file += randomRecordBytes(m_random).substr(0, static_cast<std::size_t>(trailingPieceLength(m_random)));
        writeFileBytes(m_folder.notesPath(), m_file);
        m_records = countedRecords(m_file);
    }

    void checkTitles()
    {
        const int count = m_notes.count();
        // On an empty store the count test keeps between from getting an empty range. The request
        // is then titles 1 to 0, which must succeed without one callback, leaving expectedNumber
        // at 1, equal to last + 1.
        const int first = count > 0 && m_random.oneIn(3) ? m_random.between(1, count) : 1;
        const int last = count > 0 && m_random.oneIn(3) ? m_random.between(first, count) : count;
        int expectedNumber = first;
        const StoreError listed = m_notes.readTitles(first, last, [&](int n, const std::string &title) {
            EXPECT_EQ(n, expectedNumber++);
            EXPECT_TRUE(TestSupport::isWellFormedUtf8(title)) << "title " << n;
            // Guards the index below against a wrong number from the store. Inside the lambda
            // ASSERT_TRUE leaves only this callback, so the listing goes on.
            ASSERT_TRUE(n >= 1 && n <= static_cast<int>(m_records.size())) << "title number " << n;
            EXPECT_EQ(RecordFormat::encodeField(title, kTitleWidth),
                      m_records[static_cast<std::size_t>(n - 1)].substr(0, kTitleWidth))
                << "title " << n << " does not survive a round trip";
        });
        EXPECT_FALSE(listed);
        // The callback sees gaps and wrong order, but titles missing at the end show only here.
        EXPECT_EQ(expectedNumber, last + 1) << "readTitles skipped titles";
    }

    void checkEveryRecordReads()
    {
        for (std::size_t i = 0; i < m_records.size(); ++i) {
            Note note;
            ASSERT_FALSE(m_notes.read(static_cast<int>(i + 1), &note)) << "read(" << i + 1 << ")";
            checkFieldRoundTrip(note.title, i, 0, kTitleWidth, "title");
            checkFieldRoundTrip(note.scope, i, kTitleWidth, kScopeWidth, "scope");
            checkFieldRoundTrip(note.body, i, kTitleWidth + kScopeWidth, kBodyWidth, "body");
        }
    }

    // The fields read are the decoded bytes of the record: encoding them
    // again must give back those bytes exactly, whatever they were.
    void checkFieldRoundTrip(const std::string &decoded, std::size_t index, int offset, int width, const char *field)
    {
        const std::string bytes =
            m_records[index].substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(width));
        EXPECT_TRUE(TestSupport::isWellFormedUtf8(decoded)) << field << " of record " << index + 1 << " is not UTF-8";
        const std::string encoded = RecordFormat::encodeField(decoded, width);
        // Compared with == inside EXPECT_TRUE so that a failure prints the first difference, not
        // two whole fields of raw bytes.
        EXPECT_TRUE(encoded == bytes) << field << " of record " << index + 1
                                      << " does not survive a round trip: " << firstDifference(encoded, bytes);
    }

    void deleteOne()
    {
        if (m_records.empty())
            return;
        const int n = m_random.between(1, static_cast<int>(m_records.size()));
        ASSERT_FALSE(m_notes.remove(n)) << "remove(" << n << ")";
        // Record numbers start at 1, vector positions at 0.
        m_records.erase(m_records.begin() + (n - 1));
        EXPECT_EQ(m_notes.count(), static_cast<int>(m_records.size()));
        const std::optional<std::string> file = readFileBytes(m_folder.notesPath());
        // The expected bytes come from m_records alone, where a counted short last record is
        // already padded and an uncounted piece does not appear. A file that cannot be read gives
        // an empty optional, which equals no string and so fails too.
        EXPECT_TRUE(file == joinRecords(m_records))
            << "remove(" << n
            << ") changed the bytes of other records: " << firstDifference(file, joinRecords(m_records));
    }

    void appendOne()
    {
        const Note note = randomNote(m_random);
        // The note may hold characters the code page lacks, so its encoded form, not its text, is
        // what the file and the read back are measured against.
        const std::string expected = RecordFormat::encodeRecord(note);
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(kRecordLength));
        ASSERT_FALSE(m_notes.append(note));
        m_records.push_back(expected);
        EXPECT_EQ(m_notes.count(), static_cast<int>(m_records.size()));
        const std::optional<std::string> file = readFileBytes(m_folder.notesPath());
        EXPECT_TRUE(file == joinRecords(m_records))
            << "append changed other records or wrote elsewhere: " << firstDifference(file, joinRecords(m_records));
        Note appended;
        ASSERT_FALSE(m_notes.read(m_notes.count(), &appended));
        const std::string readBack = RecordFormat::encodeRecord(appended);
        EXPECT_TRUE(readBack == expected)
            << "the appended record reads back otherwise: " << firstDifference(readBack, expected);
    }

    Random m_random;
    const TemporaryFolder &m_folder;
    NoteFile m_notes;
    std::string m_file;
    std::vector<std::string> m_records;
};

TEST(FuzzNoteFile, DamagedFilesOpenListReadDeleteAndAppendSafely)
{
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t firstSeed = static_cast<std::uint64_t>(
        environmentNumber("KODRELL_FUZZ_SEED", static_cast<std::int64_t>(now.time_since_epoch().count() % 1000000007)));
    const std::int64_t maxCases = environmentNumber("KODRELL_FUZZ_CASES", 0);
    const auto deadline = now + std::chrono::seconds(environmentNumber("KODRELL_FUZZ_SECONDS", 20));
    std::cout << "[ reliability ] fuzz: first seed " << firstSeed << std::endl;

    TemporaryFolder folder("fuzz");
    std::int64_t cases = 0;
    while ((maxCases == 0 || cases < maxCases) && std::chrono::steady_clock::now() < deadline) {
        // Seeds run on from the first: from 100, the seventh case has seed 106. Starting there
        // with a limit of one case therefore repeats that case alone.
        const std::uint64_t seed = firstSeed + static_cast<std::uint64_t>(cases);
        folder.clear();
        // The case is a temporary, so its NoteFile is destroyed at the end of this statement,
        // before the next round clears the folder.
        FuzzCase(seed, folder).run();
        ++cases;
        // A failed ASSERT in the case only returns from the method it stands in, so the loop has
        // to ask. Stopping at the first failure keeps the printed seed that of the failing case.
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
