// What the window tests share beyond the test support library: the
// program's notes file and main window as main() makes them, an answerer
// for the real message boxes, and ways to reach windows and controls by the
// names they are known by outside the program.
#pragma once

#include "FileBytes.h"
#include "ListBox.h"
#include "MainWindow.h"
#include "NoteFile.h"
#include "RecordBuilder.h"
#include "WindowServices.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace UiTest {

// Compares the bytes of the file at `path` with `expected` and names the
// first difference when they differ (a missing file differs from any bytes).
#define KODRELL_COMPARE_FILE(path, expected)                                                                           \
    do {                                                                                                               \
        const std::optional<std::string> found_ = TestSupport::readFileBytes(path);                                    \
        const std::optional<std::string> expected_(expected);                                                          \
        QVERIFY2(found_ == expected_, TestSupport::firstDifference(found_, expected_).c_str());                        \
    } while (false)

// The notes file and the main window on it, as main() makes them. Going
// out of scope deletes the window and with it every window it opened.
struct Program {
    explicit Program(const std::string &notesPath)
        : notes(notesPath)
        , window(std::make_unique<MainWindow>(notes))
    {}
    ~Program()
    {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    NoteFile notes;
    std::unique_ptr<MainWindow> window;
};

// The control of `window` with the outside name `name`, or nullptr.
template<typename T = QWidget>
T *control(const QWidget *window, const QString &name)
{
    return window ? window->findChild<T *>(name) : nullptr;
}

// The top-level window on screen with the outside name `name`, or nullptr.
template<typename T = QWidget>
T *shownWindow(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            return qobject_cast<T *>(widget);
    }
    return nullptr;
}

// Opens the secondary window with the outside name `window` (frmInORedit,
// frmAbout or frmFind) from a started main window, as its command does.
inline QWidget *openSecondaryWindow(MainWindow &main, const QString &window)
{
    if (window == QLatin1String("frmAbout"))
        main.showAbout();
    else if (window == QLatin1String("frmFind"))
        main.findNotes();
    else
        main.addNotes();
    return shownWindow(window);
}

// What a message box showed.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;   // captions, in the order OK, Yes, No, Cancel
    QString defaultButton; // caption of the default button
};

// How to answer one message box.
struct Reply {
    enum Kind { Button, Escape, CloseBox, Key } kind = Button;
    QMessageBox::StandardButton button = QMessageBox::Ok;
    int key = 0; // Key: the key pressed, with its modifiers
    Qt::KeyboardModifiers modifiers;

    static Reply click(QMessageBox::StandardButton b) { return {Button, b}; }
    static Reply escape() { return {Escape, QMessageBox::NoButton}; }
    static Reply closeBox() { return {CloseBox, QMessageBox::NoButton}; }
    static Reply press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        return {Key, QMessageBox::NoButton, key, modifiers};
    }
};

