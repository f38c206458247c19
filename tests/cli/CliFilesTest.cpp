// The terminal tool among other files: two notes files in one folder, each
// with its own helper files; notes files that are not regular files; the
// targets `export -o` may name; and the signals that end an export.
#include "CliTestSupport.h"

#include "FaultInjector.h"
#include "FileOps.h"
#include "HelperFiles.h"
#include "NoteFile.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <set>
#include <thread>

using namespace CliTest;

namespace {

using RecordFormat::kRecordLength;

std::string notes(int count, char fill)
{
    std::string bytes;
    for (int n = 0; n < count; ++n)
        bytes += record("note " + std::to_string(n), '0', std::string(3000, fill));
    return bytes;
}

std::string importFile(int count)
{
    std::string json = "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [";
    for (int n = 0; n < count; ++n)
        json += std::string(n ? "," : "") + "{\"title\": \"in " + std::to_string(n)
            + "\", \"scope\": \"1\", \"body\": \"" + std::string(4000, 'i') + "\"}";
    return json + "]}";
}

// An append of `added` to the notes file at `path`, cut off by the end of
// its process after its first piece of the records was written: the file is
// torn and its journal lies beside it.
void leaveInterruptedAppend(const std::string &path, const std::string &added)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        FileOps::ops.pwrite = [](int fd, const void *buf, size_t count, off_t offset) -> ssize_t {
            static int calls = 0;
            const ssize_t r = ::pwrite(fd, buf, count, offset);
            if (++calls == 2) // the journal's one write, then the first piece
                ::_exit(0);
            return r;
        };
        NoteFile file(path);
        file.setWritePieceLength(4096);
        if (file.open(NoteFile::OpenMode::Edit))
            ::_exit(1);
        file.appendRecords(std::string_view(added));
        ::_exit(2); // never reached
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the append was not cut off";
}

struct SharedFolderCase {
    const char *name;
    const char *interrupted; // the file whose append was cut off
    const char *other;       // the file imported into beside it
    bool sameBytes;          // the other file holds what the torn one holds
};

void PrintTo(const SharedFolderCase &c, std::ostream *out)
{
    *out << c.name;
}

class SharedFolder : public ::testing::TestWithParam<SharedFolderCase>
{};

// An import into one file never touches, moves or applies the journal of
// the other: the interrupted file is put back whole when it is next opened.
TEST_P(SharedFolder, EachFileKeepsItsOwnJournal)
{
    const SharedFolderCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    const std::string torn = folder.filePath(c.interrupted);
    const std::string other = folder.filePath(c.other);
    const std::string before = notes(3, 'a');
    TestSupport::writeFileBytes(torn, before);
    ASSERT_NO_FATAL_FAILURE(leaveInterruptedAppend(torn, notes(30, 'x')));
    const std::string tornBytes = readFile(torn);
    ASSERT_NE(tornBytes, before);
    const std::string journal = HelperFiles::journalPath(torn);
    const std::string journalBytes = readFile(journal);
    ASSERT_FALSE(journalBytes.empty()) << journal;

    const std::string otherBefore = c.sameBytes ? tornBytes : notes(2, 'b');
    TestSupport::writeFileBytes(other, otherBefore);
    TestSupport::writeFileBytes(folder.filePath("in.json"), importFile(5));
    const Result r = runTool({"--file", other, "import", folder.filePath("in.json")});
    ASSERT_EQ(r.code, 0) << r.err;

    // The import goes after the counted records, over a trailing piece.
    const auto kept = static_cast<std::size_t>(RecordFormat::countRecords(static_cast<std::int64_t>(otherBefore.size()))) * kRecordLength;
    EXPECT_EQ(readFile(other).size(), kept + 5 * kRecordLength);
    EXPECT_TRUE(readFile(other).substr(0, kept) == otherBefore.substr(0, kept));
    EXPECT_EQ(readFile(journal), journalBytes) << "the torn file's journal was touched";
    EXPECT_EQ(readFile(torn), tornBytes);
    const auto files = folder.snapshot();
    EXPECT_EQ(files.count(std::string(c.other) + ".stale") + files.count("Fsave.tmp.stale"), 0u);

    NoteFile reopened(torn);
    ASSERT_FALSE(reopened.open(NoteFile::OpenMode::Edit));
    reopened.close();
    EXPECT_TRUE(readFile(torn) == before) << "the interrupted append was not undone";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedFolder,
    ::testing::Values(SharedFolderCase{"twoFilesSameBytes", "A.ddt", "B.ddt", true},
                      SharedFolderCase{"twoFilesOtherBytes", "A.ddt", "B.ddt", false},
                      SharedFolderCase{"defaultFileInterrupted", "Function.ddt", "B.ddt", true},
                      SharedFolderCase{"otherFileInterrupted", "B.ddt", "Function.ddt", true}),
    [](const ::testing::TestParamInfo<SharedFolderCase> &info) { return std::string(info.param.name); });

