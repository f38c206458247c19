// The journal of an interrupted save is applied only to the file it was
// written for: a torn save is rolled back (also in a folder copied
// elsewhere), a file put in the notes file's place is left as it is and
// the journal set aside, and the journal of a large addition stays small.
#include "SaveJournal.h"
#include "FaultInjector.h"
#include "FileBytes.h"
#include "FileOps.h"
#include "NoteFile.h"
#include "RecordFormat.h"
#include "SameBytes.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace TestSupport;
using RecordFormat::kRecordLength;

namespace {

// Records whose every byte differs from the others', so that no page of
// one matches a page of another by chance.
std::string fullRecord(const std::string &title, char fill)
{
    return RecordFormat::encodeRecord(Note{title, "0", std::string(10000, fill)});
}

const std::string kR1 = fullRecord("one", '1');
const std::string kR2 = fullRecord("two", '2');
const std::string kR3 = fullRecord("three", '3');
const std::string kPiece = std::string(3000, 'p'); // an ignored trailing piece
const Note kFresh{"fresh", "1", std::string(10000, 'n')};
const std::string kFreshBytes = RecordFormat::encodeRecord(kFresh);
const std::string kOther = fullRecord("other", 'o');

// The journal a real save writes, caught on its way to the disk.
std::string journalOfSave(const std::string &notes, const std::string &before,
                          const std::function<StoreError(NoteFile &)> &save)
{
    writeFileBytes(notes, before);
    NoteFile file(notes);
    if (file.open())
        return std::string();
    FaultInjector injector;
    injector.captureWritesTo(FileOps::pathInDirectory(FileOps::directoryOf(notes), NoteFile::kJournalName));
    const StoreError e = save(file);
    return e ? std::string() : injector.capturedWrites();
}

std::string replaced(std::string bytes, std::size_t at, const std::string &with)
{
    bytes.resize(std::max(bytes.size(), at + with.size()));
    bytes.replace(at, with.size(), with);
    return bytes;
}

// The bytes, grown with zeros as far as the write reaches, with every other
// 512-byte sector from the `first` one the write touches holding what is
// written at `at`: sectors a power cut kept and dropped, pages torn
// between their sectors.
std::string everyOtherSector(std::string bytes, std::size_t at, const std::string &written, std::size_t first)
{
    bytes = replaced(bytes, at + written.size(), std::string()); // as long as the write reaches
    const std::size_t sector = 512;                              // what a disk writes whole
    for (std::size_t from = (at / sector + first) * sector; from < at + written.size(); from += 2 * sector) {
        const std::size_t begin = std::max(from, at);
        const std::size_t end = std::min(from + sector, at + written.size());
        bytes.replace(begin, end - begin, written, begin - at, end - begin);
    }
    return bytes;
}

enum class Save { EditSecond, AppendOverPiece };

struct CrashCase {
    const char *name;
    Save save;
    // What the file holds at the next start, from the file before the
    // save and the bytes the save writes at its offset.
    std::string (*leftAfterCrash)(const std::string &before, std::size_t at, const std::string &written);
    bool repaired;        // rolled back; else left as it is, the journal set aside
    bool copiedElsewhere; // the folder was copied after the crash and the copy is opened
    bool staleNameTaken;  // Fsave.tmp.stale exists already
    bool setAsideFails;   // the journal cannot be renamed
};

const CrashCase kCrashes[] = {
    {"edit torn in the middle of a page", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &w) { return replaced(b, at, w.substr(0, 7000)); },
     true, false, false, false},
    {"undo of an edit stopped in the middle of a page", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &w) { return replaced(b, at + 5000, w.substr(5000)); },
     true, false, false, false},
    {"edit written whole, journal not yet removed", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &w) { return replaced(b, at, w); }, true, false, false,
     false},
    {"edit whose sectors came back some new, some old", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &w) { return everyOtherSector(b, at, w, 0); }, true,
     false, false, false},
    {"append whose sectors came back some written, some still zeros", Save::AppendOverPiece,
     [](const std::string &b, std::size_t at, const std::string &w) { return everyOtherSector(b, at, w, 1); }, true,
     false, false, false},
    {"torn edit in a folder copied elsewhere", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &w) { return replaced(b, at, w.substr(0, 9000)); },
     true, true, false, false},
    {"append torn where the file ends in the middle of a page", Save::AppendOverPiece,
     [](const std::string &b, std::size_t at, const std::string &w) { return replaced(b, at, w.substr(0, 5000)); },
     true, false, false, false},
    {"another file of the same length", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &) { return replaced(b, at, kOther); }, false, false,
     false, false},
    {"a copy of the file differing in one spot of the record", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &) { return replaced(b, at + 6000, "changed"); }, false,
     false, false, false},
    {"another record appended in the file's place", Save::AppendOverPiece,
     [](const std::string &b, std::size_t at, const std::string &) { return replaced(b, at, kOther); }, false, false,
     false, false},
    {"the old end kept, other bytes past it", Save::AppendOverPiece,
     [](const std::string &b, std::size_t at, const std::string &) {
         return replaced(b, at + 3000, kOther.substr(3000));
     },
     false, false, false, false},
    {"another file, and a journal set aside before", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &) { return replaced(b, at, kOther); }, false, false,
     true, false},
    {"another file, and the journal cannot be renamed", Save::EditSecond,
     [](const std::string &b, std::size_t at, const std::string &) { return replaced(b, at, kOther); }, false, false,
     false, true},
};

