// The text boxes every window uses: change and key-press events, clicks,
// selection, and the byte limit on what the user enters.
#include "MultiLineTextBox.h"
#include "TextBox.h"
#include "UiTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// One interface over both kinds of box, so that each table runs on both.
class AnyBox
{
public:
    // Exactly one of m_line and m_multi is set here, and the accessors choose the box by testing
    // m_line. The signal handlers capture this, so an AnyBox must not be copied or moved: the
    // counts would go on landing in the object that was built first.
    AnyBox(bool multiLine, QWidget *parent)
    {
        if (multiLine) {
            m_multi = new MultiLineTextBox(parent);
            QObject::connect(m_multi, &MultiLineTextBox::changed, [this] { ++changes; });
            QObject::connect(m_multi, &MultiLineTextBox::clicked, [this] { ++clicks; });
            // The code arrives by reference, so whatever onCharacterTyped stores in it is what the
            // emitting box finds once the signal returns.
            QObject::connect(m_multi, &MultiLineTextBox::characterTyped, [this](int &code) { onCharacterTyped(code); });
        } else {
            m_line = new TextBox(parent);
            QObject::connect(m_line, &TextBox::changed, [this] { ++changes; });
            QObject::connect(m_line, &TextBox::clicked, [this] { ++clicks; });
            QObject::connect(m_line, &TextBox::characterTyped, [this](int &code) { onCharacterTyped(code); });
        }
    }

    // The cast gives both branches a common type; TextBox and MultiLineTextBox pointers do not
    // convert to each other.
    QWidget *widget() const { return m_line ? static_cast<QWidget *>(m_line) : m_multi; }
    // Where mouse and drop events go.
    QWidget *surface() const { return m_line ? static_cast<QWidget *>(m_line) : m_multi->viewport(); }

    QString text() const { return m_line ? m_line->text() : m_multi->text(); }
    // Leaves the caret behind the last character, so that typing, pasting and committing in the
    // tests append to the start text.
    void setText(const QString &text)
    {
        m_line ? m_line->setText(text) : m_multi->setText(text);
        // Measures the text the box holds, not the argument: "a\r\nb" has four characters but the
        // code box keeps "a\nb", so its end is 3.
        select(int(this->text().size()), 0);
    }
    // Zero means no limit; the last row of byteLimit_data relies on that.
    void setMaxBytes(int bytes) { m_line ? m_line->setMaxBytes(bytes) : m_multi->setMaxBytes(bytes); }
    void select(int start, int length)
    {
        m_line ? m_line->setSelection(start, length) : m_multi->setSelection(start, length);
    }
    int selStart() const { return m_line ? m_line->selectionOrCursorStart() : m_multi->selectionOrCursorStart(); }
    int selLength() const { return m_line ? m_line->selectionLength() : m_multi->selectionLength(); }
    QString selectedText() const
    {
        // QTextCursor marks a line break in selected text with U+2029. Turning it back into "\n"
        // lets one expected string serve both kinds of box.
        return m_line ? m_line->selectedText()
                      : m_multi->textCursor().selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    }

    // Counts from the box's creation on. Tests set it to zero after putting in the start text,
    // because that already counts as a change.
    int changes = 0;
    int clicks = 0;
    // The codes as the box reported them, in order and before any replacement.
    QList<int> keyPresses;
    // What the characterTyped handler sets the code to: -1 leaves it alone.
    int replaceCodeWith = -1;
    // With 97 here and 65 in replaceCodeWith, a typed "a" is turned into "A" and other codes pass
    // untouched.
    int replaceOnlyCode = -1; // -1: every code

private:
    // Notes the code first and replaces it afterwards, so keyPresses shows what was typed even
    // when the test discards it by setting the code to 0.
    void onCharacterTyped(int &code)
    {
        keyPresses << code;
        if (replaceCodeWith >= 0 && (replaceOnlyCode < 0 || replaceOnlyCode == code))
            code = replaceCodeWith;
    }

    // These pointers do not own the box; it lives in the test window and goes with it.
    TextBox *m_line = nullptr;
    MultiLineTextBox *m_multi = nullptr;
};

// Takes the route a user takes, through the clipboard and Ctrl+V. The clipboard's former content
// is lost, and the key press itself also reaches the characterTyped handler.
void paste(QWidget *widget, const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(widget, Qt::Key_V, Qt::ControlModifier);
}

