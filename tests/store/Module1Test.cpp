// The note store on a real data file: byte-for-byte fixtures in a
// temporary directory, the lock, read-only files, the 16-bit limits, and
// injected faults through FileOps::ops.
#include "FileOps.h"
#include "Module1.h"
#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Module1;
using RecordFormat::kRecordLength;

namespace {

// Owns a fresh directory for one test and removes it, with the files directly inside it, on
// destruction. If it could not be made, path() is empty and the destructor does nothing.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/kodrell-store-XXXXXX";
        if (::mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        ::chmod(path_.c_str(), 0700);
        if (DIR *d = ::opendir(path_.c_str())) {
            while (dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    ::unlink(file(n).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadBytes(const std::string &path)
{
    // A file that cannot be opened reads as an empty string. Tests that must tell a missing file
    // from an empty one use Exists or LengthOf.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string &path, const std::string &bytes)
{
    // The stream is closed on return, so the store and the raw system calls that follow see the
    // full content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compares file contents without printing megabytes when they differ.
::testing::AssertionResult SameBytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    // When one string is the beginning of the other, the loop stops at the shorter length and
    // reports that as the place of the difference.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                         << ", first difference at byte " << at;
}

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

std::int64_t LengthOf(const std::string &path)
{
    struct stat st {};
    // -1 stands for a missing file, which keeps it apart from 0, a file that exists and is empty.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// True when another open file description cannot take the lock now.
bool LockedByStore(const std::string &path)
{
    // An flock lock belongs to the open file description, so a second open conflicts with the
    // store's lock even within this process. If the lock is obtained here, the close gives it up
    // again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const int r = ::flock(fd, LOCK_EX | LOCK_NB);
    // Kept before the close, which may change errno.
    const int err = errno;
    ::close(fd);
    return r != 0 && err == EWOULDBLOCK;
}

std::string Pad(std::string bytes, std::size_t width)
{
    // resize does both jobs: it fills a short field with spaces and cuts a long one.
    bytes.resize(width, ' ');
    return bytes;
}

// One record from raw field bytes, each padded with spaces (or cut) to width.
std::string RawRec(const std::string &bt, const std::string &app, const std::string &dm)
{
    // The widths add up to 100 + 1 + 10000 = 10101 bytes, the record length the arithmetic in
    // these tests rests on.
    return Pad(bt, 100) + Pad(app, 1) + Pad(dm, 10000);
}

// The length is passed explicitly because a string built from a plain literal would end at its
// first zero byte.
std::string Bin(const char *s, std::size_t n) { return std::string(s, n); }

// Records whose fields hold bytes that are not characters: 0xFF, zero bytes,
// an undefined pair, a lone lead byte at the end of a field.
std::vector<std::string> OddRecords()
{
    // The second record puts its lone lead bytes in the very last place of a field: 99 letters and
    // 0x81 make the title's 100 bytes, and 7 + 9992 + 1 bytes make the body's 10000.
    return {
        RawRec("\xB1\xEA\xCC\xE2\xD2\xBB", "0", "line1\r\nline2"), // 标题一
        RawRec(std::string(99, 't') + "\x81", "\xFF", Bin("a\0\0b\xA1\x40z", 7) + std::string(9992, 'q') + "\xD6"),
        RawRec(Bin("\0\0\0", 3), "1", "\xFF\xFE\x80\x81\x30"),
        RawRec("  spaced  ", "\xD6", std::string(10000, '\0')),
    };
}

std::string Join(const std::vector<std::string> &parts)
{
    std::string out;
    for (const auto &p : parts)
        out += p;
    return out;
}

// ---- fault injection through FileOps::ops ---------------------------------

struct Plan {
    int calls = 0;
    int failAt = 0;   // call number (from 1) that fails, 0 = none
    int failFrom = 0; // this call and every later one fail, 0 = none
    int err = 0;
    int shortAt = 0;  // pwrite only: call number that writes just shortBytes
    std::size_t shortBytes = 0;

    // Counts a call; true (with errno set) when it is to fail.
    bool Fails()
    {
        // Every call is counted, whether it fails, is shortened or goes through, so failAt,
        // failFrom and shortAt share one numbering. shortAt = 1 with failAt = 2 fails the call
        // that tries to finish the short write.
        const int call = ++calls;
        // Numbers start at 1, so a failAt of 0 matches no call. A failFrom of 3 lets calls 1 and 2
        // through and fails the rest.
        if (call != failAt && (failFrom == 0 || call < failFrom))
            return false;
        errno = err;
        return true;
    }
};
// These are globals because the replacement calls and the arm functions of the fault table carry
// no state of their own.
Plan gPwrite, gFsync, gFtruncate, gRename, gUnlink;
std::string gDenyWriteOpenOf; // open of this path for writing fails with EACCES

ssize_t FaultyPwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (gPwrite.Fails())
        return -1;
    // Fails() has just advanced the counter, so calls is the number of this very call. A short
    // write really puts its bytes in the file and returns the smaller count, without an error.
    if (gPwrite.calls == gPwrite.shortAt)
        count = std::min(count, gPwrite.shortBytes);
    return ::pwrite(fd, buf, count, offset);
}

// In this and the next three functions a failing call does not reach the system, so the file or
// directory stays as it was.
int FaultyFsync(int fd) { return gFsync.Fails() ? -1 : ::fsync(fd); }
int FaultyFtruncate(int fd, off_t length) { return gFtruncate.Fails() ? -1 : ::ftruncate(fd, length); }
int FaultyRename(const char *from, const char *to) { return gRename.Fails() ? -1 : ::rename(from, to); }
int FaultyUnlink(const char *path) { return gUnlink.Fails() ? -1 : ::unlink(path); }

int DenyingOpen(const char *path, int flags, mode_t mode)
{
    // Read-only opens of the same path, and opens of other paths, go through. This lets a test
    // close off writing to one file while the store can still read it.
    if (gDenyWriteOpenOf == path && (flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

void InstallFaults()
{
    // With every plan at zero these functions pass straight on to the system. open is not among
    // them; tests that need DenyingOpen install it themselves.
    FileOps::ops.pwrite = FaultyPwrite;
    FileOps::ops.fsync = FaultyFsync;
    FileOps::ops.ftruncate = FaultyFtruncate;
    FileOps::ops.rename = FaultyRename;
    FileOps::ops.unlink = FaultyUnlink;
}

void ResetFaults()
{
    FileOps::Reset();
    // Zeroing the plans restarts the call numbers as well as disarming the faults.
    gPwrite = gFsync = gFtruncate = gRename = gUnlink = Plan{};
    gDenyWriteOpenOf.clear();
}

// The store keeps its state in variables of namespace Module1, shared by all tests. The fixture
// points them at a directory of its own and puts them back to a known start before each test.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty()) << "mkdtemp failed";
        ResetFaults();
        // Lets go of a file that an earlier test may have left open before the paths and counters
        // change.
        Fclose();
        DataFile = dir.file("Function.ddt");
        scratch = dir.file("Fdele.tmp");
        journal = dir.file("Fsave.tmp");
        RecCount = 0;
        RecNo = 0;
        AddMode = false;
        ReadOnly = false;
        Rec = FunRec{};
    }
    void TearDown() override
    {
        // Runs before the dir member is destroyed, so the store has closed its file by the time
        // the directory is removed.
        Fclose();
        FileOps::Reset();
    }

    void OpenOk()
    {
        // A StoreError converts to true when something failed, hence the ASSERT_FALSE around store
        // calls throughout these tests.
        const StoreError e = Fopen();
        ASSERT_FALSE(e) << "Fopen code " << static_cast<int>(e.code) << " errno " << e.sysErrno;
    }

    TempDir dir;
    std::string scratch;
    std::string journal;
};

} // namespace

// ---- paths ------------------------------------------------------------------

TEST(Paths, DirectoryRulesAndMain)
{
    EXPECT_EQ(PathInDirectory("/opt/kodrell", "Function.ddt"), "/opt/kodrell/Function.ddt");
    EXPECT_EQ(PathInDirectory("/opt/kodrell/", "Function.ddt"), "/opt/kodrell/Function.ddt");
    EXPECT_EQ(PathInDirectory("/", "Function.ddt"), "/Function.ddt");

    // The executable's directory, not the working directory.
    char exe[PATH_MAX];
    // A relative program name is resolved against the working directory, so this has to happen
    // before the chdir below.
    ASSERT_NE(::realpath(program_invocation_name, exe), nullptr);
    std::string expected = exe;
    expected = expected.substr(0, expected.rfind('/'));
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    TempDir elsewhere;
    // With the working directory moved away, a ProgramDirectory that relied on it would give a
    // different answer.
    ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
    const std::string got = ProgramDirectory();
    // Goes back before anything is compared, so a mismatch does not leave later tests in a
    // directory that is about to be removed.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(got, expected);

    int shown = 0;
    Main([&] { ++shown; });
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(DataFile, expected + "/Function.ddt");
}

// ---- fixtures ---------------------------------------------------------------

TEST_F(StoreTest, FirstOpenCreatesEmptyFileThenAppendWriteRead)
{
    ASSERT_FALSE(Exists(DataFile));
    OpenOk();
    EXPECT_EQ(LengthOf(DataFile), 0);
    EXPECT_EQ(RecCount, 0);
    EXPECT_FALSE(ReadOnly);
    EXPECT_FALSE(RestoredFromScratch);
    EXPECT_TRUE(LockedByStore(DataFile));

    Rec = {"标题", "1", "a\r\nb"};
    ASSERT_FALSE(AppendRec());
    EXPECT_EQ(RecCount, 1);
    // An append makes the new record the current one.
    EXPECT_EQ(RecNo, 1);
    const std::string first = RawRec("\xB1\xEA\xCC\xE2", "1", "a\r\nb");
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), first));

    Rec = {"second", "2", ""};
    ASSERT_FALSE(AppendRec());
    Rec = {"改", "0", "x"};
    // Replaces the second record in place; the first must keep its bytes, and the file its length
    // of two records.
    ASSERT_FALSE(WriteRec(2));
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), first + RawRec("\xB8\xC4", "0", "x")));

