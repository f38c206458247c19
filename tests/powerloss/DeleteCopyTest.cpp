// The delete's copy: inside the kernel where it can, through user space
// where it cannot, and the failures of either, on the simulated disk and
// on the real file system; and the replaced file kept open until it is
// released.
#include "FileOps.h"
#include "NoteFile.h"
#include "NumberedNotes.h"
#include "RecordFormat.h"
#include "SimulatedDisk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using PowerLoss::Call;
using PowerLoss::Fault;
using PowerLoss::Files;
using PowerLoss::SimulatedDisk;

constexpr int kShortLength = 6000; // of the last record: still counted (5051 or more)

std::string record(int serial)
{
    return PowerLoss::recordsOf({serial});
}

// Records 1 to 3 and a counted short last record 4.
std::string fileWithShortLastRecord()
{
    return record(1) + record(2) + record(3) + record(4).substr(0, kShortLength);
}

// Record 2 gone; the short record written out whole, its missing bytes as
// the spaces a read shows.
std::string afterDeletingTheSecond()
{
    return record(1) + record(3) + record(4).substr(0, kShortLength)
        + std::string(RecordFormat::kRecordLength - kShortLength, ' ');
}

struct CopyCase {
    const char *name;
    std::vector<Fault> faults;
    std::size_t copyChunk; // 0: the kernel copies each range in one call
    bool succeeds;
};

std::ostream &operator<<(std::ostream &out, const CopyCase &c)
{
    return out << c.name;
}

class DeleteCopyTest : public ::testing::TestWithParam<CopyCase>
{};

// A delete that succeeds leaves exactly the kept records; one that fails
// leaves the notes file byte for byte, no Fdele.tmp, and a store that
// deletes at the next attempt.
TEST_P(DeleteCopyTest, copiesTheKeptRecordsOrChangesNothing)
{
    const CopyCase &c = GetParam();
    SimulatedDisk disk(PowerLoss::kSimulatedFolder);
    disk.load({{NoteFile::kNotesName, fileWithShortLastRecord()}});
    NoteFile file(disk.pathOf(NoteFile::kNotesName));
    ASSERT_FALSE(file.open());
    ASSERT_EQ(file.count(), 4);
    for (const Fault &f : c.faults)
        disk.injectFault(f);
    disk.limitCopyChunk(c.copyChunk);

    const StoreError e = file.remove(2);
    Files files = disk.files();
    if (c.succeeds) {
        ASSERT_FALSE(e) << "errno " << e.sysErrno;
        EXPECT_EQ(files[NoteFile::kNotesName], afterDeletingTheSecond());
        EXPECT_EQ(file.count(), 3);
        EXPECT_EQ(files.count(NoteFile::kScratchName), 0u);
        return;
    }
    ASSERT_TRUE(e);
    EXPECT_NE(e.sysErrno, 0);
    EXPECT_EQ(files[NoteFile::kNotesName], fileWithShortLastRecord());
    EXPECT_EQ(files.count(NoteFile::kScratchName), 0u);
    EXPECT_EQ(file.count(), 4);

    ASSERT_FALSE(file.remove(2));
    EXPECT_EQ(disk.files()[NoteFile::kNotesName], afterDeletingTheSecond());
}

