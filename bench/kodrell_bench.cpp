// Kodrell's performance benchmark. It makes note files of 1, 1000, 10000
// and 32767 records and measures, in one run, each figure side by side with
// its reference: start-up, peak memory, the cost of the yields during the
// title fill, a double click (one record read), an edit, an add and a
// delete. It prints each ratio with PASS or FAIL against its target and
// exits with 1 when any target is missed.
//
//   kodrell_bench [--dir DIR] [--keep] [--seed N] [--only NAME,...]
//
// The files go into a fresh directory under DIR (default: the directory of
// this program), on the disk being measured; --keep leaves them there.
// --only runs some of the measures (startup, fill, read, edit, add,
// append-floor, delete, cold).

#include "ChildModes.h"
#include "FileOps.h"
#include "Fixture.h"
#include "Harness.h"
#include "NoteFile.h"
#include "RecordFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

constexpr int kLargest = RecordFormat::kMaxRecords;
const std::vector<int> kSizes = {1, 1000, 10000, kLargest};

// Targets, as ratios to the reference measured in the same run.
constexpr double kStartupMaxRatio = 1.5;
constexpr double kDeleteMaxRatio = 1.2;
constexpr double kWriteMaxRatio = 1.1;
constexpr double kReadMaxRatio = 1.5;
constexpr double kYieldMaxRatio = 1.05;
constexpr double kPeakMemoryMaxMiB = 16;

struct Options {
    std::string baseDir;
    bool keep = false;
    unsigned seed = 20240601;
    std::set<std::string> only; // names of the measures to run; empty: all
};

void progress(const std::string &what)
{
    std::fprintf(stderr, "[bench] %s\n", what.c_str());
}

int middle(int records)
{
    return (records + 1) / 2;
}

std::optional<double> targetAtLargest(int records, double target)
{
    return records == kLargest ? std::optional<double>(target) : std::nullopt;
}

void check(const StoreError &error, const std::string &what)
{
    if (error)
        throw std::runtime_error(what + " failed on " + error.path + ": " + std::strerror(error.sysErrno));
}

// The scratch directory with one notes file per size.
class Workspace
{
public:
    explicit Workspace(const Options &options)
        : m_keep(options.keep)
    {
        std::string pattern = FileOps::pathInDirectory(options.baseDir, "kodrell-bench-XXXXXX");
        if (!::mkdtemp(&pattern[0]))
            throw std::runtime_error("cannot create a directory under " + options.baseDir + ": "
                                     + std::strerror(errno));
        m_root = pattern;
        m_log = FileOps::pathInDirectory(m_root, "children.log");
    }
    ~Workspace()
    {
        if (m_keep)
            progress("files kept in " + m_root);
        else
            std::filesystem::remove_all(m_root);
    }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    void makeFiles(std::mt19937 &rng)
    {
        for (int records : kSizes) {
            std::filesystem::create_directory(dirOf(records));
            progress("writing " + std::to_string(records) + " records");
            writeNoteFile(dataOf(records), records, rng);
        }
    }

    std::string dirOf(int records) const { return FileOps::pathInDirectory(m_root, std::to_string(records)); }
    std::string dataOf(int records) const { return FileOps::pathInDirectory(dirOf(records), NoteFile::kNotesName); }
    const std::string &root() const { return m_root; }
    const std::string &log() const { return m_log; }

private:
    std::string m_root;
    std::string m_log;
    bool m_keep;
};

void openStore(NoteFile &notes, int records)
{
    check(notes.open(), "opening");
    if (notes.count() != records)
        throw std::runtime_error(notes.path() + " holds " + std::to_string(notes.count()) + " records");
}

// --- child processes -------------------------------------------------------

struct ChildReport {
    ChildRun run;
    int items = -1;
    double seconds = 0;      // as the child timed itself, when it does
    double yieldSeconds = 0; // of those, the time its yields took
    int passes = 0;          // passes through the event loop in its yields
};

// The end of what the children wrote to stderr, for an error message: the
// log goes with the scratch directory.
std::string logTail(const std::string &path)
{
    std::ifstream log(path);
    std::stringstream text;
    text << log.rdbuf();
    const std::string all = text.str();
    constexpr std::size_t kTail = 2000;
    return all.size() > kTail ? all.substr(all.size() - kTail) : all;
}

ChildReport runChildIn(const Workspace &ws, const char *mode, int records)
{
    ChildReport report;
    report.run = runChild({selfPath(), "--child", mode, ws.dirOf(records)}, ws.log());
    std::sscanf(report.run.output.c_str(), "items=%d seconds=%lf yields=%lf passes=%d", &report.items, &report.seconds,
                &report.yieldSeconds, &report.passes);
    if (report.run.exitCode != 0 || report.items != records)
        throw std::runtime_error(std::string("child '") + mode + "' on " + std::to_string(records)
                                 + " records failed (exit " + std::to_string(report.run.exitCode) + ", items "
                                 + std::to_string(report.items) + "); it wrote:\n" + logTail(ws.log()));
    return report;
}

