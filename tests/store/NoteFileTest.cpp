// The notes file on a real file: byte-for-byte fixtures in a temporary
// folder, the lock, read-only files, the 16-bit limits, interrupted saves
// and deletes, and injected faults through FileOps::ops.
#include "NoteFile.h"
#include "FaultInjector.h"
#include "FileBytes.h"
#include "FileOps.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "SameBytes.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;
using RecordFormat::kRecordLength;
using OpenMode = NoteFile::OpenMode;

namespace {

::testing::AssertionResult opens(NoteFile &notes, OpenMode mode = OpenMode::Edit)
{
    const StoreError e = notes.open(mode);
    // Returning an assertion result instead of a bool puts the code, errno and path into the
    // test's output, where a bare failure would just say false.
    if (!e)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "open fails with code " << static_cast<int>(e.code) << ", errno "
                                         << e.sysErrno << " on " << e.path;
}

std::string bytesOf(const char *s, std::size_t n)
{
    // The length is passed because a string built from a literal alone stops at its first zero
    // byte: "\0\0\0" would come out empty instead of three bytes long.
    return std::string(s, n);
}

// Records whose fields hold bytes that are not characters: 0xFF, zero bytes,
// an undefined pair, a lone lead byte at the end of a field.
std::vector<std::string> oddRecords()
{
    // The second record fills its fields to the last byte: 99 + 1 for the title, 7 + 9992 + 1 =
    // 10000 for the body, each ending in a lead byte with nothing to pair with. The fourth has a
    // body of zero bytes, which must not be taken for the filler spaces.
    return {
        rawRecord("\xB1\xEA\xCC\xE2\xD2\xBB", "0", "line1\r\nline2"), // 标题一
        rawRecord(std::string(99, 't') + "\x81", "\xFF",
                  bytesOf("a\0\0b\xA1\x40z", 7) + std::string(9992, 'q') + "\xD6"),
        rawRecord(bytesOf("\0\0\0", 3), "1", "\xFF\xFE\x80\x81\x30"),
        rawRecord("  spaced  ", "\xD6", std::string(10000, '\0')),
    };
}

// Call numbers count from 1 in the tables below, as one reads them.
Fault failsAt(FileCall call, int n, int error)
{
    Fault fault;
    fault.error = error;
    // The injector counts from 0, and among calls of this one kind: failsAt(FileCall::Pwrite, 2,
    // EIO) sets atCall to 1, so the first pwrite goes through and the second fails.
    fault.atCall = n - 1;
    fault.onlyOf = call;
    return fault;
}

Fault failsFrom(FileCall call, int n, int error)
{
    Fault fault = failsAt(call, n, error);
    // The fault stays on after it first strikes: with n = 3 two calls succeed, and the third and
    // all later ones fail. Undoing a change uses the same calls, so this is how an undo is made to
    // fail too.
    fault.persistent = true;
    return fault;
}

Fault writesShortAt(int n, std::size_t bytes)
{
    // The error is 0 because a short write is no failure: the call succeeds and reports fewer
    // bytes than it was given. It is up to the caller to notice and write the rest.
    Fault fault = failsAt(FileCall::Pwrite, n, 0);
    fault.kind = FaultKind::ShortWrite;
    fault.shortBytes = bytes;
    return fault;
}

// The write of an append at the end of the file writes only `bytes`.
Fault appendsShort(std::size_t bytes)
{
    Fault fault = failsAt(FileCall::Append, 1, 0);
    fault.kind = FaultKind::ShortWrite;
    fault.shortBytes = bytes;
    return fault;
}

// A table row's description as a test name.
std::string testName(const std::string &description)
{
    // GoogleTest takes letters, digits and underscores in the name of a parameter, so the other
    // characters go and the letter after them is raised: "append: fsync EIO" becomes
    // AppendFsyncEIO. Two descriptions that differ merely in punctuation would give the same name,
    // which GoogleTest refuses.
    std::string name;
    bool upper = true;
    for (const char c : description) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // holds for bytes above 127 where char is signed.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name;
}

class NoteFileTest : public ::testing::Test
{
protected:
    // The order of the members matters. The paths are taken from the folder and the notes file is
    // built from a path, so both must come after what they use; on the way out the notes file goes
    // first and the folder last.
    TemporaryFolder folder{"store"};
    const std::string notesPath = folder.notesPath();
    const std::string scratchPath = folder.scratchPath();
    const std::string journalPath = folder.journalPath();
    FaultInjector faults;
    NoteFile notes{notesPath};
};

} // namespace

// ---- paths ------------------------------------------------------------------

TEST(NotesPath, FolderRules)
{
    // The two edges are a file directly under the root, whose folder stays "/" and does not become
    // empty, and a bare name, whose folder is ".".
    const struct {
        const char *path;
        const char *folder;
    } folders[] = {
        {"/opt/kodrell/Function.ddt", "/opt/kodrell"},
        {"/Function.ddt", "/"},
        {"Function.ddt", "."},
    };
    for (const auto &c : folders)
        EXPECT_EQ(FileOps::directoryOf(c.path), c.folder) << c.path;
    EXPECT_EQ(FileOps::pathInDirectory("/opt/kodrell", "Function.ddt"), "/opt/kodrell/Function.ddt");
    // A folder that already ends in a slash must not get a second one, and that includes the root.
    EXPECT_EQ(FileOps::pathInDirectory("/opt/kodrell/", "Function.ddt"), "/opt/kodrell/Function.ddt");
    EXPECT_EQ(FileOps::pathInDirectory("/", "Function.ddt"), "/Function.ddt");
}

TEST(NotesPath, BesideTheProgramWhateverTheWorkingFolder)
{
    char exe[PATH_MAX];
    // Has to run before the chdir below: the name the program was started by may be relative, and
    // would then be looked up from the wrong folder.
    ASSERT_NE(::realpath(program_invocation_name, exe), nullptr);
    std::string expected = exe;
    expected = expected.substr(0, expected.rfind('/'));
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    TemporaryFolder elsewhere("cwd");
    ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
    const std::string folder = programDirectory();
    const std::string notes = defaultNotesPath();
    // The working folder belongs to the whole process, so it is put back before the results are
    // compared and before the temporary folder it points to is removed.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(folder, expected);
    EXPECT_EQ(notes, expected + "/Function.ddt");
}

TEST(NotesPath, EmptyPathDoesNotOpen)
{
    // A NoteFile made without a path has nothing to open; it must say so and not create a file
    // under some default name.
    NoteFile notes;
    const StoreError e = notes.open();
    EXPECT_EQ(e.code, StoreErrc::OpenFailed);
    EXPECT_FALSE(notes.isOpen());
}

// ---- fixtures ---------------------------------------------------------------

