// The main window and the splash, driven through their real widgets on a
// fixture note file, with the real message boxes answered.
#include "UiTestSupport.h"

#include "FaultInjector.h"
#include "RecordFormat.h"
#include "SaveJournal.h"
#include "SystemErrorText.h"
#include "TemporaryFolder.h"

#include "MultiLineTextBox.h"
#include "Splash.h"

#include <QClipboard>
#include <QFileInfo>
#include <QSignalSpy>

#include <cerrno>
#include <mutex>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace TestSupport;
using namespace UiTest;

// deleteAsksFirst_data() has a column of Reply, and QTest carries column values through Qt's
// metatype system. The macro has to stand at global scope, outside the namespaces, and before the
// first addColumn of that type.
Q_DECLARE_METATYPE(UiTest::Reply)

namespace {

// What the windows looked like at a moment seen from inside a file call.
struct Snapshot {
    // Serves two ends: the hook uses it to keep the first picture and ignore later calls, and a
    // test can read false as proof that the awaited file call was not made.
    bool taken = false;
    bool splashVisible = false;
    bool splashOwnedByMain = false; // a window of its own, owned by the main window
    QString splashCaption;
    bool mainVisible = false;
    // True until a snapshot says otherwise, so a check for false can only pass when the snapshot
    // was taken while g_mainWindow was set.
    bool mainInputEnabled = true;
    QString mainCaption;
};

// Global because the file-call hook fills it long after snapshotAtFirst() has returned. Neither
// init() nor cleanup() resets it: a test has to call snapshotAtFirst() before it reads anything
// here.
Snapshot g_snapshot;
MainWindow *g_mainWindow = nullptr; // the window of the test under way

// Reads the two windows as they are now. A window that is not there leaves its fields at their
// defaults, so this can run at a point where the splash is already gone or g_mainWindow is not yet
// set.
Snapshot takeSnapshot()
{
    Snapshot s;
    s.taken = true;
    if (QWidget *splash = shownWindow(QStringLiteral("frmlogo"))) {
        s.splashVisible = splash->isVisible();
        s.splashCaption = splash->windowTitle();
        // isWindow() rules out a splash embedded as a child widget, which would have the same
        // parentWidget(). The test for a null g_mainWindow matters too: a splash without a parent
        // would otherwise compare equal to it and count as owned.
        s.splashOwnedByMain = splash->isWindow() && g_mainWindow && splash->parentWidget() == g_mainWindow;
    }
    if (g_mainWindow) {
        s.mainVisible = g_mainWindow->isVisible();
        s.mainInputEnabled = g_mainWindow->isInputEnabled();
        s.mainCaption = g_mainWindow->windowTitle();
    }
    return s;
}

// Takes the snapshot at the first call of this kind.
void snapshotAtFirst(FaultInjector &faults, FileCall snapshotCall)
{
    // Reset before the hook is set, or a snapshot left by an earlier test would have taken set and
    // keep the hook from recording.
    g_snapshot = {};
    faults.setBeforeCall([snapshotCall](FileCall call, const std::string &) {
        // Later calls of the same kind are let through without a look, so the picture stays that
        // of the first one.
        if (call == snapshotCall && !g_snapshot.taken)
            g_snapshot = takeSnapshot();
    });
}

// Every open of `path` fails with `error`.
Fault opensFail(const std::string &path, int error)
{
    // The path limit leaves other files, such as the notes file itself, openable while the opens
    // of this one fail.
    Fault fault = everyCallFails(FileCall::Open, error);
    fault.onlyPath = path;
    return fault;
}

// The system's reason as the windows tell it: in Chinese only.
QString sysReason(int err)
{
    return QString::fromStdString(chineseErrorText(err));
}

// The first note has blanks around its title and body, blanks before a line end and a tab inside,
// to show what the window trims and what it keeps. The notes have scopes 0, 1 and 2 in that order,
// so record 2 is the one labelled "1-仅应用于窗体".
std::vector<Note> threeNotes()
{
    return {
        {"  first note  ", "0", "    indented first line\r\n\tsecond line  \r\nlast   "},
        {"第二条：窗体代码", "1", "Private Sub Form_Load()\r\nEnd Sub"},
        {"third", "2", "body 3"},
    };
}

} // namespace

// Each test writes its own notes file, queues the message box replies, then calls start(). The
// replies have to be queued first where start() itself brings up a box, since the call does not
// come back until that box is answered. Faults meant for the opening are armed before start(),
// those meant for a later action after it.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs init() before and cleanup() after every test, and for each data row again. A
    // slot ending in _data supplies the rows of the test with the same name, so the two names have
    // to change together.
    void init();
    void cleanup();
    void startUpShowsSplashBeforeTheFirstTitle();
    void emptyFileSaysNoRecords_data();
    void emptyFileSaysNoRecords();
    void doubleClick_data();
    void doubleClick();
    void unknownScopeKeepsTheScopeLabel();
    void firstKeyInTheListSelectsFromItsEnds_data();
    void firstKeyInTheListSelectsFromItsEnds();
    void codeViewDiscardsTypedCharacters_data();
    void codeViewDiscardsTypedCharacters();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void deleteKeepsListAndFileInStep_data();
    void deleteKeepsListAndFileInStep();
    void titlesReadLaterFollowTheFile();
    void copyPutsTheShownCode();
    void openFailureEndsTheProgram_data();
    void openFailureEndsTheProgram();
    void failedTitleReads_data();
    void failedTitleReads();
    void readOnlyFileCanBeBrowsedOnly();
    void failedReadLeavesTheView_data();
    void failedReadLeavesTheView();
    void failedDeleteChangesNothing_data();
    void failedDeleteChangesNothing();
    void unflushedDeleteIsShownAndTold();
    void notesRestoredFromScratchAreReported();
    void whatTheOpenLeftAloneIsReported_data();
    void whatTheOpenLeftAloneIsReported();
    void disabledWindowTakesNoInputAndStaysOpen();
    void closingClosesTheFile();
    void captionsFitTheirBoxes();
    void controlsAreNamedAndPlaced_data();
    void controlsAreNamedAndPlaced();
    void windowsHaveTheirFrames();

private:
    bool start(const std::string &notesPath);
    void stop();
    MainWindow *main();
    ListBox *list();
    MultiLineTextBox *codeView();
    QLabel *label(const char *name);
    QPushButton *button(const char *name);
    void showRecord(int row);
    void checkNothingShown();

    // Made anew by init(), so that a test starts with no fault armed and no hook set, and can arm
    // some before the window exists.
    std::unique_ptr<FaultInjector> m_faults;
    std::unique_ptr<Program> m_program;
};

// Returns what the window's own start() returns: false when the file cannot be opened or the first
// titles cannot be read. The Program is kept even then, so that a test can still ask main()
// whether it is visible.
bool tst_MainWindow::start(const std::string &notesPath)
{
    m_program = std::make_unique<Program>(notesPath);
    // Set before main()->start() because the snapshots of the splash are taken from file calls and
    // message boxes inside that call.
    g_mainWindow = m_program->window.get();
    return main()->start();
}

// Takes things down in the reverse order of their making: first the global pointer, so that no
// hook looks at a window being destroyed, then the program, and the fault injector last, after the
// program's final file calls.
void tst_MainWindow::stop()
{
    g_mainWindow = nullptr;
    m_program.reset();
    m_faults.reset();
}

