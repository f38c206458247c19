/*
 * Times work in this process and in spawned children, and turns the figures into a table of
 * verdicts. Samplers fill one vector each, which median() reduces to a single value. The table
 * stores its rows already formatted, with pass or fail decided on the unrounded numbers when a row
 * is added, so printing only lays out text. Processes are started with posix_spawn and waited for
 * before the call returns.
 */
#include "Harness.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment as an argument; passing this one lets children inherit the
// benchmark's own.
extern char **environ;

namespace bench {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double timeOnce(const std::function<void()> &work)
{
    const Clock::time_point start = Clock::now();
    work();
    return secondsSince(start);
}

// Works on its own copy, since nth_element reorders the values. For {4, 1, 3, 2}, mid is 2 and the
// upper middle value is 3; the largest of those before it is 2, so the result is 2.5. An empty
// list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1)
        return upper;
    // nth_element leaves nothing greater than values[mid] in front of it, so the maximum of that
    // part is the lower middle value.
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

std::vector<std::vector<double>> interleaved(const std::vector<Sampler> &samplers, int rounds)
{
    std::vector<std::vector<double>> samples(samplers.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < samplers.size(); ++i)
            samplers[i](samples[i]);
    return samples;
}

namespace {

// The pointers borrow the strings' memory: `argv` must outlive them and stay unchanged. The
// closing null marks the end of the list for posix_spawn.
std::vector<char *> argvPointers(const std::vector<std::string> &argv)
{
    std::vector<char *> pointers;
    for (const std::string &arg : argv)
        pointers.push_back(const_cast<char *>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// A read error other than an interruption ends the text just as end of file does, and what was
// read so far is returned.
std::string readToEnd(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return text;
        text.append(buf, static_cast<std::size_t>(r));
    }
}

// Follows the shell's convention for a child killed by a signal: signal 9 gives 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Display width of UTF-8 text whose characters are all one column wide.
std::size_t columns(const std::string &text)
{
    // Counts the bytes that do not continue a UTF-8 character (10xxxxxx). "µs" is three bytes but
    // two columns.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(const std::string &text, std::size_t width)
{
    // The comparison comes first because the subtraction is unsigned and would wrap for text wider
    // than `width`.
    return text + std::string(width > columns(text) ? width - columns(text) : 0, ' ');
}

std::string fixed(double value, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

} // namespace

ChildRun runChild(const std::vector<std::string> &argv, const std::string &logPath)
{
    int out[2];
    // Both ends close on exec, but the copy that dup2 places on stdout does not, so the child
    // holds the pipe through stdout alone.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char *> args = argvPointers(argv);

    ChildRun run;
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so the message is built from `spawned` and not
    // from errno.
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    // Must come before the wait: a child that fills the pipe blocks until someone reads it and
    // would never exit. Our write end has to be closed by now too, or the read would never reach
    // end of file.
    run.output = readToEnd(out[0]);
    ::close(out[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of the child it reaps, so an earlier, larger child does not affect
    // the peak. Linux gives ru_maxrss in KiB.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    run.seconds = secondsSince(start);
    run.peakRssKiB = usage.ru_maxrss;
    run.exitCode = exitCodeOf(status);
    return run;
}

int runShell(const std::string &script, const std::vector<std::string> &args)
{
    // The extra "sh" becomes $0, so that the caller's first argument is $1 in the script.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers = argvPointers(argv);
    pid_t pid = 0;
    // A shell that cannot be started gives 127, the code shells use for a command not found, so
    // callers need only test for nonzero.
    if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
        return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return exitCodeOf(status);
}

std::string selfPath()
{
    char buf[PATH_MAX];
    // readlink adds no terminating null; the string is built from the returned length.
    const ssize_t r = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (r <= 0)
        throw std::runtime_error("cannot find this program's path");
    return std::string(buf, static_cast<std::size_t>(r));
}

std::string formatSeconds(double seconds)
{
    if (seconds >= 1)
        return fixed(seconds, 2) + " s";
    // From 0.1 s up the decimals are dropped: 0.25 gives "250 ms", 0.0123 gives "12.3 ms".
    if (seconds >= 1e-3)
        return fixed(seconds * 1e3, seconds >= 0.1 ? 0 : 1) + " ms";
    return fixed(seconds * 1e6, 1) + " µs";
}

std::string formatMiB(double mib)
{
    return fixed(mib, 1) + " MiB";
}

void ResultTable::addRatio(const std::string &measure, int records, double value, const std::string &reference,
                           double ref, std::optional<double> maxRatio, const std::function<std::string(double)> &format)
{
    Result r;
    r.measure = measure;
    r.records = records;
    r.value = format(value);
    r.reference = reference;
    r.refValue = format(ref);
    // A reference of 0 yields a ratio of 0, which would meet any limit; the pass test therefore
    // also requires ref > 0. With value 3, ref 2 and a limit of 1.5, the row shows "1.50×" and
    // passes.
    const double ratio = ref > 0 ? value / ref : 0;
    r.comparison = fixed(ratio, 2) + "×";
    if (maxRatio) {
        r.target = "≤ " + fixed(*maxRatio, 2) + "×";
        r.pass = ref > 0 && ratio <= *maxRatio;
    }
    m_results.push_back(r);
}

void ResultTable::addDifferenceMiB(const std::string &measure, int records, double valueMiB,
                                   const std::string &reference, double refMiB, std::optional<double> maxMiB)
{
    Result r;
    r.measure = measure;
    r.records = records;
    r.value = formatMiB(valueMiB);
    r.reference = reference;
    r.refValue = formatMiB(refMiB);
    const double difference = valueMiB - refMiB;
    // A negative number brings its own minus sign, so only the plus is added: 12.5 against 10
    // shows "+2.5 MiB".
    r.comparison = (difference >= 0 ? "+" : "") + formatMiB(difference);
    if (maxMiB) {
        r.target = "≤ +" + formatMiB(*maxMiB);
        r.pass = difference <= *maxMiB;
    }
    m_results.push_back(r);
}

void ResultTable::addNote(const std::string &note)
{
    m_notes.push_back(note);
}

void ResultTable::print() const
{
    const std::vector<std::string> header = {"measure",   "records", "value",  "reference",
                                             "ref value", "ratio",   "target", "result"};
    std::vector<std::vector<std::string>> lines = {header};
    for (const Result &r : m_results) {
        const std::string verdict = r.target.empty() ? "info" : (r.pass ? "PASS" : "FAIL");
        lines.push_back({r.measure, std::to_string(r.records), r.value, r.reference, r.refValue, r.comparison,
                         r.target.empty() ? "-" : r.target, verdict});
    }
    // Widths are counted in columns, not bytes, so that "×", "≤" and "µ" do not push later cells
    // out of line.
    std::vector<std::size_t> widths(header.size(), 0);
    for (const auto &line : lines)
        for (std::size_t c = 0; c < line.size(); ++c)
            widths[c] = std::max(widths[c], columns(line[c]));
    for (const auto &line : lines) {
        std::string text;
        // Cells get two spaces beyond their column's widest text, except the last, whose width of
        // 0 avoids trailing blanks.
        for (std::size_t c = 0; c < line.size(); ++c)
            text += padded(line[c], c + 1 < line.size() ? widths[c] + 2 : 0);
        std::printf("%s\n", text.c_str());
    }
    for (const std::string &note : m_notes)
        std::printf("%s\n", note.c_str());
    std::fflush(stdout);
}

bool ResultTable::anyFailed() const
{
    // Rows without a target are informational and cannot fail the run.
    return std::any_of(m_results.begin(), m_results.end(),
                       [](const Result &r) { return !r.target.empty() && !r.pass; });
}

// An option missing its value ends in the usage error, like an unknown one. A seed that is not a
// number reads as 0.
CommonOptions parseCommonOptions(int argc, char **argv, const std::string &usage)
{
    CommonOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc)
            options.baseDir = argv[++i];
        else if (arg == "--keep")
            options.keep = true;
        else if (arg == "--seed" && i + 1 < argc)
            options.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--only" && i + 1 < argc)
            options.only = argv[++i];
        else
            throw std::runtime_error("usage: " + usage);
    }
    return options;
}

} // namespace bench