class SaveJournalTest : public ::testing::Test
{
protected:
    TemporaryFolder tree{"journal"};
};

} // namespace

TEST_F(SaveJournalTest, AJournalIsAppliedOnlyToTheFileItWasWrittenFor)
{
    for (const CrashCase &c : kCrashes) {
        SCOPED_TRACE(c.name);
        TemporaryFolder t("journal");
        const std::string folder = t.subfolder("notes");
        const std::string notes = folder + "/Function.ddt";
        const bool edit = c.save == Save::EditSecond;
        const std::string before = edit ? kR1 + kR2 + kR3 : kR1 + kR2 + kR3 + kPiece;
        const std::size_t at = edit ? kRecordLength : 3 * kRecordLength;
        const std::string journal =
            journalOfSave(notes, before, [edit](NoteFile &f) { return edit ? f.write(2, kFresh) : f.append(kFresh); });
        ASSERT_FALSE(journal.empty());

        const std::string crashed = c.leftAfterCrash(before, at, kFreshBytes);
        writeFileBytes(notes, crashed);
        writeFileBytes(folder + "/Fsave.tmp", journal);
        const std::string earlierStale = "an earlier journal set aside";
        if (c.staleNameTaken)
            writeFileBytes(folder + "/Fsave.tmp.stale", earlierStale);
        std::string opened = folder;
        if (c.copiedElsewhere) {
            opened = t.filePath("copy");
            std::filesystem::copy(folder, opened, std::filesystem::copy_options::recursive);
            writeFileBytes(notes, kR1); // the original changes on: only the copy is repaired
        }
        NoteFile file(opened + "/Function.ddt");
        StoreError e;
        {
            FaultInjector injector;
            if (c.setAsideFails)
                injector.arm(everyCallFails(FileCall::RenameNoReplace, EIO));
            e = file.open();
        }
        ASSERT_FALSE(e) << "code " << static_cast<int>(e.code) << " errno " << e.sysErrno;
        const std::string now = readFileBytes(opened + "/Function.ddt").value_or(std::string());
        EXPECT_EQ(static_cast<std::int64_t>(file.count()),
                  RecordFormat::countRecords(static_cast<std::int64_t>(now.size())));
        if (c.repaired) {
            EXPECT_TRUE(sameBytes(now, before));
            EXPECT_TRUE(file.staleJournal().empty());
            EXPECT_FALSE(pathExists(opened + "/Fsave.tmp"));
            continue;
        }
        EXPECT_TRUE(sameBytes(now, crashed));
        const std::string setAside = c.setAsideFails ? opened + "/Fsave.tmp"
            : c.staleNameTaken                       ? opened + "/Fsave.tmp.stale.2"
                                                     : opened + "/Fsave.tmp.stale";
        EXPECT_EQ(file.staleJournal(), setAside);
        EXPECT_TRUE(sameBytes(readFileBytes(setAside), journal));
        EXPECT_EQ(pathExists(opened + "/Fsave.tmp"), c.setAsideFails);
        if (c.staleNameTaken) {
            EXPECT_EQ(readFileBytes(opened + "/Fsave.tmp.stale"), earlierStale);
        }

        // Told once: the next start finds nothing to tell.
        file.close();
        if (!c.setAsideFails) {
            ASSERT_FALSE(file.open());
            EXPECT_TRUE(file.staleJournal().empty());
            EXPECT_TRUE(sameBytes(readFileBytes(opened + "/Function.ddt"), crashed));
        }
    }
}

