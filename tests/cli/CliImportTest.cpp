// Import: what goes into the file, what is refused with every offending
// note named, and export then import giving back the file byte for byte.
#include "CliTestSupport.h"

#include "FaultInjector.h"
#include "NoteImport.h"
#include "NoteText.h"

#include "Base64.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>

using namespace CliTest;

namespace {

using RecordFormat::kBodyWidth;
using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

// Wraps a comma-separated list of note objects in the envelope that the import accepts. The text
// is put in unchanged, so the caller supplies the commas and any JSON escapes; an empty list gives
// a well-formed export without notes.
std::string exportOf(const std::string &notes)
{
    return "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [" + notes + "]}";
}

// The one record already in the notes file before an import. Having it there lets a test tell
// appending from replacing: a success must leave these bytes in front of the new ones, a refusal
// must leave exactly these bytes.
const std::string kBefore = record("old", '0', "kept");

struct ImportCase {
    // Becomes the end of the test's name through the lambda closing the table, so it must be
    // unique within the table and hold only letters, digits and underscores, as GoogleTest
    // demands.
    const char *name;
    std::string json;
    std::vector<std::string> options;
    int code;
    // Parts rather than the full text, so one case can ask for several notes to be named. An empty
    // list asks nothing of standard error, and the case then rests on the exit code and the bytes.
    std::vector<std::string> err; // each somewhere in standard error
    // Empty for the refusals and for the dry run, where the file must stay exactly kBefore.
    std::string appended;         // the bytes the import adds to kBefore
};

class Import : public ::testing::TestWithParam<ImportCase>
{};

// Runs one row of the table: puts kBefore in the notes file and the row's JSON in in.json,
// imports, then compares exit code, messages and the file's bytes. Since the expected file is
// kBefore plus the appended bytes, a refused import that had already stored its good notes would
// fail here.
TEST_P(Import, AppendsAllOrNothing)
{
    const ImportCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    TestSupport::writeFileBytes(folder.filePath("in.json"), c.json);
    std::vector<std::string> args = {"--file", folder.notesPath(), "import", folder.filePath("in.json")};
    // The options come after the path of the import, so the tool has to accept them in that place.
    args.insert(args.end(), c.options.begin(), c.options.end());

    const Result r = runTool(args);

    EXPECT_EQ(r.code, c.code) << r.err;
    // Each part is looked for on its own, so their order in the message is not checked.
    for (const std::string &part : c.err)
        EXPECT_NE(r.err.find(part), std::string::npos) << "missing: " << part << "\nin: " << r.err;
    const std::string after = readFile(folder.notesPath());
    // Sizes are compared first because a mismatch then prints two numbers. The next check uses
    // EXPECT_TRUE on the comparison, as EXPECT_EQ would print both files, each over ten thousand
    // bytes of mostly padding.
    EXPECT_EQ(after.size(), kBefore.size() + c.appended.size());
    EXPECT_TRUE(after == kBefore + c.appended) << "the file is not as expected";
}

// One byte more than the 100 a title can take, the smallest title that is refused for its length.
const std::string kLongTitle(101, 'T');
// Each of these characters takes 3 bytes in UTF-8 but 2 in code page 936, so the 60 need 120 bytes
// where 100 fit. A cut keeps 50 of them, which is why the case expects the first 150 bytes of this
// string, converted: the limit counts stored bytes, not characters or UTF-8 bytes.
const std::string kSixtyChinese = [] {
    std::string s;
    for (int i = 0; i < 60; ++i)
        s += "汉";
    return s;
}();

// `count` notes "n1", "n2"... with a short body, those numbered in
// `odd` with the given JSON in place of their body.
std::string manyNotes(int count, const std::map<int, std::string> &odd)
{
    std::string notes;
    // Counts from 1 so that the keys of `odd`, the titles and the note numbers in the messages
    // agree: key 300 is title "n300" and is reported as note 300.
    for (int n = 1; n <= count; ++n) {
        const auto found = odd.find(n);
        // The replacement goes in raw after the title and before the closing brace. It may
        // therefore add members, as kBadScope does, hold bytes that are no UTF-8, or break the
        // JSON outright with a stray bracket.
        notes += std::string(n > 1 ? ", " : "") + "{\"title\": \"n" + std::to_string(n) + "\", "
            + (found != odd.end() ? found->second : std::string("\"body\": \"b\"")) + "}";
    }
    return notes;
}

// Brings its own body because it takes the place of the default one in manyNotes. The note is then
// complete, and the scope is its single problem.
const std::string kBadScope = "\"scope\": \"7\", \"body\": \"b\"";

// Raw-byte characters are U+F700 plus the byte. U+F781 is stored as 0x81, which cannot be read at
// the end of a body; U+F741 would be the letter A, and U+F7C4 U+F7E3 together make a readable
// character, so both are refused. Line ends in any of the forms LF, CR LF and CR are stored as CR
// LF. With --cut that pair counts as two bytes and is not split: after 9999 letters one byte is
// left, so the body ends before the line break.
INSTANTIATE_TEST_SUITE_P(
    Table, Import,
    ::testing::Values(
        ImportCase{"plainTextAsTheEditorStoresIt",
                   exportOf("{\"title\": \"  a b  \", \"scope\": \"1\", \"body\": \" x\\ny\\r\\nz\\r \"},"
                            "{\"title\": \"\", \"scope\": 2, \"body\": \"\"}"),
                   {},
                   0,
                   {},
                   record("a b", '1', "x\r\ny\r\nz\r\n") + record("", '2', "")},
        ImportCase{"bytesFieldsWin",
                   exportOf("{\"title\": \"t\", \"scope\": \"" + std::string("\xEF\x9F\xBF")
                            + "\", \"body\": \"b\", "
                              "\"scopeBytes\": \"/w==\"}"),
                   {},
                   0,
                   {},
                   record("t", '\xFF', "b")},
        // A raw-byte character is taken only for a byte the view cannot
        // show where it stands, as export writes it.
        ImportCase{"rawByteOfAByteThatCannotBeRead",
                   exportOf(R"({"title": "t", "body": "ab\uf781"})"),
                   {},
                   0,
                   {},
                   record("t", '0', "ab\x81")},
        ImportCase{"rawByteOfALetter",
                   exportOf(R"({"title": "t", "body": "\uf741"})"),
                   {},
                   2,
                   {"note 1 “t”: the body holds raw-byte characters (U+F700 to U+F7FF) that stand for no byte"},
                   ""},
        ImportCase{"rawBytesThatReadAsACharacter",
                   exportOf(R"({"title": "\uf7c4\uf7e3", "body": ""})"),
                   {},
                   2,
                   {"the title holds raw-byte characters"},
                   ""},
        ImportCase{"everyOffendingNoteNamed",
                   exportOf("{\"title\": \"" + kLongTitle
                            + "\", \"scope\": \"0\", \"body\": \"\"},"
                              "{\"title\": \"fine\", \"scope\": \"0\", \"body\": \"\"},"
                              "{\"title\": \"emoji\", \"scope\": \"0\", \"body\": \"\xF0\x9F\x98\x80\"},"
                              "{\"title\": \"odd\", \"scope\": \"5\", \"body\": \""
                            + std::string(10001, 'b') + "\"}"),
                   {},
                   2,
                   {"in.json: note 1 “TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT…”: the title takes 101 bytes, at most "
                    "100 fit / 第 1 条记录",
                    "note 3 “emoji”: the body holds characters code page 936 cannot store: “\xF0\x9F\x98\x80” U+1F600",
                    "note 4 “odd”: the scope is not 0, 1 or 2; the body takes 10001 bytes, at most 10000 fit",
                    "nothing imported: 3 problems in 4 notes"},
                   ""},
        // Notes are checked a batch at a time: what is wrong is found in
        // every batch, and told as if the notes were read one by one.
        ImportCase{"offendingNotesNamedAcrossBatches",
                   exportOf(manyNotes(700, {{3, kBadScope}, {300, kBadScope}, {650, kBadScope}})),
                   {},
                   2,
                   {"note 3 “n3”: the scope is not 0, 1 or 2", "note 300 “n300”: the scope is not 0, 1 or 2",
                    "note 650 “n650”: the scope is not 0, 1 or 2", "nothing imported: 3 problems in 700 notes"},
                   ""},
        ImportCase{"bytesNotUtf8InALaterBatch",
                   exportOf(manyNotes(700, {{600, "\"body\": \"a\xFFb\""}})),
                   {},
                   2,
                   {"in.json: malformed JSON at line 1, column ", "(bytes that are not UTF-8 in a string)"},
                   ""},
        // The next batch is read while one is checked: a fault of the JSON
        // in it does not hide a string that is no UTF-8 before it.
        ImportCase{"bytesNotUtf8BeforeMalformedJsonInTheNextBatch",
                   exportOf(manyNotes(700, {{100, "\"body\": \"a\xFFb\""}, {400, "\"body\": \"b\" ]"}})),
                   {},
                   2,
                   {"in.json: malformed JSON at line 1, column ", "(bytes that are not UTF-8 in a string)"},
                   ""},
        ImportCase{"halfASurrogatePairInALaterBatch",
                   exportOf(manyNotes(700, {{600, R"("body": "a\ud800b")"}})),
                   {},
                   2,
                   {"in.json: malformed JSON at line 1, column ", "(a \\u escape of half a surrogate pair)"},
                   ""},
        ImportCase{"cutAtACharacterWithCrLfCountedAsTwo",
                   exportOf("{\"title\": \"" + kSixtyChinese + "\", \"scope\": \"0\", \"body\": \""
                            + std::string(9999, 'a') + "\\nb\"}"),
                   {"--cut"},
                   0,
                   {},
                   record(gbk(kSixtyChinese.substr(0, 150)), '0', std::string(9999, 'a'))},
        ImportCase{"cutLeavesUnstorableCharactersRefused",
                   exportOf("{\"title\": \"\xF0\x9F\x98\x80\", \"scope\": \"0\", \"body\": \"\"}"),
                   {"--cut"},
                   2,
                   {"note 1", "the title holds characters code page 936 cannot store"},
                   ""},
        ImportCase{"malformedJsonWithLineAndColumn",
                   "{\"format\": \"kodrell-notes\",\n \"version\": 1, \"notes\": [{\"title\": \"a\" \"body\": \"\"}]}",
                   {},
                   2,
                   {"in.json: malformed JSON at line 2, column 40 (a comma or } is missing)",
                    "JSON 格式错误，位于第 2 行第 40 列（缺少逗号或 }）"},
                   ""},
        ImportCase{"anotherFormat", "{\"notes\": []}", {}, 2, {"not a Kodrell notes file"}, ""},
        ImportCase{"aNewerVersion",
                   "{\"format\": \"kodrell-notes\", \"version\": 2, \"notes\": []}",
                   {},
                   2,
                   {"version other than 1"},
                   ""},
        ImportCase{"bytesThatDisagreeWithTheText",
                   exportOf("{\"title\": \"new\", \"scope\": \"0\", \"body\": \"\", \"titleBytes\": \""
                            + Cli::toBase64(TestSupport::padWithSpaces("old", static_cast<std::size_t>(kTitleWidth)))
                            + "\"}"),
                   {},
                   2,
                   {"note 1 “new”: \"title\" and \"titleBytes\" disagree"},
                   ""},
        ImportCase{"bytesOfTheWrongLength",
                   exportOf("{\"title\": \"t\", \"scope\": \"0\", \"body\": \"\", \"bodyBytes\": \"YWJj\"}"),
                   {},
                   2,
                   {"\"bodyBytes\" is not 10000 bytes in base64"},
                   ""},
        ImportCase{"dryRunWritesNothing",
                   exportOf("{\"title\": \"t\", \"scope\": \"0\", \"body\": \"b\"}"),
                   {"--dry-run"},
                   0,
                   {},
                   ""}),
    [](const ::testing::TestParamInfo<ImportCase> &info) { return std::string(info.param.name); });

// Record numbers end at 32767. With 32766 notes in the file the first of the three new ones would
// still fit, the second is the one named, and "the 1 after it" is the third. The first is not
// stored either: the import is refused as a whole.
TEST(ImportLimit, RefusesNotesPastTheLastRecordNumber)
{
    TestSupport::TemporaryFolder folder;
    // 32766 notes of zero bytes, without writing 330 MB.
    TestSupport::writeFileBytes(folder.notesPath(), "");
    // Truncating upwards extends the file with a hole that reads as zero bytes. It works on an
    // existing file only, which is why the empty file is written first.
    ASSERT_EQ(::truncate(folder.notesPath().c_str(), static_cast<off_t>(32766) * kRecordLength), 0);
    TestSupport::writeFileBytes(folder.filePath("in.json"),
                                exportOf("{\"title\": \"a\", \"body\": \"\"}, {\"title\": \"b\", \"body\": \"\"},"
                                         "{\"title\": \"c\", \"body\": \"\"}"));
    const Result r = runTool({"--file", folder.notesPath(), "import", folder.filePath("in.json")});
    // Exit code 2 is what these tests expect for a refused import, whether the cause is the notes,
    // the JSON, the room left or a failing call.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("note 2 “b”: this note and the 1 after it do not fit: the notes file holds 32766 notes"),
              std::string::npos)
        << r.err;
    // Zeroed at the start, so if stat fails the size stays 0 and the check below fails instead of
    // reading an undefined value.
    struct stat st {};
    ::stat(folder.notesPath().c_str(), &st);
    // The size is enough to show that no record was appended, and it saves reading some 330 MB
    // back.
    EXPECT_EQ(st.st_size, static_cast<off_t>(32766) * kRecordLength);
}

