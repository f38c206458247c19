// Opens one of Kodrell's windows as a user would see it and measures how
// its texts are drawn: the room each caption has and the room it needs,
// the characters the font cannot draw, and the pixels each control paints.
//
// It runs in a process of its own, because the scale factor of the screen
// (QT_SCALE_FACTOR) is fixed when the application starts.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace WindowProbe {

// The windows and prompts that the probe can open, by name.
QStringList WindowNames();

// Runs the probe in this process: opens `window` over a small notes file,
// prints the measurements as JSON on standard output and, when grabPath is
// not empty, saves a picture of the window (with its frame, when a window
// manager draws one) there. Returns the process's exit code.
int Run(int argc, char *argv[], const QString &window, const QString &grabPath);

} // namespace WindowProbe