    ASSERT_FALSE(ReadRec(1));
    EXPECT_EQ(Rec.BT, "标题" + std::string(96, ' ')); // 4 bytes of text, 96 of filler
    EXPECT_EQ(Rec.App, "1");
    EXPECT_EQ(Rec.DM, Pad("a\r\nb", 10000));
    // Record numbers run from 1 to RecCount, so with two records both 3 and 0 are errors.
    EXPECT_TRUE(ReadRec(3));
    EXPECT_TRUE(ReadRec(0));

    const int fd = FileNo;
    Fclose();
    // The number in FileNo is expected to survive the close, so it does not tell whether the store
    // still holds the file. The lock does: it must be gone.
    EXPECT_EQ(FileNo, fd);
    EXPECT_FALSE(LockedByStore(DataFile));
}

TEST_F(StoreTest, DeleteSecondOfFourKeepsOddBytes)
{
    const std::vector<std::string> r = OddRecords();
    WriteBytes(DataFile, Join(r));
    OpenOk();
    ASSERT_EQ(RecCount, 4);

    // Read then rewrite unchanged: byte for byte the same (lossless decode).
    for (int n = 1; n <= 4; ++n) {
        // Rec is the one buffer between the calls: ReadRec decodes into it and WriteRec encodes
        // from it. Bytes that are not characters have to come through both steps.
        ASSERT_FALSE(ReadRec(n));
        ASSERT_FALSE(WriteRec(n));
    }
    ASSERT_TRUE(SameBytes(ReadBytes(DataFile), Join(r)));
    ASSERT_FALSE(ReadRec(4));
    EXPECT_EQ(RecordFormat::trimSpaces(Rec.BT), "spaced");

    RecNo = 2;
    ASSERT_FALSE(DeleteRec(2));
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[0] + r[2] + r[3]));
    EXPECT_EQ(RecCount, 3);
    // The current number stays 2, which now means the former third record.
    EXPECT_EQ(RecNo, 2);
    EXPECT_FALSE(Exists(scratch));
    EXPECT_TRUE(LockedByStore(DataFile)); // the new file is locked too

    // The store now reads and writes the new file.
    ASSERT_FALSE(ReadRec(2));
    // Writing after the delete shows that the store's descriptor refers to the file now under the
    // data file's name, not to the one it replaced.
    ASSERT_FALSE(WriteRec(2));
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[0] + r[2] + r[3]));
}

