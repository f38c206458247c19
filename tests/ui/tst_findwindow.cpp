// The find window, opened from the main window on a fixture note file and
// driven through its real widgets, with the real message boxes answered.
#include "UiTestSupport.h"

#include "FaultInjector.h"
#include "FileBytes.h"
#include "FindWindow.h"
#include "MultiLineTextBox.h"
#include "RecordBuilder.h"
#include "RecordFormat.h"
#include "SystemErrorText.h"
#include "TemporaryFolder.h"
#include "Waits.h"
#include "TextBox.h"

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSemaphore>
#include <QWindow>

#include <atomic>
#include <cerrno>

using namespace UiTest;
using TestSupport::kPatientWaitMs;
using TestSupport::FaultInjector;
using TestSupport::FileCall;
using TestSupport::TemporaryFolder;

namespace {

// The stray spaces and the two-line bodies are there for the search rows: results are expected
// trimmed. The third note has no title and holds the word in both cases, on different lines; the
// fourth holds it in the title only.
std::vector<Note> findNotes()
{
    return {
        {"  Form centring  ", "0", "Me.Left = (Screen.Width - Me.Width) / 2\r\n  Me.Top = 0  "},
        {"窗体代码", "1", "Private Sub Form_Load()\r\nEnd Sub"},
        {"", "2", "  winsock control\r\nWinsock1.Connect"},
        {"Winsock", "0", "no match here"},
    };
}

// Numbered notes, with "needle" in the bodies of the notes numbered in `withNeedle`.
std::vector<Note> notesWithNeedles(int count, std::initializer_list<int> withNeedle)
{
    // Note numbers start at 1 and have to lie within the count, since note 40 is changed at index
    // 39. The added text is a line of its own, so its result row reads "title 40  —  needle 40".
    std::vector<Note> notes = TestSupport::numberedNotes(count);
    for (int n : withNeedle)
        notes[std::size_t(n - 1)].body += "\r\nneedle " + std::to_string(n);
    return notes;
}

// The system's reason as the windows tell it: in Chinese only.
QString sysReason(int err)
{
    return QString::fromStdString(chineseErrorText(err));
}

} // namespace

// Every test calls start() with its own notes and gets a fresh folder and program. Fault injectors
// and message box answerers are locals of the test, so they are gone by the time cleanup() takes
// the program down.
class tst_FindWindow : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void opens_data();
    void opens();
    void refusedWhileBusy_data();
    void refusedWhileBusy();
    void typingFindsNotes_data();
    void typingFindsNotes();
    void downMovesIntoTheList();
    void choosingShowsTheNote_data();
    void choosingShowsTheNote();
    void closingChangesNothing_data();
    void closingChangesNothing();
    void failedReadKeepsEarlierRows();
    void staleSearchNeverShows();
    void closingStopsTheSearch();

private:
    // False if the main window refuses to start or does not become active; tests check it before
    // anything else, as the accessors below need a running program.
    bool start(const std::vector<Note> &notes);
    MainWindow *main() const { return m_program->window.get(); }
    ListBox *titles() const { return control<ListBox>(main(), QStringLiteral("List1")); }
    QString mainLabel(const char *name) const { return control<QLabel>(main(), QLatin1String(name))->text(); }
    bool mainButtonEnabled(const char *name) const
    {
        return control<QPushButton>(main(), QLatin1String(name))->isEnabled();
    }
    FindWindow *openByKey();
    // Looked up anew on each call, and null once the window is closed. The window deletes itself
    // after closing, so a kept plain pointer would dangle; the three accessors below need it open.
    FindWindow *find() const { return shownWindow<FindWindow>(QStringLiteral("frmFind")); }
    TextBox *findBox() const { return control<TextBox>(find(), QStringLiteral("txtFind")); }
    ListBox *found() const { return control<ListBox>(find(), QStringLiteral("lstFound")); }
    QString foundLabel() const { return control<QLabel>(find(), QStringLiteral("lblFound"))->text(); }
    void closeFindAndWait();

    // Stands before the program so that it outlives it on destruction, the same order that
    // cleanup() follows by hand.
    std::unique_ptr<TemporaryFolder> m_fixture;
    std::unique_ptr<Program> m_program;
};