TEST_F(NoteFileTest, FirstOpenCreatesEmptyFileThenAppendWriteRead)
{
    // A length of -1 stands for a file that does not exist, which is how the tests tell it from an
    // empty one, whose length is 0.
    ASSERT_EQ(fileLength(notesPath), -1);
    ASSERT_TRUE(opens(notes));
    EXPECT_EQ(fileLength(notesPath), 0);
    EXPECT_EQ(notes.count(), 0);
    EXPECT_FALSE(notes.isReadOnly());
    EXPECT_FALSE(notes.restoredFromScratch());
    EXPECT_TRUE(isLockedElsewhere(notesPath));

    // Notes carry UTF-8 text and the file holds code page 936, so the two characters of this
    // title, six bytes here, are expected as four bytes in the record.
    ASSERT_FALSE(notes.append({"标题", "1", "a\r\nb"}));
    EXPECT_EQ(notes.count(), 1);
    const std::string first = rawRecord("\xB1\xEA\xCC\xE2", "1", "a\r\nb");
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), first));

    ASSERT_FALSE(notes.append({"second", "2", ""}));
    ASSERT_FALSE(notes.write(2, {"改", "0", "x"}));
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), first + rawRecord("\xB8\xC4", "0", "x")));

    Note note;
    ASSERT_FALSE(notes.read(1, &note));
    EXPECT_EQ(note.title, "标题" + std::string(96, ' ')); // 4 bytes of text, 96 of filler
    EXPECT_EQ(note.scope, "1");
    EXPECT_EQ(note.body, padWithSpaces("a\r\nb", 10000));
    // Kept to show that a read of a number out of range leaves the caller's note alone. Records
    // count from 1, so with two in the file both 0 and 3 are refused.
    const Note shown = note;
    EXPECT_EQ(notes.read(3, &note).code, StoreErrc::ReadFailed);
    EXPECT_EQ(notes.read(0, &note).code, StoreErrc::ReadFailed);
    EXPECT_EQ(note, shown) << "a failed read changed the note";

    // The number is remembered because descriptor() answers -1 after the close; asking about the
    // old number shows that the descriptor was really given back and not just forgotten.
    const int fd = notes.descriptor();
    EXPECT_TRUE(descriptorRefersTo(fd, notesPath));
    notes.close();
    EXPECT_FALSE(notes.isOpen());
    EXPECT_EQ(notes.descriptor(), -1);
    EXPECT_FALSE(descriptorRefersTo(fd, notesPath));
    EXPECT_FALSE(isLockedElsewhere(notesPath));
    // On a closed file a read and an append report their own kind of failure, not OpenFailed.
    EXPECT_EQ(notes.read(1, &note).code, StoreErrc::ReadFailed);
    EXPECT_EQ(notes.append(note).code, StoreErrc::WriteFailed);
}

TEST_F(NoteFileTest, DeleteSecondOfFourKeepsOddBytes)
{
    // The records come back from the decoder as text and go out through the encoder again, so a
    // byte that has no character must survive both ways. Bytes replaced by a question mark or
    // dropped would show in the comparison.
    const std::vector<std::string> r = oddRecords();
    writeFileBytes(notesPath, joinRecords(r));
    ASSERT_TRUE(opens(notes));
    ASSERT_EQ(notes.count(), 4);

    // Read then rewrite unchanged: byte for byte the same (lossless decode).
    for (int n = 1; n <= 4; ++n) {
        Note note;
        ASSERT_FALSE(notes.read(n, &note));
        ASSERT_FALSE(notes.write(n, note));
        std::string bytes;
        ASSERT_FALSE(notes.readRecordBytes(n, &bytes));
        EXPECT_TRUE(sameBytes(bytes, r[static_cast<std::size_t>(n - 1)]));
    }
    ASSERT_TRUE(sameBytes(readFileBytes(notesPath), joinRecords(r)));
    Note last;
    ASSERT_FALSE(notes.read(4, &last));
    EXPECT_EQ(RecordFormat::trimSpaces(last.title), "spaced");

    ASSERT_FALSE(notes.remove(2));
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + r[2] + r[3]));
    EXPECT_EQ(notes.count(), 3);
    EXPECT_EQ(fileLength(scratchPath), -1);
    // The delete replaced the locked file, so without a lock on the new one another program could
    // open it from here on.
    EXPECT_TRUE(isLockedElsewhere(notesPath)); // the new file is locked too

    // The store now reads and writes the new file.
    Note second;
    ASSERT_FALSE(notes.read(2, &second));
    ASSERT_FALSE(notes.write(2, second));
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + r[2] + r[3]));
}

TEST_F(NoteFileTest, LeftoverLargerScratchIsReplaced)
{
    const std::vector<std::string> r = oddRecords();
    writeFileBytes(notesPath, r[0] + r[1] + r[2]);
    // Longer than the two records the delete will write. If the old scratch file were reused
    // without being emptied, its tail would end up in the notes file after the swap.
    writeFileBytes(scratchPath, std::string(5 * kRecordLength + 7, 'L'));
    ASSERT_TRUE(opens(notes));
    EXPECT_FALSE(notes.restoredFromScratch()); // both exist: the leftover is scratch
    ASSERT_FALSE(notes.remove(1));
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[1] + r[2]));
    EXPECT_EQ(notes.count(), 2);
    EXPECT_EQ(fileLength(scratchPath), -1);
}

TEST_F(NoteFileTest, ShortTrailingPieces)
{
    const std::vector<std::string> r = oddRecords();
    const Note added = {"new", "2", "body"};
    const std::string addedBytes = rawRecord("new", "2", "body");
    // A record is 100 + 1 + 10000 = 10101 bytes, and a trailing piece counts as a record from more
    // than half of that: 5050 bytes are ignored, 5051 are counted.
    const std::string ignored = r[3].substr(0, 5050);
    const std::string counted = r[1].substr(0, 5051);
    // What a counted piece stands for: its 5051 bytes hold the title, the scope and the first 4950
    // bytes of the body, and the other 5050 bytes are taken as spaces.
    const std::string padded = padWithSpaces(counted, kRecordLength);

    {
        SCOPED_TRACE("ignored (5050 bytes): dropped by a delete");
        writeFileBytes(notesPath, r[0] + r[2] + ignored);
        NoteFile file(notesPath);
        ASSERT_TRUE(opens(file));
        EXPECT_EQ(file.count(), 2);
        ASSERT_FALSE(file.remove(1));
        // The piece was never a record, so the rewritten file ends after r[2] and does not carry
        // it along.
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[2]));
    }
    {
        SCOPED_TRACE("ignored: an append writes over it and the file ends at a record boundary");
        writeFileBytes(notesPath, r[0] + ignored);
        NoteFile file(notesPath);
        ASSERT_TRUE(opens(file));
        EXPECT_EQ(file.count(), 1);
        ASSERT_FALSE(file.append(added));
        EXPECT_EQ(file.count(), 2);
        // The new record starts where the piece began, and its 10101 bytes cover the 5050 that
        // were there, so nothing of the piece shows behind it.
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + addedBytes));
    }
    {
        SCOPED_TRACE("counted (5051 bytes): title and scope whole, the missing bytes spaces");
        writeFileBytes(notesPath, r[0] + counted);
        NoteFile file(notesPath);
        ASSERT_TRUE(opens(file));
        EXPECT_EQ(file.count(), 2);
        Note note;
        ASSERT_FALSE(file.read(2, &note));
        EXPECT_EQ(RecordFormat::encodeField(note.title, 100), r[1].substr(0, 100));
        EXPECT_EQ(RecordFormat::encodeField(note.scope, 1), "\xFF");
        EXPECT_EQ(RecordFormat::encodeField(note.body, 10000), padded.substr(101));
        std::string bytes;
        ASSERT_FALSE(file.readRecordBytes(2, &bytes));
        EXPECT_TRUE(sameBytes(bytes, padded));
        ASSERT_FALSE(file.remove(1)); // written out whole, padded with spaces
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), padded));
        EXPECT_EQ(file.count(), 1);
    }
    {
        SCOPED_TRACE("counted: an append pads it the same way before the new record");
        writeFileBytes(notesPath, r[0] + counted);
        NoteFile file(notesPath);
        ASSERT_TRUE(opens(file));
        ASSERT_FALSE(file.append(added));
        EXPECT_EQ(file.count(), 3);
        // The new record has to start at a record boundary, here byte 20202. Written straight
        // after the short piece it would sit at byte 15152, and every field read from there on
        // would be shifted.
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + padded + addedBytes));
    }
}