TEST_F(StoreTest, LeftoverLargerScratchIsReplaced)
{
    const std::vector<std::string> r = OddRecords();
    WriteBytes(DataFile, r[0] + r[1] + r[2]);
    // At 5 * 10101 + 7 bytes the leftover is longer than the two records the delete will write, so
    // reusing it without emptying it would leave trailing L bytes.
    WriteBytes(scratch, std::string(5 * kRecordLength + 7, 'L'));
    OpenOk();
    EXPECT_FALSE(RestoredFromScratch); // both exist: the leftover is scratch
    ASSERT_FALSE(DeleteRec(1));
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[1] + r[2]));
    EXPECT_EQ(RecCount, 2);
    EXPECT_FALSE(Exists(scratch));
}

TEST_F(StoreTest, ShortTrailingPieces)
{
    const std::vector<std::string> r = OddRecords();
    Rec = {"new", "2", "body"};
    const std::string added = RawRec("new", "2", "body");
    // The two lengths sit on either side of half a record, 5050.5 bytes: a trailing piece of 5050
    // bytes is not counted, one of 5051 is.
    const std::string ignored = r[3].substr(0, 5050);
    const std::string counted = r[1].substr(0, 5051);

    // Ignored (5050 bytes): dropped by a delete.
    WriteBytes(DataFile, r[0] + r[2] + ignored);
    OpenOk();
    EXPECT_EQ(RecCount, 2);
    ASSERT_FALSE(DeleteRec(1));
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[2]));
    Fclose();

    // Ignored: an append writes over it and the file ends at a record boundary.
    WriteBytes(DataFile, r[0] + ignored);
    OpenOk();
    EXPECT_EQ(RecCount, 1);
    ASSERT_FALSE(AppendRec());
    EXPECT_EQ(RecCount, 2);
    // The new record starts at byte 10101, where the ignored piece began, and being longer than
    // that piece covers all of it.
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[0] + added));
    Fclose();

    // Counted (5051 bytes): title and scope whole, the missing bytes spaces.
    const std::string padded = counted + std::string(kRecordLength - 5051, ' ');
    WriteBytes(DataFile, r[0] + counted);
    OpenOk();
    EXPECT_EQ(RecCount, 2);
    ASSERT_FALSE(ReadRec(2));
    EXPECT_EQ(RecordFormat::encodeField(Rec.BT, 100), r[1].substr(0, 100));
    EXPECT_EQ(RecordFormat::encodeField(Rec.App, 1), "\xFF");
    // The body starts at byte 101, after the 100-byte title and the one-byte scope.
    EXPECT_EQ(RecordFormat::encodeField(Rec.DM, 10000), padded.substr(101));
    ASSERT_FALSE(DeleteRec(1)); // written out whole, padded with spaces
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), padded));
    EXPECT_EQ(RecCount, 1);
    Fclose();

    // Counted: an append pads it the same way before the new record.
    WriteBytes(DataFile, r[0] + counted);
    OpenOk();
    // Set again because ReadRec(2) above put the short record into Rec.
    Rec = {"new", "2", "body"};
    ASSERT_FALSE(AppendRec());
    EXPECT_EQ(RecCount, 3);
    EXPECT_EQ(RecNo, 3);
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[0] + padded + added));
}

TEST_F(StoreTest, DeleteOnlyRecordLeavesEmptyFile)
{
    WriteBytes(DataFile, OddRecords()[1]);
    OpenOk();
    RecNo = 1;
    ASSERT_FALSE(DeleteRec(1));
    EXPECT_EQ(LengthOf(DataFile), 0);
    EXPECT_EQ(RecCount, 0);
    // RecNo keeps its 1 although no record is left, so it can be greater than RecCount.
    EXPECT_EQ(RecNo, 1);
}