// Needs a Program, so it can be used only after start(), whether that succeeded or not.
MainWindow *tst_MainWindow::main()
{
    return m_program->window.get();
}

ListBox *tst_MainWindow::list()
{
    return control<ListBox>(main(), QStringLiteral("List1"));
}

MultiLineTextBox *tst_MainWindow::codeView()
{
    return control<MultiLineTextBox>(main(), QStringLiteral("Text1"));
}

QLabel *tst_MainWindow::label(const char *name)
{
    return control<QLabel>(main(), QString::fromLatin1(name));
}

QPushButton *tst_MainWindow::button(const char *name)
{
    return control<QPushButton>(main(), QString::fromLatin1(name));
}

// Opens a record as a user would. The row counts from 0 and the record number from 1, so
// showRecord(1) opens record 2. The row is selected first, since a double-click opens the selected
// item, as the blank-area rows of doubleClick_data() show.
void tst_MainWindow::showRecord(int row)
{
    list()->selectRow(row);
    DoubleClickRow(list(), row);
}

// The state with no record in the view: no text, and edit, delete and copy disabled. The position
// and scope labels are left out on purpose, since they can keep the values of the last record
// shown. A failed check returns from this helper only; the calling test is marked failed but runs
// on.
void tst_MainWindow::checkNothingShown()
{
    QCOMPARE(codeView()->text(), QString());
    QVERIFY(!button("Command1")->isEnabled());
    QVERIFY(!button("Command3")->isEnabled());
    QVERIFY(!button("Command4")->isEnabled());
}

void tst_MainWindow::init()
{
    // The clipboard is shared by the whole process. Without this a copy test could pass on text
    // that an earlier test left there.
    QGuiApplication::clipboard()->clear();
    m_faults = std::make_unique<FaultInjector>();
}

// QtTest calls this also when a check failed and the test returned early, so a test that armed a
// fault or set a hook does not pass it on to the next one.
void tst_MainWindow::cleanup()
{
    stop();
}

// The first read of the notes file falls inside start(), so the snapshot shows the windows while
// titles are being loaded: splash up, main window hidden and taking no input. The checks after
// start() show the reverse.
void tst_MainWindow::startUpShowsSplashBeforeTheFirstTitle()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    // Has to come before start(), because the read it waits for happens there.
    snapshotAtFirst(*m_faults, FileCall::Pread);
    MessageBoxAnswerer boxes;

    QVERIFY(start(folder.notesPath()));

    QVERIFY(g_snapshot.taken);
    QVERIFY(g_snapshot.splashVisible);
    QCOMPARE(g_snapshot.splashCaption, QStringLiteral("Kodrell"));
    QVERIFY(g_snapshot.splashOwnedByMain);
    QVERIFY(!g_snapshot.mainInputEnabled);
    QVERIFY(!g_snapshot.mainVisible);

    QCOMPARE(boxes.seen.size(), 0);
    QCOMPARE(shownWindow(QStringLiteral("frmlogo")), nullptr);
    QVERIFY(main()->isVisible());
    QVERIFY(main()->isInputEnabled());
    QCOMPARE(main()->windowTitle(), QStringLiteral("Kodrell"));
    // The first title is stored as "  first note  " and listed without the blanks around it.
    QCOMPARE(ListItems(list()),
             QStringList({QStringLiteral("first note"), QStringLiteral("第二条：窗体代码"), QStringLiteral("third")}));
    QCOMPARE(list()->selectedRow(), -1);
    // Asks the window, not the application, for its focus widget, so the check holds even when the
    // window system has not made the window active.
    QCOMPARE(main()->focusWidget(), list());
    checkNothingShown();
    QCOMPARE(label("lblApp")->text(), QString());
    QCOMPARE(label("Label3")->text(), QString());
    // Adding and the about window need no shown record, so these two are enabled where
    // checkNothingShown() has just found the other three disabled.
    QVERIFY(button("Command2")->isEnabled());
    QVERIFY(button("Command5")->isEnabled());
}

void tst_MainWindow::emptyFileSaysNoRecords_data()
{
    QTest::addColumn<int>("bytes"); // -1: no file at all
    QTest::newRow("missing file") << -1;
    QTest::newRow("empty file") << 0;
    // Bytes that do not make up a record: the file counts as empty, yet its length has to stay
    // 5050.
    QTest::newRow("piece too short to count") << 5050;
}

// The box comes up during start(), so its reply is queued beforehand, and the snapshot taken while
// it is shown tells that the user sees it over the splash with the main window still hidden.
void tst_MainWindow::emptyFileSaysNoRecords()
{
    QFETCH(int, bytes);
    TemporaryFolder folder;
    if (bytes >= 0)
        writeFileBytes(folder.notesPath(), std::string(bytes, 'x'));
    // The counter runs on from test to test, so the check below compares with the value taken here
    // instead of with 1.
    const int beeps = WindowServices::beepCount();
    Snapshot during;
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    boxes.onShown = [&](const SeenBox &) { during = takeSnapshot(); };

    QVERIFY(start(folder.notesPath()));

    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("空数据库"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("没有记录"));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].buttons, QStringList{QStringLiteral("确定")});
    QCOMPARE(WindowServices::beepCount(), beeps + 1);
    QVERIFY(during.splashVisible);
    QVERIFY(!during.mainVisible);

    // qMax turns the -1 of the missing file into 0: opening creates an empty file. The other two
    // cases keep their length, 0 and 5050, so the opening neither pads nor cuts a short piece.
    QCOMPARE(fileLength(folder.notesPath()), qMax(bytes, 0));
    QCOMPARE(shownWindow(QStringLiteral("frmlogo")), nullptr);
    QVERIFY(main()->isVisible());
    QCOMPARE(list()->count(), 0);
    checkNothingShown();
    QVERIFY(button("Command2")->isEnabled());
    QVERIFY(button("Command5")->isEnabled());
}

void tst_MainWindow::doubleClick_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<QString>("before"); // "", "select 2", "shown 1, selection gone"
    QTest::addColumn<int>("row");        // -1: the blank area under the items
    QTest::addColumn<int>("recNo");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("position");

    QTest::newRow("first item") << 3 << "" << 0 << 1 << true << "1/3";
    QTest::newRow("last item") << 3 << "" << 2 << 3 << true << "3/3";
    QTest::newRow("blank area, nothing selected") << 3 << "" << -1 << 0 << false << "";
    // A double-click on the blank area opens the selected item, so with row 1 selected it opens
    // record 2.
    QTest::newRow("blank area, an item selected") << 3 << "select 2" << -1 << 2 << true << "2/3";
    QTest::newRow("empty list") << 0 << "" << -1 << 0 << false << "";
    // The current record falls to 0 and the view is emptied, but the position label goes on saying
    // "1/3".
    QTest::newRow("no record while a record is shown") << 3 << "shown 1, selection gone" << -1 << 0 << false << "1/3";
}

