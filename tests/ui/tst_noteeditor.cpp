// The add/edit window, driven through its real widgets on a fixture note
// file, with the real message boxes answered and the file checked byte for
// byte.
#include "UiTestSupport.h"
#include "CliMain.h"

#include "FaultInjector.h"
#include "RecordFormat.h"
#include "SystemErrorText.h"
#include "TemporaryFolder.h"
#include "Waits.h"

#include "MultiLineTextBox.h"
#include "NoteEditor.h"
#include "TextBox.h"
#include "TextBridge.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <sstream>
#include <QRadioButton>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace TestSupport;
using namespace UiTest;

namespace {

// These three prompts are the exact texts expected from the boxes, down to the punctuation.
// Boxes::mismatch() also uses them to decide which title, icon, buttons and beep to expect, so a
// changed prompt in the program turns up as an "unknown box".
const QString kUnsavedPrompt = QStringLiteral("内容已经改变,要保存吗?");
const QString kGoOnPrompt = QStringLiteral("要继续增加记录吗");
const QString kFullPrompt =
    QStringLiteral("代码或说明的内内容超出10000字节，可以删除不必要的行或空格，\n或把代码分成多笔记录保存……");
// One character that takes two bytes in the note file. The limit tests use it to tell a count of
// bytes from a count of characters: 50 of them fill a title of 100 bytes.
const QString kHan = QStringLiteral("中");
const QByteArray kHanBytes("\xD6\xD0"); // 中 in code page 936

// Reply values in the tables: a standard button, or one of these.
constexpr int kEscape = -1;
// Both special replies are negative, so they cannot be mistaken for a QMessageBox::StandardButton,
// whose values are zero or positive flags. That lets one QList<int> in a data row mix buttons, Esc
// and the close box.
constexpr int kCloseBox = -2;

Reply replyFor(int value)
{
    if (value == kEscape)
        return Reply::escape();
    if (value == kCloseBox)
        return Reply::closeBox();
    return Reply::click(QMessageBox::StandardButton(value));
}

// Declared ahead of its definition because the handler in Boxes asks, at the moment a box appears,
// whether the add/edit window is already showing.
NoteEditor *window();

// Answers the boxes and checks each one against what the program shows for
// its prompt: title, icon, buttons, and whether a beep came first.
class Boxes
{
public:
    // The replies are queued in the order the boxes are expected. Create the object just before
    // the action under test: boxes shown earlier are not in its lists, and later ones can be given
    // replies with add().
    explicit Boxes(const QList<int> &replies = {})
    {
        for (int r : replies)
            m_answerer.add(replyFor(r));
        // Beeps sounded before this object existed are written off here, so the first box is
        // judged by what happened since.
        m_beepsSeen = WindowServices::beepCount();
        // The handler keeps a pointer to this object, so a Boxes must stay where it was built and
        // not be copied or moved. For each box it adds one entry to both lists, which keeps their
        // indexes in step with seen().
        m_answerer.onShown = [this](const SeenBox &box) {
            const int beeps = WindowServices::beepCount();
            // A rise in the count since the last box means that a beep came before this one. If
            // the count goes from 4 to 5 the entry is true. If the next box finds it still at 5,
            // its entry is false.
            beepedBefore << (beeps > m_beepsSeen);
            m_beepsSeen = beeps;
            windowVisibleAtBox << (window() != nullptr);
            Q_UNUSED(box);
        };
    }

    void add(int reply) { m_answerer.add(replyFor(reply)); }

    // Beeps from now on count toward the next box only.
    void forgetBeeps() { m_beepsSeen = WindowServices::beepCount(); }

    // The list covers every box since construction, not just those since the last call. Tests that
    // go through several steps therefore compare it with the earlier prompts plus the new one.
    QStringList texts() const
    {
        QStringList all;
        for (const SeenBox &box : m_answerer.seen)
            all << box.text;
        return all;
    }
    const QList<SeenBox> &seen() const { return m_answerer.seen; }
    int unexpected() const { return m_answerer.unexpected; }

    // Empty when every box looked as it should.
    QString mismatch() const
    {
        // Checking stops at the first box that looks wrong, and its description becomes the
        // failure message. Each branch sets all four expectations, so a new kind of box needs a
        // branch of its own here.
        for (qsizetype i = 0; i < m_answerer.seen.size(); ++i) {
            const SeenBox &box = m_answerer.seen.at(i);
            QString title;
            QMessageBox::Icon icon;
            QStringList buttons;
            bool beep;
            // The question about unsaved changes is the one box with three buttons. Cancel has to
            // be there because Esc and the close box of the question are expected to act as
            // Cancel.
            if (box.text == kUnsavedPrompt) {
                title = QStringLiteral("警告");
                icon = QMessageBox::Question;
                buttons = {QStringLiteral("是(&Y)"), QStringLiteral("否(&N)"), QStringLiteral("取消")};
                beep = true;
            } else if (box.text == kGoOnPrompt) {
                // This question follows a successful add. It has no icon and must come without a
                // beep, so a stray beep between the previous box and this one counts as a
                // mismatch.
                title = QStringLiteral("提示");
                icon = QMessageBox::NoIcon;
                buttons = {QStringLiteral("是(&Y)"), QStringLiteral("否(&N)")};
                beep = false;
            } else if (box.text == kFullPrompt) {
                title = QStringLiteral("提示");
                icon = QMessageBox::Warning;
                buttons = {QStringLiteral("确定")};
                beep = true;
            } else if (box.text.startsWith(QStringLiteral("记录没有保存"))
                       || box.text.startsWith(QStringLiteral("记录已保存，但"))) {
                // These two are recognised by how they begin, since the rest of the text varies
                // with the error and the path of the file. One reports a save that failed, the
                // other a save that was made but could not be checked afterwards.
                title = QStringLiteral("Kodrell");
                icon = QMessageBox::Warning;
                buttons = {QStringLiteral("确定")};
                beep = true;
            } else {
                return QStringLiteral("unknown box: ") + box.text;
            }
            // value(i) gives false when no entry was recorded for this box, so a missing entry
            // reads as "no beep" and does not index past the end of the list.
            if (box.title != title || box.icon != icon || box.buttons != buttons || beepedBefore.value(i) != beep)
                return QStringLiteral("box %1 (%2): title %3, icon %4, buttons %5, beep %6")
                    .arg(i)
                    .arg(box.text, box.title)
                    .arg(int(box.icon))
                    .arg(box.buttons.join(QLatin1Char('|')))
                    .arg(beepedBefore.value(i));
        }
        return QString();
    }