void tst_FindWindow::cleanup()
{
    // The program goes first because its note file lies in the folder that the next line removes.
    m_program.reset();
    m_fixture.reset();
}

bool tst_FindWindow::start(const std::vector<Note> &notes)
{
    m_fixture = std::make_unique<TemporaryFolder>();
    // The file has to be complete before the main window starts, since starting is what loads it.
    TestSupport::writeFileBytes(m_fixture->notesPath(), TestSupport::encodeRecords(notes));
    m_program = std::make_unique<Program>(m_fixture->notesPath());
    if (!main()->start())
        return false;
    main()->activateWindow();
    // Shortcuts reach the active window only, so Ctrl+F sent any sooner could be lost.
    return QTest::qWaitForWindowActive(main());
}

FindWindow *tst_FindWindow::openByKey()
{
    // Sent to the native window and not to a widget, so that the key passes through Qt's shortcut
    // handling as a real one does.
    QTest::keyClick(main()->windowHandle(), Qt::Key_F, Qt::ControlModifier);
    // Null after the time limit rather than a failure here, so callers wrap the call in QVERIFY
    // and the failure is reported in their own test.
    return QTest::qWaitFor([this] { return find() != nullptr; }, kPatientWaitMs) ? find() : nullptr;
}

// Closes the find window and waits until it is gone, and with it its
// worker: a test may then put the file calls back.
void tst_FindWindow::closeFindAndWait()
{
    // The guarded pointer is the only way to see the deletion; find() already returns null when
    // the window is merely hidden.
    QPointer<FindWindow> window = find();
    QVERIFY(window);
    window->close();
    QTRY_VERIFY(!window);
}

void tst_FindWindow::opens_data()
{
    QTest::addColumn<bool>("byMenu");
    QTest::newRow("Ctrl+F") << false;
    QTest::newRow("the title list's context menu") << true;
}

void tst_FindWindow::opens()
{
    QFETCH(bool, byMenu);
    QVERIFY(start(findNotes()));

    if (byMenu) {
        const QPoint at = titles()->viewport()->rect().center();
        // A simulated click on a widget does not produce a context menu event, so the event is
        // built by hand. It goes to the viewport, where a scrolling list receives its mouse input.
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, titles()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(titles()->viewport(), &menuEvent);
        // The menu can be fetched right after sending because it opens without a loop of its own;
        // a blocking menu would not have let sendEvent return.
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QAction *item = menu->actions().first();
        QCOMPARE(item->text(), QStringLiteral("查找(&F)…"));
        QCOMPARE(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
        // Some platforms hide shortcuts in context menus by default, so the item has to ask for
        // its own to be shown.
        QVERIFY(item->isShortcutVisibleInContextMenu());
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(item).center());
        QTRY_VERIFY(find());
    } else {
        QVERIFY(openByKey());
    }

    FindWindow *window = find();
    QCOMPARE(window->windowTitle(), QStringLiteral("查找记录"));
    QCOMPARE(window->accessibleDescription(), QStringLiteral("frmFind"));
    QCOMPARE(window->parentWidget(), main());
    QVERIFY(window->isWindow());
    // The widget parent settles ownership; the transient parent tells the window system to keep
    // this window above the main one.
    QCOMPARE(window->windowHandle()->transientParent(), main()->windowHandle());
    QVERIFY(!window->windowIcon().isNull());
    QCOMPARE(window->minimumSize(), window->maximumSize());
    const QPoint screenMiddle = window->screen()->geometry().center();
    // Centred as the other windows are, before the frame is known.
    QVERIFY((window->frameGeometry().center() - screenMiddle).manhattanLength() <= 8);

    QVERIFY(QTest::qWaitForWindowActive(window));
    QCOMPARE(QApplication::focusWidget(), findBox());
    QCOMPARE(findBox()->accessibleName(), QStringLiteral("查找内容"));
    QCOMPARE(found()->accessibleName(), QStringLiteral("找到的记录"));
    QVERIFY(!control<QCheckBox>(window, QStringLiteral("chkCase"))->isChecked());
    QCOMPARE(found()->count(), 0);
    QCOMPARE(foundLabel(), QString());
    QVERIFY(control<QPushButton>(window, QStringLiteral("cmdShow"))->isDefault());
    // Alt+N comes back to the text box from anywhere in the window.
    found()->setFocus();
    // Focus was moved to the list first, so its return to the text box can only come from the
    // access key.
    QTest::keyClick(window->windowHandle(), Qt::Key_N, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), findBox());

    // The main window takes no input and stays open.
    QVERIFY(!main()->isInputEnabled());
    // close() returns false when the window turns the request down, as it has to while the find
    // window is open.
    QVERIFY(!main()->close());
    QVERIFY(main()->isVisible());
    // Row 1 would show record 2 if the main window reacted; 0 means that no note has been shown
    // yet.
    DoubleClickRow(titles(), 1);
    QCOMPARE(main()->currentRecord(), 0);

    QVERIFY(window->close());
    QVERIFY(main()->isInputEnabled());
}

