// The notes file under power loss. Each store operation runs on the
// simulated disk and is stopped at every one of its file calls in turn;
// every state the disk may legally be found in after that power cut is
// opened by a fresh NoteFile, which must find the notes exactly as before
// the operation or as after it, and a second open must change nothing.
// A power cut after the operation returned must leave it done.
//
// KODRELL_POWERLOSS_GRAIN (default 512, a sector) is the size of the
// pieces an unflushed write tears into. Where an instant leaves more
// states than KODRELL_POWERLOSS_STATES (default 1024) they are drawn at
// random; the seed is printed and KODRELL_POWERLOSS_SEED reruns it.
// KODRELL_POWERLOSS_NESTED (default 16) is how many of the states a save
// leaves with its journal are taken as the start of a recovery that is
// itself cut at every call, each instant of it checked in at most
// KODRELL_POWERLOSS_NESTED_STATES (default 256) states. A record spans 20
// sectors, so at the sector grain a torn write leaves about a million
// states: the defaults keep the run short under the sanitizers too.
#include "NoteFile.h"
#include "NumberedNotes.h"
#include "RecordFormat.h"
#include "SimulatedDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>

namespace {

using PowerLoss::Call;
using PowerLoss::Fault;
using PowerLoss::Files;
using PowerLoss::numberedNote;
using PowerLoss::recordsOf;
using PowerLoss::SimulatedDisk;

std::uint64_t environmentNumber(const char *name, std::uint64_t fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::string describe(const Files &files)
{
    std::ostringstream out;
    for (const auto &[name, bytes] : files)
        out << name << " (" << bytes.size() << " bytes) ";
    return out.str();
}

// Which notes the bytes hold, for failure messages: the serial in each
// record's title, "?" for a record that is not a whole numbered note.
std::string notesIn(const std::string &bytes)
{
    std::ostringstream out;
    for (std::size_t at = 0; at < bytes.size(); at += RecordFormat::kRecordLength) {
        bool known = false;
        for (int serial = 1; serial <= 20 && !known; ++serial)
            if (bytes.compare(at, RecordFormat::kRecordLength, recordsOf({serial})) == 0) {
                out << serial << ' ';
                known = true;
            }
        if (!known)
            out << "? ";
    }
    return "[" + out.str() + "] " + std::to_string(bytes.size()) + " bytes";
}

struct Scenario {
    std::string name;
    Files initial;
    // Arms faults or limits on the freshly loaded disk, before the run.
    std::function<void(SimulatedDisk &)> prepare;
    // Runs on a file opened for editing; without one, the open itself is
    // the operation (restoring Fdele.tmp, recovering a journal).
    std::function<StoreError(NoteFile &)> operation;
    std::string before; // the notes file's bytes before the operation
    std::string after;  // and after it
};

struct Figures {
    int instants = 0;
    std::uint64_t states = 0;
    int sampledInstants = 0;

    void add(const Figures &other)
    {
        instants += other.instants;
        states += other.states;
        sampledInstants += other.sampledInstants;
    }
};

class PowerLossTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::random_device device;
        seed = environmentNumber("KODRELL_POWERLOSS_SEED", (std::uint64_t(device()) << 32) | device());
        stateLimit = std::max<std::uint64_t>(2, environmentNumber("KODRELL_POWERLOSS_STATES", 1024));
        nestedStarts = environmentNumber("KODRELL_POWERLOSS_NESTED", 16);
        nestedStateLimit = std::max<std::uint64_t>(2, environmentNumber("KODRELL_POWERLOSS_NESTED_STATES", 256));
        tearGrain =
            std::max<std::uint64_t>(1, environmentNumber("KODRELL_POWERLOSS_GRAIN", SimulatedDisk::kSectorSize));
        std::cout << "power loss: KODRELL_POWERLOSS_SEED=" << seed << " KODRELL_POWERLOSS_STATES=" << stateLimit
                  << " KODRELL_POWERLOSS_NESTED=" << nestedStarts
                  << " KODRELL_POWERLOSS_NESTED_STATES=" << nestedStateLimit << " KODRELL_POWERLOSS_GRAIN=" << tearGrain
                  << std::endl;
    }

