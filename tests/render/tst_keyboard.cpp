// The keyboard on a real X server: the access keys of the main window, the
// walk of the Tab key through the controls, and type-ahead in the title list.
#include "XTestMain.h"

#include "../ui/UiTestSupport.h"
#include "MultiLineTextBox.h"
#include "TemporaryFolder.h"
#include "Waits.h"
#include "TextBox.h"

#include <QClipboard>
#include <QInputMethodEvent>
#include <QRadioButton>
#include <QWindow>

using namespace UiTest;
using TestSupport::kPatientWaitMs;

namespace {

// The tests count on this order: rows are numbered from 0 in the order of this list. Two titles
// begin with "b", so that one letter finds row 1 and two letters find row 2. The fourth title
// cannot be typed with Latin keys.
std::vector<Note> latinTitles()
{
    return {
        {"alpha", "0", "Dim a As Long"},
        {"beta", "1", "Dim b As Long"},
        {"bravo", "2", "Dim c As Long"},
        {"取得程序所在的目录", "0", "App.Path"},
    };
}

enum class Effect { OpensWindow, AsksFirst, CopiesCode };

} // namespace

// Lets the enum be the type of a test data column. The macro works only at global scope, so it
// stands after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Effect)

class tst_Keyboard : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void accessKeysPressTheirButtons_data();
    void accessKeysPressTheirButtons();
    void tabWalksTheControlsInOrder_data();
    void tabWalksTheControlsInOrder();
    void typingInTheListFindsATitle_data();
    void typingInTheListFindsATitle();

private:
    bool openMainWindowShowingRecord(int row);
    static QString focusName();

    MainWindow *main() const;
    template<typename T = QWidget>
    T *mainControl(const char *name) const;

    // Declared before the program, so that even without cleanup() the program is destroyed first
    // and its folder after it.
    std::unique_ptr<TestSupport::TemporaryFolder> m_folder;
    std::unique_ptr<Program> m_program;
};

void tst_Keyboard::init()
{
    // Text left by an earlier row must not satisfy the check of the copying key.
    QGuiApplication::clipboard()->clear();
    m_folder = std::make_unique<TestSupport::TemporaryFolder>();
    // The notes file is complete before a program is given its path.
    TestSupport::writeFileBytes(m_folder->notesPath(), TestSupport::encodeRecords(latinTitles()));
    m_program = std::make_unique<Program>(m_folder->notesPath());
}

void tst_Keyboard::cleanup()
{
    // The program goes while the folder with its notes file still exists.
    m_program.reset();
    m_folder.reset();
}

MainWindow *tst_Keyboard::main() const
{
    return m_program->window.get();
}

template<typename T>
T *tst_Keyboard::mainControl(const char *name) const
{
    return control<T>(main(), QString::fromLatin1(name));
}

// Starts the program, waits until its window is exposed and active, then selects the row and
// double-clicks it. The enabled Command1 is the sign that the record is shown;
// typingInTheListFindsATitle() relies on the reverse, a disabled Command1 once the record is gone.
bool tst_Keyboard::openMainWindowShowingRecord(int row)
{
    if (!main()->start() || !QTest::qWaitForWindowExposed(main(), kPatientWaitMs))
        return false;
    // The test's X server runs no window manager to activate a new window.
    main()->activateWindow();
    if (!QTest::qWaitForWindowActive(main(), kPatientWaitMs))
        return false;
    auto *list = mainControl<ListBox>("List1");
    list->selectRow(row);
    DoubleClickRow(list, row);
    return mainControl<QPushButton>("Command1")->isEnabled();
}

QString tst_Keyboard::focusName()
{
    QWidget *focus = QApplication::focusWidget();
    // A missing focus becomes a name too, so a failed comparison prints it and nothing follows a
    // null pointer.
    return focus ? focus->objectName() : QStringLiteral("(none)");
}

void tst_Keyboard::accessKeysPressTheirButtons_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Effect>("effect");
    QTest::addColumn<QString>("expected"); // window caption, prompt title or clipboard text

    QTest::newRow("Alt+E edits") << int(Qt::Key_E) << Effect::OpensWindow << QStringLiteral("修改记录内容");
    QTest::newRow("Alt+A adds") << int(Qt::Key_A) << Effect::OpensWindow << QStringLiteral("增加新记录");
    QTest::newRow("Alt+D deletes, after asking") << int(Qt::Key_D) << Effect::AsksFirst << QStringLiteral("严重警告");
    // The body of row 1, the record that accessKeysPressTheirButtons() opens.
    QTest::newRow("Alt+C copies") << int(Qt::Key_C) << Effect::CopiesCode << QStringLiteral("Dim b As Long");
    QTest::newRow("Alt+H opens About") << int(Qt::Key_H) << Effect::OpensWindow << QStringLiteral("关于");
}

