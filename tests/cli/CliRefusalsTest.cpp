// What the terminal tool refuses, and what it says when it cannot say it:
// an import that would go without a journal, empty file names, a search
// text that is not UTF-8, outputs that fail, and the control characters of
// notes on a terminal. Every refusal leaves the notes file byte for byte.
#include "CliTestSupport.h"

#include "FaultInjector.h"
#include "NoteFile.h"
#include "TerminalText.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <streambuf>

using namespace CliTest;

namespace {

using RecordFormat::kRecordLength;

const std::string kBefore = record("old", '0', "kept");

std::string exportOf(int count)
{
    std::string json = "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [";
    for (int n = 0; n < count; ++n)
        json += std::string(n ? "," : "") + "{\"title\": \"t" + std::to_string(n) + "\", \"scope\": \"0\", \"body\": \"b\"}";
    return json + "]}";
}

// --- A folder that takes no new file ------------------------------------

struct NoJournalCase {
    const char *name;
    int notes;
    std::vector<std::string> options;
    int code;
    const char *said; // in standard error, when refused
};

void PrintTo(const NoJournalCase &c, std::ostream *out)
{
    *out << c.name;
}

class ReadOnlyFolder : public ::testing::TestWithParam<NoJournalCase>
{};

// The journal cannot be created (as in a read-only folder: permissions do
// not stop root, so the store's open of it is refused).
TEST_P(ReadOnlyFolder, ImportsMoreThanOneNoteOnlyWithAJournalOrWhenTold)
{
    const NoJournalCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    TestSupport::writeFileBytes(folder.filePath("in.json"), exportOf(c.notes));
    TestSupport::FaultInjector faults;
    faults.arm(TestSupport::writingOpensRefused(folder.journalPath()));
    std::vector<std::string> args = {"--file", folder.notesPath(), "import", folder.filePath("in.json")};
    args.insert(args.end(), c.options.begin(), c.options.end());

    const Result r = runTool(args);

    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code != 0) {
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(folder.notesPath()) == kBefore) << "written though refused";
    } else {
        EXPECT_EQ(readFile(folder.notesPath()).size(), kBefore.size() + c.notes * kRecordLength);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadOnlyFolder,
    ::testing::Values(NoJournalCase{"manyNotesRefused", 3, {}, 2, "no journal can be made beside the notes file"},
                      NoJournalCase{"manyNotesWhenTold", 3, {"--no-journal"}, 0, ""},
                      NoJournalCase{"oneNote", 1, {}, 0, ""}),
    [](const ::testing::TestParamInfo<NoJournalCase> &info) { return std::string(info.param.name); });

// A notes file another program put in the place of the one open keeps the
// refusal: the file read again gets its journal set up as before.
TEST(ReadOnlyFolder, TheRefusalOutlivesAReplacedFile)
{
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    NoteFile file(folder.notesPath());
    ASSERT_FALSE(file.open());
    file.allowSavesWithoutJournal(false);
    const std::string replacement = kBefore + kBefore;
    TestSupport::writeFileBytes(folder.filePath("new.ddt"), replacement);
    ASSERT_EQ(::rename(folder.filePath("new.ddt").c_str(), folder.notesPath().c_str()), 0);
    TestSupport::FaultInjector faults;
    faults.arm(TestSupport::writingOpensRefused(folder.journalPath()));
    const Note note{"new", "1", "body"};

    EXPECT_TRUE(file.appendAll({note, note}));
    EXPECT_TRUE(readFile(folder.notesPath()) == replacement) << "written without a journal";
}

// The windows' one-record save goes ahead there, as it always did.
TEST(ReadOnlyFolder, TheWindowsSaveOfOneRecordStillWorks)
{
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    NoteFile file(folder.notesPath());
    ASSERT_FALSE(file.open());
    TestSupport::FaultInjector faults;
    faults.arm(TestSupport::writingOpensRefused(folder.journalPath()));
    const Note note{"new", "1", "body"};
    EXPECT_FALSE(file.write(1, note));
    EXPECT_FALSE(file.append(note));
    EXPECT_EQ(file.count(), 2);
}

// --- Command lines refused --------------------------------------------

struct RefusedCase {
    const char *name;
    std::vector<std::string> args; // "NOTES" stands for the notes file
    const char *said;
};

void PrintTo(const RefusedCase &c, std::ostream *out)
{
    *out << c.name;
}

class Refused : public ::testing::TestWithParam<RefusedCase>
{};