// Plays a drag by sending its events straight to the surface. The drop point is worked out from
// the surface's size, so the window must be shown and laid out first, as makeBox does.
void drop(QWidget *surface, const QString &text)
{
    QMimeData mime;
    mime.setText(text);
    // The lower right corner: after the last character of the last line.
    const QPointF at(surface->width() - 2, surface->height() - 2);
    // The drop goes to the widget that accepted the drag's entry.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent returns after the event is handled, so the mime data on the stack outlives both
    // events that point to it.
    QApplication::sendEvent(surface, &enter);
    QDropEvent event(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &event);
}

// Stands in for an input method: preedit is the text still being composed, commit the finished
// text. Either may be empty, which lets a test send the two stages one after the other.
void commitInputMethod(QWidget *widget, const QString &preedit, const QString &commit)
{
    QInputMethodEvent event(preedit, {});
    event.setCommitString(commit);
    QApplication::sendEvent(widget, &event);
}

// Its code point, 0x4E2D, is written out in several expectations below; change them together.
const QString kHan = QStringLiteral("中");           // two bytes in the file
// U+1F600 does not fit in 16 bits, so QString holds it as two units and size() gives 2 for this
// one character.
const QString kEmoji = QStringLiteral("\U0001F600"); // not storable in the file

QString times(const QString &text, int n)
{
    return text.repeated(n);
}

} // namespace

// Qt Test pairs each test slot with the slot of the same name plus _data, which fills its table,
// and runs the test once per row with init and cleanup around it. A table whose test calls makeBox
// must have a bool column named multiLine.
class tst_TextBox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void changeFiresOncePerActualChange_data();
    void changeFiresOncePerActualChange();
    void keyPressGetsTheTypedCode_data();
    void keyPressGetsTheTypedCode();
    void discardedKeyChangesNothing_data();
    void discardedKeyChangesNothing();
    void copyAndSelectAllWorkWhateverTheHandler_data();
    void copyAndSelectAllWorkWhateverTheHandler();
    void changedCodeTypesThatCharacter_data();
    void changedCodeTypesThatCharacter();
    void byteLimit_data();
    void byteLimit();
    void commandKeysAndUndoKeepTheLimit_data();
    void commandKeysAndUndoKeepTheLimit();
    void preeditAloneIsNoChange_data();
    void preeditAloneIsNoChange();
    void clickOnMouseRelease_data();
    void clickOnMouseRelease();
    void selectionCountsCharacters_data();
    void selectionCountsCharacters();
    void tabInCodeBoxMovesFocus_data();
    void tabInCodeBoxMovesFocus();

private:
    void addBothBoxes(const char *name);
    AnyBox &makeBox();

    // Owns the widgets of the current row, including the box that m_box refers to.
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<AnyBox> m_box;
    // A line edit after the box, as a place for the focus to go. QPointer turns null when the
    // window deletes it.
    QPointer<QWidget> m_next;
};

// Gives every row a fresh window and an empty clipboard. The clipboard is shared by the whole
// process, so text from one row would otherwise still be there in the next.
void tst_TextBox::init()
{
    m_window = std::make_unique<QWidget>();
    m_window->resize(300, 200);
    // A layout built with a widget as parent installs itself there and belongs to it; makeBox gets
    // at it through layout().
    new QVBoxLayout(m_window.get());
    QGuiApplication::clipboard()->clear();
}

// The AnyBox goes first because it points to a widget that the window deletes.
void tst_TextBox::cleanup()
{
    m_box.reset();
    m_window.reset();
}

// Builds the box the current row asks for, shows it and gives it the focus. The reference stays
// good until cleanup.
AnyBox &tst_TextBox::makeBox()
{
    // Reads the column from the running row, which is why the tests themselves do not fetch
    // multiLine.
    QFETCH(bool, multiLine);
    m_box = std::make_unique<AnyBox>(multiLine, m_window.get());
    m_window->layout()->addWidget(m_box->widget());
    // Created after the box, so it comes next in the Tab order.
    m_next = new QLineEdit(m_window.get());
    m_window->layout()->addWidget(m_next);
    m_window->show();
    // A window that fails to appear gives a warning and the test goes on, so look for this message
    // when positions or focus come out wrong.
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        qWarning("test window not exposed");
    m_box->widget()->setFocus();
    return *m_box;
}

