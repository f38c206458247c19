// What the reading commands say of a file that changes under them, of a
// file joined past 32767 records, and what check says of the helper files
// beside the notes file.
#include "CliTestSupport.h"

#include "FaultInjector.h"
#include "FileOps.h"
#include "NoteFile.h"
#include "SaveJournal.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace CliTest;

namespace {

using RecordFormat::kRecordLength;

// The records lie end to end with titles numbered from 1, so notes(3) holds "note 1" to "note 3",
// and a count of 0 gives an empty file.
std::string notes(int count)
{
    std::string bytes;
    for (int n = 1; n <= count; ++n)
        bytes += record("note " + std::to_string(n), '0', "body " + std::to_string(n));
    return bytes;
}

// --- A file that changes while it is read -----------------------------

struct ChangeCase {
    const char *name;
    std::vector<std::string> args;
    // Run in the middle of the tool's own run, from inside one of its reads.
    std::function<void(const TestSupport::TemporaryFolder &folder)> change;
    // The exit code expected; 2 also makes the test look for the message that the file changed.
    int code;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const ChangeCase &c, std::ostream *out)
{
    *out << c.name;
}

class ChangedWhileRead : public ::testing::TestWithParam<ChangeCase>
{
protected:
    // Also runs when an exception ends the test early, so that the replaced pread, which leads to
    // locals of the test body, does not stay for the next test.
    void TearDown() override { FileOps::reset(); }
};

// The change made at the second read of the file, on whichever thread
// makes it (the fault injector's log serves one thread only).
std::atomic<int> readsSoFar{0};
// readThenChange has no parameter to carry a context, so the change reaches it through this
// variable. It must be set before the hook is put in place.
std::function<void()> changeAtSecondRead;

ssize_t readThenChange(int fd, void *buf, size_t count, off_t offset)
{
    // fetch_add returns the value before the addition: the first read gets 0, the second gets 1
    // and makes the change, later ones get 2 or more. One thread at most can get the 1, so the
    // change is made once. Reads the change itself makes through this hook find the counter
    // already past 1 and do not start it again.
    if (readsSoFar.fetch_add(1) == 1)
        changeAtSecondRead();
    // The read comes after the change, so a shrunk file already ends early here. After a rename
    // the descriptor still refers to the old file, so the bytes returned give no sign of the
    // replacement.
    return ::pread(fd, buf, count, offset);
}

// The file changes after the first block of records has been read (64
// records a block): a backup of notes that were never in the file, or of
// two files at once, is a failure, never a success.
TEST_P(ChangedWhileRead, IsNeverReportedAsRead)
{
    const ChangeCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    // 300 records are five blocks of 64, the last with 44, so much of the file is still unread
    // when the change comes.
    TestSupport::writeFileBytes(folder.notesPath(), notes(300));
    std::vector<std::string> args = {"--file", folder.notesPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The counter outlives a test; left over from the case before, it would be past 1 and the
    // change would never be made.
    readsSoFar = 0;
    changeAtSecondRead = [&] { c.change(folder); };
    FileOps::ops.pread = readThenChange;

    const Result r = runTool(args);

    FileOps::reset();
    // With fewer than two reads the change never ran, and the expected code would prove nothing,
    // above all in the case that expects 0.
    EXPECT_GE(readsSoFar, 2) << "the file was not changed";
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 2) {
        EXPECT_NE(r.err.find("cut short or replaced while it was read"), std::string::npos) << r.err;
    }
}

void shrink(const TestSupport::TemporaryFolder &folder)
{
    // The cut falls inside the second block: of records 65 to 128, those up to 100 remain. It
    // leaves whole records, so the length alone does not look damaged.
    ASSERT_EQ(::truncate(folder.notesPath().c_str(), 100 * kRecordLength), 0);
}

// A sync tool's way: a new file renamed over the old one.
void replace(const TestSupport::TemporaryFolder &folder)
{
    // The new file has the same length and the same bytes as the old one, so neither can tell the
    // two apart.
    TestSupport::writeFileBytes(folder.filePath("new.ddt"), notes(300));
    ASSERT_EQ(::rename(folder.filePath("new.ddt").c_str(), folder.notesPath().c_str()), 0);
}

// A Kodrell adding a note: what was read was in the file all the same.
void grow(const TestSupport::TemporaryFolder &folder)
{
    NoteFile kodrell(folder.notesPath());
    ASSERT_FALSE(kodrell.open());
    Note note;
    note.title = "added";
    note.scope = "0";
    ASSERT_FALSE(kodrell.append(note));
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedWhileRead,
                         ::testing::Values(ChangeCase{"exportOfAShrunkFile", {"export"}, shrink, 2},
                                           ChangeCase{"listOfAShrunkFile", {"list"}, shrink, 2},
                                           ChangeCase{"checkOfAShrunkFile", {"check"}, shrink, 2},
                                           ChangeCase{"exportOfAReplacedFile", {"export"}, replace, 2},
                                           ChangeCase{"exportOfAGrownFile", {"export"}, grow, 0}),
                         [](const ::testing::TestParamInfo<ChangeCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return std::string(info.param.name);
                         });

// --- A file joined past 32767 records ---------------------------------

// 32767 notes of spaces, then three that Kodrell cannot number.
class PastTheLimit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const int fd = ::open(folder.notesPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(1024 * kRecordLength, ' ');
        std::int64_t at = 0;
        // Whole blocks are written while they fit: 31 blocks of 1024 make 31744 records, and the
        // remaining 1023 follow in a shorter write.
        for (; at + static_cast<std::int64_t>(block.size()) <= 32767LL * kRecordLength; at += block.size())
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
        const std::string rest(static_cast<std::size_t>(32767LL * kRecordLength - at), ' ');
        ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), at), static_cast<ssize_t>(rest.size()));
        const std::string past = record("past one", '0', "1") + record("past two", '0', "2") + record("past three", '0', "3");
        // Counted from 0, this is record 32767, the first one past the limit.
        ASSERT_EQ(::pwrite(fd, past.data(), past.size(), 32767LL * kRecordLength), static_cast<ssize_t>(past.size()));
        ::close(fd);
    }

    TestSupport::TemporaryFolder folder;
};

