// How long a delete in a full notes file (32767 notes) keeps the user
// waiting, seen from outside as a user sees it: the built kodrell alone in
// a folder, on a private X server, driven by real keys and clicks sent
// through the XTEST extension, its caption and its folder watched. Nothing
// inside the program is asked. Against cp + sync + rename of the same
// file, rounds interleaved.
//
//   kodrell_delete_probe [--dir DIR] [--rounds N] [--keep] [--program PATH]
//
// Each round: the reference on the full file; then Kodrell is started, the
// first title double-clicked, Alt+D pressed and, once the question is on
// screen and the disk is synced, Return sent. The wait runs from that key
// to the caption "Kodrell" again; it is split where the folder shows the
// scratch file's creation and its rename over the notes file. Kodrell is
// Then Alt+H is pressed at once: the time until the About window shows
// tells whether the window answers once it looks usable again. Kodrell is
// then ended and the file brought back to 32767 notes. DIR must be on a
// real disk with about 700 MB free; the default is a folder beside the
// executable. Exits with 1 when the delete takes more than 1.05 times the
// reference. --program measures another build of kodrell.
//
// The X server is a private Xvfb with openbox on it, as a desktop would
// have. Where no XDG_RUNTIME_DIR is set, one is made on /dev/shm, as the
// login manager of a desktop does: without it Qt makes and checks a folder
// in /tmp at times, which waits while the kernel frees the replaced file's
// blocks, and would add that wait to the figure.
#include "DeleteReference.h"
#include "FileOps.h"
#include "Fixture.h"
#include "Harness.h"
#include "NoteFile.h"
#include "RecordFormat.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kRecords = RecordFormat::kMaxRecords;
constexpr double kMaxRatio = 1.05;
constexpr int kTimeoutMs = 20000;
const std::string kCaption = "Kodrell";
const std::string kQuestionTitle = "严重警告";
const std::string kAboutTitle = "关于";
// Keysyms of the keys sent.
constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kReturn = 0xff0d;
constexpr xcb_keysym_t kEscape = 0xff1b;
constexpr xcb_keysym_t kLetterD = 0x0064;
constexpr xcb_keysym_t kLetterH = 0x0068;
// Where the first title lies in the main window's client area, in pixels.
constexpr int kFirstTitleX = 40;
constexpr int kFirstTitleY = 22;
constexpr int kMainWindowMinWidth = 600;

using bench::Clock;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, const std::string &log,
            int outFd = -1)
{
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM")
            continue;
        envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> env;
    for (std::string &s : envStrings)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (std::string &s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_APPEND, 0644);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        fail("cannot start " + argv[0] + ": " + std::strerror(r));
    return pid;
}

void endProcess(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// A private Xvfb on a display number of its own choosing.
class PrivateXServer
{
public:
    explicit PrivateXServer(const std::string &log)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            fail("pipe failed");
        m_pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-dpi", "96",
                       "-nolisten", "tcp"},
                      {}, log);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty()) {
            endProcess(m_pid);
            fail("Xvfb did not start (package xvfb)");
        }
        m_display = ":" + number;
    }
    ~PrivateXServer() { endProcess(m_pid); }
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// What the probe sees of the X server: windows by their caption, their
// caption changes, and keys and clicks sent through XTEST.
class XProbe
{
public:
    explicit XProbe(const std::string &display)
        : m_connection(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            fail("cannot connect to " + display);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_netWmName = atom("_NET_WM_NAME");
        m_utf8 = atom("UTF8_STRING");
        loadKeyboard();
    }
    ~XProbe() { xcb_disconnect(m_connection); }
    XProbe(const XProbe &) = delete;
    XProbe &operator=(const XProbe &) = delete;

    int fd() const { return xcb_get_file_descriptor(m_connection); }

    // A viewable top-level window with this caption, at least
    // `minWidth` wide, or 0. Under the window manager a top-level window
    // is a child of its frame.
    xcb_window_t findWindow(const std::string &caption, int minWidth)
    {
        xcb_window_t found = 0;
        forEachShownWindow([&](xcb_window_t w) {
            if (!found && captionOf(w) == caption && widthOf(w) >= minWidth)
                found = w;
        });
        return found;
    }