TEST(HelperFiles, AreNamedAfterTheirNotesFile)
{
    EXPECT_EQ(HelperFiles::journalPath("/d/Function.ddt"), "/d/Fsave.tmp");
    EXPECT_EQ(HelperFiles::scratchPath("/d/Function.ddt"), "/d/Fdele.tmp");
    EXPECT_EQ(HelperFiles::journalPath("/d/File1.ddt"), "/d/File1.ddt.Fsave.tmp");
    EXPECT_EQ(HelperFiles::scratchPath("File2.ddt"), "./File2.ddt.Fdele.tmp");
}

// The notes of an interrupted delete come back only into the file they
// were copied from.
TEST(SharedFolder, AnInterruptedDeleteIsRestoredOnlyIntoItsOwnFile)
{
    TestSupport::TemporaryFolder folder;
    const std::string kept = notes(2, 'k');
    TestSupport::writeFileBytes(folder.scratchPath(), kept); // Function.ddt's
    TestSupport::writeFileBytes(folder.filePath("A.ddt.Fdele.tmp"), notes(1, 'a'));

    NoteFile b(folder.filePath("B.ddt"));
    ASSERT_FALSE(b.open(NoteFile::OpenMode::Edit));
    EXPECT_EQ(b.count(), 0);
    EXPECT_FALSE(b.restoredFromScratch());
    NoteFile a(folder.filePath("A.ddt"));
    ASSERT_FALSE(a.open(NoteFile::OpenMode::Edit));
    EXPECT_TRUE(a.restoredFromScratch());
    EXPECT_EQ(readFile(folder.filePath("A.ddt")), notes(1, 'a'));
    EXPECT_EQ(readFile(folder.scratchPath()), kept);
}

// --- Notes files that are not regular files ---------------------------

// The names in a folder, without reading anything (a FIFO among them).
std::set<std::string> namesIn(const std::string &path)
{
    std::set<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    while (const dirent *entry = dir ? ::readdir(dir) : nullptr)
        names.insert(entry->d_name);
    if (dir)
        ::closedir(dir);
    return names;
}

void makeSocket(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << path;
    ::close(fd);
}

struct NonRegularCase {
    const char *name;
    std::function<void(const std::string &path, TestSupport::TemporaryFolder &folder)> make;
};

void PrintTo(const NonRegularCase &c, std::ostream *out)
{
    *out << c.name;
}

class NonRegularNotes : public ::testing::TestWithParam<NonRegularCase>
{};