TEST_F(PastTheLimit, ReadingCommandsReadTheFirst32767AndSaySo)
{
    // "past" stands only in the three records after the limit, so find must not come upon it.
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"list"}, {"export"}, {"find", "past"}}) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> args = {"--file", folder.notesPath()};
        args.insert(args.end(), command.begin(), command.end());
        const Result r = runTool(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("3 more records after the 32767th"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("past one"), std::string::npos);
    }
    const Result check = runTool({"--file", folder.notesPath(), "check"});
    EXPECT_EQ(check.code, 1);
    // For check these lines are its answer, so they are looked for in standard output, not in
    // standard error as above.
    EXPECT_NE(check.out.find("32767 notes"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("3 more records after the 32767th"), std::string::npos) << check.out;
}

TEST_F(PastTheLimit, ExportAllRescuesTheRest)
{
    const Result r = runTool({"--file", folder.notesPath(), "export", "--all"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"past three\""), std::string::npos);
    TestSupport::writeFileBytes(folder.filePath("all.json"), r.out);
    // The rescued notes are still too many for one file, so importing them all at once must be
    // refused.
    const Result imported = runTool({"--file", folder.filePath("rescued.ddt"), "import", folder.filePath("all.json")});
    EXPECT_EQ(imported.code, 2) << "more than a notes file holds";
}

// --- What check says of the helper files ------------------------------

struct HelperCase {
    const char *name;
    std::function<void(const TestSupport::TemporaryFolder &folder)> make;
    std::string said;
    // Left empty when nothing is ruled out; the test must then skip the search, as an empty text
    // is found in any output.
    std::string notSaid;
};

void PrintTo(const HelperCase &c, std::ostream *out)
{
    *out << c.name;
}

class CheckSays : public ::testing::TestWithParam<HelperCase>
{};

TEST_P(CheckSays, WhatTheHelperFileIs)
{
    const HelperCase &c = GetParam();
    TestSupport::TemporaryFolder folder;
    TestSupport::writeFileBytes(folder.notesPath(), notes(3));
    c.make(folder);
    // Read after the helper file is made, so the comparison covers just what check does.
    const auto before = readFile(folder.notesPath());

    const Result r = runTool({"--file", folder.notesPath(), "check"});

    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (!c.notSaid.empty()) {
        EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
    }
    EXPECT_TRUE(readFile(folder.notesPath()) == before);
}

// A journal of a save of record 2 of a file that held other bytes there.
std::string journalOfAnotherFile()
{
    const std::string other = record("other", '1', "other");
    // The lengths fit the three records the test writes, and the save starts at record 2. What
    // disagrees is the old content: the journal has "other" where the file has "note 2".
    return SaveJournal::encode(
        SaveJournal::describeSave(3 * kRecordLength, kRecordLength, other, record("meant", '2', "meant")));
}

int lockedFd(const std::string &path)
{
    // Creates the file when it is absent, as the scratch file is in the case of a delete under
    // way. A flock lock belongs to this open of the file, so another open of it conflicts even
    // within the same process.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ::flock(fd, LOCK_EX | LOCK_NB);
    return fd; // held for the rest of the test run
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckSays,
    ::testing::Values(
        HelperCase{"garbageJournal",
                   [](const auto &f) { TestSupport::writeFileBytes(f.journalPath(), "not a journal"); },
                   "is no whole journal", "interrupted save"},
        HelperCase{"journalOfAnotherFile",
                   [](const auto &f) { TestSupport::writeFileBytes(f.journalPath(), journalOfAnotherFile()); },
                   "was written for another file", "interrupted save"},
        HelperCase{"danglingLink",
                   [](const auto &f) { ::symlink("/nowhere/at/all", f.journalPath().c_str()); },
                   "a symbolic link to /nowhere/at/all, which does not exist", "interrupted save"},
        HelperCase{"folder", [](const auto &f) { ::mkdir(f.journalPath().c_str(), 0755); }, "is a folder",
                   "interrupted save"},
        HelperCase{"fifo", [](const auto &f) { ::mkfifo(f.journalPath().c_str(), 0644); }, "is a FIFO",
                   "interrupted save"},
        HelperCase{"setAside",
                   [](const auto &f) { TestSupport::writeFileBytes(f.journalPath() + ".stale", "old"); },
                   "Fsave.tmp.stale: a journal written for another file, set aside", ""},
        HelperCase{"deleteUnderWay",
                   [](const auto &f) {
                       lockedFd(f.notesPath());
                       // The lock on the scratch file is what sets this case apart from the next,
                       // where the notes file is locked too but the scratch file lies there
                       // unlocked.
                       lockedFd(f.scratchPath());
                   },
                   "Kodrell is deleting a note right now", "interrupted delete"},
        HelperCase{"deleteInterrupted",
                   [](const auto &f) {
                       lockedFd(f.notesPath());
                       TestSupport::writeFileBytes(f.scratchPath(), notes(2));
                   },
                   "of an interrupted delete", "right now"}),
    [](const ::testing::TestParamInfo<HelperCase> &info) { return std::string(info.param.name); });

} // namespace