void tst_FindWindow::refusedWhileBusy_data()
{
    QTest::addColumn<QString>("busy");
    QTest::newRow("the add/edit window is open") << "editor";
    QTest::newRow("the About window is open") << "about";
    QTest::newRow("the find window is open") << "find";
    QTest::newRow("a delete is under way") << "delete";
}

void tst_FindWindow::refusedWhileBusy()
{
    QFETCH(QString, busy);
    QVERIFY(start(findNotes()));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    // A value no count can give. If the attempt never takes place, as when the delete makes no
    // exchange call, the comparison with 0 fails instead of passing by chance.
    int findWindowsDuring = -1;
    // Tries both ways in, the shortcut and the direct call, since blocking one of them would not
    // be enough. Events are processed in between so that the key has its full effect first.
    auto tryToOpen = [&] {
        QTest::keyClick(main()->windowHandle(), Qt::Key_F, Qt::ControlModifier);
        QCoreApplication::processEvents();
        main()->findNotes();
        // Counts the main window's children, not the window on show, so a second find window
        // cannot hide behind the first.
        findWindowsDuring = int(main()->findChildren<FindWindow *>().size());
    };

    if (busy == QLatin1String("delete")) {
        FaultInjector faults;
        // Runs the attempt from inside the delete, just before the files are exchanged, when the
        // operation is neither undone nor finished. After the click below has returned it would be
        // too late.
        faults.setBeforeCall([&](FileCall call, const std::string &) {
            if (call == FileCall::Exchange)
                tryToOpen();
        });
        // Shows the first note, so that the button below has a current note to delete.
        DoubleClickRow(titles(), 0);
        QTest::mouseClick(control<QPushButton>(main(), QStringLiteral("Command3")), Qt::LeftButton);
        // Three of the four notes left proves that the delete went through although the attempt
        // came in the middle of it.
        QCOMPARE(m_program->notes.count(), 3);
        QCOMPARE(findWindowsDuring, 0);
        // The replaced file is closed on a thread of its own, through the
        // injector's calls.
        QTRY_VERIFY(!m_program->notes.hasReplacedFile());
        return;
    }
    if (busy == QLatin1String("editor"))
        main()->addNotes();
    else if (busy == QLatin1String("about"))
        main()->showAbout();
    else
        QVERIFY(openByKey());
    // In the last case the window already open counts as one, and the attempt must not add to it;
    // in the others there must be none.
    const int expected = busy == QLatin1String("find") ? 1 : 0;

    tryToOpen();
    QCOMPARE(findWindowsDuring, expected);
    QCOMPARE(find() != nullptr, expected == 1);
}

