// The terminal tool beside a running Kodrell and under a crash: reading
// never shows a torn note, an interrupted save's journal is honoured, and
// an import killed at any instant leaves all its notes or none.
#include "CliTestSupport.h"

#include "NoteImport.h"
#include "FileOps.h"

#include "NoteFile.h"
#include "NoteSnapshot.h"
#include "SaveJournal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

using namespace CliTest;

namespace {

using RecordFormat::kRecordLength;

// Two versions of one note that differ in every part of the record; both
// hold "needle", far apart, on the one line of the body.
std::string version(char c)
{
    std::string body(10000, c);
    body.replace(c == 'a' ? 1500 : 6500, 6, "needle");
    return record(std::string(100, c), c == 'a' ? '1' : '2', body);
}

// How often a reader runs beside a save at least, however slow the machine.
constexpr int kReadsAtLeast = 11;

// Runs read(reads before) again and again for two seconds, and at least
// kReadsAtLeast times (within a minute), with a Kodrell saving note 2 of
// two notes as version 'a' and 'b' in turn all along; returns how often it
// ran.
int readWhileSaving(const std::string &notesPath, const std::function<void(int reads)> &read)
{
    TestSupport::writeFileBytes(notesPath, record("first", '0', "one") + version('a'));
    NoteFile kodrell(notesPath);
    EXPECT_FALSE(kodrell.open(NoteFile::OpenMode::Edit));
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        for (int i = 0; !stop; ++i)
            kodrell.write(2, RecordFormat::decodeRecord(version(i % 2 ? 'a' : 'b')));
    });
    int reads = 0;
    const auto started = std::chrono::steady_clock::now();
    auto goesOn = [&] {
        const auto spent = std::chrono::steady_clock::now() - started;
        return (spent < std::chrono::seconds(2) || reads < kReadsAtLeast) && spent < std::chrono::minutes(1);
    };
    for (; goesOn() && !::testing::Test::HasFatalFailure(); ++reads)
        read(reads);
    stop = true;
    saver.join();
    return reads;
}

struct ReadingCase {
    const char *name;
    std::vector<std::string> args;           // after --file
    std::function<std::string(char)> output; // when note 2 is version(c)
};

void PrintTo(const ReadingCase &c, std::ostream *out)
{
    *out << c.name;
}

class ReadingBesideASave : public ::testing::TestWithParam<ReadingCase>
{};

// A note is shown as one of its versions, never torn, and a note that
// holds the text in every version is always found.
TEST_P(ReadingBesideASave, NeverShowsATornNote)
{
    const ReadingCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    std::vector<std::string> args = {"--file", folder.notesPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string a = c.output('a');
    const std::string b = c.output('b');
    const int reads = readWhileSaving(folder.notesPath(), [&](int before) {
        const Result r = runTool(args);
        ASSERT_EQ(r.code, 0) << r.err << " after " << before << " reads";
        ASSERT_TRUE(r.out == a || r.out == b) << "a torn note after " << before << " reads";
    });
    EXPECT_GE(reads, kReadsAtLeast);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadingBesideASave,
    ::testing::Values(ReadingCase{"show", {"show", "2", "--raw"}, [](char c) { return version(c); }},
                      ReadingCase{"find",
                                  {"find", "needle"},
                                  [](char c) {
                                      const std::string bytes = version(c);
                                      return "2\t" + bytes.substr(0, 100) + '\t' + bytes.substr(101) + '\n';
                                  }}),
    [](const ::testing::TestParamInfo<ReadingCase> &info) { return std::string(info.param.name); });

// Blocks read on several threads, and a record read alone, are only ever
// whole versions.
TEST(BesideASave, ReadingTwiceHandsOverOnlyWholeVersions)
{
    TestSupport::TemporaryFolder folder;
    const int reads = readWhileSaving(folder.notesPath(), [&](int) {
        Cli::NoteSnapshot notes(folder.notesPath());
        ASSERT_FALSE(notes.open());
        std::string batched;
        ASSERT_FALSE(notes.forEachBatch(
            1, 2, 2, [&](std::size_t, int, std::string_view records) { batched = records.substr(kRecordLength); },
            [](std::size_t) {}));
        ASSERT_TRUE(batched == version('a') || batched == version('b')) << "a torn note in a batch";
        std::string single;
        ASSERT_FALSE(notes.readRecord(2, &single));
        ASSERT_TRUE(single == version('a') || single == version('b')) << "a torn note read alone";
    });
    EXPECT_GE(reads, kReadsAtLeast);
}

TEST(BesideASave, ASaveThatNeverEndsIsReported)
{
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), version('a'));
    const int held = ::open(folder.notesPath().c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    TestSupport::writeFileBytes(folder.filePath("Fsave.tmp"), "a save in flight");

    Cli::NoteSnapshot notes(folder.notesPath());
    ASSERT_FALSE(notes.open());
    notes.setPatience(std::chrono::milliseconds(50));
    std::string bytes;
    const StoreError e = notes.readRecord(1, &bytes);
    EXPECT_EQ(e.code, StoreErrc::ReadFailed);
    EXPECT_EQ(e.sysErrno, EBUSY);
    ::close(held);
}

