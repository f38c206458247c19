// kodrell-pick's run, in the order that shows its window soonest: the
// font configuration loaded on a thread while the application starts
// (fontconfig reads some tens of files before the first text box can be
// made), the window shown as soon as it is loaded, the notes opened, the
// list filled and the icon set once the window takes typing; after a copy,
// the paste and the keeping of the clipboard (AfterCopy). The
// application's exit code tells how it ended.
#pragma once

#include "PickWindow.h"

#include <memory>
#include <string>
#include <thread>


class Picker
{
public:
    enum Exit { kCopied = 0, kClosed = 1, kError = 2 };

    // Before the application is made: begins loading the font configuration.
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
    std::thread m_fontConfigLoading;
    std::unique_ptr<PickWindow> m_window;
};