    // Both lists run parallel to seen(): entry i belongs to box i. The second one shows whether a
    // warning came up while the add/edit window was still loading or after it was on screen.
    QList<bool> beepedBefore;
    QList<bool> windowVisibleAtBox;

private:
    MessageBoxAnswerer m_answerer;
    int m_beepsSeen = 0;
};

// A macro and not a function, because QVERIFY2 and QCOMPARE leave the function they stand in when
// they fail. Expanded in the test itself, a failure ends the test at the right line. The do/while
// makes it a single statement, so it can follow an if without braces.
#define VERIFY_BOXES(boxes)                                                                                            \
    do {                                                                                                               \
        QVERIFY2((boxes).mismatch().isEmpty(), qPrintable((boxes).mismatch()));                                        \
        QCOMPARE((boxes).unexpected(), 0);                                                                             \
    } while (false)

// A borrowed pointer that lets the free helper functions reach the window. Program owns the
// window. startMainWindow() sets the pointer, and cleanup() clears it before the window is
// destroyed.
MainWindow *g_mainWindow = nullptr; // the main window of the test under way

MainWindow *mainWindow()
{
    return g_mainWindow;
}

// The controls are looked up by object name at each call and nothing is cached, so these helpers
// stay valid when a test replaces the main window.
template<typename T = QWidget>
T *mainControl(const char *name)
{
    return control<T>(mainWindow(), QString::fromLatin1(name));
}

ListBox *titleList()
{
    return mainControl<ListBox>("List1");
}
MultiLineTextBox *codeView()
{
    return mainControl<MultiLineTextBox>("Text1");
}
QPushButton *mainButton(const char *name)
{
    return mainControl<QPushButton>(name);
}
QLabel *mainLabel(const char *name)
{
    return mainControl<QLabel>(name);
}

// The add/edit window while it is open.
NoteEditor *window()
{
    return shownWindow<NoteEditor>(QStringLiteral("frmInORedit"));
}

// Needs the add/edit window to be open. Call it afresh after the window has been closed and opened
// again, and do not hold on to the pointer, since it belongs to that one window.
template<typename T>
T *editorControl(const QString &name)
{
    return control<T>(window(), name);
}

TextBox *txtBT()
{
    return editorControl<TextBox>(QStringLiteral("txtBT"));
}
MultiLineTextBox *txtDM()
{
    return editorControl<MultiLineTextBox>(QStringLiteral("txtDM"));
}
QPushButton *saveButton()
{
    return editorControl<QPushButton>(QStringLiteral("Command1"));
}
QPushButton *returnButton()
{
    return editorControl<QPushButton>(QStringLiteral("Command2"));
}

QRadioButton *scopeButton(int index)
{
    return editorControl<QRadioButton>(QStringLiteral("OptAll(%1)").arg(index));
}

// The answer is the index of the checked button, which is also the digit stored as the record's
// scope. With no button checked it is -1, which fails a comparison with a real scope.
int selectedScope()
{
    for (int i = 0; i < 3; ++i) {
        if (scopeButton(i)->isChecked())
            return i;
    }
    return -1;
}

// Types each character as a key of its own; "\n" is the Enter key.
void typeInto(QWidget *box, const QString &text)
{
    // Going by UCS-4 code points keeps a character outside the basic plane in one key event. Going
    // through the QString by QChar would send its two surrogates as separate keys.
    for (uint c : text.toUcs4()) {
        if (c == '\n') {
            QTest::keyClick(box, Qt::Key_Return);
            continue;
        }
        const char32_t code = c;
        // Lower-case letters get their real key code, for example 'c' gives Key_A + 2, which is
        // Key_C. Other characters are sent as Key_unknown and carry their meaning in the text of
        // the event, which is what an edit box inserts.
        const Qt::Key key = (c >= 'a' && c <= 'z') ? Qt::Key(Qt::Key_A + int(c - 'a')) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, box, key, QString::fromUcs4(&code, 1), Qt::NoModifier);
    }
}

// A fingerprint of a file too large to compare byte for byte.
QByteArray digest(const std::string &path)
{
    // The hash reads from the open device piece by piece, so the file is never held in memory as a
    // whole. That matters for the test with 32767 records of more than 10000 bytes, over 300 MB. A
    // file that cannot be opened or read gives an empty result.
    QFile file(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

// What a save may change in the main window.
struct MainView {
    // A failed save must leave all of these as they were. The test takes one MainView before the
    // save and one after it, and compares the two.
    QStringList items;
    QString code;
    QString scope;
    QString position;
    bool edit = false, remove = false, copy = false;

    static MainView take()
    {
        // The values fill the members by position, so their order must follow the declarations
        // above. The three bools would swap without any compile error: Command1 goes to edit,
        // Command3 to remove and Command4 to copy.
        return {ListItems(titleList()),
                codeView()->text(),
                mainLabel("lblApp")->text(),
                mainLabel("Label3")->text(),
                mainButton("Command1")->isEnabled(),
                mainButton("Command3")->isEnabled(),
                mainButton("Command4")->isEnabled()};
    }
    bool operator==(const MainView &o) const
    {
        return items == o.items && code == o.code && scope == o.scope && position == o.position && edit == o.edit
            && remove == o.remove && copy == o.copy;
    }
};

} // namespace

// Makes the type known to QVariant-style storage, so that a column of a data table can hold a list
// of notes and QFETCH can take it out again.
Q_DECLARE_METATYPE(std::vector<Note>)

class tst_NoteEditor : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around every data row and not just around every test
    // function. Each row thus starts with a new folder, a new program and the same three notes.
    void init();
    void cleanup();

    void windowLayout_data();
    void windowLayout();
    void addModeLoadsEmpty();
    void editLoadsFromMainWindow_data();
    void editLoadsFromMainWindow();
    void editingAFullCodeWarnsWhileLoading();

    void addYesThenAddAgain();
    void addNoThenSaveAgainOverwrites();
    void mainWindowAfterAdd();
    void savedTextIsTrimmed_data();
    void savedTextIsTrimmed();
    void untouchedRecordSavesByteForByte_data();
    void untouchedRecordSavesByteForByte();

    void unloadStep_data();
    void unloadStep();
    void keysOfTheButtons_data();
    void keysOfTheButtons();

    void limits_data();
    void limits();
    void warningRepeatsWhileFull();

    void failedSaveLosesNothing_data();
    void failedSaveLosesNothing();

    void aSaveMadeButNotLookedAtIsToldAsMade_data();
    void aSaveMadeButNotLookedAtIsToldAsMade();
    void storesWhatTheToolStores_data();
    void storesWhatTheToolStores();

private:
    bool loadMainWindow(const std::vector<Note> &notes);
    void openAdd();
    void openEdit(int row);

    bool startMainWindow();

    // The folder is declared first and so is destroyed last, after the program that works on the
    // file inside it. cleanup() follows the same order when it resets them by hand.
    std::unique_ptr<TemporaryFolder> m_folder;
    std::unique_ptr<FaultInjector> m_faults;
    std::unique_ptr<Program> m_program;
    // The notes the file holds when a test starts. Tests copy this list, apply the change they
    // expect and encode the copy to get the expected bytes of the whole file.
    std::vector<Note> m_notes;
};

void tst_NoteEditor::init()
{
    m_folder = std::make_unique<TemporaryFolder>();
    m_faults = std::make_unique<FaultInjector>();
    // The three notes cover the three scopes, one each. The second has a line break and an
    // indented second line, so an edit of it also shows whether inner spaces and CR LF survive.
    m_notes = {
        {"first note", "0", "alpha"},
        {"second note", "1", "beta\r\n    indented"},
        {"third note", "2", "gamma"},
    };
}

void tst_NoteEditor::cleanup()
{
    // The order matters: the borrowed pointer goes first, then the program that owns the window
    // and uses the file, then the fault injector, and the folder with the file last.
    g_mainWindow = nullptr;
    m_program.reset();
    m_faults.reset();
    m_folder.reset();
}

bool tst_NoteEditor::loadMainWindow(const std::vector<Note> &notes)
{
    // The file is in place before the program starts, since starting the main window is what reads
    // it. A message box during the start makes this return false, so a test does not go on from a
    // start with complaints.
    writeFileBytes(m_folder->notesPath(), encodeRecords(notes));
    MessageBoxAnswerer none;
    return startMainWindow() && none.seen.isEmpty();
}

bool tst_NoteEditor::startMainWindow()
{
    // Expects the note file to exist already. Tests that need bytes which encodeRecords() would
    // not produce write the file themselves and call this directly instead of loadMainWindow().
    m_program = std::make_unique<Program>(m_folder->notesPath());
    g_mainWindow = m_program->window.get();
    return mainWindow()->start();
}

void tst_NoteEditor::openAdd()
{
    // click() comes back with the add/edit window still open, so the test carries on and drives
    // that window itself. A box shown during loading appears inside this call, so its reply must
    // be queued beforehand.
    mainButton("Command2")->click();
}

