// The store beside another program that changes the notes file at random
// moments, as a sync tool does: a child process, ignoring the lock, reads
// the file, adds a note of its own and renames the result over the name,
// or appends a note where the file lies. Meanwhile the store adds, edits
// and deletes a few hundred times, each time on what it sees in the file,
// as the window does.
//
// Afterwards every note is in the file at most once and whole, and every
// note of the child's is there. A change of the store's that the file does
// not show is the other program's loss only when one of its replacements,
// made from a read taken before that change was done, came after the
// change began; it is counted apart, and must be rare. So is an append
// the other program writes, through a descriptor it opened before a
// delete put the new copy in place, into the file taken out. Any other
// difference (a change reported done and missing, a refused change in the
// file) fails.
#include "FileBytes.h"
#include "NoteFile.h"
#include "OtherProgram.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;
using RecordFormat::kRecordLength;

namespace {

std::int64_t now()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Serial numbers: the store's note `id` in version `version`, and the
// child's note k.
constexpr int kStoreSerials = 1000;
constexpr int kVersions = 100;
constexpr int kChildSerials = 200000;

// The other program makes at least this many changes while the store works.
constexpr int kOtherChangesAtLeast = 30;

int storeSerial(int id, int version)
{
    return kStoreSerials + id * kVersions + version;
}
bool isStoreSerial(int serial)
{
    return serial >= kStoreSerials && serial < kChildSerials;
}

// Kept once made: the other program looks at every record at each of its
// changes, and should be as quick about it as a sync tool.
const std::string &recordOf(int serial)
{
    static std::map<int, std::string> made;
    auto found = made.find(serial);
    if (found == made.end())
        found = made.emplace(serial, RecordFormat::encodeRecord(serialNote(serial))).first;
    return found->second;
}

// The serial of a record that is one of the notes whole, or -1.
int wholeSerial(const std::string &bytes)
{
    const int serial = serialOfRecord(bytes);
    return serial >= 0 && bytes == recordOf(serial) ? serial : -1;
}

// The other program, until the stop pipe closes. Each change it made is a
// line of its log: R (replaced by rename) or A (appended), its note, when
// its read began and when the change was done; and a byte on the progress
// pipe. A failure ends it with an exception, which the parent sees as a
// failed child.
//
// Between two changes it rests a few milliseconds, and at least four times
// as long as its last change took: a loaded machine stretches a
// replacement many times over, and a program that is busy most of the
// time would drop most of the store's changes.
[[noreturn]] void runOtherProgram(const std::string &notesPath, int stopFd, int progressFd,
                                  const std::string &logPath, unsigned seed)
{
    std::mt19937 rng(seed);
    std::ofstream log(logPath);
    std::int64_t lastTook = 0;
    for (int k = 1;; ++k) {
        struct pollfd stop = {stopFd, POLLIN, 0};
        const int rest = std::uniform_int_distribution<int>(4, 20)(rng) + static_cast<int>(4 * lastTook / 1000000);
        if (::poll(&stop, 1, rest) != 0)
            break;
        const bool rename = std::uniform_int_distribution<int>(0, 4)(rng) != 0;
        const std::int64_t began = now();
        if (rename) {
            // Whole notes only: a note caught in the middle of a write is
            // left out, as a careful tool would.
            const std::string bytes = readFileBytes(notesPath).value_or(std::string());
            std::string kept;
            for (std::size_t at = 0; at + kRecordLength <= bytes.size(); at += kRecordLength) {
                const std::string record = bytes.substr(at, kRecordLength);
                if (wholeSerial(record) >= 0)
                    kept += record;
            }
            kept += recordOf(kChildSerials + k);
            replaceByRename(notesPath, kept);
        } else {
            appendToFile(notesPath, recordOf(kChildSerials + k));
        }
        const std::int64_t done = now();
        lastTook = done - began;
        log << (rename ? 'R' : 'A') << ' ' << k << ' ' << began << ' ' << done << '\n';
        log.flush();
        const char changed = 1;
        if (::write(progressFd, &changed, 1) != 1)
            throw std::runtime_error("the progress pipe is closed");
    }
    log.close();
    ::_exit(0);
}

struct OtherChange {
    char kind;
    int note;
    std::int64_t began, done;
};

struct StoreChange {
    enum Kind { Add, Edit, Delete } kind;
    int id;
    int version; // written by an add or an edit
    std::int64_t began, ended;
    StoreErrc result;
};

// What the store's done changes leave for one note: absent, or present in
// a version.
using Expected = std::map<int, std::optional<int>>;

class OtherProgramStress : public ::testing::Test
{
protected:
    // The store's side, as the window acts: it looks at the file, picks a
    // note of its own there and changes it, with the record as it saw it.
    // It goes on past `operations` until the other program has made
    // kOtherChangesAtLeast changes (each a byte on `progressFd`), however
    // slow the machine makes it.
    void runStore(int operations, unsigned seed, int progressFd)
    {
        std::mt19937 rng(seed);
        int otherChanges = 0;
        for (int i = 0; i < operations || (otherChanges < kOtherChangesAtLeast && i < 20 * operations); ++i) {
            char progress[64];
            for (ssize_t got; (got = ::read(progressFd, progress, sizeof progress)) > 0;)
                otherChanges += static_cast<int>(got);
            ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 3000)(rng)));
            notes.followChanges();
            const int choice = std::uniform_int_distribution<int>(0, 9)(rng);
            int n = 0;
            std::string shown;
            if (choice >= 4)
                n = pickOwnNote(rng, &shown);
            if (n == 0) {
                add();
                continue;
            }
            const int serial = serialOfRecord(shown);
            const int id = (serial - kStoreSerials) / kVersions;
            // The user reads before acting: the other program may act meanwhile.
            ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 1000)(rng)));
            if (choice < 7 && lastVersion[id] + 1 < kVersions)
                edit(n, id, shown);
            else
                remove(n, id, shown);
        }
    }

    int pickOwnNote(std::mt19937 &rng, std::string *shown)
    {
        for (int attempt = 0; attempt < 20 && notes.count() > 0; ++attempt) {
            const int n = std::uniform_int_distribution<int>(1, notes.count())(rng);
            if (notes.readRecordBytes(n, shown))
                continue;
            const int serial = wholeSerial(*shown);
            if (isStoreSerial(serial))
                return n;
        }
        return 0;
    }

    void add()
    {
        const int id = ++lastId;
        StoreChange change{StoreChange::Add, id, 0, now(), 0, StoreErrc::None};
        change.result = notes.append(serialNote(storeSerial(id, 0))).code;
        finish(change);
    }

    void edit(int n, int id, const std::string &shown)
    {
        const int version = ++lastVersion[id];
        StoreChange change{StoreChange::Edit, id, version, now(), 0, StoreErrc::None};
        change.result = notes.write(n, serialNote(storeSerial(id, version)), shown).code;
        finish(change);
    }

    void remove(int n, int id, const std::string &shown)
    {
        StoreChange change{StoreChange::Delete, id, 0, now(), 0, StoreErrc::None};
        change.result = notes.remove(n, shown).code;
        notes.releaseReplacedFile();
        finish(change);
    }

    void finish(StoreChange change)
    {
        change.ended = now();
        if (change.result == StoreErrc::None)
            expected[change.id] = change.kind == StoreChange::Delete ? std::nullopt : std::optional<int>(change.version);
        else if (!expected.count(change.id))
            expected[change.id] = std::nullopt;
        changes.push_back(change);
    }

    // A replacement made from a read taken before the change was done,
    // coming after the change began, may drop it: the other program's loss.
    bool droppedByOtherProgram(int id) const
    {
        for (const StoreChange &change : changes) {
            if (change.id != id)
                continue;
            for (const OtherChange &other : others)
                if (other.kind == 'R' && other.began < change.ended && other.done > change.began)
                    return true;
        }
        return false;
    }

    bool overlapsA(StoreChange::Kind kind, const OtherChange &other) const
    {
        for (const StoreChange &change : changes)
            if (change.kind == kind && change.began < other.done && change.ended > other.began)
                return true;
        return false;
    }

    std::vector<OtherChange> readOtherLog(const std::string &path) const
    {
        std::vector<OtherChange> read;
        std::ifstream log(path);
        OtherChange change{};
        while (log >> change.kind >> change.note >> change.began >> change.done)
            read.push_back(change);
        return read;
    }

    TemporaryFolder folder{"stress"};
    NoteFile notes{folder.notesPath()};
    int lastId = 0;
    std::map<int, int> lastVersion;
    Expected expected;
    std::vector<StoreChange> changes;
    std::vector<OtherChange> others;
};

} // namespace