// Brings the list into the state named by "before", double-clicks, and compares the window with
// the record expected. A recNo of 0 stands for no record.
void tst_MainWindow::doubleClick()
{
    QFETCH(int, records);
    QFETCH(QString, before);
    QFETCH(int, row);
    QFETCH(int, recNo);
    QFETCH(bool, shown);
    QFETCH(QString, position);
    TemporaryFolder folder;
    const std::vector<Note> notes = numberedNotes(records);
    writeFileBytes(folder.notesPath(), encodeRecords(notes));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    // Only boxes beyond this count belong to the double-click.
    const int startBoxes = boxes.seen.size(); // "没有记录" for the empty list

    if (before == QLatin1String("select 2")) {
        list()->selectRow(1);
    } else if (before == QLatin1String("shown 1, selection gone")) {
        showRecord(0);
        // The selection goes without a selection change being reported.
        const QSignalBlocker quiet(list()->selectionModel());
        // The blocker lives to the end of this branch, so signals flow again before the
        // double-click below.
        list()->selectionModel()->clearSelection();
    }
    // Taken after the preparation: when the double-click opens nothing, the label has to keep even
    // the scope of a record shown before.
    const QString scopeBefore = label("lblApp")->text();

    DoubleClickRow(list(), row);

    QCOMPARE(main()->currentRecord(), recNo);
    QCOMPARE(label("Label3")->text(), position);
    if (shown) {
        // Record numbers count from 1 and the vector from 0: record 3 is notes[2].
        const Note &note = notes[recNo - 1];
        QCOMPARE(codeView()->text(), QString::fromStdString(note.body));
        // The result of scopeLabel() is dereferenced unchecked, so the notes used here need scopes
        // it knows.
        QCOMPARE(label("lblApp")->text(), QString::fromStdString(*RecordFormat::scopeLabel(note.scope)));
        QVERIFY(button("Command1")->isEnabled());
        QVERIFY(button("Command3")->isEnabled());
        QVERIFY(button("Command4")->isEnabled());
    } else {
        checkNothingShown();
        QCOMPARE(label("lblApp")->text(), scopeBefore);
    }
    QCOMPARE(boxes.seen.size(), startBoxes);
}

// A record with a scope other than the known ones opens normally, but leaves the scope label at
// whatever it said before.
void tst_MainWindow::unknownScopeKeepsTheScopeLabel()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(),
                   encodeRecords({{"one", "1", "body one"}, {"odd", "X", "body odd"}, {"blank", " ", "body blank"}}));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    const QString formOnly = QStringLiteral("1-仅应用于窗体");

    // Opened first, while the label is still empty from the start, to show that an unknown scope
    // brings no text of its own. The same record is opened again below with a text in the label.
    showRecord(1);
    QCOMPARE(label("lblApp")->text(), QString());
    QCOMPARE(codeView()->text(), QStringLiteral("body odd"));

    showRecord(0);
    QCOMPARE(label("lblApp")->text(), formOnly);

    for (int row : {1, 2}) {
        showRecord(row);
        QCOMPARE(label("lblApp")->text(), formOnly);
        QCOMPARE(label("Label3")->text(), QStringLiteral("%1/3").arg(row + 1));
        QVERIFY(button("Command1")->isEnabled());
    }
}

// With nothing selected the list has a current item all the same (the
// first one at start); the first key must not move on from it.
void tst_MainWindow::firstKeyInTheListSelectsFromItsEnds_data()
{
    QTest::addColumn<QString>("before"); // "start", "click beside the items", "select 2"
    QTest::addColumn<QString>("keys");   // a key name, or letters typed
    QTest::addColumn<int>("row");

    QTest::newRow("Down at start") << "start"
                                   << "Down" << 0;
    // Up with nothing selected goes to the last of the four items, Down to the first.
    QTest::newRow("Up at start") << "start"
                                 << "Up" << 3;
    QTest::newRow("End at start") << "start"
                                  << "End" << 3;
    QTest::newRow("Home at start") << "start"
                                   << "Home" << 0;
    QTest::newRow("Down after a click beside the items") << "click beside the items"
                                                         << "Down" << 0;
    // Both "alpha" and "apple" begin with this letter. Row 0 shows that the search starts at the
    // first item instead of moving on from it to "apple".
    QTest::newRow("type-ahead at start") << "start"
                                         << "a" << 0;
    // The letter selects "bravo" in row 2, and Down then moves on as usual to row 3.
    QTest::newRow("type-ahead, then Down") << "start"
                                           << "b Down" << 3;
    QTest::newRow("Down with an item selected") << "select 2"
                                                << "Down" << 2;
    QTest::newRow("Up with an item selected") << "select 2"
                                              << "Up" << 0;
}

// Real key presses go to the list in a window that is active, since both the current item and the
// focus play a part in what the first key does.
void tst_MainWindow::firstKeyInTheListSelectsFromItsEnds()
{
    QFETCH(QString, before);
    QFETCH(QString, keys);
    QFETCH(int, row);
    TemporaryFolder folder;
    writeFileBytes(
        folder.notesPath(),
        encodeRecords({{"alpha", "0", "a"}, {"apple", "1", "b"}, {"bravo", "2", "c"}, {"cherry", "0", "d"}}));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    ListBox *titles = list();
    // As at start: the window is active and the list has the focus.
    main()->activateWindow();
    // QApplication::focusWidget() is null while no window of the program is active, so the wait
    // has to come before the focus check.
    QVERIFY(QTest::qWaitForWindowActive(main()));
    QCOMPARE(QApplication::focusWidget(), titles);
    if (before == QLatin1String("click beside the items")) {
        // Three pixels above the lower edge of the viewport lies below the four short items, so
        // the click hits none of them. The check that follows would fail with a selected row if it
        // did.
        QTest::mouseClick(titles->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(titles->viewport()->width() / 2, titles->viewport()->height() - 3));
    } else if (before == QLatin1String("select 2")) {
        titles->selectRow(1);
    }
    // "select 2" names the second item, which is row 1. In the other states nothing may be
    // selected yet, or the keys would be tested from the wrong start.
    QCOMPARE(titles->selectedRow(), before == QLatin1String("select 2") ? 1 : -1);

    // Each word is one step: a known key name presses that key, anything else is typed as letters.
    // So "b Down" types a letter and then presses Down.
    for (const QString &key : keys.split(QLatin1Char(' '))) {
        if (key == QLatin1String("Down"))
            QTest::keyClick(titles, Qt::Key_Down);
        else if (key == QLatin1String("Up"))
            QTest::keyClick(titles, Qt::Key_Up);
        else if (key == QLatin1String("End"))
            QTest::keyClick(titles, Qt::Key_End);
        else if (key == QLatin1String("Home"))
            QTest::keyClick(titles, Qt::Key_Home);
        else
            QTest::keyClicks(titles, key);
    }

    QCOMPARE(titles->selectedRow(), row);
}