// Answers the message boxes that open while it lives, one reply each in
// order, and records each box once. A box left without a reply counts as
// unexpected and is answered with its default button, so no test hangs.
class MessageBoxAnswerer : public QObject
{
public:
    explicit MessageBoxAnswerer(std::initializer_list<Reply> replies = {})
        : m_replies(replies)
    {
        connect(&m_timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
        m_timer.start(5);
    }

    void add(const Reply &reply) { m_replies.push_back(reply); }

    QList<SeenBox> seen;
    int unexpected = 0;
    // Called while each box is on screen, before it is answered. It may
    // wait: the box is answered once it returns.
    std::function<void(const SeenBox &)> onShown;

private:
    void poll()
    {
        if (m_inOnShown)
            return;
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // A button pressed by its access key is held down for a moment
        // before it clicks: the box is answered then.
        const QList<QAbstractButton *> buttons = box->findChildren<QAbstractButton *>();
        if (std::any_of(buttons.begin(), buttons.end(), [](const QAbstractButton *b) { return b->isDown(); }))
            return;
        // A box still on screen after an answer refused it (Esc on a box
        // without Cancel): it gets the next reply.
        if (!box->property("kodrellSeen").toBool()) {
            box->setProperty("kodrellSeen", true);
            seen.append(describe(box));
            if (onShown) {
                m_inOnShown = true;
                onShown(seen.last());
                m_inOnShown = false;
            }
        }

        Reply reply;
        if (m_replies.empty()) {
            ++unexpected;
            reply = Reply::click(box->standardButton(box->defaultButton()));
        } else {
            reply = m_replies.front();
            m_replies.pop_front();
        }
        switch (reply.kind) {
        case Reply::Button:
            if (QAbstractButton *b = box->button(reply.button))
                b->click();
            else
                box->defaultButton()->click();
            break;
        case Reply::Escape: pressKey(box, Qt::Key_Escape, Qt::NoModifier); break;
        case Reply::Key:
            pressKey(box, reply.key, reply.modifiers);
            break;
        case Reply::CloseBox:
            // Through the window system, as the title bar's close box does.
            if (box->windowHandle())
                box->windowHandle()->close();
            else
                box->close();
            break;
        }
    }

    // Where the user's key goes: to the box's button with the focus, and
    // from there to the box.
    static void pressKey(QMessageBox *box, int key, Qt::KeyboardModifiers modifiers)
    {
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key(key), modifiers);
    }

    static SeenBox describe(QMessageBox *box)
    {
        SeenBox s;
        s.title = box->windowTitle();
        s.text = box->text();
        s.icon = box->icon();
        for (auto b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}) {
            if (QAbstractButton *button = box->button(b))
                s.buttons << button->text();
        }
        if (box->defaultButton())
            s.defaultButton = box->defaultButton()->text();
        return s;
    }

    std::deque<Reply> m_replies;
    bool m_inOnShown = false;
    QTimer m_timer;
};

inline QStringList ListItems(const ListBox *list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

// Types each character as a key press of its own.
inline void TypeText(QWidget *widget, const QString &text)
{
    for (uint c : text.toUcs4()) {
        const char32_t code = c;
        const QString one = QString::fromUcs4(&code, 1);
        Qt::Key key = Qt::Key_unknown;
        if (c >= 'a' && c <= 'z')
            key = Qt::Key(Qt::Key_A + int(c - 'a'));
        else if (c >= '0' && c <= '9')
            key = Qt::Key(Qt::Key_0 + int(c - '0'));
        QTest::sendKeyEvent(QTest::Click, widget, key, one, Qt::NoModifier);
    }
}

// Double-clicks row `row` of the list, or the blank area below the items
// when row is -1.
inline void DoubleClickRow(ListBox *list, int row)
{
    QPoint at;
    if (row >= 0) {
        at = list->visualRect(list->model()->index(row, 0)).center();
    } else {
        at = QPoint(list->viewport()->width() / 2, list->viewport()->height() - 3);
    }
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// Labels and buttons of a window whose caption does not fit its box in
// the application font. Each entry reads "name: text size > box size".
inline QStringList CaptionsThatDoNotFit(const QWidget *window)
{
    QStringList misfits;
    auto check = [&](const QWidget *w, QString text, int spareWidth) {
        if (text.isEmpty())
            return;
        text.remove(QLatin1Char('&'));
        const QSize need = w->fontMetrics().size(Qt::TextSingleLine, text);
        const QSize room = w->contentsRect().size() - QSize(spareWidth, 0);
        if (need.width() > room.width() || need.height() > w->height())
            misfits << QStringLiteral("%1: %2x%3 > %4x%5")
                           .arg(w->objectName())
                           .arg(need.width())
                           .arg(need.height())
                           .arg(room.width())
                           .arg(w->height());
    };
    for (const QLabel *label : window->findChildren<QLabel *>())
        check(label, label->text(), 0);
    for (const QPushButton *button : window->findChildren<QPushButton *>())
        check(button, button->text(), 8);
    return misfits;
}

} // namespace UiTest

// A test main that sets the application up as the program does.
#define KODRELL_UI_TEST_MAIN(TestClass)                                                                                \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        WindowServices::setupApplication(app);                                                                         \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