// Fits tables whose one column is multiLine, since each row gets a single value. The name ends up
// in front of the box's kind, as in "click, code box".
void tst_TextBox::addBothBoxes(const char *name)
{
    QTest::addRow("%s, title box", name) << false;
    QTest::addRow("%s, code box", name) << true;
}

// ---------------------------------------------------------------------------

enum class Action { SetByCode, Type, Backspace, Paste, CutAll };
// addColumn and QFETCH store values through Qt's metatype system, which must be told about the
// enum.
Q_DECLARE_METATYPE(Action)

void tst_TextBox::changeFiresOncePerActualChange_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<QString>("start");
    QTest::addColumn<Action>("action");
    // The text to set, type or paste; Backspace and CutAll ignore it.
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<int>("expectedChanges");

    for (bool multi : {false, true}) {
        const char *box = multi ? "code box" : "title box";
        QTest::addRow("%s: set to another text", box) << multi << "abc" << Action::SetByCode << "xyz"
                                                      << "xyz" << 1;
        // Setting equal text must stay silent, so the box has to compare old and new text and not
        // merely note that it was set.
        QTest::addRow("%s: set to the text it holds", box) << multi << "abc" << Action::SetByCode << "abc"
                                                           << "abc" << 0;
        QTest::addRow("%s: emptied", box) << multi << "abc" << Action::SetByCode << ""
                                          << "" << 1;
        QTest::addRow("%s: empty set empty", box) << multi << "" << Action::SetByCode << ""
                                                  << "" << 0;
        // Typing counts per character, so "ab" gives 2, whereas the paste of three characters
        // below gives 1.
        QTest::addRow("%s: two typed characters", box) << multi << "" << Action::Type << "ab"
                                                       << "ab" << 2;
        QTest::addRow("%s: Backspace in an empty box", box) << multi << "" << Action::Backspace << ""
                                                            << "" << 0;
        QTest::addRow("%s: Backspace", box) << multi << "ab" << Action::Backspace << ""
                                            << "a" << 1;
        QTest::addRow("%s: paste", box) << multi << "a" << Action::Paste << "xyz"
                                        << "axyz" << 1;
        QTest::addRow("%s: paste of nothing", box) << multi << "a" << Action::Paste << ""
                                                   << "a" << 0;
        QTest::addRow("%s: cut everything", box) << multi << "abc" << Action::CutAll << ""
                                                 << "" << 1;
    }
    // A CR LF pair is kept as a single "\n", and the conversion must not show up as a second
    // change.
    QTest::addRow("code box: set with CR LF") << true << "" << Action::SetByCode << "a\r\nb"
                                              << "a\nb" << 1;
}