// Adding many notes in one save journals checksums of the added sectors,
// not the sectors themselves; a crash halfway is still rolled back.
TEST_F(SaveJournalTest, TheJournalOfALargeAdditionStaysSmall)
{
    const std::string notes = tree.notesPath();
    const std::string before = kR1 + kR2;
    std::vector<Note> many(2000, kFresh);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].title = "note " + std::to_string(i);
    const std::string journal = journalOfSave(notes, before, [&many](NoteFile &f) { return f.appendAll(many); });
    ASSERT_FALSE(journal.empty());
    const std::size_t added = many.size() * kRecordLength;
    EXPECT_LE(journal.size(), added / SaveJournal::kSectorSize * 8 + 8192);
    EXPECT_LE(static_cast<std::int64_t>(journal.size()), SaveJournal::maxJournalLength());

    std::string crashed = readFileBytes(notes).value_or(std::string());
    ASSERT_EQ(crashed.size(), before.size() + added);
    crashed.resize(before.size() + added / 2);
    writeFileBytes(notes, crashed);
    writeFileBytes(tree.journalPath(), journal);
    NoteFile file(notes);
    ASSERT_FALSE(file.open());
    EXPECT_TRUE(sameBytes(readFileBytes(notes), before));
    EXPECT_EQ(file.count(), 2);
    EXPECT_TRUE(file.staleJournal().empty());
}

// A journal an earlier Kodrell left behind (its layout "KodrJnl3", summed
// with FNV-1a 64) still rolls back the save it was written for, and is
// still set aside in front of another file.
TEST_F(SaveJournalTest, AJournalOfTheEarlierLayoutIsStillApplied)
{
    // "abcde", then a save at 2 of "CDEfghij": the old "cde" with the new
    // bytes over them, and the sum of the one sector added past them.
    const std::string earlier("KodrJnl3\x05\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0"
                              "\x03\0\0\0\0\0\0\0cdeCDE\x01\0\0\0\0\0\0\0"
                              "\x25\xac\x94\xf7\xf1\x01\x28\x26\x05\xab\x97\x27\xa4\x13\x81\x7e",
                              70);
    const std::optional<SaveJournal::Region> region = SaveJournal::decode(earlier);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->checksum, SaveJournal::Checksum::Fnv1a);
    EXPECT_EQ(SaveJournal::encode(*region), earlier);

    const struct {
        const char *name;
        std::string crashed;
        bool repaired;
    } cases[] = {
        {"torn in the added part", "abCDEfg", true},
        {"written whole", "abCDEfghij", true},
        {"other bytes where the save added its own", "abcdeVWXYZ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder t("journal");
        const std::string notes = t.notesPath();
        writeFileBytes(notes, c.crashed);
        writeFileBytes(t.journalPath(), earlier);
        NoteFile file(notes);
        ASSERT_FALSE(file.open());
        EXPECT_EQ(readFileBytes(notes), c.repaired ? std::string("abcde") : c.crashed);
        EXPECT_EQ(file.staleJournal().empty(), c.repaired);
        EXPECT_FALSE(pathExists(t.journalPath()));
    }
}

namespace {

// FNV-1a 64 of each sector, one byte after the other: what the sums of a
// journal of the earlier layout are.
std::vector<std::uint64_t> plainSectorSums(std::int64_t at, std::string_view bytes)
{
    std::vector<std::uint64_t> sums;
    const auto sector = static_cast<std::size_t>(SaveJournal::kSectorSize);
    for (std::size_t from = 0; from < bytes.size();) {
        const std::size_t fileOffset = static_cast<std::size_t>(at) + from;
        const std::size_t to =
            std::min(bytes.size(), (fileOffset / sector + 1) * sector - static_cast<std::size_t>(at));
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (; from < to; ++from) {
            hash ^= static_cast<unsigned char>(bytes[from]);
            hash *= 0x100000001b3ull;
        }
        sums.push_back(hash);
    }
    return sums;
}

} // namespace

