// How long the main window keeps the user waiting, seen from outside as a
// user sees it: the built kodrell alone in a folder with its notes file
// (1 note, and 32767), on a private X server with openbox, driven by keys
// and clicks sent through the XTEST extension; what the probe sees is X's
// alone (windows and their captions, their pixels read back from the
// screen, the input focus) and the folder's changes through inotify.
// Nothing inside the program is asked.
//
//   kodrell_window_probe [--dir DIR] [--rounds N] [--keep] [--program PATH]
//
// Each round starts Kodrell twice on each file, the two files in turn:
//
// - start-up: from the spawn to the main window shown with its caption and
//   the first title drawn in its list (dark pixels in the list's first
//   row, which is the list's background colour until a title is drawn);
// - reading a note: from the double click on the first title to the first
//   change of the code view's pixels (its text drawn);
// - saving an edit: Alt+E, a letter typed at the end of the title, then
//   from Alt+S to the journal's removal in the folder (the note durable;
//   the edit window shows no change a user could see, and the list item
//   that changes lies under it);
// - typing in the find window: Ctrl+F, then letters typed one by one, each
//   sent 30 ms after the last one was drawn, while the search it started
//   runs through the file; from each key to the box's text drawn one
//   letter further (the rightmost dark pixel of the box moved right, which
//   the blinking cursor alone never does);
// - then, in the second start, adding a note: Alt+A, a letter typed as the
//   title, then from Alt+S to the journal's removal, and to the question
//   "要继续增加记录吗" on screen. The full file holds one note less for
//   this start, so that the add fills it to the limit.
//
// The first key of each find window, which starts its first search, is
// shown apart as well.
//
// Between rounds the files are brought back to what they held. Medians of
// the rounds after a first one that warms up; the key presses: median and
// slowest of all. Exits with 1 when a figure misses its target. DIR needs
// about 350 MB; the default is a folder beside the executable. --program
// measures another build of kodrell.
#include "DeleteReference.h"
#include "FileOps.h"
#include "Fixture.h"
#include "Harness.h"
#include "NoteFile.h"
#include "RecordFormat.h"
#include "XProbe.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;
using bench::isDark;
using bench::Pixels;
using bench::rightmostDark;
using bench::XProbe;
namespace keys = bench::keys;

constexpr int kFull = RecordFormat::kMaxRecords;
constexpr int kTimeoutMs = 20000;
constexpr double kFrameSeconds = 1.0 / 60;
const std::string kCaption = "Kodrell";
const std::string kEditCaption = "修改记录内容";
const std::string kAddCaption = "增加新记录";
const std::string kGoOnTitle = "提示";
const std::string kFindCaption = "查找记录";
constexpr int kMainWindowMinWidth = 600;

// Rectangles of the client areas, in pixels: x, y, width, height.
struct Rect {
    int x, y, width, height;
};
// The first row of the main window's title list, inside its frame.
constexpr Rect kFirstTitleRow{12, 19, 300, 12};
constexpr int kFirstTitleX = 40;
constexpr int kFirstTitleY = 24;
// The first lines of the main window's code view, inside its frame.
constexpr Rect kCodeViewTop{12, 199, 580, 60};
// The find window's text box, inside its frame.
constexpr Rect kFindBox{10, 24, 413, 17};

// The benchmark's notes hold no "z", so that every text typed is found
// nowhere and each key press starts a search that reads the whole file;
// wide letters, so that each moves the text's end by several pixels.
const std::string kFindQuery = "zwqmzwqmzwqmzwqmzwqm";
constexpr int kTypingGapMs = 30;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

bool timedOut(Clock::time_point start)
{
    return bench::secondsSince(start) * 1000 > kTimeoutMs;
}

bool anyDark(const Pixels &p)
{
    return std::any_of(p.rgb.begin(), p.rgb.end(), isDark);
}

Pixels pixelsOf(XProbe &x, xcb_window_t window, const Rect &r)
{
    return x.pixels(window, r.x, r.y, r.width, r.height);
}

