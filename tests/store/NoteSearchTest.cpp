// Finding notes in a notes file: blocks and their order, the trailing
// piece, cancelling, and reads that fail through injected faults.
#include "NoteSearch.h"
#include "FileOps.h"
#include "RecordFormat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using RecordFormat::kRecordLength;
using RecordFormat::kTitleWidth;

namespace {

std::string Record(const std::string &title, const std::string &body)
{
    return RecordFormat::encodeRecord(Note{title, "0", body});
}

// Record n's title is "note n"; every seventh body holds "needle".
std::string Notes(int count)
{
    std::string bytes;
    for (int n = 1; n <= count; ++n)
        bytes += Record("note " + std::to_string(n), n % 7 == 0 ? "hay\r\nfind the needle here" : "hay only");
    return bytes;
}

std::vector<int> NeedleNumbers(int count)
{
    std::vector<int> numbers;
    // For 300 records this gives 42 numbers, 7 to 294. Comparing whole vectors with it checks
    // order and duplicates as well as the matches.
    for (int n = 7; n <= count; n += 7)
        numbers.push_back(n);
    return numbers;
}

class NoteSearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string name = (std::filesystem::temp_directory_path() / "kodrell-find-XXXXXX").string();
        // mkstemp writes the generated suffix over the X's, so it needs the mutable buffer.
        const int fd = ::mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ::close(fd);
        m_path = name;
    }
    void TearDown() override
    {
        // The fakes below go into FileOps::ops, which outlives a test. The reset belongs here
        // because TearDown runs after a failed assertion too.
        FileOps::reset();
        ::unlink(m_path.c_str());
    }

    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // search opens the file.
    void write(const std::string &bytes) { std::ofstream(m_path, std::ios::binary | std::ios::trunc) << bytes; }

    struct Run {
        NoteSearch::Outcome outcome;
        std::vector<std::vector<FoundNote>> batches;
        std::vector<int> numbers() const
        {
            std::vector<int> all;
            for (const auto &batch : batches)
                for (const FoundNote &note : batch)
                    all.push_back(note.number);
            return all;
        }
    };

    Run search(const std::string &query, std::atomic<bool> &cancel, bool cancelAfterFirstBatch = false)
    {
        Run run;
        run.outcome =
            NoteSearch::searchFile(m_path, NoteMatcher(query, false), cancel, [&](const std::vector<FoundNote> &batch) {
                // Stored before the flag is raised, so the batch that triggers the cancel is
                // counted.
                run.batches.push_back(batch);
                if (cancelAfterFirstBatch)
                    cancel = true;
            });
        return run;
    }
    Run search(const std::string &query)
    {
        std::atomic<bool> cancel{false};
        return search(query, cancel);
    }

    std::string m_path;
};

} // namespace

TEST_F(NoteSearchTest, FindsInFileOrderAcrossBlocks)
{
    write(Notes(300));
    // The records hold the word in lower case, so finding it also needs a match that ignores case.
    const Run run = search("NEEDLE");
    EXPECT_FALSE(run.outcome.error);
    EXPECT_FALSE(run.outcome.cancelled);
    EXPECT_EQ(run.outcome.recordsSearched, 300);
    EXPECT_EQ(run.numbers(), NeedleNumbers(300));
    EXPECT_GT(run.batches.size(), 1u);
    ASSERT_FALSE(run.batches.empty());
    // The excerpt is the second line of the body alone, without "hay" or the line break, and the
    // title comes without its padding.
    EXPECT_EQ(run.batches[0][0], (FoundNote{7, "note 7", "find the needle here"}));
}

TEST_F(NoteSearchTest, TrailingPiece)
{
    // The needle starts at byte 5101 of the record (100 title, 1 scope, 5000 h), so a cut at 5104
    // keeps only "nee".
    const std::string last = Record("note last", std::string(5000, 'h') + "needle");
    const struct {
        const char *name;
        std::size_t pieceLength;
        std::vector<int> found;
    } cases[] = {
        {"piece of 5050 bytes is no record", 5050, {}},
        {"piece of 5051 bytes is a record, its title whole", 5051, {8}},
        {"needle cut by the end of the file", kTitleWidth + 1 + 5003, {8}},
    };
    for (const auto &c : cases) {
        write(Notes(7) + last.substr(0, c.pieceLength));
        EXPECT_EQ(search("last").numbers(), c.found) << c.name;
    }
    // Record 7 holds "needle" too, so the queries take in the h directly before it, which only the
    // piece has. "hnee" ends at the last byte of the file.
    write(Notes(7) + last.substr(0, kTitleWidth + 1 + 5003));
    EXPECT_EQ(search("hneedle").numbers(), std::vector<int>{}) << "the missing bytes read as spaces";
    EXPECT_EQ(search("hnee").numbers(), std::vector<int>{8});
}