TEST_F(NoteFileTest, DeleteOnlyRecordLeavesEmptyFile)
{
    writeFileBytes(notesPath, oddRecords()[1]);
    ASSERT_TRUE(opens(notes));
    ASSERT_FALSE(notes.remove(1));
    // An empty notes file is left, not a missing one; a missing one would make the next open look
    // for notes in the scratch file.
    EXPECT_EQ(fileLength(notesPath), 0);
    EXPECT_EQ(notes.count(), 0);
}

TEST_F(NoteFileTest, JoinedFilesListInOrder)
{
    const std::string a = encodeRecords({{"A1", "0", "a"}, {"A2", "1", "b"}});
    const std::string b = encodeRecords({{"B1", "2", "c"}, {"B2", "0", "d"}, {"B3", "1", "e"}});
    // The file has no header and no index, just records back to back, so two files joined by the
    // shell are a proper notes file without any further step.
    writeFileBytes(notesPath, a + b); // cat File1.ddt File2.ddt > Function.ddt
    ASSERT_TRUE(opens(notes));
    ASSERT_EQ(notes.count(), 5);
    Note third;
    ASSERT_FALSE(notes.read(3, &third));
    EXPECT_EQ(RecordFormat::trimSpaces(third.title), "B1");
    EXPECT_EQ(third.scope, "2");
    std::vector<std::string> titles;
    ASSERT_FALSE(notes.readTitles(1, 5, [&](int n, const std::string &t) {
        // Titles have to arrive in file order and carry their record numbers, so the number given
        // must be one more than the titles taken so far.
        EXPECT_EQ(n, static_cast<int>(titles.size()) + 1);
        titles.push_back(RecordFormat::trimSpaces(t));
    }));
    EXPECT_EQ(titles, (std::vector<std::string>{"A1", "A2", "B1", "B2", "B3"}));
}

// Records handed over already encoded go in byte for byte, bytes that are
// no code page 936 text included; a buffer that is no whole number of
// records refuses them all before anything is written.
TEST_F(NoteFileTest, AppendRecordsTakesWholeRecordsOnly)
{
    // A buffer is judged by its length before anything else: 20201 bytes and 10102 bytes are no
    // multiple of 10101 and are refused whole. Zero bytes are zero records, which succeeds and
    // changes nothing.
    const std::vector<std::string> r = oddRecords();
    const struct {
        const char *name;
        std::string records;
        bool taken;
    } cases[] = {
        {"records back to back", r[1] + r[0] + r[1], true},
        {"a buffer a byte short of two records", r[0] + r[1].substr(0, kRecordLength - 1), false},
        {"a buffer a byte past a record", r[0] + " ", false},
        {"an empty buffer", std::string(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(notesPath, r[0]);
        ASSERT_TRUE(opens(notes));
        const StoreError e = notes.appendRecords(c.records);
        std::string expected = r[0];
        if (c.taken) {
            ASSERT_FALSE(e);
            expected += c.records;
        } else {
            EXPECT_EQ(e.code, StoreErrc::WriteFailed);
        }
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), expected));
        // Three records added to one make four; a refused buffer must leave the count at one, so
        // that it still agrees with the file.
        EXPECT_EQ(notes.count(), 1 + (c.taken ? static_cast<int>(c.records.size() / kRecordLength) : 0));
        EXPECT_EQ(fileLength(journalPath), -1);
        notes.close();
    }
}

// Records too many to hold at once come from a source asked twice, in
// pieces of any size, or once when their journal was summed beforehand
// for the file as it is. A source that fails, or gives other bytes than
// the journal holds, leaves the file as it was and no journal behind.
TEST_F(NoteFileTest, AppendRecordsFromASourceIsAllOrNothing)
{
    const std::vector<std::string> r = oddRecords();
    const std::string records = r[1] + r[0] + r[1];
    // What the source does when asked again. The first call gives the right bytes and goes into
    // the journal's sums; the second is the one written to the file, so a difference can first be
    // noticed when part of it is already there.
    enum class Second { Same, Fails, Differs, Short };
    // Whether a summary is handed over and if it fits. One made for another file length is passed
    // over and the source is asked twice as usual; one made from other bytes fits by its length
    // and is believed until the written bytes disagree.
    enum class Prepared { None, ForThisFile, ForAnotherLength, OfOtherBytes };
    const struct {
        const char *name;
        Second second;
        std::size_t pieceBytes;
        Prepared prepared;
        int calls;
        bool taken;
    } cases[] = {
        {"the same bytes in small pieces", Second::Same, 7, Prepared::None, 2, true},
        {"the same bytes in one piece", Second::Same, records.size(), Prepared::None, 2, true},
        {"a source that fails the second time", Second::Fails, 4096, Prepared::None, 2, false},
        {"other bytes the second time", Second::Differs, 4096, Prepared::None, 2, false},
        {"fewer bytes the second time", Second::Short, 4096, Prepared::None, 2, false},
        {"summed beforehand", Second::Same, 4096, Prepared::ForThisFile, 1, true},
        {"summed for a file of another length", Second::Same, 4096, Prepared::ForAnotherLength, 2, true},
        {"summed from other bytes", Second::Same, 4096, Prepared::OfOtherBytes, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(notesPath, r[0]);
        ASSERT_TRUE(opens(notes));
        notes.setWritePieceLength(4096);
        // The sum is tied to the length the file has before the append, one record here. Saying
        // two records makes it a summary for some other file.
        SaveJournal::SaveSummary summary = NoteFile::appendSummary(
            c.prepared == Prepared::ForAnotherLength ? 2 * kRecordLength : kRecordLength);
        // Three copies of r[0] are as long as the real records, so the length gives nothing away
        // and the bytes alone are wrong.
        summary.add(c.prepared == Prepared::OfOtherBytes ? r[0] + r[0] + r[0] : records);
        summary.finish();
        int calls = 0;
        const StoreError e = notes.appendRecordsFrom(
            3,
            [&](const SaveJournal::Journal::Take &take) {
                std::string bytes = records;
                // The lambda counts its own calls, which tells the two passes apart and lets the
                // test check how often the source was asked.
                const bool second = ++calls == 2;
                // The changed bit is in byte 25202, in the third record. Six pieces of 4096 bytes,
                // 24576 in all, have gone by then, so the file already holds new bytes that must
                // be taken back out.
                if (second && c.second == Second::Differs)
                    bytes[2 * kRecordLength + 5000] ^= 1;
                if (second && c.second == Second::Short)
                    bytes.pop_back();
                for (std::size_t at = 0; at < bytes.size(); at += c.pieceBytes) {
                    // Gives three pieces, 12288 bytes, and then gives up, so the failure comes
                    // after part of the second pass has been handed over.
                    if (second && c.second == Second::Fails && at >= 3 * 4096)
                        return false;
                    // The receiver can stop the source by returning false, and the source has to
                    // pass that on and not carry on with the next piece.
                    if (!take(std::string_view(bytes).substr(at, c.pieceBytes)))
                        return false;
                }
                return true;
            },
            c.prepared == Prepared::None ? nullptr : &summary);
        EXPECT_EQ(calls, c.calls);
        if (c.taken) {
            ASSERT_FALSE(e);
            EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + records));
            EXPECT_EQ(notes.count(), 4);
        } else {
            EXPECT_EQ(e.code, StoreErrc::WriteFailed);
            // No system call failed here, so ECANCELED marks a save given up because of its
            // source, apart from a disk that is full or broken.
            EXPECT_EQ(e.sysErrno, ECANCELED);
            EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0]));
            EXPECT_EQ(notes.count(), 1);
        }
        EXPECT_EQ(fileLength(journalPath), -1);
        notes.close();
    }
}

