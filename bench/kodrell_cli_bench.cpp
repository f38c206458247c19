// Benchmark of kodrell-cli on a full notes file (32767 notes), each figure
// measured side by side with its reference in the same run:
//   export --format json        against iconv -f GBK -t UTF-8 of the file
//   import of its own export of 32767 notes into an empty file
//                               against iconv -f UTF-8 -t GBK of that JSON
//                               into a file and sync; and its peak memory
//                               (the largest resident size, as time -v
//                               reports it) against 64 MiB
//   import of 1000 notes into a file of 31767 notes
//                               against cat >> of the same records and sync
//   find (a word no note holds) against grep -c -F (-i), and against the
//                               find engine searching in-process
// Prints a table of the best of several runs and the ratio to the target;
// exits with 1 when a target is missed. Run it under taskset -c 0,1 for
// the figures on two processors.
//   kodrell_cli_bench [--dir DIR] [--runs N] [--keep]
#include "NoteMatcher.h"
#include "NoteSearch.h"
#include "RecordFormat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using RecordFormat::kMaxRecords;
using RecordFormat::kRecordLength;

const char *const kWords[] = {"Dim",  "As",       "Integer", "String", "For",  "Next",  "If",     "Then", "End",
                              "Sub",  "Function", "Call",    "MsgBox", "Open", "Close", "文件",   "记录", "窗体",
                              "模块", "打开",     "关闭",    "读取",   "保存", "数据",  "字符串", "变量"};

std::string randomText(std::mt19937 &rng, std::size_t bytes)
{
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> shape(0, 9);
    std::string text;
    std::size_t length = 0; // in code page 936: a Chinese character takes 2 bytes, not 3
    while (length + 16 < bytes) {
        const std::string w = kWords[word(rng)];
        text += w;
        length += static_cast<unsigned char>(w[0]) < 0x80 ? w.size() : w.size() / 3 * 2;
        const bool lineBreak = shape(rng) == 0;
        text += lineBreak ? "\r\n" : " ";
        length += lineBreak ? 2 : 1;
    }
    return text;
}

std::string randomRecord(std::mt19937 &rng)
{
    Note note;
    note.title = randomText(rng, std::uniform_int_distribution<std::size_t>(10, 60)(rng));
    note.scope = std::to_string(std::uniform_int_distribution<int>(0, 2)(rng));
    note.body = randomText(rng, std::uniform_int_distribution<std::size_t>(200, 4000)(rng));
    return RecordFormat::encodeRecord(note);
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Runs a command line through the shell; true when it succeeded.
bool shell(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

// The best of `runs` timings of `work`, each after `prepare` (not timed).
double bestSeconds(int runs, const std::function<void()> &prepare, const std::function<bool()> &work)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = Clock::now();
        if (!work())
            throw std::runtime_error("a timed command failed");
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// The largest resident size, in KiB, of a run of `command` through the
// shell (its children's largest, as time -v reports it).
long peakKibibytes(const std::string &command)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cannot run " + command);
    return usage.ru_maxrss;
}

struct Row {
    std::string what;
    double seconds;
    std::string reference;
    double referenceSeconds;
    double target; // 0: reported only
};

} // namespace

