// kodrell-pick's run, in the order that shows its window soonest: the
// window shown first, its controls made after, the notes opened, the
// list filled and the icon set once the window takes typing; after a copy,
// the paste and the keeping of the clipboard (AfterCopy). The
// application's exit code tells how it ended.
#pragma once

#include "PickWindow.h"

#include <memory>
#include <string>

class Picker
{
public:
    enum Exit { kCopied = 0, kClosed = 1, kError = 2 };

    Picker(const std::string &notesPath, bool paste);

    // With the application made and set up (its icon left to the picker):
    // shows the window.
    void start();

    // Before the application ends: closes the window for good.
    void end();

    PickWindow &window() { return *m_window; }

private:
    std::string m_notesPath;
    bool m_paste;
    std::unique_ptr<PickWindow> m_window;
};