TEST_F(NoteFileTest, AppendAllIsOneChange)
{
    const std::vector<std::string> r = oddRecords();
    const std::vector<Note> added = numberedNotes(3);
    writeFileBytes(notesPath, r[0] + r[1]);
    ASSERT_TRUE(opens(notes));

    // Adding no notes is a success that leaves the file and the count alone, not an error the
    // caller has to guard against.
    ASSERT_FALSE(notes.appendAll({}));
    EXPECT_EQ(notes.count(), 2);

    // The journal is written, then the records' write fails: none of them stays.
    faults.arm(failsAt(FileCall::Append, 1, ENOSPC));
    EXPECT_EQ(notes.appendAll(added).code, StoreErrc::WriteFailed);
    faults.disarm();
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + r[1]));
    EXPECT_EQ(notes.count(), 2);

    // The same notes go in once the fault is gone, which shows that the failed try left no state
    // behind that gets in the way.
    ASSERT_FALSE(notes.appendAll(added));
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + r[1] + encodeRecords(added)));
    EXPECT_EQ(notes.count(), 5);
    EXPECT_EQ(fileLength(journalPath), -1);
}

// A long save goes to the disk in pieces, and after each but the last the
// kernel is asked to start writing it. That is only a hint: where the
// kernel or the file system refuses it, the save is done all the same.
TEST_F(NoteFileTest, ARefusedWritebackHintLeavesTheSaveDone)
{
    const std::vector<std::string> r = oddRecords();
    const std::vector<Note> added = numberedNotes(3);
    const struct {
        const char *name;
        Fault fault;
    } cases[] = {
        {"one hint fails", failsAt(FileCall::SyncFileRange, 2, EIO)},
        {"a kernel without the call", everyCallFails(FileCall::SyncFileRange, ENOSYS)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(notesPath, r[0]);
        ASSERT_TRUE(opens(notes));
        // Small pieces make sure that hints are asked for at all: three records are 30303 bytes,
        // at least eight pieces of up to 4096, so the second hint, the one that fails in the first
        // row, is reached.
        notes.setWritePieceLength(4096);
        faults.arm(c.fault);
        EXPECT_FALSE(notes.appendAll(added));
        faults.disarm();
        // Without this check the test would also pass if the save were written in one go and no
        // hint were ever made.
        EXPECT_TRUE(faults.anyFailedCall(FileCall::SyncFileRange, notesPath)) << "no hint was asked for";
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + encodeRecords(added)));
        EXPECT_EQ(notes.count(), 4);
        EXPECT_EQ(fileLength(journalPath), -1);
        notes.close();
    }
}

TEST_F(NoteFileTest, RestoresNotesLeftInScratch)
{
    const std::vector<std::string> r = oddRecords();
    // There is scratch but no notes file, which is what a delete leaves when it is stopped between
    // taking the old file away and putting the new one in its place.
    writeFileBytes(scratchPath, r[0] + r[1]);
    ASSERT_TRUE(opens(notes));
    EXPECT_TRUE(notes.restoredFromScratch());
    EXPECT_EQ(notes.count(), 2);
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + r[1]));
    EXPECT_EQ(fileLength(scratchPath), -1);
    notes.close();
    ASSERT_TRUE(opens(notes));
    // The flag tells of the latest open alone; the second one found the notes file where it
    // belongs.
    EXPECT_FALSE(notes.restoredFromScratch());
}

TEST_F(NoteFileTest, ReadOnlyFileRefusesWrites)
{
    const std::vector<std::string> r = oddRecords();
    writeFileBytes(notesPath, r[0] + r[1]);
    ASSERT_EQ(::chmod(notesPath.c_str(), 0444), 0);
    if (::access(notesPath.c_str(), W_OK) == 0) {
        // Running as root: permission bits do not stop writes, so the seam
        // makes the read-write open fail as a 0444 file would.
        faults.arm(writingOpensRefused(notesPath));
    }
    ASSERT_TRUE(opens(notes));
    EXPECT_TRUE(notes.isReadOnly());
    EXPECT_EQ(notes.count(), 2);
    // A file that cannot be written is still locked, so that no other program changes the records
    // while they are being read here.
    EXPECT_TRUE(isLockedElsewhere(notesPath));
    Note note;
    ASSERT_FALSE(notes.read(2, &note));
    const Note other = {"x", "0", "y"};
    EXPECT_EQ(notes.write(1, other).code, StoreErrc::ReadOnly);
    EXPECT_EQ(notes.append(other).code, StoreErrc::ReadOnly);
    EXPECT_EQ(notes.appendAll({other}).code, StoreErrc::ReadOnly);
    EXPECT_EQ(notes.remove(1).code, StoreErrc::ReadOnly);
    EXPECT_EQ(notes.count(), 2);
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), r[0] + r[1]));
    // The delete has to be refused before it starts on its scratch file, or a read-only file would
    // still get a helper file beside it.
    EXPECT_EQ(fileLength(scratchPath), -1);
}

