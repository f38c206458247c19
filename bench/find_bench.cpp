// The speed and memory of finding notes by their text, on a file of 32767
// notes (331 MB), side by side with grep -F on the same file: a word the
// file does not hold, in either case and with case kept, warm page cache,
// medians of interleaved runs; the peak memory of a search in a child
// process against that child's idle size; and how long the find window's
// thread takes to handle a key press while its searches run (offscreen,
// in a child). Prints PASS or FAIL for each
// target and exits with 1 when one is missed.
//
//   kodrell_find_bench [--dir DIR] [--keep] [--seed N] [--only NAME,...]
//
// The file goes into a fresh directory under DIR (default: the directory of
// this program); --keep leaves it there. The options are those of the main
// benchmark, so that one command line serves both; --only picks measures of
// the main benchmark, and this one then does nothing.

#include "ChildModes.h"
#include "Fixture.h"
#include "Harness.h"
#include "NoteSearch.h"
#include "RecordFormat.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

constexpr int kRecords = RecordFormat::kMaxRecords;
constexpr double kMaxRatioToGrep = 1.5;
constexpr double kPeakMemoryMaxMiB = 16;
constexpr int kRounds = 9;
constexpr double kFrameSeconds = 1.0 / 60;
// A key press is handled in a few milliseconds: under a third of a frame.
constexpr double kKeyPressMaxFrames = 0.3;

const std::string kAbsentWord = "Winsock"; // in no note of the fixture, in either case
const std::string kCommonWord = "Sub";     // in nearly every note

struct Options {
    std::string baseDir;
    bool keep = false;
    unsigned seed = 20240601;
    bool run = true;
};

Options parseOptions(int argc, char **argv)
{
    const CommonOptions common =
        parseCommonOptions(argc, argv, "kodrell_find_bench [--dir DIR] [--keep] [--seed N] [--only NAME,...]");
    Options options;
    options.baseDir = common.baseDir;
    options.keep = common.keep;
    options.seed = common.seed;
    options.run = !common.only; // --only picks measures of the main benchmark
    if (options.baseDir.empty())
        options.baseDir = std::filesystem::path(selfPath()).parent_path().string();
    return options;
}

void progress(const std::string &what)
{
    std::fprintf(stderr, "[find bench] %s\n", what.c_str());
}

struct SearchRun {
    int found = 0;
    StoreError error;
};

SearchRun search(const std::string &path, const std::string &word, bool caseSensitive)
{
    SearchRun run;
    const std::atomic<bool> cancel{false};
    const NoteMatcher matcher(word, caseSensitive);
    const NoteSearch::Outcome outcome =
        NoteSearch::searchFile(path, matcher, cancel, [&run](const std::vector<FoundNote> &batch) {
            run.found += static_cast<int>(batch.size());
        });
    run.error = outcome.error;
    return run;
}

long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// In the child: the peak resident size before and after one search, run on
// a worker thread as the find window runs it, and the time it took.
int runSearchChild(const std::string &path, const std::string &word)
{
    const long idle = statusKiB("VmHWM");
    SearchRun run;
    const double seconds = timeOnce([&] {
        std::thread worker([&] { run = search(path, word, false); });
        worker.join();
    });
    std::printf("%ld %ld %.6f %d\n", idle, statusKiB("VmHWM"), seconds, run.found);
    return run.error ? 1 : 0;
}

