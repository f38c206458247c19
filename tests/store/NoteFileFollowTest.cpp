// A notes file that another program changes while the store has it open:
// for each kind of change, what an add, an edit and a delete of record 2
// do. Each is made where the name leads, or refused with the file as the
// other program left it, and never reported done when it is not.
#include "FaultInjector.h"
#include "FileBytes.h"
#include "NoteFile.h"
#include "OtherProgram.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "SameBytes.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace TestSupport;
using RecordFormat::kRecordLength;

namespace {

// Serial numbers of the notes: the file holds 1, 2, 3 when the store opens
// it; the other program brings 4, or changes record 2 to 6 or record 3 to
// 7; the store's own note is 50.
constexpr int kOwnNote = 50;

std::string recordsOf(const std::vector<int> &serials)
{
    std::string bytes;
    for (const int serial : serials)
        bytes += RecordFormat::encodeRecord(serialNote(serial));
    return bytes;
}

enum class Meddling {
    ReplaceByRename,        // a new file with one note more takes the name
    Append,                 // one note appended where the file lies
    Truncate,               // cut to its first record
    ChangeRecordTwo,        // record 2 rewritten where it lies
    ChangeRecordThree,      // record 3 rewritten where it lies
    ReplaceDuringTheChange, // the new file takes the name after the store's look, before its write
    AppendAfterTheLook,     // one note appended right after the store's look at the name
};

enum class Change { Add, Edit, Delete };

struct FollowCase {
    const char *name;
    Meddling meddling;
    Change change;
    StoreErrc result;
    std::vector<int> fileAfter; // serials of the notes under the name afterwards
};

void PrintTo(const FollowCase &c, std::ostream *out)
{
    *out << c.name;
}

using E = StoreErrc;
using M = Meddling;
using C = Change;

// clang-format off
const std::vector<FollowCase> kCases = {
    {"ReplacedThenAdd",              M::ReplaceByRename,        C::Add,    E::None,     {1, 2, 3, 4, kOwnNote}},
    {"ReplacedThenEdit",             M::ReplaceByRename,        C::Edit,   E::None,     {1, kOwnNote, 3, 4}},
    {"ReplacedThenDelete",           M::ReplaceByRename,        C::Delete, E::None,     {1, 3, 4}},
    {"AppendedThenAdd",              M::Append,                 C::Add,    E::None,     {1, 2, 3, 4, kOwnNote}},
    {"AppendedThenEdit",             M::Append,                 C::Edit,   E::None,     {1, kOwnNote, 3, 4}},
    {"AppendedThenDelete",           M::Append,                 C::Delete, E::None,     {1, 3, 4}},
    {"TruncatedThenAdd",             M::Truncate,               C::Add,    E::None,     {1, kOwnNote}},
    {"TruncatedThenEdit",            M::Truncate,               C::Edit,   E::Changed,  {1}},
    {"TruncatedThenDelete",          M::Truncate,               C::Delete, E::Changed,  {1}},
    {"RecordTwoChangedThenAdd",      M::ChangeRecordTwo,        C::Add,    E::None,     {1, 6, 3, kOwnNote}},
    {"RecordTwoChangedThenEdit",     M::ChangeRecordTwo,        C::Edit,   E::Changed,  {1, 6, 3}},
    {"RecordTwoChangedThenDelete",   M::ChangeRecordTwo,        C::Delete, E::Changed,  {1, 6, 3}},
    {"RecordThreeChangedThenAdd",    M::ChangeRecordThree,      C::Add,    E::None,     {1, 2, 7, kOwnNote}},
    {"RecordThreeChangedThenEdit",   M::ChangeRecordThree,      C::Edit,   E::None,     {1, kOwnNote, 7}},
    {"RecordThreeChangedThenDelete", M::ChangeRecordThree,      C::Delete, E::None,     {1, 7}},
    {"ReplacedDuringAdd",            M::ReplaceDuringTheChange, C::Add,    E::Replaced, {1, 2, 3, 4}},
    {"ReplacedDuringEdit",           M::ReplaceDuringTheChange, C::Edit,   E::Replaced, {1, 2, 3, 4}},
    {"ReplacedDuringDelete",         M::ReplaceDuringTheChange, C::Delete, E::Changed,  {1, 2, 3, 4}},
    {"AppendedAfterTheLookAtAdd",    M::AppendAfterTheLook,     C::Add,    E::None,     {1, 2, 3, 4, kOwnNote}},
    {"AppendedAfterTheLookAtEdit",   M::AppendAfterTheLook,     C::Edit,   E::None,     {1, kOwnNote, 3, 4}},
    {"AppendedAfterTheLookAtDelete", M::AppendAfterTheLook,     C::Delete, E::Changed,  {1, 2, 3, 4}},
};
// clang-format on

class ChangedBehindTheStore : public ::testing::TestWithParam<FollowCase>
{
protected:
    void meddle(Meddling meddling)
    {
        switch (meddling) {
        case M::ReplaceByRename: replaceByRename(notesPath, recordsOf({1, 2, 3, 4})); break;
        case M::Append: appendToFile(notesPath, recordsOf({4})); break;
        case M::Truncate: truncateFile(notesPath, kRecordLength); break;
        case M::ChangeRecordTwo: overwriteInPlace(notesPath, kRecordLength, recordsOf({6})); break;
        case M::ChangeRecordThree: overwriteInPlace(notesPath, 2 * kRecordLength, recordsOf({7})); break;
        case M::ReplaceDuringTheChange: replaceDuringTheChange(); break;
        case M::AppendAfterTheLook: appendAfterTheLook(); break;
        }
    }

