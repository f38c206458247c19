/*
 * Starts and ends child processes and drives an X display as an ordinary client would.
 * PrivateXServer supplies a display name; XProbe holds one xcb connection to it, through which it
 * looks up windows, reads their properties and pixels, and sends XTEST input. WindowManager needs
 * an XProbe that is already connected, since it proves that openbox works by having windows of the
 * probe framed. Queries send a request and block for its reply, so they also push out what was
 * buffered before them. Failures that end a probe are thrown as std::runtime_error.
 */
#include "XProbe.h"

#include "Harness.h"

#include <xcb/xtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

constexpr int kTimeoutMs = 20000;

// Being [[noreturn]], it lets functions with a result, such as waitForWindow and keycodeOf, end in
// a call to it without a return.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

bool timedOut(Clock::time_point start)
{
    return secondsSince(start) * 1000 > kTimeoutMs;
}

} // namespace

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, const std::string &log,
            int outFd)
{
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        // The whole name is compared: "DISPLAY=:0" gives "DISPLAY" and is dropped, while a longer
        // name that merely starts that way is kept. With the inherited entry gone, a DISPLAY in
        // `extraEnv` is the only one the child gets.
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM")
            continue;
        envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    // Pointers are taken only once envStrings is complete: a later insertion could move the
    // strings and leave the pointers dangling. Both string vectors must outlive the posix_spawnp
    // call.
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
    // The actions run in the child in this order. This one creates the log if needed, so the
    // stdout one below can do without O_CREAT. O_APPEND on both makes each write land at the end,
    // so the two descriptors do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_APPEND, 0644);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so `r` and not errno goes to strerror.
    if (r != 0)
        fail("cannot start " + argv[0] + ": " + std::strerror(r));
    return pid;
}

void endProcess(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child so that no zombie stays, and starts again when a signal interrupts the wait.
    // There is no time limit: a child that ignores SIGTERM blocks the caller here.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

RuntimeDir::RuntimeDir()
{
    // A variable that is set but empty counts as unset. On this return m_made stays empty, which
    // tells the destructor that the folder is not ours to remove.
    if (const char *set = std::getenv("XDG_RUNTIME_DIR"); set && *set)
        return;
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/dev/shm/kodrell-probe-XXXXXX";
    if (::mkdtemp(pattern)) {
        // The variable is set in this process, and spawn copies the environment at each call, so
        // only children started after this object is made see the folder.
        m_made = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    }
}

RuntimeDir::~RuntimeDir()
{
    if (!m_made.empty())
        runShell("rm -rf -- \"$1\"", {m_made});
}

PrivateXServer::PrivateXServer(const std::string &log)
{
    int fds[2];
    if (::pipe(fds) != 0)
        fail("pipe failed");
    // Xvfb picks a free display and writes its number and a newline to the -displayfd descriptor
    // once it is ready. The pipe is made without close-on-exec, so the child inherits the write
    // end under the same number.
    m_pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-dpi", "96",
                   "-nolisten", "tcp"},
                  {}, log);
    ::close(fds[1]);
    // Reading "42" and a newline gives the display ":42". The parent's own write end is closed
    // first; otherwise the read would never see the end of the pipe if Xvfb exits without writing.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty()) {
        // The destructor does not run when a constructor throws, so the child has to be ended
        // here.
        endProcess(m_pid);
        fail("Xvfb did not start (package xvfb)");
    }
    m_display = ":" + number;
}

PrivateXServer::~PrivateXServer()
{
    endProcess(m_pid);
}

XProbe::XProbe(const std::string &display)
    : m_connection(xcb_connect(display.c_str(), nullptr))
{
    // xcb_connect gives back a connection object even when it fails; the error shows only through
    // this call.
    if (xcb_connection_has_error(m_connection))
        fail("cannot connect to " + display);
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    m_netWmName = atom("_NET_WM_NAME");
    m_utf8 = atom("UTF8_STRING");
    loadKeyboard();
}

XProbe::~XProbe()
{
    xcb_disconnect(m_connection);
}

int XProbe::fd() const
{
    // For poll() beside other descriptors. Waiting for a reply can already move events into xcb's
    // own queue, where poll no longer sees them, so a caller should poll with a time limit and
    // call takeCaptionChanges each time round.
    return xcb_get_file_descriptor(m_connection);
}

