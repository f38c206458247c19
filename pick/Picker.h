// kodrell-pick's run, in the order that shows its window soonest: the
// slow parts begun on a thread before the application exists (EarlyStart),
// the window shown as soon as the fonts are there, its list filled and its
// icon set once it takes typing; after a copy, the paste and the keeping
// of the clipboard (AfterCopy). The application's exit code tells how it
// ended.
#pragma once

#include "EarlyStart.h"
#include "PickWindow.h"

#include <memory>
#include <string>

class AfterCopy;

class Picker
{
public:
    enum Exit { kCopied = 0, kClosed = 1, kError = 2 };

    // Before the application is made: begins the early work.
    Picker(const std::string &notesPath, bool paste);
    ~Picker();

    // With the application made and set up (its icon left to the picker):
    // shows the window.
    void start();

    // Before the application ends: closes the window for good.
    void end();

    PickWindow &window() { return *m_window; }

private:
    std::string m_notesPath;
    bool m_paste;
    EarlyStart m_early;
    std::unique_ptr<PickWindow> m_window;
};