void tst_Keyboard::accessKeysPressTheirButtons()
{
    QFETCH(int, key);
    QFETCH(Effect, effect);
    QFETCH(QString, expected);

    // Made before any key is pressed, so a box that appears is answered with Cancel at once. It
    // also records the boxes, which lets the other rows check that none came.
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Cancel)};
    QVERIFY(openMainWindowShowingRecord(1));
    const std::optional<std::string> fileBefore = TestSupport::readFileBytes(m_folder->notesPath());

    // The key goes to the native window and not to a button, so Qt has to find the button through
    // its access key.
    QTest::keyClick(main()->windowHandle(), Qt::Key(key), Qt::AltModifier);

    switch (effect) {
    case Effect::OpensWindow: {
        // A button pressed by its access key clicks a moment later.
        const auto opened = [] {
            QWidget *editor = shownWindow(QStringLiteral("frmInORedit"));
            return editor ? editor : shownWindow(QStringLiteral("frmAbout"));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(opened(), "no window opened", kPatientWaitMs);
        // Adding and editing use the same window, so the caption is what tells Alt+A from Alt+E.
        QCOMPARE(opened()->windowTitle(), expected);
        QVERIFY(!main()->isInputEnabled());
        QCOMPARE(boxes.seen.size(), 0);
        break;
    }
    case Effect::AsksFirst:
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, kPatientWaitMs);
        QCOMPARE(boxes.seen.first().title, expected);
        KODRELL_COMPARE_FILE(m_folder->notesPath(), fileBefore); // Cancel keeps the note
        break;
    case Effect::CopiesCode:
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), expected, kPatientWaitMs);
        QCOMPARE(boxes.seen.size(), 0);
        break;
    }
}

void tst_Keyboard::tabWalksTheControlsInOrder_data()
{
    QTest::addColumn<QString>("window");
    // Each walk is a full circle, ending on the control it starts from: seven Tabs from List1 back
    // to List1, five from txtBT back to txtBT.
    QTest::addColumn<QStringList>("walk"); // the focus after each Tab

    // With a record shown every button takes the focus.
    QTest::newRow("main window") << QStringLiteral(
        "frmList") << QStringList{"Text1", "Command1", "Command2", "Command3", "Command4", "Command5", "List1"};
    // Tab enters the scope group at its selected button; the arrows move within.
    QTest::newRow("add/edit window") << QStringLiteral("frmInORedit")
                                     << QStringList{"OptAll(0)", "txtDM", "Command1", "Command2", "txtBT"};
}

void tst_Keyboard::tabWalksTheControlsInOrder()
{
    QFETCH(QString, window);
    QFETCH(QStringList, walk);

    // A shown record is needed for the main window's walk, since a disabled button would be passed
    // over by Tab.
    QVERIFY(openMainWindowShowingRecord(0));
    QWidget *top = main();
    QString first = QStringLiteral("List1");
    if (window == QLatin1String("frmInORedit")) {
        main()->addNotes();
        top = shownWindow(QStringLiteral("frmInORedit"));
        top->activateWindow();
        // A transient window counts as active while its owner is: wait
        // for the focus itself.
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), top->windowHandle(), kPatientWaitMs);
        first = QStringLiteral("txtBT");
    }
    // Checked before the first Tab, because a walk begun elsewhere would fail with every name
    // shifted.
    QCOMPARE(focusName(), first);

    QStringList walked;
    for (qsizetype i = 0; i < walk.size(); ++i) {
        QTest::keyClick(top->windowHandle(), Qt::Key_Tab);
        walked << focusName();
    }
    QCOMPARE(walked, walk);
}

void tst_Keyboard::typingInTheListFindsATitle_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("throughInputMethod");
    QTest::addColumn<int>("row");

    QTest::newRow("first letter") << QStringLiteral("b") << false << 1;
    // Row 2 needs both letters taken together: "b" alone stops at "beta", and no title begins with
    // "r".
    QTest::newRow("two letters") << QStringLiteral("br") << false << 2;
    QTest::newRow("Chinese from an input method") << QStringLiteral("取得") << true << 3;
}

void tst_Keyboard::typingInTheListFindsATitle()
{
    QFETCH(QString, typed);
    QFETCH(bool, throughInputMethod);
    QFETCH(int, row);

    QVERIFY(openMainWindowShowingRecord(0));
    ListBox *list = mainControl<ListBox>("List1");
    // The keys below are sent to the window, which hands them to the widget with the focus, so
    // that has to be the list.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(list));

    if (throughInputMethod) {
        // An input method sends its text only to a widget that asks for it.
        QVERIFY(list->testAttribute(Qt::WA_InputMethodEnabled));
        QInputMethodEvent commit;
        commit.setCommitString(typed);
        // sendEvent() returns after the list has handled the event, so the selection can be
        // compared without waiting. The whole text arrives in one commit, with no composing stage
        // before it.
        QApplication::sendEvent(list, &commit);
    } else {
        // toLatin1() turns a character outside Latin-1 into 0, so such text has to take the input
        // method branch.
        for (QChar c : typed)
            QTest::keyClick(main()->windowHandle(), c.toLatin1());
    }

    QCOMPARE(list->selectedRow(), row);
    // A new selection is a click: the record shown before is gone.
    QCOMPARE(mainControl<MultiLineTextBox>("Text1")->text(), QString());
    QVERIFY(!mainControl<QPushButton>("Command1")->isEnabled());
}

KODRELL_X_TEST_MAIN(tst_Keyboard)

#include "tst_keyboard.moc"