TEST_F(StoreTest, JoinedFilesListInOrder)
{
    const std::vector<std::string> a = {RawRec("A1", "0", "a"), RawRec("A2", "1", "b")};
    const std::vector<std::string> b = {RawRec("B1", "2", "c"), RawRec("B2", "0", "d"),
                                        RawRec("B3", "1", "e")};
    // The format has no header and no separators, so files joined end to end form a valid file
    // whose records follow on in number.
    WriteBytes(DataFile, Join(a) + Join(b)); // cat File1.ddt File2.ddt > Function.ddt
    OpenOk();
    ASSERT_EQ(RecCount, 5);
    ASSERT_FALSE(ReadRec(3));
    EXPECT_EQ(RecordFormat::trimSpaces(Rec.BT), "B1");
    EXPECT_EQ(Rec.App, "2");
    std::vector<std::string> titles;
    ASSERT_FALSE(ReadTitles(1, 5, [&](int n, const std::string &t) {
        // The callback must get the numbers in rising order from 1, one call for each title.
        EXPECT_EQ(n, static_cast<int>(titles.size()) + 1);
        titles.push_back(RecordFormat::trimSpaces(t));
    }));
    EXPECT_EQ(titles, (std::vector<std::string>{"A1", "A2", "B1", "B2", "B3"}));
}

TEST_F(StoreTest, RestoresNotesLeftInScratch)
{
    const std::vector<std::string> r = OddRecords();
    // With scratch present and no data file, the open has to bring the notes back under the data
    // file's name.
    WriteBytes(scratch, r[0] + r[1]);
    OpenOk();
    EXPECT_TRUE(RestoredFromScratch);
    EXPECT_EQ(RecCount, 2);
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[0] + r[1]));
    EXPECT_FALSE(Exists(scratch));
    Fclose();
    OpenOk();
    // The flag describes the latest open, so an ordinary reopen clears it.
    EXPECT_FALSE(RestoredFromScratch);
}

TEST_F(StoreTest, ReadOnlyFileRefusesWrites)
{
    const std::vector<std::string> r = OddRecords();
    WriteBytes(DataFile, r[0] + r[1]);
    ASSERT_EQ(::chmod(DataFile.c_str(), 0444), 0);
    if (::access(DataFile.c_str(), W_OK) == 0) {
        // Running as root: permission bits do not stop writes, so the seam
        // makes the read-write open fail as a 0444 file would.
        gDenyWriteOpenOf = DataFile;
        FileOps::ops.open = DenyingOpen;
    }
    OpenOk();
    EXPECT_TRUE(ReadOnly);
    EXPECT_EQ(RecCount, 2);
    // flock does not need a descriptor open for writing, so a read-only store still keeps others
    // out.
    EXPECT_TRUE(LockedByStore(DataFile));
    ASSERT_FALSE(ReadRec(2));
    Rec = {"x", "0", "y"};
    EXPECT_EQ(WriteRec(1).code, StoreErrc::ReadOnly);
    EXPECT_EQ(AppendRec().code, StoreErrc::ReadOnly);
    EXPECT_EQ(DeleteRec(1).code, StoreErrc::ReadOnly);
    EXPECT_EQ(RecCount, 2);
    // Each refused call must leave the records, the count and the directory alone; the delete may
    // not even begin a scratch file.
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), r[0] + r[1]));
    EXPECT_FALSE(Exists(scratch));
}

