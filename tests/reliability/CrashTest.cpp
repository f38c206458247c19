// A child process edits, appends and deletes notes in a 1000-record file
// and is killed with SIGKILL at a random instant. A fresh store must then
// open the directory and find every note either as it was or as the
// interrupted operation meant it: never lost, doubled, shifted or mixed.
//
// The child tells the parent through a pipe each time an operation has
// returned, so the file must match the replayed sequence after exactly
// that many operations, or after one more (the one in flight). A save
// killed while its record was half written leaves its journal, which the
// fresh store's open rolls back.
//
//   KODRELL_CRASH_RUNS   number of kills (default 250)
//   KODRELL_CRASH_SEED   seed of the first run; a failing run prints its own
#include "FileBytes.h"
#include "NoteFile.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace TestSupport;

constexpr int kInitialRecords = 1000;
constexpr int kMaxOperations = 1000000; // far more than a child lives to do
constexpr int kMaxKillDelayMicros = 40000;
constexpr int kExitOpenFailed = 10;
constexpr int kExitOperationFailed = 11;
constexpr char kReady = 'R';
constexpr char kDone = 'D';

enum class OpType { Write, Append, Delete };

struct Operation {
    OpType type;
    int record; // 1-based; unused for appends
    int serial; // the content written; unused for deletes
};

const char *opName(OpType type)
{
    switch (type) {
    case OpType::Write: return "write";
    case OpType::Append: return "append";
    case OpType::Delete: return "remove";
    }
    return "?";
}

std::string describe(const Operation &op)
{
    std::ostringstream text;
    text << opName(op.type);
    if (op.type != OpType::Append)
        text << "(" << op.record << ")";
    if (op.type != OpType::Delete)
        text << " of note #" << op.serial;
    return text.str();
}

// The operations a seed stands for. Both processes derive them from the
// seed alone, so the parent can replay what the child did.
class OperationSequence
{
public:
    explicit OperationSequence(std::uint64_t seed)
        : m_random(seed)
    {}

    // A delete copies the whole file and lasts a hundred times as long as
    // a write or an append, so few deletes keep the kills spread over all
    // three kinds.
    Operation next()
    {
        const unsigned roll = static_cast<unsigned>(m_random() % 100);
        Operation op{OpType::Append, 0, 0};
        if (m_count > 0 && roll < 48)
            op.type = OpType::Write;
        else if (m_count > 0 && roll >= 97)
            op.type = OpType::Delete;
        if (op.type != OpType::Append)
            op.record = 1 + static_cast<int>(m_random() % static_cast<std::uint64_t>(m_count));
        if (op.type != OpType::Delete)
            op.serial = m_nextSerial++;
        m_count += op.type == OpType::Append ? 1 : op.type == OpType::Delete ? -1 : 0;
        return op;
    }

private:
    std::mt19937_64 m_random;
    int m_count = kInitialRecords;
    int m_nextSerial = kInitialRecords + 1;
};

int killDelayMicros(std::uint64_t seed)
{
    std::mt19937_64 random(seed ^ 0x9E3779B97F4A7C15ull);
    return static_cast<int>(random() % kMaxKillDelayMicros);
}

const std::vector<std::string> &initialRecords()
{
    static const std::vector<std::string> records = [] {
        std::vector<std::string> built;
        for (int serial = 1; serial <= kInitialRecords; ++serial)
            built.push_back(RecordFormat::encodeRecord(serialNote(serial, true)));
        return built;
    }();
    return records;
}

void replay(const Operation &op, std::vector<std::string> &records)
{
    switch (op.type) {
    case OpType::Write:
        records[static_cast<std::size_t>(op.record - 1)] = RecordFormat::encodeRecord(serialNote(op.serial, true));
        break;
    case OpType::Append: records.push_back(RecordFormat::encodeRecord(serialNote(op.serial, true))); break;
    case OpType::Delete: records.erase(records.begin() + (op.record - 1)); break;
    }
}