void tst_NoteEditor::openEdit(int row)
{
    // The double click brings the record into view first. The edit window takes its contents from
    // what the main window shows, so the edit button works on the record viewed last.
    DoubleClickRow(titleList(), row);
    mainButton("Command1")->click();
}

// ---------------------------------------------------------------------------
// The window

void tst_NoteEditor::windowLayout_data()
{
    // Positions are in twips, 15 to a pixel. Label1 at 180, 180 with a size of 2475 by 195 is
    // expected at pixel 12, 12 with a size of 165 by 13. Each number here divides evenly by 15, so
    // nothing is lost in the integer division.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("twips");

    QTest::newRow("Label1") << "Label1"
                            << "标题：" << QRect(180, 180, 2475, 195);
    QTest::newRow("txtBT") << "txtBT"
                           << "" << QRect(180, 360, 9075, 315);
    QTest::newRow("OptAll(0)") << "OptAll(0)"
                               << "应用于全程模块或窗体" << QRect(240, 840, 2175, 255);
    QTest::newRow("OptAll(1)") << "OptAll(1)"
                               << "仅应用于窗体" << QRect(2640, 840, 1455, 255);
    QTest::newRow("OptAll(2)") << "OptAll(2)"
                               << "仅应用于全程模块" << QRect(4380, 840, 1755, 255);
    QTest::newRow("Label2") << "Label2"
                            << "代码或说明：" << QRect(180, 1200, 1215, 255);
    QTest::newRow("txtDM") << "txtDM"
                           << "" << QRect(180, 1440, 9135, 4575);
    QTest::newRow("Command1") << "Command1"
                              << "保存(&S)" << QRect(300, 6240, 1275, 375);
    QTest::newRow("Command2") << "Command2"
                              << "返回(&X)" << QRect(1680, 6240, 1275, 375);
}

void tst_NoteEditor::windowLayout()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, twips);

    QVERIFY(loadMainWindow(m_notes));
    openAdd();
    QVERIFY(window());
    QCOMPARE(window()->objectName(), QStringLiteral("frmInORedit"));
    // The window is 634 by 455 pixels. With the minimum size equal to the maximum it cannot be
    // resized, which suits controls placed at fixed positions.
    QCOMPARE(window()->size(), QSize(9510 / 15, 6825 / 15));
    QCOMPARE(window()->minimumSize(), window()->maximumSize());
    QVERIFY(window()->isWindow());
    QCOMPARE(window()->parentWidget(), mainWindow()); // owned, a window of its own
    const Qt::WindowFlags flags = window()->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!window()->windowIcon().isNull());
    QVERIFY(CaptionsThatDoNotFit(window()).isEmpty());

    QWidget *widget = window()->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->accessibleDescription(), name);
    QCOMPARE(widget->geometry(), QRect(twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15));
    // A row's text is compared for labels and buttons. The two edit boxes are neither, so their
    // empty text column is not used; their contents are checked by the tests of loading.
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        QCOMPARE(button->text(), text);
    if (auto *push = qobject_cast<QPushButton *>(widget)) {
        // A default or auto-default button in a dialog would be pressed by Enter. Enter in the
        // title must not save or close, so both properties have to be off for the two push
        // buttons.
        QVERIFY(!push->isDefault());
        QVERIFY(!push->autoDefault());
    }
}

void tst_NoteEditor::addModeLoadsEmpty()
{
    QVERIFY(loadMainWindow(m_notes));
    DoubleClickRow(titleList(), 2); // a record in view does not leak into an add
    Boxes boxes;
    openAdd();
    QVERIFY(window());
    // A window has to be active before it can own the application's focus widget, so the focus
    // check below would be a matter of timing without this wait.
    QVERIFY(QTest::qWaitForWindowActive(window()));
    QCOMPARE(window()->windowTitle(), QStringLiteral("增加新记录"));
    QCOMPARE(txtBT()->text(), QString());
    QCOMPARE(txtDM()->text(), QString());
    QCOMPARE(selectedScope(), 0);
    QVERIFY(window()->isSaved());
    // While the add/edit window is open the main window takes no input. Other tests check that it
    // does again as soon as this window closes.
    QVERIFY(!mainWindow()->isInputEnabled());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(txtBT()));
    QCOMPARE(txtBT()->accessibleName(), QStringLiteral("标题"));
    QCOMPARE(txtDM()->accessibleName(), QStringLiteral("代码或说明"));

    // The focus runs title, scope, code, Save, Return.
    QStringList order;
    QWidget *w = txtBT();
    // The walk starts at the title and collects seven stops. Before each one it passes over
    // widgets that Tab does not reach, such as the labels, which are also part of the chain. The
    // chain is a ring, so the inner loop cannot run off its end.
    for (int i = 0; i < 7; ++i, w = w->nextInFocusChain()) {
        while (!(w->focusPolicy() & Qt::TabFocus))
            w = w->nextInFocusChain();
        order << w->objectName();
    }
    QCOMPARE(order, (QStringList{"txtBT", "OptAll(0)", "OptAll(1)", "OptAll(2)", "txtDM", "Command1", "Command2"}));
    QCOMPARE(boxes.seen().size(), 0);
}

void tst_NoteEditor::editLoadsFromMainWindow_data()
{
    QTest::addColumn<std::vector<Note>>("notes");
    QTest::addColumn<QList<int>>("rowsViewed"); // the last one is edited
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("scope");

    // The second note has a scope outside 0 to 2, and the rows use it to show where the window
    // gets the scope from. It reads the main window's label and not the record.
    const std::vector<Note> notes = {
        {"  spaced title  ", "1", "  first line\r\n  second line  "},
        {"odd scope", "x", "body"},
        {"global", "2", "code"},
    };
    // Spaces are trimmed at the two ends of the whole text and not on each line. The two spaces
    // before "second line" stay, while those before "first line" and after the last word go.
    QTest::newRow("title and code trimmed, scope from the label") << notes << QList<int>{0} << "spaced title"
                                                                  << "first line\n  second line" << 1;
    QTest::newRow("label empty: first scope button") << notes << QList<int>{1} << "odd scope"
                                                     << "body" << 0;
    // Viewing the record with scope "x" does not change the label. After row 2 it still shows
    // scope 2, so editing row 1 then starts with button 2, where the row above, with an empty
    // label, gives button 0.
    QTest::newRow("label left from the record viewed before") << notes << QList<int>{2, 1} << "odd scope"
                                                              << "body" << 2;
}

void tst_NoteEditor::editLoadsFromMainWindow()
{
    QFETCH(std::vector<Note>, notes);
    QFETCH(QList<int>, rowsViewed);
    QFETCH(QString, title);
    QFETCH(QString, code);
    QFETCH(int, scope);

    QVERIFY(loadMainWindow(notes));
    // Each double click is a view in its own right, so the order of the rows matters: what an
    // earlier one leaves in the label can carry over to the last.
    for (int row : rowsViewed)
        DoubleClickRow(titleList(), row);
    Boxes boxes;
    mainButton("Command1")->click();
    QVERIFY(window());
    QCOMPARE(window()->windowTitle(), QStringLiteral("修改记录内容"));
    QCOMPARE(txtBT()->text(), title);
    QCOMPARE(txtDM()->text(), code);
    QCOMPARE(selectedScope(), scope);
    // Filling the boxes while loading must not count as a change. If it did, Return would ask
    // about unsaved changes here, and with no reply queued the test would notice the box.
    QVERIFY(window()->isSaved());

    // Unchanged: Return asks nothing and stores nothing.
    const std::optional<std::string> before = readFileBytes(m_folder->notesPath());
    returnButton()->click();
    QVERIFY(!window());
    QVERIFY(mainWindow()->isInputEnabled());
    KODRELL_COMPARE_FILE(m_folder->notesPath(), before);
    QCOMPARE(boxes.seen().size(), 0);
}

