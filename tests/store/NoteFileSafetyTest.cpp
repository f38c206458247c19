// The notes file among links and other users: a linked notes file, the
// permission bits of the helper files, links and files planted under the
// helper files' names, hard links, and faults in the calls that guard them.
#include "FaultInjector.h"
#include "FileBytes.h"
#include "FileOps.h"
#include "NoteFile.h"
#include "RecordFormat.h"
#include "SameBytes.h"
#include "SaveJournal.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;
using RecordFormat::kRecordLength;

namespace {

// A record whose title, scope and body are plain ASCII text.
std::string record(const std::string &title, char scope, char bodyFill)
{
    // The body is one character repeated 300 times, and the encoder fills the rest of the field,
    // so each result is one whole record long. That lets the tests build expected files by joining
    // these strings.
    return RecordFormat::encodeRecord(Note{title, std::string(1, scope), std::string(300, bodyFill)});
}

// Titles, scopes and body fills all differ between the three, so a record that is lost, doubled,
// moved or half overwritten shows in a comparison of bytes and not merely in the count.
const std::string kR1 = record("one", '0', '1');
const std::string kR2 = record("two", '1', '2');
const std::string kR3 = record("three", '2', '3');
const Note kFresh{"fresh", "1", "new body"};
// Has to stay below kFresh: constants at namespace scope in one source file are set up in the
// order they are written.
const std::string kFreshBytes = RecordFormat::encodeRecord(kFresh);

// The changes take two roads. A delete writes the remaining records to Fdele.tmp and puts that
// file in the notes file's place; an edit or an append keeps a journal in Fsave.tmp and then
// writes into the notes file itself.
enum class Change { Delete, Edit, Append };

// Changes record 2 of a three-record file, and what the file holds then.
StoreError runChange(NoteFile &file, Change change)
{
    // There is no default label, so a compiler with switch warnings turned on points here when a
    // Change is added without its case.
    switch (change) {
    case Change::Delete: return file.remove(2);
    case Change::Edit: return file.write(2, kFresh);
    case Change::Append: return file.append(kFresh);
    }
    return StoreError{};
}

std::string bytesAfter(Change change)
{
    // Has to stay in step with runChange, starting from kR1, kR2 and kR3: a delete leaves two
    // records, an edit three with the middle one replaced, an append four.
    switch (change) {
    case Change::Delete: return kR1 + kR3;
    case Change::Edit: return kR1 + kFreshBytes + kR3;
    case Change::Append: return kR1 + kR2 + kR3 + kFreshBytes;
    }
    return std::string();
}

const char *nameOf(Change change)
{
    switch (change) {
    case Change::Delete: return "delete";
    case Change::Edit: return "edit";
    case Change::Append: return "append";
    }
    return "";
}

::testing::AssertionResult opened(NoteFile &file)
{
    const StoreError e = file.open();
    // A StoreError tests true when it carries a failure, so !e means the file is open. The tests
    // assert a successful change with ASSERT_FALSE for the same reason.
    if (!e)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "open: code " << static_cast<int>(e.code) << " errno " << e.sysErrno
                                         << " path " << e.path;
}

bool runningAsRoot()
{
    // The effective user id is what the kernel checks when a process wants to give a file to
    // another user, so the real id would be the wrong one to ask for.
    return ::geteuid() == 0;
}

class NoteFileSafetyTest : public ::testing::Test
{
protected:
    // The table of file calls is shared by the whole process. Putting it back here also covers a
    // test that left early at an ASSERT, which would otherwise hand its replaced call to the next
    // test.
    void TearDown() override { FileOps::reset(); }

    // Serves the tests that need a single folder. The table-driven ones make a fresh folder for
    // each row, so that no row finds files of the one before.
    TemporaryFolder tree{"safety"};
};

} // namespace

// ---- a notes file that is a symbolic link ---------------------------------------

