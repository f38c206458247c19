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
#include "Module1.h"
#include "RecordFormat.h"
#include "TestSupport.h"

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

namespace Reliability {
namespace {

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

const char *OpName(OpType type)
{
    switch (type) {
    case OpType::Write: return "WriteRec";
    case OpType::Append: return "AppendRec";
    case OpType::Delete: return "DeleteRec";
    }
    return "?";
}

std::string Describe(const Operation &op)
{
    std::ostringstream text;
    text << OpName(op.type);
    if (op.type != OpType::Append)
        text << "(" << op.record << ")";
    if (op.type != OpType::Delete)
        text << " of note #" << op.serial;
    return text.str();
}

// The operations a seed stands for. Both processes derive them from the
// seed alone, so the parent can replay what the child did.
class OperationSequence {
public:
    explicit OperationSequence(std::uint64_t seed) : m_random(seed) {}

    // A delete copies the whole file and lasts a hundred times as long as
    // a write or an append, so few deletes keep the kills spread over all
    // three kinds.
    Operation Next()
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

int KillDelayMicros(std::uint64_t seed)
{
    std::mt19937_64 random(seed ^ 0x9E3779B97F4A7C15ull);
    return static_cast<int>(random() % kMaxKillDelayMicros);
}

const std::vector<std::string> &InitialRecords()
{
    static const std::vector<std::string> records = [] {
        std::vector<std::string> built;
        for (int serial = 1; serial <= kInitialRecords; ++serial)
            built.push_back(EncodeRecord(NoteRecord(serial, true)));
        return built;
    }();
    return records;
}

void Apply(const Operation &op, std::vector<std::string> &records)
{
    switch (op.type) {
    case OpType::Write:
        records[static_cast<std::size_t>(op.record - 1)] = EncodeRecord(NoteRecord(op.serial, true));
        break;
    case OpType::Append:
        records.push_back(EncodeRecord(NoteRecord(op.serial, true)));
        break;
    case OpType::Delete:
        records.erase(records.begin() + (op.record - 1));
        break;
    }
}

Module1::StoreError Perform(const Operation &op)
{
    switch (op.type) {
    case OpType::Write:
        Module1::Rec = NoteRecord(op.serial, true);
        Module1::RecNo = static_cast<std::int16_t>(op.record);
        return Module1::WriteRec(op.record);
    case OpType::Append:
        Module1::Rec = NoteRecord(op.serial, true);
        return Module1::AppendRec();
    case OpType::Delete:
        Module1::RecNo = static_cast<std::int16_t>(op.record);
        return Module1::DeleteRec(op.record);
    }
    return {};
}

void SendByte(int fd, char byte)
{
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void RunChild(const std::string &dataFile, std::uint64_t seed, int progress)
{
    Module1::DataFile = dataFile;
    if (Module1::Fopen())
        ::_exit(kExitOpenFailed);
    SendByte(progress, kReady);
    OperationSequence sequence(seed);
    for (int i = 0; i < kMaxOperations; ++i) {
        if (Perform(sequence.Next()))
            ::_exit(kExitOperationFailed);
        SendByte(progress, kDone);
    }
    ::_exit(0);
}

bool FileHoldsRecords(const std::string &file, const std::vector<std::string> &records)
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
std::string DescribeDeparture(const std::string &file, const std::vector<std::string> &records)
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
        text << "record " << i + 1 << " holds note #" << SerialOfRecord(slot) << " where note #"
             << SerialOfRecord(records[i]) << " belongs";
        bool wholeNote = false;
        for (const std::string &record : records)
            wholeNote = wholeNote || record == slot;
        if (!wholeNote)
            text << " (not a whole note: mixed or torn)";
        return text.str();
    }
    return "a piece of " + std::to_string(file.size() % length) + " bytes follows record "
        + std::to_string(slots);
}

std::string ExitReason(int exitCode)
{
    switch (exitCode) {
    case kExitOpenFailed: return "its Fopen failed";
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

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_directory.emplace("crash");
        m_initialFile = JoinRecords(InitialRecords());
    }

    void TearDown() override
    {
        CloseStoreIfOpen();
        m_directory.reset();
    }

    KillOutcome RunAndKill(std::uint64_t seed)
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
            RunChild(m_directory->DataFile(), seed, progress[1]);
        }
        ::close(progress[1]);
        if (child < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            ::close(progress[0]);
            return outcome;
        }
        char ready = 0;
        if (::read(progress[0], &ready, 1) == 1 && ready == kReady) {
            ::usleep(static_cast<useconds_t>(KillDelayMicros(seed)));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        char byte = 0;
        while (::read(progress[0], &byte, 1) == 1)
            outcome.operationsDone += byte == kDone ? 1 : 0;
        ::close(progress[0]);
        return outcome;
    }