// Polls `done` until it holds; the seconds from `start` to the poll that
// saw it.
template<typename Done>
double waitUntil(Clock::time_point start, const std::string &what, const Done &done)
{
    while (!done()) {
        if (timedOut(start))
            fail(what + " did not happen");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return bench::secondsSince(start);
}

void settle(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void waitForFocus(XProbe &x, xcb_window_t window, const std::string &caption)
{
    waitUntil(Clock::now(), "the focus on \"" + caption + "\"", [&] { return x.focusedWindow() == window; });
}

// The folder's changes to the notes file and the save journal.
class FolderWatch
{
public:
    explicit FolderWatch(const std::string &folder)
        : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY) < 0)
            fail("cannot watch " + folder);
    }
    ~FolderWatch() { ::close(m_fd); }
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // Waits until the journal has been made and removed again; the seconds
    // from `start` to the notes file's first change and to the removal.
    std::pair<double, double> waitForSave(Clock::time_point start)
    {
        double notesChanged = 0;
        bool journalMade = false;
        while (!timedOut(start)) {
            pollfd fds{m_fd, POLLIN, 0};
            ::poll(&fds, 1, 100);
            const double now = bench::secondsSince(start);
            alignas(inotify_event) char buf[4096];
            for (ssize_t r; (r = ::read(m_fd, buf, sizeof buf)) > 0;) {
                for (char *p = buf; p < buf + r;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(p);
                    const std::string name = event->len ? event->name : "";
                    if (name == NoteFile::kJournalName && (event->mask & IN_CREATE))
                        journalMade = true;
                    if (name == NoteFile::kNotesName && (event->mask & IN_MODIFY) && notesChanged == 0)
                        notesChanged = now;
                    if (name == NoteFile::kJournalName && (event->mask & IN_DELETE) && journalMade)
                        return {notesChanged, now};
                    p += sizeof(inotify_event) + event->len;
                }
            }
        }
        fail("the save did not end in the folder");
    }

private:
    int m_fd;
};

// One notes file in a folder of its own, with the program beside it.
struct Folder {
    int notes = 0;
    std::string path;
    std::string program;
    std::string notesPath;
    std::string firstRecord; // as the file was made, to undo the edit

    void cutTo(int records) const
    {
        if (::truncate(notesPath.c_str(), off_t(records) * RecordFormat::kRecordLength) != 0)
            fail("cannot cut " + notesPath);
    }

    void restoreFirstRecord() const
    {
        const int fd = ::open(notesPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || FileOps::writeFully(fd, firstRecord.data(), firstRecord.size(), 0) != 0 || ::fsync(fd) != 0)
            fail("cannot write " + notesPath);
        ::close(fd);
    }
};

struct Samples {
    std::vector<double> start, read, editWritten, editDurable, addWritten, addDurable, addQuestion, keys;
    std::vector<double> firstKeys; // the first of each find window, which starts its first search
};

// A session of the program on one folder, ended when it goes out of scope.
class Session
{
public:
    Session(XProbe &x, const Folder &folder, const std::string &display, const std::string &log)
        : m_x(x)
        , m_started(Clock::now())
        , m_process{bench::spawn({folder.program}, {"DISPLAY=" + display}, log)}
    {
    }

    // The spawn to the main window shown with its first title drawn.
    double waitForList()
    {
        // The splash has the same caption; the main window is the wide one.
        return waitUntil(m_started, "the list drawn", [&] {
            if (!m_main)
                m_main = m_x.findWindow(kCaption, kMainWindowMinWidth);
            return m_main && anyDark(pixelsOf(m_x, m_main, kFirstTitleRow));
        });
    }

    // The double click on the first title to the code view drawn.
    double readFirstNote()
    {
        waitForFocus(m_x, m_main, kCaption);
        settle(300);
        const Pixels before = pixelsOf(m_x, m_main, kCodeViewTop);
        const Clock::time_point start = Clock::now();
        m_x.doubleClick(m_main, kFirstTitleX, kFirstTitleY);
        return waitUntil(start, "the note shown", [&] { return pixelsOf(m_x, m_main, kCodeViewTop) != before; });
    }

    struct Saved {
        double written = 0;  // the notes file's first change
        double durable = 0;  // the journal removed
        double question = 0; // an add's question on screen
    };

    // Alt+S in the window with this caption (opened with Alt+`opener`, a
    // letter typed into its title box first) to the notes file written and
    // the journal removed, and to the question asking whether to add more,
    // for an add.
    Saved save(char opener, const std::string &caption, const std::string &folder)
    {
        m_x.pressKeys({keys::kAltL, keys::letter(opener)});
        const xcb_window_t editor = m_x.waitForWindow(caption);
        waitForFocus(m_x, editor, caption);
        settle(200);
        m_x.pressKeys({keys::kEnd});
        m_x.pressKeys({keys::letter('x')});
        settle(100);
        ::sync();
        FolderWatch watch(folder);
        const Clock::time_point start = Clock::now();
        m_x.pressKeys({keys::kAltL, keys::letter('s')});
        Saved saved;
        std::tie(saved.written, saved.durable) = watch.waitForSave(start);
        if (caption == kAddCaption)
            saved.question = waitUntil(start, "the question", [&] { return m_x.findWindow(kGoOnTitle) != 0; });
        return saved;
    }

    void closeEditor(const std::string &caption)
    {
        m_x.pressKeys({keys::kAltL, keys::letter('x')});
        m_x.waitForWindowGone(caption);
    }

