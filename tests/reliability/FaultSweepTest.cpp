// Every store operation, with each of its file calls made to fail in turn:
// the operation either reports the failure or completes, the note file is
// byte for byte as before (or as the completed operation leaves it), the
// shared counters agree with the file, no descriptor leaks, and the store
// goes on working once the fault is gone.
#include "FaultInjector.h"
#include "FileOps.h"
#include "Module1.h"
#include "RecordFormat.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

namespace Reliability {
namespace {

using Module1::StoreErrc;
using Module1::StoreError;

struct DirectoryFiles {
    std::optional<std::string> data;    // Function.ddt, absent when nullopt
    std::optional<std::string> scratch; // Fdele.tmp
    std::optional<std::string> journal = std::nullopt; // Fsave.tmp
};

bool operator==(const DirectoryFiles &a, const DirectoryFiles &b)
{
    return a.data == b.data && a.scratch == b.scratch && a.journal == b.journal;
}

std::string Show(const std::optional<std::string> &file)
{
    if (!file)
        return "(absent)";
    std::string serials;
    for (std::size_t at = 0; at < file->size(); at += RecordFormat::kRecordLength)
        serials += " #" + std::to_string(SerialOfRecord(file->substr(at, RecordFormat::kRecordLength)));
    return std::to_string(file->size()) + " bytes, notes" + (serials.empty() ? " none" : serials);
}

// Recover: an open that finds the journal of an interrupted save.
enum class Kind { Open, Recover, Read, Write, Append, Delete };

struct SweepCase {
    std::string name;
    Kind kind;
    DirectoryFiles before;
    std::function<StoreError()> operation; // sets Rec and RecNo itself
    DirectoryFiles after;                  // when the operation succeeds
    int recCountAfter;
    int recNoAfter;
    std::function<void()> checkSuccess;    // what the operation read, if anything
};

void PrintTo(const SweepCase &sweep, std::ostream *out)
{
    *out << sweep.name;
}

constexpr int kRecNoBefore = 2;

std::string Record(int serial)
{
    return EncodeRecord(NoteRecord(serial));
}

std::string Records(std::initializer_list<int> serials)
{
    std::string bytes;
    for (int serial : serials)
        bytes += Record(serial);
    return bytes;
}

std::vector<std::string> &ListedTitles()
{
    static std::vector<std::string> titles;
    return titles;
}

StoreError OpenDataFile()
{
    Module1::RecNo = kRecNoBefore;
    return Module1::Fopen();
}

StoreError ReadRecordTwo()
{
    Module1::RecNo = kRecNoBefore;
    return Module1::ReadRec(2);
}

StoreError ListAllTitles()
{
    Module1::RecNo = kRecNoBefore;
    ListedTitles().clear();
    return Module1::ReadTitles(1, Module1::RecCount, [](int, const std::string &title) {
        ListedTitles().push_back(RecordFormat::trimSpaces(title));
    });
}

StoreError OverwriteRecordTwo()
{
    Module1::RecNo = kRecNoBefore;
    Module1::Rec = NoteRecord(20);
    return Module1::WriteRec(2);
}

StoreError AppendRecordFour()
{
    Module1::RecNo = kRecNoBefore;
    Module1::Rec = NoteRecord(4);
    return Module1::AppendRec();
}

std::function<StoreError()> DeleteRecord(int n)
{
    return [n] {
        Module1::RecNo = kRecNoBefore;
        return Module1::DeleteRec(n);
    };
}

std::string *g_journalWrites = nullptr;

bool IsJournalDescriptor(int fd)
{
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string path(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::string tail = std::string("/") + kJournalFileName;
    return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

ssize_t PwriteCatchingJournal(int fd, const void *buf, size_t count, off_t offset)
{
    const ssize_t written = ::pwrite(fd, buf, count, offset);
    if (written > 0 && IsJournalDescriptor(fd)) {
        const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(written);
        if (g_journalWrites->size() < end)
            g_journalWrites->resize(end);
        std::memcpy(&(*g_journalWrites)[static_cast<std::size_t>(offset)], buf, static_cast<std::size_t>(written));
    }
    return written;
}

// The journal that `save` writes on a store opened on `data`, caught on
// its way to Fsave.tmp: what a crash in the middle of that save leaves.
std::string JournalOfSave(const std::string &data, const std::function<StoreError()> &save)
{
    ScratchDirectory directory("journal");
    WriteWholeFile(directory.DataFile(), data);
    Module1::DataFile = directory.DataFile();
    std::string journal;
    g_journalWrites = &journal;
    FileOps::ops.pwrite = PwriteCatchingJournal;
    const bool saved = !Module1::Fopen() && !save();
    FileOps::Reset();
    g_journalWrites = nullptr;
    Module1::Fclose();
    if (!saved || journal.empty())
        ADD_FAILURE() << "no journal was caught from the save";
    return journal;
}

// Function.ddt and Fsave.tmp as a crash leaves them: `torn` in the file,
// the journal of `save` beside it.
DirectoryFiles InterruptedSave(const std::string &before, const std::string &torn,
                               const std::function<StoreError()> &save)
{
    return {torn, std::nullopt, JournalOfSave(before, save)};
}

std::vector<SweepCase> SweepCases()
{
    const std::string three = Records({1, 2, 3});
    const std::string leftover = Records({11, 12, 13, 14, 15});
    const auto expectRecordTwoRead = [] {
        EXPECT_TRUE(EncodeRecord(Module1::Rec) == Record(2))
            << "ReadRec(2) read " << FirstDifference(EncodeRecord(Module1::Rec), Record(2));
    };
    const auto expectTitlesListed = [] {
        const std::vector<std::string> expected = {NoteRecord(1).BT, NoteRecord(2).BT, NoteRecord(3).BT};
        EXPECT_EQ(ListedTitles(), expected);
    };
    const auto expectRestored = [] { EXPECT_TRUE(Module1::RestoredFromScratch); };
    const std::string tornWrite = Record(1) + Record(20).substr(0, 4096) + Record(2).substr(4096) + Record(3);
    const std::string tornAppend = three + Record(4).substr(0, 6000);
    return {
        {"OpenMissingFile", Kind::Open, {std::nullopt, std::nullopt}, OpenDataFile,
         {std::string(), std::nullopt}, 0, kRecNoBefore, nullptr},
        {"OpenExistingFile", Kind::Open, {three, std::nullopt}, OpenDataFile,
         {three, std::nullopt}, 3, kRecNoBefore, nullptr},
        {"OpenBesideLeftoverScratch", Kind::Open, {three, leftover}, OpenDataFile,
         {three, leftover}, 3, kRecNoBefore, nullptr},
        {"OpenRestoresInterruptedDelete", Kind::Open, {std::nullopt, Records({1, 3})}, OpenDataFile,
         {Records({1, 3}), std::nullopt}, 2, kRecNoBefore, expectRestored},
        {"OpenRollsBackTornWrite", Kind::Recover, InterruptedSave(three, tornWrite, OverwriteRecordTwo),
         OpenDataFile, {three, std::nullopt}, 3, kRecNoBefore, nullptr},
        {"OpenRollsBackTornAppend", Kind::Recover, InterruptedSave(three, tornAppend, AppendRecordFour),
         OpenDataFile, {three, std::nullopt}, 3, kRecNoBefore, nullptr},
        {"ReadRecord", Kind::Read, {three, std::nullopt}, ReadRecordTwo,
         {three, std::nullopt}, 3, kRecNoBefore, expectRecordTwoRead},
        {"ReadTitles", Kind::Read, {three, std::nullopt}, ListAllTitles,
         {three, std::nullopt}, 3, kRecNoBefore, expectTitlesListed},
        {"WriteRecord", Kind::Write, {three, std::nullopt}, OverwriteRecordTwo,
         {Records({1, 20, 3}), std::nullopt}, 3, kRecNoBefore, nullptr},
        {"AppendRecord", Kind::Append, {three, std::nullopt}, AppendRecordFour,
         {Records({1, 2, 3, 4}), std::nullopt}, 4, 4, nullptr},
        {"DeleteFirstRecord", Kind::Delete, {three, std::nullopt}, DeleteRecord(1),
         {Records({2, 3}), std::nullopt}, 2, kRecNoBefore, nullptr},
        {"DeleteMiddleRecordOverLargerLeftover", Kind::Delete, {three, leftover}, DeleteRecord(2),
         {Records({1, 3}), std::nullopt}, 2, kRecNoBefore, nullptr},
        {"DeleteLastRecord", Kind::Delete, {three, std::nullopt}, DeleteRecord(3),
         {Records({1, 2}), std::nullopt}, 2, kRecNoBefore, nullptr},
        {"DeleteOnlyRecord", Kind::Delete, {Record(1), std::nullopt}, DeleteRecord(1),
         {std::string(), std::nullopt}, 0, kRecNoBefore, nullptr},
    };
}

bool EndsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The call that makes the operation's change visible in Function.ddt:
// creating it, writing into it, or renaming the scratch file over it.
int CommitCallIndex(Kind kind, const std::vector<LoggedCall> &log)
{
    for (std::size_t i = 0; i < log.size(); ++i) {
        const LoggedCall &call = log[i];
        const bool onData = EndsWith(call.path, kDataFileName);
        const bool writesData = (call.call == FileCall::Pwrite || call.call == FileCall::Ftruncate) && onData;
        const bool commits = (kind == Kind::Open && call.call == FileCall::Open && onData)
            || (kind == Kind::Open && call.call == FileCall::Rename)
            || ((kind == Kind::Write || kind == Kind::Append || kind == Kind::Recover) && writesData)
            || (kind == Kind::Delete && call.call == FileCall::Rename);
        if (commits)
            return static_cast<int>(i);
    }
    return INT_MAX;
}

std::vector<Fault> FaultsForCall(int index, FileCall call)
{
    std::vector<Fault> faults;
    for (bool persistent : {false, true})
        for (int error : {EIO, ENOSPC, EACCES, EROFS})
            faults.push_back({FaultKind::Errno, error, index, std::nullopt, persistent});
    if (call == FileCall::Pwrite)
        faults.push_back({FaultKind::ShortWrite, 0, index, std::nullopt, false});
    return faults;
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    static void TearDownTestSuite()
    {
        std::cout << "[ reliability ] injected-fault sweep: " << s_faultsInjected << " faults injected"
                  << std::endl;
    }

    void SetUp() override { m_directory.emplace("sweep"); }

    void TearDown() override
    {
        CloseStoreIfOpen();
        m_directory.reset();
    }

    void PrepareDirectory()
    {
        const SweepCase &sweep = GetParam();
        m_injector.Disarm();
        CloseStoreIfOpen();
        m_directory->Empty();
        if (sweep.before.data)
            WriteWholeFile(m_directory->DataFile(), *sweep.before.data);
        if (sweep.before.scratch)
            WriteWholeFile(m_directory->ScratchFile(), *sweep.before.scratch);
        if (sweep.before.journal)
            WriteWholeFile(m_directory->JournalFile(), *sweep.before.journal);
        Module1::DataFile = m_directory->DataFile();
        Module1::RestoredFromScratch = false;
        if (sweep.kind != Kind::Open && sweep.kind != Kind::Recover) {
            const StoreError opened = Module1::Fopen();
            ASSERT_FALSE(opened) << "setup Fopen failed";
        }
    }

    DirectoryFiles CurrentFiles() const
    {
        return {ReadWholeFile(m_directory->DataFile()), ReadWholeFile(m_directory->ScratchFile()),
                ReadWholeFile(m_directory->JournalFile())};
    }

    bool ScratchRemovalFailed() const
    {
        for (const LoggedCall &call : m_injector.Log())
            if (call.failed && call.call == FileCall::Unlink && EndsWith(call.path, kScratchFileName))
                return true;
        return false;
    }

    // A file that could only be opened for reading is shown as it is: the
    // journal of a torn save waits for an open that may write.
    bool OpenedReadOnlyOnTornSave(const StoreError &result) const
    {
        return GetParam().kind == Kind::Recover && !result && Module1::ReadOnly;
    }

    bool AnyFailedCallOnJournal() const
    {
        for (const LoggedCall &call : m_injector.Log())
            if (call.failed && EndsWith(call.path, kJournalFileName))
                return true;
        return false;
    }

    // A journal left behind must be harmless: none at all, or one emptied
    // because it could not be removed. Only a failed save may leave a whole
    // one, for the next change or start to roll back (CheckStillUsable and
    // CheckRestartOn run those); with a single fault even that must not
    // happen, since the store's own undo then succeeds.
    void CheckJournal(const StoreError &result, const Fault &fault, const DirectoryFiles &files)
    {
        const SweepCase &sweep = GetParam();
        const bool emptied = files.journal && files.journal->empty() && AnyFailedCallOnJournal();
        if (sweep.kind == Kind::Recover) {
            const bool untouched = files.journal == sweep.before.journal;
            const bool rolledBack = files.data == sweep.after.data;
            if (OpenedReadOnlyOnTornSave(result)) {
                EXPECT_TRUE(untouched && files.data == sweep.before.data) << "a read-only open changed the files";
            } else if (!result) {
                EXPECT_TRUE(rolledBack && (!files.journal || emptied))
                    << "after a completed roll-back Function.ddt is " << Show(files.data) << " and Fsave.tmp "
                    << Show(files.journal);
            } else {
                EXPECT_TRUE(untouched || rolledBack)
                    << "the roll-back failed, but Fsave.tmp is " << Show(files.journal) << " and Function.ddt "
                    << Show(files.data) << ": the next start cannot finish the roll-back";
            }
            return;
        }
        const bool save = sweep.kind == Kind::Write || sweep.kind == Kind::Append;
        const bool leftByFailedSave = save && result && fault.persistent;
        EXPECT_TRUE(!files.journal || emptied || leftByFailedSave)
            << "Fsave.tmp is left behind (" << files.journal->size() << " bytes)";
    }

    std::vector<LoggedCall> CountCalls()
    {
        PrepareDirectory();
        m_injector.CountOnly();
        const StoreError result = GetParam().operation();
        m_injector.Disarm();
        EXPECT_FALSE(result) << "the operation fails without any fault";
        const DirectoryFiles files = CurrentFiles();
        EXPECT_TRUE(files == GetParam().after)
            << "without faults the operation leaves Function.ddt " << Show(files.data) << ", Fdele.tmp "
            << Show(files.scratch) << " and Fsave.tmp " << Show(files.journal);
        return m_injector.Log();
    }

    void CheckFiles(const StoreError &result, bool committed, const DirectoryFiles &files)
    {
        const SweepCase &sweep = GetParam();
        const bool asBefore = files.data == sweep.before.data;
        const bool asAfter = files.data == sweep.after.data;
        if (sweep.kind == Kind::Recover) {
            // Left to CheckJournal: a read-only open changes nothing, and a
            // roll-back cut short may leave anything the journal still
            // covers, which CheckRestartOn then sees finished.
        } else if (!result) {
            EXPECT_TRUE(asAfter) << "reported success, but Function.ddt is " << Show(files.data)
                                 << ", expected " << Show(sweep.after.data);
        } else {
            EXPECT_TRUE(asBefore || (committed && asAfter))
                << "reported failure, but Function.ddt is " << Show(files.data) << ", expected "
                << Show(sweep.before.data) << (committed ? " or " + Show(sweep.after.data) : "");
        }
        const std::optional<std::string> &expectedScratch = asAfter ? sweep.after.scratch
                                                                    : sweep.before.scratch;
        const bool scratchAllowed = files.scratch == expectedScratch
            || (sweep.kind == Kind::Delete && !files.scratch) || ScratchRemovalFailed();
        EXPECT_TRUE(scratchAllowed) << "Fdele.tmp is " << Show(files.scratch) << ", expected "
                                    << Show(expectedScratch);
    }

    // RecCount agrees with the file. A persistent fault also defeats the
    // store's own undo of a failed save: a journal it leaves puts the file
    // back (CheckStillUsable, CheckRestartOn), and a failed append whose
    // record stayed with no journal left has it past RecCount, where the
    // next append writes (CheckStillUsable). A failed append never counts.
    void CheckStoreState(const StoreError &result, bool committed, const DirectoryFiles &files)
    {
        const SweepCase &sweep = GetParam();
        const bool holds = StoreHoldsDataFile();
        const bool journalLeft = files.journal && !files.journal->empty();
        const bool appendPastCount = result && sweep.kind == Kind::Append && files.data == sweep.after.data;
        if (holds && files.data && !journalLeft && !appendPastCount) {
            EXPECT_EQ(Module1::RecCount,
                      RecordFormat::countRecords(static_cast<std::int64_t>(files.data->size())))
                << "RecCount disagrees with the file";
        }
        if (!result) {
            EXPECT_TRUE(holds) << "the data file is not open after a successful operation";
            if (!OpenedReadOnlyOnTornSave(result)) {
                EXPECT_EQ(Module1::RecCount, sweep.recCountAfter);
            }
            EXPECT_EQ(Module1::RecNo, sweep.recNoAfter);
            if (sweep.checkSuccess)
                sweep.checkSuccess();
            return;
        }
        EXPECT_FALSE(result.path.empty()) << "the failure names no file";
        if (sweep.kind == Kind::Append) {
            EXPECT_EQ(Module1::RecCount, 3) << "a failed append changed RecCount";
            EXPECT_EQ(Module1::RecNo, kRecNoBefore) << "a failed append changed RecNo";
        }
        const bool mayBeClosed = sweep.kind == Kind::Open || sweep.kind == Kind::Recover
            || (sweep.kind == Kind::Delete && committed);
        EXPECT_TRUE(holds || mayBeClosed) << "the failed operation left the data file closed";
    }

    // Once the fault is gone the store serves the next request: an append
    // lands right after the records it counts and reads back. When a failed
    // save left its journal, the store first rolls that save back, so the
    // records before the new one may be those from before the operation.
    void CheckStillUsable(bool failed)
    {
        if (!StoreHoldsDataFile()) {
            const StoreError reopened = Module1::Fopen();
            ASSERT_FALSE(reopened) << "Fopen fails after the fault is gone";
        }
        const std::string current = ReadWholeFile(m_directory->DataFile()).value_or("");
        Module1::Rec = NoteRecord(99);
        if (Module1::ReadOnly) {
            EXPECT_EQ(Module1::AppendRec().code, StoreErrc::ReadOnly);
            EXPECT_TRUE(ReadWholeFile(m_directory->DataFile()) == current) << "a refused append wrote";
            return;
        }
        ASSERT_EQ(current.size() % RecordFormat::kRecordLength, 0u) << "the file ends in a partial record";
        const StoreError appended = Module1::AppendRec();
        ASSERT_FALSE(appended) << "AppendRec fails after the fault is gone";
        const std::size_t countedLength = static_cast<std::size_t>(Module1::RecCount - 1) * RecordFormat::kRecordLength;
        const std::string counted = current.substr(0, countedLength);
        const std::string countedBefore = GetParam().before.data.value_or("").substr(0, countedLength);
        const std::optional<std::string> file = ReadWholeFile(m_directory->DataFile());
        EXPECT_TRUE(file == counted + Record(99) || (failed && file == countedBefore + Record(99)))
            << "the next append left Function.ddt " << Show(file) << ", expected " << Show(counted + Record(99));
        Module1::Rec = {};
        ASSERT_FALSE(Module1::ReadRec(Module1::RecCount));
        EXPECT_TRUE(EncodeRecord(Module1::Rec) == Record(99))
            << "the appended record reads back as " << FirstDifference(EncodeRecord(Module1::Rec), Record(99));
    }

    // The program starts again on what the operation left behind: the
    // notes are those of Function.ddt as it stood (or, when it had gone,
    // those of Fdele.tmp), whatever else lies in the directory; after a
    // failure they may also be the notes from before the operation. A torn
    // save found at the start is always rolled back in the end.
    void CheckRestartOn(const std::map<std::string, std::string> &leftBehind, bool failed)
    {
        CloseStoreIfOpen();
        m_directory->Restore(leftBehind);
        const auto data = leftBehind.find(kDataFileName);
        const auto scratch = leftBehind.find(kScratchFileName);
        const std::string expected = data != leftBehind.end() ? data->second
            : scratch != leftBehind.end()                     ? scratch->second
                                                              : std::string();
        ASSERT_FALSE(Module1::Fopen()) << "Fopen fails at the next start";
        const std::optional<std::string> found = ReadWholeFile(m_directory->DataFile());
        if (GetParam().kind == Kind::Recover) {
            EXPECT_TRUE(found == GetParam().after.data)
                << "the next start finds Function.ddt " << Show(found) << ", expected "
                << Show(GetParam().after.data);
        } else {
            const bool asBefore = failed && found == GetParam().before.data;
            EXPECT_TRUE(found == expected || asBefore) << "the next start finds Function.ddt " << Show(found)
                                                       << ", expected " << Show(expected);
        }
        EXPECT_FALSE(ReadWholeFile(m_directory->JournalFile())) << "the next start leaves Fsave.tmp behind";
        Module1::Fclose();
    }

    void RunWithFault(const Fault &fault, int commitIndex)
    {
        PrepareDirectory();
        const int descriptorsBefore = OpenDescriptorCount() - (StoreHoldsDataFile() ? 1 : 0);
        m_injector.Arm(fault);
        const StoreError result = GetParam().operation();
        m_injector.Disarm();
        ++s_faultsInjected;

        const DirectoryFiles files = CurrentFiles();
        const bool committed = fault.atCall >= commitIndex;
        CheckFiles(result, committed, files);
        CheckJournal(result, fault, files);
        CheckStoreState(result, committed, files);
        EXPECT_EQ(OpenDescriptorCount() - (StoreHoldsDataFile() ? 1 : 0), descriptorsBefore)
            << "a file descriptor leaked";
        const std::map<std::string, std::string> leftBehind = m_directory->Snapshot();
        CheckStillUsable(static_cast<bool>(result));
        CheckRestartOn(leftBehind, static_cast<bool>(result));
    }

    std::optional<ScratchDirectory> m_directory;
    FaultInjector m_injector;
    static inline int s_faultsInjected = 0;
};

TEST_P(FaultSweep, EveryFailedCallLeavesTheNotesIntact)
{
    const std::vector<LoggedCall> calls = CountCalls();
    ASSERT_FALSE(HasFailure());
    const int commitIndex = CommitCallIndex(GetParam().kind, calls);
    int faults = 0;
    for (std::size_t i = 0; i < calls.size() && !HasFailure(); ++i) {
        for (const Fault &fault : FaultsForCall(static_cast<int>(i), calls[i].call)) {
            SCOPED_TRACE(Describe(fault) + " (" + FileCallName(calls[i].call) + " " + calls[i].path + ")");
            RunWithFault(fault, commitIndex);
            ++faults;
            if (HasFailure())
                break;
        }
    }
    std::cout << "[ reliability ] " << GetParam().name << ": " << calls.size() << " file calls, "
              << faults << " faults injected" << std::endl;
    RecordProperty("faults_injected", faults);
}

// Durability cannot be seen by killing a process (the page cache outlives
// it), so it is read from the order of the calls: whatever an operation
// wrote is flushed before it is renamed into place or the operation
// returns, and a rename is followed by a flush of the directory.
TEST_P(FaultSweep, WritesAreFlushedBeforeTheyCount)
{
    const std::vector<LoggedCall> calls = CountCalls();
    std::set<std::string> unflushed;
    bool directoryUnflushed = false;
    const std::string directory = m_directory->Path();
    for (const LoggedCall &call : calls) {
        if (call.call == FileCall::Pwrite || call.call == FileCall::Ftruncate)
            unflushed.insert(call.path);
        if (call.call == FileCall::Fsync) {
            unflushed.erase(call.path);
            directoryUnflushed = directoryUnflushed && call.path != directory && call.path != directory + "/";
        }
        if (call.call == FileCall::Rename) {
            EXPECT_EQ(unflushed.count(call.path), 0u) << call.path << " is renamed before it is flushed";
            directoryUnflushed = true;
        }
    }
    EXPECT_TRUE(unflushed.empty()) << "the operation returns with unflushed writes to " << *unflushed.begin();
    EXPECT_FALSE(directoryUnflushed) << "the rename is not flushed to the directory";
}

// A kill cannot land between a write and its flush either, so the order
// of the calls shows what a power cut in the middle of a save would find:
// the record is written only after its journal is written, flushed and
// entered in the flushed directory, and the journal is not removed before
// the record is flushed.
TEST_P(FaultSweep, SavesAreJournaledBeforeTheDataIsTouched)
{
    if (GetParam().kind == Kind::Recover)
        return; // its data writes are the roll-back of a journal already on disk
    const std::vector<LoggedCall> calls = CountCalls();
    const std::string directory = m_directory->Path();
    bool journalWritten = false;
    bool journalFlushed = false;
    bool directoryFlushed = false;
    bool dataUnflushed = false;
    for (const LoggedCall &call : calls) {
        const bool onJournal = EndsWith(call.path, kJournalFileName);
        const bool onData = EndsWith(call.path, kDataFileName);
        const bool onDirectory = call.path == directory || call.path == directory + "/";
        if (call.call == FileCall::Open && onJournal)
            journalWritten = journalFlushed = directoryFlushed = false;
        if (call.call == FileCall::Pwrite && onJournal)
            journalWritten = true;
        if (call.call == FileCall::Fsync && onJournal)
            journalFlushed = journalWritten;
        if (call.call == FileCall::Fsync && onDirectory)
            directoryFlushed = journalFlushed;
        if ((call.call == FileCall::Pwrite || call.call == FileCall::Ftruncate) && onData) {
            EXPECT_TRUE(journalFlushed && directoryFlushed)
                << FileCallName(call.call) << " on Function.ddt before its journal is safely on disk";
            dataUnflushed = true;
        }
        if (call.call == FileCall::Fsync && onData)
            dataUnflushed = false;
        if (call.call == FileCall::Unlink && onJournal) {
            EXPECT_FALSE(dataUnflushed) << "the journal is removed before the record is flushed";
            journalWritten = journalFlushed = directoryFlushed = false;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StoreOperations, FaultSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &info) { return info.param.name; });

} // namespace
} // namespace Reliability
