// The quick picker's speed: from the key that starts it to a window that
// takes typing, against an empty Qt window of the same size started the
// same way, at 1 and at 32767 notes; and how long a key takes while its
// searches run through a full file: from outside, the key sent to its
// letter drawn in the box, and inside, how long its thread handles it.
//
// The start is timed from outside, as the user waits: the program is
// spawned alone in a folder with its notes file, and an X-only probe (this
// process's own connection to the X server) waits until a window with the
// program's caption has the input focus, where a key typed then goes.
// Beside it, the same start timed inside a child process, from main() to
// the window shown and active. Medians of interleaved rounds, warm page
// cache. Needs an X server (scripts/bench.sh pick starts Xvfb where
// DISPLAY is not set).
//
//   kodrell_pick_bench [--dir DIR] [--keep] [--seed N]

#include "ChildModes.h"
#include "Fixture.h"
#include "Harness.h"
#include "PickWindow.h"
#include "Picker.h"
#include "RecordFormat.h"
#include "WindowServices.h"
#include "XProbe.h"

#include <QApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

constexpr int kRounds = 15;
constexpr double kMaxRatioToEmptyWindow = 1.2;
constexpr double kFrameSeconds = 1.0 / 60;
constexpr double kKeyPressMaxFrames = 0.3;
const std::string kPickCaption = "快速粘贴";
const std::string kEmptyCaption = "empty";

void progress(const std::string &what)
{
    std::fprintf(stderr, "[pick bench] %s\n", what.c_str());
}

// The caption of the window that has the input focus, where a key typed
// now goes; empty when none has it.
std::string focusedCaption(XProbe &probe)
{
    const xcb_window_t focus = probe.focusedWindow();
    return focus > XCB_INPUT_FOCUS_POINTER_ROOT ? probe.captionOf(focus) : std::string();
}