TEST_F(NoteSearchTest, CancelStopsTheSearch)
{
    write(Notes(300));
    std::atomic<bool> cancel{false};
    const Run afterFirst = search("needle", cancel, true);
    EXPECT_TRUE(afterFirst.outcome.cancelled);
    EXPECT_EQ(afterFirst.batches.size(), 1u);
    EXPECT_LT(afterFirst.outcome.recordsSearched, 300);

    // The flag is still set from the first search, so this one starts out cancelled.
    const Run before = search("needle", cancel);
    EXPECT_TRUE(before.outcome.cancelled);
    EXPECT_TRUE(before.batches.empty());
}

namespace {

ssize_t (*realPread)(int, void *, size_t, off_t) = nullptr;
off_t failFrom = 0;

ssize_t PreadFailingFrom(int fd, void *buf, size_t count, off_t offset)
{
    // A read fails as a whole if it reaches past failFrom, even when it begins before it. One that
    // ends exactly there succeeds.
    if (offset + static_cast<off_t>(count) > failFrom) {
        errno = EIO;
        return -1;
    }
    return realPread(fd, buf, count, offset);
}

// Gives a few bytes at a time, interrupted now and then.
ssize_t PreadInPieces(int fd, void *buf, size_t count, off_t offset)
{
    static int calls = 0;
    if (++calls % 3 == 0) {
        errno = EINTR;
        return -1;
    }
    // At this size a record of 10101 bytes takes at least three reads, so a short count must not
    // pass for the end of the file.
    return realPread(fd, buf, std::min<size_t>(count, 4099), offset);
}

int OpenFailing(const char *, int, mode_t)
{
    errno = EACCES;
    return -1;
}

} // namespace

TEST_F(NoteSearchTest, FailingReadKeepsWhatWasFound)
{
    write(Notes(300));
    // Saved before the fake is installed, otherwise PreadFailingFrom would call itself.
    realPread = FileOps::ops.pread;
    // Record 150 starts at 149 * 10101 = 1505049, so the failure leaves at most 149 records to
    // search.
    failFrom = RecordFormat::recordOffset(150);
    FileOps::ops.pread = PreadFailingFrom;
    const Run run = search("needle");
    EXPECT_EQ(run.outcome.error.code, StoreErrc::ReadFailed);
    EXPECT_EQ(run.outcome.error.sysErrno, EIO);
    EXPECT_EQ(run.outcome.error.path, m_path);
    EXPECT_LT(run.outcome.recordsSearched, 150);
    const std::vector<int> reported = run.numbers();
    // An empty result would pass the prefix check below without proving anything.
    ASSERT_FALSE(reported.empty());
    const std::vector<int> all = NeedleNumbers(300);
    EXPECT_EQ(reported, std::vector<int>(all.begin(), all.begin() + static_cast<long>(reported.size())));
}

TEST_F(NoteSearchTest, ShortAndInterruptedReadsLoseNothing)
{
    write(Notes(100));
    realPread = FileOps::ops.pread;
    FileOps::ops.pread = PreadInPieces;
    const Run run = search("needle");
    EXPECT_FALSE(run.outcome.error);
    EXPECT_EQ(run.numbers(), NeedleNumbers(100));
}

TEST_F(NoteSearchTest, FileThatCannotBeOpened)
{
    FileOps::ops.open = OpenFailing;
    const Run run = search("needle");
    EXPECT_EQ(run.outcome.error.code, StoreErrc::OpenFailed);
    EXPECT_EQ(run.outcome.error.sysErrno, EACCES);
    EXPECT_TRUE(run.batches.empty());
}

TEST_F(NoteSearchTest, MoreRecordsThanTheStoreAddresses)
{
    // kMaxRecords whole records plus 5051 bytes, just enough to round up to one more. truncate
    // sets the length without any records being written.
    ASSERT_EQ(::truncate(m_path.c_str(), RecordFormat::recordOffset(RecordFormat::kMaxRecords + 1) + 5051), 0);
    EXPECT_EQ(search("needle").outcome.error.code, StoreErrc::TooLarge);
}
