// Every store operation, with each of its file calls made to fail in turn:
// the operation either reports the failure or completes, the notes file is
// byte for byte as before (or as the completed operation leaves it; where
// no journal can be made and the fault also stops the undo, the failure
// says that the file may hold part of the change), the store's count
// agrees with the file, no descriptor leaks, and the store goes on working
// once the fault is gone.
#include "FaultInjector.h"
#include "FileBytes.h"
#include "NoteFile.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace TestSupport;

struct FolderFiles {
    std::optional<std::string> notes;                  // Function.ddt, absent when nullopt
    std::optional<std::string> scratch;                // Fdele.tmp
    std::optional<std::string> journal = std::nullopt; // Fsave.tmp
};

bool operator==(const FolderFiles &a, const FolderFiles &b)
{
    return a.notes == b.notes && a.scratch == b.scratch && a.journal == b.journal;
}

std::string show(const std::optional<std::string> &file)
{
    if (!file)
        return "(absent)";
    std::string serials;
    for (std::size_t at = 0; at < file->size(); at += RecordFormat::kRecordLength)
        serials += " #" + std::to_string(serialOfRecord(file->substr(at, RecordFormat::kRecordLength)));
    return std::to_string(file->size()) + " bytes, notes" + (serials.empty() ? " none" : serials);
}

// Recover: an open that finds the journal of an interrupted save.
enum class Kind { Open, Recover, Read, Write, Append, Delete };

// What a reading operation read, for its case to check.
struct Reading {
    Note note;
    std::vector<std::string> titles;
};

using Operation = std::function<StoreError(NoteFile &notes, Reading *read)>;

struct SweepCase {
    std::string name;
    Kind kind;
    FolderFiles before;
    Operation operation;
    FolderFiles after; // when the operation succeeds
    int countAfter;
    std::function<void(const NoteFile &notes, const Reading &read)> checkSuccess;
    // The folder takes no new file (a read-only folder): every open of the
    // journal for writing is refused, from the setup to the next change,
    // so the change goes without one.
    bool folderTakesNoFile = false;
};

void PrintTo(const SweepCase &sweep, std::ostream *out)
{
    *out << sweep.name;
}

std::string record(int serial)
{
    return RecordFormat::encodeRecord(serialNote(serial));
}

std::string records(std::initializer_list<int> serials)
{
    std::string bytes;
    for (int serial : serials)
        bytes += record(serial);
    return bytes;
}

StoreError openNotes(NoteFile &notes, Reading *)
{
    return notes.open();
}

StoreError readRecordTwo(NoteFile &notes, Reading *read)
{
    return notes.read(2, &read->note);
}

StoreError listAllTitles(NoteFile &notes, Reading *read)
{
    return notes.readTitles(1, notes.count(), [read](int, const std::string &title) {
        read->titles.push_back(RecordFormat::trimSpaces(title));
    });
}

StoreError overwriteRecordTwo(NoteFile &notes, Reading *)
{
    return notes.write(2, serialNote(20));
}

StoreError appendRecordFour(NoteFile &notes, Reading *)
{
    return notes.append(serialNote(4));
}

// An import's append, written a page at a time with writeback started
// between the pages, as a long one goes.
StoreError appendRecordsFourToSixInPieces(NoteFile &notes, Reading *)
{
    notes.setWritePieceLength(4096);
    return notes.appendAll({serialNote(4), serialNote(5), serialNote(6)});
}

// An import's records, too many to hold at once: handed over a record at
// a time, as often as the store asks, and written a page at a time. With
// `prepared`, what the journal keeps of them is made beforehand, as the
// terminal tool does while it checks them, and they are asked for once.
Operation importRecordsFourToSix(bool prepared)
{
    return [prepared](NoteFile &notes, Reading *) {
        notes.setWritePieceLength(4096);
        const std::string bytes = records({4, 5, 6});
        const auto source = [bytes](const SaveJournal::Journal::Take &take) {
            for (std::size_t at = 0; at < bytes.size(); at += RecordFormat::kRecordLength)
                if (!take(std::string_view(bytes).substr(at, RecordFormat::kRecordLength)))
                    return false;
            return true;
        };
        if (!prepared)
            return notes.appendRecordsFrom(3, source);
        SaveJournal::SaveSummary summary = NoteFile::appendSummary(fileLength(notes.realPath()));
        summary.add(bytes);
        summary.finish();
        return notes.appendRecordsFrom(3, source, &summary);
    };
}