TEST_F(StoreTest, LockHeldElsewhereTouchesNothing)
{
    const std::string bytes = OddRecords()[2];
    WriteBytes(DataFile, bytes);
    struct stat before {};
    ASSERT_EQ(::stat(DataFile.c_str(), &before), 0);
    // This separate open file description plays the part of another process holding the lock.
    const int other = ::open(DataFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    const StoreError e = Fopen();
    EXPECT_EQ(e.code, StoreErrc::Locked);
    EXPECT_EQ(e.sysErrno, EWOULDBLOCK);
    EXPECT_EQ(e.path, DataFile);
    EXPECT_EQ(FileNo, -1);
    EXPECT_EQ(RecCount, 0);
    struct stat after {};
    ASSERT_EQ(::stat(DataFile.c_str(), &after), 0);
    // An unchanged modification time, down to the nanosecond, shows that the refused open did not
    // write even identical bytes.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), bytes));

    ::close(other);
    OpenOk();
    EXPECT_EQ(RecCount, 1);
}

TEST_F(StoreTest, SixteenBitLimits)
{
    // 32767 records, sparse; a few titles set to check the block reads.
    const std::int64_t full = std::int64_t(32767) * kRecordLength;
    WriteBytes(DataFile, "");
    // Growing an empty file this way leaves a hole that reads as zero bytes, so hardly any disk
    // space is used.
    ASSERT_EQ(::truncate(DataFile.c_str(), full), 0);
    const int fd = ::open(DataFile.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The first record, the last one and two neighbours in between.
    for (int n : {1, 103, 104, 32767}) {
        const std::string t = "T" + std::to_string(n);
        // The title is a record's first field, so the record's offset is also where its title
        // begins.
        ASSERT_EQ(::pwrite(fd, t.data(), t.size(), RecordFormat::recordOffset(n)), static_cast<ssize_t>(t.size()));
    }
    ::close(fd);

    OpenOk();
    ASSERT_EQ(RecCount, 32767);
    int calls = 0;
    int lastN = 0;
    std::vector<std::string> marked;
    ASSERT_FALSE(ReadTitles(1, 32767, [&](int n, const std::string &t) {
        ++calls;
        lastN = n;
        // The unmarked titles are zero bytes from the hole. In a marked one c_str() ends the text
        // at the first zero, so "T1" comes back without the 98 zeros after it.
        if (t[0] == 'T')
            marked.push_back(RecordFormat::trimSpaces(std::string(t.c_str())));
    }));
    EXPECT_EQ(calls, 32767);
    EXPECT_EQ(lastN, 32767);
    EXPECT_EQ(marked, (std::vector<std::string>{"T1", "T103", "T104", "T32767"}));

    Rec = {"one too many", "0", ""};
    EXPECT_EQ(AppendRec().code, StoreErrc::Full);
    EXPECT_EQ(RecCount, 32767);
    // A refused append must not have lengthened the file either.
    EXPECT_EQ(LengthOf(DataFile), full);
    Fclose();

    ASSERT_EQ(::truncate(DataFile.c_str(), full + 5051), 0); // counts to 32768
    // 5051 extra bytes count as one more record, and 32768 no longer fits a 16-bit count. The open
    // has to fail and keep neither descriptor nor lock.
    EXPECT_EQ(Fopen().code, StoreErrc::TooLarge);
    EXPECT_EQ(FileNo, -1);
    EXPECT_FALSE(LockedByStore(DataFile));
}

// ---- injected faults ----------------------------------------------------------

namespace {

enum class Op { Append, Write, Delete };

struct FaultCase {
    const char *name;
    Op op;
    // A plain function pointer, so the lambdas in the table cannot capture and set the global
    // plans instead.
    void (*arm)();
    StoreErrc code; // None: the operation completes despite the fault
    // The errno the error must carry, 0 where the operation succeeds.
    int err;
    bool leftover;  // a leftover Fdele.tmp exists before the operation
};

// Call numbers count within one operation. In a save, pwrite 1 is the journal's and 2 the
// record's, unless a short write adds a call; fsync 1 belongs to the journal and 3 to the record.
// In a delete, fsync 1 is the scratch file's and 2 the directory's. Once the rename is done the
// delete counts as complete, so a later failure is not reported.
const FaultCase kFaults[] = {
    {"append: pwrite ENOSPC", Op::Append, [] { gPwrite.failAt = 1; gPwrite.err = ENOSPC; }, StoreErrc::WriteFailed, ENOSPC, false},
    {"append: short write, then ENOSPC", Op::Append,
     [] { gPwrite.shortAt = 1; gPwrite.shortBytes = 4000; gPwrite.failAt = 2; gPwrite.err = ENOSPC; }, StoreErrc::WriteFailed, ENOSPC, false},
    {"append: fsync EIO", Op::Append, [] { gFsync.failAt = 1; gFsync.err = EIO; }, StoreErrc::FlushFailed, EIO, false},
    {"append: a short write alone is finished", Op::Append, [] { gPwrite.shortAt = 1; gPwrite.shortBytes = 1; }, StoreErrc::None, 0, false},
    {"append: the record's fsync EIO, after its journal's", Op::Append, [] { gFsync.failAt = 3; gFsync.err = EIO; }, StoreErrc::FlushFailed, EIO, false},
    {"append: the journal can be neither removed nor emptied", Op::Append,
     [] { gUnlink.failAt = 1; gUnlink.err = EACCES; gFtruncate.failAt = 1; gFtruncate.err = EIO; }, StoreErrc::FlushFailed, EIO, false},
    {"write: pwrite ENOSPC", Op::Write, [] { gPwrite.failAt = 1; gPwrite.err = ENOSPC; }, StoreErrc::WriteFailed, ENOSPC, false},
    {"write: short write, then EIO", Op::Write,
     [] { gPwrite.shortAt = 1; gPwrite.shortBytes = 5000; gPwrite.failAt = 2; gPwrite.err = EIO; }, StoreErrc::WriteFailed, EIO, false},
    {"write: fsync EIO", Op::Write, [] { gFsync.failAt = 1; gFsync.err = EIO; }, StoreErrc::FlushFailed, EIO, false},
    {"write: the record's pwrite ENOSPC, after its journal's", Op::Write, [] { gPwrite.failAt = 2; gPwrite.err = ENOSPC; }, StoreErrc::WriteFailed, ENOSPC, false},
    {"write: the journal cannot be removed, so it is emptied", Op::Write, [] { gUnlink.failAt = 1; gUnlink.err = EACCES; }, StoreErrc::None, 0, false},
    {"delete: pwrite ENOSPC", Op::Delete, [] { gPwrite.failAt = 1; gPwrite.err = ENOSPC; }, StoreErrc::WriteFailed, ENOSPC, false},
    {"delete: short write, then ENOSPC", Op::Delete,
     [] { gPwrite.shortAt = 1; gPwrite.shortBytes = 3; gPwrite.failAt = 2; gPwrite.err = ENOSPC; }, StoreErrc::WriteFailed, ENOSPC, false},
    {"delete: fsync of the scratch EIO", Op::Delete, [] { gFsync.failAt = 1; gFsync.err = EIO; }, StoreErrc::FlushFailed, EIO, false},
    {"delete: rename EIO", Op::Delete, [] { gRename.failAt = 1; gRename.err = EIO; }, StoreErrc::RenameFailed, EIO, false},
    {"delete: unlink of the leftover EACCES", Op::Delete, [] { gUnlink.failAt = 1; gUnlink.err = EACCES; }, StoreErrc::RemoveFailed, EACCES, true},
    {"delete: fsync of the directory fails after the rename", Op::Delete, [] { gFsync.failAt = 2; gFsync.err = EIO; }, StoreErrc::None, 0, false},
};

StoreError RunOp(Op op)
{
    switch (op) {
    case Op::Append: return AppendRec();
    // Write and delete act on the middle one of three records, so damage to a neighbour on either
    // side would show.
    case Op::Write: return WriteRec(2);
    case Op::Delete: return DeleteRec(2);
    }
    // Reached only if op holds none of the listed values.
    return StoreError{};
}

} // namespace

TEST_F(StoreTest, InjectedFaultsLoseNothing)
{
    const std::vector<std::string> r = OddRecords();
    const std::string before = r[0] + r[1] + r[2];
    const FunRec fresh = {"新的", "1", "x\r\ny"};
    const std::string freshBytes = RawRec("\xD0\xC2\xB5\xC4", "1", "x\r\ny");
    const std::string leftover(3 * kRecordLength, 'L');

    for (const FaultCase &c : kFaults) {
        SCOPED_TRACE(c.name);
        // Gives up the previous case's file and lock before the data file is rewritten underneath.
        Fclose();
        ResetFaults();
        ::unlink(scratch.c_str());
        ::unlink(journal.c_str());
        WriteBytes(DataFile, before);
        // Since the data file exists too, the open leaves this scratch file alone, and it is the
        // delete that has to deal with it.
        if (c.leftover)
            WriteBytes(scratch, leftover);
        OpenOk();
        RecNo = 2;
        Rec = fresh;
        std::string after;
        switch (c.op) {
        case Op::Append: after = before + freshBytes; break;
        case Op::Write: after = r[0] + freshBytes + r[2]; break;
        case Op::Delete: after = r[0] + r[2]; break;
        }
        const std::int16_t countAfter = c.op == Op::Append ? 4 : c.op == Op::Delete ? 2 : 3;

        // Installed after the open, so call number 1 is the operation's own first call.
        InstallFaults();
        c.arm();
        const StoreError e = RunOp(c.op);
        // The real calls are back before the checks and the retry. Only the operation itself ran
        // with faults.
        FileOps::Reset();

        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.sysErrno, c.err);
        EXPECT_TRUE(LockedByStore(DataFile));
        // Accepts a missing journal, -1, as well as an emptied one, 0, which is what remains when
        // its removal fails.
        EXPECT_LE(LengthOf(journal), 0) << "a journal that could roll back is left behind";
        if (c.code == StoreErrc::None) {
            EXPECT_TRUE(SameBytes(ReadBytes(DataFile), after));
            EXPECT_EQ(RecCount, countAfter);
            continue;
        }
        EXPECT_FALSE(e.path.empty());
        // A reported failure means nothing changed: the bytes, the count and the current number
        // are all as before the call.
        EXPECT_TRUE(SameBytes(ReadBytes(DataFile), before));
        EXPECT_EQ(RecCount, 3);
        EXPECT_EQ(RecNo, 2);
        // When removing the leftover is what failed, it must still be whole. In the other cases
        // the delete has to clear away its own half-made scratch file.
        if (c.leftover)
            EXPECT_TRUE(SameBytes(ReadBytes(scratch), leftover));
        else
            EXPECT_FALSE(Exists(scratch));

        // Still usable: the same operation now succeeds.
        Rec = fresh;
        // The store is not reopened in between, so this also shows that its descriptor and count
        // survived the failure.
        ASSERT_FALSE(RunOp(c.op));
        EXPECT_TRUE(SameBytes(ReadBytes(DataFile), after));
        EXPECT_EQ(RecCount, countAfter);
        EXPECT_FALSE(Exists(scratch));
    }
}

// A writable data file in a folder where no new file can be made (so no
// journal either) still takes edits and additions.
TEST_F(StoreTest, SavesWhereTheFolderTakesNoNewFile)
{
    const std::vector<std::string> r = OddRecords();
    WriteBytes(DataFile, r[0] + r[1]);
    OpenOk();
    // Only the journal's path is closed to writing. The data file is already open, so saving into
    // it goes on working.
    gDenyWriteOpenOf = journal;
    FileOps::ops.open = DenyingOpen;

    Rec = {"新的", "1", "x\r\ny"};
    const std::string freshBytes = RawRec("\xD0\xC2\xB5\xC4", "1", "x\r\ny");
    ASSERT_FALSE(WriteRec(1));
    ASSERT_FALSE(AppendRec());
    FileOps::Reset();

    // The same Rec goes into record 1 and into the new record 3, with the second record between
    // them unchanged.
    EXPECT_TRUE(SameBytes(ReadBytes(DataFile), freshBytes + r[1] + freshBytes));
    EXPECT_EQ(RecCount, 3);
    EXPECT_EQ(RecNo, 3);
    EXPECT_FALSE(Exists(journal));
}

// A failure in the save's journal names the journal too, so that the
// message can tell the user which file could not be written.
TEST_F(StoreTest, FailuresInTheJournalNameIt)
{
    const struct {
        const char *name;
        int failingPwrite; // the journal's is the first, the record's the second
        bool namesJournal;
    } cases[] = {
        {"the journal's write fails", 1, true},
        {"the record's write fails", 2, false},
    };
    const std::vector<std::string> r = OddRecords();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fclose();
        ResetFaults();
        ::unlink(journal.c_str());
        WriteBytes(DataFile, r[0] + r[1] + r[2]);
        OpenOk();
        Rec = {"x", "0", "y"};
        InstallFaults();
        // Counted from InstallFaults, after the open, so the numbers fit the pwrite calls of this
        // one save.
        gPwrite.failAt = c.failingPwrite;
        gPwrite.err = ENOSPC;
        const StoreError e = WriteRec(2);
        FileOps::Reset();
        EXPECT_EQ(e.code, StoreErrc::WriteFailed);
        // The data file is named in both cases; helperFile is filled in besides it when the
        // journal was at fault and stays empty otherwise.
        EXPECT_EQ(e.path, DataFile);
        EXPECT_EQ(e.helperFile, c.namesJournal ? journal : std::string());
    }
}