TEST_F(NoteFileTest, LockHeldElsewhereTouchesNothing)
{
    const std::string bytes = oddRecords()[2];
    writeFileBytes(notesPath, bytes);
    struct stat before {};
    ASSERT_EQ(::stat(notesPath.c_str(), &before), 0);
    // A lock made by flock belongs to the open file and not to the process, so a second open in
    // this same process stands in well enough for another program.
    const int other = ::open(notesPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    const StoreError e = notes.open();
    EXPECT_EQ(e.code, StoreErrc::Locked);
    EXPECT_EQ(e.sysErrno, EWOULDBLOCK);
    EXPECT_EQ(e.path, notesPath);
    EXPECT_FALSE(notes.isOpen());
    EXPECT_EQ(notes.descriptor(), -1);
    EXPECT_EQ(notes.count(), 0);
    struct stat after {};
    ASSERT_EQ(::stat(notesPath.c_str(), &after), 0);
    // The bytes alone would not show a write of the same contents; the time of the last change,
    // down to the nanosecond, does.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), bytes));

    ::close(other);
    // Closing the only descriptor of that open gave up its lock, and the object that was refused
    // before can open the file now.
    ASSERT_TRUE(opens(notes));
    EXPECT_EQ(notes.count(), 1);
}

// Inspecting reads a file another program may hold, and changes nothing.
TEST_F(NoteFileTest, InspectingTouchesNothing)
{
    const std::vector<std::string> r = oddRecords();
    writeFileBytes(scratchPath, r[0]);
    // An open for editing would move this scratch file into place. Inspecting may neither do that
    // nor create an empty file, so it has nothing to open and fails.
    EXPECT_EQ(notes.open(OpenMode::Inspect).code, StoreErrc::OpenFailed);
    EXPECT_EQ(fileLength(notesPath), -1) << "inspecting created the notes file";
    EXPECT_TRUE(sameBytes(readFileBytes(scratchPath), r[0]));

    writeFileBytes(notesPath, r[1] + r[2]);
    NoteFile holder(notesPath);
    ASSERT_TRUE(opens(holder));
    // Succeeds although the holder has the lock, because inspecting does not ask for one. In
    // return the object is read-only, as nothing keeps the two apart.
    ASSERT_TRUE(opens(notes, OpenMode::Inspect));
    EXPECT_TRUE(notes.isReadOnly());
    EXPECT_EQ(notes.count(), 2);
    std::string bytes;
    ASSERT_FALSE(notes.readRecordBytes(2, &bytes));
    EXPECT_TRUE(sameBytes(bytes, r[2]));
    EXPECT_EQ(notes.write(1, {"x", "0", "y"}).code, StoreErrc::ReadOnly);
    EXPECT_EQ(notes.remove(1).code, StoreErrc::ReadOnly);
    EXPECT_TRUE(sameBytes(readFileBytes(scratchPath), r[0]));
}

TEST_F(NoteFileTest, SixteenBitLimits)
{
    // 32767 records, sparse; a few titles set to check the block reads.
    const std::int64_t full = std::int64_t(32767) * kRecordLength;
    writeFileBytes(notesPath, "");
    // Extending the file this way leaves a hole that reads as zero bytes, so 330979467 bytes need
    // next to no space on the disk or time to write.
    ASSERT_EQ(::truncate(notesPath.c_str(), full), 0);
    const int fd = ::open(notesPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int n : {1, 103, 104, 32767}) {
        const std::string t = "T" + std::to_string(n);
        ASSERT_EQ(::pwrite(fd, t.data(), t.size(), RecordFormat::recordOffset(n)), static_cast<ssize_t>(t.size()));
    }
    ::close(fd);

    ASSERT_TRUE(opens(notes));
    ASSERT_EQ(notes.count(), 32767);
    int calls = 0;
    int lastN = 0;
    std::vector<std::string> marked;
    ASSERT_FALSE(notes.readTitles(1, 32767, [&](int n, const std::string &t) {
        ++calls;
        lastN = n;
        // The titles that were not set are zero bytes from the hole. Going through c_str() cuts
        // the others at their first zero byte, so "T103" does not carry the rest of its field.
        if (t[0] == 'T')
            marked.push_back(RecordFormat::trimSpaces(std::string(t.c_str())));
    }));
    EXPECT_EQ(calls, 32767);
    EXPECT_EQ(lastN, 32767);
    EXPECT_EQ(marked, (std::vector<std::string>{"T1", "T103", "T104", "T32767"}));

    const Note extra = {"one too many", "0", ""};
    // 32767 is the largest number a signed 16-bit integer holds; the append must be refused before
    // the file grows.
    EXPECT_EQ(notes.append(extra).code, StoreErrc::Full);
    EXPECT_EQ(notes.count(), 32767);
    EXPECT_EQ(fileLength(notesPath), full);
    notes.close();

    // Two places left: three notes are refused whole, two fit.
    const std::int64_t twoShort = full - 2 * kRecordLength;
    ASSERT_EQ(::truncate(notesPath.c_str(), twoShort), 0);
    ASSERT_TRUE(opens(notes));
    // With 32765 records in the file three more would make 32768. The limit is checked for the
    // whole list, so not even the two that would fit are written.
    EXPECT_EQ(notes.appendAll({extra, extra, extra}).code, StoreErrc::Full);
    EXPECT_EQ(notes.count(), 32765);
    EXPECT_EQ(fileLength(notesPath), twoShort);
    ASSERT_FALSE(notes.appendAll({extra, extra}));
    EXPECT_EQ(notes.count(), 32767);
    EXPECT_EQ(fileLength(notesPath), full);
    notes.close();

    ASSERT_EQ(::truncate(notesPath.c_str(), full + 5051), 0); // counts to 32768
    // The trailing 5051 bytes are more than half a record and count as one, which takes the file
    // past the limit although the whole records in it are just within it.
    EXPECT_EQ(notes.open().code, StoreErrc::TooLarge);
    EXPECT_FALSE(notes.isOpen());
    EXPECT_EQ(notes.descriptor(), -1);
    // The count is known after the file has been opened, so this failure has to give back the lock
    // as well as the descriptor.
    EXPECT_FALSE(isLockedElsewhere(notesPath));
}

// ---- injected faults ----------------------------------------------------------

namespace {

enum class Op { Append, Write, Delete };

StoreError runOp(NoteFile &notes, Op op, const Note &note)
{
    // Writes and deletes take record 2, the middle one of three, so that damage to a neighbour on
    // either side would show.
    switch (op) {
    case Op::Append: return notes.append(note);
    case Op::Write: return notes.write(2, note);
    case Op::Delete: return notes.remove(2);
    }
    return StoreError{};
}

struct FaultCase {
    std::string name;
    Op op;
    // Call numbers rest on the order in which a change works. In a write the first pwrite and
    // fsync are the journal's, the second pwrite and third fsync the record's; in a delete the
    // first fsync is the scratch file's and the second the folder's. A call added to a change
    // shifts the numbers behind it.
    std::vector<Fault> faults;
    StoreErrc code; // None: the operation completes despite the fault
    int err;
    bool leftover; // a leftover Fdele.tmp exists before the operation
    // Set where the fault strikes after the new bytes are in place for good. The caller is told of
    // an error, but must not take it that the old records are still there.
    bool changeMade = false; // the failed operation's change is in the file all the same
};

// GoogleTest finds this by its argument type and prints the row's name; otherwise it would fall
// back on dumping the bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.name;
}

using FC = FileCall;

// clang-format off
const std::vector<FaultCase> kFaults = {
    {"append: pwrite ENOSPC", Op::Append, {failsAt(FC::Pwrite, 1, ENOSPC)}, StoreErrc::WriteFailed, ENOSPC, false},
    {"append: short write, then ENOSPC", Op::Append, {appendsShort(4000), failsAt(FC::Pwrite, 2, ENOSPC)},
     StoreErrc::WriteFailed, ENOSPC, false},
    {"append: the record's write at the end ENOSPC", Op::Append, {failsAt(FC::Append, 1, ENOSPC)},
     StoreErrc::WriteFailed, ENOSPC, false},
    {"append: a short write at the end alone is finished", Op::Append, {appendsShort(1)}, StoreErrc::None, 0, false},
    {"append: a kernel without writes at the end", Op::Append, {everyCallFails(FC::Append, EOPNOTSUPP)},
     StoreErrc::None, 0, false},
    {"append: a file system without writes at the end", Op::Append, {everyCallFails(FC::Append, EINVAL)},
     StoreErrc::None, 0, false},
    {"append: fsync EIO", Op::Append, {failsAt(FC::Fsync, 1, EIO)}, StoreErrc::FlushFailed, EIO, false},
    {"append: a short write alone is finished", Op::Append, {writesShortAt(1, 1)}, StoreErrc::None, 0, false},
    {"append: the record's fsync EIO, after its journal's", Op::Append, {failsAt(FC::Fsync, 3, EIO)},
     StoreErrc::FlushFailed, EIO, false},
    {"append: the journal can be neither removed nor emptied", Op::Append,
     {failsAt(FC::Unlink, 1, EACCES), failsAt(FC::Ftruncate, 1, EIO)}, StoreErrc::FlushFailed, EIO, false},
    {"append: the name cannot be looked at after the save", Op::Append, {failsAt(FC::Lstat, 2, EIO)},
     StoreErrc::ReadFailed, EIO, false, true},
    {"write: pwrite ENOSPC", Op::Write, {failsAt(FC::Pwrite, 1, ENOSPC)}, StoreErrc::WriteFailed, ENOSPC, false},
    {"write: short write, then EIO", Op::Write, {writesShortAt(1, 5000), failsAt(FC::Pwrite, 2, EIO)},
     StoreErrc::WriteFailed, EIO, false},
    {"write: fsync EIO", Op::Write, {failsAt(FC::Fsync, 1, EIO)}, StoreErrc::FlushFailed, EIO, false},
    {"write: the record's pwrite ENOSPC, after its journal's", Op::Write, {failsAt(FC::Pwrite, 2, ENOSPC)},
     StoreErrc::WriteFailed, ENOSPC, false},
    {"write: the journal cannot be removed, so it is emptied", Op::Write, {failsAt(FC::Unlink, 1, EACCES)},
     StoreErrc::None, 0, false},
    {"write: the name cannot be looked at after the save", Op::Write, {failsAt(FC::Lstat, 2, EIO)},
     StoreErrc::ReadFailed, EIO, false, true},
    {"delete: kernel copy ENOSPC", Op::Delete, {failsAt(FC::CopyFileRange, 1, ENOSPC)}, StoreErrc::WriteFailed,
     ENOSPC, false},
    {"delete: no kernel copy, pwrite ENOSPC", Op::Delete,
     {failsAt(FC::CopyFileRange, 1, EXDEV), failsAt(FC::Pwrite, 1, ENOSPC)}, StoreErrc::WriteFailed, ENOSPC, false},
    {"delete: no kernel copy, short write, then ENOSPC", Op::Delete,
     {failsAt(FC::CopyFileRange, 1, ENOSYS), writesShortAt(1, 3), failsAt(FC::Pwrite, 2, ENOSPC)},
     StoreErrc::WriteFailed, ENOSPC, false},
    {"delete: fsync of the scratch EIO", Op::Delete, {failsAt(FC::Fsync, 1, EIO)}, StoreErrc::FlushFailed, EIO,
     false},
    {"delete: the swap into place EIO", Op::Delete, {failsAt(FC::Exchange, 1, EIO)}, StoreErrc::RenameFailed, EIO,
     false},
    {"delete: no swap on this file system, rename EIO", Op::Delete,
     {failsAt(FC::Exchange, 1, EINVAL), failsAt(FC::Rename, 1, EIO)}, StoreErrc::RenameFailed, EIO, false},
    {"delete: unlink of the leftover EACCES", Op::Delete, {failsAt(FC::Unlink, 1, EACCES)},
     StoreErrc::RemoveFailed, EACCES, true},
    {"delete: fsync of the folder fails after the swap", Op::Delete, {failsAt(FC::Fsync, 2, EIO)},
     StoreErrc::FlushFailed, EIO, false, true},
    {"delete: the name cannot be looked at after the swap", Op::Delete, {failsAt(FC::Lstat, 4, EIO)},
     StoreErrc::ReadFailed, EIO, false, true},
};
// clang-format on

class InjectedFault : public NoteFileTest, public ::testing::WithParamInterface<FaultCase>
{};

} // namespace