TEST_P(Refused, SaysWhyAndWritesNothing)
{
    const RefusedCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    TestSupport::writeFileBytes(folder.filePath("in.json"), exportOf(2));
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "NOTES" ? folder.notesPath() : a == "IN" ? folder.filePath("in.json") : a);
    const auto before = folder.snapshot();

    // The default notes file is the one the test names, so that taking an
    // empty name for it would show.
    const Result r = runTool(args, folder.notesPath());

    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(folder.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(RefusedCase{"emptyFile", {"--file", "", "import", "IN"}, "not an empty one"},
                      RefusedCase{"emptyFileWithEquals", {"--file=", "list"}, "not an empty one"},
                      RefusedCase{"emptyOutput", {"--file", "NOTES", "export", "-o", ""}, "not an empty one"},
                      RefusedCase{"findGbkText", {"--file", "NOTES", "find", "\xC4\xE3\xBA\xC3"}, "not UTF-8"},
                      RefusedCase{"findHalfACharacter", {"--file", "NOTES", "find", "ab\xE4\xBD"}, "not UTF-8"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// --- Outputs that fail ------------------------------------------------

// Standard output on a full disk: every write fails.
class FullDevice : public std::streambuf
{
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char *, std::streamsize) override { return 0; }
};

struct FailedOutputCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    bool imported;
};

void PrintTo(const FailedOutputCase &c, std::ostream *out)
{
    *out << c.name;
}

class FailedOutput : public ::testing::TestWithParam<FailedOutputCase>
{};

// The exit code says what happened to the notes: an import that is on
// disk is done (its summary then goes to standard error), anything whose
// output was lost failed.
TEST_P(FailedOutput, ExitCodeTellsTheTruth)
{
    const FailedOutputCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), kBefore);
    TestSupport::writeFileBytes(folder.filePath("in.json"), exportOf(2));
    std::vector<std::string> args = {"--file", folder.notesPath()};
    for (const std::string &a : c.args)
        args.push_back(a == "IN" ? folder.filePath("in.json") : a);
    FullDevice full;
    std::ostream out(&full);
    std::ostringstream err;

    const int code = Cli::run(args, out, err, folder.notesPath());

    EXPECT_EQ(code, c.code) << err.str();
    EXPECT_EQ(readFile(folder.notesPath()).size(), kBefore.size() + (c.imported ? 2 * kRecordLength : 0));
    if (c.imported) {
        EXPECT_NE(err.str().find("2 notes imported"), std::string::npos) << err.str();
    } else {
        EXPECT_NE(err.str().find("cannot write the output"), std::string::npos) << err.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailedOutput,
                         ::testing::Values(FailedOutputCase{"help", {"--help"}, 2, false},
                                           FailedOutputCase{"commandHelp", {"list", "--help"}, 2, false},
                                           FailedOutputCase{"version", {"--version"}, 2, false},
                                           FailedOutputCase{"list", {"list"}, 2, false},
                                           FailedOutputCase{"import", {"import", "IN"}, 0, true}),
                         [](const ::testing::TestParamInfo<FailedOutputCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Control characters on a terminal ---------------------------------

const std::string kEscapes = "\x1b]0;owned\x07 \x1b[2J";
const std::string kShown = "^[]0;owned^G ^[[2J";

struct TerminalCase {
    const char *name;
    std::vector<std::string> args;
    bool terminal;
    std::string printed; // found in the output
};

void PrintTo(const TerminalCase &c, std::ostream *out)
{
    *out << c.name;
}

class ControlCharacters : public ::testing::TestWithParam<TerminalCase>
{};

TEST_P(ControlCharacters, AreShownOnATerminalAndKeptElsewhere)
{
    const TerminalCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), record("title " + kEscapes, '0', "body " + kEscapes));
    std::vector<std::string> args = {"--file", folder.notesPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    std::ostringstream err;

    EXPECT_EQ(Cli::run(args, out, err, folder.notesPath(), {c.terminal, c.terminal}), 0) << err.str();

    EXPECT_NE(out.str().find(c.printed), std::string::npos) << out.str();
    if (c.printed == kShown) {
        EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ControlCharacters,
                         ::testing::Values(TerminalCase{"list", {"list"}, true, kShown},
                                           TerminalCase{"find", {"find", "title"}, true, kShown},
                                           TerminalCase{"show", {"show", "1"}, true, kShown},
                                           TerminalCase{"markdown", {"export", "--format", "markdown"}, true, kShown},
                                           TerminalCase{"showRaw", {"show", "1", "--raw"}, true, kEscapes},
                                           TerminalCase{"listJson", {"list", "--json"}, true, "\\u001b]0;owned\\u0007"},
                                           TerminalCase{"exportJson", {"export"}, true, "\\u001b[2J"},
                                           TerminalCase{"listIntoAPipe", {"list"}, false, kEscapes},
                                           TerminalCase{"showIntoAPipe", {"show", "1"}, false, kEscapes}),
                         [](const ::testing::TestParamInfo<TerminalCase> &info) {
                             return std::string(info.param.name);
                         });

// Text as it goes to a terminal, also through the stream in small pieces.
TEST(VisibleControls, ShowsC0C1AndDelButKeepsTabLfAndText)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\tb\nc", "a\tb\nc"},
        {"\x1b[31m", "^[[31m"},
        {"\r\x7f\x01", "^M^?^A"},
        {"\xC2\x9B" "2J", "M-^[2J"}, // U+009B, the one-character CSI
        {"\xC2\xA9 \xE4\xBD\xA0", "\xC2\xA9 \xE4\xBD\xA0"}, // © and 你 stay
        {std::string("\0", 1), "^@"},
    };
    for (const auto &[text, shown] : cases) {
        EXPECT_EQ(Cli::visibleControls(text), shown);
        std::ostringstream target;
        {
            Cli::VisibleControlsBuffer buffer(target.rdbuf());
            std::ostream stream(&buffer);
            for (const char ch : text)
                stream << ch;
        }
        EXPECT_EQ(target.str(), shown) << "byte by byte";
    }
}