    // Ctrl+F, then the letters typed one by one; the time of each from its
    // key to the box's text drawn one letter further.
    std::vector<double> typeInFindWindow()
    {
        waitForFocus(m_x, m_main, kCaption);
        m_x.pressKeys({keys::kControlL, keys::letter('f')});
        const xcb_window_t find = m_x.waitForWindow(kFindCaption);
        waitForFocus(m_x, find, kFindCaption);
        // The cursor blinks: the end of the text is the rightmost dark
        // pixel over a whole blink.
        int end = -1;
        const Clock::time_point watching = Clock::now();
        while (bench::secondsSince(watching) < 1.2) {
            end = std::max(end, rightmostDark(pixelsOf(m_x, find, kFindBox)));
            settle(10);
        }
        std::vector<double> times;
        for (char c : kFindQuery) {
            const Clock::time_point start = Clock::now();
            m_x.pressKeys({keys::letter(c)});
            int now = end;
            times.push_back(waitUntil(start, "the letter drawn", [&] {
                now = rightmostDark(pixelsOf(m_x, find, kFindBox));
                return now > end + 3;
            }));
            end = now;
            settle(kTypingGapMs);
        }
        return times;
    }

private:
    XProbe &m_x;
    Clock::time_point m_started;
    bench::ProcessEnder m_process;
    xcb_window_t m_main = 0;
};

void measureRound(XProbe &x, const Folder &folder, const std::string &display, const std::string &log,
                  Samples &samples)
{
    // Start-up, reading, an edit and typing in the find window, on the
    // file as it was made.
    folder.cutTo(folder.notes);
    {
        Session session(x, folder, display, log);
        samples.start.push_back(session.waitForList());
        samples.read.push_back(session.readFirstNote());
        const Session::Saved edit = session.save('e', kEditCaption, folder.path);
        samples.editWritten.push_back(edit.written);
        samples.editDurable.push_back(edit.durable);
        session.closeEditor(kEditCaption);
        const std::vector<double> keyTimes = session.typeInFindWindow();
        samples.keys.insert(samples.keys.end(), keyTimes.begin(), keyTimes.end());
        samples.firstKeys.push_back(keyTimes.front());
    }
    folder.restoreFirstRecord();
    // An add, into the full file one note short.
    folder.cutTo(folder.notes == kFull ? kFull - 1 : folder.notes);
    {
        Session session(x, folder, display, log);
        session.waitForList();
        const Session::Saved add = session.save('a', kAddCaption, folder.path);
        samples.addWritten.push_back(add.written);
        samples.addDurable.push_back(add.durable);
        samples.addQuestion.push_back(add.question);
    }
    ::sync();
}

Folder makeFolder(const std::string &dir, const std::string &name, int notes, const std::string &program,
                  std::mt19937 &rng)
{
    Folder f;
    f.notes = notes;
    f.path = FileOps::pathInDirectory(dir, name);
    ::mkdir(f.path.c_str(), 0755);
    f.program = FileOps::pathInDirectory(f.path, "kodrell");
    f.notesPath = FileOps::pathInDirectory(f.path, NoteFile::kNotesName);
    if (bench::runShell("cp -- \"$1\" \"$2\"", {program, f.program}) != 0)
        fail("cannot copy the program");
    std::cerr << "writing " << notes << " notes to " << f.notesPath << std::endl;
    bench::writeNoteFile(f.notesPath, notes, rng);
    f.firstRecord.resize(RecordFormat::kRecordLength);
    const int fd = ::open(f.notesPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, f.firstRecord.data(), f.firstRecord.size(), 0) != ssize_t(f.firstRecord.size()))
        fail("cannot read " + f.notesPath);
    ::close(fd);
    return f;
}

void removeFolder(const Folder &f)
{
    for (const std::string &file : {f.notesPath, f.program})
        ::unlink(file.c_str());
    ::rmdir(f.path.c_str());
}