// A region described from fields that do not fit one another, as a
// damaged journal holds them, is described all the same: nothing added.
TEST(DescribeSave, MoreOldBytesThanWrittenAddNothing)
{
    const SaveJournal::Region region = SaveJournal::describeSave(100, 10, std::string(20, 'o'), "new");
    EXPECT_EQ(region.newBytes, "new");
    EXPECT_TRUE(region.addedSectorSums.empty());
}

TEST(SectorSums, AreXxh3OrInTheEarlierLayoutFnv1a64)
{
    using SaveJournal::Checksum;
    EXPECT_EQ(SaveJournal::sectorSums(0, ""), std::vector<std::uint64_t>{});
    EXPECT_EQ(SaveJournal::sectorSums(0, "a"), std::vector<std::uint64_t>{0xe6c632b61e964e1full});
    EXPECT_EQ(SaveJournal::sectorSums(700, "foobar"), std::vector<std::uint64_t>{0xd78fda63144c5c84ull});
    EXPECT_EQ(SaveJournal::sectorSums(0, "a", Checksum::Fnv1a), std::vector<std::uint64_t>{0xaf63dc4c8601ec8cull});
    EXPECT_EQ(SaveJournal::sectorSums(700, "foobar", Checksum::Fnv1a),
              std::vector<std::uint64_t>{0x85944171f73967e8ull});
}

// Whatever the bytes' place in the file and their length, the sums come
// out as one sector after the other gives them, those at either end cut
// to the bytes.
TEST(SectorSums, AreThoseOfEachSectorInTurn)
{
    const std::int64_t starts[] = {0, 1, 100, 511, 512, 513, 3 * kRecordLength};
    // Within one sector, across a few, across eight and more, some
    // records, and many.
    // clang-format off
    const std::size_t lengths[] = {
        0, 1, 511, 512, 513, 4095, 4096, 8 * 512 - 1, 8 * 512, 8 * 512 + 1, 17 * 512 + 300,
        3 * kRecordLength, (3u << 20) + 77, 1000 * kRecordLength,
    };
    // clang-format on
    std::string bytes(1000 * kRecordLength, '\0');
    std::mt19937 random(20240601);
    for (char &byte : bytes)
        byte = static_cast<char>(random());
    for (const std::int64_t start : starts) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE("at " + std::to_string(start) + ", " + std::to_string(length) + " bytes");
            const std::string_view part = std::string_view(bytes).substr(0, length);
            EXPECT_EQ(SaveJournal::sectorSums(start, part, SaveJournal::Checksum::Fnv1a), plainSectorSums(start, part));
        }
    }
}

// A save's bytes taken in as they are made, in pieces of any size, give
// the region a description of them all at once gives: over an ignored
// trailing piece, at the end of the file, and past a short last record.
TEST(SaveSummary, IsTheDescriptionOfTheWholeSave)
{
    std::string bytes(3 * kRecordLength + 77, '\0');
    std::mt19937 random(7);
    for (char &byte : bytes)
        byte = static_cast<char>(random());
    const struct {
        std::int64_t oldLength;
        std::int64_t start;
    } places[] = {{0, 0}, {kRecordLength + 300, kRecordLength}, {2 * kRecordLength, 2 * kRecordLength}, {700, 700}};
    for (const auto &place : places) {
        for (const std::size_t piece : {std::size_t(1), std::size_t(511), std::size_t(4096), bytes.size()}) {
            SCOPED_TRACE("at " + std::to_string(place.start) + ", pieces of " + std::to_string(piece));
            const std::string oldBytes(static_cast<std::size_t>(place.oldLength - place.start), 'o');
            SaveJournal::SaveSummary summary(place.oldLength, place.start);
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                summary.add(std::string_view(bytes).substr(at, piece));
            summary.finish();
            const SaveJournal::Region expected = SaveJournal::describeSave(place.oldLength, place.start, oldBytes, bytes);
            const SaveJournal::Region region = summary.region(oldBytes);
            EXPECT_EQ(SaveJournal::encode(region), SaveJournal::encode(expected));
        }
    }
}