void tst_FindWindow::typingFindsNotes_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("count");

    // A note gives one row even if several lines match: the third note shows its first matching
    // line, although the next one matches too. The fourth matches by title alone, so nothing
    // follows the title.
    QTest::newRow("either case: body lines and a title")
        << "winsock" << false << QStringList{"(无标题)  —  winsock control", "Winsock"} << "找到 2 条记录";
    // With case kept, the line "winsock control" no longer matches, so the row for the same note
    // moves on to its second line.
    QTest::newRow("case kept, capital") << "Winsock" << true << QStringList{"(无标题)  —  Winsock1.Connect", "Winsock"}
                                        << "找到 2 条记录";
    // The fourth note drops out, because its title has a capital W and its body does not hold the
    // word.
    QTest::newRow("case kept, small") << "winsock" << true << QStringList{"(无标题)  —  winsock control"}
                                      << "找到 1 条记录";
    // In the file the title has spaces on both sides and the line has them before and after;
    // neither may show in the row.
    QTest::newRow("a trimmed second body line")
        << "me.top" << false << QStringList{"Form centring  —  Me.Top = 0"} << "找到 1 条记录";
    QTest::newRow("Chinese, in a title only") << "窗体" << false << QStringList{"窗体代码"} << "找到 1 条记录";
    QTest::newRow("nothing holds it") << "Winsock2" << false << QStringList{} << "没有找到";
}

// The case box is ticked after typing: it starts a search of its own.
void tst_FindWindow::typingFindsNotes()
{
    QFETCH(QString, query);
    QFETCH(bool, caseSensitive);
    QFETCH(QStringList, rows);
    QFETCH(QString, count);
    QVERIFY(start(findNotes()));
    QVERIFY(openByKey());

    TypeText(findBox(), query);
    if (caseSensitive) {
        // Waits for the answer to the typed text, so that the tick starts a second search after a
        // finished one and does not just alter the first.
        QTRY_VERIFY(!foundLabel().isEmpty());
        QTest::mouseClick(control<QCheckBox>(find(), QStringLiteral("chkCase")), Qt::LeftButton);
    }

    // The label is awaited and the rows are compared at once, so the rows have to be complete by
    // the time the label names the final count.
    QTRY_COMPARE(foundLabel(), count);
    QCOMPARE(ListItems(found()), rows);

    // Emptying the box empties the list and the label.
    findBox()->selectAll();
    QTest::keyClick(findBox(), Qt::Key_Backspace);
    // No waiting here: an emptied box has to clear the list directly, without running a search
    // first.
    QCOMPARE(found()->count(), 0);
    QCOMPARE(foundLabel(), QString());
    // Leaves time for a late result of the earlier search to arrive. The checks are then repeated,
    // since such a result would fill the list again.
    QTest::qWait(20);
    QCOMPARE(found()->count(), 0);
    QCOMPARE(foundLabel(), QString());
}

void tst_FindWindow::downMovesIntoTheList()
{
    QVERIFY(start(findNotes()));
    QVERIFY(openByKey());
    QVERIFY(QTest::qWaitForWindowActive(find()));

    // The list is still empty, so the key must leave the focus where it is.
    QTest::keyClick(findBox(), Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), findBox()); // nothing to move to

    TypeText(findBox(), QStringLiteral("winsock"));
    QTRY_COMPARE(found()->count(), 2);
    // The first Down only enters the list and selects row 0. The next one is handled by the list
    // itself and moves on to row 1.
    QTest::keyClick(findBox(), Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), found());
    QCOMPARE(found()->selectedRow(), 0);
    QTest::keyClick(found(), Qt::Key_Down);
    QCOMPARE(found()->selectedRow(), 1);
}