StoreError perform(NoteFile &notes, const Operation &op)
{
    switch (op.type) {
    case OpType::Write: return notes.write(op.record, serialNote(op.serial, true));
    case OpType::Append: return notes.append(serialNote(op.serial, true));
    case OpType::Delete: return notes.remove(op.record);
    }
    return {};
}

void sendByte(int fd, char byte)
{
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {}
}

[[noreturn]] void runChild(const std::string &notesPath, std::uint64_t seed, int progress)
{
    NoteFile notes(notesPath);
    if (notes.open())
        ::_exit(kExitOpenFailed);
    sendByte(progress, kReady);
    OperationSequence sequence(seed);
    for (int i = 0; i < kMaxOperations; ++i) {
        if (perform(notes, sequence.next()))
            ::_exit(kExitOperationFailed);
        sendByte(progress, kDone);
    }
    ::_exit(0);
}

bool fileHoldsRecords(const std::string &file, const std::vector<std::string> &records)
{
    if (file.size() != records.size() * RecordFormat::kRecordLength)
        return false;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (file.compare(i * RecordFormat::kRecordLength, RecordFormat::kRecordLength, records[i]) != 0)
            return false;
    return true;
}

// Where the file first departs from the expected records, and what it
// holds there: another note (lost, doubled or shifted) or no whole note
// at all (mixed).
std::string describeDeparture(const std::string &file, const std::vector<std::string> &records)
{
    const std::size_t length = RecordFormat::kRecordLength;
    const std::size_t slots = file.size() / length;
    for (std::size_t i = 0; i < std::max(slots, records.size()); ++i) {
        if (i >= slots)
            return "the file ends before record " + std::to_string(i + 1);
        if (i >= records.size())
            return "the file has an extra record " + std::to_string(i + 1);
        const std::string slot = file.substr(i * length, length);
        if (slot == records[i])
            continue;
        std::ostringstream text;
        text << "record " << i + 1 << " holds note #" << serialOfRecord(slot) << " where note #"
             << serialOfRecord(records[i]) << " belongs";
        bool wholeNote = false;
        for (const std::string &record : records)
            wholeNote = wholeNote || record == slot;
        if (!wholeNote)
            text << " (not a whole note: mixed or torn)";
        return text.str();
    }
    return "a piece of " + std::to_string(file.size() % length) + " bytes follows record " + std::to_string(slots);
}

std::string exitReason(int exitCode)
{
    switch (exitCode) {
    case kExitOpenFailed: return "its open failed";
    case kExitOperationFailed: return "a store operation reported a failure";
    case 0: return "it ran out of operations";
    default: return "it ended with status " + std::to_string(exitCode);
    }
}

struct KillOutcome {
    bool killed = false;
    int exitCode = 0;
    int operationsDone = 0;
};

