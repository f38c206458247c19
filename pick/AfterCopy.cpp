#include "AfterCopy.h"

#include "X11Session.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

namespace {

// Keysyms of the keys that paste.
constexpr std::uint32_t kControl = 0xffe3; // Control_L
constexpr std::uint32_t kShift = 0xffe1;   // Shift_L
constexpr std::uint32_t kInsert = 0xff63;
constexpr std::uint32_t kLetterV = 0x0076;

// How often and how long the focus is looked for after the window closed.
constexpr int kFocusPollMs = 10;
constexpr int kFocusPolls = 200;
// What a pasted-into program is given to fetch the text before a
// clipboard manager takes it over.
constexpr int kPasteFetchMs = 1000;

} // namespace

AfterCopy::AfterCopy(bool paste, std::uint32_t cameFrom, const QString &text, QObject *parent)
    : QObject(parent)
    , m_paste(paste)
    , m_cameFrom(cameFrom)
    , m_text(text)
{}

void AfterCopy::start()
{
    if (m_paste && m_cameFrom != 0 && X11Session::canSendKeys())
        pasteOnceFocusIsBack();
    else
        keepClipboard();
}

// The window manager gives the focus back to the window the user came
// from; the keys go there once it has it and no modifier is held, so that
// they paste and nothing else.
void AfterCopy::pasteOnceFocusIsBack()
{
    if (X11Session::focusedWindow() != m_cameFrom || !X11Session::modifiersReleased()) {
        if (++m_waits < kFocusPolls)
            QTimer::singleShot(kFocusPollMs, this, &AfterCopy::pasteOnceFocusIsBack);
        else
            keepClipboard(); // the user went elsewhere: the clipboard alone
        return;
    }
    if (X11Session::isTerminal(m_cameFrom)) {
        // Terminals paste with Shift+Insert, some of them the selection
        // rather than the clipboard: both hold the text.
        QGuiApplication::clipboard()->setText(m_text, QClipboard::Selection);
        X11Session::sendKey(kShift, kInsert);
    } else {
        X11Session::sendKey(kControl, kLetterV);
    }
    QTimer::singleShot(kPasteFetchMs, this, &AfterCopy::keepClipboard);
}

// A clipboard manager takes the text over when the application ends (Qt
// hands it over on exit). Without one the text lives here: the picker
// stays until another program takes the clipboard, or for kLongestKeep.
void AfterCopy::keepClipboard()
{
    if (X11Session::clipboardManagerRuns()) {
        QCoreApplication::quit();
        return;
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard->ownsClipboard()) {
        QCoreApplication::quit();
        return;
    }
    connect(clipboard, &QClipboard::changed, this, [clipboard](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard())
            QCoreApplication::quit();
    });
    QTimer::singleShot(kLongestKeep, this, [] { QCoreApplication::quit(); });
}