double slowest(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double fastest(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// "name: 1.0–2.0 ms at 1 note, 1.1–2.2 ms at 32767", the spread of both.
std::string spread(const std::string &name, const std::vector<double> &one, const std::vector<double> &full)
{
    const auto range = [](const std::vector<double> &v) {
        return bench::formatSeconds(fastest(v)) + "–" + bench::formatSeconds(slowest(v));
    };
    return name + ": " + range(one) + " at 1 note, " + range(full) + " at " + std::to_string(kFull);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const bench::DeleteOptions options =
            bench::parseDeleteOptions(argc, argv, "kodrell_window_probe", "window-probe-files", KODRELL_EXECUTABLE);
        ::mkdir(options.dir.c_str(), 0755);
        const std::string log = FileOps::pathInDirectory(options.dir, "probe.log");
        const bench::RuntimeDir runtimeDir;
        std::mt19937 rng(20240601);
        const std::vector<Folder> folders = {makeFolder(options.dir, "one", 1, options.program, rng),
                                             makeFolder(options.dir, "full", kFull, options.program, rng)};

        bench::PrivateXServer server(log);
        XProbe x(server.display());
        // As on a desktop: a window manager gives the focus to each window
        // as it opens and back to the main window when one closes.
        const bench::WindowManager windowManager(x, server.display(), log);

        std::vector<Samples> samples(folders.size());
        for (int round = 0; round <= options.rounds; ++round) {
            for (std::size_t i = 0; i < folders.size(); ++i) {
                // The two files in turn, first one then the other.
                const std::size_t f = (std::size_t(round) + i) % folders.size();
                Samples taken;
                measureRound(x, folders[f], server.display(), log, taken);
                if (round == 0)
                    continue; // warming up
                Samples &s = samples[f];
                s.start.push_back(taken.start[0]);
                s.read.push_back(taken.read[0]);
                s.editWritten.push_back(taken.editWritten[0]);
                s.editDurable.push_back(taken.editDurable[0]);
                s.addWritten.push_back(taken.addWritten[0]);
                s.addDurable.push_back(taken.addDurable[0]);
                s.addQuestion.push_back(taken.addQuestion[0]);
                s.keys.insert(s.keys.end(), taken.keys.begin(), taken.keys.end());
                s.firstKeys.push_back(taken.firstKeys[0]);
            }
            if (round > 0)
                std::cerr << "round " << round << ": start-up " << bench::formatSeconds(samples[1].start.back())
                          << " (1 note: " << bench::formatSeconds(samples[0].start.back()) << ")" << std::endl;
        }

        using bench::median;
        const Samples &one = samples[0];
        const Samples &full = samples[1];
        bench::ResultTable table;
        const std::string againstOne = "the same at 1 note";
        table.addRatio("start-up: spawn to the first title drawn", kFull, median(full.start), againstOne,
                       median(one.start), 1.5);
        table.addRatio("reading a note: double click to the code drawn", kFull, median(full.read), againstOne,
                       median(one.read), 1.1);
        table.addRatio("saving an edit: Alt+S to the journal removed", kFull, median(full.editDurable), againstOne,
                       median(one.editDurable), 1.1);
        table.addRatio("  Alt+S to the notes file written", kFull, median(full.editWritten), againstOne,
                       median(one.editWritten), std::nullopt);
        table.addRatio("adding a note: Alt+S to the journal removed", kFull, median(full.addDurable), againstOne,
                       median(one.addDurable), 1.1);
        table.addRatio("  Alt+S to the notes file written", kFull, median(full.addWritten), againstOne,
                       median(one.addWritten), std::nullopt);
        table.addRatio("adding a note: Alt+S to the question shown", kFull, median(full.addQuestion), againstOne,
                       median(one.addQuestion), 1.1);
        const std::string frame = "a frame at 60 Hz";
        table.addRatio("a key in the find window to its letter drawn, median", kFull, median(full.keys), frame,
                       kFrameSeconds, 0.3);
        table.addRatio("a key in the find window to its letter drawn, slowest", kFull, slowest(full.keys), frame,
                       kFrameSeconds, 0.3);
        table.addRatio("  its first key, which starts the first search, median", kFull, median(full.firstKeys),
                       againstOne, median(one.firstKeys), std::nullopt);
        table.addRatio("the same at 1 note, median", 1, median(one.keys), frame, kFrameSeconds, std::nullopt);
        table.addRatio("the same at 1 note, slowest", 1, slowest(one.keys), frame, kFrameSeconds, std::nullopt);
        table.addNote("Spread of the rounds (fastest–slowest):");
        table.addNote("  " + spread("start-up", one.start, full.start));
        table.addNote("  " + spread("reading", one.read, full.read));
        table.addNote("  " + spread("edit durable", one.editDurable, full.editDurable));
        table.addNote("  " + spread("add durable", one.addDurable, full.addDurable));
        table.addNote("  " + spread("add question", one.addQuestion, full.addQuestion));
        table.addNote("  " + spread("find key", one.keys, full.keys));
        table.addNote("  " + spread("first find key", one.firstKeys, full.firstKeys));
        table.addNote("Medians of " + std::to_string(options.rounds) + " interleaved rounds; "
                      + std::to_string(full.keys.size()) + " key presses at each size.");
        table.print();
        if (!options.keep) {
            for (const Folder &f : folders)
                removeFolder(f);
            ::unlink(log.c_str());
            ::rmdir(options.dir.c_str());
        }
        return table.anyFailed() ? 1 : 0;
    } catch (const std::exception &e) {
        std::cerr << "kodrell_window_probe: " << e.what() << std::endl;
        return 2;
    }
}
