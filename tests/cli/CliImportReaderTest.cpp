// The import's JSON reader: what it takes and reads to which document,
// and what it refuses, saying where and why.
#include "ImportDocument.h"

#include "FileBytes.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace Cli;

std::string exportOf(const std::string &notes)
{
    return "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [" + notes + "]}";
}

std::string note(const std::string &title)
{
    return "{\"title\": \"" + title + "\", \"scope\": \"1\", \"body\": \"b\"}";
}

std::string deep(int levels)
{
    return exportOf(note("t")).insert(1, "\"x\": " + std::string(levels, '[') + std::string(levels, ']') + ", ");
}

// A field as `kind` and value: S"text" (control bytes as \xNN), N7 or N-
// for a number that is no int, O for anything else; nothing when missing.
std::string shown(const JsonField &field)
{
    switch (field.kind) {
    case JsonField::Kind::Missing: return "";
    case JsonField::Kind::Other: return "O";
    case JsonField::Kind::Number: return field.integer ? "N" + std::to_string(*field.integer) : "N-";
    case JsonField::Kind::String: break;
    }
    std::string text = "S\"";
    for (const char c : field.text) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
        text += static_cast<unsigned char>(c) < 0x20 ? std::string(escaped) : std::string(1, c);
    }
    return text + "\"";
}

std::string shown(const JsonNote &note)
{
    if (!note.isObject)
        return "-";
    std::string text = "{";
    const std::pair<const char *, const JsonField *> fields[] = {
        {"title", &note.title},           {"scope", &note.scope},           {"body", &note.body},
        {"titleBytes", &note.titleBytes}, {"scopeBytes", &note.scopeBytes}, {"bodyBytes", &note.bodyBytes}};
    for (const auto &[name, field] : fields)
        if (field->kind != JsonField::Kind::Missing)
            text += std::string(text.size() > 1 ? " " : "") + name + "=" + shown(*field);
    return text + "}";
}

// The document the reader reads, on one line: the top and its notes.
// False with *fatal set when it refuses it.
bool readDocument(const ImportInput &input, std::string *document, Bilingual *fatal)
{
    std::vector<JsonNote> notes;
    ExportTop top;
    if (!readExport(input, [&](const JsonNote &n) { notes.push_back(n); return true; }, &top, fatal))
        return false;
    if (!top.isObject) {
        *document = "not an object";
        return true;
    }
    *document = "format=" + shown(top.format) + " version=" + shown(top.version);
    if (!top.notesIsArray) {
        *document += " no notes array";
        return true;
    }
    *document += " notes:";
    for (const JsonNote &n : notes)
        *document += " " + shown(n);
    return true;
}

// A note with a value nested `levels` deep; the note itself is the
// third level of its file.
std::string deepNote(int levels)
{
    return "{\"x\": " + std::string(levels, '[') + std::string(levels, ']') + ", \"title\": \"t\"}";
}

const std::string kPlainNote = "{title=S\"t\" scope=S\"1\" body=S\"b\"}";
const std::string kExportHead = "format=S\"kodrell-notes\" version=N1 notes:";

struct TakenCase {
    const char *name;
    std::string json;
    std::string document; // as shown()
};

class TakenJson : public ::testing::TestWithParam<TakenCase>
{};

TEST_P(TakenJson, readsToTheDocument)
{
    std::string document;
    Bilingual fatal;
    ASSERT_TRUE(readDocument(ImportInput(GetParam().json), &document, &fatal)) << fatal.english;
    EXPECT_EQ(document, GetParam().document);
}