void tst_NoteEditor::editingAFullCodeWarnsWhileLoading()
{
    // 9998 bytes and the two of the line break make exactly 10000, the size of the code field. The
    // record is legal, but the box counts as full as soon as it is filled.
    m_notes[1].body = std::string(9998, 'x') + "\r\n";
    QVERIFY(loadMainWindow(m_notes));
    Boxes boxes({QMessageBox::Ok});
    openEdit(1);
    QCOMPARE(boxes.texts(), QStringList{kFullPrompt});
    VERIFY_BOXES(boxes);
    // The warning comes before the window is on screen. Loading has to go on after the box is
    // answered, and the window must then appear with nothing marked as changed.
    QCOMPARE(boxes.windowVisibleAtBox, QList<bool>{false});
    QVERIFY(window()->isVisible());
    QVERIFY(window()->isSaved());
}

// ---------------------------------------------------------------------------
// Saving

void tst_NoteEditor::addYesThenAddAgain()
{
    QVERIFY(loadMainWindow(m_notes));
    openAdd();
    typeInto(txtBT(), QStringLiteral("new title"));
    typeInto(txtDM(), QStringLiteral("line one\n  line two"));
    QTest::mouseClick(scopeButton(2), Qt::LeftButton);

    Boxes boxes({QMessageBox::Yes, QMessageBox::No});
    saveButton()->click();
    // Yes to going on empties the title and the code but keeps the chosen scope, so a run of notes
    // for the same scope can be entered without choosing it again.
    QCOMPARE(txtBT()->text(), QString());
    QCOMPARE(txtDM()->text(), QString());
    QCOMPARE(selectedScope(), 2);
    QVERIFY(window()->isAdding());
    QVERIFY(!window()->isSaved()); // emptying the boxes was a change

    // Saving the emptied boxes is allowed and adds a record with scope 2 and nothing else. The No
    // that follows ends add mode, so the next save would overwrite this record.
    saveButton()->click();
    QCOMPARE(boxes.texts(), (QStringList{kGoOnPrompt, kGoOnPrompt}));
    VERIFY_BOXES(boxes);

    std::vector<Note> expected = m_notes;
    expected.push_back({"new title", "2", "line one\r\n  line two"});
    expected.push_back({"", "2", ""});
    KODRELL_COMPARE_FILE(m_folder->notesPath(), encodeRecords(expected));
    QCOMPARE(ListItems(titleList()), (QStringList{"first note", "second note", "third note", "new title", ""}));
    QCOMPARE(m_program->notes.count(), 5);
    // Record numbers count from 1. With three notes at the start and two added, the current record
    // is 5, which is row 4 of the list.
    QCOMPARE(mainWindow()->currentRecord(), 5);
    QVERIFY(!window()->isAdding());
    QVERIFY(window()->isSaved());
}

void tst_NoteEditor::addNoThenSaveAgainOverwrites()
{
    QVERIFY(loadMainWindow(m_notes));
    openAdd();
    typeInto(txtBT(), QStringLiteral("draft"));
    typeInto(txtDM(), QStringLiteral("v1"));

    Boxes boxes({QMessageBox::No});
    saveButton()->click();
    // After No the window stays open on the record just added. A further save from here is an edit
    // of that record, so it writes in place and asks nothing.
    QVERIFY(!window()->isAdding());
    QVERIFY(window()->isSaved());
    QCOMPARE(txtBT()->text(), QStringLiteral("draft"));

    // Moves the cursor to the end without selecting, so the typed text is appended and "draft"
    // becomes "draft final" whatever the cursor position was after the save.
    txtBT()->end(false);
    typeInto(txtBT(), QStringLiteral(" final"));
    txtDM()->setText(QStringLiteral("v2"));
    QTest::mouseClick(scopeButton(1), Qt::LeftButton);
    saveButton()->click();
    // One question for two saves, and four records in the file: the second save neither asked
    // about going on nor added another copy.
    QCOMPARE(boxes.texts(), QStringList{kGoOnPrompt});
    VERIFY_BOXES(boxes);

    std::vector<Note> expected = m_notes;
    expected.push_back({"draft final", "1", "v2"});
    KODRELL_COMPARE_FILE(m_folder->notesPath(), encodeRecords(expected));
    QCOMPARE(ListItems(titleList()), (QStringList{"first note", "second note", "third note", "draft final"}));
    QCOMPARE(codeView()->text(), QStringLiteral("v2"));
    QCOMPARE(mainLabel("lblApp")->text(), QStringLiteral("1-仅应用于窗体"));
    // The caption still speaks of a new record although the window is no longer adding. Use
    // isAdding() and not the caption to find out which kind of save comes next.
    QCOMPARE(window()->windowTitle(), QStringLiteral("增加新记录"));
    QCOMPARE(mainWindow()->currentRecord(), 4);
    QVERIFY(window()->isSaved());
}

void tst_NoteEditor::mainWindowAfterAdd()
{
    QVERIFY(loadMainWindow(m_notes));
    // A record is put in view first so that the enabled buttons and the code on display have
    // something to lose when the new record is added.
    DoubleClickRow(titleList(), 1);
    QVERIFY(mainButton("Command1")->isEnabled());
    const QString position = mainLabel("Label3")->text();
    openAdd();
    typeInto(txtBT(), QStringLiteral("added"));
    typeInto(txtDM(), QStringLiteral("body"));
    QTest::mouseClick(scopeButton(2), Qt::LeftButton);

    Boxes boxes({QMessageBox::No});
    saveButton()->click();
    VERIFY_BOXES(boxes);

    // An add updates the main window in part. The list gains the title and the label takes the new
    // scope, but the code view is emptied and the position label keeps its old text, so the new
    // record is current without being shown.
    QCOMPARE(codeView()->text(), QString());
    QCOMPARE(titleList()->itemText(titleList()->count() - 1), QStringLiteral("added"));
    QCOMPARE(mainLabel("lblApp")->text(), QStringLiteral("2-仅应用于全程模块"));
    QCOMPARE(mainLabel("Label3")->text(), position);
    QCOMPARE(mainWindow()->currentRecord(), 4);
    // With no record on display, the buttons for editing, removing and copying are off. The button
    // for adding stays on, although the main window as a whole takes no input until the add/edit
    // window closes.
    QVERIFY(!mainButton("Command1")->isEnabled());
    QVERIFY(!mainButton("Command3")->isEnabled());
    QVERIFY(!mainButton("Command4")->isEnabled());
    QVERIFY(mainButton("Command2")->isEnabled());
    QVERIFY(!mainWindow()->isInputEnabled());

    returnButton()->click();
    QVERIFY(!window());
    QVERIFY(mainWindow()->isInputEnabled());
}

void tst_NoteEditor::savedTextIsTrimmed_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("code");
    QTest::addColumn<std::string>("storedTitle");
    QTest::addColumn<std::string>("storedCode");
    QTest::addColumn<QString>("shownCode");

    // Only plain spaces at the ends of the whole text go. The first line loses its four spaces
    // while the second keeps its eight, so the first line ends up further left relative to the
    // rest than it was typed.
    QTest::newRow("indented first line") << "title"
                                         << "    first\n        second" << std::string("title")
                                         << std::string("first\r\n        second") << "first\n        second";
    // The two spaces after "a" stay because a line break follows them; the three after "b" end the
    // text and go. In the file the break is CR LF, in the edit boxes a single "\n".
    QTest::newRow("trailing spaces of the last line")
        << "  title  "
        << "a  \nb   " << std::string("title") << std::string("a  \r\nb") << "a  \nb";
    // A tab or a line break at either end is not a space and also shields the spaces behind it. An
    // empty first line is therefore stored as it was entered.
    QTest::newRow("tabs and line breaks at the ends stay")
        << "\ttitle"
        << "\n\tcode\n"
        << std::string("\ttitle") << std::string("\r\n\tcode\r\n") << "\n\tcode\n";
    QTest::newRow("ideographic space is not trimmed")
        << QString(QChar(0x3000) + QStringLiteral("t")) << "c" << std::string("\u3000t") << std::string("c") << "c";
}