// ---- the journal of a save ------------------------------------------------------

namespace {

std::string gJournalWrites; // what the store wrote to Fsave.tmp

bool IsJournal(int fd)
{
    char target[PATH_MAX];
    // The link under /proc/self/fd gives the path behind a descriptor, as pwrite is not told a
    // name. readlink adds no closing zero, so its return value sets the length, and a failure
    // yields an empty path that matches nothing.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    const std::string path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.size() >= 10 && path.compare(path.size() - 10, 10, "/Fsave.tmp") == 0;
}

ssize_t JournalCatchingPwrite(int fd, const void *buf, size_t count, off_t offset)
{
    // Writes first and then keeps just what the system accepted, so the copy matches the file even
    // after a short write.
    const ssize_t written = ::pwrite(fd, buf, count, offset);
    if (written > 0 && IsJournal(fd)) {
        const std::size_t end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(written);
        // The copy grows to the furthest byte written and each piece lands at its own offset, so a
        // later write over earlier bytes replaces them, as in the file: 100 bytes at 0 and 20 at
        // 100 make 120.
        gJournalWrites.resize(std::max(gJournalWrites.size(), end));
        gJournalWrites.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(written),
                               static_cast<const char *>(buf), static_cast<std::size_t>(written));
    }
    return written;
}