void tst_MainWindow::codeViewDiscardsTypedCharacters_data()
{
    // Keys and modifiers travel through the table as int, which is why the rows cast them and the
    // test casts them back.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");      // the view's text afterwards
    QTest::addColumn<QString>("clipboard"); // the clipboard afterwards
    QTest::addColumn<int>("selLength");     // -1: not checked
    // Seven characters, counting the line end as one. The test selects the single character at
    // position 1, "b", before each key.
    const QString original = QStringLiteral("abc\ndef");
    const QString paste = QStringLiteral("PASTE");
    const int none = Qt::NoModifier, ctrl = Qt::ControlModifier;

    QTest::newRow("letter") << int(Qt::Key_X) << none << original << paste << -1;
    QTest::newRow("digit") << int(Qt::Key_5) << none << original << paste << -1;
    QTest::newRow("space") << int(Qt::Key_Space) << none << original << paste << -1;
    QTest::newRow("backspace") << int(Qt::Key_Backspace) << none << original << paste << -1;
    QTest::newRow("enter") << int(Qt::Key_Return) << none << original << paste << -1;
    QTest::newRow("ctrl+v") << int(Qt::Key_V) << ctrl << original << paste << -1;
    // Cutting is refused as a whole: the text keeps its "b" and the clipboard keeps "PASTE".
    QTest::newRow("ctrl+x") << int(Qt::Key_X) << ctrl << original << paste << -1;
    QTest::newRow("alt+q") << int(Qt::Key_Q) << int(Qt::AltModifier) << original << paste << -1;
    QTest::newRow("meta+k") << int(Qt::Key_K) << int(Qt::MetaModifier) << original << paste << -1;
    QTest::newRow("ctrl+c copies") << int(Qt::Key_C) << ctrl << original << "b" << 1;
    // The selection becomes the whole text, 3 + 1 + 3 = 7 characters.
    QTest::newRow("ctrl+a selects all") << int(Qt::Key_A) << ctrl << original << paste << 7;
    QTest::newRow("arrow moves") << int(Qt::Key_Right) << none << original << paste << 0;
    // Only keys that produce a character are discarded. Delete produces none, so it takes the
    // selected "b" out of the view and leaves "ac\ndef" with nothing selected.
    QTest::newRow("delete is no character") << int(Qt::Key_Delete) << none << "ac\ndef" << paste << 0;
}

// The view is a text box that can be navigated, selected in and copied from. Each row presses one
// key and looks at the text, the clipboard and, where the row asks for it, the length of the
// selection.
void tst_MainWindow::codeViewDiscardsTypedCharacters()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QString, clipboard);
    QFETCH(int, selLength);
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords({{"t", "0", "abc\r\ndef"}}));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    showRecord(0);
    MultiLineTextBox *view = codeView();
    // Set just before the key, so that Ctrl+V has something to insert and an unwanted copy or cut
    // shows as a changed clipboard.
    QGuiApplication::clipboard()->setText(QStringLiteral("PASTE"));
    view->setSelection(1, 1);

    QTest::keyClick(view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    QCOMPARE(view->text(), text);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
    if (selLength >= 0)
        QCOMPARE(view->selectionLength(), selLength);
}

void tst_MainWindow::deleteAsksFirst_data()
{
    // Of the ways to leave the question only the OK button deletes; Esc and the close box count as
    // Cancel.
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("OK") << Reply::click(QMessageBox::Ok) << true;
    QTest::newRow("Cancel") << Reply::click(QMessageBox::Cancel) << false;
    QTest::newRow("Esc") << Reply::escape() << false;
    QTest::newRow("close box") << Reply::closeBox() << false;
}

// Record 2 of 3 is shown, and the same question is answered in each of the possible ways. The
// checks before the branch hold for every answer, those inside it depend on whether the record
// went.
void tst_MainWindow::deleteAsksFirst()
{
    QFETCH(Reply, reply);
    QFETCH(bool, deleted);
    TemporaryFolder folder;
    const std::vector<Note> notes = threeNotes();
    writeFileBytes(folder.notesPath(), encodeRecords(notes));
    const std::optional<std::string> original = readFileBytes(folder.notesPath());
    MessageBoxAnswerer boxes{reply};
    QVERIFY(start(folder.notesPath()));
    showRecord(1);
    const QStringList titlesBefore = ListItems(list());
    const QString viewBefore = codeView()->text();
    const int beeps = WindowServices::beepCount();
    // The exchange is the step that swaps the shortened copy into place. Arming here also clears
    // the old snapshot, so after a refusal an untaken snapshot proves that no swap was tried.
    snapshotAtFirst(*m_faults, FileCall::Exchange);

    QTest::mouseClick(button("Command3"), Qt::LeftButton);

    QCOMPARE(WindowServices::beepCount(), beeps + 1);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("严重警告"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("删除记录：2；吗？(不可恢复)"));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Question);
    QCOMPARE(boxes.seen[0].buttons, QStringList({QStringLiteral("确定"), QStringLiteral("取消")}));
    QCOMPARE(boxes.seen[0].defaultButton, QStringLiteral("确定"));
    // The current record number, position and scope stay those of record 2 even after it is
    // deleted; they change only when another record is opened.
    QCOMPARE(main()->currentRecord(), 2);
    QCOMPARE(main()->windowTitle(), QStringLiteral("Kodrell"));
    QVERIFY(main()->isInputEnabled());
    QCOMPARE(label("Label3")->text(), QStringLiteral("2/3"));
    QCOMPARE(label("lblApp")->text(), QStringLiteral("1-仅应用于窗体"));

    if (deleted) {
        // The caption and the blocked input last only while the delete runs. The checks above have
        // found both back to normal afterwards.
        QCOMPARE(g_snapshot.mainCaption, QStringLiteral("正在删除记录(2)，请稍候……"));
        QVERIFY(!g_snapshot.mainInputEnabled);
        KODRELL_COMPARE_FILE(folder.notesPath(), encodeRecords({notes[0], notes[2]}));
        QCOMPARE(ListItems(list()), QStringList({titlesBefore[0], titlesBefore[2]}));
        QCOMPARE(m_program->notes.count(), 2);
        checkNothingShown();
    } else {
        QVERIFY(!g_snapshot.taken);
        KODRELL_COMPARE_FILE(folder.notesPath(), original);
        QCOMPARE(ListItems(list()), titlesBefore);
        QCOMPARE(codeView()->text(), viewBefore);
        QVERIFY(button("Command3")->isEnabled());
    }
}

void tst_MainWindow::deleteKeepsListAndFileInStep_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("recNo");
    QTest::newRow("middle of five") << 5 << 3;
    QTest::newRow("first of three") << 3 << 1;
    QTest::newRow("last of three") << 3 << 3;
    QTest::newRow("the only record") << 1 << 1;
}

