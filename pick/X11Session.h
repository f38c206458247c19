// What the picker asks of the X server beyond what Qt does: the window the
// user was typing in, synthetic keys (XTest) to paste there, and whether a
// clipboard manager runs. Everything here answers "no" or does nothing
// where the platform is not X11.
#pragma once

#include <cstdint>

namespace X11Session {

// The window that has the keyboard focus now; 0 when there is none or no X11.
std::uint32_t focusedWindow();

// Whether the window (or the top-level window holding it) belongs to a
// terminal emulator, by its WM_CLASS.
bool isTerminal(std::uint32_t window);

// Whether the X server takes synthetic keys (the XTest extension).
bool canSendKeys();

// Whether no modifier key (Shift, Ctrl, Alt, Super) is held down.
bool modifiersReleased();

// Sends a press and release of the key `keysym` with the modifier
// `modifierKeysym` held (0: none) as if typed; false when it cannot.
bool sendKey(std::uint32_t modifierKeysym, std::uint32_t keysym);

// Whether a program owns the CLIPBOARD_MANAGER selection, that is, a
// clipboard manager runs that takes the clipboard's text over when its
// owner ends.
bool clipboardManagerRuns();

} // namespace X11Session