class CrashTest : public ::testing::Test
{
protected:
    KillOutcome runAndKill(std::uint64_t seed)
    {
        KillOutcome outcome;
        int progress[2];
        if (::pipe(progress) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return outcome;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(progress[0]);
            runChild(m_folder.notesPath(), seed, progress[1]);
        }
        ::close(progress[1]);
        if (child < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            ::close(progress[0]);
            return outcome;
        }
        char ready = 0;
        if (::read(progress[0], &ready, 1) == 1 && ready == kReady) {
            ::usleep(static_cast<useconds_t>(killDelayMicros(seed)));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        char byte = 0;
        while (::read(progress[0], &byte, 1) == 1)
            outcome.operationsDone += byte == kDone ? 1 : 0;
        ::close(progress[0]);
        return outcome;
    }

    // Opens a fresh store on the folder the child left and compares the
    // file with the replayed records. Returns the in-flight operation's
    // type when the file matches, for the statistics.
    std::optional<OpType> checkSurvivors(std::uint64_t seed, const KillOutcome &outcome)
    {
        std::vector<std::string> records = initialRecords();
        OperationSequence sequence(seed);
        for (int i = 0; i < outcome.operationsDone; ++i)
            replay(sequence.next(), records);
        const Operation inFlight = sequence.next();

        NoteFile notes(m_folder.notesPath());
        const StoreError opened = notes.open();
        const std::string rerun = "rerun with KODRELL_CRASH_SEED=" + std::to_string(seed);
        if (opened) {
            ADD_FAILURE() << "opening after the kill failed (code " << static_cast<int>(opened.code) << ", "
                          << std::strerror(opened.sysErrno) << "); " << rerun;
            return std::nullopt;
        }
        const std::string file = readFileBytes(m_folder.notesPath()).value_or("");
        const std::int64_t counted = notes.count();
        notes.close();
        EXPECT_FALSE(readFileBytes(m_folder.journalPath())) << "opening left Fsave.tmp behind; " << rerun;

        EXPECT_EQ(file.size() % RecordFormat::kRecordLength, 0u)
            << "the file is not a whole number of records after killing " << describe(inFlight) << "; " << rerun;
        EXPECT_EQ(counted, RecordFormat::countRecords(static_cast<std::int64_t>(file.size())));
        if (fileHoldsRecords(file, records))
            return inFlight.type;
        const std::string beforeInFlight = describeDeparture(file, records);
        replay(inFlight, records);
        if (fileHoldsRecords(file, records))
            return inFlight.type;
        ADD_FAILURE() << "after " << outcome.operationsDone << " operations, killed during " << describe(inFlight)
                      << ": before it, " << beforeInFlight << "; after it, " << describeDeparture(file, records) << "; "
                      << rerun;
        return std::nullopt;
    }

    TemporaryFolder m_folder{"crash"};
    const std::string m_initialFile = joinRecords(initialRecords());
};

TEST_F(CrashTest, KilledAtAnyInstantEveryNoteSurvivesWholeOrAsMeant)
{
    const std::uint64_t timeSeed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    const bool seedGiven = environmentNumber("KODRELL_CRASH_SEED", -1) >= 0;
    const std::uint64_t firstSeed =
        static_cast<std::uint64_t>(environmentNumber("KODRELL_CRASH_SEED", static_cast<std::int64_t>(timeSeed)));
    const std::int64_t runs = environmentNumber("KODRELL_CRASH_RUNS", seedGiven ? 1 : 250);
    std::cout << "[ reliability ] crash test: " << runs << " kills from seed " << firstSeed << std::endl;

    int survived = 0;
    int leftScratch = 0;
    int leftJournal = 0;
    int byType[3] = {0, 0, 0};
    for (std::int64_t run = 0; run < runs; ++run) {
        const std::uint64_t seed = firstSeed + static_cast<std::uint64_t>(run);
        m_folder.clear();
        writeFileBytes(m_folder.notesPath(), m_initialFile);
        const KillOutcome outcome = runAndKill(seed);
        if (!outcome.killed) {
            ADD_FAILURE() << "the child was not killed: " << exitReason(outcome.exitCode) << " after "
                          << outcome.operationsDone << " operations; rerun with KODRELL_CRASH_SEED=" << seed;
            break;
        }
        leftScratch += readFileBytes(m_folder.scratchPath()) ? 1 : 0;
        leftJournal += readFileBytes(m_folder.journalPath()) ? 1 : 0;
        const std::optional<OpType> inFlight = checkSurvivors(seed, outcome);
        if (!inFlight || HasFailure())
            break;
        ++byType[static_cast<int>(*inFlight)];
        ++survived;
    }
    std::cout << "[ reliability ] crash test: " << survived
              << " kills survived with nothing lost (in flight: " << byType[0] << " write, " << byType[1] << " append, "
              << byType[2] << " remove; Fdele.tmp left behind " << leftScratch << " times, Fsave.tmp " << leftJournal
              << " times)" << std::endl;
    RecordProperty("kills_survived", survived);
}

} // namespace