enum class Journal { Whole, CutShort, Damaged };
enum class Opener { Alone, LockHeldElsewhere, ReadOnly };

struct RecoveryCase {
    const char *name;
    Op save;             // the save a crash interrupted: Op::Write (record 2) or Op::Append
    Journal journal;
    bool fileChanged;    // the data file was replaced after the crash by one of another length
    Opener opener;
};

// The first two cases roll back. The next three drop a journal that cannot be used and keep the
// file as it is, and the last two may change neither file.
const RecoveryCase kRecoveries[] = {
    {"edit: rolled back byte for byte", Op::Write, Journal::Whole, false, Opener::Alone},
    {"append over an ignored piece: cut back, the piece restored", Op::Append, Journal::Whole, false, Opener::Alone},
    {"journal cut short: removed, the file as found", Op::Write, Journal::CutShort, false, Opener::Alone},
    {"bad checksum: removed, the file as found", Op::Append, Journal::Damaged, false, Opener::Alone},
    {"a journal made for another file: removed, the file as found", Op::Write, Journal::Whole, true, Opener::Alone},
    {"lock held by another process: nothing touched", Op::Write, Journal::Whole, false, Opener::LockHeldElsewhere},
    {"read-only file: nothing touched", Op::Append, Journal::Whole, false, Opener::ReadOnly},
};

} // namespace