struct Interrupted {
    const char *name;
    std::string before;  // the file before the save
    std::int64_t start;  // where the save wrote
    std::string written; // what it had written when it stopped
    std::int64_t writeLength;
};

class LeftoverJournal : public ::testing::TestWithParam<Interrupted>
{};

// No Kodrell runs: the file shows as the next start will put it back.
TEST_P(LeftoverJournal, ShowsTheFileAsRecoveryLeavesIt)
{
    const Interrupted &c = GetParam();
    // Also through a link: the journal then lies beside the real file.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "notes file linked from another folder" : "notes file in place");
        TestSupport::TemporaryFolder folder;
        const std::string real =
            linked ? FileOps::pathInDirectory(folder.subfolder("real"), NoteFile::kNotesName) : folder.notesPath();
        if (linked) {
            ASSERT_EQ(::symlink(real.c_str(), folder.notesPath().c_str()), 0);
        }
        std::string now = c.before;
        if (now.size() < static_cast<std::size_t>(c.start) + c.written.size())
            now.resize(static_cast<std::size_t>(c.start) + c.written.size());
        now.replace(static_cast<std::size_t>(c.start), c.written.size(), c.written);
        TestSupport::writeFileBytes(real, now);
        // What the save meant to write: what it wrote, and more of the same.
        std::string meant = c.written;
        meant.resize(static_cast<std::size_t>(c.writeLength), 'x');
        const SaveJournal::Region region = SaveJournal::describeSave(
            static_cast<std::int64_t>(c.before.size()), c.start,
            c.before.substr(static_cast<std::size_t>(c.start), static_cast<std::size_t>(c.writeLength)), meant);
        const std::string journal = FileOps::pathInDirectory(FileOps::directoryOf(real), NoteFile::kJournalName);
        TestSupport::writeFileBytes(journal, SaveJournal::encode(region));

        const Result exported = runTool({"--file", folder.notesPath(), "export"});
        ASSERT_EQ(exported.code, 0) << exported.err;
        const Result check = runTool({"--file", folder.notesPath(), "check"});
        EXPECT_EQ(check.code, 1);
        EXPECT_NE(check.out.find(journal + " of an interrupted save"), std::string::npos) << check.out;
        EXPECT_EQ(readFile(real), now) << "reading changed the file";

        NoteFile recovered(folder.notesPath());
        ASSERT_FALSE(recovered.open(NoteFile::OpenMode::Edit));
        recovered.close();
        ASSERT_EQ(readFile(real), c.before);
        EXPECT_EQ(runTool({"--file", folder.notesPath(), "export"}).out, exported.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LeftoverJournal,
                         ::testing::Values(Interrupted{"halfAnEdit", record("one", '0', "1") + version('a'),
                                                       kRecordLength, version('b').substr(0, 5000), kRecordLength},
                                           Interrupted{"halfAnAppend", record("one", '0', "1"), kRecordLength,
                                                       version('b') + version('a').substr(0, 7000), 2 * kRecordLength}),
                         [](const ::testing::TestParamInfo<Interrupted> &info) {
                             return std::string(info.param.name);
                         });

// Kills at random moments, and kills as soon as the journal is there,
// inside the write: each leaves, after the next open's recovery, all the
// notes or none. The rounds are counted, so that a test whose kills all
// missed the write cannot pass.
TEST(KilledImport, LeavesAllTheNotesOrNone)
{
    TestSupport::TemporaryFolder folder;
    std::mt19937 rng(11);
    std::string before;
    for (int n = 0; n < 20; ++n)
        before += fuzzRecord(rng);
    before += std::string(3000, 'p'); // an ignored trailing piece the import overwrites
    // More notes than the import keeps in memory: the store reads them
    // from the file again as it writes them.
    const int count = static_cast<int>(Cli::kKeptRecordBytes / kRecordLength) + 40;
    std::string notes;
    for (int n = 0; n < count; ++n)
        notes += std::string(n ? "," : "") + "{\"title\": \"note " + std::to_string(n)
            + "\", \"scope\": \"1\", \"body\": \"" + std::string(5000, static_cast<char>('a' + n % 26)) + "\"}";
    TestSupport::writeFileBytes(folder.filePath("in.json"),
                                "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [" + notes + "]}");

    // The whole import once, for its result and its duration.
    TestSupport::writeFileBytes(folder.notesPath(), before);
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(startTool({"--file", folder.notesPath(), "import", folder.filePath("in.json")}), &status, 0);
    const auto duration = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string all = readFile(folder.notesPath());
    ASSERT_EQ(all.size(), (20u + static_cast<std::size_t>(count)) * kRecordLength);

    // The random kills fall within three times the import's duration as
    // last seen: a kill later than that which still finds the import
    // running shows it slower now (a machine that got busier), and the
    // next ones spread as far as that kill came.
    long micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    int none = 0;
    int whole = 0;
    int insideTheWrite = 0; // killed while the journal was there
    for (int round = 0; round < 40 || (whole == 0 && round < 100); ++round) {
        TestSupport::writeFileBytes(folder.notesPath(), before);
        ::unlink(folder.journalPath().c_str());
        const pid_t pid = startTool({"--file", folder.notesPath(), "import", folder.filePath("in.json")});
        long delay = 0;
        if (round % 2 == 0) {
            delay = std::uniform_int_distribution<long>(0, micros * 3)(rng);
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        } else {
            while (::access(folder.journalPath().c_str(), F_OK) != 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
            }
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && delay > micros)
            micros = delay;
        if (::access(folder.journalPath().c_str(), F_OK) == 0)
            ++insideTheWrite;

        // What the next Kodrell or import sees, after its recovery.
        NoteFile next(folder.notesPath());
        ASSERT_FALSE(next.open(NoteFile::OpenMode::Edit));
        next.close();
        const std::string after = readFile(folder.notesPath());
        if (after == all)
            ++whole;
        else if (after == before)
            ++none;
        else
            FAIL() << "round " << round << ": " << after.size() << " bytes, neither before nor after the import";
    }
    std::cout << "killed imports: " << none << " left none, " << whole << " left all, " << insideTheWrite
              << " killed inside the write\n";
    EXPECT_GT(insideTheWrite, 0) << "no kill landed inside the write";
    EXPECT_GT(none, 0);
    EXPECT_GT(whole, 0);
}

TEST(DefaultFile, IsTheOneBesideTheTool)
{
    TestSupport::TemporaryFolder folder;
    const std::string tool = folder.filePath("kodrell-cli");
    TestSupport::writeFileBytes(tool, readFile(KODRELL_CLI_EXECUTABLE));
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    TestSupport::writeFileBytes(folder.notesPath(), record("beside", '0', "b"));
    const std::string out = folder.filePath("out.txt");
    ASSERT_EQ(std::system(("'" + tool + "' list > '" + out + "'").c_str()), 0);
    EXPECT_EQ(readFile(out), "1\t0\tbeside\n");
}

} // namespace