// Here the import alone is too long. Nothing is in the notes file yet, so 32767 of the 32770 notes
// would fit; note 32768 is the first without a number, with 32769 and 32770 as the 2 after it.
TEST(ImportLimit, RefusesMoreNotesThanAFileHolds)
{
    TestSupport::TemporaryFolder folder;
    std::string notes;
    // Only the title and the body are given, which is enough: a note without a scope is taken as
    // scope 0, as the table above shows.
    for (int n = 0; n < 32770; ++n)
        notes += std::string(n ? "," : "") + "{\"title\": \"t\", \"body\": \"\"}";
    TestSupport::writeFileBytes(folder.filePath("in.json"), exportOf(notes));
    const Result r = runTool({"--file", folder.notesPath(), "import", folder.filePath("in.json")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("note 32768 “t”: this note and the 2 after it do not fit: the notes file holds 0 notes"),
              std::string::npos)
        << r.err;
    // The test never writes a notes file itself, so this asks that no bytes were stored. Whether a
    // file was created is checked separately in the tests for a missing file.
    EXPECT_EQ(readFile(folder.notesPath()), "");
}

// Only an import that writes creates a missing notes file; what it says
// counts in English as one counts ("1 note", "2 notes").
struct MissingFileCase {
    const char *name;
    std::string json;
    std::vector<std::string> options;
    int code;
    // Compared whole, unlike `err`, so wording, plurals, the Chinese half and the line end all
    // count. Where it is empty, nothing at all may be printed to standard output.
    std::string out;        // exactly, after "PATH: " (the notes file, or in.json for a dry run)
    std::string err;        // somewhere in standard error
    std::string fileAfter;  // the notes file's bytes; none when it is not there
    // Kept apart from `fileAfter` because reading a missing file and reading an empty one both
    // give no bytes. An import of no notes succeeds and still must not create the file.
    bool created;
};

class ImportIntoAMissingFile : public ::testing::TestWithParam<MissingFileCase>
{};

// Starts without a notes file and checks two things after the run: what was said, and whether the
// file now exists with the right bytes. A refusal, a dry run and an import of nothing must each
// leave the folder without it.
TEST_P(ImportIntoAMissingFile, CreatesItOnlyToWrite)
{
    const MissingFileCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.filePath("in.json"), c.json);
    std::vector<std::string> args = {"--file", folder.notesPath(), "import", folder.filePath("in.json")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = runTool(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // A dry run reports on the file to import, a real import on the notes file. Any option at all
    // is taken to mean a dry run, which holds while --dry-run is the only one used in this table;
    // a row with another option needs a finer test here.
    const std::string named = c.options.empty() ? folder.notesPath() : folder.filePath("in.json");
    EXPECT_EQ(r.out, c.out.empty() ? std::string() : named + ": " + c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(TestSupport::pathExists(folder.notesPath()), c.created);
    EXPECT_EQ(readFile(folder.notesPath()), c.fileAfter);
}

// Stored as record("t", '0', "b"), the bytes that the rows using it expect.
const std::string kNoteT = "{\"title\": \"t\", \"scope\": \"0\", \"body\": \"b\"}";

// The row with two notes imports the same note twice and expects two equal records: duplicates are
// kept, not merged. The row without notes has exit code 0 but no file.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportIntoAMissingFile,
    ::testing::Values(
        MissingFileCase{"oneNote", exportOf(kNoteT), {}, 0,
                        "1 note imported, 1 note now / 已导入 1 条记录，现有 1 条\n", "", record("t", '0', "b"), true},
        MissingFileCase{"twoNotes", exportOf(kNoteT + "," + kNoteT), {}, 0,
                        "2 notes imported, 2 notes now / 已导入 2 条记录，现有 2 条\n", "",
                        record("t", '0', "b") + record("t", '0', "b"), true},
        MissingFileCase{"aNoteRefused", exportOf("{\"title\": \"t\", \"scope\": \"9\", \"body\": \"b\"}"), {}, 2, "",
                        "nothing imported: 1 problem in 1 note / 没有导入任何记录：1 条记录中发现 1 个问题", "", false},
        MissingFileCase{"malformedJson", "{\"notes\": [", {}, 2, "", "malformed JSON at line 1", "", false},
        MissingFileCase{"anotherFormat", "{\"notes\": []}", {}, 2, "", "not a Kodrell notes file", "", false},
        MissingFileCase{"noNotes", exportOf(""), {}, 0,
                        "0 notes imported, 0 notes now / 已导入 0 条记录，现有 0 条\n", "", "", false},
        MissingFileCase{"dryRun", exportOf(kNoteT), {"--dry-run"}, 0,
                        "1 note can be imported, 1 note after / 可以导入 1 条记录，导入后共 1 条\n", "", "", false}),
    [](const ::testing::TestParamInfo<MissingFileCase> &info) { return std::string(info.param.name); });

// The shown form is the window's: trim the decoded field, then CR LF -> LF.
TEST(ViewText, IsWhatTheMainWindowShows)
{
    // A fixed seed gives the same fields on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Odd rounds take a title's width and even ones a body's, a thousand of each.
        const std::string f = fuzzField(rng, i % 2 ? kTitleWidth : kBodyWidth);
        // The expected text is put together from the separate steps, decode, then trim, then line
        // ends, so a shortcut taken inside viewText must still agree with them on odd bytes too.
        EXPECT_EQ(NoteText::viewText(f), RecordFormat::crLfToLf(RecordFormat::trimSpaces(RecordFormat::decodeField(f))));
    }
}

// A store failure while the notes go in reaches the user as one line
// naming the file, and the file is as it was, or, where no journal could
// be made and the fault also stopped the undo, the line says that the
// file may hold part of the import: the notes before it and some of the
// imported records, nothing else. The tool imports again once the fault
// is gone.
struct ImportFault {
    const char *name;
    // The kind of system call that fails. For Open the test narrows it further to opens for
    // writing.
    TestSupport::FileCall call;
    int error;
    bool onJournal; // the fault is on Fsave.tmp rather than the notes file
    // Must follow the path of the notes file and ": " directly, even when the failing call was on
    // the journal: the user is told about the notes file.
    std::string said;
    // Counts from 0, so with three pieces 1 is the second and 2 the last.
    int atCall = 0; // which call of its kind fails: the records go in pieces of 1 MiB
    // The folder takes no new file, and the import is told to go without
    // a journal (--no-journal).
    bool withoutJournal = false;
    bool persistent = false; // every call of its kind from atCall on fails
    // Every call of this kind on the notes file fails as well, so that
    // what was written cannot be taken back.
    std::optional<TestSupport::FileCall> undoFails = std::nullopt;
    // Loosens the check from "unchanged" to "the old notes and a beginning of the import". It
    // belongs to rows where both the import and its undo fail after something was written.
    bool mayLeavePart = false;
    // For a failure after the records are safely in: the exit code is still 2, but the file must
    // hold the whole import.
    bool made = false; // the import is in the file all the same, and told so
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so it has
// to stay in the namespace of ImportFault. Without it, a failing test would show the raw bytes of
// the struct.
void PrintTo(const ImportFault &c, std::ostream *out)
{
    *out << c.name;
}

// 250 notes: their 2.5 MB of records go to the file in three pieces.
std::string manyNotes()
{
    std::string notes;
    // The letter changes from note to note, so records that are swapped, repeated or missing show
    // up in the comparison. Unlike the overload with arguments, this one returns a complete export
    // and not just the list of notes.
    for (int n = 0; n < 250; ++n)
        notes += std::string(n ? ", " : "") + R"({"title": "n)" + std::to_string(n) + R"(", "body": ")"
            + std::string(9000, static_cast<char>('a' + n % 26)) + "\"}";
    return exportOf(notes);
}

class ImportFailure : public ::testing::TestWithParam<ImportFault>
{};

// Imports three times with the same arguments. The first run, without faults, supplies the
// expected bytes; the second meets the fault and is judged by its message and the file it leaves;
// the third, with the fault gone, shows that the file can still be imported into.
TEST_P(ImportFailure, LeavesTheFileAsItWasOrSaysWhatItLeft)
{
    const ImportFault &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.filePath("in.json"), manyNotes());
    std::vector<std::string> args = {"--file", folder.notesPath(), "import", folder.filePath("in.json")};
    if (c.withoutJournal)
        args.push_back("--no-journal");
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    ASSERT_EQ(runTool(args).code, 0);
    // What the clean import added after the old record. Taking it from the tool itself keeps this
    // test about failures; the table at the top checks the format of the records.
    const std::string imported = readFile(folder.notesPath()).substr(kBefore.size());
    // Back to the one old record, or the failing run would start with the notes of the first.
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    TestSupport::FaultInjector faults;
    TestSupport::Fault fault;
    fault.error = c.error;
    fault.atCall = c.atCall;
    fault.persistent = c.persistent;
    fault.onlyOf = c.call;
    fault.onlyPath = c.onJournal ? folder.journalPath() : folder.notesPath();
    // Opens for reading neither fail nor use up the count in atCall; otherwise a plain look at the
    // file could take the fault meant for a write.
    fault.onlyOpensForWriting = c.call == TestSupport::FileCall::Open;
    std::vector<TestSupport::Fault> armed = {fault};
    if (c.undoFails) {
        // The second fault covers the call the undo needs, on the notes file only. Together with a
        // persistent first fault it leaves the tool no way to restore the file.
        TestSupport::Fault undo = TestSupport::everyCallFails(*c.undoFails, EIO);
        undo.onlyPath = folder.notesPath();
        armed.push_back(undo);
    }
    // --no-journal alone would not show why it is needed. Refusing to open the journal for writing
    // makes the folder behave like one that takes no new files.
    if (c.withoutJournal)
        armed.push_back(TestSupport::writingOpensRefused(folder.journalPath()));
    // Armed only now, so that the clean run above and the writing of the files are not touched by
    // the faults or counted in atCall.
    faults.arm(armed);

    const Result r = runTool(args);

    // Disarmed before the results are read, since the test reads the notes file itself and then
    // imports again.
    faults.disarm();
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(folder.notesPath() + ": " + c.said), std::string::npos) << r.err;
    // The message carries English and Chinese divided by " / ", and the next check wants both on a
    // single line.
    EXPECT_NE(r.err.find(" / "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::string left = readFile(folder.notesPath());
    EXPECT_EQ(::access(folder.journalPath().c_str(), F_OK), -1) << "a journal was left";
    // The import is complete here, so the test ends before the third run, which would append the
    // same notes once more.
    if (c.made) {
        EXPECT_TRUE(left == kBefore + imported) << "the notes file holds " << left.size() << " bytes, not the import";
        return;
    }
    if (c.mayLeavePart) {
        const std::string whole = kBefore + imported;
        // The file must be a true beginning of old notes plus import: at least the old record,
        // less than the whole, and no foreign byte. The sizes are tested first, which keeps the
        // comparison within `whole`.
        EXPECT_TRUE(left.size() >= kBefore.size() && left.size() < whole.size() && whole.compare(0, left.size(), left) == 0)
            << "the notes file holds " << left.size() << " bytes, not the old notes and part of the import";
    } else {
        EXPECT_TRUE(left == kBefore) << "the notes file changed";
    }

    const Result again = runTool(args);
    EXPECT_EQ(again.code, 0) << again.err;
    const std::string after = readFile(folder.notesPath());
    // Only the end of the file is compared, because a part left by the failed run stays in front
    // of the repeated import. Where no part may be left, the check after this one asks for the
    // exact file.
    EXPECT_TRUE(after.size() >= imported.size() && after.compare(after.size() - imported.size(), imported.size(), imported) == 0)
        << "the import made again does not end the file with the imported records";
    if (!c.mayLeavePart) {
        EXPECT_TRUE(after == kBefore + imported) << "the import made again left " << after.size() << " bytes";
    }
}

// Values after the message go by position: atCall, withoutJournal, persistent, undoFails,
// mayLeavePart, made. Two rows differ mainly in atCall: when piece 0 fails nothing was written, so
// the file is unchanged even though truncating fails; when piece 2 fails, two pieces are in and
// cannot be taken back. The last row fails the fourth Lstat on the notes file, so a change in how
// often the tool looks at that file moves the fault to another step and needs a new number.
INSTANTIATE_TEST_SUITE_P(Faults, ImportFailure,
                         ::testing::Values(ImportFault{"recordsNotWritten", TestSupport::FileCall::Pwrite, ENOSPC,
                                                       false, "cannot write the notes file; it is unchanged"},
                                           ImportFault{"recordsNotFlushed", TestSupport::FileCall::Fsync, EIO, false,
                                                       "cannot flush the notes file to disk; it is unchanged"},
                                           ImportFault{"journalNotCreated", TestSupport::FileCall::Open, EIO, true,
                                                       "cannot write the notes file; it is unchanged"},
                                           ImportFault{"journalNotWritten", TestSupport::FileCall::Pwrite, ENOSPC, true,
                                                       "cannot write the notes file; it is unchanged"},
                                           ImportFault{"secondPieceNotWritten", TestSupport::FileCall::Pwrite, ENOSPC,
                                                       false, "cannot write the notes file; it is unchanged", 1},
                                           ImportFault{"lastPieceNotWritten", TestSupport::FileCall::Pwrite, EIO,
                                                       false, "cannot write the notes file; it is unchanged", 2},
                                           ImportFault{"withoutJournalSecondPieceNotWritten",
                                                       TestSupport::FileCall::Pwrite, ENOSPC, false,
                                                       "cannot write the notes file; it is unchanged", 1, true},
                                           ImportFault{"withoutJournalNotFlushed", TestSupport::FileCall::Fsync, EIO,
                                                       false, "cannot flush the notes file to disk; it is unchanged",
                                                       0, true},
                                           ImportFault{"withoutJournalNoPieceWrittenNorTakenBack",
                                                       TestSupport::FileCall::Pwrite, EIO, false,
                                                       "cannot write the notes file; it is unchanged", 0, true, true,
                                                       TestSupport::FileCall::Ftruncate},
                                           ImportFault{"withoutJournalLastPieceNotWrittenNorTakenBack",
                                                       TestSupport::FileCall::Pwrite, EIO, false,
                                                       "cannot write the notes file, nor take back what was written; "
                                                       "it may hold part of the change",
                                                       2, true, true, TestSupport::FileCall::Ftruncate, true},
                                           ImportFault{"withoutJournalNeverFlushed", TestSupport::FileCall::Fsync, EIO,
                                                       false,
                                                       "cannot write the notes file, nor take back what was written; "
                                                       "it may hold part of the change",
                                                       0, true, true, std::nullopt, true},
                                           ImportFault{"notesFileNotLookedAtAfter", TestSupport::FileCall::Lstat, EIO,
                                                       false,
                                                       "the notes were written, but the notes file cannot be looked "
                                                       "at afterwards",
                                                       3, false, false, std::nullopt, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Builds a file of random records, exports it, imports the JSON into a new file and compares the
// two. Random fields hold bytes that plain text cannot carry, so this depends on the export
// writing enough, and the import reading enough, to restore each byte.
TEST(RoundTrip, ExportThenImportGivesBackTheFileByteForByte)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // One generator per seed feeds both the number of notes and their bytes, in that order.
        // The failure messages name the seed, so a single bad file can be made again.
        std::mt19937 rng(seed);
        TestSupport::TemporaryFolder folder;
        std::string file;
        // Zero is possible. The import then creates no copy, and reading the missing file has to
        // give the same empty string as the original.
        const int notes = std::uniform_int_distribution<int>(0, 30)(rng);
        for (int n = 0; n < notes; ++n)
            file += fuzzRecord(rng);
        TestSupport::writeFileBytes(folder.notesPath(), file);

        const Result exported = runTool({"--file", folder.notesPath(), "export", "-o", folder.filePath("all.json")});
        ASSERT_EQ(exported.code, 0) << exported.err;
        // The copy goes to a name not used before in this folder, so its bytes come from the
        // import alone.
        const Result imported = runTool({"--file", folder.filePath("copy.ddt"), "import", folder.filePath("all.json")});
        ASSERT_EQ(imported.code, 0) << "seed " << seed << ": " << imported.err;
        const std::string copy = readFile(folder.filePath("copy.ddt"));
        // Asserted before the loop because std::string::compare throws when its start lies past
        // the end of the string.
        ASSERT_EQ(copy.size(), file.size()) << "seed " << seed;
        // Compares record by record so that a failure can name the note instead of just saying
        // that the files differ.
        for (int n = 0; n < notes; ++n)
            ASSERT_TRUE(copy.compare(static_cast<std::size_t>(n) * kRecordLength, kRecordLength, file,
                                     static_cast<std::size_t>(n) * kRecordLength, kRecordLength)
                        == 0)
                << "seed " << seed << ", note " << n + 1;
    }
}

} // namespace

// While it lives, TMPDIR names `folder`: one that does not exist, so that
// no temporary file can be had, or one of the test's own.
class TemporaryFilesIn
{
public:
    // Changes the environment of the whole process, so whatever runs during the lifetime of the
    // object sees the new folder. Instances may be nested, as each one puts back what it found.
    explicit TemporaryFilesIn(const std::string &folder)
    {
        // Copied into a string before setenv, which may overwrite or release the memory getenv
        // points to.
        if (const char *tmpdir = std::getenv("TMPDIR"))
            m_kept = tmpdir;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFilesIn()
    {
        // A variable that was not set is removed again rather than set to an empty value, which
        // programs may treat differently.
        if (m_kept)
            ::setenv("TMPDIR", m_kept->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // A copy would restore TMPDIR when it is destroyed, while the original still counts on its own
    // value.
    TemporaryFilesIn(const TemporaryFilesIn &) = delete;
    TemporaryFilesIn &operator=(const TemporaryFilesIn &) = delete;

private:
    // Empty when TMPDIR was not set at all, as opposed to being set to an empty string.
    std::optional<std::string> m_kept;
};

// More notes than the import keeps in memory are written to a temporary
// file and read back from there as the store writes them, or read from
// the import again where no temporary file can be had: the same bytes
// either way, after a short last record too.
TEST(RoundTrip, OfMoreNotesThanAreKeptStreamsThem)
{
    std::mt19937 rng(99);
    TestSupport::TemporaryFolder folder;
    // The division rounds down, so the 40 added put the records well past the limit whatever its
    // value.
    const int notes = static_cast<int>(Cli::kKeptRecordBytes / kRecordLength) + 40;
    std::string file;
    for (int n = 0; n < notes; ++n)
        file += fuzzRecord(rng);
    TestSupport::writeFileBytes(folder.notesPath(), file);
    const Result exported = runTool({"--file", folder.notesPath(), "export", "-o", folder.filePath("all.json")});
    ASSERT_EQ(exported.code, 0) << exported.err;

    // Cut at 6000 bytes, in the middle of the body, so the file ends in an incomplete record.
    const std::string shortRecord = record("short", '0', "b").substr(0, 6000);
    for (const bool temporaryFiles : {true, false}) {
        // Held in an optional so that it can be made on one condition and still last through both
        // inner runs; it puts TMPDIR back at the end of each outer pass.
        std::optional<TemporaryFilesIn> none;
        if (!temporaryFiles)
            none.emplace(folder.filePath("no such folder"));
        for (const std::string &before : {std::string(), shortRecord}) {
            SCOPED_TRACE(std::string(temporaryFiles ? "" : "no temporary file, ") + (before.empty() ? "empty" : "short"));
            TestSupport::writeFileBytes(folder.filePath("copy.ddt"), before);
            const Result imported =
                runTool({"--file", folder.filePath("copy.ddt"), "import", folder.filePath("all.json")});
            ASSERT_EQ(imported.code, 0) << imported.err;
            // An incomplete last record is filled up with spaces before the new ones follow, so
            // they start on a record boundary. An empty file needs no filling: padding it would
            // wrongly expect a blank record in front.
            const std::string padded = before.empty() ? before : TestSupport::padWithSpaces(before, kRecordLength);
            EXPECT_TRUE(readFile(folder.filePath("copy.ddt")) == padded + file);
        }
    }
}

// More notes than the import keeps in memory are written to a temporary
// file and read back from there as the store writes them, or, where no
// temporary file can be had, read from the import a second time. Either
// way, another program that changes the import meanwhile (cuts it short
// or changes a note) stops it: it says so, exit 2, and the notes file is
// as it was.
struct ChangeBetweenReadings {
    const char *name;
    // Gets the original JSON along with the path, so that it can work out from the content where
    // to cut or overwrite.
    std::function<void(const std::string &path, const std::string &json)> change;
};

class ImportFileChanged : public ::testing::TestWithParam<ChangeBetweenReadings>
{};

// Changes the file to import from within the import: a hook before the tool's first write to the
// notes file does it. By then the notes have been checked once, so the tool has to notice that
// what it is storing no longer comes from the file it checked.
TEST_P(ImportFileChanged, IsRefusedAndWritesNothing)
{
    TestSupport::TemporaryFolder folder;
    const std::string path = folder.filePath("in.json");
    // Past the limit of what is kept in memory; a shorter import would have no need to go back to
    // a file.
    const int count = static_cast<int>(Cli::kKeptRecordBytes / kRecordLength) + 40;
    std::string notes;
    for (int n = 0; n < count; ++n)
        notes += std::string(n ? ", " : "") + "{\"title\": \"n" + std::to_string(n) + "\", \"body\": \""
            + std::string(5000, static_cast<char>('a' + n % 26)) + "\"}";
    const std::string json = exportOf(notes);
    for (const bool temporaryFolder : {true, false}) {
        SCOPED_TRACE(temporaryFolder ? "records read back from a temporary file" : "the import read again");
        std::optional<TemporaryFilesIn> none;
        if (!temporaryFolder)
            none.emplace(folder.filePath("no such folder"));
        TestSupport::writeFileBytes(folder.notesPath(), kBefore);
        TestSupport::writeFileBytes(path, json);
        TestSupport::FaultInjector faults;
        // No call is made to fail here; the injector serves to run the hook below.
        faults.countOnly();
        bool changed = false;
        // The first records go to the notes file once the second reading has
        // begun.
        faults.setBeforeCall([&](TestSupport::FileCall call, const std::string &callPath) {
            // Writes to the journal or to a temporary file are passed over. The flag keeps the
            // change to a single time, although the records take many writes.
            if (!changed && call == TestSupport::FileCall::Pwrite && callPath == folder.notesPath()) {
                changed = true;
                GetParam().change(path, json);
            }
        });

        const Result r = runTool({"--file", folder.notesPath(), "import", path});

        // The hook refers to local variables of this pass, so it is taken out before they go.
        faults.setBeforeCall(nullptr);
        // Without this, a run that never wrote to the notes file would skip the change and the
        // test would prove nothing.
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(path + ": the file changed while it was imported; nothing imported / "), std::string::npos)
            << r.err;
        // The change came as writing began, so records may have gone into the file before it was
        // noticed; they must have been taken back.
        EXPECT_TRUE(readFile(folder.notesPath()) == kBefore) << "the notes file changed";
        EXPECT_EQ(::access(folder.journalPath().c_str(), F_OK), -1) << "a journal was left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ImportFileChanged,
    ::testing::Values(ChangeBetweenReadings{"cutShort",
                                            [](const std::string &path, const std::string &json) {
                                                // Leaves the first half. A failed ASSERT in here
                                                // returns from the lambda only; the test itself goes
                                                // on and reports it.
                                                ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(json.size() / 2)),
                                                          0);
                                            }},
                      ChangeBetweenReadings{"cutToNothing",
                                            [](const std::string &path, const std::string &) {
                                                ASSERT_EQ(::truncate(path.c_str(), 0), 0);
                                            }},
                      ChangeBetweenReadings{"aLetterOfANoteChanged",
                                            [](const std::string &path, const std::string &json) {
                                                // Searches from three quarters of the way in and
                                                // steps 2 further, which stays within the four
                                                // letters found, so the byte lies inside the body of
                                                // a late note. Replacing it keeps the length and the
                                                // JSON valid: neither size nor syntax gives the
                                                // change away.
                                                const off_t at =
                                                    static_cast<off_t>(json.find("bbbb", json.size() * 3 / 4) + 2);
                                                // Opened without O_TRUNC, so the other bytes stay as
                                                // they are.
                                                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                                                ASSERT_GE(fd, 0);
                                                EXPECT_EQ(::pwrite(fd, "z", 1, at), 1);
                                                ::close(fd);
                                            }}),
    [](const auto &info) { return std::string(info.param.name); });

// The temporary file of a long import failing: where it cannot take the
// records the import reads its file again and writes the same bytes;
// where it cannot give them back, nothing is imported, and the message
// names the temporary folder, not the file to import.
struct SpillFault {
    const char *name;
    TestSupport::FileCall call;
    int error;
    // 0 where the import can do without the temporary file, 2 where the records are already in it
    // and cannot be had back.
    int code;
    // Ends right before the name of the folder, which the test adds, since that name differs from
    // run to run.
    const char *said; // in standard error, when refused
};

class SpillFailure : public ::testing::TestWithParam<SpillFault>
{};

// Makes the expected file with a clean import, then repeats the import with the first call of one
// kind failing in a temporary folder of the test's own. The result must be either the same file or
// the untouched old one with a message.
TEST_P(SpillFailure, ImportsTheSameBytesOrNothing)
{
    const SpillFault &c = GetParam();
    TestSupport::TemporaryFolder folder;
    const std::string path = folder.filePath("in.json");
    const int count = static_cast<int>(Cli::kKeptRecordBytes / kRecordLength) + 40;
    // The bodies are a single letter, but a record has a fixed length, so the count alone takes
    // the import past the limit.
    TestSupport::writeFileBytes(path, exportOf(manyNotes(count, {})));
    TestSupport::writeFileBytes(folder.filePath("fine.ddt"), kBefore);
    ASSERT_EQ(runTool({"--file", folder.filePath("fine.ddt"), "import", path}).code, 0);
    // The whole file, old record included, as both imports start from the same kBefore.
    const std::string imported = readFile(folder.filePath("fine.ddt"));
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    const std::string temporary = folder.subfolder("tmp");
    // A folder of its own lets the fault be tied to temporary files alone; writes to the notes
    // file and the journal are left to succeed.
    const TemporaryFilesIn inTemporary(temporary);
    TestSupport::FaultInjector faults;
    TestSupport::Fault fault = TestSupport::firstCallFails(c.call, c.error);
    fault.onlyPath = temporary;
    faults.arm(fault);

    const Result r = runTool({"--file", folder.notesPath(), "import", path});

    // Needed most where the import recovers: its result looks the same when no temporary file was
    // ever used, and the test would pass without having tried the fault.
    EXPECT_TRUE(faults.anyFailedCall(c.call, temporary)) << "the temporary file was not used";
    faults.disarm();
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
        EXPECT_TRUE(readFile(folder.notesPath()) == imported) << "other bytes than without the fault";
    } else {
        // The line starts with the file to import, but the fault it tells of is placed in the
        // temporary folder.
        EXPECT_NE(r.err.find(path + ": " + c.said + temporary), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(folder.notesPath()) == kBefore) << "written though refused";
        EXPECT_EQ(::access(folder.journalPath().c_str(), F_OK), -1) << "a journal was left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SpillFailure,
    ::testing::Values(SpillFault{"notWritten", TestSupport::FileCall::Pwrite, ENOSPC, 0, ""},
                      SpillFault{"notReadBack", TestSupport::FileCall::Pread, EIO, 2,
                                 "cannot read the checked notes back from their temporary file in "}),
    [](const auto &info) { return std::string(info.param.name); });