void tst_TextBox::changeFiresOncePerActualChange()
{
    QFETCH(QString, start);
    QFETCH(Action, action);
    QFETCH(QString, argument);
    QFETCH(QString, expectedText);
    QFETCH(int, expectedChanges);

    AnyBox &box = makeBox();
    box.setText(start);
    // Putting in a start text such as "abc" has already fired changed once; without this reset the
    // count would be one too high.
    box.changes = 0;

    switch (action) {
    case Action::SetByCode: box.setText(argument); break;
    case Action::Type: UiTest::TypeText(box.widget(), argument); break;
    case Action::Backspace: QTest::keyClick(box.widget(), Qt::Key_Backspace); break;
    case Action::Paste: paste(box.widget(), argument); break;
    case Action::CutAll:
        // Selecting must not count as a change: the two keys together are expected to give 1, for
        // the cut.
        QTest::keyClick(box.widget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(box.widget(), Qt::Key_X, Qt::ControlModifier);
        break;
    }
    QCOMPARE(box.text(), expectedText);
    QCOMPARE(box.changes, expectedChanges);
}

// ---------------------------------------------------------------------------

void tst_TextBox::keyPressGetsTheTypedCode_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<int>("key");
    // Kept as int so that the column needs no metatype of its own; the test casts it back to
    // Qt::KeyboardModifiers.
    QTest::addColumn<int>("modifiers");
    // What the key event carries as text. Some Ctrl rows leave it empty and others fill it, and
    // the code must come out right both ways.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expectedCode"); // -1: no characterTyped at all

    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    for (bool multi : {false, true}) {
        const char *box = multi ? "code box" : "title box";
        QTest::addRow("%s: letter", box) << multi << int(Qt::Key_A) << none << "a" << int('a');
        QTest::addRow("%s: capital letter", box) << multi << int(Qt::Key_A) << shift << "A" << int('A');
        // The key says nothing here, so the code can come from the text alone.
        QTest::addRow("%s: Chinese character", box) << multi << int(Qt::Key_unknown) << none << kHan << 0x4E2D;
        QTest::addRow("%s: Backspace", box) << multi << int(Qt::Key_Backspace) << none << "\b" << 8;
        QTest::addRow("%s: Enter", box) << multi << int(Qt::Key_Return) << none << "\r" << 13;
        QTest::addRow("%s: keypad Enter", box) << multi << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "\r" << 13;
        QTest::addRow("%s: Esc", box) << multi << int(Qt::Key_Escape) << none << "\x1b" << 27;
        // A Ctrl+letter code is the letter's place in the alphabet: A is 1, C is 3, V is 22, X is
        // 24 and Z is 26.
        QTest::addRow("%s: Ctrl+A", box) << multi << int(Qt::Key_A) << ctrl << "" << 1;
        QTest::addRow("%s: Ctrl+C", box) << multi << int(Qt::Key_C) << ctrl << "\x03" << 3;
        QTest::addRow("%s: Ctrl+V", box) << multi << int(Qt::Key_V) << ctrl << "" << 22;
        QTest::addRow("%s: Ctrl+X", box) << multi << int(Qt::Key_X) << ctrl << "\x18" << 24;
        QTest::addRow("%s: Ctrl+Z", box) << multi << int(Qt::Key_Z) << ctrl << "" << 26;
        QTest::addRow("%s: arrow", box) << multi << int(Qt::Key_Left) << none << "" << -1;
        // This row and the Delete row carry text and still expect no code, so having text is not
        // enough to count as a typed character.
        QTest::addRow("%s: Alt+S", box) << multi << int(Qt::Key_S) << int(Qt::AltModifier) << "s" << -1;
        QTest::addRow("%s: Delete", box) << multi << int(Qt::Key_Delete) << none << "\x7f" << -1;
    }
}

void tst_TextBox::keyPressGetsTheTypedCode()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(int, expectedCode);

    AnyBox &box = makeBox();
    // sendKeyEvent takes the text from the table, where keyClick would make up its own. A click is
    // a press and a release, so a single expected code also shows that the release reports
    // nothing.
    QTest::sendKeyEvent(QTest::Click, box.widget(), Qt::Key(key), text, Qt::KeyboardModifiers(modifiers));
    const QList<int> expected = expectedCode < 0 ? QList<int>() : QList<int>{expectedCode};
    QCOMPARE(box.keyPresses, expected);
}

// Ctrl+A and Ctrl+C are left out on purpose: they work even when the handler sets the code to 0,
// as the next test shows.
void tst_TextBox::discardedKeyChangesNothing_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");

    const int ctrl = Qt::ControlModifier;
    for (bool multi : {false, true}) {
        const char *box = multi ? "code box" : "title box";
        QTest::addRow("%s: letter", box) << multi << int(Qt::Key_X) << 0 << "x";
        QTest::addRow("%s: Chinese character", box) << multi << int(Qt::Key_unknown) << 0 << kHan;
        QTest::addRow("%s: Backspace", box) << multi << int(Qt::Key_Backspace) << 0 << "\b";
        QTest::addRow("%s: Ctrl+V", box) << multi << int(Qt::Key_V) << ctrl << "";
        QTest::addRow("%s: Ctrl+X", box) << multi << int(Qt::Key_X) << ctrl << "";
        QTest::addRow("%s: Ctrl+Z", box) << multi << int(Qt::Key_Z) << ctrl << "";
    }
    QTest::addRow("code box: Enter") << true << int(Qt::Key_Return) << 0 << "\r";
}

void tst_TextBox::discardedKeyChangesNothing()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);

    AnyBox &box = makeBox();
    box.setText(QStringLiteral("abc"));
    // Must come before replaceCodeWith is set to 0, or this character would be discarded too.
    UiTest::TypeText(box.widget(), QStringLiteral("d")); // something to undo
    // Selects "bc" of "abcd". Each key in the table now has something to act on: Backspace and
    // Ctrl+X the selection, Ctrl+V the clipboard, Ctrl+Z the typed "d".
    box.select(1, 2);                                    // something to cut
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    box.changes = 0;
    // The typed "d" has left its own code in the list, and the check below expects exactly one.
    box.keyPresses.clear();
    box.replaceCodeWith = 0;

    QTest::sendKeyEvent(QTest::Click, box.widget(), Qt::Key(key), text, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(box.keyPresses.size(), 1);
    QCOMPARE(box.text(), QStringLiteral("abcd"));
    QCOMPARE(box.changes, 0);
    // Catches a Ctrl+X that spares the text but still copies the selection.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("pasted"));
}