void tst_NoteEditor::savedTextIsTrimmed()
{
    QFETCH(QString, title);
    QFETCH(QString, code);
    QFETCH(std::string, storedTitle);
    QFETCH(std::string, storedCode);
    QFETCH(QString, shownCode);

    QVERIFY(loadMainWindow(m_notes));
    openEdit(1);
    txtBT()->setText(title);
    txtDM()->setText(code);

    Boxes boxes;
    saveButton()->click();
    // Saving an existing record is silent, with no question about going on as there is after an
    // add. The list, the code view and the scope label must all show the stored, trimmed text at
    // once.
    VERIFY_BOXES(boxes);
    QCOMPARE(boxes.seen().size(), 0);

    std::vector<Note> expected = m_notes;
    expected[1].title = storedTitle;
    expected[1].body = storedCode;
    KODRELL_COMPARE_FILE(m_folder->notesPath(), encodeRecords(expected));
    QCOMPARE(codeView()->text(), shownCode);
    QCOMPARE(titleList()->itemText(1), QString::fromStdString(storedTitle));
    QCOMPARE(mainLabel("lblApp")->text(), QStringLiteral("1-仅应用于窗体"));
    QVERIFY(window()->isSaved());
    QCOMPARE(window()->windowTitle(), QStringLiteral("修改记录内容"));
}

// A record written by another program, with bytes this one would never
// write, goes through view, edit and save unchanged when nobody edits it.
void tst_NoteEditor::untouchedRecordSavesByteForByte_data()
{
    QTest::addColumn<std::string>("title");
    QTest::addColumn<std::string>("body");

    // Built byte by byte: a C string would end at the zero byte.
    const std::string zeroByte(1, '\0');
    const std::string loneLeadByte(1, '\x81'); // a double-byte lead, followed by the padding
    // The text boxes show line breaks in one form, so these bytes could not be rebuilt from what
    // is on display. The row passes if the save keeps the stored bytes of a field that nobody
    // changed.
    QTest::newRow("lone LF and lone CR in the body") << std::string("lines") << std::string("a\nb\rc\r\r\nd");
    QTest::newRow("LF in the title") << std::string("two\nlines") << std::string("x\r\ny");
    QTest::newRow("a byte that is no character in the title")
        << "bad " + std::string(1, '\xff') + " byte" << std::string("body");
    QTest::newRow("a zero byte in title and body") << "zero " + zeroByte + " byte"
                                                   << "zero " + zeroByte + " byte, and on";
    QTest::newRow("a lone lead byte at the end of the body") << std::string("lone lead") << "lone lead " + loneLeadByte;
}

void tst_NoteEditor::untouchedRecordSavesByteForByte()
{
    QFETCH(std::string, title);
    QFETCH(std::string, body);

    // rawRecord() puts the bytes in as given, while encodeRecords() builds the ordinary first
    // record. The file is already written, so the test starts the window directly and compares the
    // whole file with the same string at the end.
    const std::string file = encodeRecords({m_notes[0]}) + rawRecord(title, "1", body);
    writeFileBytes(m_folder->notesPath(), file);
    MessageBoxAnswerer none;
    QVERIFY(startMainWindow());
    QVERIFY(none.seen.isEmpty());

    openEdit(1);
    Boxes boxes;
    saveButton()->click();
    VERIFY_BOXES(boxes);
    QCOMPARE(boxes.seen().size(), 0);
    KODRELL_COMPARE_FILE(m_folder->notesPath(), file);
}

// ---------------------------------------------------------------------------
// Closing

enum class Change { None, Title, Code, ScopeOnly, SavedThenYes };
Q_DECLARE_METATYPE(Change)

void tst_NoteEditor::unloadStep_data()
{
    QTest::addColumn<bool>("addMode");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QList<int>>("replies");
    QTest::addColumn<QStringList>("prompts");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<std::string>("expectedFile");

    // The same notes as in init(), repeated here because Qt Test builds the data table before it
    // calls init() for the first row, when m_notes is not yet set for this test. Change the two
    // together.
    const std::vector<Note> base = {
        {"first note", "0", "alpha"},
        {"second note", "1", "beta\r\n    indented"},
        {"third note", "2", "gamma"},
    };
    auto plus = [&](std::initializer_list<Note> added) {
        std::vector<Note> notes = base;
        notes.insert(notes.end(), added);
        return encodeRecords(notes);
    };
    auto edited = [&](const Note &second) {
        std::vector<Note> notes = base;
        notes[1] = second;
        return encodeRecords(notes);
    };
    const int yes = QMessageBox::Yes, no = QMessageBox::No, cancel = QMessageBox::Cancel;
    const std::string same = encodeRecords(base);

    // In each row the replies and the prompts match one to one, in order. "closes" says whether
    // the window is gone after Return, and the last column is the complete file at that moment.
    QTest::newRow("add, unchanged: no question")
        << true << Change::None << QList<int>{} << QStringList{} << true << same;
    QTest::newRow("edit, unchanged: no question")
        << false << Change::None << QList<int>{} << QStringList{} << true << same;
    QTest::newRow("add, scope only, No") << true << Change::ScopeOnly << QList<int>{no} << QStringList{kUnsavedPrompt}
                                         << true << same;
    QTest::newRow("edit, scope only, Yes stores it")
        << false << Change::ScopeOnly << QList<int>{yes} << QStringList{kUnsavedPrompt} << true
        << edited({"second note", "2", "beta\r\n    indented"});
    QTest::newRow("add, title, Yes then No to going on")
        << true << Change::Title << QList<int>{yes, no} << QStringList{kUnsavedPrompt, kGoOnPrompt} << true
        << plus({{"new", "0", ""}});
    // Here the save was started by closing, so the answer to going on no longer decides anything:
    // the window closes with Yes as it does with No, and the note is stored once.
    QTest::newRow("add, title, Yes then Yes to going on: closes all the same")
        << true << Change::Title << QList<int>{yes, yes} << QStringList{kUnsavedPrompt, kGoOnPrompt} << true
        << plus({{"new", "0", ""}});
    // The typed text lands directly after the last character of the code, giving "indentednew". A
    // save made on closing overwrites the record in edit mode without a second question.
    QTest::newRow("edit, code, Yes overwrites")
        << false << Change::Code << QList<int>{yes} << QStringList{kUnsavedPrompt} << true
        << edited({"second note", "1", "beta\r\n    indentednew"});
    QTest::newRow("add, title, No stores nothing")
        << true << Change::Title << QList<int>{no} << QStringList{kUnsavedPrompt} << true << same;
    QTest::newRow("add, title, Cancel stays open")
        << true << Change::Title << QList<int>{cancel} << QStringList{kUnsavedPrompt} << false << same;
    QTest::newRow("edit, code, Cancel stays open")
        << false << Change::Code << QList<int>{cancel} << QStringList{kUnsavedPrompt} << false << same;
    QTest::newRow("add, Esc at the question is Cancel")
        << true << Change::Title << QList<int>{kEscape} << QStringList{kUnsavedPrompt} << false << same;
    QTest::newRow("add, close box of the question is Cancel")
        << true << Change::Title << QList<int>{kCloseBox} << QStringList{kUnsavedPrompt} << false << same;
    // The first Yes keeps the window open for another note. The second Yes answers the question on
    // closing and stores the empty boxes as a record, and the No answers the question that follows
    // every add.
    QTest::newRow("add, Yes to going on, then close and Yes: an empty record")
        << true << Change::SavedThenYes << QList<int>{yes, yes, no}
        << QStringList{kGoOnPrompt, kUnsavedPrompt, kGoOnPrompt} << true << plus({{"new", "0", ""}, {"", "0", ""}});
    QTest::newRow("add, Yes to going on, then close and No")
        << true << Change::SavedThenYes << QList<int>{yes, no} << QStringList{kGoOnPrompt, kUnsavedPrompt} << true
        << plus({{"new", "0", ""}});
    QTest::newRow("add, Yes to going on, then close and Cancel")
        << true << Change::SavedThenYes << QList<int>{yes, cancel} << QStringList{kGoOnPrompt, kUnsavedPrompt} << false
        << plus({{"new", "0", ""}});
}

