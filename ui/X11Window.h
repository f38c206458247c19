// What the window services ask of X11 itself, where Qt leaves it out:
// the frame a window manager will draw, and the owner of a secondary
// window. Nothing happens off X11 (another platform, offscreen).
#pragma once

#include <QMargins>

#include <optional>

class QWidget;

namespace X11Window {

// The frame the window manager will draw around a window not shown yet:
// it is asked (_NET_REQUEST_FRAME_EXTENTS) and answers in the window's
// _NET_FRAME_EXTENTS. Nothing without an X11 window manager that answers.
std::optional<QMargins> frameMarginsBeforeShow(QWidget *window);

// WM_TRANSIENT_FOR of `window`: its owner, above which the window manager
// keeps it.
void setTransientFor(QWidget *window, QWidget *owner);

} // namespace X11Window
