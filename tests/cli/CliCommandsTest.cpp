// The terminal tool's commands run in-process on small files built byte by
// byte: exit code, standard output, standard error and the file afterwards.
#include "CliTestSupport.h"

#include "NoteFile.h"

#include "Base64.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace CliTest;

namespace {

const std::string kRaw = "\xEF\x9F\xBF"; // U+F7FF, the raw-byte character of 0xFF

// The first two records are plain notes. The third carries the awkward values: two leading spaces
// in the title, a scope that is not 0, 1 or 2, and a 0xFF byte in the body that is not code page
// 936 text. The bodies have CRLF line ends here, while the expected outputs have a bare line feed.
std::string sampleFile()
{
    return record("Dim x", '0', "Dim x As Integer\r\nx = 1")
        + record(gbk("打开文件"), '1', gbk("Open \"a\" For Input\r\n关闭")) + record("  spaced", '7', "\xFF raw");
}

struct CommandCase {
    const char *name;
    std::vector<std::string> args; // after --file
    int code;
    std::string out;              // exactly
    std::vector<std::string> err; // each somewhere in standard error
};

class Commands : public ::testing::TestWithParam<CommandCase>
{};

// Each case runs on its own fresh copy of the sample in a new folder, so none depends on another.
// Reading the file back at the end holds the reading commands, and the command lines that are
// refused, to leaving every byte as it was.
TEST_P(Commands, GiveTheirOutputAndLeaveTheFileAlone)
{
    const CommandCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), sampleFile());
    std::vector<std::string> args = {"--file", folder.notesPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const Result r = runTool(args);

    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    for (const std::string &part : c.err)
        EXPECT_NE(r.err.find(part), std::string::npos) << "missing: " << part << "\nin: " << r.err;
    // A case that lists no parts requires an empty standard error. Otherwise there must be exactly
    // one newline, so a message that grows to a second line fails even when all its parts are
    // found.
    if (c.err.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_EQ(readFile(folder.notesPath()), sampleFile());
}

// The third note alone has the extra base64 fields. Its title is given without the two leading
// spaces, so titleBytes keeps the whole field, padded to 100 bytes, and scopeBytes "Nw==" is the
// single byte 0x37, the character 7. Its body has no such field: the 0xFF is carried by kRaw
// inside the text.
const std::string kJsonExport =
    "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [\n"
    "  {\"title\": \"Dim x\", \"scope\": \"0\", \"body\": \"Dim x As Integer\\nx = 1\"},\n"
    "  {\"title\": \"打开文件\", \"scope\": \"1\", \"body\": \"Open \\\"a\\\" For Input\\n关闭\"},\n"
    "  {\"title\": \"spaced\", \"scope\": \"7\", \"body\": \""
    + kRaw + " raw\", \"titleBytes\": \"" + Cli::toBase64(TestSupport::padWithSpaces("  spaced", 100))
    + "\", \"scopeBytes\": \"Nw==\"}\n"
      "]}\n";

// The exit codes tell the outcomes apart: 0 for success, 1 for a find without a match, which
// prints nothing at all, and 2 for a wrong command line or note number. "xDim" must not match
// although the first title ends in x and its body begins with Dim: title and body are searched
// apart. A match in the title alone leaves the third column empty but keeps the tab before it.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"list", {"list"}, 0, "1\t0\tDim x\n2\t1\t打开文件\n3\t7\tspaced\n", {}},
        CommandCase{"listJson",
                    {"list", "--json"},
                    0,
                    "[\n  {\"number\": 1, \"scope\": \"0\", \"title\": \"Dim x\"},\n"
                    "  {\"number\": 2, \"scope\": \"1\", \"title\": \"打开文件\"},\n"
                    "  {\"number\": 3, \"scope\": \"7\", \"title\": \"spaced\"}\n]\n",
                    {}},
        CommandCase{"show", {"show", "2"}, 0, "Open \"a\" For Input\n关闭\n", {}},
        CommandCase{"showUndecodable", {"show", "3"}, 0, kRaw + " raw\n", {}},
        CommandCase{
            "showPastTheEnd", {"show", "4"}, 2, "", {"Function.ddt: ", "no note “4”", "1 to 3", "没有第“4”条记录"}},
        CommandCase{"showNotANumber", {"show", "2x"}, 2, "", {"no note “2x”"}},
        CommandCase{"findEitherCase", {"find", "dim"}, 0, "1\tDim x\tDim x As Integer\n", {}},
        CommandCase{"findCaseSensitive", {"find", "-c", "dim"}, 1, "", {}},
        CommandCase{"findChinese", {"find", "关闭"}, 0, "2\t打开文件\t关闭\n", {}},
        CommandCase{"findTitleOnly", {"find", "打开"}, 0, "2\t打开文件\t\n", {}},
        CommandCase{"findNothing", {"find", "--case", "Nothing"}, 1, "", {}},
        CommandCase{"findAcrossTitleAndBody", {"find", "xDim"}, 1, "", {}},
        CommandCase{"exportJson", {"export"}, 0, kJsonExport, {}},
        CommandCase{"exportMarkdown",
                    {"export", "--format", "markdown"},
                    0,
                    "# Kodrell\n\n## 1. Dim x\n\n0-应用于全程模块或窗体\n\n```\nDim x As Integer\nx = 1\n```\n\n"
                    "## 2. 打开文件\n\n1-仅应用于窗体\n\n```\nOpen \"a\" For Input\n关闭\n```\n\n"
                    "## 3. spaced\n\n(no scope label, byte 0x37 / 无应用说明，字节 0x37)\n\n```\n"
                        + kRaw + " raw\n```\n\n",
                    {}},
        CommandCase{"unknownCommand", {"lists"}, 2, "", {"unknown command “lists”", "未知命令"}},
        CommandCase{"unknownOption", {"list", "--raw"}, 2, "", {"unknown option “--raw” for list"}},
        CommandCase{"missingOperand", {"find"}, 2, "", {"find takes 1 argument, not 0"}},
        CommandCase{"unknownFormat", {"export", "--format=csv"}, 2, "", {"unknown export format “csv”"}},
        CommandCase{"version", {"--version"}, 0, std::string("kodrell-cli ") + KODRELL_VERSION + "\n", {}}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

// The file is read on several threads, a batch of blocks at a time: the
// damaged notes are named in file order all the same.
TEST(Check, NamesDamagedNotesInFileOrder)
{
    constexpr int kNotes = 64 * 16 * 4 + 100; // past one batch, however many threads read
    const std::string clean = RecordFormat::encodeRecord({"title", "0", "body"});
    std::string damaged = clean;
    // The body text has four letters, so offset 5 of the body lies behind them: a bad byte there
    // must be reported although the visible text is unharmed.
    damaged[RecordFormat::kTitleWidth + RecordFormat::kScopeWidth + 5] = '\xFF';
    std::string bytes;
    // Of the 4196 notes, the first, the 65th and the last but one (4195) are damaged, so the list
    // has to be put together from places far apart in the file.
    for (int n = 1; n <= kNotes; ++n)
        bytes += n == 1 || n == 65 || n == kNotes - 1 ? damaged : clean;
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), bytes);
    const Result r = runTool({"--file", folder.notesPath(), "check"});
    EXPECT_EQ(r.code, 1);
    // The " / " after the last number closes the list, so a further note named by mistake would
    // fail the test as well.
    EXPECT_NE(r.out.find("not code page 936 text: 1, 65, " + std::to_string(kNotes - 1) + " / "), std::string::npos)
        << r.out;
}