    // The append comes at the store's next step after its look at the
    // name matched what it last left: whatever the store does with the
    // file then must take the note in or leave it alone.
    void appendAfterTheLook()
    {
        faults.setBeforeCall([this](FileCall call, const std::string &path) {
            if (looked && !appended) {
                appended = true;
                appendToFile(notesPath, recordsOf({4}));
            }
            looked = looked || (call == FileCall::Lstat && path == notesPath);
        });
    }

    // The replacement comes at the write of the record, or at the step
    // that puts a delete's copy in place: after every look the store
    // takes before it.
    void replaceDuringTheChange()
    {
        faults.setBeforeCall([this](FileCall call, const std::string &path) {
            const bool write = (call == FileCall::Pwrite || call == FileCall::Append) && path == notesPath;
            if (!replaced && (write || call == FileCall::Exchange)) {
                replaced = true;
                replaceByRename(notesPath, recordsOf({1, 2, 3, 4}));
            }
        });
    }

    StoreError change(Change change, const std::string &shown)
    {
        switch (change) {
        case C::Add: return notes.append(serialNote(kOwnNote));
        case C::Edit: return notes.write(2, serialNote(kOwnNote), shown);
        case C::Delete: return notes.remove(2, shown);
        }
        return StoreError{};
    }

    TemporaryFolder folder{"follow"};
    const std::string notesPath = folder.notesPath();
    FaultInjector faults;
    bool replaced = false;
    bool looked = false;
    bool appended = false;
    NoteFile notes{notesPath};
};

} // namespace

TEST_P(ChangedBehindTheStore, ChangeGoesWhereTheNameLeadsOrIsRefused)
{
    const FollowCase &c = GetParam();
    writeFileBytes(notesPath, recordsOf({1, 2, 3}));
    ASSERT_FALSE(notes.open());
    std::string shown;
    ASSERT_FALSE(notes.readRecordBytes(2, &shown));

    meddle(c.meddling);
    const StoreError result = change(c.change, shown);
    faults.setBeforeCall(nullptr);
    notes.releaseReplacedFile();

    const std::string expected = recordsOf(c.fileAfter);
    EXPECT_EQ(result.code, c.result) << "errno " << result.sysErrno;
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), expected));
    EXPECT_EQ(notes.count(), static_cast<int>(c.fileAfter.size()));
    EXPECT_EQ(notes.rereadCount(), 1u) << "the store did not read the changed file again, once";
    EXPECT_TRUE(isLockedElsewhere(notesPath)) << "the lock did not follow the name";
    EXPECT_LE(fileLength(folder.journalPath()), 0);
    EXPECT_FALSE(pathExists(folder.scratchPath()));
    if (result) {
        EXPECT_FALSE(result.path.empty());
    }

    // Whatever happened, the next add goes after the notes the name holds.
    ASSERT_FALSE(notes.append(serialNote(60)));
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), expected + recordsOf({60})));
    EXPECT_EQ(notes.rereadCount(), 1u) << "the store's own changes were taken for another program's";
}