// --- Inputs without bounds, under a limit on memory ---------------------

struct LimitedCase {
    const char *name;
    std::vector<std::string> args; // IN: a file with a string of 8 MiB, NOTES: 300 notes
    const char *input;             // standard input, or null
    long megabytes;                // the child's address space
    std::vector<int> codes;        // any of these
    const char *said;              // in standard error, when it says anything
};

void PrintTo(const LimitedCase &c, std::ostream *out)
{
    *out << c.name;
}

class UnboundedInput : public ::testing::TestWithParam<LimitedCase>
{};

struct ChildResult {
    bool signalled = false;
    int code = -1;
    std::string err;
};

// The built tool in a child with its address space limited (ulimit -v).
ChildResult runLimited(const std::vector<std::string> &args, const std::string &input, long megabytes,
                       const std::string &errPath)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{static_cast<rlim_t>(megabytes) << 20, static_cast<rlim_t>(megabytes) << 20};
        ::setrlimit(RLIMIT_AS, &limit);
        const int in = ::open(input.c_str(), O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char *> argv{const_cast<char *>(KODRELL_CLI_EXECUTABLE)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult r;
    r.signalled = WIFSIGNALED(status);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readFile(errPath);
    return r;
}

// Never killed by a signal or an abort, never the whole input held: a
// refusal of one line, or the answer; the notes file as it was.
TEST_P(UnboundedInput, IsRefusedInOneLineAndWritesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer takes far more address space than the limit";
#endif
    const LimitedCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    std::string notes;
    for (int n = 0; n < 300; ++n)
        notes += record("note " + std::to_string(n), '0', std::string(9000, 'n'));
    TestSupport::writeFileBytes(folder.notesPath(), notes);
    TestSupport::writeFileBytes(folder.filePath("in.json"),
                                "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [{\"title\": \""
                                    + std::string(8 << 20, 'a') + "\"}]}");
    std::vector<std::string> args = {"--file", folder.notesPath()};
    for (const std::string &a : c.args)
        args.push_back(a == "IN" ? folder.filePath("in.json") : a);
    const std::string input = !c.input ? "/dev/null" : std::string(c.input) == "IN" ? folder.filePath("in.json") : c.input;

    const ChildResult r = runLimited(args, input, c.megabytes, folder.filePath("err.txt"));

    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), r.code), c.codes.end()) << r.code << ": " << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (r.code == 2) {
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    EXPECT_TRUE(readFile(folder.notesPath()) == notes) << "the notes file changed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnboundedInput,
    ::testing::Values(LimitedCase{"zeros", {"import", "/dev/zero"}, nullptr, 256, {2}, "no JSON in the file"},
                      LimitedCase{"randomBytes", {"import", "/dev/urandom"}, nullptr, 256, {2}, "malformed JSON"},
                      LimitedCase{"zerosOnStandardInput", {"import", "-"}, "/dev/zero", 256, {2}, "no JSON"},
                      LimitedCase{"longString", {"import", "IN"}, nullptr, 64, {2}, "a string longer than 256 KiB"},
                      LimitedCase{"longStringOnStandardInput", {"import", "-"}, "IN", 64, {2},
                                  "a string longer than 256 KiB"},
                      LimitedCase{"longStringCut", {"import", "--cut", "IN"}, nullptr, 64, {2},
                                  "a string longer than 256 KiB"},
                      LimitedCase{"findInLittleMemory", {"find", "zzz"}, nullptr, 60, {1, 2}, "not enough memory"},
                      LimitedCase{"exportInLittleMemory", {"export"}, nullptr, 60, {0, 2}, "not enough memory"}),
    [](const ::testing::TestParamInfo<LimitedCase> &info) { return std::string(info.param.name); });

} // namespace