void tst_NoteEditor::unloadStep()
{
    QFETCH(bool, addMode);
    QFETCH(Change, change);
    QFETCH(QList<int>, replies);
    QFETCH(QStringList, prompts);
    QFETCH(bool, closes);
    QFETCH(std::string, expectedFile);

    QVERIFY(loadMainWindow(m_notes));
    addMode ? openAdd() : openEdit(1);
    QVERIFY(window());

    Boxes boxes(replies);
    switch (change) {
    case Change::None: break;
    case Change::Title: typeInto(txtBT(), QStringLiteral("new")); break;
    case Change::Code:
        // Typing goes in at the cursor, so it is first moved to the end, where the expected file
        // has the new text.
        txtDM()->moveCursor(QTextCursor::End);
        typeInto(txtDM(), QStringLiteral("new"));
        break;
    case Change::ScopeOnly: QTest::mouseClick(scopeButton(2), Qt::LeftButton); break;
    case Change::SavedThenYes:
        typeInto(txtBT(), QStringLiteral("new"));
        saveButton()->click();
        break;
    }
    // True for SavedThenYes too, although it has just saved: emptying the boxes for the next note
    // marks the window as changed.
    QCOMPARE(window()->isSaved(), change == Change::None);

    returnButton()->click();
    QCOMPARE(boxes.texts(), prompts);
    VERIFY_BOXES(boxes);
    KODRELL_COMPARE_FILE(m_folder->notesPath(), expectedFile);
    QCOMPARE(window() == nullptr, closes);
    QCOMPARE(mainWindow()->isInputEnabled(), closes);
    if (closes)
        return;

    // Still changed: the close box asks again.
    QVERIFY(!window()->isSaved());
    // The same Boxes object goes on, so the text list holds the earlier prompts plus this one.
    // Cancel must not have cleared the changed state, or the window would close here without
    // asking. The No then closes it and leaves the file alone.
    boxes.add(QMessageBox::No);
    window()->close();
    QCOMPARE(boxes.texts(), prompts + QStringList{kUnsavedPrompt});
    QVERIFY(!window());
    QVERIFY(mainWindow()->isInputEnabled());
    KODRELL_COMPARE_FILE(m_folder->notesPath(), expectedFile);
}

void tst_NoteEditor::keysOfTheButtons_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QList<int>>("replies");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("closes");

    // Alt+S needs no reply because it saves an existing record. Alt+X finds a changed title and
    // gets No, so the window closes with the file as it was. Neither Enter nor Esc in the title
    // may do either.
    QTest::newRow("Alt+S saves") << int(Qt::Key_S) << int(Qt::AltModifier) << QList<int>{} << true << false;
    QTest::newRow("Alt+X returns") << int(Qt::Key_X) << int(Qt::AltModifier) << QList<int>{QMessageBox::No} << false
                                   << true;
    QTest::newRow("Enter presses neither") << int(Qt::Key_Return) << 0 << QList<int>{} << false << false;
    QTest::newRow("Esc presses neither") << int(Qt::Key_Escape) << 0 << QList<int>{} << false << false;
}