// Deletes one record and then opens every item left, to show that rows, titles, bodies and
// positions have all moved up together. It also watches which thread closes the file that was
// replaced.
void tst_MainWindow::deleteKeepsListAndFileInStep()
{
    QFETCH(int, records);
    QFETCH(int, recNo);
    TemporaryFolder folder;
    std::vector<Note> notes = numberedNotes(records);
    writeFileBytes(folder.notesPath(), encodeRecords(notes));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    QVERIFY(start(folder.notesPath()));
    showRecord(recNo - 1);
    const QString position = label("Label3")->text();
    const QString scope = label("lblApp")->text();

    // Who closes the replaced notes file, whose blocks are freed then.
    std::mutex closersMutex;
    // Filled from a hook that may run on another thread, which is why each push is made under the
    // mutex.
    std::vector<std::thread::id> closers;
    const std::string notesPath = folder.notesPath();
    m_faults->setBeforeCall([&](FileCall call, const std::string &path) {
        // Closes of other files, such as the folder or the scratch file, would spoil the count, so
        // only those under the notes path are recorded.
        if (call == FileCall::Close && path == notesPath) {
            const std::lock_guard<std::mutex> lock(closersMutex);
            closers.push_back(std::this_thread::get_id());
        }
    });

    QTest::mouseClick(button("Command3"), Qt::LeftButton);
    QVERIFY(main()->isInputEnabled());
    // The close happens some time after the delete has returned, so it has to be waited for. Only
    // then can the hook, which refers to locals of this test, be taken away and closers be read.
    QTRY_VERIFY(!m_program->notes.hasReplacedFile());
    m_faults->setBeforeCall(nullptr);
    // Closed on a thread of its own: the window's thread never waits for it.
    QCOMPARE(closers.size(), std::size_t(1));
    // front() relies on the size check just above, which returns from the test if nothing was
    // recorded.
    QVERIFY(closers.front() != std::this_thread::get_id());

    // The expected file is the starting notes less this one: for record 3 of 5 the entry at index
    // 2 goes.
    notes.erase(notes.begin() + (recNo - 1));
    KODRELL_COMPARE_FILE(folder.notesPath(), encodeRecords(notes));
    QCOMPARE(m_program->notes.count(), int(notes.size()));
    QCOMPARE(list()->count(), int(notes.size()));
    QCOMPARE(list()->selectedRow(), -1); // the deleted item was the selected one
    // The label still counts the deleted record, for instance "3/5", until the loop below opens
    // another one and it becomes "1/4".
    QCOMPARE(label("Label3")->text(), position);
    QCOMPARE(label("lblApp")->text(), scope);
    // Every item still opens the record of its place.
    for (int row = 0; row < int(notes.size()); ++row) {
        QCOMPARE(list()->itemText(row), QString::fromStdString(notes[row].title));
        showRecord(row);
        QCOMPARE(codeView()->text(), QString::fromStdString(notes[row].body));
        QCOMPARE(label("Label3")->text(), QStringLiteral("%1/%2").arg(row + 1).arg(notes.size()));
    }
    // After the only record is deleted the loop above has not run at all. A double-click then
    // finds nothing to open, and the label keeps its old "1/1".
    if (notes.empty()) {
        DoubleClickRow(list(), -1);
        QCOMPARE(main()->currentRecord(), 0);
        QCOMPARE(label("Label3")->text(), position);
        checkNothingShown();
    }
    QCOMPARE(boxes.seen.size(), 1);
}

// Beyond the first rows the titles are read from the file only when the
// list first needs them; after a delete they must still be the titles
// of the records at their places.
void tst_MainWindow::titlesReadLaterFollowTheFile()
{
    TemporaryFolder folder;
    // Far more rows than the list reads at start, so most titles are first read after the delete
    // has moved the records.
    std::vector<Note> notes = numberedNotes(300);
    writeFileBytes(folder.notesPath(), encodeRecords(notes));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    QVERIFY(start(folder.notesPath()));
    showRecord(9);

    QTest::mouseClick(button("Command3"), Qt::LeftButton);

    // Row 9 was deleted, so what was record 11 is now at index 9.
    notes.erase(notes.begin() + 9);
    KODRELL_COMPARE_FILE(folder.notesPath(), encodeRecords(notes));
    QCOMPARE(list()->count(), int(notes.size()));
    for (int row = 0; row < int(notes.size()); ++row)
        QCOMPARE(list()->itemText(row), QString::fromStdString(notes[row].title));
    // Far behind the deleted one: this was row 251 before the delete, and its body has to be read
    // from the new place.
    showRecord(250);
    QCOMPARE(codeView()->text(), QString::fromStdString(notes[250].body));
    QCOMPARE(boxes.seen.size(), 1);
}

// Copy takes what the view holds, without the blanks at its two ends. The first part copies a
// record as shown, the second a text set directly into the view.
void tst_MainWindow::copyPutsTheShownCode()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    showRecord(0);
    // The stored body without the blanks at its two ends and with CR LF turned into LF. The tab
    // and the blanks before the inner line end are kept.
    const QString shown = QStringLiteral("indented first line\n\tsecond line  \nlast");
    QCOMPARE(codeView()->text(), shown);

    QTest::mouseClick(button("Command4"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), shown);

    // The text comes from the view, not from the file; Alt+C presses Copy.
    codeView()->setText(QStringLiteral("  changed\n  "));
    main()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(main()));
    // Sent to the window instead of the button, so that the key has to find its way through the
    // shortcut in the caption. That works only in an active window, hence the wait before it.
    QTest::keyClick(main()->windowHandle(), Qt::Key_C, Qt::AltModifier);
    // From "  changed\n  " the blanks at both ends go and the line end stays: copying trims
    // blanks, not every white space.
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("changed\n"));
}

void tst_MainWindow::openFailureEndsTheProgram_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("says");
    QTest::newRow("cannot create") << "no directory" << sysReason(ENOENT);
    QTest::newRow("held by another Kodrell") << "locked" << QStringLiteral("另一个 Kodrell");
    QTest::newRow("too many records") << "too large" << QStringLiteral("32767");
}

// Each cause makes the opening itself fail. start() has to return false with a single message
// naming the file, both windows have to be gone, and the file has to be as it was.
void tst_MainWindow::openFailureEndsTheProgram()
{
    QFETCH(QString, cause);
    QFETCH(QString, says);
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(numberedNotes(2)));
    std::string notesPath = folder.notesPath();
    int holder = -1;
    if (cause == QLatin1String("no directory")) {
        // The folder "gone" does not exist, so no file can be created in it. The notes file
        // written above is then a bystander that must stay untouched.
        notesPath = folder.filePath("gone/Function.ddt");
    } else if (cause == QLatin1String("locked")) {
        // flock() locks belong to the open file description, so a second open in this same process
        // conflicts with the program's own just as one in another process would.
        holder = ::open(notesPath.c_str(), O_RDWR);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
    } else {
        // One record more than the limit. The file is lengthened without writing its contents,
        // which keeps it quick to make.
        QVERIFY(QFile::resize(QString::fromStdString(notesPath),
                              qint64(RecordFormat::kMaxRecords + 1) * RecordFormat::kRecordLength));
    }
    // The head of the file and its length; the too-large file is sparse.
    const auto state = [&] {
        QFile file(QString::fromStdString(folder.notesPath()));
        // Only the first 30000 bytes are read, as reading the whole oversized file twice would
        // take long. The length catches a cut or an append.
        return std::make_pair(file.size(), file.open(QIODevice::ReadOnly) ? file.read(30000) : QByteArray());
    };
    const auto before = state();
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};

    // The result is kept and checked after the holder is closed: a check that fails returns from
    // the test at once and would leave the descriptor and its lock behind.
    const bool shown = start(notesPath);
    if (holder >= 0)
        ::close(holder);

    QVERIFY(!shown);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].buttons, QStringList{QStringLiteral("确定")});
    QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(notesPath)), qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.contains(says), qPrintable(boxes.seen[0].text));
    QCOMPARE(shownWindow(QStringLiteral("frmlogo")), nullptr);
    QVERIFY(!main()->isVisible());
    QVERIFY(state() == before);
    // fileLength() gives -1 where nothing exists: the program has not made the missing folder
    // either.
    QCOMPARE(fileLength(folder.filePath("gone")), -1);
}

// Titles are read when the list first needs them: a failure on the
// first rows, behind the splash, ends the program; one further down
// shows empty lines and is told once.
void tst_MainWindow::failedTitleReads_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("the first rows, at start") << true;
    QTest::newRow("rows further down, later") << false;
}