TEST_F(NoteFileSafetyTest, ChangesGoThroughALinkToTheFileItNames)
{
    const struct {
        const char *name;
        std::vector<std::string> links; // from the program's side; each names the next, the last the file
    } kinds[] = {
        {"relative link", {"../synced/Function.ddt"}},
        {"chain of an absolute and a relative link", {"@/elsewhere/hop", "../synced/Function.ddt"}},
    };
    for (const auto &kind : kinds) {
        for (Change change : {Change::Delete, Change::Edit, Change::Append}) {
            SCOPED_TRACE(std::string(kind.name) + ", " + nameOf(change));
            TemporaryFolder t("safety");
            const std::string program = t.subfolder("program");
            const std::string synced = t.subfolder("synced");
            t.subfolder("elsewhere");
            const std::string real = synced + "/Function.ddt";
            writeFileBytes(real, kR1 + kR2 + kR3);
            std::string from = program + "/Function.ddt";
            for (std::string target : kind.links) {
                // A leading '@' stands for the temporary folder, whose path is not known when the
                // table is written: "@/elsewhere/hop" becomes that path followed by
                // "/elsewhere/hop".
                if (target[0] == '@')
                    target = t.path() + target.substr(1);
                ASSERT_EQ(::symlink(target.c_str(), from.c_str()), 0);
                // The next link is made at the place this one points to. A relative target counts
                // from the folder of the link that holds it, not from the working folder, so the
                // second link of the chain, at elsewhere/hop, leads to
                // elsewhere/../synced/Function.ddt.
                from = target[0] == '/' ? target : FileOps::directoryOf(from) + "/" + target;
            }

            NoteFile file(program + "/Function.ddt");
            ASSERT_TRUE(opened(file));
            // The resolved path is expected as the links spell it, with any ".." still in it: the
            // relative link gives program/../synced/Function.ddt, not synced/Function.ddt.
            EXPECT_EQ(file.realPath(), FileOps::directoryOf(from) + "/Function.ddt");
            ASSERT_FALSE(runChange(file, change));
            // Matters most for the delete, which puts a new file in place: a rename onto the
            // link's own name would replace the link and leave the linked file with the old
            // records.
            EXPECT_TRUE(isSymbolicLink(program + "/Function.ddt")) << "the link was replaced";
            EXPECT_TRUE(sameBytes(readFileBytes(real), bytesAfter(change)));
            // Neither the link's folder nor the linked file's may keep a helper file once the
            // change is done.
            EXPECT_EQ(namesIn(program), std::vector<std::string>{"Function.ddt"});
            EXPECT_EQ(namesIn(synced), std::vector<std::string>{"Function.ddt"});

            // The change holds after the file is opened again through the link.
            file.close();
            ASSERT_TRUE(opened(file));
            EXPECT_EQ(static_cast<std::size_t>(file.count()) * kRecordLength, bytesAfter(change).size());
        }
    }
}

TEST_F(NoteFileSafetyTest, TwoLinksToOneFileExcludeEachOther)
{
    // The lock has to belong to the file and not to the path it was opened by, or two programs
    // coming through different links would both write to it.
    const std::string real = tree.subfolder("synced") + "/Function.ddt";
    writeFileBytes(real, kR1 + kR2 + kR3);
    const std::string first = tree.subfolder("a") + "/Function.ddt";
    const std::string second = tree.subfolder("b") + "/Function.ddt";
    ASSERT_EQ(::symlink(real.c_str(), first.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), second.c_str()), 0);

    NoteFile one(first);
    NoteFile other(second);
    ASSERT_TRUE(opened(one));
    EXPECT_EQ(other.open().code, StoreErrc::Locked);
    // A delete puts a new file in place; the lock goes with it.
    ASSERT_FALSE(one.remove(1));
    // The name now leads to a different file from the one locked at open. Had the new file not
    // been locked before it took the name, this open would succeed while the first program was
    // still working on it.
    const StoreError e = other.open();
    EXPECT_EQ(e.code, StoreErrc::Locked);
    // The error names the file that is locked, not the link the caller asked for.
    EXPECT_EQ(e.path, real);
    one.close();
    ASSERT_TRUE(opened(other));
    EXPECT_EQ(other.count(), 2);
}