    static void TearDownTestSuite()
    {
        std::cout << "power loss, all operations: " << total.instants << " instants, " << total.states
                  << " post-crash states checked, " << total.sampledInstants << " instants sampled" << std::endl;
    }

    std::string notesPath() const { return disk.pathOf(NoteFile::kNotesName); }

    // Runs the operation on the disk as loaded; returns the calls made
    // before the operation started (by the open that precedes it).
    int startOperation(const Scenario &s, NoteFile &file, int cutAt, StoreError *result)
    {
        int before = 0;
        if (s.operation) {
            const StoreError opened = file.open();
            EXPECT_FALSE(opened) << s.name << ": opening before the operation failed";
            before = disk.callCount();
        }
        disk.cutPowerBeforeCall(cutAt < 0 ? -1 : before + cutAt);
        *result = s.operation ? s.operation(file) : file.open();
        return before;
    }

    void load(const Scenario &s, const Files &files)
    {
        disk.load(files);
        if (s.prepare)
            s.prepare(disk);
    }

    // A fresh open of the state must find one of the legal contents, and
    // another open, now or after a power cut right after the first one,
    // must find the same and change nothing.
    bool checkRecovery(const Files &state, const std::vector<std::string> &legal, const std::string &where)
    {
        disk.load(state);
        std::string found;
        {
            NoteFile file(notesPath());
            if (const StoreError e = file.open()) {
                ADD_FAILURE() << where << ": the open after the crash failed (code " << int(e.code) << ", errno "
                              << e.sysErrno << ") on " << describe(state);
                return false;
            }
            found = disk.files()[NoteFile::kNotesName];
            if (std::find(legal.begin(), legal.end(), found) == legal.end()) {
                std::string expected;
                for (const std::string &bytes : legal)
                    expected += (expected.empty() ? "" : " or ") + notesIn(bytes);
                ADD_FAILURE() << where << ": found " << notesIn(found) << ", expected " << expected << ", from "
                              << describe(state);
                return false;
            }
            if (std::int64_t(file.count()) * RecordFormat::kRecordLength != std::int64_t(found.size())) {
                ADD_FAILURE() << where << ": counted " << file.count() << " records in " << found.size() << " bytes";
                return false;
            }
        }
        const Files afterFirst = disk.files();
        const Files durableAfterFirst = disk.durableFiles();

        const int changesBefore = disk.changingCalls();
        {
            NoteFile again(notesPath());
            if (again.open() || disk.changingCalls() != changesBefore || disk.files() != afterFirst) {
                ADD_FAILURE() << where << ": a second open changed the folder, from " << describe(state);
                return false;
            }
        }

        disk.load(durableAfterFirst);
        NoteFile afterCut(notesPath());
        if (afterCut.open() || disk.files()[NoteFile::kNotesName] != found) {
            ADD_FAILURE() << where << ": what the first open put right was not on disk, from " << describe(state);
            return false;
        }
        return true;
    }

    // What simulate() does with each state a power cut leaves: given the
    // notes file's legal contents and where the cut came, it returns false
    // to stop there.
    using Visit =
        std::function<bool(const Files &state, const std::vector<std::string> &legal, const std::string &where)>;

    Visit checkingRecovery()
    {
        return [this](const Files &state, const std::vector<std::string> &legal, const std::string &where) {
            return checkRecovery(state, legal, where);
        };
    }