struct StartupSamples {
    std::map<int, std::vector<double>> seconds;
    std::map<int, std::vector<double>> peakMiB;
};

StartupSamples sampleStartups(const Workspace &ws, int rounds, const std::function<void(int)> &beforeEach)
{
    StartupSamples samples;
    std::vector<Sampler> samplers;
    for (int records : kSizes) {
        samplers.push_back([&ws, &samples, records, beforeEach](std::vector<double> &out) {
            if (beforeEach)
                beforeEach(records);
            const ChildReport report = runChildIn(ws, kStartupChild, records);
            out.push_back(report.run.seconds);
            samples.peakMiB[records].push_back(report.run.peakRssKiB / 1024.0);
        });
    }
    const auto results = interleaved(samplers, rounds);
    for (std::size_t i = 0; i < kSizes.size(); ++i)
        samples.seconds[kSizes[i]] = results[i];
    return samples;
}

void measureStartup(const Workspace &ws, ResultTable &table, const Note &)
{
    progress("start-up, warm page cache");
    sampleStartups(ws, 2, nullptr); // warm the caches; not counted
    const StartupSamples samples = sampleStartups(ws, 11, nullptr);
    const double oneRecord = median(samples.seconds.at(1));
    for (int records : kSizes) {
        if (records != 1)
            table.addRatio("start-up to list painted", records, median(samples.seconds.at(records)), "1 record",
                           oneRecord, targetAtLargest(records, kStartupMaxRatio));
    }
    const double oneRecordMiB = median(samples.peakMiB.at(1));
    for (int records : kSizes) {
        if (records != 1)
            table.addDifferenceMiB("peak memory at start-up", records, median(samples.peakMiB.at(records)), "1 record",
                                   oneRecordMiB, targetAtLargest(records, kPeakMemoryMaxMiB));
    }
}

// --- cold cache ------------------------------------------------------------

bool dropAllCaches()
{
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool dropped = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return dropped;
}

// Share of the file's pages that are in the page cache.
double cachedShare(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    const std::size_t length = static_cast<std::size_t>(st.st_size);
    void *map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return 1;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((length + page - 1) / page);
    double share = 1;
    if (::mincore(map, length, resident.data()) == 0) {
        std::size_t cached = 0;
        for (unsigned char r : resident)
            cached += r & 1;
        share = static_cast<double>(cached) / static_cast<double>(resident.size());
    }
    ::munmap(map, length);
    return share;
}

// Drops the notes file's clean pages from the page cache; the program and
// its libraries stay cached.
void evictFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void addColdRows(ResultTable &table, const StartupSamples &samples, const std::string &measure)
{
    const double oneRecord = median(samples.seconds.at(1));
    for (int records : kSizes) {
        if (records != 1)
            table.addRatio(measure, records, median(samples.seconds.at(records)), "1 record, same cache state",
                           oneRecord, std::nullopt);
    }
}

void measureColdStartup(const Workspace &ws, ResultTable &table, const Note &)
{
    progress("start-up, cold cache");
    if (dropAllCaches()) {
        const StartupSamples samples = sampleStartups(ws, 3, [](int) { dropAllCaches(); });
        addColdRows(table, samples, "start-up, page cache dropped");
    } else {
        table.addNote("cold cache: not measured (/proc/sys/vm/drop_caches cannot be written here)");
    }

    evictFile(ws.dataOf(kLargest));
    if (cachedShare(ws.dataOf(kLargest)) > 0.05) {
        table.addNote("notes file out of the page cache: not measured (its pages cannot be evicted here)");
        return;
    }
    progress("start-up, notes file evicted from the page cache");
    const StartupSamples samples = sampleStartups(ws, 5, [&ws](int records) { evictFile(ws.dataOf(records)); });
    addColdRows(table, samples, "start-up, notes file not cached");
}

// --- the yields of the fill ------------------------------------------------

// The main window's own fill, timed in a child that also adds up what its
// yields cost (the events they handle and their passes through the event
// loop): what the fill would take without them is the difference.
void measureFillYields(const Workspace &ws, ResultTable &table, const Note &)
{
    progress("title fill and its yields");
    std::vector<double> fill;
    std::vector<double> withoutYields;
    std::vector<double> passes;
    const std::vector<Sampler> samplers = {[&](std::vector<double> &) {
        const ChildReport report = runChildIn(ws, kFillChild, kLargest);
        fill.push_back(report.seconds);
        withoutYields.push_back(report.seconds - report.yieldSeconds);
        passes.push_back(report.passes);
    }};
    interleaved(samplers, 1); // warm-up
    fill.clear();
    withoutYields.clear();
    passes.clear();
    interleaved(samplers, 9);
    table.addRatio("title fill, its yields included", kLargest, median(fill), "same fill less its yields",
                   median(withoutYields), kYieldMaxRatio);
    table.addNote("title fill at " + std::to_string(kLargest)
                  + " records: " + std::to_string(static_cast<int>(median(passes))) + " passes through the event loop");
}