// The notes of a delete interrupted after the linked file had gone are in
// the linked file's folder, and come back there; a dangling link gets its
// file created where it points.
TEST_F(NoteFileSafetyTest, LinkToAMissingFile)
{
    const struct {
        const char *name;
        bool scratchLeft;
    } cases[] = {
        {"interrupted delete: the notes come back beside the linked file", true},
        {"nothing left: an empty file is created where the link points", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder t("safety");
        const std::string synced = t.subfolder("synced");
        const std::string link = t.subfolder("program") + "/Function.ddt";
        ASSERT_EQ(::symlink((synced + "/Function.ddt").c_str(), link.c_str()), 0);
        // Records 1 and 3 are what a delete of record 2 has in its scratch file at the moment the
        // notes file is gone, so the open should find two records.
        if (c.scratchLeft)
            writeFileBytes(synced + "/Fdele.tmp", kR1 + kR3);

        NoteFile file(link);
        ASSERT_TRUE(opened(file));
        EXPECT_EQ(file.restoredFromScratch(), c.scratchLeft);
        EXPECT_EQ(file.count(), c.scratchLeft ? 2 : 0);
        EXPECT_TRUE(isSymbolicLink(link));
        // The scratch file is gone as well: it has become the notes file rather than being copied
        // and left beside it.
        EXPECT_EQ(namesIn(synced), std::vector<std::string>{"Function.ddt"});
        EXPECT_EQ(namesIn(t.filePath("program")), std::vector<std::string>{"Function.ddt"});
    }
}

TEST_F(NoteFileSafetyTest, LinkThatLoopsIsRefused)
{
    const std::string notes = tree.filePath("Function.ddt");
    // The link's target is its own name, taken from its own folder, so following it never reaches
    // a file and has to end in ELOOP.
    ASSERT_EQ(::symlink("Function.ddt", notes.c_str()), 0);
    NoteFile file(notes);
    const StoreError e = file.open();
    EXPECT_EQ(e.code, StoreErrc::OpenFailed);
    EXPECT_EQ(e.sysErrno, ELOOP);
    // A refused open must not replace the link with an empty notes file.
    EXPECT_EQ(namesIn(tree.path()), std::vector<std::string>{"Function.ddt"});
}

// The folder of the linked file, not the link's, decides whether helper
// files can be made: a delete is refused naming the scratch file there,
// edits and additions go ahead without the journal.
TEST_F(NoteFileSafetyTest, LinkedFileInAFolderThatTakesNoNewFile)
{
    const std::string synced = tree.subfolder("synced");
    const std::string real = synced + "/Function.ddt";
    writeFileBytes(real, kR1 + kR2 + kR3);
    const std::string link = tree.subfolder("program") + "/Function.ddt";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    NoteFile file(link);
    ASSERT_TRUE(opened(file));
    {
        // Refusing the opens through the injector works for root too, whom a folder's permission
        // bits would not stop. The block limits the refusals to the calls under test.
        FaultInjector injector; // the helper files cannot be made there
        injector.arm({writingOpensRefused(synced + "/Fdele.tmp"), writingOpensRefused(synced + "/Fsave.tmp")});
        // A delete needs somewhere to write the records that stay, so without its scratch file it
        // has to give up before the notes file is touched.
        const StoreError refused = file.remove(2);
        EXPECT_EQ(refused.code, StoreErrc::OpenFailed);
        EXPECT_EQ(refused.sysErrno, EACCES);
        EXPECT_EQ(refused.path, synced + "/Fdele.tmp");
        EXPECT_TRUE(sameBytes(readFileBytes(real), kR1 + kR2 + kR3));
        ASSERT_FALSE(file.write(2, kFresh));
    }
    EXPECT_TRUE(sameBytes(readFileBytes(real), kR1 + kFreshBytes + kR3));
    EXPECT_TRUE(isSymbolicLink(link));
    EXPECT_EQ(namesIn(synced), std::vector<std::string>{"Function.ddt"});
}

// ---- the helper files' permission bits and owner ----------------------------------

namespace {

// The fields mean nothing until seen is true; a test has to check that first, or it would compare
// against the zeros set here.
struct HelperSeen {
    bool seen = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Notes what a helper file of the folder is like when its first byte is
// written (by the delete's copy, inside the kernel, or by a write).
void noticeHelperAtFirstByte(FaultInjector &injector, const TemporaryFolder &folder, HelperSeen *seen)
{
    // The hook runs before the call it is told about, so it sees the helper as it stands while
    // still empty. It keeps a reference to the folder and a pointer to the result, and both must
    // outlive the injector.
    injector.setBeforeCall([&folder, seen](FileCall call, const std::string &path) {
        const bool writes = call == FileCall::Pwrite || call == FileCall::CopyFileRange;
        // After the first hit later writes are passed over; a mode put right only after notes had
        // gone into the helper would otherwise hide the moment when others could read them.
        if (seen->seen || !writes || (path != folder.journalPath() && path != folder.scratchPath()))
            return;
        struct stat st {};
        // The mask drops the file type and keeps the permission bits, so the result can be
        // compared directly with a mode given to chmod.
        if (::stat(path.c_str(), &st) == 0)
            *seen = {true, st.st_mode & 07777, st.st_uid, st.st_gid};
    });
}

} // namespace

TEST_F(NoteFileSafetyTest, HelperFilesTakeTheNotesFilesModeFromTheirFirstByte)
{
    const struct {
        const char *name;
        mode_t notesMode;
        // A mode given when creating a file loses the umask's bits: 0640 under 077 comes out as
        // 0600, while under 022 it stays 0640. With no umask nothing is held back, so a helper
        // made too open for 0600 notes would show.
        mode_t umask;
        bool otherOwner; // the notes file belongs to another user (needs root)
    } cases[] = {
        {"private notes, no umask", 0600, 0, false},
        {"group-readable notes under a umask that would hide them", 0640, 077, false},
        {"group-readable notes under the usual umask", 0640, 022, false},
        {"notes of another user, edited by root", 0640, 022, true},
    };
    for (const auto &c : cases) {
        for (Change change : {Change::Edit, Change::Delete}) {
            SCOPED_TRACE(std::string(c.name) + ", " + nameOf(change));
            // Giving a file to another user needs root, so for other users this row is passed over
            // and the rest still run.
            if (c.otherOwner && !runningAsRoot())
                continue;
            TemporaryFolder t("safety");
            const std::string notes = t.filePath("Function.ddt");
            writeFileBytes(notes, kR1 + kR2 + kR3);
            ASSERT_EQ(::chmod(notes.c_str(), c.notesMode), 0);
            if (c.otherOwner) {
                ASSERT_EQ(::chown(notes.c_str(), 65534, 65534), 0);
            }
            struct stat before {};
            ASSERT_EQ(::stat(notes.c_str(), &before), 0);

            NoteFile file(notes);
            ASSERT_TRUE(opened(file));
            HelperSeen seen;
            StoreError e;
            {
                FaultInjector injector;
                noticeHelperAtFirstByte(injector, t, &seen);
                // The umask belongs to the whole process, so it is changed for this one call and
                // put back before any assertion can leave the test.
                const mode_t oldMask = ::umask(c.umask);
                e = runChange(file, change);
                ::umask(oldMask);
            }
            ASSERT_FALSE(e);

            ASSERT_TRUE(seen.seen);
            EXPECT_EQ(seen.mode, c.notesMode);
            EXPECT_EQ(seen.uid, before.st_uid);
            EXPECT_EQ(seen.gid, before.st_gid);
            struct stat after {};
            ASSERT_EQ(::stat(notes.c_str(), &after), 0);
            // After a delete the notes file is the former scratch file, so this shows whether the
            // mode and owner came along with it.
            EXPECT_EQ(after.st_mode & 07777, c.notesMode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
    }
}

// ---- what others plant under the helper files' names ----------------------------

TEST_F(NoteFileSafetyTest, LinksPlantedUnderHelperNamesAreRemovedNotFollowed)
{
    const std::string victimBytes = "someone else's file\n";
    const struct {
        const char *helper;
        Change change;
    } cases[] = {
        {"Fsave.tmp", Change::Edit},
        {"Fsave.tmp", Change::Append},
        {"Fdele.tmp", Change::Delete},
    };
    for (const auto &c : cases) {
        const char *helper = c.helper;
        const Change change = c.change;
        {
            SCOPED_TRACE(std::string(helper) + ", " + nameOf(change));
            TemporaryFolder t("safety");
            const std::string notes = t.filePath("Function.ddt");
            const std::string victim = t.filePath("victim");
            writeFileBytes(notes, kR1 + kR2 + kR3);
            writeFileBytes(victim, victimBytes);
            NoteFile file(notes);
            // The open has to come before the planting. A link already there at open would be met
            // as a leftover, which another test covers, and not by the change that wants the name.
            ASSERT_TRUE(opened(file));
            // Planted while the file is open, as by another user of the folder.
            ASSERT_EQ(::symlink(victim.c_str(), t.filePath(helper).c_str()), 0);

            ASSERT_FALSE(runChange(file, change));
            // Opening the helper's name for writing without looking would follow the link and
            // overwrite or empty this file.
            EXPECT_TRUE(sameBytes(readFileBytes(victim), victimBytes));
            EXPECT_TRUE(sameBytes(readFileBytes(notes), bytesAfter(change)));
            EXPECT_EQ(namesIn(t.path()), (std::vector<std::string>{"Function.ddt", "victim"}));
        }
    }
}

namespace {

std::string gForeignHelper; // fstat reports this file as another user's

int foreignOwnerFstat(int fd, struct stat *st)
{
    const int r = ::fstat(fd, st);
    // The real call is made first and one field changed, for this one file, so all other
    // descriptors report the truth. An owner id one above our own lets the test run without root.
    if (r == 0 && !gForeignHelper.empty() && descriptorRefersTo(fd, gForeignHelper))
        st->st_uid = ::geteuid() + 1;
    return r;
}

// A second name is a regular file with the right owner, so its link count is what tells it apart.
// A FIFO would make an ordinary open for reading wait for a writer, and the notes file's open
// would hang.
enum class Plant { Symlink, OtherUsersFile, SecondName, Fifo };

} // namespace

// Leftovers at open that are not this user's own regular files are neither
// read, applied, restored nor removed, and are reported.
TEST_F(NoteFileSafetyTest, UntrustedLeftoversAtOpenAreLeftAlone)
{
    const struct {
        const char *name;
        const char *helper;
        Plant plant;
    } cases[] = {
        {"journal: a link", "Fsave.tmp", Plant::Symlink},
        {"journal: another user's file", "Fsave.tmp", Plant::OtherUsersFile},
        {"journal: a second name of another file", "Fsave.tmp", Plant::SecondName},
        {"journal: a FIFO", "Fsave.tmp", Plant::Fifo},
        {"scratch, notes file missing: a link", "Fdele.tmp", Plant::Symlink},
        {"scratch, notes file missing: another user's file", "Fdele.tmp", Plant::OtherUsersFile},
        {"scratch, notes file missing: a second name of another file", "Fdele.tmp", Plant::SecondName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FileOps::reset();
        TemporaryFolder t("safety");
        const bool scratch = std::string(c.helper) == "Fdele.tmp";
        const std::string notes = t.filePath("Function.ddt");
        const std::string helper = t.filePath(c.helper);
        const std::string victim = t.filePath("victim");
        // A real journal of an edit of record 2 whose crash left the new record.
        const std::string journal =
            SaveJournal::encode(SaveJournal::describeSave(3 * kRecordLength, kRecordLength, kR2, kFreshBytes));
        const std::string planted = scratch ? kR1 : journal;
        const std::string notesBytes = kR1 + kFreshBytes + kR3;
        // A scratch file is taken for notes only when the notes file is missing, so those rows
        // start without one.
        if (!scratch)
            writeFileBytes(notes, notesBytes);
        writeFileBytes(victim, planted);
        switch (c.plant) {
        case Plant::Symlink: ASSERT_EQ(::symlink(victim.c_str(), helper.c_str()), 0); break;
        case Plant::OtherUsersFile:
            writeFileBytes(helper, planted);
            gForeignHelper = helper;
            FileOps::ops.fstat = foreignOwnerFstat;
            break;
        case Plant::SecondName: ASSERT_EQ(::link(victim.c_str(), helper.c_str()), 0); break;
        case Plant::Fifo: ASSERT_EQ(::mkfifo(helper.c_str(), 0600), 0); break;
        }

        NoteFile file(notes);
        ASSERT_TRUE(opened(file));
        // The altered fstat is meant for the open alone; the checks below and the close work with
        // the real calls.
        FileOps::reset();
        EXPECT_EQ(file.untrustedLeftovers(), std::vector<std::string>{helper});
        EXPECT_FALSE(file.restoredFromScratch());
        EXPECT_TRUE(file.staleJournal().empty());
        // With the notes file missing and the scratch file refused, the open makes an empty notes
        // file instead of one holding kR1.
        EXPECT_TRUE(sameBytes(readFileBytes(notes), scratch ? std::string() : notesBytes));
        EXPECT_TRUE(sameBytes(readFileBytes(victim), planted));
        EXPECT_TRUE(pathExists(helper));
        // Reading a FIFO that nobody writes to would block, so for that row it is enough that the
        // name still exists.
        if (c.plant != Plant::Fifo) {
            EXPECT_TRUE(sameBytes(readFileBytes(helper), planted));
        }
        file.close();
    }
}

// ---- hard links ---------------------------------------------------------------------

TEST_F(NoteFileSafetyTest, OtherHardLinksAreReportedAndKeepTheNotesAsTheyWere)
{
    const std::string notes = tree.filePath("Function.ddt");
    writeFileBytes(notes, kR1 + kR2 + kR3);
    NoteFile file(notes);
    ASSERT_TRUE(opened(file));
    EXPECT_EQ(file.otherNames(), 0u);
    file.close();

    const std::string backup = tree.filePath("backup.ddt");
    ASSERT_EQ(::link(notes.c_str(), backup.c_str()), 0);
    ASSERT_EQ(::link(notes.c_str(), tree.filePath("second.ddt").c_str()), 0);
    ASSERT_TRUE(opened(file));
    // The count leaves out the name the file was opened by: three names in all make two others.
    EXPECT_EQ(file.otherNames(), 2u);
    ASSERT_FALSE(file.write(3, kFresh)); // written in place: every name sees it
    EXPECT_TRUE(sameBytes(readFileBytes(backup), kR1 + kR2 + kFreshBytes));
    ASSERT_FALSE(file.remove(1));
    // The delete put a new file under this one name, while backup.ddt and second.ddt still share
    // the old file, with the record just removed in it.
    EXPECT_EQ(file.otherNames(), 0u);
    EXPECT_TRUE(sameBytes(readFileBytes(notes), kR2 + kFreshBytes));
    EXPECT_TRUE(sameBytes(readFileBytes(backup), kR1 + kR2 + kFreshBytes));
}

// ---- faults in the calls that guard the helper files ---------------------------------

TEST_F(NoteFileSafetyTest, FaultsInTheGuardingCallsLoseNothing)
{
    const struct {
        const char *name;
        bool linked; // the notes file is reached through a link
        // Two rows fail every fchown, so that a second try cannot get round the fault. EIO there
        // is a real failure, while EPERM is the plain answer to a process without the right, and
        // the delete has to go on.
        Fault fault; // armed for the open or the change
        bool atOpen; // the fault hits the open, else the change
        Change change;
        StoreErrc code; // None: completes despite the fault
        int err;
        const char *helperFile; // the helper the failure names, or ""
    } cases[] = {
        {"open: looking at the path fails", false, firstCallFails(FileCall::Lstat, EIO), true, Change::Edit,
         StoreErrc::OpenFailed, EIO, ""},
        {"open: reading the link fails", true, firstCallFails(FileCall::Readlink, EIO), true, Change::Edit,
         StoreErrc::OpenFailed, EIO, ""},
        {"delete: the scratch file's mode cannot be set", false, firstCallFails(FileCall::Fchmod, EIO), false,
         Change::Delete, StoreErrc::OpenFailed, EIO, ""},
        {"edit: the journal's mode cannot be set", false, firstCallFails(FileCall::Fchmod, EIO), false, Change::Edit,
         StoreErrc::WriteFailed, EIO, "Fsave.tmp"},
        {"append: the journal's owner cannot be set", false, everyCallFails(FileCall::Fchown, EIO), false,
         Change::Append, StoreErrc::WriteFailed, EIO, "Fsave.tmp"},
        {"delete: an unprivileged process may not give files away", false, everyCallFails(FileCall::Fchown, EPERM),
         false, Change::Delete, StoreErrc::None, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder t("safety");
        // The notes file itself is in "synced" in every row, with or without a link to it, so the
        // checks on helper files can look in one folder.
        const std::string real = t.subfolder("synced") + "/Function.ddt";
        const std::string notes = c.linked ? t.subfolder("program") + "/Function.ddt" : real;
        writeFileBytes(real, kR1 + kR2 + kR3);
        if (c.linked) {
            ASSERT_EQ(::symlink(real.c_str(), notes.c_str()), 0);
        }
        NoteFile file(notes);
        // For these rows the open is done before the injector exists; otherwise the open's own
        // calls could use up a fault meant for the change.
        if (!c.atOpen) {
            ASSERT_TRUE(opened(file));
        }

        StoreError e;
        {
            FaultInjector injector;
            injector.arm(c.fault);
            e = c.atOpen ? file.open() : runChange(file, c.change);
        }

        EXPECT_EQ(e.code, c.code);
        if (c.err != 0) {
            EXPECT_EQ(e.sysErrno, c.err);
        }
        // A failure in the journal names it, here synced/Fsave.tmp; a failure in the open or in
        // the delete's scratch file leaves the field empty.
        EXPECT_EQ(e.helperFile, *c.helperFile ? t.filePath("synced/") + c.helperFile : std::string());
        EXPECT_EQ(namesIn(t.filePath("synced")), std::vector<std::string>{"Function.ddt"});
        if (c.code == StoreErrc::None) {
            EXPECT_TRUE(sameBytes(readFileBytes(real), bytesAfter(c.change)));
            // The change is already in the file, so running it again below would make it twice: a
            // second delete of record 2 would take kR3.
            continue;
        }
        EXPECT_TRUE(sameBytes(readFileBytes(real), kR1 + kR2 + kR3));
        // A failed open leaves the object closed, while a failed change leaves it open with its
        // file as it was.
        EXPECT_EQ(file.isOpen(), !c.atOpen);
        // Still usable: without the fault the same thing succeeds.
        if (c.atOpen) {
            ASSERT_TRUE(opened(file));
        }
        ASSERT_FALSE(runChange(file, c.change));
        EXPECT_TRUE(sameBytes(readFileBytes(real), bytesAfter(c.change)));
    }
}