    // The captions of the windows shown, for a failure message.
    std::string shownCaptions()
    {
        std::string list;
        forEachShownWindow([&](xcb_window_t w) {
            const std::string caption = captionOf(w);
            if (!caption.empty())
                list += "\"" + caption + "\" ";
        });
        return list;
    }

    // True once a window manager has said it runs.
    bool windowManagerRuns()
    {
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        auto *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, m_root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool runs = reply && xcb_get_property_value_length(reply) == 4;
        std::free(reply);
        return runs;
    }

    xcb_window_t waitForWindow(const std::string &caption, int minWidth = 0)
    {
        const Clock::time_point start = Clock::now();
        while (bench::secondsSince(start) * 1000 < kTimeoutMs) {
            if (const xcb_window_t w = findWindow(caption, minWidth))
                return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fail("no window \"" + caption + "\" appeared; shown: " + shownCaptions());
    }

    int widthOf(xcb_window_t window)
    {
        auto *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        const int width = geometry ? geometry->width : 0;
        std::free(geometry);
        return width;
    }

    std::string captionOf(xcb_window_t window)
    {
        auto *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, m_netWmName, m_utf8, 0, 1024), nullptr);
        std::string caption;
        if (reply)
            caption.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return caption;
    }

    void watchCaption(xcb_window_t window)
    {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
        roundTrip();
    }

    // The captions the window took since the last call, in order.
    std::vector<std::string> takeCaptionChanges(xcb_window_t window)
    {
        std::vector<std::string> captions;
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
                if (notify->window == window && notify->atom == m_netWmName)
                    captions.push_back(captionOf(window));
            }
            std::free(event);
        }
        return captions;
    }

    void doubleClick(xcb_window_t window, int x, int y)
    {
        auto *translated = xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, window, m_root, int16_t(x), int16_t(y)), nullptr);
        if (!translated)
            fail("cannot place the pointer");
        xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, translated->dst_x,
                            translated->dst_y, 0);
        std::free(translated);
        for (int i = 0; i < 2; ++i) {
            xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(m_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
        roundTrip();
    }

    // Presses the keys in order, then lets them go in reverse order; returns
    // once the server has taken them.
    void pressKeys(const std::vector<xcb_keysym_t> &keysyms)
    {
        for (xcb_keysym_t k : keysyms)
            xcb_test_fake_input(m_connection, XCB_KEY_PRESS, keycodeOf(k), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k)
            xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, keycodeOf(*k), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        roundTrip();
    }

private:
    // Calls `visit` for each viewable child of the root and each viewable
    // child of those.
    template<typename Visit>
    void forEachShownWindow(const Visit &visit, xcb_window_t parent = 0, int depth = 0)
    {
        auto *tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent ? parent : m_root), nullptr);
        if (!tree)
            return;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable)
                continue;
            visit(children[i]);
            if (depth == 0)
                forEachShownWindow(visit, children[i], 1);
        }
        std::free(tree);
    }

    xcb_atom_t atom(const char *name)
    {
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

    void roundTrip() { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    void loadKeyboard()
    {
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        m_minKeycode = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto *reply = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, uint8_t(count)), nullptr);
        if (!reply)
            fail("cannot read the keyboard mapping");
        m_perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        m_keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
    }

    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) const
    {
        for (std::size_t i = 0; i < m_keysyms.size(); ++i)
            if (m_keysyms[i] == keysym)
                return xcb_keycode_t(m_minKeycode + i / m_perKeycode);
        fail("no key for keysym " + std::to_string(keysym));
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
    xcb_atom_t m_netWmName = XCB_ATOM_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
    int m_minKeycode = 8;
    int m_perKeycode = 1;
    std::vector<xcb_keysym_t> m_keysyms;
};