TEST_F(StoreTest, OpenRecoversAnInterruptedSave)
{
    const std::vector<std::string> r = OddRecords();
    // 3000 bytes are less than half a record, so the file counts three records. An append writes
    // over this piece, which is why its rollback has to bring it back.
    const std::string before = r[0] + r[1] + r[2] + r[3].substr(0, 3000); // an ignored trailing piece
    // The long body makes the first 7000 bytes of the record differ from the old content well past
    // the title.
    const FunRec fresh = {"新的", "1", std::string(9000, 'n')};
    const std::string freshBytes = RawRec("\xD0\xC2\xB5\xC4", "1", std::string(9000, 'n'));

    for (const RecoveryCase &c : kRecoveries) {
        SCOPED_TRACE(c.name);
        Fclose();
        ResetFaults();
        ::chmod(DataFile.c_str(), 0644);
        ::unlink(journal.c_str());

        // The journal the save writes, caught on its way to the file.
        WriteBytes(DataFile, before);
        OpenOk();
        gJournalWrites.clear();
        FileOps::ops.pwrite = JournalCatchingPwrite;
        Rec = fresh;
        // The save is allowed to succeed, which removes its journal, so the caught copy is what
        // the crash is rebuilt from.
        ASSERT_FALSE(c.save == Op::Write ? WriteRec(2) : AppendRec());
        ResetFaults();
        Fclose();
        std::string journalBytes = gJournalWrites;
        ASSERT_FALSE(journalBytes.empty());
        if (c.journal == Journal::CutShort)
            journalBytes.resize(journalBytes.size() / 2);
        // Flipping a single bit keeps the length, so only a check of the content can notice it.
        if (c.journal == Journal::Damaged)
            journalBytes[journalBytes.size() / 2] ^= 0x01;

        // What a kill halfway through the record's write leaves.
        std::string torn = before;
        // Record 2 starts at byte 10101. An append starts at 30303, after the three counted
        // records and over the ignored piece.
        const std::size_t at = c.save == Op::Write ? kRecordLength : 3 * kRecordLength;
        // Lengthens the file for the append alone: 30303 + 7000 = 37303 is past the old length of
        // 33303, while an edit's 17101 lies inside it.
        torn.resize(std::max(torn.size(), at + 7000));
        torn.replace(at, 7000, freshBytes.substr(0, 7000));
        // 20202 bytes is not a length that the interrupted edit of a 33303-byte file could have
        // left.
        if (c.fileChanged)
            torn.resize(2 * kRecordLength);
        WriteBytes(DataFile, torn);
        WriteBytes(journal, journalBytes);

        // Stays -1 when no other holder is needed, so the close after Fopen is skipped.
        int other = -1;
        if (c.opener == Opener::LockHeldElsewhere) {
            other = ::open(DataFile.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        }
        if (c.opener == Opener::ReadOnly) {
            ASSERT_EQ(::chmod(DataFile.c_str(), 0444), 0);
            gDenyWriteOpenOf = DataFile; // permission bits do not stop root
            FileOps::ops.open = DenyingOpen;
        }
        const StoreError e = Fopen();
        if (other >= 0)
            ::close(other);

        // All three conditions are needed: an intact journal, the file it was made for, and an
        // opener that may write and holds the lock.
        const bool rollsBack = c.journal == Journal::Whole && !c.fileChanged && c.opener == Opener::Alone;
        const bool untouched = c.opener != Opener::Alone;
        EXPECT_EQ(e.code, c.opener == Opener::LockHeldElsewhere ? StoreErrc::Locked : StoreErrc::None);
        EXPECT_TRUE(SameBytes(ReadBytes(DataFile), rollsBack ? before : torn));
        if (untouched) {
            // Without the lock or the right to write, the journal has to stay for a later open
            // that can use it.
            EXPECT_TRUE(SameBytes(ReadBytes(journal), journalBytes));
        } else {
            EXPECT_FALSE(Exists(journal));
        }
        // The count must follow the file as the open left it. The damaged append leaves 37303
        // bytes, whose 7000-byte tail is over half a record and so counts as a fourth.
        if (!e) {
            EXPECT_EQ(RecCount, RecordFormat::countRecords(LengthOf(DataFile)));
        }
    }
    ::chmod(DataFile.c_str(), 0644);
}

// A failed save whose undo failed as well leaves its journal; the next
// change rolls it back first, so the file holds again what the windows
// show (the save was reported as failed).
TEST_F(StoreTest, FailedUndoIsRolledBackBeforeTheNextChange)
{
    const std::vector<std::string> r = OddRecords();
    const std::string whole = r[0] + r[1] + r[2];
    // The 6000 bytes of the third record are more than half of one, so this file counts three
    // records as well.
    const std::string countedShort = r[0] + r[1] + r[2].substr(0, 6000);
    const FunRec fresh = {"新的", "1", "x"};
    const FunRec next = {"next", "2", "y"};
    const std::string nextBytes = RawRec("next", "2", "y");
    const struct {
        const char *name;
        Op failing;
        std::string before;
    } cases[] = {
        {"WriteRec(2)", Op::Write, whole},
        {"AppendRec", Op::Append, whole},
        {"AppendRec after a counted short last record", Op::Append, countedShort},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fclose();
        ResetFaults();
        WriteBytes(DataFile, c.before);
        OpenOk();
        RecNo = 2;
        Rec = fresh;
        InstallFaults();
        // From the record's fsync on, every flush fails, and so do the
        // undo's write and cut.
        gFsync.failFrom = 3;
        gFsync.err = EIO;
        // Calls 1 and 2 write the journal and the record; the third is the undo putting the old
        // bytes back.
        gPwrite.failFrom = 3;
        gPwrite.err = EIO;
        gFtruncate.failFrom = 1;
        gFtruncate.err = EIO;
        // The caller gets the error of the flush that broke the save.
        EXPECT_EQ(RunOp(c.failing).code, StoreErrc::FlushFailed);
        ResetFaults();
        EXPECT_FALSE(SameBytes(ReadBytes(DataFile), c.before)) << "the undo was meant to fail";
        // The journal has to keep its content here, as it is the one remaining copy of what the
        // save overwrote.
        EXPECT_GT(LengthOf(journal), 0);
        // The count stays at 3 even where the failed append has left a fourth record in the file.
        EXPECT_EQ(RecCount, 3);
        EXPECT_EQ(RecNo, 2);

        // The short last record is written out whole, its missing bytes as spaces.
        Rec = next;
        ASSERT_FALSE(AppendRec());
        // Pad changes nothing for the whole file and adds 4101 spaces to the short one, 30303 -
        // 26202. No byte of the failed save may remain.
        EXPECT_TRUE(SameBytes(ReadBytes(DataFile), Pad(c.before, 3 * kRecordLength) + nextBytes));
        // 4 and not 5: the failed append was rolled back before this one took its place.
        EXPECT_EQ(RecCount, 4);
        EXPECT_FALSE(Exists(journal));
    }
}