TEST_P(InjectedFault, LosesNothing)
{
    const FaultCase &c = GetParam();
    const std::vector<std::string> r = oddRecords();
    const std::string before = r[0] + r[1] + r[2];
    const Note fresh = {"新的", "1", "x\r\ny"};
    const std::string freshBytes = rawRecord("\xD0\xC2\xB5\xC4", "1", "x\r\ny");
    // Longer than the two records the delete leaves, and made of a byte that appears nowhere else
    // in such a run, so any remnant of it in the notes file would be plain to see.
    const std::string leftover(3 * kRecordLength, 'L');
    writeFileBytes(notesPath, before);
    if (c.leftover)
        writeFileBytes(scratchPath, leftover);
    ASSERT_TRUE(opens(notes));
    std::string after;
    switch (c.op) {
    case Op::Append: after = before + freshBytes; break;
    case Op::Write: after = r[0] + freshBytes + r[2]; break;
    case Op::Delete: after = r[0] + r[2]; break;
    }
    // An append makes four records of three and a delete two; a write leaves the number as it was.
    const int countAfter = c.op == Op::Append ? 4 : c.op == Op::Delete ? 2 : 3;

    faults.arm(c.faults);
    const StoreError e = runOp(notes, c.op, fresh);
    faults.disarm();

    // A fault numbered past the calls that are really made would never strike, and the row would
    // pass without testing anything.
    EXPECT_GT(faults.faultsInjected(), 0) << "the fault never struck";
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.sysErrno, c.err);
    EXPECT_EQ(e.changeMade, c.changeMade);
    // Holds for failures too. A delete that fails after its swap has a different file under the
    // name, and that one has to be locked.
    EXPECT_TRUE(isLockedElsewhere(notesPath));
    // Missing (-1) and empty (0) both pass: a journal that cannot be removed is emptied instead,
    // since one with contents would undo the change at the next open.
    EXPECT_LE(fileLength(journalPath), 0) << "a journal that could roll back is left behind";
    if (c.code == StoreErrc::None || c.changeMade) {
        if (c.changeMade) {
            EXPECT_FALSE(e.path.empty());
            // Even with an error to report, the delete has to clear away its scratch file, as the
            // change itself is finished.
            EXPECT_EQ(fileLength(scratchPath), -1);
        }
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), after));
        EXPECT_EQ(notes.count(), countAfter);
        // The change is in the file here, so the repeat at the end must not run: a second append
        // would make five records.
        return;
    }
    EXPECT_FALSE(e.path.empty());
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), before));
    EXPECT_EQ(notes.count(), 3);
    if (c.leftover) {
        // The fault kept the leftover from being removed, so the delete has to stop there and not
        // write into a file it could not replace.
        EXPECT_TRUE(sameBytes(readFileBytes(scratchPath), leftover));
    } else {
        EXPECT_EQ(fileLength(scratchPath), -1);
    }

    // Still usable: the same operation now succeeds.
    ASSERT_FALSE(runOp(notes, c.op, fresh));
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), after));
    EXPECT_EQ(notes.count(), countAfter);
    EXPECT_EQ(fileLength(scratchPath), -1);
}