void tst_TextBox::copyAndSelectAllWorkWhateverTheHandler_data()
{
    QTest::addColumn<bool>("multiLine");
    addBothBoxes("discarded");
}

void tst_TextBox::copyAndSelectAllWorkWhateverTheHandler()
{
    AnyBox &box = makeBox();
    box.setText(QStringLiteral("one\ttwo"));
    box.replaceCodeWith = 0;

    QTest::keyClick(box.widget(), Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(box.selectedText(), QStringLiteral("one\ttwo"));
    // The tab counts as one character at position 3, so position 4 with length 3 covers "two".
    box.select(4, 3);
    QTest::keyClick(box.widget(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("two"));
    // The handler does hear of both keys, 1 for Ctrl+A and 3 for Ctrl+C; its 0 just does not stop
    // them.
    QCOMPARE(box.keyPresses, (QList<int>{1, 3}));
    QCOMPARE(box.text(), QStringLiteral("one\ttwo"));
}

void tst_TextBox::changedCodeTypesThatCharacter_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("fromCode");
    QTest::addColumn<int>("toCode");
    QTest::addColumn<QString>("expectedText");

    for (bool multi : {false, true}) {
        const char *box = multi ? "code box" : "title box";
        QTest::addRow("%s: lower case to upper case", box)
            << multi << int(Qt::Key_A) << "a" << int('a') << int('A') << "abA";
        // The explicit QString matters where joining strings with + yields a builder type, which
        // would not match the column's type.
        QTest::addRow("%s: letter to Chinese character", box)
            << multi << int(Qt::Key_A) << "a" << int('a') << 0x4E2D << QString(QStringLiteral("ab") + kHan);
        // Code 8 has to act as Backspace instead of being inserted: "ab" loses its last character.
        QTest::addRow("%s: letter to Backspace", box) << multi << int(Qt::Key_A) << "a" << int('a') << 8 << "a";
    }
    QTest::addRow("code box: letter to Enter") << true << int(Qt::Key_A) << "a" << int('a') << 13 << "ab\n";
}

void tst_TextBox::changedCodeTypesThatCharacter()
{
    QFETCH(int, key);
    QFETCH(QString, text);
    QFETCH(int, fromCode);
    QFETCH(int, toCode);
    QFETCH(QString, expectedText);

    AnyBox &box = makeBox();
    box.setText(QStringLiteral("ab"));
    box.changes = 0;
    // Limits the replacement to the code under test, so a different code would pass through
    // unchanged and fail the text comparison.
    box.replaceOnlyCode = fromCode;
    box.replaceCodeWith = toCode;

    QTest::sendKeyEvent(QTest::Click, box.widget(), Qt::Key(key), text, Qt::NoModifier);
    QCOMPARE(box.text(), expectedText);
    // One change means the box puts in the new character directly; typing "a" and then exchanging
    // it would count twice.
    QCOMPARE(box.changes, 1);
}

// ---------------------------------------------------------------------------

enum class Input { Type, Enter, Backspace, Paste, Drop, Commit, SetByCode, TypeOverAll };
Q_DECLARE_METATYPE(Input)

void tst_TextBox::byteLimit_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("start");
    QTest::addColumn<Input>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // Whether there is a beep at all; the number of beeps is not checked.
    QTest::addColumn<bool>("beeps");

    // The number in each name is also the size in bytes. Against the limit of 10, a7 leaves three
    // bytes free, a10 none, and a11 is one over.
    const QString a7 = times(QStringLiteral("a"), 7);
    const QString a8 = times(QStringLiteral("a"), 8);
    const QString a9 = times(QStringLiteral("a"), 9);
    const QString a10 = times(QStringLiteral("a"), 10);
    const QString a11 = times(QStringLiteral("a"), 11);
    const QString han4 = times(kHan, 4);

    for (bool multi : {false, true}) {
        const char *box = multi ? "code box" : "title box";
        // Fills in the limit of 10 bytes and the box of the current loop pass.
        auto row = [&](const char *what, const QString &start, Input input, const QString &text,
                       const QString &expected, bool beeps) {
            QTest::addRow("%s: %s", box, what) << multi << 10 << start << input << text << expected << beeps;
        };
        row("the last single-byte character fits", a9, Input::Type, "b", a9 + "b", false);
        row("one single-byte character too many", a10, Input::Type, "b", a10, true);
        row("the last double-byte character fits", a8, Input::Type, kHan, a8 + kHan, false);
        // Four characters take 8 bytes and the fifth brings them to exactly 10.
        row("five double-byte characters fill ten bytes", han4, Input::Type, kHan, han4 + kHan, false);
        row("a double-byte character does not fit one byte", a9, Input::Type, kHan, a9, true);
        // Eight bytes are free, so the refusal comes from the character and not from the room.
        row("a character the file cannot hold", "ab", Input::Type, kEmoji, "ab", true);
        // The selection's bytes count as free: 10 - 10 + 1 = 1. Checking the length before taking
        // the selection away would refuse this.
        row("a full box takes a character over its selection", a10, Input::TypeOverAll, "b", "b", false);
        // The refusal must come before the selection is deleted, otherwise "abc" would be lost
        // with nothing put in its place.
        row("a refused character leaves the selection", "abc", Input::TypeOverAll, kEmoji, "abc", true);
        row("paste cut to what fits", a7, Input::Paste, "bcde", a7 + "bcd", true);
        // After "b" one byte is left, and the next character needs two, so it is dropped whole.
        row("paste cut before a double-byte character", a8, Input::Paste, "b" + kHan, a8 + "b", true);
        // Unlike text that is too long, which is cut, text with such a character is refused as a
        // whole: not even the "c" goes in.
        row("paste holding a character the file cannot hold", "ab", Input::Paste, "c" + kEmoji + "d", "ab", true);
        row("paste into a full box", a10, Input::Paste, "b", a10, true);
        row("drop cut to what fits", a8, Input::Drop, "bcd", a8 + "bc", true);
        row("drop holding a character the file cannot hold", "ab", Input::Drop, kEmoji, "ab", true);
        // The first character makes 9 bytes, the second would make 11.
        row("input method commit cut to what fits", a7, Input::Commit, kHan + kHan, a7 + kHan, true);
        row("input method commit into a full box", a10, Input::Commit, kHan, a10, true);
        row("text set by code is not limited", "", Input::SetByCode, a11, a11, false);
        // Text over the limit can still be shortened, without a beep; a check of the length alone
        // would have to let deletions through.
        row("deleting from over-long text set by code", a11, Input::Backspace, "", a10, false);
        row("typing into over-long text set by code", a11, Input::Type, "b", a11, true);
    }
    auto code = [](const char *what, const QString &start, Input input, const QString &text, const QString &expected,
                   bool beeps) {
        // Rows about line breaks, which just the code box can hold.
        QTest::addRow("code box: %s", what) << true << 10 << start << input << text << expected << beeps;
    };
    // A line break counts as two bytes though text() shows one "\n": 8 + 2 = 10 fits, and in the
    // next row 9 + 2 = 11 does not.
    code("a line break takes the last two bytes", a8, Input::Enter, "", a8 + "\n", false);
    code("a line break does not fit one byte", a9, Input::Enter, "", a9, true);
    // 7 bytes, 1 for "b" and 2 for the line break make 10, so the cut falls right after the break.
    code("pasted lines cut to what fits", a7, Input::Paste, "b\nc\nd", a7 + "b\n", true);
    code("pasted CR LF counts two bytes", "a", Input::Paste, "b\r\nc", "ab\nc", false);
    // The start text takes 7 + 2 = 9 bytes, which leaves room for "b". It lands after the break
    // because drop() aims at the lower right corner.
    code("dropped text after the last line break", a7 + "\n", Input::Drop, "bcd", a7 + "\nb", true);
    // Dropping the later lines is no overflow, so there is no beep.
    QTest::addRow("title box: paste keeps the first line only") << false << 10 << "a" << Input::Paste << "bc\r\nde"
                                                                << "abc" << false;
    QTest::addRow("title box: no limit set") << false << 0 << a11 << Input::Paste << a11 << a11 + a11 << false;
}