// --- store operations ------------------------------------------------------

using StoreStep = std::function<double(NoteFile &notes, int records)>;

// Median time of `step` at each size, taken in interleaved blocks of
// `perBlock` steps with a store opened on that size's file.
std::map<int, double> medianPerSize(const Workspace &ws, int rounds, int perBlock, const StoreStep &step)
{
    std::vector<Sampler> samplers;
    for (int records : kSizes) {
        samplers.push_back([&ws, records, perBlock, &step](std::vector<double> &out) {
            NoteFile notes(ws.dataOf(records));
            openStore(notes, records);
            for (int i = 0; i < perBlock; ++i)
                out.push_back(step(notes, records));
        });
    }
    interleaved(samplers, 1); // warm-up
    const auto samples = interleaved(samplers, rounds);
    std::map<int, double> medians;
    for (std::size_t i = 0; i < kSizes.size(); ++i)
        medians[kSizes[i]] = median(samples[i]);
    return medians;
}

void addRowsAgainstOneRecord(ResultTable &table, const std::string &measure, const std::map<int, double> &medians,
                             double target)
{
    for (int records : kSizes) {
        if (records != 1)
            table.addRatio(measure, records, medians.at(records), "1 record", medians.at(1),
                           targetAtLargest(records, target));
    }
}

void measureReadRecord(const Workspace &ws, ResultTable &table, const Note &)
{
    progress("double click: one record read");
    const auto medians = medianPerSize(ws, 10, 200, [](NoteFile &notes, int records) {
        Note note;
        return timeOnce([&] { check(notes.read(middle(records), &note), "reading a record"); });
    });
    addRowsAgainstOneRecord(table, "double click (read one record)", medians, kReadMaxRatio);
}

void measureEdit(const Workspace &ws, ResultTable &table, const Note &note)
{
    progress("edit: one record written and flushed");
    const auto medians = medianPerSize(ws, 20, 5, [&note](NoteFile &notes, int records) {
        return timeOnce([&] { check(notes.write(middle(records), note), "writing a record"); });
    });
    addRowsAgainstOneRecord(table, "edit (write one record)", medians, kWriteMaxRatio);
}

// Closes the store and cuts its file to one record less than `records`,
// so that an append makes its last record anew.
void dropLastRecord(const Workspace &ws, NoteFile &notes, int records)
{
    notes.close();
    if (::truncate(ws.dataOf(records).c_str(), RecordFormat::recordOffset(records)) != 0)
        throw std::runtime_error("cannot cut " + ws.dataOf(records));
}

void measureAdd(const Workspace &ws, ResultTable &table, const Note &note)
{
    progress("add: one record appended and flushed");
    const auto medians = medianPerSize(ws, 20, 5, [&ws, &note](NoteFile &notes, int records) {
        dropLastRecord(ws, notes, records);
        check(notes.open(), "reopening");
        return timeOnce([&] { check(notes.append(note), "appending a record"); });
    });
    addRowsAgainstOneRecord(table, "add (append one record)", medians, kWriteMaxRatio);
}

// What the file system alone asks for the same append: one write of a
// record at the end of the file and one fsync, no store code. Where the
// add misses its target, this shows whether the file system does too.
void measureAppendFloor(const Workspace &ws, ResultTable &table, const Note &)
{
    progress("append floor: pwrite + fsync");
    const std::string record(RecordFormat::kRecordLength, ' ');
    const auto medians = medianPerSize(ws, 20, 5, [&ws, &record](NoteFile &notes, int records) {
        dropLastRecord(ws, notes, records);
        const int fd = ::open(ws.dataOf(records).c_str(), O_RDWR | O_CLOEXEC);
        const off_t end = RecordFormat::recordOffset(records);
        bool written = false;
        const double seconds = timeOnce([&] {
            written = ::pwrite(fd, record.data(), record.size(), end) == static_cast<ssize_t>(record.size())
                && ::fsync(fd) == 0;
        });
        ::close(fd);
        if (!written)
            throw std::runtime_error("cannot append to " + ws.dataOf(records));
        return seconds;
    });
    for (int records : kSizes) {
        if (records != 1)
            table.addRatio("append floor (pwrite + fsync)", records, medians.at(records), "1 record", medians.at(1),
                           std::nullopt);
    }
}