TEST(Check, ReportsWhatItFinds)
{
    TestSupport::TemporaryFolder folder;
    // Two notes and an ignored trailing piece; a leftover Fdele.tmp.
    TestSupport::writeFileBytes(folder.notesPath(),
                                sampleFile().substr(0, 2 * RecordFormat::kRecordLength) + std::string(300, 'x'));
    // The contents do not matter to the test; a file of this name beside the notes is enough to be
    // reported.
    TestSupport::writeFileBytes(folder.filePath("Fdele.tmp"), "old");
    const Result r = runTool({"--file", folder.notesPath(), "check"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(": 2 notes / 共 2 条记录\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a piece of 300 bytes, too short to count"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fdele.tmp of an interrupted delete"), std::string::npos) << r.out;
    // The sample's third note, the one with the 0xFF byte, was cut off above, so nothing may be
    // said about the code page.
    EXPECT_EQ(r.out.find("not code page 936"), std::string::npos) << r.out;

    // Now all three notes are there and the trailing piece is long enough to count as a fourth.
    // Its scope byte is an x, so note 4 joins note 3 in the scope list, but plain letters are
    // valid code page 936 text, so only note 3 is named there.
    TestSupport::writeFileBytes(folder.notesPath(), sampleFile() + std::string(6000, 'x'));
    ::unlink(folder.filePath("Fdele.tmp").c_str());
    const Result damaged = runTool({"--file", folder.notesPath(), "check"});
    EXPECT_EQ(damaged.code, 1);
    EXPECT_NE(damaged.out.find(": 4 notes"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("counted as note 4"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("not code page 936 text: 3 / "), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("scope is not 0, 1 or 2: 3, 4 / "), std::string::npos) << damaged.out;

    // Without the third note and the trailing piece nothing is left to report, and the exit code
    // drops to 0.
    TestSupport::writeFileBytes(folder.notesPath(), sampleFile().substr(0, 2 * RecordFormat::kRecordLength));
    const Result clean = runTool({"--file", folder.notesPath(), "check"});
    EXPECT_EQ(clean.code, 0) << clean.out;
    EXPECT_NE(clean.out.find("no problems found / 没有发现问题\n"), std::string::npos) << clean.out;

    // A file that cannot be opened gives 2, not the 1 of a check that found problems. The check
    // must not create the file either, which the last line of the test verifies.
    const Result missing = runTool({"--file", folder.filePath("none.ddt"), "check"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("none.ddt: cannot open the notes file: No such file or directory / "
                               "无法打开数据文件：文件或文件夹不存在"),
              std::string::npos)
        << missing.err;
    EXPECT_FALSE(TestSupport::pathExists(folder.filePath("none.ddt")));
}

TEST(Help, EveryCommandHasOne)
{
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the text.
    EXPECT_EQ(runTool({"--help"}).out.rfind("Usage: kodrell-cli [--file PATH] COMMAND", 0), 0u);
    for (const char *command : {"list", "show", "find", "export", "import", "check"}) {
        const Result r = runTool({command, "--help"});
        EXPECT_EQ(r.code, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("Usage: kodrell-cli ") + command, 0), 0u) << r.out;
    }
}

TEST(Export, ToAFileReplacesItWhole)
{
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), sampleFile());
    // Old contents that must be gone entirely afterwards: the comparison below is with the whole
    // export.
    TestSupport::writeFileBytes(folder.filePath("backup.json"), "yesterday");
    const Result r = runTool({"--file", folder.notesPath(), "export", "-o", folder.filePath("backup.json")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(folder.filePath("backup.json")), kJsonExport);

    // The parent folder does not exist, so the export file cannot be created, and the message has
    // to name that file.
    const Result refused =
        runTool({"--file", folder.notesPath(), "export", "-o", folder.filePath("no/such/folder.json")});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("folder.json: cannot create the export file"), std::string::npos) << refused.err;

    // Writing the export over its own source would destroy the notes. It has to be refused before
    // the file is touched, so the bytes are compared again.
    const Result overNotes = runTool({"--file", folder.notesPath(), "export", "-o", folder.notesPath()});
    EXPECT_EQ(overNotes.code, 2);
    EXPECT_NE(overNotes.err.find("this is the notes file itself"), std::string::npos) << overNotes.err;
    EXPECT_EQ(readFile(folder.notesPath()), sampleFile());
}

TEST(Lock, ReadingWorksBesideARunningKodrellAndImportIsRefused)
{
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), sampleFile());
    TestSupport::writeFileBytes(
        folder.filePath("in.json"),
        "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [{\"title\": \"t\", \"scope\": \"0\", "
        "\"body\": \"b\"}]}");
    // A running Kodrell holds an exclusive flock on its open notes file.
    const int held = ::open(folder.notesPath().c_str(), O_RDWR);
    // An flock belongs to the open file description, not to the process. The tool runs inside this
    // test process, yet its own open of the file still conflicts with this lock, as it would with
    // another program's.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    const Result imported = runTool({"--file", folder.notesPath(), "import", folder.filePath("in.json")});
    EXPECT_EQ(imported.code, 3);
    EXPECT_NE(imported.err.find("in use by another program (Kodrell or kodrell-cli) / "), std::string::npos)
        << imported.err;
    EXPECT_NE(imported.err.find("正由另一个程序（Kodrell 或 kodrell-cli）使用"), std::string::npos) << imported.err;
    EXPECT_EQ(readFile(folder.notesPath()), sampleFile());

    // Reading does not need the lock, so list and show give their usual results while it is held.
    EXPECT_EQ(runTool({"--file", folder.notesPath(), "list"}).code, 0);
    EXPECT_EQ(runTool({"--file", folder.notesPath(), "show", "1"}).out, "Dim x As Integer\nx = 1\n");
    const Result check = runTool({"--file", folder.notesPath(), "check"});
    EXPECT_NE(check.out.find("in use by another program"), std::string::npos) << check.out;
    // A dry run writes nothing and therefore succeeds with 0 despite the lock, but it has to say
    // that a real import would be refused now.
    const Result dryRun = runTool({"--file", folder.notesPath(), "import", "--dry-run", folder.filePath("in.json")});
    EXPECT_EQ(dryRun.code, 0);
    EXPECT_NE(dryRun.out.find("an import would be refused"), std::string::npos) << dryRun.out;
    ::close(held);

    // Closing the descriptor released the lock, so the import that gave 3 before now goes through
    // and adds its note behind the existing records, which stay as they were byte for byte.
    EXPECT_EQ(runTool({"--file", folder.notesPath(), "import", folder.filePath("in.json")}).code, 0);
    EXPECT_EQ(readFile(folder.notesPath()), sampleFile() + record("t", '0', "b"));
}

} // namespace