xcb_window_t XProbe::findWindow(const std::string &caption, int minWidth)
{
    xcb_window_t found = 0;
    forEachShownWindow([&](xcb_window_t w) {
        // The walk cannot be stopped early, so `!found` keeps the first match and spares the
        // remaining windows the caption and width queries.
        if (!found && captionOf(w) == caption && widthOf(w) >= minWidth)
            found = w;
    });
    return found;
}

xcb_window_t XProbe::waitForWindow(const std::string &caption, int minWidth)
{
    const Clock::time_point start = Clock::now();
    while (!timedOut(start)) {
        if (const xcb_window_t w = findWindow(caption, minWidth))
            return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fail("no window \"" + caption + "\" appeared; shown: " + shownCaptions());
}

void XProbe::waitForWindowGone(const std::string &caption)
{
    const Clock::time_point start = Clock::now();
    while (findWindow(caption)) {
        if (timedOut(start))
            fail("the window \"" + caption + "\" did not close");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string XProbe::shownCaptions()
{
    std::string list;
    forEachShownWindow([&](xcb_window_t w) {
        const std::string caption = captionOf(w);
        if (!caption.empty())
            list += "\"" + caption + "\" ";
    });
    return list;
}

bool XProbe::windowManagerRuns()
{
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    auto *reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    // A window id is 32 bits, so a set property has 4 bytes; a missing one has length 0.
    const bool runs = reply && xcb_get_property_value_length(reply) == 4;
    std::free(reply);
    return runs;
}

xcb_window_t XProbe::mapProbeWindow()
{
    const xcb_window_t window = xcb_generate_id(m_connection);
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 16, 16, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(m_connection, window);
    // No reply is awaited here, so without the flush the requests could stay in the client's
    // buffer.
    xcb_flush(m_connection);
    return window;
}

bool XProbe::waitUntilFramed(xcb_window_t window, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        // A window manager frames a window by giving it a new parent, so a parent other than the
        // root means framed. A failed query counts as not framed.
        const bool framed = tree && tree->parent != m_root;
        std::free(tree);
        if (framed)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void XProbe::destroyWindow(xcb_window_t window)
{
    xcb_destroy_window(m_connection, window);
    xcb_flush(m_connection);
}

int XProbe::widthOf(xcb_window_t window)
{
    auto *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    // A window that has gone gives 0, which fails any positive `minWidth` in findWindow.
    const int width = geometry ? geometry->width : 0;
    std::free(geometry);
    return width;
}

std::string XProbe::captionOf(xcb_window_t window)
{
    // The length is in units of 4 bytes, so at most 4096 bytes of caption are read. A missing
    // property, or one of a type other than UTF8_STRING, gives an empty caption.
    auto *reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, m_netWmName, m_utf8, 0, 1024), nullptr);
    std::string caption;
    if (reply)
        caption.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return caption;
}

xcb_window_t XProbe::focusedWindow()
{
    auto *reply = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    const xcb_window_t focus = reply ? reply->focus : xcb_window_t(XCB_NONE);
    std::free(reply);
    return focus;
}

void XProbe::watchCaption(xcb_window_t window)
{
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
    // Once this returns the server has taken the event mask, so later caption changes are
    // reported.
    roundTrip();
}

std::vector<std::string> XProbe::takeCaptionChanges(xcb_window_t window)
{
    std::vector<std::string> captions;
    // Empties the queue without blocking. Events of other kinds or for other windows are dropped,
    // so watching two windows at once would lose changes.
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // The top bit only marks events sent by another client, so it is masked off before the
        // type is compared.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (notify->window == window && notify->atom == m_netWmName)
                captions.push_back(captionOf(window));
        }
        std::free(event);
    }
    return captions;
}

bool isDark(std::uint32_t rgb)
{
    // All three channels must be below 0x80: 0x7f7f7f is dark, but 0xff0000 is not, because of its
    // red.
    return ((rgb >> 16) & 0xff) < 0x80 && ((rgb >> 8) & 0xff) < 0x80 && (rgb & 0xff) < 0x80;
}

int rightmostDark(const Pixels &p)
{
    for (int x = p.width - 1; x >= 0; --x)
        for (int y = 0; y < p.height; ++y)
            if (isDark(p.at(x, y)))
                return x;
    return -1;
}