void tst_TextBox::byteLimit()
{
    QFETCH(int, maxBytes);
    QFETCH(QString, start);
    QFETCH(Input, input);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(bool, beeps);

    AnyBox &box = makeBox();
    box.setMaxBytes(maxBytes);
    box.setText(start);
    box.changes = 0;
    // The count runs on across rows, so the test compares it with this reading and not with zero.
    const int beepsBefore = WindowServices::beepCount();

    switch (input) {
    case Input::Type: UiTest::TypeText(box.widget(), text); break;
    case Input::TypeOverAll:
        box.select(0, int(start.size()));
        UiTest::TypeText(box.widget(), text);
        break;
    case Input::Enter: QTest::keyClick(box.widget(), Qt::Key_Return); break;
    case Input::Backspace: QTest::keyClick(box.widget(), Qt::Key_Backspace); break;
    case Input::Paste: paste(box.widget(), text); break;
    case Input::Drop: drop(box.surface(), text); break;
    case Input::Commit: commitInputMethod(box.widget(), QString(), text); break;
    case Input::SetByCode: box.setText(text); break;
    }
    QCOMPARE(box.text(), expected);
    // Any accepted input counts as one change, also a paste of several characters or a character
    // typed over a selection. This holds because the Type rows type one character each; two would
    // give 2.
    QCOMPARE(box.changes, expected == start ? 0 : 1);
    QCOMPARE(WindowServices::beepCount() > beepsBefore, beeps);
}