// Both cases use the same failing read and differ only in when it is armed: before start(), or
// after the first rows have been read.
void tst_MainWindow::failedTitleReads()
{
    QFETCH(bool, atStart);
    TemporaryFolder folder;
    const std::vector<Note> notes = numberedNotes(300);
    writeFileBytes(folder.notesPath(), encodeRecords(notes));
    const std::optional<std::string> before = readFileBytes(folder.notesPath());
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    if (atStart) {
        m_faults->arm(everyCallFails(FileCall::Pread, EIO));
        QVERIFY(!start(folder.notesPath()));
        QCOMPARE(boxes.seen.size(), 1);
        QVERIFY(boxes.seen[0].text.contains(QStringLiteral("无法读出记录的标题")));
        QVERIFY(!main()->isVisible());
    } else {
        QVERIFY(start(folder.notesPath()));
        m_faults->arm(everyCallFails(FileCall::Pread, EIO));
        // Two rows fail, one after the other, to show that the user is told once for both. Each
        // gives an empty title in place of a wrong one.
        QCOMPARE(list()->itemText(150), QString());
        QCOMPARE(list()->itemText(200), QString());
        // The message need not be up when itemText() returns, so it is waited for.
        QTRY_COMPARE(boxes.seen.size(), 1);
        QVERIFY(boxes.seen[0].text.contains(QStringLiteral("有些记录的标题无法读出")));
        m_faults->disarm();
        QCOMPARE(list()->itemText(0), QString::fromStdString(notes[0].title));
        QCOMPARE(list()->count(), int(notes.size()));
        // Gives a second message time to appear before the count is checked again.
        QTest::qWait(20);
        QCOMPARE(boxes.seen.size(), 1);
    }
    QVERIFY(boxes.seen[0].text.contains(sysReason(EIO)));
    KODRELL_COMPARE_FILE(folder.notesPath(), before);
}

// With opens for writing refused, the program falls back to reading: it says so once, and browsing
// and copying work while add, edit and delete stay disabled.
void tst_MainWindow::readOnlyFileCanBeBrowsedOnly()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    m_faults->arm(writingOpensRefused(folder.notesPath()));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};

    QVERIFY(start(folder.notesPath()));

    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QVERIFY(boxes.seen[0].text.contains(QString::fromStdString(folder.notesPath())));
    QVERIFY(boxes.seen[0].text.contains(QStringLiteral("只能读取")));
    QCOMPARE(list()->count(), 3);
    QVERIFY(!button("Command2")->isEnabled());
    showRecord(2);
    QCOMPARE(codeView()->text(), QStringLiteral("body 3"));
    QCOMPARE(label("Label3")->text(), QStringLiteral("3/3"));
    QVERIFY(button("Command4")->isEnabled());
    QVERIFY(!button("Command1")->isEnabled());
    QVERIFY(!button("Command3")->isEnabled());
    // Checked a second time because showing a record switches buttons on, and the add button must
    // not be among them.
    QVERIFY(!button("Command2")->isEnabled());
    QTest::mouseClick(button("Command4"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("body 3"));
    QCOMPARE(boxes.seen.size(), 1);
}

void tst_MainWindow::failedReadLeavesTheView_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("view");
    QTest::addColumn<bool>("commands");
    QTest::newRow("the record shown") << 1 << "Private Sub Form_Load()\nEnd Sub" << true;
    QTest::newRow("another record") << 2 << "" << false;
}

// Record 2 is on show when reading starts to fail. Opening the same record again leaves its text
// and buttons alone; opening another empties the view and disables them. In both cases position,
// scope and current record stay at record 2.
void tst_MainWindow::failedReadLeavesTheView()
{
    QFETCH(int, row);
    QFETCH(QString, view);
    QFETCH(bool, commands);
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    QVERIFY(start(folder.notesPath()));
    showRecord(1);
    m_faults->arm(everyCallFails(FileCall::Pread, EIO));

    DoubleClickRow(list(), row);

    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QVERIFY(boxes.seen[0].text.contains(QString::fromStdString(folder.notesPath())));
    QVERIFY(boxes.seen[0].text.contains(sysReason(EIO)));
    QCOMPARE(codeView()->text(), view);
    QCOMPARE(button("Command1")->isEnabled(), commands);
    QCOMPARE(button("Command3")->isEnabled(), commands);
    QCOMPARE(label("Label3")->text(), QStringLiteral("2/3"));
    QCOMPARE(label("lblApp")->text(), QStringLiteral("1-仅应用于窗体"));
    QCOMPARE(main()->currentRecord(), 2);

    // Once reads succeed again, the next double-click works: a failed read leaves nothing behind
    // that blocks the window.
    m_faults->disarm();
    showRecord(2);
    QCOMPARE(codeView()->text(), QStringLiteral("body 3"));
}

void tst_MainWindow::failedDeleteChangesNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("err");
    QTest::newRow("scratch file cannot be made") << "open" << int(EACCES);
    QTest::newRow("copy fails") << "copy" << int(ENOSPC);
    QTest::newRow("write fails") << "pwrite" << int(ENOSPC);
    QTest::newRow("flush fails") << "fsync" << int(EIO);
    QTest::newRow("swap into place fails") << "rename" << int(EXDEV);
}

// Breaks the delete at one step after another, up to and including the swap. Until the swap has
// happened the notes file is not touched, so whichever step fails, the file, the list, the count
// and the view have to be as before.
void tst_MainWindow::failedDeleteChangesNothing()
{
    QFETCH(QString, fault);
    QFETCH(int, err);
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    const std::optional<std::string> original = readFileBytes(folder.notesPath());
    // The first reply agrees to the delete, the second closes the message that it failed.
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok), Reply::click(QMessageBox::Ok)};
    QVERIFY(start(folder.notesPath()));
    showRecord(1);
    const QStringList titles = ListItems(list());
    const QString view = codeView()->text();
    // The write case needs two faults: copy_file_range failing with EXDEV makes the program copy
    // by reading and writing instead, and only there can the failing pwrite be met. The "rename"
    // case makes the exchange of the two files fail.
    if (fault == QLatin1String("open"))
        m_faults->arm(opensFail(folder.scratchPath(), err));
    else if (fault == QLatin1String("copy"))
        m_faults->arm(everyCallFails(FileCall::CopyFileRange, err));
    else if (fault == QLatin1String("pwrite"))
        m_faults->arm({everyCallFails(FileCall::CopyFileRange, EXDEV), everyCallFails(FileCall::Pwrite, err)});
    else if (fault == QLatin1String("fsync"))
        m_faults->arm(everyCallFails(FileCall::Fsync, err));
    else
        m_faults->arm(everyCallFails(FileCall::Exchange, err));

    QTest::mouseClick(button("Command3"), Qt::LeftButton);
    m_faults->disarm();

    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[1].icon, QMessageBox::Warning);
    QVERIFY2(boxes.seen[1].text.contains(sysReason(err)), qPrintable(boxes.seen[1].text));
    // The C library's own wording for the error must not slip into the message next to the Chinese
    // one.
    QVERIFY2(!boxes.seen[1].text.contains(QString::fromLocal8Bit(std::strerror(err))), qPrintable(boxes.seen[1].text));
    QVERIFY(boxes.seen[1].text.contains(QStringLiteral("没有删除")));
    KODRELL_COMPARE_FILE(folder.notesPath(), original);
    QCOMPARE(ListItems(list()), titles);
    QCOMPARE(main()->currentRecord(), 2);
    QCOMPARE(m_program->notes.count(), 3);
    QCOMPARE(codeView()->text(), view);
    QVERIFY(main()->isInputEnabled());
    QCOMPARE(main()->windowTitle(), QStringLiteral("Kodrell"));
    // The file is still open and the window usable.
    showRecord(2);
    QCOMPARE(codeView()->text(), QStringLiteral("body 3"));
}