INSTANTIATE_TEST_SUITE_P(StoreOperations, InjectedFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return testName(info.param.name); });

// A writable notes file in a folder where no new file can be made (so no
// journal either) still takes edits and additions.
TEST_F(NoteFileTest, SavesWhereTheFolderTakesNoNewFile)
{
    const std::vector<std::string> r = oddRecords();
    writeFileBytes(notesPath, r[0] + r[1]);
    ASSERT_TRUE(opens(notes));
    // Just the journal's name is refused; the notes file is already open and can be written.
    // Protection against a crash is lost, but refusing every edit in such a folder would be worse
    // for the user.
    faults.arm(writingOpensRefused(journalPath));

    const Note fresh = {"新的", "1", "x\r\ny"};
    const std::string freshBytes = rawRecord("\xD0\xC2\xB5\xC4", "1", "x\r\ny");
    ASSERT_FALSE(notes.write(1, fresh));
    ASSERT_FALSE(notes.append(fresh));
    faults.disarm();

    // The edit replaced record 1 and the append came after r[1], so both went through without a
    // journal.
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), freshBytes + r[1] + freshBytes));
    EXPECT_EQ(notes.count(), 3);
    EXPECT_EQ(fileLength(journalPath), -1);
}

// A failure in the save's journal names the journal too, so that the
// message can tell the user which file could not be written.
TEST_F(NoteFileTest, FailuresInTheJournalNameIt)
{
    const struct {
        const char *name;
        int failingPwrite; // the journal's is the first, the record's the second
        bool namesJournal;
    } cases[] = {
        {"the journal's write fails", 1, true},
        {"the record's write fails", 2, false},
    };
    const std::vector<std::string> r = oddRecords();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A journal left by an earlier row would be found at the open and could be applied to the
        // fresh file, so it goes first.
        removeFileIfPresent(journalPath);
        writeFileBytes(notesPath, r[0] + r[1] + r[2]);
        NoteFile file(notesPath);
        ASSERT_TRUE(opens(file));
        faults.arm(failsAt(FileCall::Pwrite, c.failingPwrite, ENOSPC));
        const StoreError e = file.write(2, {"x", "0", "y"});
        faults.disarm();
        EXPECT_EQ(e.code, StoreErrc::WriteFailed);
        // The path is the notes file in both rows, because that is what the user was saving; the
        // journal is named in a field of its own, which stays empty when the record's own write
        // fails.
        EXPECT_EQ(e.path, notesPath);
        EXPECT_EQ(e.helperFile, c.namesJournal ? journalPath : std::string());
    }
}

// ---- the journal of a save ------------------------------------------------------

namespace {

// The state the journal is found in. A journal cut short or with a wrong checksum says nothing
// reliable about the file, so it must be dropped and never applied in part.
enum class Journal { Whole, CutShort, Damaged };
// Who opens the file, and how. Rolling back writes to the notes file, so it is left to an opener
// that holds the lock and may write; the other three have to leave file and journal alone.
enum class Opener { Alone, LockHeldElsewhere, ReadOnly, Inspecting };

struct RecoveryCase {
    std::string name;
    Op save; // the save a crash interrupted: Op::Write (record 2) or Op::Append
    Journal journal;
    // Such a journal is sound in itself, but the length it was made for no longer fits, and
    // applying it would write old bytes into a file they never came from.
    bool fileChanged; // the notes file was replaced after the crash by one of another length
    Opener opener;
};

void PrintTo(const RecoveryCase &c, std::ostream *out)
{
    *out << c.name;
}

// clang-format off
const std::vector<RecoveryCase> kRecoveries = {
    {"edit: rolled back byte for byte", Op::Write, Journal::Whole, false, Opener::Alone},
    {"append over an ignored piece: cut back, the piece restored", Op::Append, Journal::Whole, false, Opener::Alone},
    {"journal cut short: removed, the file as found", Op::Write, Journal::CutShort, false, Opener::Alone},
    {"bad checksum: removed, the file as found", Op::Append, Journal::Damaged, false, Opener::Alone},
    {"a journal made for another file: removed, the file as found", Op::Write, Journal::Whole, true, Opener::Alone},
    {"lock held by another process: nothing touched", Op::Write, Journal::Whole, false, Opener::LockHeldElsewhere},
    {"read-only file: nothing touched", Op::Append, Journal::Whole, false, Opener::ReadOnly},
    {"inspecting: nothing touched", Op::Write, Journal::Whole, false, Opener::Inspecting},
};
// clang-format on

class InterruptedSave : public NoteFileTest, public ::testing::WithParamInterface<RecoveryCase>
{};

} // namespace