// A delete of the middle record, then an untimed append that brings the
// file back to its size for the next round.
double timeDelete(const Workspace &ws, int records, const Note &note)
{
    ::sync();
    NoteFile notes(ws.dataOf(records));
    openStore(notes, records);
    const double seconds = timeOnce([&] { check(notes.remove(middle(records)), "deleting a record"); });
    check(notes.append(note), "appending a record");
    return seconds;
}

// The reference: the whole file copied, flushed, and the old one removed.
double timeCopySyncRemove(const Workspace &ws, int records)
{
    ::sync();
    const std::string data = ws.dataOf(records);
    const std::string copy = FileOps::pathInDirectory(ws.dirOf(records), "copy.ddt");
    const double seconds = timeOnce([&] {
        if (runShell("cp -- \"$1\" \"$2\" && sync && rm -- \"$1\"", {data, copy}) != 0)
            throw std::runtime_error("cp, sync or rm failed on " + data);
    });
    if (::rename(copy.c_str(), data.c_str()) != 0)
        throw std::runtime_error("cannot put " + data + " back");
    return seconds;
}

void measureDelete(const Workspace &ws, ResultTable &table, const Note &note)
{
    progress("delete of a middle record vs cp + sync + rm");
    for (int records : {10000, kLargest}) {
        const std::vector<Sampler> samplers = {
            [&](std::vector<double> &out) { out.push_back(timeDelete(ws, records, note)); },
            [&](std::vector<double> &out) { out.push_back(timeCopySyncRemove(ws, records)); },
        };
        interleaved(samplers, 1); // warm-up
        const auto samples = interleaved(samplers, 5);
        table.addRatio("delete a middle record", records, median(samples[0]), "cp + sync + rm of the file",
                       median(samples[1]), targetAtLargest(records, kDeleteMaxRatio));
    }
}

// --- main ------------------------------------------------------------------

struct Measure {
    const char *name;
    void (*run)(const Workspace &ws, ResultTable &table, const Note &note);
};

// Run in this order: the cold start empties the page cache of the whole
// machine, which slows every flush for a while after, so it comes last.
// clang-format off
const Measure kMeasures[] = {
    {"startup", measureStartup},
    {"fill", measureFillYields},
    {"read", measureReadRecord},
    {"edit", measureEdit},
    {"add", measureAdd},
    {"append-floor", measureAppendFloor},
    {"delete", measureDelete},
    {"cold", measureColdStartup},
};
// clang-format on

std::string measureNames()
{
    std::string names;
    for (const Measure &measure : kMeasures)
        names += std::string(names.empty() ? "" : ",") + measure.name;
    return names;
}

std::set<std::string> parseOnly(const std::string &list)
{
    std::set<std::string> names;
    std::stringstream items(list);
    for (std::string name; std::getline(items, name, ',');) {
        if (std::none_of(std::begin(kMeasures), std::end(kMeasures),
                         [&name](const Measure &m) { return name == m.name; }))
            throw std::runtime_error("unknown measure '" + name + "'; known: " + measureNames());
        names.insert(name);
    }
    return names;
}

Options parseOptions(int argc, char **argv)
{
    const CommonOptions common =
        parseCommonOptions(argc, argv, "kodrell_bench [--dir DIR] [--keep] [--seed N] [--only " + measureNames() + "]");
    Options options;
    options.baseDir = common.baseDir.empty() ? programDirectory() : common.baseDir;
    options.keep = common.keep;
    options.seed = common.seed;
    if (common.only)
        options.only = parseOnly(*common.only);
    return options;
}

void printHeader(const Workspace &ws)
{
    std::printf("Kodrell benchmark: warm page cache unless stated, offscreen platform, medians of interleaved "
                "runs; every ratio is against a reference measured in this run.\n");
    std::printf("Files in %s\n\n", ws.root().c_str());
}

void printMethod()
{
    std::printf("\nHow: start-up is a child process timed from its spawn to its exit right after the list's "
                "first paint; peak memory is that child's peak resident set. The yield figure times the main "
                "window's own fill in a child, while the splash is up, less what makes the splash appear, and "
                "subtracts the time of its yields: the events they handled plus, per pass through the event "
                "loop, the cost of an idle pass. Store "
                "figures are medians of single operations on files of each size; an add cuts the file by one "
                "record first, untimed.\n");
}

int runBenchmark(const Options &options)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // for the children
    Workspace ws(options);
    std::mt19937 rng(options.seed);
    ws.makeFiles(rng);
    const Note note = randomNote(rng);

    ResultTable table;
    for (const Measure &measure : kMeasures) {
        if (options.only.empty() || options.only.count(measure.name))
            measure.run(ws, table, note);
    }

    printHeader(ws);
    table.print();
    printMethod();
    return table.anyFailed() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--child")
        return runChildMode(argv[2], argv[3], argc, argv);
    try {
        return runBenchmark(parseOptions(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kodrell_bench: %s\n", e.what());
        return 2;
    }
}