void tst_NoteEditor::keysOfTheButtons()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QList<int>, replies);
    QFETCH(bool, stored);
    QFETCH(bool, closes);

    QVERIFY(loadMainWindow(m_notes));
    openEdit(0);
    QVERIFY(QTest::qWaitForWindowActive(window()));
    // Without this change a save would write the same bytes again and could not be seen in the
    // file, and Return would close without its question.
    typeInto(txtBT(), QStringLiteral("x"));
    const std::optional<std::string> before = readFileBytes(m_folder->notesPath());

    Boxes boxes(replies);
    QTest::keyClick(txtBT(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // An access key shows the button pressed for a moment before it clicks;
    // a key that presses no button is given as long to press one.
    if (stored)
        QTRY_VERIFY_WITH_TIMEOUT(readFileBytes(m_folder->notesPath()) != before, kPatientWaitMs);
    else if (closes)
        QTRY_VERIFY_WITH_TIMEOUT(window() == nullptr, kPatientWaitMs);
    else
        QTest::qWait(300);
    // Both outcomes are checked for every key, so one that saves must leave the window open and
    // one that closes must leave the file as it was. The wait above covers just one of the two.
    QCOMPARE(readFileBytes(m_folder->notesPath()) != before, stored);
    QCOMPARE(window() == nullptr, closes);
    VERIFY_BOXES(boxes);
}

// ---------------------------------------------------------------------------
// The byte limits of the two boxes

void tst_NoteEditor::limits_data()
{
    QTest::addColumn<bool>("codeBox");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("full");
    QTest::addColumn<QByteArray>("field");

    const QString a = QStringLiteral("a");
    // "start" is put in by the program and "typed" comes in as keys. "taken" says whether the
    // typed text fits, "full" whether the field then has no byte left, and "field" is what the
    // file holds, padded with spaces to its full width.
    QTest::newRow("100 single-byte characters fill the title")
        << false << a.repeated(99) << "a" << true << true << QByteArray(100, 'a');
    QTest::newRow("50 double-byte characters fill the title")
        << false << kHan.repeated(49) << kHan << true << true << kHanBytes.repeated(50);
    // 99 bytes and 2 more would make 101, one over the limit. The character is refused whole and
    // not split, so the box stays at 99 bytes and the file gets a single space of padding.
    QTest::newRow("a double-byte character does not fit the last byte of the title")
        << false << a.repeated(99) << kHan << false << false << QByteArray(99, 'a') + ' ';
    QTest::newRow("10000 single-byte characters fill the code")
        << true << a.repeated(9999) << "a" << true << true << QByteArray(10000, 'a');
    QTest::newRow("5000 double-byte characters fill the code")
        << true << kHan.repeated(4999) << kHan << true << true << kHanBytes.repeated(5000);
    // Enter counts as two bytes since it is stored as CR LF: 9998 and 2 make 10000. With 9999
    // already in the box, as in a later row, the same key would reach 10001 and is refused.
    QTest::newRow("a line break takes the last two bytes of the code")
        << true << a.repeated(9998) << "\n"
        << true << true << QByteArray(9998, 'a') + "\r\n";
    QTest::newRow("one byte short of full: no warning")
        << true << a.repeated(9998) << "a" << true << false << QByteArray(9999, 'a') + ' ';
    QTest::newRow("a line break does not fit the last byte of the code")
        << true << a.repeated(9999) << "\n"
        << false << false << QByteArray(9999, 'a') + ' ';
    QTest::newRow("a double-byte character does not fit the last byte of the code")
        << true << a.repeated(9999) << kHan << false << false << QByteArray(9999, 'a') + ' ';
}

void tst_NoteEditor::limits()
{
    QFETCH(bool, codeBox);
    QFETCH(QString, start);
    QFETCH(QString, typed);
    QFETCH(bool, taken);
    QFETCH(bool, full);
    QFETCH(QByteArray, field);

    QVERIFY(loadMainWindow(m_notes));
    openAdd();
    QWidget *box = codeBox ? static_cast<QWidget *>(txtDM()) : txtBT();
    auto text = [&] { return codeBox ? txtDM()->text() : txtBT()->text(); };
    codeBox ? txtDM()->setText(start) : txtBT()->setText(start);
    if (codeBox)
        txtDM()->moveCursor(QTextCursor::End);

    // Made after the starting text is in place. That text is one byte or more short of full, so a
    // warning seen here comes from the typed character. A full title gives no warning, so the code
    // box alone gets a reply for one.
    Boxes boxes(full && codeBox ? QList<int>{QMessageBox::Ok} : QList<int>{});
    typeInto(box, typed);
    QCOMPARE(text(), taken ? start + typed : start);
    QCOMPARE(boxes.texts(), full && codeBox ? QStringList{kFullPrompt} : QStringList{});

    // A full box refuses the next character, with no further warning.
    if (full) {
        const QString before = text();
        typeInto(box, QStringLiteral("b"));
        QCOMPARE(text(), before);
    }

    const QStringList shown = boxes.texts();
    boxes.add(QMessageBox::No);
    // The question about going on must come without a beep. Anything that beeped since the last
    // box, such as a refused character, would otherwise be put down to it.
    boxes.forgetBeeps();
    saveButton()->click();
    QCOMPARE(boxes.texts(), shown + QStringList{kGoOnPrompt});
    // Skips the three records of the fixture. What is left must be exactly one record, made up of
    // title, scope and code in that order; an unreadable file gives an empty string and fails the
    // size check.
    const QByteArray record = QByteArray::fromStdString(readFileBytes(m_folder->notesPath()).value_or(std::string()))
                                  .mid(3 * RecordFormat::kRecordLength);
    QCOMPARE(record.size(), qsizetype(RecordFormat::kRecordLength));
    if (codeBox)
        QCOMPARE(record.mid(RecordFormat::kTitleWidth + RecordFormat::kScopeWidth), field);
    else
        QCOMPARE(record.left(RecordFormat::kTitleWidth), field);
    VERIFY_BOXES(boxes);
}

void tst_NoteEditor::warningRepeatsWhileFull()
{
    QVERIFY(loadMainWindow(m_notes));
    openAdd();
    Boxes boxes({QMessageBox::Ok, QMessageBox::Ok});
    txtDM()->setText(QStringLiteral("a").repeated(10000));
    QCOMPARE(boxes.texts(), QStringList{kFullPrompt});

    // Replacing one selected character keeps the length at 10000, so the box is full after the
    // change as it was before. Each change that leaves it full warns, which makes two boxes for
    // two changes.
    txtDM()->setSelection(0, 1);
    typeInto(txtDM(), QStringLiteral("b"));
    QCOMPARE(boxes.texts(), (QStringList{kFullPrompt, kFullPrompt}));
    QCOMPARE(txtDM()->text().left(2), QStringLiteral("ba"));

    // The cursor stands after the typed "b", so Backspace removes that one and leaves 9999 bytes.
    // The box is no longer full and the count of warnings stays at two.
    QTest::keyClick(txtDM(), Qt::Key_Backspace);
    QCOMPARE(boxes.texts().size(), 2);
    QCOMPARE(TextBridge::ansiLength(txtDM()->text()), 9999);
    VERIFY_BOXES(boxes);
}

// ---------------------------------------------------------------------------
// Store failures

namespace {

// The notes once "typed" is saved: added after them, or as the title
// of the second note (typedTitle, what its box held).
std::vector<Note> notesSaved(std::vector<Note> notes, bool added, const QString &typedTitle)
{
    // An added note has the scope of the first button and no code, since the tests that use this
    // type nothing but a title. In edit mode the scope and the code of the second note stay as
    // they were.
    if (added)
        notes.push_back({"typed", "0", ""});
    else
        notes[1].title = typedTitle.toStdString();
    return notes;
}

} // namespace

enum class SaveFault { WriteFails, FileFull };
Q_DECLARE_METATYPE(SaveFault)

void tst_NoteEditor::failedSaveLosesNothing_data()
{
    QTest::addColumn<bool>("addMode");
    QTest::addColumn<SaveFault>("fault");
    QTest::addColumn<bool>("throughClose");
    QTest::addColumn<QString>("reason");

    const QString noSpace = QStringLiteral("磁盘空间不足");
    QTest::newRow("edit, the write fails") << false << SaveFault::WriteFails << false << noSpace;
    QTest::newRow("add, the write fails") << true << SaveFault::WriteFails << false << noSpace;
    // This case is for adding alone. An edit overwrites a record that is already there and needs
    // no new number, so a file with the highest number of records does not stop it.
    QTest::newRow("add at 32767 records") << true << SaveFault::FileFull << false << "32767";
    QTest::newRow("edit, Yes at closing, the write fails") << false << SaveFault::WriteFails << true << noSpace;
    QTest::newRow("add, Yes at closing, the write fails") << true << SaveFault::WriteFails << true << noSpace;
}

void tst_NoteEditor::failedSaveLosesNothing()
{
    QFETCH(bool, addMode);
    QFETCH(SaveFault, fault);
    QFETCH(bool, throughClose);
    QFETCH(QString, reason);

    QVERIFY(loadMainWindow(m_notes));
    if (fault == SaveFault::FileFull) {
        // Records 4 to 32767 are holes in a sparse file.
        QFile file(QString::fromStdString(m_folder->notesPath()));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Lengthening the file this way takes no real disk space: the new part reads as zero
        // bytes. The result is a file of the greatest allowed number of records, with the three
        // notes in front.
        QVERIFY(::ftruncate(file.handle(), qint64(RecordFormat::kMaxRecords) * RecordFormat::kRecordLength) == 0);
        file.close();
        // The store counted its records when it was opened, so it has to be closed and opened
        // again to see the longer file. The result of open() tests false on success, and the count
        // below confirms it.
        m_program->notes.close();
        QVERIFY(!m_program->notes.open());
        QCOMPARE(m_program->notes.count(), RecordFormat::kMaxRecords);
    }
    addMode ? openAdd() : openEdit(1);
    typeInto(txtBT(), QStringLiteral("typed"));
    // Read back from the box because in edit mode the typed letters join a title that is already
    // there, at the place where the cursor was.
    const QString typedTitle = txtBT()->text();
    // Everything to compare is taken after typing and before the fault is armed, so the
    // differences that can show up later are those made by the failed save itself.
    const MainView mainBefore = MainView::take();
    const QByteArray fileBefore = digest(m_folder->notesPath());
    const int countBefore = m_program->notes.count();
    const int recNoBefore = mainWindow()->currentRecord();
    if (fault == SaveFault::WriteFails)
        m_faults->arm(everyCallFails(FileCall::Pwrite, ENOSPC));

    // On closing, the first box asks about unsaved changes and gets Yes, and the second reports
    // the failure. When the save button is used the report is the only box, since a failed add
    // must not ask about going on.
    Boxes boxes(throughClose ? QList<int>{QMessageBox::Yes, QMessageBox::Ok} : QList<int>{QMessageBox::Ok});
    throughClose ? returnButton()->click() : saveButton()->click();
    const QStringList texts = boxes.texts();
    QCOMPARE(texts.size(), throughClose ? 2 : 1);
    // The report must give the reason and the full path of the file, so that the user can tell
    // which disk or file is meant.
    QVERIFY2(texts.last().contains(reason), qPrintable(texts.last()));
    QVERIFY2(texts.last().contains(QString::fromStdString(m_folder->notesPath())), qPrintable(texts.last()));
    VERIFY_BOXES(boxes);

    QCOMPARE(digest(m_folder->notesPath()), fileBefore);
    QVERIFY(MainView::take() == mainBefore);
    QCOMPARE(m_program->notes.count(), countBefore);
    QCOMPARE(mainWindow()->currentRecord(), recNoBefore);
    // The window is in the same mode as before, still open and still marked as changed, even when
    // the save was part of closing. If a failed add left add mode, the next save would overwrite
    // an existing record.
    QCOMPARE(window()->isAdding(), addMode);
    QVERIFY(window());
    QVERIFY(!window()->isSaved());
    QCOMPARE(txtBT()->text(), typedTitle);
    QVERIFY(!mainWindow()->isInputEnabled());
    // A file with the highest number of records stays full, so there is no second try to make in
    // this case.
    if (fault == SaveFault::FileFull)
        return;

    // Once the disk has room again, the same save goes through.
    m_faults->disarm();
    // The repeated save needs nothing typed again. It shows that the failure left no half-made
    // state: an add appends one record and asks its question, an edit overwrites the second note
    // in silence.
    if (addMode)
        boxes.add(QMessageBox::No);
    saveButton()->click();
    QCOMPARE(boxes.texts(), texts + (addMode ? QStringList{kGoOnPrompt} : QStringList{}));
    VERIFY_BOXES(boxes);
    QVERIFY(window()->isSaved());
    KODRELL_COMPARE_FILE(m_folder->notesPath(), encodeRecords(notesSaved(m_notes, addMode, typedTitle)));
}

void tst_NoteEditor::aSaveMadeButNotLookedAtIsToldAsMade_data()
{
    QTest::addColumn<bool>("addMode");
    QTest::newRow("edit") << false;
    QTest::newRow("add") << true;
}

// A save made durable whose file's name cannot be looked at afterwards is
// in the file: the windows show it as saved and say so, so that it is not
// saved (added) a second time.
void tst_NoteEditor::aSaveMadeButNotLookedAtIsToldAsMade()
{
    QFETCH(bool, addMode);
    QVERIFY(loadMainWindow(m_notes));
    addMode ? openAdd() : openEdit(1);
    typeInto(txtBT(), QStringLiteral("typed"));
    const QString typedTitle = txtBT()->text();
    // The fault hits one call: the first lstat on the note file after arming, which comes once the
    // data is written. The writes themselves succeed, so the file has the new record while the
    // save still has an error to report.
    Fault unlooked;
    unlooked.error = EIO;
    unlooked.onlyOf = FileCall::Lstat;
    unlooked.onlyPath = m_folder->notesPath();
    unlooked.atCall = 1; // the look at the name after the save
    m_faults->arm(unlooked);

    // The warning comes first and the question about going on after it, as with an ordinary add.
    // That order is part of the test, since the question may follow only if the note counts as
    // added.
    Boxes boxes(addMode ? QList<int>{QMessageBox::Ok, QMessageBox::No} : QList<int>{QMessageBox::Ok});
    saveButton()->click();
    m_faults->disarm();
    const QStringList texts = boxes.texts();
    QCOMPARE(texts.size(), addMode ? 2 : 1);
    QVERIFY2(texts.first().startsWith(QStringLiteral("记录已保存，但随后无法查看数据文件。")), qPrintable(texts.first()));
    QVERIFY2(texts.first().contains(QString::fromStdString(chineseErrorText(EIO))), qPrintable(texts.first()));
    if (addMode)
        QCOMPARE(texts.last(), kGoOnPrompt);
    VERIFY_BOXES(boxes);

    // Were the window still marked as changed or adding, another save or a Yes on closing would
    // store the note twice. The count and the bytes of the file show that it is there once.
    QVERIFY(window()->isSaved());
    QCOMPARE(window()->isAdding(), false);
    const std::vector<Note> expected = notesSaved(m_notes, addMode, typedTitle);
    KODRELL_COMPARE_FILE(m_folder->notesPath(), encodeRecords(expected));
    QCOMPARE(m_program->notes.count(), int(expected.size()));
    // An added note is in the last row, here 4 - 1 = 3, and the edited one in row 1. value() gives
    // an empty string for a row that does not exist, so a missing row fails the comparison and
    // does not stop the program.
    const int saved = addMode ? int(expected.size()) - 1 : 1; // the row of the note saved
    QCOMPARE(ListItems(titleList()).value(saved), QString::fromStdString(expected[std::size_t(saved)].title));
}

// The same text pasted into the add/edit window and imported by the
// terminal tool (as plain text, cut to fit) gives the same record, byte
// for byte: both go through the program's one set of text rules.
void tst_NoteEditor::storesWhatTheToolStores_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("code");

    // 60 characters of two bytes make 120, and the title holds 100. Both ways must cut after 50
    // characters: the window while pasting, the tool because of its --cut option.
    const QString sixtyHan = QString(60, QChar(0x6C49));
    QTest::newRow("plain") << "Dim x" << "x = 1";
    // Five kinds of line break in one text: CR LF, CR, the Unicode line and paragraph separators,
    // and LF. Both ways must store the same bytes for each.
    QTest::newRow("every kind of line break") << "t" << QString::fromUtf8("a\r\nb\rc\u2028d\u2029e\nf");
    QTest::newRow("spaces around") << "  t  " << "  code  \n  ";
    QTest::newRow("a title cut to fit") << sixtyHan << "c";
    QTest::newRow("raw bytes") << QString::fromUtf8("\uF7FF x") << QString::fromUtf8("\uF7FF\r\uF781");
    QTest::newRow("euro, tabs and Chinese") << QString::fromUtf8("€\t文件") << QString::fromUtf8("\t打开 € x\n");
}

