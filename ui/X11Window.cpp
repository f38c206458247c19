#include "X11Window.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace X11Window {

xcb_connection_t *connection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr; // none on other platforms
}

namespace {

// The atoms the frame questions use, interned in one round trip.
struct FrameAtoms {
    xcb_atom_t supported = XCB_ATOM_NONE;        // _NET_SUPPORTED
    xcb_atom_t requestExtents = XCB_ATOM_NONE;   // _NET_REQUEST_FRAME_EXTENTS
    xcb_atom_t extents = XCB_ATOM_NONE;          // _NET_FRAME_EXTENTS
};

FrameAtoms internFrameAtoms(xcb_connection_t *connection)
{
    const char *const names[] = {"_NET_SUPPORTED", "_NET_REQUEST_FRAME_EXTENTS", "_NET_FRAME_EXTENTS"};
    xcb_intern_atom_cookie_t cookies[3];
    for (int i = 0; i < 3; ++i)
        cookies[i] = xcb_intern_atom(connection, 0, uint16_t(std::strlen(names[i])), names[i]);
    xcb_atom_t atoms[3];
    for (int i = 0; i < 3; ++i) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookies[i], nullptr);
        atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
    }
    return {atoms[0], atoms[1], atoms[2]};
}

// The values of a 32-bit property, empty when the window has none of that type.
std::vector<uint32_t> property32(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 1024), nullptr);
    std::vector<uint32_t> values;
    if (reply && reply->type == type && reply->format == 32) {
        const auto *data = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// Whether a window manager runs that answers _NET_REQUEST_FRAME_EXTENTS.
bool answersFrameRequests(xcb_connection_t *connection, const FrameAtoms &atoms)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const std::vector<uint32_t> supported = property32(connection, root, atoms.supported, XCB_ATOM_ATOM);
    return std::find(supported.begin(), supported.end(), atoms.requestExtents) != supported.end();
}

// Asks the window manager for the frame it will draw around a window not
// shown yet; it answers in the window's _NET_FRAME_EXTENTS.
void requestFrameExtents(xcb_connection_t *connection, const FrameAtoms &atoms, xcb_window_t window)
{
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atoms.requestExtents;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);
}

} // namespace

void askFrameMargins(QWidget *window)
{
    xcb_connection_t *connection = X11Window::connection();
    if (!connection)
        return;
    const FrameAtoms atoms = internFrameAtoms(connection);
    if (answersFrameRequests(connection, atoms))
        requestFrameExtents(connection, atoms, xcb_window_t(window->winId()));
}

std::optional<QMargins> frameMarginsBeforeShow(QWidget *window)
{
    xcb_connection_t *connection = X11Window::connection();
    if (!connection)
        return std::nullopt;
    const FrameAtoms atoms = internFrameAtoms(connection);
    if (!answersFrameRequests(connection, atoms))
        return std::nullopt;
    const auto id = xcb_window_t(window->winId()); // makes the window in the window system, not shown
    std::vector<uint32_t> frame = property32(connection, id, atoms.extents, XCB_ATOM_CARDINAL);
    if (frame.size() != 4)
        requestFrameExtents(connection, atoms, id);
    // The answer comes at once from a window manager that runs.
    QDeadlineTimer deadline(250);
    while (frame.size() != 4 && !deadline.hasExpired()) {
        QThread::usleep(250);
        frame = property32(connection, id, atoms.extents, XCB_ATOM_CARDINAL);
    }
    if (frame.size() != 4)
        return std::nullopt;
    return QMargins(int(frame[0]), int(frame[2]), int(frame[1]), int(frame[3])); // left, right, top, bottom
}

void setTransientFor(QWidget *window, QWidget *owner)
{
    xcb_connection_t *connection = X11Window::connection();
    if (!connection)
        return;
    const xcb_window_t ownerId = xcb_window_t(owner->winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), XCB_ATOM_WM_TRANSIENT_FOR,
                        XCB_ATOM_WINDOW, 32, 1, &ownerId);
    xcb_flush(connection);
}

} // namespace X11Window
