/*
 * Ties the window's signals to the run's exit code and decides what is read before the window
 * takes the focus. The lambdas hang on qApp and use copies, not the Picker. After a copy the loop
 * runs on for AfterCopy; the other two endings leave it at once.
 */
#include "Picker.h"

#include "AfterCopy.h"
#include "WindowServices.h"
#include "X11Session.h"

#include <QApplication>
#include <QClipboard>

Picker::Picker(const std::string &notesPath, bool paste)
    : m_notesPath(notesPath)
    , m_paste(paste)
{}

void Picker::end()
{
    m_window.reset();
}

void Picker::start()
{
    // Otherwise closing the window could end the loop with 0, which reads as kCopied.
    QApplication::setQuitOnLastWindowClosed(false);
    // Before the window takes it: where the user was typing.
    const std::uint32_t cameFrom = X11Session::focusedWindow();
    m_window = std::make_unique<PickWindow>(m_notesPath);
    PickWindow *window = m_window.get();
    QObject::connect(window, &PickWindow::cancelled, qApp, [] { QCoreApplication::exit(kClosed); });
    QObject::connect(window, &PickWindow::notesUnreadable, qApp, [] { QCoreApplication::exit(kError); });
    QObject::connect(window, &PickWindow::copied, qApp, [paste = m_paste, cameFrom] {
        auto *after = new AfterCopy(paste, cameFrom, QGuiApplication::clipboard()->text(), qApp);
        after->start();
    });
    QObject::connect(window, &PickWindow::settled, qApp,
                     [] { QApplication::setWindowIcon(WindowServices::programIcon()); });
    window->showAtPointer();
    window->listNotesOnceShown();
}