void tst_FindWindow::choosingShowsTheNote_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("selected"); // row selected first, -1 for none
    // The record number expected in the main window. The needles are in notes 40 and 120, so the
    // first result row stands for 40 and the second for 120.
    QTest::addColumn<int>("recNo");

    QTest::newRow("Enter in the box, nothing selected: the first row") << "enter in box" << -1 << 40;
    QTest::newRow("cmdShow, nothing selected: the first row") << "cmdShow" << -1 << 40;
    QTest::newRow("cmdShow, the second row selected") << "cmdShow" << 1 << 120;
    QTest::newRow("Enter in the list, the second row selected") << "enter in list" << 1 << 120;
    QTest::newRow("Alt+S, the second row selected") << "alt+s" << 1 << 120;
    // No row is selected beforehand, because the double click picks the second row by itself.
    QTest::newRow("double click on the second row") << "double click" << -1 << 120;
}

void tst_FindWindow::choosingShowsTheNote()
{
    QFETCH(QString, how);
    QFETCH(int, selected);
    QFETCH(int, recNo);
    const std::vector<Note> notes = notesWithNeedles(150, {40, 120});
    QVERIFY(start(notes));
    // Row 2 is record 3, which is none of the expected results, so the main window has to change
    // visibly in each case.
    DoubleClickRow(titles(), 2); // another note shown before
    QVERIFY(openByKey());
    QVERIFY(QTest::qWaitForWindowActive(find()));
    TypeText(findBox(), QStringLiteral("needle"));
    // Both rows have to be there before one is chosen; with the label still at one record, the
    // second row might not exist.
    QTRY_COMPARE(foundLabel(), QStringLiteral("找到 2 条记录"));
    QCOMPARE(ListItems(found()), QStringList({"title 40  —  needle 40", "title 120  —  needle 120"}));
    if (selected >= 0)
        found()->selectRow(selected);
    // Taken before the choice, because find() can no longer reach the window once it has closed.
    QPointer<FindWindow> window = find();

    if (how == QLatin1String("enter in box")) {
        QTest::keyClick(findBox(), Qt::Key_Return);
    } else if (how == QLatin1String("enter in list")) {
        found()->setFocus();
        QTest::keyClick(found(), Qt::Key_Enter, Qt::KeypadModifier);
    } else if (how == QLatin1String("cmdShow")) {
        QTest::mouseClick(control<QPushButton>(find(), QStringLiteral("cmdShow")), Qt::LeftButton);
    } else if (how == QLatin1String("alt+s")) {
        QTest::keyClick(find()->windowHandle(), Qt::Key_S, Qt::AltModifier);
    } else {
        DoubleClickRow(found(), 1);
    }

    // An access key presses its button a moment later.
    QTRY_COMPARE(find(), nullptr);
    QTRY_VERIFY(!window);
    QVERIFY(main()->isInputEnabled());
    // As a double click on the title shows it.
    const Note &note = notes[std::size_t(recNo - 1)];
    // Records count from 1, but list rows and the fixture from 0: record 120 is row 119 and
    // notes[119].
    QCOMPARE(main()->currentRecord(), recNo);
    QCOMPARE(titles()->selectedRow(), recNo - 1);
    const QRect row = titles()->visualRect(titles()->model()->index(recNo - 1, 0));
    // Being selected is not enough: the whole row has to be scrolled into view, which for record
    // 120 means far down the list.
    QVERIFY(titles()->viewport()->rect().contains(row));
    // The file keeps CR LF pairs while the text box gives back single line feeds, so the expected
    // body is converted first.
    QCOMPARE(control<MultiLineTextBox>(main(), QStringLiteral("Text1"))->text(),
             QString::fromStdString(RecordFormat::crLfToLf(note.body)));
    QCOMPARE(mainLabel("lblApp"), QString::fromStdString(*RecordFormat::scopeLabel(note.scope)));
    QCOMPARE(mainLabel("Label3"), QStringLiteral("%1/150").arg(recNo));
    QVERIFY(mainButtonEnabled("Command1"));
    QVERIFY(mainButtonEnabled("Command3"));
    QVERIFY(mainButtonEnabled("Command4"));
}