Operation removeRecord(int n)
{
    return [n](NoteFile &notes, Reading *) { return notes.remove(n); };
}

// The journal that `save` writes on a store opened on `notesBytes`, caught
// on its way to Fsave.tmp: what a crash in the middle of that save leaves.
std::string journalOfSave(const std::string &notesBytes, const Operation &save)
{
    TemporaryFolder folder("journal");
    writeFileBytes(folder.notesPath(), notesBytes);
    FaultInjector injector;
    injector.captureWritesTo(folder.journalPath());
    NoteFile notes(folder.notesPath());
    Reading read;
    const bool saved = !notes.open() && !save(notes, &read);
    if (!saved || injector.capturedWrites().empty())
        ADD_FAILURE() << "no journal was caught from the save";
    return injector.capturedWrites();
}

// Function.ddt and Fsave.tmp as a crash leaves them: `torn` in the file,
// the journal of `save` beside it.
FolderFiles interruptedSave(const std::string &before, const std::string &torn, const Operation &save)
{
    return {torn, std::nullopt, journalOfSave(before, save)};
}

std::vector<SweepCase> sweepCases()
{
    const std::string three = records({1, 2, 3});
    const std::string leftover = records({11, 12, 13, 14, 15});
    const auto expectRecordTwoRead = [](const NoteFile &, const Reading &read) {
        const std::string bytes = RecordFormat::encodeRecord(read.note);
        EXPECT_TRUE(bytes == record(2)) << "read(2) read " << firstDifference(bytes, record(2));
    };
    const auto expectTitlesListed = [](const NoteFile &, const Reading &read) {
        const std::vector<std::string> expected = {serialNote(1).title, serialNote(2).title, serialNote(3).title};
        EXPECT_EQ(read.titles, expected);
    };
    const auto expectRestored = [](const NoteFile &notes, const Reading &) {
        EXPECT_TRUE(notes.restoredFromScratch());
    };
    const std::string tornWrite = record(1) + record(20).substr(0, 4096) + record(2).substr(4096) + record(3);
    const std::string tornAppend = three + record(4).substr(0, 6000);
    // clang-format off
    return {
        {"OpenMissingFile", Kind::Open, {std::nullopt, std::nullopt}, openNotes, {std::string(), std::nullopt}, 0,
         nullptr},
        {"OpenExistingFile", Kind::Open, {three, std::nullopt}, openNotes, {three, std::nullopt}, 3, nullptr},
        {"OpenBesideLeftoverScratch", Kind::Open, {three, leftover}, openNotes, {three, leftover}, 3, nullptr},
        {"OpenRestoresInterruptedDelete", Kind::Open, {std::nullopt, records({1, 3})}, openNotes,
         {records({1, 3}), std::nullopt}, 2, expectRestored},
        {"OpenRollsBackTornWrite", Kind::Recover, interruptedSave(three, tornWrite, overwriteRecordTwo), openNotes,
         {three, std::nullopt}, 3, nullptr},
        {"OpenRollsBackTornAppend", Kind::Recover, interruptedSave(three, tornAppend, appendRecordFour), openNotes,
         {three, std::nullopt}, 3, nullptr},
        {"ReadRecord", Kind::Read, {three, std::nullopt}, readRecordTwo, {three, std::nullopt}, 3,
         expectRecordTwoRead},
        {"ReadTitles", Kind::Read, {three, std::nullopt}, listAllTitles, {three, std::nullopt}, 3,
         expectTitlesListed},
        {"WriteRecord", Kind::Write, {three, std::nullopt}, overwriteRecordTwo, {records({1, 20, 3}), std::nullopt},
         3, nullptr},
        {"AppendRecord", Kind::Append, {three, std::nullopt}, appendRecordFour,
         {records({1, 2, 3, 4}), std::nullopt}, 4, nullptr},
        {"AppendRecordsInPieces", Kind::Append, {three, std::nullopt}, appendRecordsFourToSixInPieces,
         {records({1, 2, 3, 4, 5, 6}), std::nullopt}, 6, nullptr},
        {"ImportInPieces", Kind::Append, {three, std::nullopt}, importRecordsFourToSix(false),
         {records({1, 2, 3, 4, 5, 6}), std::nullopt}, 6, nullptr},
        {"ImportInPiecesSummedBeforehand", Kind::Append, {three, std::nullopt}, importRecordsFourToSix(true),
         {records({1, 2, 3, 4, 5, 6}), std::nullopt}, 6, nullptr},
        {"WriteRecordWithoutJournal", Kind::Write, {three, std::nullopt}, overwriteRecordTwo,
         {records({1, 20, 3}), std::nullopt}, 3, nullptr, true},
        {"AppendRecordWithoutJournal", Kind::Append, {three, std::nullopt}, appendRecordFour,
         {records({1, 2, 3, 4}), std::nullopt}, 4, nullptr, true},
        {"AppendRecordsInPiecesWithoutJournal", Kind::Append, {three, std::nullopt}, appendRecordsFourToSixInPieces,
         {records({1, 2, 3, 4, 5, 6}), std::nullopt}, 6, nullptr, true},
        {"ImportInPiecesWithoutJournal", Kind::Append, {three, std::nullopt}, importRecordsFourToSix(false),
         {records({1, 2, 3, 4, 5, 6}), std::nullopt}, 6, nullptr, true},
        {"DeleteFirstRecord", Kind::Delete, {three, std::nullopt}, removeRecord(1), {records({2, 3}), std::nullopt},
         2, nullptr},
        {"DeleteMiddleRecordOverLargerLeftover", Kind::Delete, {three, leftover}, removeRecord(2),
         {records({1, 3}), std::nullopt}, 2, nullptr},
        {"DeleteLastRecord", Kind::Delete, {three, std::nullopt}, removeRecord(3), {records({1, 2}), std::nullopt},
         2, nullptr},
        {"DeleteOnlyRecord", Kind::Delete, {record(1), std::nullopt}, removeRecord(1),
         {std::string(), std::nullopt}, 0, nullptr},
    };
    // clang-format on
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The call that makes the operation's change visible in Function.ddt:
// creating it, writing into it, or renaming the scratch file over it.
int commitCallIndex(Kind kind, const std::vector<LoggedCall> &log)
{
    for (std::size_t i = 0; i < log.size(); ++i) {
        const LoggedCall &call = log[i];
        const bool onNotes = endsWith(call.path, NoteFile::kNotesName);
        const bool writesNotes = (call.call == FileCall::Pwrite || call.call == FileCall::Append || call.call == FileCall::Ftruncate) && onNotes;
        const bool commits = (kind == Kind::Open && call.call == FileCall::Open && onNotes)
            || (kind == Kind::Open && call.call == FileCall::Rename)
            || ((kind == Kind::Write || kind == Kind::Append || kind == Kind::Recover) && writesNotes)
            || (kind == Kind::Delete && (call.call == FileCall::Rename || call.call == FileCall::Exchange));
        if (commits)
            return static_cast<int>(i);
    }
    return INT_MAX;
}

// The flush that makes the change written from `commitIndex` on durable.
int durableCallIndex(int commitIndex, const std::vector<LoggedCall> &log)
{
    for (std::size_t i = commitIndex < 0 ? 0 : static_cast<std::size_t>(commitIndex); i < log.size(); ++i)
        if (log[i].call == FileCall::Fsync && endsWith(log[i].path, NoteFile::kNotesName))
            return static_cast<int>(i);
    return INT_MAX;
}

std::vector<Fault> faultsForCall(int index, FileCall call)
{
    std::vector<Fault> faults;
    for (bool persistent : {false, true}) {
        for (int error : {EIO, ENOSPC, EACCES, EROFS}) {
            Fault fault;
            fault.error = error;
            fault.atCall = index;
            fault.persistent = persistent;
            faults.push_back(fault);
        }
    }
    if (call == FileCall::Pwrite || call == FileCall::Append) {
        Fault shortWrite;
        shortWrite.kind = FaultKind::ShortWrite;
        shortWrite.atCall = index;
        faults.push_back(shortWrite);
    }
    return faults;
}

class FaultSweep : public ::testing::TestWithParam<SweepCase>
{
protected:
    static void TearDownTestSuite()
    {
        std::cout << "[ reliability ] injected-fault sweep: " << s_faultsInjected << " faults injected" << std::endl;
    }

    // The faults that stand for the case's folder, armed behind the one
    // swept, which strikes first where both concern a call.
    std::vector<Fault> withFolderFaults(std::vector<Fault> faults) const
    {
        if (GetParam().folderTakesNoFile)
            faults.push_back(writingOpensRefused(m_folder.journalPath()));
        return faults;
    }

    // A fresh store on the case's files, open unless opening is the case.
    void prepareFolder()
    {
        const SweepCase &sweep = GetParam();
        m_injector.disarm();
        m_notes.reset();
        m_folder.clear();
        if (sweep.before.notes)
            writeFileBytes(m_folder.notesPath(), *sweep.before.notes);
        if (sweep.before.scratch)
            writeFileBytes(m_folder.scratchPath(), *sweep.before.scratch);
        if (sweep.before.journal)
            writeFileBytes(m_folder.journalPath(), *sweep.before.journal);
        m_notes.emplace(m_folder.notesPath());
        m_read = Reading{};
        if (sweep.kind != Kind::Open && sweep.kind != Kind::Recover) {
            const StoreError opened = m_notes->open();
            ASSERT_FALSE(opened) << "setup open failed";
        }
    }

    StoreError runOperation() { return GetParam().operation(*m_notes, &m_read); }

    bool storeHoldsNotesFile() const { return descriptorRefersTo(m_notes->descriptor(), m_folder.notesPath()); }

    int descriptorsBesideTheStore() const { return openDescriptorCount() - (storeHoldsNotesFile() ? 1 : 0); }

    FolderFiles currentFiles() const
    {
        return {readFileBytes(m_folder.notesPath()), readFileBytes(m_folder.scratchPath()),
                readFileBytes(m_folder.journalPath())};
    }

    bool anyFailedCallOn(const char *fileName) const
    {
        for (const LoggedCall &call : m_injector.log())
            if (call.failed && endsWith(call.path, fileName))
                return true;
        return false;
    }

    // The file a delete swaps out is removed only once it has been seen to
    // be the one the copy was made from.
    bool scratchRemovalFailed() const
    {
        for (const LoggedCall &call : m_injector.log()) {
            const bool removalOrLook = call.call == FileCall::Unlink || call.call == FileCall::Lstat;
            if (call.failed && removalOrLook && endsWith(call.path, NoteFile::kScratchName))
                return true;
        }
        return false;
    }

    // A file that could only be opened for reading is shown as it is: the
    // journal of a torn save waits for an open that may write.
    bool openedReadOnlyOnTornSave(const StoreError &result) const
    {
        return GetParam().kind == Kind::Recover && !result && m_notes->isReadOnly();
    }

    // A journal left behind must be harmless: none at all, or one emptied
    // because it could not be removed. Only a failed save may leave a whole
    // one, for the next change or start to roll back (checkStillUsable and
    // checkRestartOn run those); with a single fault even that must not
    // happen, since the store's own undo then succeeds.
    void checkJournal(const StoreError &result, const Fault &fault, const FolderFiles &files)
    {
        const SweepCase &sweep = GetParam();
        const bool emptied = files.journal && files.journal->empty() && anyFailedCallOn(NoteFile::kJournalName);
        if (sweep.kind == Kind::Recover) {
            const bool untouched = files.journal == sweep.before.journal;
            const bool rolledBack = files.notes == sweep.after.notes;
            if (openedReadOnlyOnTornSave(result)) {
                EXPECT_TRUE(untouched && files.notes == sweep.before.notes) << "a read-only open changed the files";
            } else if (!result) {
                EXPECT_TRUE(rolledBack && (!files.journal || emptied))
                    << "after a completed roll-back Function.ddt is " << show(files.notes) << " and Fsave.tmp "
                    << show(files.journal);
            } else {
                EXPECT_TRUE(untouched || rolledBack)
                    << "the roll-back failed, but Fsave.tmp is " << show(files.journal) << " and Function.ddt "
                    << show(files.notes) << ": the next start cannot finish the roll-back";
            }
            return;
        }
        const bool save = sweep.kind == Kind::Write || sweep.kind == Kind::Append;
        const bool leftByFailedSave = save && result && fault.persistent;
        EXPECT_TRUE(!files.journal || emptied || leftByFailedSave)
            << "Fsave.tmp is left behind (" << files.journal->size() << " bytes)";
    }

    std::vector<LoggedCall> countCalls()
    {
        prepareFolder();
        const int refusedBefore = m_injector.faultsInjected();
        m_injector.arm(withFolderFaults({}));
        const StoreError result = runOperation();
        m_injector.disarm();
        EXPECT_FALSE(result) << "the operation fails without any fault";
        if (GetParam().folderTakesNoFile) {
            EXPECT_GT(m_injector.faultsInjected(), refusedBefore) << "no journal was refused: the save had one";
        }
        const FolderFiles files = currentFiles();
        EXPECT_TRUE(files == GetParam().after)
            << "without faults the operation leaves Function.ddt " << show(files.notes) << ", Fdele.tmp "
            << show(files.scratch) << " and Fsave.tmp " << show(files.journal);
        return m_injector.log();
    }

    // A save written in pieces and stopped between them by a fault that
    // also defeats its undo leaves part of its bytes, and its journal to
    // roll them back (checkStillUsable, checkRestartOn).
    bool partlyWrittenUnderJournal(const FolderFiles &files) const
    {
        const SweepCase &sweep = GetParam();
        const bool save = sweep.kind == Kind::Write || sweep.kind == Kind::Append;
        if (!save || !files.journal || files.journal->empty() || !files.notes || !sweep.before.notes
            || !sweep.after.notes)
            return false;
        return files.notes->size() > sweep.before.notes->size()
            && sweep.after.notes->compare(0, files.notes->size(), *files.notes) == 0;
    }

    // Every byte of the file is the one before the operation or the one
    // after it at that offset, and its length lies between theirs: the old
    // notes and part of the change, nothing else.
    bool mixOfBeforeAndAfter(const std::optional<std::string> &notes) const
    {
        const std::string before = GetParam().before.notes.value_or("");
        const std::string after = GetParam().after.notes.value_or("");
        if (!notes || notes->size() < std::min(before.size(), after.size())
            || notes->size() > std::max(before.size(), after.size()))
            return false;
        for (std::size_t at = 0; at < notes->size(); ++at) {
            const bool old = at < before.size() && (*notes)[at] == before[at];
            const bool changed = at < after.size() && (*notes)[at] == after[at];
            if (!old && !changed)
                return false;
        }
        return true;
    }

    void checkFiles(const StoreError &result, bool committed, bool durable, const FolderFiles &files)
    {
        const SweepCase &sweep = GetParam();
        const bool asBefore = files.notes == sweep.before.notes;
        const bool asAfter = files.notes == sweep.after.notes;
        if (sweep.kind == Kind::Recover) {
            // Left to checkJournal: a read-only open changes nothing, and a
            // roll-back cut short may leave anything the journal still
            // covers, which checkRestartOn then sees finished.
        } else if (!result) {
            EXPECT_TRUE(asAfter) << "reported success, but Function.ddt is " << show(files.notes) << ", expected "
                                 << show(sweep.after.notes);
        } else if (sweep.folderTakesNoFile) {
            // No journal will put the file back: a failure leaves it as it
            // was, or says that it holds part of the change, unless the
            // change was on disk before the failure.
            EXPECT_TRUE(asBefore || (durable && asAfter) || (result.leftPartlyWritten && mixOfBeforeAndAfter(files.notes)))
                << "reported failure" << (result.leftPartlyWritten ? " of a change left partly written" : "")
                << ", but Function.ddt is " << show(files.notes) << ", expected " << show(sweep.before.notes);
        } else {
            EXPECT_TRUE(asBefore || (committed && (asAfter || partlyWrittenUnderJournal(files))))
                << "reported failure, but Function.ddt is " << show(files.notes) << ", expected "
                << show(sweep.before.notes) << (committed ? " or " + show(sweep.after.notes) : "");
        }
        const std::optional<std::string> &expectedScratch = asAfter ? sweep.after.scratch : sweep.before.scratch;
        const bool scratchAllowed = files.scratch == expectedScratch || (sweep.kind == Kind::Delete && !files.scratch)
            || scratchRemovalFailed();
        EXPECT_TRUE(scratchAllowed) << "Fdele.tmp is " << show(files.scratch) << ", expected " << show(expectedScratch);
    }

    // count() agrees with the file. A persistent fault also defeats the
    // store's own undo of a failed save: a journal it leaves puts the file
    // back (checkStillUsable, checkRestartOn), and a failed append whose
    // record stayed with no journal left has it past count(), where the
    // next append writes (checkStillUsable). A failed append never counts,
    // but for one told as made all the same.
    void checkStoreState(const StoreError &result, bool committed, const FolderFiles &files)
    {
        const SweepCase &sweep = GetParam();
        const bool holds = storeHoldsNotesFile();
        const bool journalLeft = files.journal && !files.journal->empty();
        const bool appendPastCount = result && sweep.kind == Kind::Append && files.notes == sweep.after.notes;
        if (holds && files.notes && !journalLeft && !appendPastCount && !result.leftPartlyWritten) {
            EXPECT_EQ(m_notes->count(), RecordFormat::countRecords(static_cast<std::int64_t>(files.notes->size())))
                << "count() disagrees with the file";
        }
        if (!result) {
            EXPECT_TRUE(holds) << "the notes file is not open after a successful operation";
            if (!openedReadOnlyOnTornSave(result)) {
                EXPECT_EQ(m_notes->count(), sweep.countAfter);
            }
            if (sweep.checkSuccess)
                sweep.checkSuccess(*m_notes, m_read);
            return;
        }
        EXPECT_FALSE(result.path.empty()) << "the failure names no file";
        if (result.changeMade && sweep.kind != Kind::Delete) {
            // Made durable, then the name could not be looked at: the
            // change is in and counted, and told so.
            EXPECT_EQ(result.code, StoreErrc::ReadFailed) << "a change told as made fails otherwise";
            EXPECT_TRUE(files.notes == sweep.after.notes)
                << "a change told as made left Function.ddt " << show(files.notes) << ", expected "
                << show(sweep.after.notes);
            EXPECT_EQ(m_notes->count(), sweep.countAfter);
        } else if (sweep.kind == Kind::Append) {
            EXPECT_EQ(m_notes->count(), 3) << "a failed append changed count()";
        }
        const bool mayBeClosed =
            sweep.kind == Kind::Open || sweep.kind == Kind::Recover || (sweep.kind == Kind::Delete && committed);
        EXPECT_TRUE(holds || mayBeClosed) << "the failed operation left the notes file closed";
    }

    // The flush of the folder after a delete's swap is what makes the
    // delete survive a crash: when it fails the delete is reported failed,
    // though its copy is the notes file now.
    void checkUnflushedDeleteIsTold(const StoreError &result, const Fault &fault, const LoggedCall &call,
                                    bool committed, const FolderFiles &files)
    {
        const SweepCase &sweep = GetParam();
        const std::string folder = m_folder.path();
        const bool onFolder = call.path == folder || call.path == folder + "/";
        if (sweep.kind != Kind::Delete || !committed || call.call != FileCall::Fsync || !onFolder)
            return;
        EXPECT_EQ(result.code, StoreErrc::FlushFailed) << "the unflushed delete is reported as done or otherwise";
        EXPECT_EQ(result.sysErrno, fault.error) << "the system's reason is not told";
        EXPECT_TRUE(result.changeMade) << "the failure does not say the file holds the delete";
        EXPECT_TRUE(files.notes == sweep.after.notes)
            << "after the swap Function.ddt is " << show(files.notes) << ", expected " << show(sweep.after.notes);
    }

    // Once the fault is gone the store serves the next request: an append
    // lands right after the records it counts and reads back. When a failed
    // save left its journal, the store first rolls that save back, so the
    // records before the new one may be those from before the operation.
    void checkStillUsable(const StoreError &result)
    {
        const bool failed = static_cast<bool>(result);
        if (!storeHoldsNotesFile()) {
            const StoreError reopened = m_notes->open();
            ASSERT_FALSE(reopened) << "open fails after the fault is gone";
        }
        const std::string current = readFileBytes(m_folder.notesPath()).value_or("");
        if (m_notes->isReadOnly()) {
            EXPECT_EQ(m_notes->append(serialNote(99)).code, StoreErrc::ReadOnly);
            EXPECT_TRUE(readFileBytes(m_folder.notesPath()) == current) << "a refused append wrote";
            return;
        }
        const std::optional<std::string> journal = readFileBytes(m_folder.journalPath());
        if ((!journal || journal->empty()) && !result.leftPartlyWritten) {
            ASSERT_EQ(current.size() % RecordFormat::kRecordLength, 0u) << "the file ends in a partial record";
        }
        const StoreError appended = m_notes->append(serialNote(99));
        ASSERT_FALSE(appended) << "append fails after the fault is gone";
        const std::size_t countedLength = static_cast<std::size_t>(m_notes->count() - 1) * RecordFormat::kRecordLength;
        const std::string counted = current.substr(0, countedLength);
        const std::string countedBefore = GetParam().before.notes.value_or("").substr(0, countedLength);
        const std::optional<std::string> file = readFileBytes(m_folder.notesPath());
        EXPECT_TRUE(file == counted + record(99) || (failed && file == countedBefore + record(99)))
            << "the next append left Function.ddt " << show(file) << ", expected " << show(counted + record(99));
        Note note;
        ASSERT_FALSE(m_notes->read(m_notes->count(), &note));
        const std::string bytes = RecordFormat::encodeRecord(note);
        EXPECT_TRUE(bytes == record(99)) << "the appended record reads back as " << firstDifference(bytes, record(99));
    }

    // The program starts again on what the operation left behind: the
    // notes are those of Function.ddt as it stood (or, when it had gone,
    // those of Fdele.tmp), whatever else lies in the folder; after a
    // failure they may also be the notes from before the operation. A torn
    // save found at the start is always rolled back in the end.
    void checkRestartOn(const std::map<std::string, std::string> &leftBehind, bool failed)
    {
        m_notes.reset();
        m_folder.restore(leftBehind);
        const auto notes = leftBehind.find(NoteFile::kNotesName);
        const auto scratch = leftBehind.find(NoteFile::kScratchName);
        const std::string expected = notes != leftBehind.end() ? notes->second
            : scratch != leftBehind.end()                      ? scratch->second
                                                               : std::string();
        NoteFile restarted(m_folder.notesPath());
        ASSERT_FALSE(restarted.open()) << "open fails at the next start";
        const std::optional<std::string> found = readFileBytes(m_folder.notesPath());
        if (GetParam().kind == Kind::Recover) {
            EXPECT_TRUE(found == GetParam().after.notes)
                << "the next start finds Function.ddt " << show(found) << ", expected " << show(GetParam().after.notes);
        } else {
            const bool asBefore = failed && found == GetParam().before.notes;
            EXPECT_TRUE(found == expected || asBefore)
                << "the next start finds Function.ddt " << show(found) << ", expected " << show(expected);
        }
        EXPECT_FALSE(readFileBytes(m_folder.journalPath())) << "the next start leaves Fsave.tmp behind";
    }

    void runWithFault(const Fault &fault, const LoggedCall &call, int commitIndex, int durableIndex)
    {
        prepareFolder();
        const int descriptorsBefore = descriptorsBesideTheStore();
        m_injector.arm(withFolderFaults({fault}));
        const StoreError result = runOperation();
        // As the window does after a delete; the file is closed on a
        // thread of its own, still under the fault.
        if (m_notes) {
            m_notes->releaseReplacedFile();
            while (m_notes->hasReplacedFile())
                std::this_thread::yield();
        }
        m_injector.disarm();
        ++s_faultsInjected;

        const FolderFiles files = currentFiles();
        const bool committed = fault.atCall >= commitIndex;
        checkFiles(result, committed, fault.atCall > durableIndex, files);
        checkJournal(result, fault, files);
        checkStoreState(result, committed, files);
        checkUnflushedDeleteIsTold(result, fault, call, committed, files);
        EXPECT_EQ(descriptorsBesideTheStore(), descriptorsBefore) << "a file descriptor leaked";
        const std::map<std::string, std::string> leftBehind = m_folder.snapshot();
        m_injector.arm(withFolderFaults({}));
        checkStillUsable(result);
        m_injector.disarm();
        checkRestartOn(leftBehind, static_cast<bool>(result));
    }

    TemporaryFolder m_folder{"sweep"};
    FaultInjector m_injector;
    std::optional<NoteFile> m_notes;
    Reading m_read;
    static inline int s_faultsInjected = 0;
};

TEST_P(FaultSweep, EveryFailedCallLeavesTheNotesIntact)
{
    const std::vector<LoggedCall> calls = countCalls();
    ASSERT_FALSE(HasFailure());
    const int commitIndex = commitCallIndex(GetParam().kind, calls);
    const int durableIndex = durableCallIndex(commitIndex, calls);
    int faults = 0;
    for (std::size_t i = 0; i < calls.size() && !HasFailure(); ++i) {
        for (const Fault &fault : faultsForCall(static_cast<int>(i), calls[i].call)) {
            SCOPED_TRACE(describe(fault) + " (" + fileCallName(calls[i].call) + " " + calls[i].path + ")");
            runWithFault(fault, calls[i], commitIndex, durableIndex);
            ++faults;
            if (HasFailure())
                break;
        }
    }
    std::cout << "[ reliability ] " << GetParam().name << ": " << calls.size() << " file calls, " << faults
              << " faults injected" << std::endl;
    RecordProperty("faults_injected", faults);
}

// Durability cannot be seen by killing a process (the page cache outlives
// it), so it is read from the order of the calls: whatever an operation
// wrote is flushed before it is renamed into place or the operation
// returns, and a rename is followed by a flush of the folder.
TEST_P(FaultSweep, WritesAreFlushedBeforeTheyCount)
{
    const std::vector<LoggedCall> calls = countCalls();
    std::set<std::string> unflushed;
    bool folderUnflushed = false;
    const std::string folder = m_folder.path();
    for (const LoggedCall &call : calls) {
        if (call.call == FileCall::Pwrite || call.call == FileCall::Append || call.call == FileCall::Ftruncate)
            unflushed.insert(call.path);
        if (call.call == FileCall::Fsync) {
            unflushed.erase(call.path);
            folderUnflushed = folderUnflushed && call.path != folder && call.path != folder + "/";
        }
        if (call.call == FileCall::Rename || call.call == FileCall::Exchange) {
            EXPECT_EQ(unflushed.count(call.path), 0u) << call.path << " is renamed before it is flushed";
            folderUnflushed = true;
        }
    }
    EXPECT_TRUE(unflushed.empty()) << "the operation returns with unflushed writes to " << *unflushed.begin();
    EXPECT_FALSE(folderUnflushed) << "the rename is not flushed to the folder";
}

// A kill cannot land between a write and its flush either, so the order
// of the calls shows what a power cut in the middle of a save would find:
// the record is written only after its journal is written, flushed and
// entered in the flushed folder, and the journal is not removed before
// the record is flushed.
TEST_P(FaultSweep, SavesAreJournaledBeforeTheNotesAreTouched)
{
    if (GetParam().kind == Kind::Recover)
        return; // its writes to the notes are the roll-back of a journal already on disk
    if (GetParam().folderTakesNoFile)
        return; // no journal can be made there
    const std::vector<LoggedCall> calls = countCalls();
    const std::string folder = m_folder.path();
    bool journalWritten = false;
    bool journalFlushed = false;
    bool folderFlushed = false;
    bool notesUnflushed = false;
    for (const LoggedCall &call : calls) {
        const bool onJournal = endsWith(call.path, NoteFile::kJournalName);
        const bool onNotes = endsWith(call.path, NoteFile::kNotesName);
        const bool onFolder = call.path == folder || call.path == folder + "/";
        if (call.call == FileCall::Open && onJournal)
            journalWritten = journalFlushed = folderFlushed = false;
        if (call.call == FileCall::Pwrite && onJournal)
            journalWritten = true;
        if (call.call == FileCall::Fsync && onJournal)
            journalFlushed = journalWritten;
        if (call.call == FileCall::Fsync && onFolder)
            folderFlushed = journalFlushed;
        if ((call.call == FileCall::Pwrite || call.call == FileCall::Append || call.call == FileCall::Ftruncate) && onNotes) {
            EXPECT_TRUE(journalFlushed && folderFlushed)
                << fileCallName(call.call) << " on Function.ddt before its journal is safely on disk";
            notesUnflushed = true;
        }
        if (call.call == FileCall::Fsync && onNotes)
            notesUnflushed = false;
        if (call.call == FileCall::Unlink && onJournal) {
            EXPECT_FALSE(notesUnflushed) << "the journal is removed before the record is flushed";
            journalWritten = journalFlushed = folderFlushed = false;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StoreOperations, FaultSweep, ::testing::ValuesIn(sweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &info) { return info.param.name; });

} // namespace