// The moments of one delete, in seconds from the Return key.
struct DeleteSeen {
    double scratchCreated = 0;
    double renamed = 0;
    double captionBack = 0;
    double answered = 0; // from the caption back to the About window shown
};

// Brings the file back to 32767 notes, as the delete left it one short.
void fillUp(const std::string &path, std::mt19937 &rng)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path);
    struct stat st {};
    ::fstat(fd, &st);
    off_t length = st.st_size;
    for (int n = int(length / RecordFormat::kRecordLength); n < kRecords; ++n) {
        const std::string record = RecordFormat::encodeRecord(bench::randomNote(rng));
        if (FileOps::writeFully(fd, record.data(), record.size(), length) != 0)
            fail("cannot write " + path);
        length += off_t(record.size());
    }
    ::fsync(fd);
    ::close(fd);
}

// Alt+H at once, and the time until the About window shows.
double timeAnswer(XProbe &x)
{
    const Clock::time_point start = Clock::now();
    x.pressKeys({kAltL, kLetterH});
    x.waitForWindow(kAboutTitle);
    return bench::secondsSince(start);
}

// One delete of the first note, from outside; with `cancel`, the question
// is answered with Esc instead, for the time the About window takes to
// show when nothing came before it.
DeleteSeen timeDelete(XProbe &x, const std::string &program, const std::string &folder, const std::string &display,
                      const std::string &log, bool cancel)
{
    const pid_t kodrell = spawn({program}, {"DISPLAY=" + display}, log);
    struct Ender {
        pid_t pid;
        ~Ender() { endProcess(pid); }
    } ender{kodrell};

    // The splash has the same caption; the main window is the wide one.
    const xcb_window_t main = x.waitForWindow(kCaption, kMainWindowMinWidth);
    x.watchCaption(main);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it settle
    x.doubleClick(main, kFirstTitleX, kFirstTitleY);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    x.pressKeys({kAltL, kLetterD});
    x.waitForWindow(kQuestionTitle);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    x.takeCaptionChanges(main);
    if (cancel) {
        x.pressKeys({kEscape});
        while (x.findWindow(kQuestionTitle, 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        DeleteSeen seen;
        seen.answered = timeAnswer(x);
        return seen;
    }

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        fail("cannot watch " + folder);
    ::sync();
    const Clock::time_point start = Clock::now();
    x.pressKeys({kReturn});

    DeleteSeen seen;
    bool busyCaptionSeen = false;
    while (seen.captionBack == 0) {
        if (bench::secondsSince(start) * 1000 > kTimeoutMs)
            fail("the delete did not end");
        pollfd fds[2] = {{x.fd(), POLLIN, 0}, {watch, POLLIN, 0}};
        ::poll(fds, 2, 100);
        const double now = bench::secondsSince(start);
        alignas(inotify_event) char buf[4096];
        for (ssize_t r; (r = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + r;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                const std::string name = event->len ? event->name : "";
                if ((event->mask & IN_CREATE) && name == NoteFile::kScratchName && seen.scratchCreated == 0)
                    seen.scratchCreated = now;
                if ((event->mask & IN_MOVED_TO) && name == NoteFile::kNotesName && seen.renamed == 0)
                    seen.renamed = now;
                p += sizeof(inotify_event) + event->len;
            }
        }
        for (const std::string &caption : x.takeCaptionChanges(main)) {
            if (caption != kCaption)
                busyCaptionSeen = true;
            else if (busyCaptionSeen)
                seen.captionBack = bench::secondsSince(start);
        }
    }
    ::close(watch);
    if (seen.scratchCreated == 0 || seen.renamed == 0)
        fail("the folder did not show the delete");
    seen.answered = timeAnswer(x);
    return seen;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const bench::DeleteOptions options =
            bench::parseDeleteOptions(argc, argv, "kodrell_delete_probe", "delete-probe-files", KODRELL_EXECUTABLE);
        ::mkdir(options.dir.c_str(), 0755);
        const std::string folder = FileOps::pathInDirectory(options.dir, "kodrell");
        ::mkdir(folder.c_str(), 0755);
        const std::string program = FileOps::pathInDirectory(folder, "kodrell");
        const std::string notes = FileOps::pathInDirectory(folder, NoteFile::kNotesName);
        const std::string copy = FileOps::pathInDirectory(options.dir, "copy.ddt");
        const std::string log = FileOps::pathInDirectory(options.dir, "probe.log");
        if (bench::runShell("cp -- \"$1\" \"$2\"", {options.program, program}) != 0)
            fail("cannot copy the program");
        std::string runtimeDir;
        if (const char *set = std::getenv("XDG_RUNTIME_DIR"); !set || !*set) {
            char pattern[] = "/dev/shm/kodrell-probe-XXXXXX";
            if (::mkdtemp(pattern)) {
                runtimeDir = pattern;
                ::setenv("XDG_RUNTIME_DIR", pattern, 1);
            }
        }
        struct RuntimeDirRemover {
            const std::string &dir;
            ~RuntimeDirRemover()
            {
                if (!dir.empty())
                    bench::runShell("rm -rf -- \"$1\"", {dir});
            }
        } removeRuntimeDir{runtimeDir};
        std::mt19937 rng(20240601);
        std::cerr << "writing " << kRecords << " notes to " << notes << std::endl;
        bench::writeNoteFile(notes, kRecords, rng);

        PrivateXServer server(log);
        XProbe x(server.display());
        // As on a desktop: a window manager gives the focus back to the
        // main window when the question closes.
        const pid_t windowManager = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + server.display()}, log);
        struct Ender {
            pid_t pid;
            ~Ender() { endProcess(pid); }
        } endWindowManager{windowManager};
        for (int waited = 0; !x.windowManagerRuns(); ++waited) {
            if (waited > 10000)
                fail("openbox did not start (package openbox)");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<double> references, waits, toScratch, copying, toCaption, answers, calmAnswers;
        for (int round = 0; round <= options.rounds; ++round) {
            const double reference = bench::timeCopySyncRename(notes, copy);
            const DeleteSeen calm = timeDelete(x, program, folder, server.display(), log, true);
            const DeleteSeen seen = timeDelete(x, program, folder, server.display(), log, false);
            ::sync();
            fillUp(notes, rng);
            if (round == 0)
                continue; // warming up
            references.push_back(reference);
            waits.push_back(seen.captionBack);
            toScratch.push_back(seen.scratchCreated);
            copying.push_back(seen.renamed - seen.scratchCreated);
            toCaption.push_back(seen.captionBack - seen.renamed);
            answers.push_back(seen.answered);
            calmAnswers.push_back(calm.answered);
            std::cerr << "round " << round << ": delete " << bench::formatSeconds(seen.captionBack) << ", reference "
                      << bench::formatSeconds(reference) << std::endl;
        }

        const double reference = bench::median(references);
        const std::string against = "cp + sync + rename of the file";
        bench::ResultTable table;
        table.addRatio("delete seen from outside: Return to the caption back", kRecords, bench::median(waits), against,
                       reference, kMaxRatio);
        table.addRatio("  Return to the scratch file's creation", kRecords, bench::median(toScratch), against,
                       reference, std::nullopt);
        table.addRatio("  the scratch file's creation to its rename", kRecords, bench::median(copying), against,
                       reference, std::nullopt);
        table.addRatio("  the rename to the caption back", kRecords, bench::median(toCaption), against, reference,
                       std::nullopt);
        table.addRatio("then Alt+H to the About window shown", kRecords, bench::median(answers),
                       "the same after Esc at the question", bench::median(calmAnswers), std::nullopt);
        table.print();
        if (!options.keep) {
            for (const std::string &file : {notes, program, log})
                ::unlink(file.c_str());
            ::rmdir(folder.c_str());
            ::rmdir(options.dir.c_str());
        }
        return table.anyFailed() ? 1 : 0;
    } catch (const std::exception &e) {
        std::cerr << "kodrell_delete_probe: " << e.what() << std::endl;
        return 2;
    }
}