INSTANTIATE_TEST_SUITE_P(OtherPrograms, ChangedBehindTheStore, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FollowCase> &info) { return std::string(info.param.name); });

// A save whose journal could be neither removed nor emptied leaves it on
// disk for the next change to roll back. When another file has taken the
// name meanwhile, that journal is for the old file: it is rolled back
// there, and the new file gets nothing of it. The new file here even holds
// what the failed append meant to add, so that by its bytes the journal
// would fit it, and rolling it back would cut that note off.
TEST(JournalAcrossAReplacement, IsNeverAppliedToTheNewFile)
{
    TemporaryFolder folder{"follow"};
    writeFileBytes(folder.notesPath(), recordsOf({1, 2, 3}));
    NoteFile notes(folder.notesPath());
    ASSERT_FALSE(notes.open());
    {
        FaultInjector faults;
        Fault removalFails = everyCallFails(FileCall::Unlink, EACCES);
        removalFails.onlyPath = folder.journalPath();
        Fault emptyingFails = everyCallFails(FileCall::Ftruncate, EIO);
        emptyingFails.onlyPath = folder.journalPath();
        faults.arm({removalFails, emptyingFails});
        ASSERT_EQ(notes.append(serialNote(5)).code, StoreErrc::FlushFailed);
    }
    ASSERT_GT(fileLength(folder.journalPath()), 0) << "the fixture left no journal";

    replaceByRename(folder.notesPath(), recordsOf({1, 2, 3, 5}));
    ASSERT_FALSE(notes.append(serialNote(kOwnNote)));

    EXPECT_TRUE(sameBytes(readFileBytes(folder.notesPath()), recordsOf({1, 2, 3, 5, kOwnNote})));
    EXPECT_LE(fileLength(folder.journalPath()), 0);
    EXPECT_EQ(notes.count(), 5);
}

// Another program's append whose write is under way when the store adds a
// note: the file is not yet longer at the store's last look, and its
// bytes go in before the store's own. The store's note lands behind them,
// never over them, and stays only at a record's place; an add undone
// after that never cuts the other program's bytes off.
struct AppendUnderWayCase {
    const char *name;
    std::string appended; // what the other program writes
    bool flushFails;      // the add's flush of the notes file fails
    bool noJournal;       // the folder takes no journal: the add goes without
    StoreErrc result;
    std::string fileAfter;
    int count;
};