void tst_FindWindow::closingChangesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cmdClose") << "cmdClose";
    QTest::newRow("Esc in the box") << "esc in box";
    QTest::newRow("Esc in the list") << "esc in list";
    QTest::newRow("Alt+X") << "alt+x";
    QTest::newRow("the close box") << "close box";
}

void tst_FindWindow::closingChangesNothing()
{
    QFETCH(QString, how);
    QVERIFY(start(findNotes()));
    DoubleClickRow(titles(), 1);
    // The text on show before the search, to be compared with the text after closing.
    const QString view = control<MultiLineTextBox>(main(), QStringLiteral("Text1"))->text();
    QVERIFY(openByKey());
    QVERIFY(QTest::qWaitForWindowActive(find()));
    TypeText(findBox(), QStringLiteral("winsock"));
    QTRY_COMPARE(found()->count(), 2);
    // Selecting a result without confirming it must not reach the main window, so a row is
    // selected before each way of closing.
    found()->selectRow(1);
    QPointer<FindWindow> window = find();

    if (how == QLatin1String("cmdClose")) {
        QTest::mouseClick(control<QPushButton>(find(), QStringLiteral("cmdClose")), Qt::LeftButton);
    } else if (how == QLatin1String("esc in box")) {
        QTest::keyClick(findBox(), Qt::Key_Escape);
    } else if (how == QLatin1String("esc in list")) {
        QTest::keyClick(found(), Qt::Key_Escape);
    } else if (how == QLatin1String("alt+x")) {
        QTest::keyClick(find()->windowHandle(), Qt::Key_X, Qt::AltModifier);
    } else {
        QVERIFY(find()->close());
    }

    // An access key presses its button a moment later.
    QTRY_COMPARE(find(), nullptr);
    QTRY_VERIFY(!window);
    QVERIFY(main()->isInputEnabled());
    QCOMPARE(main()->currentRecord(), 2);
    QCOMPARE(titles()->selectedRow(), 1);
    QCOMPARE(control<MultiLineTextBox>(main(), QStringLiteral("Text1"))->text(), view);
    // The second of four notes, as before the find window was opened.
    QCOMPARE(mainLabel("Label3"), QStringLiteral("2/4"));
    QVERIFY(mainButtonEnabled("Command4"));
}

// The second block of records cannot be read: the rows of the first stay,
// the user is told once, and the next search works.
void tst_FindWindow::failedReadKeepsEarlierRows()
{
    // One needle lies in the part read first and one beyond it, so the fault can separate a result
    // that arrived from one that never does.
    QVERIFY(start(notesWithNeedles(150, {5, 100})));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    QVERIFY(openByKey());
    // Created after the program has loaded its notes, so the reads made while loading are not
    // counted towards the fault.
    FaultInjector faults;
    TestSupport::Fault fault;
    fault.error = EIO;
    fault.onlyOf = FileCall::Pread;
    // Calls count from 0, so 1 is the second positioned read; the first succeeds and delivers note
    // 5.
    fault.atCall = 1;
    faults.arm(fault);

    // One search, so that the fault strikes its second read.
    findBox()->setText(QStringLiteral("needle"));

    // The box appears some time after the text is set, since the failure happens in the worker and
    // has to be reported back first.
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(faults.faultsInjected(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Kodrell"));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].buttons, QStringList{QStringLiteral("确定")});
    QVERIFY(boxes.seen[0].text.contains(QStringLiteral("已经找到的记录")));
    QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(m_fixture->notesPath())),
             qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.contains(sysReason(EIO)), qPrintable(boxes.seen[0].text));
    QCOMPARE(ListItems(found()), QStringList{"title 5  —  needle 5"});
    // The count has to agree with the rows that stayed, not fall back to the message for nothing
    // found.
    QCOMPARE(foundLabel(), QStringLiteral("找到 1 条记录"));

    faults.disarm();
    // Removes the last letter and leaves "needl", which both notes still contain. The new search
    // therefore has to find two records where the failed one found one.
    QTest::keyClick(findBox(), Qt::Key_Backspace);
    QTRY_COMPARE(foundLabel(), QStringLiteral("找到 2 条记录"));
    // Gives a second message box time to appear before the count is checked again.
    QTest::qWait(20);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.unexpected, 0);
    closeFindAndWait();
}