    // Cuts the power at every call of the operation in turn and after its
    // return, and visits at most `limit` of the states each cut leaves.
    Figures simulate(const Scenario &s, std::uint64_t limit, const Visit &visit)
    {
        std::string done;
        int calls = 0;
        {
            load(s, s.initial);
            NoteFile file(disk.pathOf(NoteFile::kNotesName));
            StoreError result;
            const int before = startOperation(s, file, -1, &result);
            EXPECT_FALSE(result) << s.name << ": the operation failed without a power cut";
            calls = disk.callCount() - before;
            done = disk.files()[NoteFile::kNotesName];
        }
        if (s.operation) {
            EXPECT_EQ(notesIn(done), notesIn(s.after)) << s.name;
        } else {
            EXPECT_TRUE(done == s.before || done == s.after) << s.name << ": the open found " << notesIn(done);
        }

        Figures figures;
        std::mt19937_64 rng(seed ^ std::hash<std::string>{}(s.name));
        for (int cut = 0; cut <= calls; ++cut) {
            std::vector<Files> states;
            std::string at;
            {
                load(s, s.initial);
                NoteFile file(notesPath());
                StoreError result;
                const int before = startOperation(s, file, cut < calls ? cut : -1, &result);
                at = cut < calls ? std::string("before call ") + std::to_string(cut) + " ("
                        + TestSupport::fileCallName(disk.calls()[std::size_t(before + cut)]) + ")"
                                 : std::string("after the return");
                if (cut == calls) {
                    EXPECT_FALSE(result) << s.name << ": the operation failed without a power cut";
                }
                if (disk.crashChoiceCount() > limit)
                    ++figures.sampledInstants;
                states = disk.crashStates(limit, rng);
            }
            ++figures.instants;
            const std::vector<std::string> legal =
                cut < calls ? std::vector<std::string>{s.before, s.after} : std::vector<std::string>{done};
            for (const Files &state : states) {
                ++figures.states;
                if (!visit(state, legal, s.name + ", power cut " + at))
                    return figures;
            }
        }
        return figures;
    }

    void report(const std::string &name, const Figures &figures)
    {
        std::cout << "power loss, " << name << ": " << figures.instants << " instants, " << figures.states << " states"
                  << (figures.sampledInstants ? " (" + std::to_string(figures.sampledInstants) + " instants sampled)"
                                              : "")
                  << std::endl;
        total.add(figures);
    }

    static std::uint64_t seed;
    static std::uint64_t stateLimit;
    static std::uint64_t nestedStarts;
    static std::uint64_t nestedStateLimit;
    static std::uint64_t tearGrain;
    static Figures total;
    SimulatedDisk disk{PowerLoss::kSimulatedFolder, tearGrain};
};

std::uint64_t PowerLossTest::seed = 0;
std::uint64_t PowerLossTest::stateLimit = 0;
std::uint64_t PowerLossTest::nestedStarts = 0;
std::uint64_t PowerLossTest::nestedStateLimit = 0;
std::uint64_t PowerLossTest::tearGrain = 0;
Figures PowerLossTest::total;

Files notesFile(const std::vector<int> &serials)
{
    return {{NoteFile::kNotesName, recordsOf(serials)}};
}

std::function<StoreError(NoteFile &)> removing(int n)
{
    return [n](NoteFile &file) { return file.remove(n); };
}

void withoutKernelCopy(SimulatedDisk &disk)
{
    disk.injectFault(Fault{Call::CopyFileRange, 0, ENOSYS, true});
}
void withShortKernelCopies(SimulatedDisk &disk)
{
    disk.limitCopyChunk(SimulatedDisk::kPageSize + 100);
}

std::vector<Scenario> saves()
{
    return {
        {"append",
         notesFile({1, 2, 3}),
         {},
         [](NoteFile &f) { return f.append(numberedNote(4)); },
         recordsOf({1, 2, 3}),
         recordsOf({1, 2, 3, 4})},
        {"append to an empty file",
         notesFile({}),
         {},
         [](NoteFile &f) { return f.append(numberedNote(1)); },
         recordsOf({}),
         recordsOf({1})},
        {"edit",
         notesFile({1, 2, 3}),
         {},
         [](NoteFile &f) { return f.write(2, numberedNote(9)); },
         recordsOf({1, 2, 3}),
         recordsOf({1, 9, 3})},
        // Written in pieces of a page, each sent on towards the disk
        // before the next: a cut between any two of them.
        {"append several (import), in pieces",
         notesFile({1, 2}),
         {},
         [](NoteFile &f) {
             f.setWritePieceLength(SimulatedDisk::kPageSize);
             return f.appendAll({numberedNote(3), numberedNote(4), numberedNote(5)});
         },
         recordsOf({1, 2}),
         recordsOf({1, 2, 3, 4, 5})},
    };
}

