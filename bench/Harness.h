// A small measuring harness: medians of interleaved samples, timed child
// processes and the table of ratios against their targets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// Times one call of `work`, in seconds.
double timeOnce(const std::function<void()> &work);

double median(std::vector<double> values);

// Takes samples in rounds, one turn of every sampler per round, so that a
// drift of the machine's speed falls on all of them alike. Each sampler
// appends one or more samples to the vector it is given.
using Sampler = std::function<void(std::vector<double> &samples)>;
std::vector<std::vector<double>> interleaved(const std::vector<Sampler> &samplers, int rounds);

struct ChildRun {
    double seconds = 0;  // from just before the spawn to the reaped exit
    long peakRssKiB = 0; // the child's peak resident set
    int exitCode = -1;
    std::string output; // what it wrote to stdout
};

// Runs argv[0] with the given arguments, stdout captured, stderr appended
// to `logPath`. Throws when the child cannot be started.
ChildRun runChild(const std::vector<std::string> &argv, const std::string &logPath);

// Runs `/bin/sh -c script sh args...`; returns the exit code.
int runShell(const std::string &script, const std::vector<std::string> &args);

// Path of this executable.
std::string selfPath();

std::string formatSeconds(double seconds);
std::string formatMiB(double mib);

// One line of the result table.
struct Result {
    std::string measure;
    int records = 0;
    std::string value;
    std::string reference; // what the value is compared with
    std::string refValue;
    std::string comparison; // the ratio or difference
    std::string target;     // empty: shown for information
    bool pass = true;
};

class ResultTable
{
public:
    // value / ref, checked against maxRatio when given.
    void addRatio(const std::string &measure, int records, double value, const std::string &reference, double ref,
                  std::optional<double> maxRatio, const std::function<std::string(double)> &format = formatSeconds);
    // value - ref in MiB, checked against maxMiB when given.
    void addDifferenceMiB(const std::string &measure, int records, double valueMiB, const std::string &reference,
                          double refMiB, std::optional<double> maxMiB);
    void addNote(const std::string &note);

    void print() const;
    bool anyFailed() const;

private:
    std::vector<Result> m_results;
    std::vector<std::string> m_notes;
};

// The arguments every benchmark takes: --dir DIR (where its files go),
// --keep, --seed N and --only LIST (measures to run, as the benchmark
// names them).
struct CommonOptions {
    std::string baseDir; // empty when not given
    bool keep = false;
    unsigned seed = 20240601;
    std::optional<std::string> only;
};

// Throws std::runtime_error with `usage` on an argument it does not know.
CommonOptions parseCommonOptions(int argc, char **argv, const std::string &usage);

} // namespace bench