// The first search has handed over its find and is done with the file
// before this thread starts the next one and takes the find's delivery.
void tst_FindWindow::staleSearchNeverShows()
{
    // The letter p occurs only in "alpha" and b only in "beta", in titles and bodies alike, so
    // each search has exactly one result and a mix-up shows at once.
    QVERIFY(start({{"alpha", "0", "first"}, {"beta", "0", "second"}}));
    QVERIFY(openByKey());
    FaultInjector faults;
    QSemaphore firstSearchDone;
    // The hook runs on the search's thread, hence the atomic. exchange(false) returns true a
    // single time, so later closes do not release the semaphore again.
    std::atomic<bool> first{true};
    faults.setBeforeCall([&](FileCall call, const std::string &) {
        if (call == FileCall::Close && first.exchange(false))
            firstSearchDone.release();
    });

    QTest::keyClick(findBox(), Qt::Key_P); // "alpha" only
    // Blocks this thread without running its event loop, so the first result stays queued. The two
    // keys that follow make it outdated before it can be delivered.
    QVERIFY(firstSearchDone.tryAcquire(1, 5000));
    QTest::keyClick(findBox(), Qt::Key_Backspace);
    QTest::keyClick(findBox(), Qt::Key_B); // "beta" only

    QTRY_COMPARE(foundLabel(), QStringLiteral("找到 1 条记录"));
    // The right label may come before a stray delivery, so the rows are compared only after a
    // short pause.
    QTest::qWait(20);
    QCOMPARE(ListItems(found()), QStringList{"beta"});
    closeFindAndWait();
}

// Closing the window stops its search: the worker reads no further block,
// and the window, once gone, has waited for it.
void tst_FindWindow::closingStopsTheSearch()
{
    // Note 299 lies near the end of the file, so a search that was not stopped would have to read
    // on to reach it.
    QVERIFY(start(notesWithNeedles(300, {1, 299})));
    QVERIFY(openByKey());
    FaultInjector faults;
    // The first semaphore tells the test that the worker has arrived at its first read; the second
    // holds it there until the window has been closed.
    QSemaphore reading;
    QSemaphore goOn;
    std::atomic<int> reads{0};
    faults.setBeforeCall([&](FileCall call, const std::string &) {
        // fetch_add returns the value before the increase, so only the first read is held. Later
        // ones would pass freely and be counted, and the check at the end would reveal them.
        if (call == FileCall::Pread && reads.fetch_add(1) == 0) {
            reading.release();
            goOn.acquire();
        }
    });
    TypeText(findBox(), QStringLiteral("needle"));
    QVERIFY(reading.tryAcquire(1, 5000));
    QPointer<FindWindow> window = find();

    // The window is closed while the worker is held inside its search, so the request to stop is
    // certain to come before a second read.
    QTest::keyClick(findBox(), Qt::Key_Escape);
    // Has to come before the wait below: the window waits for its worker on the way out, and a
    // worker still held would keep it from ever finishing.
    goOn.release();
    QTRY_VERIFY(!window);

    // Covers the searches of all the letters typed, not just that of the first: those started
    // meanwhile must not read either once the window is closed.
    QCOMPARE(reads.load(), 1);
    QVERIFY(main()->isInputEnabled());
    QCOMPARE(main()->currentRecord(), 0);
}

KODRELL_UI_TEST_MAIN(tst_FindWindow)

#include "tst_findwindow.moc"