Pixels XProbe::pixels(xcb_window_t window, int x, int y, int width, int height)
{
    Pixels p;
    auto *reply = xcb_get_image_reply(m_connection,
                                      xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(x),
                                                    int16_t(y), uint16_t(width), uint16_t(height), ~0u),
                                      nullptr);
    if (!reply)
        return p; // not viewable, or not there
    // A 24-bit screen keeps a pixel in 32 bits.
    if (reply->depth != 24 || xcb_get_image_data_length(reply) != width * height * 4) {
        std::free(reply);
        fail("the screen is not 24 bits deep in 32-bit pixels");
    }
    const auto *data = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(reply));
    p.width = width;
    p.height = height;
    p.rgb.reserve(std::size_t(width) * std::size_t(height));
    // The top byte is padding; clearing it keeps it out of the comparisons of Pixels.
    for (int i = 0; i < width * height; ++i)
        p.rgb.push_back(data[i] & 0xffffffu);
    std::free(reply);
    return p;
}

void XProbe::click(xcb_window_t window, int x, int y, int clicks)
{
    // The pointer is moved in root coordinates: for a window whose origin is at (100, 50) on the
    // root, the point (40, 22) becomes (140, 72).
    auto *translated = xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, m_root, int16_t(x), int16_t(y)), nullptr);
    if (!translated)
        fail("cannot place the pointer");
    xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, translated->dst_x,
                        translated->dst_y, 0);
    std::free(translated);
    // Button events carry no position and act where the pointer now is. They are sent without a
    // delay, so two clicks follow close enough to make a double click.
    for (int i = 0; i < clicks; ++i) {
        xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    roundTrip();
}

void XProbe::pressKeys(const std::vector<xcb_keysym_t> &keysyms)
{
    for (xcb_keysym_t k : keysyms)
        xcb_test_fake_input(m_connection, XCB_KEY_PRESS, keycodeOf(k), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Reverse order keeps a modifier held around the key: for Alt and D, Alt goes down first and
    // comes up last.
    for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k)
        xcb_test_fake_input(m_connection, XCB_KEY_RELEASE, keycodeOf(*k), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    roundTrip();
}

// Calls `visit` for each viewable child of the root and each viewable
// child of those.
template<typename Visit>
void XProbe::forEachShownWindow(const Visit &visit, xcb_window_t parent, int depth)
{
    // A `parent` of 0 stands for the root. The root's children are visited at depth 0 and theirs
    // at depth 1, where the recursion stops.
    auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent ? parent : m_root), nullptr);
    if (!tree)
        return;
    // This points into `tree`, which must therefore stay allocated until the loop is over.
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

xcb_atom_t XProbe::atom(const char *name)
{
    // The 0 asks the server to create the atom if it does not exist yet, so it can be looked up
    // before any client has used it.
    auto *reply = xcb_intern_atom_reply(m_connection,
                                        xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

void XProbe::roundTrip()
{
    // The server handles one client's requests in order, so the reply to this cheap query shows
    // that the earlier ones have been processed.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void XProbe::loadKeyboard()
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
    // A flat table with m_perKeycode entries for each keycode, copied because the reply is freed.
    // It is read once, so a later change of the layout is not noticed.
    m_keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
}

xcb_keycode_t XProbe::keycodeOf(xcb_keysym_t keysym) const
{
    for (std::size_t i = 0; i < m_keysyms.size(); ++i)
        if (m_keysyms[i] == keysym)
            return xcb_keycode_t(m_minKeycode + i / m_perKeycode);
    fail("no key for keysym " + std::to_string(keysym));
}

// openbox takes in the windows already mapped when it starts, and frames
// those mapped later once its start (which sets the focus) is over. A
// window mapped while it starts may be left unmanaged: the probe maps one
// before and one after, and waits for both to be framed.
WindowManager::WindowManager(XProbe &x, const std::string &display, const std::string &log)
{
    const xcb_window_t before = x.mapProbeWindow();
    m_pid = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display}, log);
    const bool started = x.waitUntilFramed(before, 10000);
    x.destroyWindow(before);
    // If the first window was never framed, no second one is mapped, which spares another wait of
    // 10 s.
    const xcb_window_t after = started ? x.mapProbeWindow() : 0;
    const bool manages = started && x.waitUntilFramed(after, 10000);
    if (after)
        x.destroyWindow(after);
    if (!manages) {
        // As the constructor is about to throw, the destructor will not end openbox.
        endProcess(m_pid);
        fail(started ? "openbox does not manage the windows" : "openbox did not start (package openbox)");
    }
}

WindowManager::~WindowManager()
{
    endProcess(m_pid);
}

} // namespace bench