void tst_NoteEditor::storesWhatTheToolStores()
{
    QFETCH(QString, title);
    QFETCH(QString, code);

    QVERIFY(loadMainWindow(m_notes));
    openAdd();
    // The text goes in through the clipboard and Ctrl+V, so it passes the checks of the boxes for
    // pasted text. Setting it with setText() would be a different way in.
    QGuiApplication::clipboard()->setText(title);
    QTest::keyClick(txtBT(), Qt::Key_V, Qt::ControlModifier);
    QGuiApplication::clipboard()->setText(code);
    QTest::keyClick(txtDM(), Qt::Key_V, Qt::ControlModifier);
    Boxes boxes({QMessageBox::No});
    saveButton()->click();
    QCOMPARE(boxes.texts(), QStringList{kGoOnPrompt});
    const std::string added = readFileBytes(m_folder->notesPath()).value_or(std::string());
    const std::size_t before = m_notes.size() * RecordFormat::kRecordLength;
    // Checked before the record is cut out, because substr() throws when its start lies beyond the
    // end of the string.
    QCOMPARE(added.size(), before + RecordFormat::kRecordLength);
    const std::optional<std::string> byWindow = added.substr(before);

    // The scope is "0" because the add window starts with the first button chosen and the test
    // does not touch it. The title and the code are the same strings that went through the
    // clipboard.
    QJsonObject note{{"title", title}, {"scope", "0"}, {"body", code}};
    QJsonObject file{{"format", "kodrell-notes"}, {"version", 1}, {"notes", QJsonArray{note}}};
    writeFileBytes(m_folder->filePath("in.json"), QJsonDocument(file).toJson().toStdString());
    std::ostringstream out;
    std::ostringstream err;
    // The tool runs inside the test process with its output caught in strings, so its error text
    // can be shown if it fails. It imports into a file that is not there before, so that file
    // holds this one record and can be compared whole.
    const int exitCode = Cli::run(
        {"--file", m_folder->filePath("tool.ddt"), "import", "--cut", m_folder->filePath("in.json")}, out, err, {});
    QVERIFY2(exitCode == 0, err.str().c_str());
    const std::optional<std::string> byTool = readFileBytes(m_folder->filePath("tool.ddt"));
    QVERIFY2(byTool == byWindow, TestSupport::firstDifference(byTool, byWindow).c_str());
}

// The include of the .moc file must come after the class. It brings in the meta-object code for
// Q_OBJECT, which is needed here because the class is defined in a source file and not in a
// header.
KODRELL_UI_TEST_MAIN(tst_NoteEditor)
#include "tst_noteeditor.moc"