const TakenCase kTaken[] = {
    {"plain", exportOf(note("t") + ", " + note("u")),
     kExportHead + " " + kPlainNote + " {title=S\"u\" scope=S\"1\" body=S\"b\"}"},
    {"noNotes", exportOf(""), kExportHead},
    {"escapes", exportOf(note("a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u4e2d")),
     kExportHead + " {title=S\"a\"\\/\\x08\\x0C\\x0A\\x0D\\x09Aé中\" scope=S\"1\" body=S\"b\"}"},
    {"surrogatePair", exportOf(note("\\ud83d\\ude00")), kExportHead + " {title=S\"😀\" scope=S\"1\" body=S\"b\"}"},
    {"escapedNul", exportOf(note("a\\u0000b")), kExportHead + " {title=S\"a\\x00b\" scope=S\"1\" body=S\"b\"}"},
    {"utf8Text", exportOf(note("中文 é €")), kExportHead + " {title=S\"中文 é €\" scope=S\"1\" body=S\"b\"}"},
    {"noncharacter", exportOf(note("\xEF\xBF\xBE")),
     kExportHead + " {title=S\"\xEF\xBF\xBE\" scope=S\"1\" body=S\"b\"}"},
    {"byteOrderMark", "\xEF\xBB\xBF" + exportOf(note("t")), kExportHead + " " + kPlainNote},
    {"spaceAround", " \r\n\t" + exportOf(note("t")) + "\n\r\t ", kExportHead + " " + kPlainNote},
    {"deepestNesting", deep(1023), kExportHead + " " + kPlainNote},
    {"deepestNestingInANote", exportOf(deepNote(1021)), kExportHead + " {title=S\"t\"}"},
    {"unknownKeysAndNestedLookAlikes",
     "{\"extras\": {\"notes\": [1], \"format\": 2}, \"format\": \"kodrell-notes\", \"version\": 1, "
     "\"notes\": [{\"title\": \"t\", \"extras\": {\"title\": \"no\", \"a\": [{\"body\": 1}]}, \"body\": \"b\", \"x\": "
     "null}]}",
     kExportHead + " {title=S\"t\" body=S\"b\"}"},
    {"notesThatAreNoObjects", exportOf("1, \"s\", null, true, [], [" + note("t") + "]"), kExportHead + " - - - - - -"},
    {"valuesOfOtherKinds",
     exportOf("{\"title\": true, \"scope\": null, \"body\": [], \"titleBytes\": {}, \"scopeBytes\": 1, \"bodyBytes\": "
              "false}"),
     kExportHead + " {title=O scope=O body=O titleBytes=O scopeBytes=N1 bodyBytes=O}"},
    {"numbersThatAreInts",
     exportOf(
         "{\"scope\": 1}, {\"scope\": -0}, {\"scope\": 2.0}, {\"scope\": 1e0}, {\"scope\": -1}, {\"scope\": 1E+2}, "
         "{\"scope\": 1.0000000000000001}, {\"scope\": 2147483647}, {\"scope\": -2147483648}"),
     kExportHead
         + " {scope=N1} {scope=N0} {scope=N2} {scope=N1} {scope=N-1} {scope=N100} {scope=N1} {scope=N2147483647}"
           " {scope=N-2147483648}"},
    {"numbersThatAreNoInts",
     exportOf("{\"scope\": 1.5}, {\"scope\": 2147483648}, {\"scope\": -2147483649}, {\"scope\": 9007199254740993}, "
              "{\"scope\": 18446744073709551615}, {\"scope\": 5e-324}"),
     kExportHead + " {scope=N-} {scope=N-} {scope=N-} {scope=N-} {scope=N-} {scope=N-}"},
    {"versionAsReal", "{\"format\": \"kodrell-notes\", \"version\": 1.0, \"notes\": []}", kExportHead},
    {"versionAsText", "{\"format\": \"kodrell-notes\", \"version\": \"1\", \"notes\": []}",
     "format=S\"kodrell-notes\" version=S\"1\" notes:"},
    {"topArray", "[1, 2]", "not an object"},
    {"topString", "\"kodrell-notes\"", "not an object"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, TakenJson, ::testing::ValuesIn(kTaken),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusedCase {
    const char *name;
    std::string json;
    std::string where;  // "line L, column C"
    std::string reason; // in English
};

class RefusedJson : public ::testing::TestWithParam<RefusedCase>
{};

TEST_P(RefusedJson, saysWhereAndWhy)
{
    std::string document;
    Bilingual fatal;
    ASSERT_FALSE(readDocument(ImportInput(GetParam().json), &document, &fatal));
    EXPECT_EQ(fatal.english, "malformed JSON at " + GetParam().where + " (" + GetParam().reason + ")");
    const std::size_t comma = GetParam().where.find(", column ");
    const std::string line = GetParam().where.substr(5, comma - 5);
    const std::string column = GetParam().where.substr(comma + 9);
    EXPECT_EQ(fatal.chinese.rfind("JSON 格式错误，位于第 " + line + " 行第 " + column + " 列（", 0), 0u)
        << fatal.chinese;
}

const std::string kHalfPair = "a \\u escape of half a surrogate pair";
const std::string kNotUtf8 = "bytes that are not UTF-8 in a string";
const std::string kControl = "an unknown escape or an unescaped control character in a string";
const std::string kOutOfRange = "a number past what a 64-bit integer or a double holds";

const RefusedCase kRefused[] = {
    {"loneHighSurrogate", exportOf(note("a\\ud83db")), "line 1, column 65", kHalfPair},
    {"loneLowSurrogate", exportOf(note("a\\ude00b")), "line 1, column 73", kHalfPair},
    {"highSurrogateThenLetterEscape", exportOf(note("\\ud83d\\u0041")), "line 1, column 64", kHalfPair},
    {"surrogateKey", "{\"format\": \"kodrell-notes\", \"\\udc00\": 1, \"version\": 1, \"notes\": []}",
     "line 1, column 37", kHalfPair},
    {"rawNulInString", exportOf(note(std::string("a\0b", 3))), "line 1, column 65", "a string is not closed"},
    {"rawNulAfter", exportOf("") + std::string(1, '\0'), "line 1, column 55", "a NUL byte"},
    {"rawNulBetweenValues", std::string("{\"format\": \"kodrell-notes\",\0 \"version\": 1, \"notes\": []}", 55),
     "line 1, column 28", "a key is missing"},
    {"rawNulBefore", std::string(1, '\0') + exportOf(""), "line 1, column 1", "no JSON in the file"},
    {"rawControlInString", exportOf(note("a\tb\x01")), "line 1, column 65", kControl},
    {"invalidUtf8",
     exportOf(note("a\xFF"
                   "b")),
     "line 1, column 65", kNotUtf8},
    {"overlongUtf8", exportOf(note("\xC0\x80")), "line 1, column 64", kNotUtf8},
    {"utf8Surrogate", exportOf(note("\xED\xA0\x80")), "line 1, column 64", kNotUtf8},
    {"utf8PastTheLastCodePoint", exportOf(note("\xF4\x90\x80\x80")), "line 1, column 64", kNotUtf8},
    {"truncatedUtf8", exportOf(note("\xE4\xB8")), "line 1, column 64", kNotUtf8},
    {"endsInsideAUtf8Sequence", "{\"notes\": [{\"title\": \"Su\xE6", "line 1, column 25", kNotUtf8},
    {"trailingGarbage", exportOf(note("t")) + " x", "line 1, column 97", "more follows the end of the JSON"},
    {"twoDocuments", exportOf(note("t")) + exportOf(note("t")), "line 1, column 96",
     "more follows the end of the JSON"},
    {"truncated", exportOf(note("t")).substr(0, 40), "line 1, column 41", "a comma or } is missing"},
    {"empty", "", "line 1, column 1", "no JSON in the file"},
    {"onlySpace", "  \n", "line 2, column 1", "no JSON in the file"},
    {"nestedTooDeep", deep(1024), "line 1, column 1031", "nested deeper than 1024 levels"},
    {"nestedFarTooDeep", deep(5000), "line 1, column 1031", "nested deeper than 1024 levels"},
    {"malformedValueOfAnotherKey",
     "{\"extras\": [1, tru], \"format\": \"kodrell-notes\", \"version\": 1, \"notes\": []}", "line 1, column 19",
     "not a JSON value"},
    {"colonAfterAValue", "{\"format\": \"kodrell-notes\": 1, \"version\": 1, \"notes\": []}", "line 1, column 27",
     "a comma or } is missing"},
    {"colonAndBracketAfterAValue", "{\"format\": \"kodrell-notes\": 1]}", "line 1, column 27",
     "a comma or } is missing"},
    {"bracketsThatDoNotPair", "{\"format\": {\"a\": 1], \"version\": 1, \"notes\": []}", "line 1, column 19",
     "a comma or } is missing"},
    {"notesWithoutACommaBetween", exportOf(note("t") + " " + note("u")), "line 1, column 95",
     "a comma or ] is missing"},
    {"nestedTooDeepInANote", exportOf(deepNote(1022)), "line 1, column 1081", "nested deeper than 1024 levels"},
    {"hugeNumber", exportOf("{\"scope\": 1e400}"), "line 1, column 63", "a number too large"},
    // A key twice leaves it open which one counts: refused, at the second.
    {"formatTwice", "{\"format\": \"x\", \"format\": \"kodrell-notes\", \"version\": 1, \"notes\": []}",
     "line 1, column 25", "the key “format” twice in one object"},
    {"notesTwice", "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [" + note("t") + "], \"notes\": {}}",
     "line 1, column 104", "the key “notes” twice in one object"},
    {"titleTwiceInANote", exportOf("{\"title\": 1, \"title\": \"t\"}"), "line 1, column 73",
     "the key “title” twice in one object"},
    {"hugeInteger", exportOf("{\"scope\": 99999999999999999999}"), "line 1, column 63", kOutOfRange},
    {"integerBelowTheLeast", exportOf("{\"scope\": -9223372036854775809}"), "line 1, column 63", kOutOfRange},
    {"numberWithoutFractionDigits", exportOf("{\"scope\": 1.}"), "line 1, column 65",
     "no digits after a decimal point"},
    {"numberWithoutIntegerPart", exportOf("{\"scope\": .5}"), "line 1, column 63", "not a JSON value"},
    {"numberWithLeadingZero", exportOf("{\"scope\": 01}"), "line 1, column 64", "a comma or } is missing"},
    {"numberWithoutExponentDigits", exportOf("{\"scope\": 1e}"), "line 1, column 65", "no digits in an exponent"},
    {"bareMinus", exportOf("{\"scope\": -}"), "line 1, column 64", "not a JSON value"},
    {"unknownEscape", exportOf(note("\\x")), "line 1, column 64", kControl},
    {"badUnicodeEscape", exportOf(note("\\u12g4")), "line 1, column 64", "a \\u escape without four hex digits"},
    {"singleQuotes", "{'format': 'kodrell-notes'}", "line 1, column 2", "a key is missing"},
    {"trailingComma", exportOf(note("t") + ","), "line 1, column 95", "not a JSON value"},
    {"literalInTheWrongCase", exportOf("{\"title\": True}"), "line 1, column 63", "not a JSON value"},
    {"multiline", "{\n  \"format\": \"kodrell-notes\",\n  \"notes\": [\n    {\"title\": \"中文\" \"body\"}\n  ]\n}",
     "line 4, column 20", "a comma or } is missing"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedJson, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LineAndColumn, CountsCharactersNotBytes)
{
    int line = 0;
    int column = 0;
    lineAndColumn(ImportInput("中文\nab中x"), 12, &line, &column);
    EXPECT_EQ(line, 2);
    EXPECT_EQ(column, 4);
    lineAndColumn(ImportInput("ab"), 99, &line, &column);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(column, 3);
}

// The file is read a piece at a time: a text that ends at, just before or
// just after the end of a piece, or spans several, reads the same.
class ImportFile : public ::testing::TestWithParam<std::size_t>
{};

TEST_P(ImportFile, isReadWholeWhateverItsLength)
{
    TestSupport::TemporaryFolder folder;
    std::string json = exportOf(note("t"));
    json.append(GetParam() - json.size(), ' ');
    TestSupport::writeFileBytes(folder.filePath("in.json"), json);
    ImportInput input;
    ASSERT_TRUE(input.open(folder.filePath("in.json")));
    std::string document;
    Bilingual fatal;
    ASSERT_TRUE(readDocument(input, &document, &fatal)) << fatal.english;
    EXPECT_EQ(document, kExportHead + " " + kPlainNote);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ImportFile, ::testing::Values(100, 65535, 65536, 65537, 200000));

// A pipe is read once, as it comes, and can then be read again.
TEST(ImportSource, isReadFromAPipe)
{
    TestSupport::TemporaryFolder folder;
    const std::string fifo = folder.filePath("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string json = exportOf(note("t") + ", " + note("u"));
    std::thread writer([&] { TestSupport::writeFileBytes(fifo, json); });
    ImportInput input;
    const bool opened = input.open(fifo);
    writer.join();
    ASSERT_TRUE(opened);
    for (int pass = 0; pass < 2; ++pass) {
        std::string document;
        Bilingual fatal;
        ASSERT_TRUE(readDocument(input, &document, &fatal)) << fatal.english;
        EXPECT_EQ(document, kExportHead + " " + kPlainNote + " {title=S\"u\" scope=S\"1\" body=S\"b\"}");
    }
}

// Writes `bytes` into a FIFO from a thread of its own, for as long as the
// reader takes them: a reader that stops early leaves the rest unwritten
// (EPIPE, SIGPIPE ignored meanwhile) rather than ending the test.
class FifoWriter
{
public:
    FifoWriter(const std::string &fifo, const std::string &bytes)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &m_previous);
        m_thread = std::thread([fifo, bytes] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
                const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (put <= 0)
                    break;
                done += static_cast<std::size_t>(put);
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~FifoWriter()
    {
        m_thread.join();
        ::sigaction(SIGPIPE, &m_previous, nullptr);
    }
    FifoWriter(const FifoWriter &) = delete;
    FifoWriter &operator=(const FifoWriter &) = delete;

private:
    struct sigaction m_previous {};
    std::thread m_thread;
};

// What ends the copy of a pipe (a NUL byte, a string too long) goes into
// the copy with it: the reader refuses the piped text as it refuses the
// same bytes in a file, at the same place.
struct PipedCase {
    const char *name;
    std::string json;
    const char *said; // in the refusal
};

class PipedInput : public ::testing::TestWithParam<PipedCase>
{};

TEST_P(PipedInput, isRefusedAsTheSameFileIs)
{
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.filePath("in.json"), GetParam().json);
    ImportInput file;
    ASSERT_TRUE(file.open(folder.filePath("in.json")));
    std::string document;
    Bilingual fromFile;
    ASSERT_FALSE(readDocument(file, &document, &fromFile));

    const std::string fifo = folder.filePath("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ImportInput piped;
    {
        const FifoWriter writer(fifo, GetParam().json);
        ASSERT_TRUE(piped.open(fifo));
    }
    Bilingual fromPipe;
    EXPECT_FALSE(readDocument(piped, &document, &fromPipe)) << document;
    EXPECT_NE(fromFile.english.find(GetParam().said), std::string::npos) << fromFile.english;
    EXPECT_EQ(fromPipe.english, fromFile.english);
    EXPECT_EQ(fromPipe.chinese, fromFile.chinese);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PipedInput,
    ::testing::Values(PipedCase{"nulAfterTheJson", exportOf(note("t")) + std::string(1, '\0') + "more", "a NUL byte"},
                      PipedCase{"nulInAString", exportOf(note(std::string("a\0b", 3))), "a string is not closed"},
                      PipedCase{"stringTooLong", exportOf(note(std::string(300 * 1024, 'a')) + ", " + note("t")),
                                "a string longer than 256 KiB at line 1, column 262209"},
                      PipedCase{"stringOneByteTooLong", exportOf(note(std::string(256 * 1024 + 1, 'a'))),
                                "a string longer than 256 KiB at line 1, column 262209"}),
    [](const auto &info) { return std::string(info.param.name); });

// A pipe is copied into a temporary file to be read again: where none can
// be made, the copy is what failed, not the reading of the input.
TEST(PipedInputCopy, FailsAsACopyWhereNoTemporaryFileCanBeMade)
{
    TestSupport::TemporaryFolder folder;
    const std::string fifo = folder.filePath("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const char *tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> kept = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", folder.filePath("no such folder").c_str(), 1);
    ImportInput piped;
    bool opened = true;
    {
        const FifoWriter writer(fifo, exportOf(note("t")));
        opened = piped.open(fifo);
    }
    if (kept)
        ::setenv("TMPDIR", kept->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_FALSE(opened);
    EXPECT_TRUE(piped.copyFailed());

    ImportInput missing;
    EXPECT_FALSE(missing.open(folder.filePath("no such file.json")));
    EXPECT_FALSE(missing.copyFailed());
}

// Another program cuts the file short while the reader is in it (to a
// length inside the piece the reader holds, past it, or to nothing): the
// reader stops where the file now ends and says so, however well formed
// what it read.
class CutShortFile : public ::testing::TestWithParam<off_t>
{};

TEST_P(CutShortFile, isRefused)
{
    TestSupport::TemporaryFolder folder;
    const std::string path = folder.filePath("in.json");
    std::string notes;
    for (int n = 0; n < 100; ++n)
        notes += std::string(n ? ", " : "") + "{\"title\": \"t\", \"scope\": \"1\", \"body\": \"" + std::string(5000, 'b')
            + "\"}";
    const std::string json = exportOf(notes) + std::string(100000, ' ');
    TestSupport::writeFileBytes(path, json);
    ImportInput input;
    ASSERT_TRUE(input.open(path));
    int seen = 0;
    ExportTop top;
    Bilingual fatal;
    const bool read = readExport(
        input,
        [&](const JsonNote &) {
            if (++seen == 1) {
                EXPECT_EQ(::truncate(path.c_str(), GetParam()), 0);
            }
            return true;
        },
        &top, &fatal);

    EXPECT_FALSE(read);
    EXPECT_EQ(fatal.english, "the file was cut short while it was read; nothing imported");
    EXPECT_EQ(fatal.chinese, "读取时文件被截短了，没有导入任何记录");
    // Read again from the start, it is the shorter file.
    EXPECT_FALSE(readExport(input, [](const JsonNote &) { return true; }, &top, &fatal));
    EXPECT_EQ(fatal.english, "the file was cut short while it was read; nothing imported");
}

INSTANTIATE_TEST_SUITE_P(Lengths, CutShortFile,
                         ::testing::Values(0, 40000, 300000, static_cast<off_t>(exportOf("").size() + 510000)));

TEST(ImportSource, thatIsMissingTellsWhy)
{
    TestSupport::TemporaryFolder folder;
    ImportInput input;
    errno = 0;
    EXPECT_FALSE(input.open(folder.filePath("missing.json")));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