int main(int argc, char **argv)
{
    std::string dir = ".";
    int runs = 5;
    bool keep = false; // the files stay for a closer look
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep")
            keep = true;
        else if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
    }
    const std::string tool = KODRELL_CLI_EXECUTABLE;
    const std::string full = dir + "/cli-bench-full.ddt";
    const std::string base = dir + "/cli-bench-base.ddt";
    const std::string target = dir + "/cli-bench-target.ddt";
    const std::string added = dir + "/cli-bench-added.ddt";
    const std::string json = dir + "/cli-bench-added.json";
    const int newNotes = 1000;

    std::cerr << "writing a file of " << kMaxRecords << " notes...\n";
    std::mt19937 rng(20240601);
    {
        std::string all;
        all.reserve(static_cast<std::size_t>(kMaxRecords) * kRecordLength);
        for (int n = 0; n < kMaxRecords; ++n)
            all += randomRecord(rng);
        writeFile(full, all);
        writeFile(base, all.substr(0, static_cast<std::size_t>(kMaxRecords - newNotes) * kRecordLength));
        writeFile(added, all.substr(static_cast<std::size_t>(kMaxRecords - newNotes) * kRecordLength));
    }
    if (!shell(quoted(tool) + " --file " + quoted(added) + " export -o " + quoted(json)))
        return 2;
    shell("cat " + quoted(full) + " > /dev/null"); // warm cache

    std::vector<Row> rows;
    auto nothing = [] {};
    rows.push_back(
        {"export --format json",
         bestSeconds(
             runs, nothing,
             [&] { return shell(quoted(tool) + " --file " + quoted(full) + " export --format json > /dev/null"); }),
         "iconv -f GBK -t UTF-8",
         bestSeconds(runs, nothing, [&] { return shell("iconv -f GBK -t UTF-8 " + quoted(full) + " > /dev/null"); }),
         1.5});
    const std::string fullJson = dir + "/cli-bench-full.json";
    const std::string fresh = dir + "/cli-bench-fresh.ddt";
    const std::string converted = dir + "/cli-bench-converted.txt";
    if (!shell(quoted(tool) + " --file " + quoted(full) + " export -o " + quoted(fullJson)))
        return 2;
    auto noFresh = [&] { shell("rm -f " + quoted(fresh) + " " + quoted(converted) + " && sync"); };
    const std::string importAll = quoted(tool) + " --file " + quoted(fresh) + " import " + quoted(fullJson) + " > /dev/null";
    rows.push_back({"import of 32767 notes", bestSeconds(runs, noFresh, [&] { return shell(importAll); }),
                    "iconv -t GBK > file, sync",
                    bestSeconds(runs, noFresh,
                                [&] {
                                    return shell("iconv -f UTF-8 -t GBK " + quoted(fullJson) + " > " + quoted(converted)
                                                 + " && sync");
                                }),
                    1.5});
    noFresh();
    const double peakMiB = static_cast<double>(peakKibibytes(importAll)) / 1024.0;
    auto freshTarget = [&] { shell("cp " + quoted(base) + " " + quoted(target) + " && sync"); };
    rows.push_back({"import of 1000 notes",
                    bestSeconds(runs, freshTarget,
                                [&] {
                                    return shell(quoted(tool) + " --file " + quoted(target) + " import " + quoted(json)
                                                 + " > /dev/null");
                                }),
                    "cat >> and sync",
                    bestSeconds(runs, freshTarget,
                                [&] { return shell("cat " + quoted(added) + " >> " + quoted(target) + " && sync"); }),
                    1.5});
    for (const bool caseSensitive : {false, true}) {
        const std::string word = "Zqxwv";
        const NoteMatcher matcher(word, caseSensitive);
        const std::atomic<bool> cancel{false};
        const std::string flag = caseSensitive ? " -c" : "";
        // find exits with 1 when nothing is found, as grep does.
        const double find = bestSeconds(runs, nothing, [&] {
            return std::system((quoted(tool) + " --file " + quoted(full) + " find" + flag + " " + word + " > /dev/null")
                                   .c_str())
                != -1;
        });
        const double grep = bestSeconds(runs, nothing, [&] {
            return std::system(("LC_ALL=C grep -c -F" + std::string(caseSensitive ? "" : " -i") + " " + word + " "
                                + quoted(full) + " > /dev/null")
                                   .c_str())
                != -1;
        });
        const double engine = bestSeconds(runs, nothing, [&] {
            return !NoteSearch::searchFile(full, matcher, cancel, [](const std::vector<FoundNote> &) {}).error;
        });
        rows.push_back({"find" + flag, find, std::string("grep -c -F") + (caseSensitive ? "" : " -i"), grep, 1.5});
        rows.push_back({"find" + flag, find, "find engine in-process", engine, 0});
    }

    bool missed = false;
    std::printf("%-24s %10s   %-24s %10s %7s %7s\n", "kodrell-cli", "seconds", "reference", "seconds", "ratio",
                "target");
    for (const Row &row : rows) {
        const double ratio = row.seconds / row.referenceSeconds;
        const bool pass = row.target == 0 || ratio <= row.target;
        missed = missed || !pass;
        std::printf("%-24s %10.3f   %-24s %10.3f %7.2f %7s %s\n", row.what.c_str(), row.seconds, row.reference.c_str(),
                    row.referenceSeconds, ratio,
                    row.target == 0 ? "-" : std::to_string(row.target).substr(0, 3).c_str(),
                    row.target == 0 ? ""
                        : pass      ? "PASS"
                                    : "FAIL");
    }
    const bool memoryFits = peakMiB <= 64.0;
    missed = missed || !memoryFits;
    std::printf("%-24s %10.1f   %-24s %10.1f %7.2f %7s %s\n", "import 32767, peak MiB", peakMiB, "64 MiB", 64.0,
                peakMiB / 64.0, "1.0", memoryFits ? "PASS" : "FAIL");
    if (!keep)
        for (const std::string &f : {full, base, target, added, json, fullJson, fresh, converted})
            std::remove(f.c_str());
    return missed ? 1 : 0;
}
