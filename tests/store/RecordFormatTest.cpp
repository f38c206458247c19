// The record format: the count rule, the field encoding in code page 936,
// the record codec, the scope labels and the text helpers.
#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace RecordFormat;

namespace {

std::string repeated(const std::string &s, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += s;
    return out;
}

// The UTF-8 text of the raw-byte code point that stands for `byte`.
std::string rawChar(unsigned char byte)
{
    // The three-byte form used below is right only for code points from 0x0800 to 0xFFFF: 4 bits
    // go into the first byte and 6 into each of the others.
    const char32_t cp = kRawByteBase + byte;
    std::string out;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return out;
}

// Three bytes in UTF-8 but two in the file, so a width measured in the wrong encoding shows up in
// the tables.
const std::string kZhong = "中"; // D6 D0 in code page 936
const std::string kZhongBytes = "\xD6\xD0";

} // namespace

TEST(countRecords, RoundsToNearestRecord)
{
    // Half a record is 5050.5 bytes, so a remainder of 5050 is dropped and one of 5051 counts as a
    // record.
    const struct {
        std::int64_t length;
        std::int64_t count;
    } cases[] = {
        {0, 0},
        {5050, 0},
        {5051, 1},
        {10101, 1},
        {10101 + 5050, 1},
        {10101 + 5051, 2},
        {20202, 2},
        {std::int64_t(32767) * 10101 + 5050, 32767},
        {std::int64_t(32767) * 10101 + 5051, 32768}, // not clamped: opening refuses it
    };
    for (const auto &c : cases)
        EXPECT_EQ(countRecords(c.length), c.count) << "length " << c.length;
    // Records are numbered from 1, so record n starts at (n - 1) * 10101.
    EXPECT_EQ(recordOffset(1), 0);
    EXPECT_EQ(recordOffset(3), 20202);
}

TEST(encodeField, Table)
{
    // Widths count code page bytes, not characters. "a" and 50 double-byte characters need 101
    // bytes, so in a field of 100 the last character is dropped whole and a space fills byte 100.
    // Some literals are split because a \x escape would otherwise take the following letter as
    // another hex digit.
    const struct {
        const char *name;
        std::string text;
        int width;
        std::string bytes;
    } cases[] = {
        {"100 ASCII fill the field", repeated("x", 100), 100, repeated("x", 100)},
        {"101 ASCII are cut to 100", repeated("x", 100) + "y", 100, repeated("x", 100)},
        {"60 double-byte keep 50", repeated(kZhong, 60), 100, repeated(kZhongBytes, 50)},
        {"straddling double-byte left out whole", "a" + repeated(kZhong, 50), 100,
         "a" + repeated(kZhongBytes, 49) + " "},
        {"straddling in a 1-byte field", kZhong, 1, " "},
        {"padded with spaces", "ab", 5, "ab   "},
        {"empty title", "", 100, repeated(" ", 100)},
        {"empty scope", "", 1, " "},
        {"empty body", "", 10000, repeated(" ", 10000)},
        {"emoji is ?",
         "a\xF0\x9F\x98\x80"
         "b",
         4, "a?b "},
        {"invalid UTF-8 is ?", "a\xC3", 3, "a? "},
        {"euro is 0x80", "€", 1, "\x80"},
        {"full-width digit", "１", 2, "\xA3\xB1"},
        {"zero bytes kept", std::string("a\0b", 3), 4, std::string("a\0b ", 4)},
        {"raw 0xFF", rawChar(0xFF), 2, "\xFF "},
        {"raw lone lead byte", "ab" + rawChar(0x81), 3, "ab\x81"},
        {"raw lead before ASCII stays one byte", rawChar(0xD6) + "A" + kZhong, 3,
         "\xD6"
         "A "},
        {"CR LF stored as is", "a\r\nb", 4, "a\r\nb"},
    };
    for (const auto &c : cases) {
        const std::string got = encodeField(c.text, c.width);
        EXPECT_EQ(got, c.bytes) << c.name;
        EXPECT_EQ(got.size(), static_cast<std::size_t>(c.width)) << c.name;
    }
}

TEST(decodeField, Table)
{
    // A byte that starts no valid pair becomes a raw-byte character on its own, and the byte after
    // it is decoded afresh: A1 40 gives raw A1 and then "@".
    const struct {
        const char *name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ASCII with filler", "ab  ", "ab  "},
        {"double-byte", kZhongBytes + " ", kZhong + " "},
        {"0x80 is the euro", "\x80", "€"},
        {"0xFF is raw", "a\xFF", "a" + rawChar(0xFF)},
        {"lone lead byte at the end", "ab\xD6", "ab" + rawChar(0xD6)},
        {"undefined pair", "\xA1\x40", rawChar(0xA1) + "@"},
        {"four-byte GB18030 start", "\x81\x30\x81\x30", rawChar(0x81) + "0" + rawChar(0x81) + "0"},
        {"zero bytes", std::string("\0\0 ", 3), std::string("\0\0 ", 3)},
        {"full-width zero", "\xA3\xB0", "０"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeField(c.bytes), c.text) << c.name;
}

// Decode then encode gives back every byte sequence: all single bytes, all
// pairs, and a long pseudo-random field.
TEST(decodeField, RoundTripIsIdentityOnBytes)
{
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        // Text read from a file must encode to the same bytes, or saving an untouched note would
        // alter it. ASSERT stops at the first bad value instead of reporting thousands.
        ASSERT_EQ(encodeField(decodeField(one), 1), one) << "byte " << a;
        for (int b = 0; b < 256; ++b) {
            std::string two = one;
            two += static_cast<char>(b);
            ASSERT_EQ(encodeField(decodeField(two), 2), two) << "bytes " << a << " " << b;
        }
    }
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    std::string body(10000, ' ');
    for (char &c : body) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(seed >> 16);
    }
    // In a long field, where a pair begins depends on the bytes before it, which the short cases
    // above cannot exercise.
    EXPECT_EQ(encodeField(decodeField(body), 10000), body);
}

