// What the probes that drive the built programs from outside share: child
// processes, a private X server with a window manager on it, and what such
// a probe sees of X and sends to it (windows by their caption, their
// pixels, the focus, keys and clicks through XTEST). Nothing inside the
// program is asked.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Starts argv[0] (looked up on PATH) with DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM taken out of the environment and `extraEnv` added; its
// stderr, and its stdout unless `outFd` is given, are appended to `log`.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, const std::string &log,
            int outFd = -1);

// SIGTERM, then waits for the end.
void endProcess(pid_t pid);

// Ends the process when it goes out of scope.
struct ProcessEnder {
    pid_t pid;
    ~ProcessEnder() { endProcess(pid); }
};

// Where no XDG_RUNTIME_DIR is set, makes one on /dev/shm, as the login
// manager of a desktop does, and removes it at the end: without it Qt
// makes and checks a folder in /tmp at times, which waits on the disk.
class RuntimeDir
{
public:
    RuntimeDir();
    ~RuntimeDir();
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;

private:
    std::string m_made;
};

// A private Xvfb (1280 × 1024, 24 bits, 96 dpi) on a display number of its
// own choosing.
class PrivateXServer
{
public:
    explicit PrivateXServer(const std::string &log);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// The pixels of a rectangle of a window, one 0xRRGGBB value each, row by
// row.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;

    std::uint32_t at(int x, int y) const { return rgb[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    bool operator==(const Pixels &other) const { return width == other.width && rgb == other.rgb; }
    bool operator!=(const Pixels &other) const { return !(*this == other); }
};

// Whether a pixel is dark (text, a cursor) rather than a control's light
// ground; the rightmost column of `p` with a dark pixel, or -1: where a
// line of text ends.
bool isDark(std::uint32_t rgb);
int rightmostDark(const Pixels &p);

// What a probe sees of the X server and sends to it.
class XProbe
{
public:
    explicit XProbe(const std::string &display);
    ~XProbe();
    XProbe(const XProbe &) = delete;
    XProbe &operator=(const XProbe &) = delete;

    int fd() const;

    // A viewable top-level window with this caption, at least `minWidth`
    // wide, or 0. Under the window manager a top-level window is a child
    // of its frame.
    xcb_window_t findWindow(const std::string &caption, int minWidth = 0);
    // The same, waited for (20 s at most, then throws).
    xcb_window_t waitForWindow(const std::string &caption, int minWidth = 0);
    // Waits until no window with this caption is shown.
    void waitForWindowGone(const std::string &caption);
    // The captions of the windows shown, for a failure message.
    std::string shownCaptions();
    // True once a window manager has said it runs.
    bool windowManagerRuns();
    // A small window of the probe's own, mapped; whether the window
    // manager puts it into a frame within `timeoutMs`.
    xcb_window_t mapProbeWindow();
    bool waitUntilFramed(xcb_window_t window, int timeoutMs);
    void destroyWindow(xcb_window_t window);

    int widthOf(xcb_window_t window);
    std::string captionOf(xcb_window_t window);
    // The window that has the input focus.
    xcb_window_t focusedWindow();

    // Caption changes of the window, read back with takeCaptionChanges.
    void watchCaption(xcb_window_t window);
    // The captions the window took since the last call, in order.
    std::vector<std::string> takeCaptionChanges(xcb_window_t window);

    // The window's pixels in this rectangle of its client area, as the
    // screen shows them (what lies over the window included).
    Pixels pixels(xcb_window_t window, int x, int y, int width, int height);

    // Moves the pointer to (x, y) of the window, then one or two clicks of
    // the first button.
    void click(xcb_window_t window, int x, int y, int clicks = 1);
    void doubleClick(xcb_window_t window, int x, int y) { click(window, x, y, 2); }
    // Presses the keys in order, then lets them go in reverse order;
    // returns once the server has taken them.
    void pressKeys(const std::vector<xcb_keysym_t> &keysyms);

private:
    template<typename Visit>
    void forEachShownWindow(const Visit &visit, xcb_window_t parent = 0, int depth = 0);
    xcb_atom_t atom(const char *name);
    void roundTrip();
    void loadKeyboard();
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) const;

    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
    xcb_atom_t m_netWmName = XCB_ATOM_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
    int m_minKeycode = 8;
    int m_perKeycode = 1;
    std::vector<xcb_keysym_t> m_keysyms;
};

// openbox on the display, as a desktop would have one: it gives the focus
// to a window as it opens and back to its owner when a box closes. Ended
// when it goes out of scope.
class WindowManager
{
public:
    WindowManager(XProbe &x, const std::string &display, const std::string &log);
    ~WindowManager();
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;

private:
    pid_t m_pid = -1;
};

// Keysyms of the keys the probes send.
namespace keys {
constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kReturn = 0xff0d;
constexpr xcb_keysym_t kEscape = 0xff1b;
constexpr xcb_keysym_t kEnd = 0xff57;
// Lower-case letters and digits are their ASCII codes.
constexpr xcb_keysym_t letter(char c) { return xcb_keysym_t(c); }
} // namespace keys

} // namespace bench
