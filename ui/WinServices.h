// What the windows rely on the toolkit for: message boxes by style value,
// the beep, the clipboard, centring in twips and pending events.
#pragma once

#include <QString>

class QApplication;
class QIcon;
class QWidget;

namespace WinServices {

// Window geometry is laid out in twips; 15 twips make one logical pixel.
constexpr int kTwipsPerPixel = 15;
constexpr int Px(int twips) { return twips / kTwipsPerPixel; }

// Message box styles (buttons + icon) and the codes of the buttons.
enum MsgBoxStyle {
    vbYesNo = 4,              // Yes, No; no icon
    vbOKCancelQuestion = 33,  // OK, Cancel; question icon; OK is the default
    vbYesNoCancelQuestion = 35, // Yes, No, Cancel; question icon
    vbOKExclamation = 48,     // OK; exclamation icon
};
enum MsgBoxResult { vbOK = 1, vbCancel = 2, vbYes = 6, vbNo = 7 };

// Modal message box; returns the code of the chosen button. Esc and the
// close box give vbCancel where there is a Cancel button.
int MsgBox(const QString &prompt, int style, const QString &title);

void Beep();
// Beeps so far: offscreen platforms make no sound that tests could hear.
int BeepCount();
void SetClipboardText(const QString &text);

// Moves a window in the normal state to the middle of its screen.
void CenterOnScreen(QWidget *window);

// Lets the toolkit paint and take input.
void DoEvents();

// The program's icon (16 x 16 and 32 x 32), compiled into the executable.
QIcon ProgramIcon();

// objectName and accessible description both carry the control's name.
void NameControl(QWidget *widget, const QString &name);

// Application-wide setup: font, Chinese texts of the standard dialogs, icon.
void SetupApplication(QApplication &app);

} // namespace WinServices