TEST_F(OtherProgramStress, NothingIsLostButWhatTheOtherProgramDrops)
{
    const int operations = static_cast<int>(environmentNumber("KODRELL_STRESS_OPERATIONS", 400));
    const unsigned seed = static_cast<unsigned>(environmentNumber("KODRELL_STRESS_SEED", 20261225));
    ASSERT_FALSE(notes.open());
    for (int i = 0; i < 5; ++i)
        add();

    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string logPath = folder.filePath("other-program.log");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::close(stop[1]);
        ::close(progress[0]);
        runOtherProgram(folder.notesPath(), stop[0], progress[1], logPath, seed + 1);
    }
    ::close(stop[0]);
    ::close(progress[1]);
    const std::int64_t began = now();
    runStore(operations, seed, progress[0]);
    const double seconds = static_cast<double>(now() - began) / 1e9;
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program failed: " << status;
    others = readOtherLog(logPath);

    // The file as it stands: whole notes, each at most once.
    const std::string file = readFileBytes(folder.notesPath()).value_or(std::string());
    EXPECT_EQ(file.size() % kRecordLength, 0u) << "the file ends in a partial record";
    std::map<int, int> copies;
    std::map<int, std::vector<int>> versionsOf;
    int torn = 0;
    for (std::size_t at = 0; at + kRecordLength <= file.size(); at += kRecordLength) {
        const int serial = wholeSerial(file.substr(at, kRecordLength));
        if (serial < 0) {
            ++torn;
            continue;
        }
        ++copies[serial];
        if (isStoreSerial(serial))
            versionsOf[(serial - kStoreSerials) / kVersions].push_back((serial - kStoreSerials) % kVersions);
    }
    EXPECT_EQ(torn, 0) << "notes that are not whole";
    for (const auto &[serial, count] : copies)
        EXPECT_EQ(count, 1) << "note " << serial << " is in the file " << count << " times";

    // One loss no look at the file can see coming is counted apart, and
    // must stay rare: an append by a program that opened the file before a
    // delete swapped the new copy in, and writes after: it goes into the
    // file taken out. An append whose write is under way at the instant
    // of an add's last look is never lost: the add is written behind it.
    int childMissing = 0;
    int lateAppends = 0;
    for (const OtherChange &other : others) {
        if (copies[kChildSerials + other.note] == 1)
            continue;
        if (other.kind == 'A' && overlapsA(StoreChange::Delete, other)) {
            ++lateAppends;
            continue;
        }
        ++childMissing;
        std::string during;
        for (const StoreChange &change : changes)
            if (change.began < other.done && change.ended > other.began)
                during += " " + std::string(change.kind == StoreChange::Add ? "add" : change.kind == StoreChange::Edit ? "edit" : "delete");
        ADD_FAILURE() << "the other program's " << (other.kind == 'R' ? "replacement" : "append") << " " << other.note
                      << " is not in the file; the store's changes meanwhile:" << during;
    }
    EXPECT_EQ(childMissing, 0) << "notes of the other program the store dropped";
    EXPECT_LE(lateAppends, 2) << "appends lost to the delete's swap are not rare";

    int dropped = 0;
    int lost = 0;
    for (const auto &[id, state] : expected) {
        const std::vector<int> &found = versionsOf[id];
        const bool asExpected = state ? found == std::vector<int>{*state} : found.empty();
        if (asExpected)
            continue;
        if (droppedByOtherProgram(id)) {
            ++dropped;
            continue;
        }
        ++lost;
        ADD_FAILURE() << "note " << id << ": expected " << (state ? "version " + std::to_string(*state) : "none")
                      << ", the file holds " << found.size() << " versions"
                      << (found.empty() ? "" : ", the first " + std::to_string(found.front()));
    }

    std::map<StoreErrc, int> results;
    std::map<StoreChange::Kind, int> done;
    for (const StoreChange &change : changes) {
        ++results[change.result];
        if (change.result == StoreErrc::None)
            ++done[change.kind];
    }
    int renames = 0;
    for (const OtherChange &other : others)
        renames += other.kind == 'R' ? 1 : 0;
    const int doneTotal = results[StoreErrc::None];
    std::cout << "[ stress ] " << seconds << " s: the store made " << changes.size() << " changes: "
              << done[StoreChange::Add] << " adds, " << done[StoreChange::Edit] << " edits, "
              << done[StoreChange::Delete] << " deletes done; refused: " << results[StoreErrc::Changed]
              << " (record changed), " << results[StoreErrc::Replaced] << " (file replaced meanwhile); "
              << changes.size() - doneTotal - results[StoreErrc::Changed] - results[StoreErrc::Replaced]
              << " other failures; read the file again " << notes.rereadCount() << " times. The other program "
              << renames << " replacements, " << others.size() - renames << " appends. Dropped by the other program: "
              << dropped << ", appends written into the file a delete took out: " << lateAppends
              << ", lost: " << lost
              << std::endl;
    EXPECT_EQ(changes.size() - doneTotal - results[StoreErrc::Changed] - results[StoreErrc::Replaced], 0u)
        << "changes that failed for another reason";
    EXPECT_LE(dropped * 5, doneTotal) << "the other program's loss is not rare";
    EXPECT_GT(others.size(), 20u) << "the other program hardly ran";
}