std::vector<Scenario> deletes()
{
    Files withLeftover = notesFile({1, 2, 3});
    withLeftover[NoteFile::kScratchName] = recordsOf({7, 7, 7, 7, 7});
    return {
        {"delete the first", notesFile({1, 2, 3}), {}, removing(1), recordsOf({1, 2, 3}), recordsOf({2, 3})},
        {"delete the middle", notesFile({1, 2, 3}), {}, removing(2), recordsOf({1, 2, 3}), recordsOf({1, 3})},
        {"delete the last", notesFile({1, 2, 3}), {}, removing(3), recordsOf({1, 2, 3}), recordsOf({1, 2})},
        {"delete the only one", notesFile({1}), {}, removing(1), recordsOf({1}), recordsOf({})},
        {"delete over a leftover Fdele.tmp", withLeftover, {}, removing(2), recordsOf({1, 2, 3}), recordsOf({1, 3})},
        {"delete, copied through user space", notesFile({1, 2, 3}), withoutKernelCopy, removing(2),
         recordsOf({1, 2, 3}), recordsOf({1, 3})},
        {"delete, short kernel copies", notesFile({1, 2, 3}), withShortKernelCopies, removing(2), recordsOf({1, 2, 3}),
         recordsOf({1, 3})},
    };
}

TEST_F(PowerLossTest, savesLeaveTheOldOrTheNewNotes)
{
    for (const Scenario &s : saves())
        report(s.name, simulate(s, stateLimit, checkingRecovery()));
}

TEST_F(PowerLossTest, deletesLeaveTheOldOrTheNewNotes)
{
    for (const Scenario &s : deletes())
        report(s.name, simulate(s, stateLimit, checkingRecovery()));
}

// Notes left in Fdele.tmp alone are brought back by the open.
TEST_F(PowerLossTest, restoringAnInterruptedDeleteLosesNothing)
{
    const Files scratchOnly = {{NoteFile::kScratchName, recordsOf({1, 2, 3})}};
    const Scenario restore{"open restoring Fdele.tmp", scratchOnly, {}, {}, recordsOf({1, 2, 3}), recordsOf({1, 2, 3})};
    report(restore.name, simulate(restore, stateLimit, checkingRecovery()));
}

// The states a save leaves with its journal on disk (found as the other
// tests find them, and checked there), each taken as the start of a
// recovery that is itself cut at every call.
TEST_F(PowerLossTest, aRecoveryCutShortIsRecoveredAgain)
{
    for (const Scenario &save : saves()) {
        std::vector<Files> withJournal;
        simulate(save, stateLimit, [&](const Files &state, const std::vector<std::string> &, const std::string &) {
            if (state.count(NoteFile::kJournalName) && state.at(NoteFile::kNotesName) != save.before)
                withJournal.push_back(state);
            return true;
        });
        ASSERT_FALSE(withJournal.empty()) << save.name << ": no cut left a journal to recover";
        std::mt19937_64 rng(seed ^ std::hash<std::string>{}(save.name + " recovery"));
        std::shuffle(withJournal.begin(), withJournal.end(), rng);
        withJournal.resize(std::min<std::size_t>(withJournal.size(), nestedStarts));

        Figures figures;
        for (const Files &start : withJournal) {
            const Scenario recovery{"recovery of an interrupted " + save.name, start, {}, {}, save.before, save.after};
            figures.add(simulate(recovery, nestedStateLimit, checkingRecovery()));
        }
        report("recovery of an interrupted " + save.name + ", " + std::to_string(withJournal.size()) + " starts",
               figures);
    }
}

} // namespace