// Every command refuses at once, exit 2, and leaves nothing in the folder.
TEST_P(NonRegularNotes, AreRefusedAtOnceAndNothingIsWritten)
{
    TestSupport::TemporaryFolder folder;
    const std::string notesPath = folder.filePath("N.ddt");
    GetParam().make(notesPath, folder);
    TestSupport::writeFileBytes(folder.filePath("in.json"), importFile(2));
    const auto before = namesIn(folder.path());
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"show", "1"}, {"find", "x"}, {"export"}, {"check"}, {"import", folder.filePath("in.json")},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> args = {"--file", notesPath};
        args.insert(args.end(), command.begin(), command.end());
        const Result r = runTool(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("不是普通文件"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(namesIn(folder.path()), before) << "a file was made beside the notes file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NonRegularNotes,
    ::testing::Values(
        NonRegularCase{"folder", [](const std::string &p, auto &) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        NonRegularCase{"fifo", [](const std::string &p, auto &) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        NonRegularCase{"linkToAFifo",
                       [](const std::string &p, TestSupport::TemporaryFolder &folder) {
                           const std::string fifo = folder.subfolder("sub") + "/fifo";
                           ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
                           ASSERT_EQ(::symlink(fifo.c_str(), p.c_str()), 0);
                       }},
        NonRegularCase{"socket", [](const std::string &p, auto &) { makeSocket(p); }}),
    [](const ::testing::TestParamInfo<NonRegularCase> &info) { return std::string(info.param.name); });

// --- The targets of export -o ------------------------------------------

struct TargetCase {
    const char *name;
    mode_t notesMode;
    // Makes what lies at the target; returns the path of the file that
    // must end up holding the export.
    std::function<std::string(const std::string &target, TestSupport::TemporaryFolder &folder)> make;
    mode_t expectedMode; // of the file holding the export
    bool targetStaysALink;
};

void PrintTo(const TargetCase &c, std::ostream *out)
{
    *out << c.name;
}

class ExportTarget : public ::testing::TestWithParam<TargetCase>
{};

TEST_P(ExportTarget, IsWrittenAsItIs)
{
    const TargetCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), notes(3, 'n'));
    ASSERT_EQ(::chmod(folder.notesPath().c_str(), c.notesMode), 0);
    const std::string expected = runTool({"--file", folder.notesPath(), "export"}).out;
    const std::string target = folder.filePath("out.json");
    const std::string holder = c.make(target, folder);

    const Result r = runTool({"--file", folder.notesPath(), "export", "-o", target});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(holder), expected);
    struct stat st {};
    ASSERT_EQ(::stat(holder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
    struct stat named {};
    ASSERT_EQ(::lstat(target.c_str(), &named), 0);
    EXPECT_EQ(S_ISLNK(named.st_mode), c.targetStaysALink);
    for (const std::string &dir : {folder.path(), FileOps::directoryOf(holder)})
        for (const std::string &name : namesIn(dir))
            EXPECT_EQ(name.find(".json."), std::string::npos) << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportTarget,
    ::testing::Values(
        TargetCase{"newFileTakesTheNotesMode", 0600, [](const std::string &t, auto &) { return t; }, 0600, false},
        TargetCase{"newFileOfSharedNotes", 0644, [](const std::string &t, auto &) { return t; }, 0644, false},
        TargetCase{"existingFileKeepsItsMode", 0644,
                   [](const std::string &t, auto &) {
                       TestSupport::writeFileBytes(t, "an old backup");
                       ::chmod(t.c_str(), 0640);
                       return t;
                   },
                   0640, false},
        TargetCase{"throughALinkToItsTarget", 0644,
                   [](const std::string &t, TestSupport::TemporaryFolder &folder) {
                       const std::string real = folder.subfolder("backups") + "/real.json";
                       TestSupport::writeFileBytes(real, "an old backup");
                       ::chmod(real.c_str(), 0600);
                       ::symlink(real.c_str(), t.c_str());
                       return real;
                   },
                   0600, true},
        TargetCase{"throughADanglingLink", 0640,
                   [](const std::string &t, TestSupport::TemporaryFolder &folder) {
                       const std::string real = folder.subfolder("backups") + "/new.json";
                       ::symlink(real.c_str(), t.c_str());
                       return real;
                   },
                   0640, true}),
    [](const ::testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

// A FIFO is written into, not replaced: its reader gets the export.
TEST(ExportTargetFifo, IsWrittenStraightIntoIt)
{
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), notes(40, 'f'));
    const std::string expected = runTool({"--file", folder.notesPath(), "export"}).out;
    const std::string fifo = folder.filePath("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = readFile(fifo); });
    const Result r = runTool({"--file", folder.notesPath(), "export", "-o", fifo});
    reader.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(got, expected);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Only a privileged process can give a file to another user.
TEST(ExportTargetOwner, AnotherUsersFileKeepsItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), notes(2, 'o'));
    const std::string target = folder.filePath("private.json");
    TestSupport::writeFileBytes(target, "theirs");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(runTool({"--file", folder.notesPath(), "export", "-o", target}).code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A failing write, flush or rename of the new file leaves the old backup
// as it was and no new file beside it; an export whose folder could not
// be flushed is not reported as on disk either.
struct ExportFault {
    const char *name;
    TestSupport::FileCall call;
    int atCall; // among the export's calls of that kind: the folder's flush comes after the file's
    int error;
    bool oldBackupKept;
};

class ExportFailure : public ::testing::TestWithParam<ExportFault>
{};

TEST_P(ExportFailure, IsToldAndLeavesNoNewFile)
{
    const ExportFault &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), notes(3, 'n'));
    const std::string target = folder.filePath("out.json");
    TestSupport::writeFileBytes(target, "an old backup");
    TestSupport::FaultInjector faults;
    TestSupport::Fault fault;
    fault.onlyOf = c.call;
    fault.atCall = c.atCall;
    fault.error = c.error;
    faults.arm(fault);

    const Result r = runTool({"--file", folder.notesPath(), "export", "-o", target});

    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("cannot write the export file"), std::string::npos) << r.err;
    if (c.oldBackupKept) {
        EXPECT_EQ(readFile(target), "an old backup");
    }
    for (const std::string &name : namesIn(folder.path()))
        EXPECT_EQ(name.find(".json."), std::string::npos) << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExportFailure,
    ::testing::Values(ExportFault{"diskFull", TestSupport::FileCall::Pwrite, 0, ENOSPC, true},
                      ExportFault{"fileNotFlushed", TestSupport::FileCall::Fsync, 0, EIO, true},
                      ExportFault{"notRenamed", TestSupport::FileCall::Rename, 0, EIO, true},
                      ExportFault{"folderNotFlushed", TestSupport::FileCall::Fsync, 1, EIO, false}),
    [](const ::testing::TestParamInfo<ExportFault> &info) { return std::string(info.param.name); });

// --- Signals during export -o ------------------------------------------

bool holdsTemporary(const TestSupport::TemporaryFolder &folder)
{
    for (const std::string &name : namesIn(folder.path()))
        if (name.rfind("out.json.", 0) == 0)
            return true;
    return false;
}

class ExportSignal : public ::testing::TestWithParam<int>
{};

// The signal lands while the new file is being written (the folder is
// watched until it appears): the tool ends by that signal and the new file
// goes with it; the old export is as it was.
TEST_P(ExportSignal, RemovesTheNewFile)
{
    const int signal = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), notes(3000, 's'));
    TestSupport::writeFileBytes(folder.filePath("out.json"), "the old export");
    int landed = 0;
    for (int round = 0; round < 5 && landed < 2; ++round) {
        const pid_t pid = startTool({"--file", folder.notesPath(), "export", "-o", folder.filePath("out.json")});
        int status = 0;
        pid_t ended = 0;
        while (!holdsTemporary(folder) && (ended = ::waitpid(pid, &status, WNOHANG)) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (ended == 0) {
            ::kill(pid, signal);
            ::waitpid(pid, &status, 0);
        }
        if (!WIFSIGNALED(status))
            continue; // done before the signal came
        EXPECT_EQ(WTERMSIG(status), signal);
        ++landed;
        EXPECT_FALSE(holdsTemporary(folder)) << "the new file was left behind";
        EXPECT_EQ(readFile(folder.filePath("out.json")), "the old export");
    }
    EXPECT_GT(landed, 0) << "no signal landed inside the export";
}

INSTANTIATE_TEST_SUITE_P(Signals, ExportSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGINT ? "SIGINT"
                                                    : info.param == SIGTERM ? "SIGTERM"
                                                                            : "SIGHUP");
                         });

} // namespace
