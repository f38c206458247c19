// What the window services ask of X11 itself, where Qt leaves it out:
// the frame a window manager will draw, and the owner of a secondary
// window. Nothing happens off X11 (another platform, offscreen).
#pragma once

#include <QMargins>

#include <optional>

class QWidget;
struct xcb_connection_t;

namespace X11Window {

// The application's connection to the X server, or null off X11.
xcb_connection_t *connection();

// Asks the window manager now for the frame it will draw around a window
// not shown yet (_NET_REQUEST_FRAME_EXTENTS), so that its answer is there
// by the time frameMarginsBeforeShow() looks.
void askFrameMargins(QWidget *window);

// The frame the window manager will draw around a window not shown yet,
// as it answers in the window's _NET_FRAME_EXTENTS (asked here, or before
// by askFrameMargins()). Nothing without an X11 window manager that
// answers.
std::optional<QMargins> frameMarginsBeforeShow(QWidget *window);

// WM_TRANSIENT_FOR of `window`: its owner, above which the window manager
// keeps it.
void setTransientFor(QWidget *window, QWidget *owner);

} // namespace X11Window