// The copy has taken the notes file's place, but the folder cannot be
// flushed after: the list shows the file as it is, and the user is told
// once that the delete may not survive a crash.
void tst_MainWindow::unflushedDeleteIsShownAndTold()
{
    TemporaryFolder folder;
    std::vector<Note> notes = threeNotes();
    writeFileBytes(folder.notesPath(), encodeRecords(notes));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok), Reply::click(QMessageBox::Ok)};
    QVERIFY(start(folder.notesPath()));
    showRecord(1);
    QStringList titles = ListItems(list());
    // The path limit matters: the flush of the copy has to succeed, or the delete would stop
    // before the swap, as in the fsync row of failedDeleteChangesNothing(). Only the flush of the
    // folder, which comes after the swap, is made to fail.
    Fault folderFlush = firstCallFails(FileCall::Fsync, EIO);
    folderFlush.onlyPath = folder.path();
    m_faults->arm(folderFlush);

    QTest::mouseClick(button("Command3"), Qt::LeftButton);
    m_faults->disarm();
    // Shows that the folder flush was really tried and met the fault.
    QVERIFY(m_faults->faultsInjected() > 0);

    QCOMPARE(boxes.seen.size(), 2);
    const QString said = boxes.seen[1].text;
    QCOMPARE(boxes.seen[1].icon, QMessageBox::Warning);
    QVERIFY2(said.startsWith(QStringLiteral("记录 2 已删除")), qPrintable(said));
    QVERIFY2(said.contains(sysReason(EIO)), qPrintable(said));
    // A delete that took effect must not be reported as one that did not, or the user would delete
    // again and lose the next record.
    QVERIFY2(!said.contains(QStringLiteral("没有删除")), qPrintable(said));
    notes.erase(notes.begin() + 1);
    KODRELL_COMPARE_FILE(folder.notesPath(), encodeRecords(notes));
    titles.removeAt(1);
    QCOMPARE(ListItems(list()), titles);
    QCOMPARE(m_program->notes.count(), 2);
    QCOMPARE(codeView()->text(), QString());
    QVERIFY(main()->isInputEnabled());
    QCOMPARE(main()->windowTitle(), QStringLiteral("Kodrell"));
    QTRY_VERIFY(!m_program->notes.hasReplacedFile());
    // Row 1 now holds what was the third note.
    showRecord(1);
    QCOMPARE(codeView()->text(), QString::fromStdString(notes[1].body));
}

void tst_MainWindow::notesRestoredFromScratchAreReported()
{
    TemporaryFolder folder;
    const std::vector<Note> notes = numberedNotes(2);
    // Only the scratch file is written and there is no notes file at all, the state in which the
    // opening has to take the notes from the scratch file.
    writeFileBytes(folder.scratchPath(), encodeRecords(notes));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};

    QVERIFY(start(folder.notesPath()));

    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QVERIFY(boxes.seen[0].text.contains(QStringLiteral("Fdele.tmp")));
    QVERIFY(boxes.seen[0].text.contains(QString::fromStdString(folder.notesPath())));
    QCOMPARE(ListItems(list()), QStringList({QStringLiteral("title 1"), QStringLiteral("title 2")}));
    KODRELL_COMPARE_FILE(folder.notesPath(), encodeRecords(notes));
}

void tst_MainWindow::whatTheOpenLeftAloneIsReported_data()
{
    QTest::addColumn<QString>("beside");
    QTest::addColumn<QString>("said");
    QTest::newRow("a second name") << "hard link"
                                   << "硬链接";
    QTest::newRow("another file's journal") << "foreign journal"
                                            << "不符";
    QTest::newRow("a link under the journal's name") << "planted link"
                                                     << "不是你自己的普通文件";
}

// Said once at start, and the notes open as they are.
void tst_MainWindow::whatTheOpenLeftAloneIsReported()
{
    // Puts something unusual beside a good notes file before the opening. In each case the program
    // warns once, and the notes file has to keep every byte.
    QFETCH(QString, beside);
    QFETCH(QString, said);
    TemporaryFolder folder;
    const std::vector<Note> notes = numberedNotes(2);
    writeFileBytes(folder.notesPath(), encodeRecords(notes));
    std::string expectedNotes = encodeRecords(notes);
    if (beside == QLatin1String("hard link")) {
        QCOMPARE(::link(folder.notesPath().c_str(), folder.filePath("second name.ddt").c_str()), 0);
    } else if (beside == QLatin1String("foreign journal")) {
        // A journal of an edit of record 1 of another file of this length.
        const std::string other = RecordFormat::encodeRecord(Note{"other", "1", "other body"});
        // The journal is valid in itself and fits the length of this notes file. What gives it
        // away is the record it expects to find at offset 0: that of "other", which this file does
        // not hold. Applied all the same, it would overwrite the first note with "edited".
        const std::string edited = RecordFormat::encodeRecord(Note{"edited", "0", "edited"});
        const SaveJournal::Region region =
            SaveJournal::describeSave(static_cast<std::int64_t>(expectedNotes.size()), 0, other, edited);
        writeFileBytes(folder.journalPath(), SaveJournal::encode(region));
    } else {
        writeFileBytes(folder.filePath("elsewhere"), "not a journal");
        // The link leads to an ordinary file, so only a look at the name itself, without following
        // the link, can tell that it is no journal.
        QCOMPARE(::symlink(folder.filePath("elsewhere").c_str(), folder.journalPath().c_str()), 0);
    }
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};

    QVERIFY(start(folder.notesPath()));

    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Kodrell"));
    QVERIFY2(boxes.seen[0].text.contains(said), qPrintable(boxes.seen[0].text));
    QCOMPARE(ListItems(list()), QStringList({QStringLiteral("title 1"), QStringLiteral("title 2")}));
    KODRELL_COMPARE_FILE(folder.notesPath(), expectedNotes);
}

// Input is blocked as it is during a delete: clicks, keys and closing do nothing, yet the window
// does not look disabled. Each action tried here would leave a trace in the focus, the clipboard,
// the selection or the position.
void tst_MainWindow::disabledWindowTakesNoInputAndStaysOpen()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    showRecord(2);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    main()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(main()));
    main()->setInputEnabled(false);
    QWidget *focusBefore = main()->focusWidget();
    const QPoint onView = codeView()->geometry().center();
    // Sent through the window at the centre of the code view, the way a real click arrives. If it
    // got through, the code view would take the focus.
    QTest::mouseClick(main()->windowHandle(), Qt::LeftButton, Qt::NoModifier, onView);
    QCOMPARE(main()->focusWidget(), focusBefore);
    QTest::mouseClick(button("Command4"), Qt::LeftButton);
    QTest::keyClick(button("Command4"), Qt::Key_Space);
    QTest::keyClick(list(), Qt::Key_Up);
    DoubleClickRow(list(), 0);
    // close() returns false when the window refuses, so a user cannot end the program in the
    // middle of an operation.
    QVERIFY(!main()->close());

    QVERIFY(main()->isVisible());
    QVERIFY(main()->isEnabled()); // not greyed out
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(list()->selectedRow(), 2);
    QCOMPARE(label("Label3")->text(), QStringLiteral("3/3"));

    main()->setInputEnabled(true);
    // The same click that did nothing above now copies, which shows that it was the blocked input
    // that stopped it and not a click that missed.
    QTest::mouseClick(button("Command4"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("body 3"));
}