TEST_P(InterruptedSave, IsRolledBackAtOpen)
{
    const RecoveryCase &c = GetParam();
    const std::vector<std::string> r = oddRecords();
    // The 3000 bytes at the end are below the 5051 from which a piece counts, so there are three
    // records, and an append starts right over the piece. Rolling back has to restore it too.
    const std::string before = r[0] + r[1] + r[2] + r[3].substr(0, 3000); // an ignored trailing piece
    const Note fresh = {"新的", "1", std::string(9000, 'n')};
    const std::string freshBytes = rawRecord("\xD0\xC2\xB5\xC4", "1", std::string(9000, 'n'));

    // The journal the save writes, caught on its way to the file.
    writeFileBytes(notesPath, before);
    std::string journalBytes;
    {
        NoteFile saving(notesPath);
        ASSERT_TRUE(opens(saving));
        // A save that succeeds removes its journal, so the bytes are collected while they are
        // written. The test gets a true journal this way and does not have to know how one is laid
        // out.
        faults.captureWritesTo(journalPath);
        ASSERT_FALSE(c.save == Op::Write ? saving.write(2, fresh) : saving.append(fresh));
        journalBytes = faults.capturedWrites();
    }
    ASSERT_FALSE(journalBytes.empty());
    if (c.journal == Journal::CutShort)
        journalBytes.resize(journalBytes.size() / 2);
    // One bit in the middle is changed and the length stays the same, so nothing but the checksum
    // can tell.
    if (c.journal == Journal::Damaged)
        journalBytes[journalBytes.size() / 2] ^= 0x01;

    // What a kill halfway through the record's write leaves.
    std::string torn = before;
    // Where the save was writing: byte 10101 for the edit of record 2, byte 30303 for the append,
    // which is where the ignored piece begins.
    const std::size_t at = c.save == Op::Write ? kRecordLength : 3 * kRecordLength;
    // The torn append reaches past the old end: 30303 + 7000 = 37303 bytes against 33303 before,
    // so the file grows. The torn edit ends at 17101, inside the file, and the length stays.
    torn.resize(std::max(torn.size(), at + 7000));
    torn.replace(at, 7000, freshBytes.substr(0, 7000));
    if (c.fileChanged)
        torn.resize(2 * kRecordLength);
    writeFileBytes(notesPath, torn);
    writeFileBytes(journalPath, journalBytes);

    int other = -1;
    if (c.opener == Opener::LockHeldElsewhere) {
        other = ::open(notesPath.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    }
    if (c.opener == Opener::ReadOnly) {
        ASSERT_EQ(::chmod(notesPath.c_str(), 0444), 0);
        faults.arm(writingOpensRefused(notesPath)); // permission bits do not stop root
    }
    const StoreError e = notes.open(c.opener == Opener::Inspecting ? OpenMode::Inspect : OpenMode::Edit);
    if (other >= 0)
        ::close(other);

    // All three conditions are needed for a rollback; in every other row the file must keep the
    // torn bytes, even though they are not a whole record.
    const bool rollsBack = c.journal == Journal::Whole && !c.fileChanged && c.opener == Opener::Alone;
    const bool untouched = c.opener != Opener::Alone;
    EXPECT_EQ(e.code, c.opener == Opener::LockHeldElsewhere ? StoreErrc::Locked : StoreErrc::None);
    EXPECT_TRUE(sameBytes(readFileBytes(notesPath), rollsBack ? before : torn));
    if (untouched) {
        // A reader without the lock might be looking at a save still under way, and whoever opens
        // the file for editing later needs the journal, so it has to be there byte for byte.
        EXPECT_TRUE(sameBytes(readFileBytes(journalPath), journalBytes));
    } else {
        EXPECT_EQ(fileLength(journalPath), -1);
    }
    if (!e) {
        // The count must be taken after the rollback. A torn append counts four records, since its
        // 7000 bytes are more than half of one; cut back to 33303 bytes the file has three again.
        EXPECT_EQ(notes.count(), RecordFormat::countRecords(fileLength(notesPath)));
    }
}

INSTANTIATE_TEST_SUITE_P(Saves, InterruptedSave, ::testing::ValuesIn(kRecoveries),
                         [](const ::testing::TestParamInfo<RecoveryCase> &info) { return testName(info.param.name); });

// A failed save whose undo failed as well leaves its journal, or had
// removed it already; the next change rolls it back first, so the file
// holds again what the windows show (the save was reported as failed).
TEST_F(NoteFileTest, FailedUndoIsRolledBackBeforeTheNextChange)
{
    const std::vector<std::string> r = oddRecords();
    const std::string whole = r[0] + r[1] + r[2];
    // The last record is 6000 bytes long, which is enough to count, so this file too has three
    // records, though it is 26202 bytes and not 30303.
    const std::string countedShort = r[0] + r[1] + r[2].substr(0, 6000);
    const Note fresh = {"新的", "1", "x"};
    const Note next = {"next", "2", "y"};
    const std::string nextBytes = rawRecord("next", "2", "y");
    // From the record's fsync on, every flush fails, and so do the undo's
    // write and cut.
    const std::vector<Fault> flushesFail = {failsFrom(FileCall::Fsync, 3, EIO), failsFrom(FileCall::Pwrite, 3, EIO),
                                            failsFrom(FileCall::Ftruncate, 1, EIO)};
    // The records are flushed and the journal's name removed, but the
    // folder cannot be flushed (the third open is the folder's), and
    // neither the journal nor the notes file can be cut.
    const std::vector<Fault> commitFails = {failsAt(FileCall::Open, 3, EIO), failsFrom(FileCall::Ftruncate, 1, EIO)};
    // Three records at once, so that bringing the file back takes more than dropping a single
    // record at its end.
    const auto appendThree = [&fresh](NoteFile &file) { return file.appendAll({fresh, fresh, fresh}); };
    const struct {
        const char *name;
        std::function<StoreError(NoteFile &)> failing;
        std::string before;
        std::vector<Fault> faults;
        // In the last row the journal's name is already gone when the undo fails, so the object
        // itself has to remember what must be taken back; nothing on the disk says so any more.
        bool journalLeft;
    } cases[] = {
        {"write(2)", [&fresh](NoteFile &file) { return runOp(file, Op::Write, fresh); }, whole, flushesFail, true},
        {"append", [&fresh](NoteFile &file) { return runOp(file, Op::Append, fresh); }, whole, flushesFail, true},
        {"append after a counted short last record",
         [&fresh](NoteFile &file) { return runOp(file, Op::Append, fresh); }, countedShort, flushesFail, true},
        {"append of several, the journal gone when its undo failed", appendThree, whole, commitFails, false},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(notesPath, c.before);
        NoteFile file(notesPath);
        ASSERT_TRUE(opens(file));
        faults.arm(c.faults);
        EXPECT_EQ(c.failing(file).code, StoreErrc::FlushFailed);
        faults.disarm();
        // Makes sure that the row really reaches the state it is about. Had the undo worked after
        // all, the append below would have nothing to roll back.
        EXPECT_FALSE(sameBytes(readFileBytes(notesPath), c.before)) << "the undo was meant to fail";
        EXPECT_EQ(fileLength(journalPath) > 0, c.journalLeft);
        // The save was reported as failed, so the count stays at the three records from before,
        // even while the file holds other bytes.
        EXPECT_EQ(file.count(), 3);

        // The short last record is written out whole, its missing bytes as spaces.
        ASSERT_FALSE(file.append(next));
        // For the rows with whole records the padding adds nothing. The short file gets 4101
        // spaces, from 26202 to 30303 bytes, and the new record starts there as the fourth; no
        // byte of the failed save may be left.
        EXPECT_TRUE(sameBytes(readFileBytes(notesPath), padWithSpaces(c.before, 3 * kRecordLength) + nextBytes));
        EXPECT_EQ(file.count(), 4);
        EXPECT_EQ(fileLength(journalPath), -1);
    }
}