// A key as the X server delivers it: with its modifiers and its text.
struct KeyStroke {
    int key;
    int modifiers;
    // Given even where Alt, Ctrl or Meta is held, so that a box going by the text alone would
    // wrongly type it.
    QString text;
};
using KeyStrokes = QList<KeyStroke>;
Q_DECLARE_METATYPE(KeyStrokes)

void tst_TextBox::commandKeysAndUndoKeepTheLimit_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<QString>("start"); // set by code, limit 10 bytes
    QTest::addColumn<KeyStrokes>("keys");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("beeps");

    const int alt = Qt::AltModifier, ctrl = Qt::ControlModifier, meta = Qt::MetaModifier;
    const KeyStroke undo{Qt::Key_Z, ctrl, QStringLiteral("\x1a")};
    // Same key and text as undo; Shift is the one thing that tells them apart.
    const KeyStroke redo{Qt::Key_Z, ctrl | Qt::ShiftModifier, QStringLiteral("\x1a")};
    const KeyStroke altA{Qt::Key_A, alt, QStringLiteral("a")};
    const QString a10 = times(QStringLiteral("a"), 10);
    const QString a11 = times(QStringLiteral("a"), 11);
    for (bool multi : {false, true}) {
        const char *box = multi ? "code box" : "title box";
        auto row = [&](const char *what, const QString &start, const KeyStrokes &keys, const QString &expected,
                       bool beeps) { QTest::addRow("%s: %s", box, what) << multi << start << keys << expected << beeps; };
        row("Alt+letters type nothing", "ab",
            {{Qt::Key_Q, alt, QStringLiteral("q")}, {Qt::Key_Z, alt, QStringLiteral("z")}}, "ab", false);
        row("Alt+letter into a full box", a10, {altA, altA}, a10, false);
        row("Meta+letter types nothing", "ab", {{Qt::Key_K, meta, QStringLiteral("k")}}, "ab", false);
        row("Ctrl+Alt+digit types nothing", "ab", {{Qt::Key_1, ctrl | alt, QStringLiteral("1")}}, "ab", false);
        // The Alt key must leave no step in the undo history. Undo is also expected to leave the
        // start text alone, although it was set by code.
        row("redo brings back nothing an Alt key typed", a10, {altA, undo, redo}, a10, false);
        // Backspace takes the text from 11 bytes to 10. Undoing it would go back to 11, over the
        // limit, so the undo is refused with a beep.
        row("undo brings back no more than fits", a11, {{Qt::Key_Backspace, 0, QStringLiteral("\b")}, undo}, a10,
            true);
    }
}