// A record is the three fields side by side; decoding gives back the note
// that encoded it, and a record cut short reads as if padded with spaces.
TEST(encodeRecord, FieldsSideBySide)
{
    const Note note = {"标题", "2", "a\r\nb"};
    const std::string bytes = encodeRecord(note);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kRecordLength));
    EXPECT_EQ(bytes.substr(0, kTitleWidth), encodeField(note.title, kTitleWidth));
    EXPECT_EQ(bytes.substr(kTitleWidth, kScopeWidth), "2");
    EXPECT_EQ(bytes.substr(kTitleWidth + kScopeWidth), encodeField(note.body, kBodyWidth));

    const Note decoded = decodeRecord(bytes);
    // The title comes back with its filler: 标题 takes 4 bytes, so 96 spaces follow. The scope fills
    // its single byte and needs no trimming.
    EXPECT_EQ(trimSpaces(decoded.title), note.title);
    EXPECT_EQ(decoded.scope, note.scope);
    EXPECT_EQ(encodeRecord(decoded), bytes);

    // Three bytes of the title are 标 and the first half of 题. That half must survive as the same
    // byte and not turn into "?".
    const struct {
        const char *name;
        std::size_t kept;
    } cuts[] = {{"inside the body", 5051}, {"inside the title", 3}, {"nothing", 0}};
    for (const auto &cut : cuts) {
        const Note shortened = decodeRecord(std::string_view(bytes).substr(0, cut.kept));
        std::string padded = bytes.substr(0, cut.kept);
        padded.resize(kRecordLength, ' ');
        EXPECT_EQ(encodeRecord(shortened), padded) << cut.name;
    }
}

TEST(scopeLabel, OnlyTheThreeCodes)
{
    EXPECT_EQ(scopeLabel("0"), std::optional<std::string>("0-应用于全程模块或窗体"));
    EXPECT_EQ(scopeLabel("1"), std::optional<std::string>("1-仅应用于窗体"));
    EXPECT_EQ(scopeLabel("2"), std::optional<std::string>("2-仅应用于全程模块"));
    // "0 " is refused although it begins with a valid code, so the scope is compared exactly,
    // without trimming.
    for (const char *code : {"3", "a", " ", "", "0 "})
        EXPECT_FALSE(scopeLabel(code).has_value()) << "'" << code << "'";
    EXPECT_FALSE(scopeLabel(decodeField("\xA3\xB0")).has_value()); // full-width 0
    EXPECT_FALSE(scopeLabel(decodeField("\xFF")).has_value());     // not a character
}

TEST(TextHelpers, TrimLengthAndLineBreaks)
{
    // Only the ASCII space is trimmed, and only at the ends. Tabs, line breaks and zero bytes are
    // content and stay.
    EXPECT_EQ(trimSpaces("  title  "), "title");
    EXPECT_EQ(trimSpaces("   "), "");
    EXPECT_EQ(trimSpaces("\ttab\r\n"), "\ttab\r\n");
    EXPECT_EQ(trimSpaces("\u3000x\u3000"), "\u3000x\u3000"); // ideographic space stays
    EXPECT_EQ(trimSpaces(std::string(" \0 ", 3)), std::string("\0", 1));

    EXPECT_EQ(ansiLength("中a\r\n€"), 2 + 1 + 2 + 1);
    // One byte for the raw character and one for the emoji, the size of the "?" that encodeField
    // writes in its place.
    EXPECT_EQ(ansiLength(rawChar(0xFF) + "\xF0\x9F\x98\x80"), 2);
    EXPECT_TRUE(isEncodable("中€" + rawChar(0xFF)));
    EXPECT_FALSE(isEncodable("a\xF0\x9F\x98\x80"));
}

// A body from the file goes to the editing widgets and back unchanged,
// whatever line breaks another program wrote into it.
TEST(RecordFormatTest, LineBreaksSurviveTheWidgetsByteForByte)
{
    // A lone CR or LF is shown as a raw-byte character, which keeps it apart from a real line
    // break. Shown as a plain LF, "a\nb" would go back to the file as "a\r\nb". In "x\r\r\ny" the
    // second CR pairs with the LF and only the first is marked.
    const struct {
        std::string stored;
        std::string shown;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\nb", "a" + rawChar(0x0A) + "b"},
        {"a\rb", "a" + rawChar(0x0D) + "b"},
        {"x\r\r\ny", "x" + rawChar(0x0D) + "\ny"},
        {"\n\r", rawChar(0x0A) + rawChar(0x0D)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crLfToLf(c.stored), c.shown);
        // Compared as encoded bytes because the marked CR or LF is a different character from the
        // stored one but encodes to the same byte. A width of 20 leaves room for every case, so
        // nothing is cut.
        EXPECT_EQ(encodeField(lfToCrLf(crLfToLf(c.stored)), 20), encodeField(c.stored, 20));
    }
}