INSTANTIATE_TEST_SUITE_P(
    KernelAndUserSpace, DeleteCopyTest,
    ::testing::Values(
        CopyCase{"kernel copy", {}, 0, true}, CopyCase{"short kernel copies", {}, 1000, true},
        CopyCase{"other file system", {{Call::CopyFileRange, 0, EXDEV}}, 0, true},
        CopyCase{"kernel without the call", {{Call::CopyFileRange, 0, ENOSYS}}, 0, true},
        CopyCase{"file system without the call", {{Call::CopyFileRange, 0, EOPNOTSUPP}}, 0, true},
        CopyCase{"files the call refuses", {{Call::CopyFileRange, 0, EINVAL}}, 0, true},
        CopyCase{"refused halfway through", {{Call::CopyFileRange, 1, EXDEV}}, 4000, true},
        CopyCase{"kernel copy hits an I/O error", {{Call::CopyFileRange, 0, EIO}}, 0, false},
        CopyCase{"kernel copy fills the disk", {{Call::CopyFileRange, 2, ENOSPC}}, 4000, false},
        CopyCase{
            "user-space write fills the disk", {{Call::CopyFileRange, 0, ENOSYS}, {Call::Pwrite, 1, ENOSPC}}, 0, false},
        CopyCase{
            "user-space read hits an I/O error", {{Call::CopyFileRange, 0, EXDEV}, {Call::Pread, 0, EIO}}, 0, false},
        CopyCase{"flush of the copy fails", {{Call::Fsync, 0, EIO}}, 0, false}),
    [](const ::testing::TestParamInfo<CopyCase> &info) {
        std::string name;
        for (const char *p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The replaced file's blocks are freed only when the caller says so (on a
// thread of its own), or when the file is closed.
TEST(ReplacedFile, staysOpenUntilReleased)
{
    SimulatedDisk disk(PowerLoss::kSimulatedFolder);
    disk.load({{NoteFile::kNotesName, record(1) + record(2) + record(3) + record(4) + record(5)}});
    NoteFile file(disk.pathOf(NoteFile::kNotesName));
    ASSERT_FALSE(file.open());

    ASSERT_FALSE(file.remove(1));
    EXPECT_TRUE(file.hasReplacedFile());
    EXPECT_EQ(disk.openUnlinkedFiles(), 1);
    file.releaseReplacedFile(); // closed on a thread of its own
    for (int waited = 0; file.hasReplacedFile() && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(file.hasReplacedFile());
    EXPECT_EQ(disk.openUnlinkedFiles(), 0);

    // close() waits for that thread, and closes what it was not handed.
    ASSERT_FALSE(file.remove(1));
    file.releaseReplacedFile();
    file.close();
    EXPECT_FALSE(file.hasReplacedFile());
    EXPECT_EQ(disk.openDescriptors(), 0);
    ASSERT_FALSE(file.open());

    ASSERT_FALSE(file.remove(1));
    ASSERT_FALSE(file.remove(1)); // releases the file the first of the two replaced
    EXPECT_EQ(disk.openUnlinkedFiles(), 1);
    file.close();
    EXPECT_EQ(disk.openUnlinkedFiles(), 0);
    EXPECT_EQ(disk.openDescriptors(), 0);
}

// The real call, with its real offsets, and the fall-back beside it.
class RealDiskDelete : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kodrell-delete-XXXXXX";
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        FileOps::reset();
        for (const char *name : {NoteFile::kNotesName, NoteFile::kScratchName, NoteFile::kJournalName})
            ::unlink(FileOps::pathInDirectory(m_dir, name).c_str());
        ::rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

ssize_t kernelWithoutCopy(int, off_t *, int, off_t *, size_t, unsigned int)
{
    errno = ENOSYS;
    return -1;
}

TEST_P(RealDiskDelete, keepsEveryOtherRecordByteForByte)
{
    const std::string path = FileOps::pathInDirectory(m_dir, NoteFile::kNotesName);
    std::ofstream(path, std::ios::binary) << fileWithShortLastRecord();
    if (!GetParam())
        FileOps::ops.copy_file_range = kernelWithoutCopy;

    NoteFile file(path);
    ASSERT_FALSE(file.open());
    ASSERT_FALSE(file.remove(2));
    file.close();
    std::ostringstream bytes;
    bytes << std::ifstream(path, std::ios::binary).rdbuf();
    EXPECT_EQ(bytes.str(), afterDeletingTheSecond());
    EXPECT_NE(::access(FileOps::pathInDirectory(m_dir, NoteFile::kScratchName).c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(KernelAndUserSpace, RealDiskDelete, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "kernelCopy" : "userSpaceCopy";
                         });

} // namespace