std::string findGrep()
{
    for (const char *candidate : {"/usr/bin/grep", "/bin/grep"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    throw std::runtime_error("grep not found");
}

class Workspace
{
public:
    explicit Workspace(const Options &options)
        : m_keep(options.keep)
    {
        std::string pattern = options.baseDir + "/kodrell-find-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a directory in " + options.baseDir);
        m_root = pattern;
    }
    ~Workspace()
    {
        if (!m_keep)
            std::filesystem::remove_all(m_root);
    }
    std::string file(const std::string &name) const { return m_root + "/" + name; }
    const std::string &root() const { return m_root; }

private:
    std::string m_root;
    bool m_keep;
};

struct Row {
    std::string measure;
    std::string word;     // UTF-8, for the search
    std::string grepWord; // code page 936 bytes, for grep
    bool caseSensitive;
    std::optional<double> maxRatio;
};

int runBenchmark(const Options &options)
{
    if (!options.run)
        return 0;
    ::setenv("LC_ALL", "C", 1);                  // for grep
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // for the typing child
    Workspace ws(options);
    const std::string path = ws.file("Function.ddt");
    const std::string log = ws.file("children.log");
    progress("writing " + std::to_string(kRecords) + " notes");
    std::mt19937 rng(options.seed);
    writeNoteFile(path, kRecords, rng);
    const std::string grep = findGrep();

    const std::string absentChinese = "蓝牙";
    const std::vector<Row> rows = {
        {"find a missing word, either case", kAbsentWord, kAbsentWord, false, kMaxRatioToGrep},
        {"find a missing word, case kept", kAbsentWord, kAbsentWord, true, kMaxRatioToGrep},
        {"find a word in most notes, either case", kCommonWord, kCommonWord, false, std::nullopt},
        {"find missing Chinese, case kept", absentChinese,
         RecordFormat::encodeField(absentChinese, static_cast<int>(RecordFormat::ansiLength(absentChinese))), true,
         std::nullopt},
    };

    ResultTable table;
    std::vector<std::string> notes;
    for (const Row &row : rows) {
        progress(row.measure);
        std::vector<std::string> grepArgs = {grep, "-c", "-F"};
        if (!row.caseSensitive)
            grepArgs.push_back("-i");
        grepArgs.push_back(row.grepWord);
        grepArgs.push_back(path);
        int found = 0;
        std::string grepCount;
        Sampler ours = [&](std::vector<double> &samples) {
            samples.push_back(timeOnce([&] {
                const SearchRun run = search(path, row.word, row.caseSensitive);
                if (run.error)
                    throw std::runtime_error("search failed: " + std::string(std::strerror(run.error.sysErrno)));
                found = run.found;
            }));
        };
        Sampler theirs = [&](std::vector<double> &samples) {
            const ChildRun run = runChild(grepArgs, log);
            grepCount = run.output.substr(0, run.output.find('\n'));
            samples.push_back(run.seconds);
        };
        std::vector<double> warm;
        ours(warm); // page cache and the character table
        theirs(warm);
        const auto samples = interleaved({ours, theirs}, kRounds);
        std::string reference = "grep -c -F";
        if (!row.caseSensitive)
            reference += " -i";
        table.addRatio(row.measure, kRecords, median(samples[0]), reference, median(samples[1]), row.maxRatio);
        notes.push_back("  " + row.measure + ": " + std::to_string(found) + " notes found, grep counts " + grepCount
                        + " lines");
    }

    progress("peak memory");
    const ChildRun child = runChild({selfPath(), "--search-child", path, kAbsentWord}, log);
    long idleKiB = 0;
    long peakKiB = 0;
    double childSeconds = 0;
    int childFound = 0;
    std::istringstream(child.output) >> idleKiB >> peakKiB >> childSeconds >> childFound;
    if (child.exitCode != 0 || peakKiB <= 0)
        throw std::runtime_error("the search child failed, see " + log);
    table.addDifferenceMiB("peak memory of a search", kRecords, peakKiB / 1024.0, "idle", idleKiB / 1024.0,
                           kPeakMemoryMaxMiB);
    notes.push_back("  first search in a fresh process (character table built on the way): "
                    + formatSeconds(childSeconds));

    progress("typing in the find window");
    const ChildRun typing = runChild({selfPath(), "--child", kTypingChild, ws.root()}, log);
    int keys = 0;
    double medianKey = 0;
    double slowestKey = 0;
    double longestEvent = 0;
    if (typing.exitCode != 0
        || std::sscanf(typing.output.c_str(), "keys=%d median=%lf slowest=%lf event=%lf", &keys, &medianKey,
                       &slowestKey, &longestEvent)
            != 4)
        throw std::runtime_error("the typing child failed, see " + log);
    const std::string frame = "a frame at 60 Hz";
    table.addRatio("a key press in the find window during a search, median", kRecords, medianKey, frame, kFrameSeconds,
                   kKeyPressMaxFrames);
    table.addRatio("a key press in the find window during a search, slowest", kRecords, slowestKey, frame,
                   kFrameSeconds, kKeyPressMaxFrames);
    table.addRatio("longest event on the window's thread while typing", kRecords, longestEvent, frame, kFrameSeconds,
                   std::nullopt);
    notes.push_back("  typing: " + std::to_string(keys)
                    + " key presses 40 ms apart, \"Sub\" and \"Winsock\" typed "
                      "and taken back, each landing on the search of the key before");

    std::printf("Kodrell find benchmark: warm page cache, medians of %d interleaved runs; grep with LC_ALL=C as a "
                "child process, the search in this process.\nFile %s\n\n",
                kRounds, path.c_str());
    table.print();
    for (const std::string &note : notes)
        std::printf("%s\n", note.c_str());
    return table.anyFailed() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--search-child")
        return runSearchChild(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--child")
        return runChildMode(argv[2], argv[3], argc, argv);
    try {
        return runBenchmark(parseOptions(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kodrell_find_bench: %s\n", e.what());
        return 2;
    }
}