    // Opens a fresh store on the directory the child left and compares the
    // file with the replayed records. Returns the in-flight operation's
    // type when the file matches, for the statistics.
    std::optional<OpType> CheckSurvivors(std::uint64_t seed, const KillOutcome &outcome)
    {
        std::vector<std::string> records = InitialRecords();
        OperationSequence sequence(seed);
        for (int i = 0; i < outcome.operationsDone; ++i)
            Apply(sequence.Next(), records);
        const Operation inFlight = sequence.Next();

        Module1::DataFile = m_directory->DataFile();
        const Module1::StoreError opened = Module1::Fopen();
        const std::string rerun = "rerun with KODRELL_CRASH_SEED=" + std::to_string(seed);
        if (opened) {
            ADD_FAILURE() << "Fopen after the kill failed (code " << static_cast<int>(opened.code)
                          << ", " << std::strerror(opened.sysErrno) << "); " << rerun;
            return std::nullopt;
        }
        const std::string file = ReadWholeFile(m_directory->DataFile()).value_or("");
        const std::int64_t counted = Module1::RecCount;
        Module1::Fclose();
        EXPECT_FALSE(ReadWholeFile(m_directory->JournalFile())) << "Fopen left Fsave.tmp behind; " << rerun;

        EXPECT_EQ(file.size() % RecordFormat::kRecordLength, 0u)
            << "the file is not a whole number of records after killing " << Describe(inFlight) << "; "
            << rerun;
        EXPECT_EQ(counted, RecordFormat::countRecords(static_cast<std::int64_t>(file.size())));
        if (FileHoldsRecords(file, records))
            return inFlight.type;
        const std::string beforeInFlight = DescribeDeparture(file, records);
        Apply(inFlight, records);
        if (FileHoldsRecords(file, records))
            return inFlight.type;
        ADD_FAILURE() << "after " << outcome.operationsDone << " operations, killed during "
                      << Describe(inFlight) << ": before it, " << beforeInFlight << "; after it, "
                      << DescribeDeparture(file, records) << "; " << rerun;
        return std::nullopt;
    }

    std::optional<ScratchDirectory> m_directory;
    std::string m_initialFile;
};

TEST_F(CrashTest, KilledAtAnyInstantEveryNoteSurvivesWholeOrAsMeant)
{
    const std::uint64_t timeSeed = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    const bool seedGiven = EnvNumber("KODRELL_CRASH_SEED", -1) >= 0;
    const std::uint64_t firstSeed = static_cast<std::uint64_t>(EnvNumber("KODRELL_CRASH_SEED",
                                                                         static_cast<std::int64_t>(timeSeed)));
    const std::int64_t runs = EnvNumber("KODRELL_CRASH_RUNS", seedGiven ? 1 : 250);
    std::cout << "[ reliability ] crash test: " << runs << " kills from seed " << firstSeed << std::endl;

    int survived = 0;
    int leftScratch = 0;
    int leftJournal = 0;
    int byType[3] = {0, 0, 0};
    for (std::int64_t run = 0; run < runs; ++run) {
        const std::uint64_t seed = firstSeed + static_cast<std::uint64_t>(run);
        m_directory->Empty();
        WriteWholeFile(m_directory->DataFile(), m_initialFile);
        const KillOutcome outcome = RunAndKill(seed);
        if (!outcome.killed) {
            ADD_FAILURE() << "the child was not killed: " << ExitReason(outcome.exitCode) << " after "
                          << outcome.operationsDone << " operations; rerun with KODRELL_CRASH_SEED=" << seed;
            break;
        }
        leftScratch += ReadWholeFile(m_directory->ScratchFile()) ? 1 : 0;
        leftJournal += ReadWholeFile(m_directory->JournalFile()) ? 1 : 0;
        const std::optional<OpType> inFlight = CheckSurvivors(seed, outcome);
        if (!inFlight || HasFailure())
            break;
        ++byType[static_cast<int>(*inFlight)];
        ++survived;
    }
    std::cout << "[ reliability ] crash test: " << survived << " kills survived with nothing lost (in flight: "
              << byType[0] << " WriteRec, " << byType[1] << " AppendRec, " << byType[2]
              << " DeleteRec; Fdele.tmp left behind " << leftScratch << " times, Fsave.tmp " << leftJournal
              << " times)" << std::endl;
    RecordProperty("kills_survived", survived);
}

} // namespace
} // namespace Reliability
