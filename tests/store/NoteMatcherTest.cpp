// Finding text in notes: a table of queries against a small file, and the
// search over the file's bytes compared with searching the decoded text of
// every note on random files full of double-byte characters, undecodable
// bytes and stray line-break bytes.
#include "NoteMatcher.h"
#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

namespace {

// The UTF-8 text of the raw-byte character that stands for `byte`.
std::string Raw(unsigned char byte)
{
    // The sum has to lie between 0800 and FFFF, because the three lines below write the three-byte
    // form of UTF-8: the top 4 bits, then 6, then 6.
    const char32_t cp = RecordFormat::kRawByteBase + byte;
    std::string out;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return out;
}

// The width given to encodeField is the encoded length of the text itself, so the result can be
// joined directly to other bytes and Record does the padding.
std::string Cp936(const std::string &utf8)
{
    return RecordFormat::encodeField(utf8, static_cast<int>(RecordFormat::ansiLength(utf8)));
}

// A record from the bytes of its title and body, padded with spaces.
std::string Record(const std::string &titleBytes, const std::string &bodyBytes, char scope = '0')
{
    // Text that is too long is cut at the byte width, even inside a double-byte character, and
    // shorter text is filled up, so the scope byte stands at offset kTitleWidth.
    std::string title = titleBytes.substr(0, kTitleWidth);
    title.resize(kTitleWidth, ' ');
    std::string body = bodyBytes.substr(0, kBodyWidth);
    body.resize(kBodyWidth, ' ');
    return title + scope + body;
}

// Meant for UTF-8 text, where every byte of a multi-byte character is 80 or above and stays
// untouched. On code page 936 bytes it would also change trail bytes: 81 51 would become 81 71,
// another character.
std::string FoldAscii(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A note as the main window shows it.
struct ShownNote {
    std::string title;
    std::string body; // LF line breaks
};

// The position in the result carries the note's number: entry i is note i + 1. Spaces are trimmed
// after decoding, and CR LF pairs become LF last.
std::vector<ShownNote> ShowNotes(const std::string &records)
{
    std::vector<ShownNote> notes;
    for (std::size_t start = 0; start < records.size(); start += kRecordLength) {
        // substr stops at the end of the data, so a short last record is decoded from the bytes
        // that are there.
        const Note note = RecordFormat::decodeRecord(std::string_view(records).substr(start, kRecordLength));
        notes.push_back(
            {RecordFormat::trimSpaces(note.title), RecordFormat::crLfToLf(RecordFormat::trimSpaces(note.body))});
    }
    return notes;
}

// The slow definition: look for the query in the decoded text of every
// note, line by line.
std::vector<FoundNote> FindInShownNotes(const std::vector<ShownNote> &notes, const std::string &query,
                                        bool caseSensitive)
{
    std::vector<FoundNote> found;
    // An empty query has to be refused here, since find would report it at position 0 of each
    // note. Queries holding a real CR or LF are refused too, while lone ones, shown as raw-byte
    // characters, are allowed.
    if (query.empty() || !RecordFormat::isEncodable(query) || query.find_first_of("\r\n") != std::string::npos)
        return found;
    auto fold = [&](const std::string &s) { return caseSensitive ? s : FoldAscii(s); };
    const std::string wanted = fold(query);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const bool inTitle = fold(notes[i].title).find(wanted) != std::string::npos;
        std::string line;
        bool inBody = false;
        std::istringstream lines(notes[i].body);
        // The first line that matches ends the loop, and it is trimmed only after the comparison,
        // so spaces at its ends can still take part in a match. If only the title matches, line
        // stays empty.
        for (std::string each; !inBody && std::getline(lines, each);) {
            if (fold(each).find(wanted) != std::string::npos) {
                inBody = true;
                line = RecordFormat::trimSpaces(each);
            }
        }
        if (inTitle || inBody)
            found.push_back({static_cast<int>(i + 1), notes[i].title, line});
    }
    return found;
}

// Numbering starts at 1 to agree with FindInShownNotes, so that the two results can be compared
// directly.
std::vector<FoundNote> FindInBytes(const std::string &records, const std::string &query, bool caseSensitive)
{
    std::vector<FoundNote> found;
    NoteMatcher(query, caseSensitive).matchRecords(records, 1, found);
    return found;
}

std::string Hex(const std::string &bytes)
{
    std::string out;
    // Two digits, a space and the terminating zero fill the four bytes. The loop variable is
    // unsigned because a negative char would print as FFFFFFB0 and be cut short.
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

} // namespace

// GoogleTest finds this through argument-dependent lookup, which would not look inside an unnamed
// namespace, so it stands outside and the helpers around it do not.
void PrintTo(const FoundNote &note, std::ostream *out)
{
    *out << note.number << " [" << note.title << "] [" << note.line << "]";
}

namespace {

std::string Describe(const std::vector<FoundNote> &notes)
{
    std::string out;
    for (const FoundNote &n : notes)
        out += std::to_string(n.number) + " [" + n.title + "] [" + n.line + "]\n";
    return out.empty() ? "(none)\n" : out;
}

// The trail bytes 51 and 71 differ just as 'Q' and 'q' do, so folding case byte by byte would make
// these two characters equal.
const std::string kTrailQ = "\x81\x51";      // a double-byte character whose trail byte is 'Q'
const std::string kTrailLowerQ = "\x81\x71"; // and one whose trail byte is 'q'

// The small file of the table below.
std::string FixtureFile()
{
    // With scope '1' and a body starting with "CD", the record's bytes run "AB1CD" across the
    // border. The table checks that neither this nor "ABCD" is found.
    const std::string title99 = std::string(98, 'x') + "AB"; // fills the title: no space before the scope byte
    // In note 5 the final B0 is followed by padding. A space, 20, cannot be a trail byte, so B0
    // remains a lone lead byte.
    return Record("Open File", "Dim s As String\r\n  Open App.Path For Binary As #1  \r\nClose #1") // 1
        + Record(Cp936("读取文件"), Cp936("' 读出文件的全部内容") + "\r\nGet #1, , Buffer")         // 2
        + Record(title99, "CD and more", '1')                                                       // 3
        + Record(kTrailQ + kTrailLowerQ, Cp936("啊啊") + " tail")                                   // 4
        + Record("  Padded  ", "x\xFFy\r\nlone\rcr and lone\nlf\r\nlead at end \xB0")               // 5
        + Record("Tabs\tand  two spaces", Cp936("first\r\nsecond line Ｆｕｌｌ\r\n\r\nlast"));      // 6
}

// found is what both searches must return, so a row tests the slow definition as well as
// NoteMatcher.
struct QueryCase {
    const char *name;
    std::string query;
    bool caseSensitive;
    std::vector<FoundNote> found;
};

const std::string kTitle2 = "读取文件";
const std::string kTitle3 = std::string(98, 'x') + "AB";

} // namespace

TEST(NoteMatcher, QueryTable)
{
    const std::string file = FixtureFile();
    const std::vector<ShownNote> shown = ShowNotes(file);
    const std::string title4 = RecordFormat::decodeField(kTrailQ + kTrailLowerQ);
    // Two characters of three UTF-8 bytes each make 6. Had the lead bytes been undecodable, the
    // size would be 3 + 1 + 3 + 1 = 8 and the 'Q' rows would prove nothing.
    ASSERT_EQ(title4.size(), 6u) << "81 51 and 81 71 are double-byte characters";
    const std::string pairInside = RecordFormat::decodeField("\xA1\xB0"); // inside B0 A1 B0 A1
    // A1 B0 must be one real character of three bytes; as two raw-byte characters it would take
    // six. It lies in the bytes of note 4 but begins at a trail byte, so it must not be found.
    ASSERT_EQ(pairInside.size(), 3u);
    // The line expected is the first one that matches. For "a" without case, note 6 matches by
    // "Tabs" in its title, and its body lines "first", "second line Ｆｕｌｌ" and the blank one are
    // passed over before "last". Note 2 has no such letter and is absent.
    const QueryCase cases[] = {
        {"ASCII, either case", "open", false, {{1, "Open File", "Open App.Path For Binary As #1"}}},
        {"ASCII, case kept", "open", true, {}},
        {"ASCII, case kept, matching", "Open", true, {{1, "Open File", "Open App.Path For Binary As #1"}}},
        {"in the title only", "File", true, {{1, "Open File", ""}}},
        {"Chinese in title and body", "文件", false, {{2, kTitle2, "' 读出文件的全部内容"}}},
        {"Chinese in the body only", "全部", true, {{2, kTitle2, "' 读出文件的全部内容"}}},
        {"across the title and body border", "ABCD", false, {}},
        {"across the border, scope byte included", "AB1CD", false, {}},
        {"end of a full title", "xAB", true, {{3, kTitle3, ""}}},
        {"trail byte 'Q' is no letter", "Q", true, {}},
        {"trail byte 'q' is no letter", "q", false, {}},
        {"a letter in either case",
         "a",
         false,
         {{1, "Open File", "Dim s As String"},
          {3, kTitle3, "CD and more"},
          {4, title4, "啊啊 tail"},
          {5, "Padded", "lone" + Raw(0x0D) + "cr and lone" + Raw(0x0A) + "lf"},
          {6, "Tabs\tand  two spaces", "last"}}},
        {"double-byte character whose trail is 'A'", title4.substr(0, 3), true, {{4, title4, ""}}},
        {"pair across two characters", pairInside, true, {}},
        {"undecodable byte", "x" + Raw(0xFF) + "y", true, {{5, "Padded", "x" + Raw(0xFF) + "y"}}},
        {"lone lead byte at the end", Raw(0xB0), true, {{5, "Padded", "lead at end " + Raw(0xB0)}}},
        {"lone CR", Raw(0x0D) + "cr", true, {{5, "Padded", "lone" + Raw(0x0D) + "cr and lone" + Raw(0x0A) + "lf"}}},
        {"CR of a CR LF is a line break", "y" + Raw(0x0D), true, {}},
        {"a line break in the query", "first\nsecond", true, {}},
        {"across a line break", "firstsecond", true, {}},
        {"raw byte of a decodable byte", Raw('x'), true, {}},
        {"trimmed spaces are gone", "Padded ", true, {}},
        {"inner spaces stay", "and  two", true, {{6, "Tabs\tand  two spaces", ""}}},
        {"tab", "s\ta", false, {{6, "Tabs\tand  two spaces", ""}}},
        {"full-width letters do not fold", "ｆｕｌｌ", false, {}},
        {"full-width letters match exactly", "Ｆｕｌｌ", false, {{6, "Tabs\tand  two spaces", "second line Ｆｕｌｌ"}}},
        {"longer than any note", std::string(kBodyWidth + 1, 'x'), false, {}},
        {"more than the title holds", std::string(99, 'x'), false, {}},
        {"empty", "", false, {}},
        {"not in code page 936", "open\xF0\x9F\x98\x80", false, {}},
        {"invalid UTF-8", "open\xC3", false, {}},
    };
    for (const QueryCase &c : cases) {
        // EXPECT lets the remaining rows run after a failure, and the row's name tells which one
        // failed.
        EXPECT_EQ(FindInBytes(file, c.query, c.caseSensitive), c.found)
            << c.name << "\nfound:\n"
            << Describe(FindInBytes(file, c.query, c.caseSensitive));
        EXPECT_EQ(FindInShownNotes(shown, c.query, c.caseSensitive), c.found) << c.name << " (decoded)";
    }
}

TEST(NoteMatcher, ShortLastRecordReadsAsPadded)
{
    const std::string whole = Record("t", std::string(6000, 'q') + "needle");
    // The copy ends right after "nee", so "needle" could be found only by reading beyond the
    // record given.
    const std::string piece = whole.substr(0, kTitleWidth + 1 + 6003); // "nee" of "needle" only
    NoteMatcher matcher("qne", true);
    // "qne" joins the last of the 6000 q's to the cut word. The assertion has to come before the
    // result is dereferenced, and the second call needs the matcher to be reusable.
    ASSERT_TRUE(matcher.matchRecord(piece, 7));
    EXPECT_EQ(matcher.matchRecord(piece, 7)->number, 7);
    EXPECT_FALSE(NoteMatcher("needle", true).matchRecord(piece, 7));
    std::vector<FoundNote> found;
    // A full record comes first, so the short one has to be reached by stepping kRecordLength and
    // numbered 2.
    NoteMatcher("nee", true).matchRecords(Record("a", "nee") + piece, 1, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].number, 2);
}