void PrintTo(const AppendUnderWayCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::string kPiece = recordsOf({4}).substr(0, 6000);   // counted as a short last record
const std::string kScrap = recordsOf({4}).substr(0, 3000);   // too short to count
const std::vector<AppendUnderWayCase> kAppendsUnderWay = {
    {"OneNote", recordsOf({4}), false, false, StoreErrc::None, recordsOf({1, 2, 3, 4, kOwnNote}), 5},
    {"TwoNotes", recordsOf({4, 5}), false, false, StoreErrc::None, recordsOf({1, 2, 3, 4, 5, kOwnNote}), 6},
    {"PieceOfANote", kPiece, false, false, StoreErrc::Changed, recordsOf({1, 2, 3}) + kPiece, 4},
    {"ScrapOfANote", kScrap, false, false, StoreErrc::Changed, recordsOf({1, 2, 3}) + kScrap, 3},
    {"OneNoteThenTheFlushFails", recordsOf({4}), true, false, StoreErrc::FlushFailed, recordsOf({1, 2, 3, 4}), 4},
    {"OneNoteWithoutJournal", recordsOf({4}), false, true, StoreErrc::None, recordsOf({1, 2, 3, 4, kOwnNote}), 5},
    {"PieceOfANoteWithoutJournal", kPiece, false, true, StoreErrc::Changed, recordsOf({1, 2, 3}) + kPiece, 4},
    {"OneNoteWithoutJournalThenTheFlushFails", recordsOf({4}), true, true, StoreErrc::FlushFailed,
     recordsOf({1, 2, 3, 4}), 4},
};

class AppendUnderWay : public ::testing::TestWithParam<AppendUnderWayCase>
{};

TEST_P(AppendUnderWay, IsNeverCovered)
{
    const AppendUnderWayCase &c = GetParam();
    TemporaryFolder folder{"follow"};
    writeFileBytes(folder.notesPath(), recordsOf({1, 2, 3}));
    FaultInjector faults; // first, so that it knows the notes file by its name
    NoteFile notes(folder.notesPath());
    ASSERT_FALSE(notes.open());
    std::vector<Fault> armed;
    if (c.flushFails) {
        Fault flushFails = firstCallFails(FileCall::Fsync, EIO);
        flushFails.onlyPath = folder.notesPath();
        armed.push_back(flushFails);
    }
    if (c.noJournal)
        armed.push_back(writingOpensRefused(folder.journalPath()));
    faults.arm(armed);
    bool appended = false;
    faults.setBeforeCall([&](FileCall call, const std::string &path) {
        if (!appended && (call == FileCall::Pwrite || call == FileCall::Append) && path == folder.notesPath()) {
            appended = true;
            appendToFile(folder.notesPath(), c.appended);
        }
    });

    const StoreError result = notes.append(serialNote(kOwnNote));
    faults.setBeforeCall(nullptr);

    ASSERT_TRUE(appended) << "the store wrote nothing to the notes file";
    EXPECT_EQ(result.code, c.result) << "errno " << result.sysErrno;
    EXPECT_TRUE(sameBytes(readFileBytes(folder.notesPath()), c.fileAfter));
    EXPECT_LE(fileLength(folder.journalPath()), 0);
    ASSERT_FALSE(notes.followChanges());
    EXPECT_EQ(notes.count(), c.count);
    EXPECT_EQ(notes.rereadCount(), 1u) << "the other program's bytes were not taken for a change";
    if (!result)
        EXPECT_EQ(notes.lastAppended(), c.count);
}

INSTANTIATE_TEST_SUITE_P(OtherPrograms, AppendUnderWay, ::testing::ValuesIn(kAppendsUnderWay),
                         [](const ::testing::TestParamInfo<AppendUnderWayCase> &info) {
                             return std::string(info.param.name);
                         });

// A delete swaps its copy in, then must make sure that what came out is
// the file it copied. When that look fails, or another program's file came
// out and the swap back fails too, the delete is not reported as done:
// the failure says so, and where the file that came out lies.
struct SwapBackCase {
    const char *name;
    bool appendBeforeTheSwap; // another program appends note 4 just before the swap
    bool lookFails;           // the look at what came out fails
    bool swapBackFails;
    StoreErrc result;
    std::vector<int> fileAfter;    // under the notes file's name
    std::vector<int> scratchAfter; // under the scratch file's name; empty: none there
};

void PrintTo(const SwapBackCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::vector<SwapBackCase> kSwapBacks = {
    {"OtherFileCameOutAndWentBack", true, false, false, StoreErrc::Changed, {1, 2, 3, 4}, {}},
    {"OtherFileCameOutAndStayedOut", true, false, true, StoreErrc::OtherFileAside, {1, 3}, {1, 2, 3, 4}},
    {"LookFailed", false, true, false, StoreErrc::ReadFailed, {1, 2, 3}, {}},
    {"LookFailedAndTheFileStayedOut", false, true, true, StoreErrc::OtherFileAside, {1, 3}, {1, 2, 3}},
};

class DeleteSwapBack : public ::testing::TestWithParam<SwapBackCase>
{};

TEST_P(DeleteSwapBack, IsNeverReportedDone)
{
    const SwapBackCase &c = GetParam();
    TemporaryFolder folder{"follow"};
    writeFileBytes(folder.notesPath(), recordsOf({1, 2, 3}));
    FaultInjector faults;
    NoteFile notes(folder.notesPath());
    ASSERT_FALSE(notes.open());
    std::vector<Fault> armed;
    if (c.lookFails) {
        Fault look = firstCallFails(FileCall::Lstat, EIO);
        look.onlyPath = folder.scratchPath();
        armed.push_back(look);
    }
    if (c.swapBackFails) {
        Fault swapBack = firstCallFails(FileCall::Exchange, EIO);
        swapBack.atCall = 1;
        armed.push_back(swapBack);
    }
    faults.arm(armed);
    bool appended = !c.appendBeforeTheSwap;
    faults.setBeforeCall([&](FileCall call, const std::string &) {
        if (!appended && call == FileCall::Exchange) {
            appended = true;
            appendToFile(folder.notesPath(), recordsOf({4}));
        }
    });

    const StoreError result = notes.remove(2);
    faults.setBeforeCall(nullptr);
    faults.disarm();
    notes.releaseReplacedFile();

    EXPECT_EQ(result.code, c.result) << "errno " << result.sysErrno;
    if (c.lookFails || c.swapBackFails)
        EXPECT_EQ(result.sysErrno, EIO) << "the system's reason is not told";
    if (result.code == StoreErrc::OtherFileAside)
        EXPECT_EQ(result.helperFile, folder.scratchPath());
    EXPECT_EQ(result.changeMade, result.code == StoreErrc::OtherFileAside) << "the window cannot tell what is in the file";
    EXPECT_TRUE(sameBytes(readFileBytes(folder.notesPath()), recordsOf(c.fileAfter)));
    if (c.scratchAfter.empty())
        EXPECT_FALSE(pathExists(folder.scratchPath()));
    else
        EXPECT_TRUE(sameBytes(readFileBytes(folder.scratchPath()), recordsOf(c.scratchAfter)));
    EXPECT_TRUE(isLockedElsewhere(folder.notesPath())) << "the lock is not on the file under the name";
    ASSERT_FALSE(notes.followChanges());
    EXPECT_EQ(notes.count(), static_cast<int>(c.fileAfter.size()));
}

INSTANTIATE_TEST_SUITE_P(OtherPrograms, DeleteSwapBack, ::testing::ValuesIn(kSwapBacks),
                         [](const ::testing::TestParamInfo<SwapBackCase> &info) {
                             return std::string(info.param.name);
                         });

// Kodrell's own saves and deletes, however many, never look to the store
// like another program's change.
TEST(OwnChanges, AreNotTakenForAnotherProgramsChange)
{
    TemporaryFolder folder{"follow"};
    NoteFile notes(folder.notesPath());
    ASSERT_FALSE(notes.open());
    for (int i = 1; i <= 20; ++i) {
        ASSERT_FALSE(notes.append(serialNote(i)));
        ASSERT_FALSE(notes.write(notes.count(), serialNote(100 + i)));
        if (i % 4 == 0)
            ASSERT_FALSE(notes.remove(1));
        ASSERT_FALSE(notes.followChanges());
    }
    EXPECT_EQ(notes.rereadCount(), 0u);
    EXPECT_EQ(notes.count(), 15);
}

// A tool that removes the old file before it renames the new one in: a
// look in between changes nothing and creates no file in its place; the
// next change creates it, as the open does.
TEST(NameRemoved, IsNotCreatedAgainByALook)
{
    TemporaryFolder folder{"follow"};
    writeFileBytes(folder.notesPath(), recordsOf({1, 2, 3}));
    NoteFile notes(folder.notesPath());
    ASSERT_FALSE(notes.open());
    removeFileIfPresent(folder.notesPath());

    const StoreError looked = notes.followChanges();
    EXPECT_FALSE(looked) << "errno " << looked.sysErrno;
    EXPECT_FALSE(pathExists(folder.notesPath())) << "the look created a file under the name";
    EXPECT_EQ(notes.rereadCount(), 0u);
    EXPECT_EQ(notes.count(), 3);
    std::string record;
    ASSERT_FALSE(notes.readRecordBytes(3, &record));
    EXPECT_EQ(record, recordsOf({3}));

    ASSERT_FALSE(notes.append(serialNote(kOwnNote)));
    EXPECT_TRUE(sameBytes(readFileBytes(folder.notesPath()), recordsOf({kOwnNote})));
    EXPECT_EQ(notes.count(), 1);
    EXPECT_TRUE(isLockedElsewhere(folder.notesPath()));
}
