// What the windows rely on the toolkit for: message boxes by style, the
// beep, the clipboard, centring, pending events, the program's icon and
// the outside names of windows and controls.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <initializer_list>
#include <utility>

class QApplication;
class QIcon;
class QWidget;

namespace WindowServices {

// Window geometry is laid out in twips; 15 twips make one logical pixel.
constexpr int kTwipsPerPixel = 15;

// Message box styles (buttons + icon); the values are the style codes.
enum class MessageStyle {
    YesNo = 4,                // Yes, No; no icon
    OkCancelQuestion = 33,    // OK, Cancel; question icon; OK is the default
    YesNoCancelQuestion = 35, // Yes, No, Cancel; question icon
    OkExclamation = 48,       // OK; exclamation icon
};

// The button that answered a message box; the values are the result codes.
enum class MessageAnswer { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

// Modal message box; returns the chosen button. Esc and the close box
// answer Cancel where there is a Cancel button.
MessageAnswer ask(const QString &prompt, MessageStyle style, const QString &title);

void beep();
// Beeps so far: offscreen platforms make no sound that tests could hear.
int beepCount();
void setClipboardText(const QString &text);

// Moves a window in the normal state to the middle of its screen.
void centerOnScreen(QWidget *window);

// Where a window manager tells the frames it draws: makes the window in
// the window system (not shown) and asks for its frame now, so that a
// later centerOnScreen() finds the answer there instead of waiting for it.
void askFrameMargins(QWidget *window);

// Marks a shown window of the normal kind as transient for the window of
// its parent widget under X11 (WM_TRANSIENT_FOR), so that the window
// manager keeps it above its owner and brings it forward with it; it keeps
// its own taskbar entry. Qt marks dialogs, tool windows and splashes only,
// and clears the mark at each show: call it after each show.
void markTransientForOwner(QWidget *window);

// Lets the toolkit paint and take input.
void processPendingEvents();

// The program's icon (16 x 16 to 256 x 256), compiled into the executable.
QIcon programIcon();

// The name a window or control is known by outside the program (screen
// readers, tests driven from outside): its objectName and its accessible
// description.
void setOutsideName(QWidget *widget, const QString &name);

struct OutsideName {
    QWidget *widget;
    const char *name;
};
// The outside names of a window and of its controls.
void setOutsideNames(QWidget *window, const char *windowName, std::initializer_list<OutsideName> controls);

// Whether setupApplication() gives the application its icon: a window
// that must show fast leaves it for later, since decoding the icon and
// sending it to the window system takes a few milliseconds.
enum class ApplicationIcon { SetNow, SetByCaller };

// Application-wide setup: font, Chinese texts of the standard dialogs, icon.
void setupApplication(QApplication &app, ApplicationIcon icon = ApplicationIcon::SetNow);

// Qt tells a window system it cannot reach with warnings and then a fatal
// message, after which it aborts. While one of these lives (around the
// making of the QApplication), Qt's messages are held back: at the fatal
// one `line` goes to standard error and the program exits with
// `exitCode`; once connected, the held ones are passed on. Qt's message
// handler is a plain function, so the one that lives is reached through a
// static pointer, set only meanwhile.
class ConnectingToDisplay
{
public:
    ConnectingToDisplay(const char *line, int exitCode);
    ~ConnectingToDisplay();
    ConnectingToDisplay(const ConnectingToDisplay &) = delete;
    ConnectingToDisplay &operator=(const ConnectingToDisplay &) = delete;

private:
    static void hold(QtMsgType type, const QMessageLogContext &context, const QString &text);

    static inline ConnectingToDisplay *s_current = nullptr;
    const char *m_line;
    int m_exitCode;
    QList<std::pair<QtMsgType, QString>> m_held;
    QtMessageHandler m_previous = nullptr;
};

} // namespace WindowServices