namespace {

// Bytes that make decoding hard: double-byte characters (valid or not),
// lone lead bytes, 0x80, 0xFF, CR and LF alone or paired, letters of both
// cases that are also trail bytes, spaces.
std::string RandomText(std::mt19937 &rng, std::size_t length)
{
    std::string out;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // A step may add two bytes and overshoot by one. The resize at the end then cuts, possibly
    // leaving half a character or half a CR LF.
    while (out.size() < length) {
        switch (pick(12)) {
        case 0:
        case 1:
        case 2:
            // Leads B0 to B7 and trails A1 to A6 give just 48 characters. Two in a row, such as B0
            // A1 B0 A1, also contain A1 B0, which is a different character at a false start.
            out += static_cast<char>(0xB0 + pick(8)); // a few common leads, many repeats
            out += static_cast<char>(0xA1 + pick(6));
            break;
        case 3:
            // Leads run from 81 to FE and trails from 40 to FE. The trail range includes 7F, which
            // forms no valid pair.
            out += static_cast<char>(0x81 + pick(126));
            out += static_cast<char>(0x40 + pick(0xBF));
            break;
        case 4:
            // The byte added next decides: 'a' can complete a pair, a space or CR cannot.
            out += static_cast<char>(0x81 + pick(126)); // perhaps a lone lead
            break;
        case 5: out += "\x80\xFF"[pick(2)]; break;
        case 6: out += "\r\n"[pick(2)]; break;
        case 7: out += "\r\n"; break;
        case 8: out += ' '; break;
        // '@' and '`' stand just before 'A' and 'a' and differ by the same 20 hex, so folding that
        // merely flips this bit would wrongly equate them.
        default: out += "aAbB@`"[pick(6)]; break;
        }
    }
    out.resize(length);
    return out;
}

std::string RandomRecord(std::mt19937 &rng)
{
    // Half of the titles fill the field, leaving no padding between the text and the scope byte.
    const std::size_t titleLength = rng() % 2 ? kTitleWidth : rng() % kTitleWidth;
    const std::size_t bodyLength = rng() % 8 == 0 ? kBodyWidth : rng() % 300;
    const std::string leading(rng() % 3, ' ');
    // The scope byte may be B0, a lead byte that would swallow the first byte of the body if a
    // record were decoded as one run.
    return Record(leading + RandomText(rng, titleLength), leading + RandomText(rng, bodyLength), "01 \xB0"[rng() % 4]);
}

// Whole characters of a note's shown text, or a slice of its bytes read as
// text, which may begin or end inside a double-byte character.
std::string RandomQuery(std::mt19937 &rng, const std::string &records)
{
    // The division counts full records only, so a short last record is not picked and the field
    // below has its whole width.
    const std::size_t record = rng() % (records.size() / kRecordLength);
    const std::string_view bytes = std::string_view(records).substr(record * kRecordLength, kRecordLength);
    const bool inTitle = rng() % 3 == 0;
    const std::string_view field = inTitle ? bytes.substr(0, kTitleWidth) : bytes.substr(kTitleWidth + 1, 300);
    const std::size_t from = rng() % field.size();
    // One to six bytes, fewer at the end of the field. A slice starting on a trail byte can decode
    // to characters that the note does not show.
    const std::string_view slice = field.substr(from, 1 + rng() % 6);
    std::string query;
    if (rng() % 2) {
        query = RecordFormat::crLfToLf(RecordFormat::decodeField(slice));
        // Line breaks are dropped because both searches refuse them. This may join the ends of two
        // lines, or leave the query empty, for which both must find nothing.
        query.erase(std::remove(query.begin(), query.end(), '\n'), query.end());
    } else {
        std::string text = RecordFormat::decodeField(field);
        text = RecordFormat::crLfToLf(text);
        // a run of whole characters, at character starts
        std::vector<std::size_t> starts;
        // In UTF-8 the bytes 80 to BF continue a character, so the other bytes mark the starts.
        for (std::size_t i = 0; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                starts.push_back(i);
        const std::size_t a = starts[rng() % starts.size()];
        const std::size_t b = std::min(text.size(), a + 1 + rng() % 12);
        std::size_t end = b;
        // Moves the end on to the next character start. With three-byte characters, a = 0 and b =
        // 4, the end goes to 6 and the query holds two whole characters.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        query = text.substr(a, end - a);
        query.erase(std::remove(query.begin(), query.end(), '\n'), query.end());
    }
    // Flips the case of about a third of the ASCII letters, so that searches with and without case
    // can give different results.
    for (char &c : query)
        if (rng() % 3 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            c = static_cast<char>(c ^ 0x20);
    return query;
}

} // namespace

TEST(NoteMatcher, ByteSearchFindsWhatTheDecodedTextHolds)
{
    int misalignedByteHits = 0; // queries whose bytes stand in a note that does not hold them
    // 60 files with 60 queries each make 3600 comparisons. The seed printed on failure tells which
    // file to repeat.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        std::string records;
        const int count = 4 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i)
            records += RandomRecord(rng);
        // Every third file loses a third of a record at its end, so both searches also meet a last
        // record with part of its body gone.
        if (seed % 3 == 0)
            records.resize(records.size() - kRecordLength / 3); // a short last record
        const std::vector<ShownNote> shown = ShowNotes(records);
        for (int q = 0; q < 60; ++q) {
            const std::string query = RandomQuery(rng, records);
            const bool caseSensitive = rng() % 2;
            const auto expected = FindInShownNotes(shown, query, caseSensitive);
            const auto found = FindInBytes(records, query, caseSensitive);
            // Stops at the first difference. The query is printed as hex because it may hold
            // characters that do not display.
            ASSERT_EQ(found, expected) << "seed " << seed << ", query " << Hex(Cp936(query))
                                       << (caseSensitive ? "(case kept)" : "(either case)") << "\nexpected:\n"
                                       << Describe(expected) << "found:\n"
                                       << Describe(found);
            const std::string bytes = Cp936(query);
            // Counts queries that a plain byte search would report although no note shows them,
            // for instance across a field border or from the middle of a character.
            if (!bytes.empty() && records.find(bytes) != std::string::npos && expected.empty())
                ++misalignedByteHits;
        }
    }
    // Guards the test data itself: if RandomText or RandomQuery is changed so that such queries
    // become rare, this fails even though the two searches still agree.
    EXPECT_GT(misalignedByteHits, 50) << "the random files should trap a search that ignores characters";
}