void tst_TextBox::commandKeysAndUndoKeepTheLimit()
{
    QFETCH(QString, start);
    QFETCH(KeyStrokes, keys);
    QFETCH(QString, expected);
    QFETCH(bool, beeps);

    AnyBox &box = makeBox();
    box.setMaxBytes(10);
    box.setText(start);
    // Read once before the first key, so a beep from any key in the row counts.
    const int beepsBefore = WindowServices::beepCount();
    for (const KeyStroke &k : keys)
        QTest::sendKeyEvent(QTest::Click, box.widget(), Qt::Key(k.key), k.text, Qt::KeyboardModifiers(k.modifiers));
    QCOMPARE(box.text(), expected);
    QCOMPARE(WindowServices::beepCount() > beepsBefore, beeps);
}

void tst_TextBox::preeditAloneIsNoChange_data()
{
    QTest::addColumn<bool>("multiLine");
    addBothBoxes("composing");
}

void tst_TextBox::preeditAloneIsNoChange()
{
    AnyBox &box = makeBox();
    box.setText(QStringLiteral("a"));
    box.changes = 0;

    // Text still being composed is not part of text() and must trigger neither changed nor
    // characterTyped.
    commitInputMethod(box.widget(), QStringLiteral("zhong"), QString());
    QCOMPARE(box.text(), QStringLiteral("a"));
    QCOMPARE(box.changes, 0);
    QVERIFY(box.keyPresses.isEmpty());

    commitInputMethod(box.widget(), QString(), kHan);
    QCOMPARE(box.text(), QString(QStringLiteral("a") + kHan));
    QCOMPARE(box.changes, 1);
    // No key event was sent, yet the committed character is reported like a typed one.
    QCOMPARE(box.keyPresses, QList<int>{0x4E2D});
}

void tst_TextBox::clickOnMouseRelease_data()
{
    QTest::addColumn<bool>("multiLine");
    addBothBoxes("click");
}

void tst_TextBox::clickOnMouseRelease()
{
    AnyBox &box = makeBox();
    const QPoint inside(5, 5);
    // Press and release are sent apart to pin down the moment: the count must still be 0 while the
    // button is down.
    QTest::mousePress(box.surface(), Qt::LeftButton, Qt::NoModifier, inside);
    QCOMPARE(box.clicks, 0);
    QTest::mouseRelease(box.surface(), Qt::LeftButton, Qt::NoModifier, inside);
    QCOMPARE(box.clicks, 1);
    // A full click with the right button adds nothing, so the count stays at 1.
    QTest::mouseClick(box.surface(), Qt::RightButton, Qt::NoModifier, inside);
    QCOMPARE(box.clicks, 1);
}

void tst_TextBox::selectionCountsCharacters_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("selected");

    // Positions count characters, not bytes: start 1 skips the first double-byte character, and
    // length 2 takes the second one and the "a".
    QTest::addRow("title box: double-byte characters")
        << false << QString(kHan + kHan + "ab") << 1 << 2 << QString(kHan + "a");
    // For selections a line break counts as one character, though it takes two bytes of the limit:
    // "a", the break and "b" make 3.
    QTest::addRow("code box: across a line break") << true << QString(kHan + "a\nbc") << 1 << 3 << "a\nb";
    // With nothing selected, the start is the caret's position and the length is 0.
    QTest::addRow("code box: caret only") << true << "abc" << 2 << 0 << "";
}

void tst_TextBox::selectionCountsCharacters()
{
    QFETCH(QString, text);
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QString, selected);

    AnyBox &box = makeBox();
    box.setText(text);
    box.select(start, length);
    QCOMPARE(box.selStart(), start);
    QCOMPARE(box.selLength(), length);
    QCOMPARE(box.selectedText(), selected);
}

void tst_TextBox::tabInCodeBoxMovesFocus_data()
{
    QTest::addColumn<bool>("multiLine");
    QTest::newRow("code box") << true;
}

void tst_TextBox::tabInCodeBoxMovesFocus()
{
    AnyBox &box = makeBox();
    box.setText(QStringLiteral("a"));
    // hasFocus() is true only in the active window, so the window is activated before the box gets
    // the focus again.
    QApplication::setActiveWindow(m_window.get());
    box.widget()->setFocus();
    QTest::keyClick(box.widget(), Qt::Key_Tab);
    // A Tab taken as text would show up here; the check below then confirms that the focus really
    // moved on.
    QCOMPARE(box.text(), QStringLiteral("a"));
    QVERIFY(m_next->hasFocus());
}

KODRELL_UI_TEST_MAIN(tst_TextBox)
#include "tst_textbox.moc"