void tst_MainWindow::closingClosesTheFile()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    // Remembered while the file is open, to ask the system about the same number afterwards.
    const int fd = m_program->notes.descriptor();
    QVERIFY(::fcntl(fd, F_GETFD) != -1);

    QVERIFY(main()->close());

    QVERIFY(!main()->isVisible());
    // fcntl() fails with -1 on a closed descriptor. This holds as long as nothing opened a file in
    // between and was given the same number.
    QCOMPARE(::fcntl(fd, F_GETFD), -1);
    // Another instance can take the file now.
    QVERIFY(!isLockedElsewhere(folder.notesPath()));
}

void tst_MainWindow::captionsFitTheirBoxes()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    // The longest position the label has to hold, with both numbers at five digits.
    label("Label3")->setText(QStringLiteral("32767/32767"));
    for (const char *code : {"0", "1", "2"}) {
        label("lblApp")->setText(QString::fromStdString(*RecordFormat::scopeLabel(code)));
        const QStringList misfits = CaptionsThatDoNotFit(main());
        QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join(QLatin1String("; "))));
    }
    // The splash shown by start() is gone by now, so one is made here for measuring.
    Splash splash(main()->windowIcon());
    splash.show();
    const QStringList misfits = CaptionsThatDoNotFit(&splash);
    QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join(QLatin1String("; "))));
}

void tst_MainWindow::controlsAreNamedAndPlaced_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("accessibleName");
    // Adds one row named after window and control, such as "frmList.List1". Positions and sizes
    // are in twips, relative to the window, and the last argument says whether the control needs
    // an accessible name.
    const auto row = [](const char *window, const char *name, int l, int t, int w, int h, const char *caption,
                        bool accessibleName = false) {
        QTest::newRow(qPrintable(QStringLiteral("%1.%2").arg(QLatin1String(window), QLatin1String(name))))
            << QString::fromLatin1(window) << QString::fromLatin1(name) << QRect(l, t, w, h)
            << QString::fromUtf8(caption) << accessibleName;
    };
    // The list, the code view and the picture have no caption of their own, so they are the ones
    // that need an accessible name. For the others the name has to be empty.
    row("frmList", "List1", 120, 240, 9255, 1860, "", true);
    row("frmList", "Text1", 120, 2940, 9255, 3735, "", true);
    row("frmList", "Command1", 120, 2280, 975, 315, "编辑(&E)");
    row("frmList", "Command2", 1140, 2280, 975, 315, "增加(&A)");
    row("frmList", "Command3", 2160, 2280, 975, 315, "删除(&D)");
    row("frmList", "Label1", 120, 60, 2535, 195, "标题列表(双击选中)：  记录：");
    row("frmList", "Label2", 120, 2700, 1215, 255, "代码或说明：");
    row("frmList", "lblApp", 1380, 2700, 2715, 195, "");
    row("frmList", "Command4", 6000, 2280, 2115, 315, "复制代码到剪贴板(&C)");
    row("frmList", "Command5", 8220, 2280, 1095, 315, "关于(&H)");
    row("frmList", "Label3", 2640, 60, 1815, 195, "");
    row("frmlogo", "Image1", 300, 180, 735, 735, "", true);
    row("frmlogo", "Label1", 480, 1260, 4275, 255, "正在装入数据，请稍候……");
}

void tst_MainWindow::controlsAreNamedAndPlaced()
{
    QFETCH(QString, window);
    QFETCH(QString, name);
    QFETCH(QRect, twips);
    QFETCH(QString, caption);
    QFETCH(bool, accessibleName);
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));
    QWidget *top = main();
    std::unique_ptr<Splash> splash;
    // The splash is looked at on its own, as the one of the start has already closed.
    if (window == QLatin1String("frmlogo")) {
        splash = std::make_unique<Splash>(main()->windowIcon());
        splash->show();
        top = splash.get();
    }
    QCOMPARE(top->objectName(), window);
    // The form and control names are also given as accessible descriptions, so a change of an
    // object name has to be made in both places.
    QCOMPARE(top->accessibleDescription(), window);

    auto *control = top->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->accessibleDescription(), name);
    QCOMPARE(control->accessibleName().isEmpty(), !accessibleName);
    const int px = WindowServices::kTwipsPerPixel;
    // With the 15 twips to a pixel used in windowsHaveTheirFrames(), the list's 9255 by 1860 twips
    // make 617 by 124 pixels. The values in the table divide by 15 without a remainder.
    QCOMPARE(control->geometry(), QRect(twips.x() / px, twips.y() / px, twips.width() / px, twips.height() / px));
    // A label that carries a picture has no caption to compare, so it is left out.
    if (auto *label = qobject_cast<QLabel *>(control); label && label->pixmap().isNull())
        QCOMPARE(label->text(), caption);
    if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), caption);
        // Enter must not press a button just because it is the default or became so by having the
        // focus.
        QVERIFY(!button->autoDefault() && !button->isDefault());
    }
}

void tst_MainWindow::windowsHaveTheirFrames()
{
    TemporaryFolder folder;
    writeFileBytes(folder.notesPath(), encodeRecords(threeNotes()));
    MessageBoxAnswerer boxes;
    QVERIFY(start(folder.notesPath()));

    // 632 by 453 pixels. With the minimum equal to the maximum, as checked next, the window cannot
    // be resized.
    QCOMPARE(main()->size(), QSize(9480 / 15, 6795 / 15));
    QCOMPARE(main()->minimumSize(), main()->maximumSize());
    const Qt::WindowFlags flags = main()->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QCOMPARE(main()->windowType(), Qt::Window);
    QVERIFY(!main()->windowIcon().isNull());
    QVERIFY(main()->windowIcon().availableSizes().contains(QSize(16, 16)));
    QVERIFY(main()->windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(list()->palette().color(QPalette::Base), QColor(192, 192, 255));
    QVERIFY(!label("lblApp")->isEnabled());
    QCOMPARE(label("lblApp")->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    QCOMPARE(codeView()->maxBytes(), 10000);

    // Focus order: list, code view, then the buttons left to right.
    QStringList order;
    QWidget *w = list();
    // The focus chain is a ring, so the walk ends when it is back at the list. It also passes
    // through labels and inner widgets, which the Tab focus test leaves out.
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != list());
    QCOMPARE(order, QStringList({"List1", "Text1", "Command1", "Command2", "Command3", "Command4", "Command5"}));

    auto splash = std::make_unique<Splash>(main()->windowIcon());
    splash->show();
    QCOMPARE(splash->windowTitle(), QStringLiteral("Kodrell"));
    // 359 by 127 pixels.
    QCOMPARE(splash->size(), QSize(5385 / 15, 1905 / 15));
    QCOMPARE(splash->windowType(), Qt::Tool); // no taskbar entry
    QVERIFY(!(splash->windowFlags()
              & (Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint
                 | Qt::WindowMaximizeButtonHint)));
    QVERIFY(splash->isWindow());
    const QPixmap picture = splash->findChild<QLabel *>(QStringLiteral("Image1"))->pixmap();
    QCOMPARE(picture.size(), QSize(32, 32));
    // The splash refuses to be closed by the user and goes only when its owner destroys it, as
    // happens here at the end of the test.
    QVERIFY(!splash->close()); // no close box
}

KODRELL_UI_TEST_MAIN(tst_MainWindow)

#include "tst_mainwindow.moc"