// Spawns `program` in its folder and returns the seconds until a window
// with `caption` has the focus; then ends it.
double secondsToFocus(XProbe &probe, const std::string &display, const std::string &program,
                      const std::string &caption, const std::string &logPath)
{
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({program}, {"DISPLAY=" + display}, logPath);
    double seconds = -1;
    while (secondsSince(start) < 10) {
        if (focusedCaption(probe) == caption) {
            seconds = secondsSince(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    endProcess(pid);
    if (seconds < 0)
        throw std::runtime_error(program + " showed no focused window \"" + caption + "\" within 10 s, see " + logPath);
    // The focus goes back to the root before the next start.
    while (focusedCaption(probe) == caption)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return seconds;
}

// The picker's box (txtPick in PickWindow.ui) inside its frame, where a
// typed letter is drawn.
constexpr int kBoxX = 12, kBoxY = 11, kBoxWidth = 480, kBoxHeight = 15; // within its frame
const std::string kTypedQuery = "qzxmvkwqzxmvkwqzxmvk"; // wide letters, found nowhere: each key's search reads the whole file
constexpr int kTypingGapMs = 40;

// From outside, as the user sees it: the picker started on `program`'s
// notes, then letters typed one by one through XTEST; the seconds from
// each key to the box's text drawn one letter further, while the search
// of the key before still reads the file.
std::vector<double> keysSeenFromOutside(XProbe &probe, const std::string &display, const std::string &program,
                                        const std::string &logPath)
{
    const pid_t pid = spawn({program}, {"DISPLAY=" + display}, logPath);
    struct Ender {
        pid_t pid;
        ~Ender() { endProcess(pid); }
    } ender{pid};
    const auto waitFor = [](const char *what, const std::function<bool()> &done) {
        const Clock::time_point start = Clock::now();
        while (!done()) {
            if (secondsSince(start) > 10)
                throw std::runtime_error(std::string("no ") + what + " within 10 s");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return secondsSince(start);
    };
    waitFor("focused picker", [&] { return focusedCaption(probe) == kPickCaption; });
    const xcb_window_t picker = probe.findWindow(kPickCaption);
    const auto textEnd = [&] { return rightmostDark(probe.pixels(picker, kBoxX, kBoxY, kBoxWidth, kBoxHeight)); };
    // Painted: the empty box shows no more than its cursor at the left (a
    // window not painted yet is black). The cursor blinks: the end of the
    // text is the rightmost dark pixel over a whole blink.
    waitFor("painted box", [&] { return textEnd() < kBoxWidth / 4; });
    int end = -1;
    for (const Clock::time_point watching = Clock::now(); secondsSince(watching) < 1.2;) {
        end = std::max(end, textEnd());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> times;
    for (char c : kTypedQuery) {
        const Clock::time_point start = Clock::now();
        probe.pressKeys({keys::letter(c)});
        int now = end;
        waitFor("letter drawn", [&] { return (now = textEnd()) > end + 3; });
        times.push_back(secondsSince(start));
        end = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(kTypingGapMs));
    }
    return times;
}

// In a child: from main() to the window shown and active, in seconds,
// the picker started as its program starts it.
int runStartupChild(const std::string &which, const std::string &folder, int argc, char **argv,
                    Clock::time_point mainEntered)
{
    std::unique_ptr<Picker> picker;
    if (which == "pick")
        picker = std::make_unique<Picker>(folder + "/Function.ddt", false);
    QApplication app(argc, argv);
    std::unique_ptr<QWidget> empty;
    QWidget *window = nullptr;
    if (picker) {
        WindowServices::setupApplication(app, WindowServices::ApplicationIcon::SetByCaller);
        picker->start();
        window = &picker->window();
    } else {
        empty = std::make_unique<QWidget>();
        empty->setFixedSize(520, 330);
        empty->show();
        empty->activateWindow();
        window = empty.get();
    }
    while (!(window->windowHandle() && window->windowHandle()->isExposed() && window->isActiveWindow())) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (secondsSince(mainEntered) > 10)
            return 1;
    }
    std::printf("seconds=%.9f\n", secondsSince(mainEntered));
    std::fflush(stdout);
    std::_Exit(0);
}

double childStartup(const std::string &which, const std::string &folder, const std::string &log)
{
    const ChildRun run = runChild({selfPath(), "--startup-child", which, folder}, log);
    double seconds = 0;
    if (run.exitCode != 0 || std::sscanf(run.output.c_str(), "seconds=%lf", &seconds) != 1)
        throw std::runtime_error("the start-up child failed, see " + log);
    return seconds;
}

std::string copyInto(const std::string &folder, const std::string &program)
{
    std::filesystem::create_directories(folder);
    const std::string to = folder + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

int runBenchmark(const CommonOptions &options)
{
    const std::string base =
        options.baseDir.empty() ? std::filesystem::path(selfPath()).parent_path().string() : options.baseDir;
    std::string root = base + "/kodrell-pick-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr)
        throw std::runtime_error("cannot make a directory in " + base);
    struct Cleanup {
        std::string root;
        bool keep;
        ~Cleanup()
        {
            if (!keep)
                std::filesystem::remove_all(root);
        }
    } cleanup{root, options.keep};
    const std::string log = root + "/children.log";

    const char *displaySet = std::getenv("DISPLAY");
    if (!displaySet || !*displaySet)
        throw std::runtime_error("no X server to start the windows on: set DISPLAY (scripts/bench.sh pick "
                                 "starts a private Xvfb)");
    const std::string display = displaySet;
    XProbe probe(display);
    const std::string empty = copyInto(root + "/empty", KODRELL_EMPTY_WINDOW_EXECUTABLE);
    const std::string one = copyInto(root + "/one", KODRELL_PICK_EXECUTABLE);
    const std::string full = copyInto(root + "/full", KODRELL_PICK_EXECUTABLE);
    std::mt19937 rng(options.seed);
    progress("writing 1 and " + std::to_string(RecordFormat::kMaxRecords) + " notes");
    writeNoteFile(root + "/one/Function.ddt", 1, rng);
    writeNoteFile(root + "/full/Function.ddt", RecordFormat::kMaxRecords, rng);

    progress("starting each window " + std::to_string(kRounds) + " times, interleaved");
    const auto outside = [&](const std::string &program, const std::string &caption) -> Sampler {
        return [&probe, display, program, caption, &log](std::vector<double> &samples) {
            samples.push_back(secondsToFocus(probe, display, program, caption, log));
        };
    };
    std::vector<Sampler> samplers = {outside(empty, kEmptyCaption), outside(one, kPickCaption),
                                     outside(full, kPickCaption)};
    std::vector<double> warm;
    for (const Sampler &sampler : samplers)
        sampler(warm);
    const auto starts = interleaved(samplers, kRounds);

    // Again under a window manager, as on a desktop, where there is one.
    std::vector<std::vector<double>> managedStarts;
    if (!probe.windowManagerRuns()) {
        std::optional<WindowManager> openbox;
        try {
            openbox.emplace(probe, display, log);
        } catch (const std::exception &e) {
            progress(std::string("no window manager: ") + e.what());
        }
        if (openbox) {
            progress("the same under openbox");
            for (const Sampler &sampler : samplers)
                sampler(warm);
            managedStarts = interleaved(samplers, kRounds);
        }
    }

    progress("the same starts timed inside the process");
    const auto inside = [&](const std::string &which, const std::string &folder) -> Sampler {
        return [which, folder, &log](std::vector<double> &samples) { samples.push_back(childStartup(which, folder, log)); };
    };
    const auto insideStarts = interleaved(
        {inside("empty", root + "/empty"), inside("pick", root + "/one"), inside("pick", root + "/full")}, kRounds);

    progress("typing in the picker during its searches, seen from outside");
    std::vector<double> outsideKeys;
    for (int round = 0; round < 5; ++round) {
        const std::vector<double> taken = keysSeenFromOutside(probe, display, full, log);
        outsideKeys.insert(outsideKeys.end(), taken.begin(), taken.end());
    }

    progress("typing in the picker during its searches");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const ChildRun typing = runChild({selfPath(), "--typing-child", root + "/full"}, log);
    ::unsetenv("QT_QPA_PLATFORM");
    int keys = 0;
    double medianKey = 0, slowestKey = 0, longestEvent = 0;
    if (typing.exitCode != 0
        || std::sscanf(typing.output.c_str(), "keys=%d median=%lf slowest=%lf event=%lf", &keys, &medianKey,
                       &slowestKey, &longestEvent)
            != 4)
        throw std::runtime_error("the typing child failed, see " + log);

    ResultTable table;
    const std::string reference = "an empty Qt window";
    const double emptyStart = median(starts[0]);
    table.addRatio("key to a window that takes typing (outside, X)", 1, median(starts[1]), reference, emptyStart,
                   kMaxRatioToEmptyWindow);
    table.addRatio("key to a window that takes typing (outside, X)", RecordFormat::kMaxRecords, median(starts[2]),
                   reference, emptyStart, kMaxRatioToEmptyWindow);
    if (!managedStarts.empty()) {
        const double managedEmpty = median(managedStarts[0]);
        table.addRatio("key to a window that takes typing (outside, X, openbox)", 1, median(managedStarts[1]), reference,
                       managedEmpty, kMaxRatioToEmptyWindow);
        table.addRatio("key to a window that takes typing (outside, X, openbox)", RecordFormat::kMaxRecords,
                       median(managedStarts[2]), reference, managedEmpty, kMaxRatioToEmptyWindow);
    }
    table.addRatio("main() to the window shown and active (inside)", 1, median(insideStarts[1]), reference,
                   median(insideStarts[0]), std::nullopt);
    table.addRatio("main() to the window shown and active (inside)", RecordFormat::kMaxRecords,
                   median(insideStarts[2]), reference, median(insideStarts[0]), std::nullopt);
    const std::string frame = "a frame at 60 Hz";
    table.addRatio("a key to its letter drawn during a search (outside, X), median", RecordFormat::kMaxRecords,
                   median(outsideKeys), frame, kFrameSeconds, kKeyPressMaxFrames);
    table.addRatio("a key to its letter drawn during a search (outside, X), slowest", RecordFormat::kMaxRecords,
                   *std::max_element(outsideKeys.begin(), outsideKeys.end()), frame, kFrameSeconds,
                   kKeyPressMaxFrames);
    table.addRatio("a key press in the picker during a search, median", RecordFormat::kMaxRecords, medianKey, frame,
                   kFrameSeconds, kKeyPressMaxFrames);
    table.addRatio("a key press in the picker during a search, slowest", RecordFormat::kMaxRecords, slowestKey, frame,
                   kFrameSeconds, kKeyPressMaxFrames);
    table.addRatio("longest event on the picker's thread while typing", RecordFormat::kMaxRecords, longestEvent, frame,
                   kFrameSeconds, std::nullopt);
    table.addNote("  typing: " + std::to_string(keys)
                  + " key presses 40 ms apart (offscreen), each landing on the search of the key before; outside, "
                  + std::to_string(outsideKeys.size()) + " through XTEST on bare X, 40 ms after the last was drawn");

    std::printf("Kodrell quick picker benchmark: medians of %d interleaved rounds, warm page cache, on %s.\n\n",
                kRounds, std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "?");
    table.print();
    return table.anyFailed() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Clock::time_point entered = Clock::now();
    if (argc == 4 && std::string(argv[1]) == "--startup-child")
        return runStartupChild(argv[2], argv[3], argc, argv, entered);
    if (argc == 3 && std::string(argv[1]) == "--typing-child")
        return runTypingChild(argv[2], argc, argv, [](const std::string &notesPath) {
            auto window = std::make_unique<PickWindow>(notesPath);
            if (!window->start())
                std::exit(1);
            return std::unique_ptr<QWidget>(std::move(window));
        }, "txtPick", "lblPick");
    try {
        return runBenchmark(parseCommonOptions(argc, argv, "kodrell_pick_bench [--dir DIR] [--keep] [--seed N]"));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kodrell_pick_bench: %s\n", e.what());
        return 2;
    }
}
