// The quick picker's window on a fixture notes file, driven through its
// real widgets with the real message boxes answered: the list of every
// title, the search as the user types, the keys that move the selection,
// the copy, and the ways it closes without changing anything.
#include "UiTestSupport.h"

#include "FaultInjector.h"
#include "PickWindow.h"
#include "SystemErrorText.h"
#include "TemporaryFolder.h"
#include "TextBox.h"
#include "Waits.h"

#include <QClipboard>
#include <QSignalSpy>

#include <cerrno>
#include <cstring>

using namespace UiTest;
using TestSupport::FaultInjector;
using TestSupport::FileCall;
using TestSupport::kPatientWaitMs;

namespace {

std::vector<Note> pickNotes()
{
    return {
        {"  Form centring  ", "0", "Me.Left = (Screen.Width - Me.Width) / 2\r\n  Me.Top = 0  "},
        {"窗体代码", "1", "Private Sub Form_Load()\r\nEnd Sub"},
        {"", "2", "  winsock control\r\nWinsock1.Connect"},
        {"Winsock", "0", "no match here"},
    };
}

// Put on the clipboard before each test row; finding it there afterwards proves that nothing was
// copied.
const QString kUntouched = QStringLiteral("what the clipboard held before");

} // namespace

// Qt Test runs the private slots by itself: a slot ending in _data supplies the rows for the slot
// of the same name, and init() and cleanup() run around each row, so no row sees another's window,
// file or clipboard.
class tst_PickWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptyBoxListsEveryTitle();
    void theShownWindowIsWholeBeforeItHandlesAnything_data();
    void theShownWindowIsWholeBeforeItHandlesAnything();
    void aFullFileIsReadOnlyWhereShown();
    void typingSearches_data();
    void typingSearches();
    void enterRightAfterTypingTakesTheFirstFound_data();
    void enterRightAfterTypingTakesTheFirstFound();
    void keysMoveTheSelectionFromTheBox_data();
    void keysMoveTheSelectionFromTheBox();
    void choosingCopiesAsTheMainWindowCopies_data();
    void choosingCopiesAsTheMainWindowCopies();
    void closingChangesNothing_data();
    void closingChangesNothing();
    void aNoteChangedSinceListedIsNotCopied_data();
    void aNoteChangedSinceListedIsNotCopied();
    void failedReadsAreTold_data();
    void failedReadsAreTold();

private:
    bool startPicker(const std::vector<Note> &notes);
    void writeNotes(const std::vector<Note> &notes);
    // The controls are looked up anew on each call instead of being kept, as the window can be on
    // screen before it has made them.
    TextBox *box() const { return control<TextBox>(m_window.get(), QStringLiteral("txtPick")); }
    ListBox *list() const { return control<ListBox>(m_window.get(), QStringLiteral("lstPick")); }
    QString label() const { return control<QLabel>(m_window.get(), QStringLiteral("lblPick"))->text(); }

    // Declared before the window, so that the folder outlives it even when members are destroyed
    // in their default order.
    std::unique_ptr<TestSupport::TemporaryFolder> m_folder;
    std::unique_ptr<PickWindow> m_window;
};

// The window gets only the path here; no notes file is written yet and nothing is started, so a
// test can choose the notes, or leave the file out, before it calls start().
void tst_PickWindow::init()
{
    m_folder = std::make_unique<TestSupport::TemporaryFolder>();
    m_window = std::make_unique<PickWindow>(m_folder->notesPath());
    QGuiApplication::clipboard()->setText(kUntouched);
}

// The window goes first, while the folder holding its file still exists.
void tst_PickWindow::cleanup()
{
    m_window.reset();
    m_folder.reset();
}

void tst_PickWindow::writeNotes(const std::vector<Note> &notes)
{
    TestSupport::writeFileBytes(m_folder->notesPath(), TestSupport::encodeRecords(notes));
}

// The file must be written before start(), which reads it. False means that start() failed or that
// the window never became active; without activation the focus checks in the tests would mean
// nothing.
bool tst_PickWindow::startPicker(const std::vector<Note> &notes)
{
    writeNotes(notes);
    return m_window->start() && QTest::qWaitForWindowActive(m_window.get());
}

void tst_PickWindow::emptyBoxListsEveryTitle()
{
    QVERIFY(startPicker(pickNotes()));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("快速粘贴"));
    QCOMPARE(m_window->accessibleDescription(), QStringLiteral("frmPick"));
    QCOMPARE(box()->accessibleName(), QStringLiteral("查找内容"));
    QCOMPARE(list()->accessibleName(), QStringLiteral("找到的记录"));
    QVERIFY(m_window->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(QApplication::focusWidget(), box());
    // The rows show titles trimmed, in file order, and the note without a title still gets a row
    // of its own.
    QCOMPARE(ListItems(list()), (QStringList{"Form centring", "窗体代码", "(无标题)", "Winsock"}));
    QCOMPARE(list()->selectedRow(), 0);
    QCOMPARE(label(), QString());

    // Emptying the box again lists them all again.
    TypeText(box(), QStringLiteral("dim"));
    // A search reports later, from the event loop, so its result is waited for. Emptying the box
    // is checked below without waiting: the full list must be back as soon as clear() returns.
    QTRY_COMPARE(label(), QStringLiteral("没有找到"));
    box()->clear();
    QCOMPARE(list()->count(), 4);
    QCOMPARE(list()->selectedRow(), 0);
    QCOMPARE(label(), QString());
}

void tst_PickWindow::theShownWindowIsWholeBeforeItHandlesAnything_data()
{
    QTest::addColumn<bool>("keyFirst");

    QTest::newRow("its first paint") << false;
    QTest::newRow("a key typed as it appears") << true;
}

// Shown as the program shows it, the window makes its controls only after
// it is shown, yet paints none of itself without them and loses no key
// typed before they were there.
void tst_PickWindow::theShownWindowIsWholeBeforeItHandlesAnything()
{
    QFETCH(bool, keyFirst);
    writeNotes(pickNotes());
    // Event filters run before the watched object handles the event, so this notes which child
    // controls are visible just as the first paint arrives. Later paints are ignored, and
    // returning false lets the window paint as usual.
    struct FirstPaint : QObject {
        bool seen = false;
        QStringList controls;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && !seen) {
                seen = true;
                for (const QWidget *child : static_cast<QWidget *>(watched)->findChildren<QWidget *>())
                    if (child->isVisible())
                        controls << child->accessibleDescription();
            }
            return false;
        }
    } firstPaint;
    // Installed before the window is shown, or the first paint could pass unseen.
    m_window->installEventFilter(&firstPaint);
    m_window->showAtPointer();
    m_window->listNotesOnceShown();
    // The key is sent to the native window, not to the box, since the box may not exist yet. No
    // events are waited for between showing and typing; a wait here would let the controls appear
    // first and the row would prove nothing.
    if (keyFirst)
        QTest::keyClick(m_window->windowHandle(), Qt::Key_W, Qt::NoModifier);
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QTRY_VERIFY(firstPaint.seen);
    // Children without an accessible description are dropped, and the rest sorted, so the
    // comparison depends only on which named controls were visible and not on the order they were
    // made in.
    firstPaint.controls.removeAll(QString());
    firstPaint.controls.sort();
    QCOMPARE(firstPaint.controls, (QStringList{"lblPick", "lstPick", "txtPick"}));
    QCOMPARE(QApplication::focusWidget(), box());
    QCOMPARE(box()->text(), keyFirst ? QStringLiteral("w") : QString());
    // "w" is found in the first note's Width and in winsock in the third and fourth, but nowhere
    // in the second, which gives 3. This shows that the early key also started a search.
    if (keyFirst)
        QTRY_COMPARE(label(), QStringLiteral("找到 3 条记录"));
    else
        QTRY_COMPARE(list()->count(), 4);
}

// The list of every title reads the rows it shows, not the file.
void tst_PickWindow::aFullFileIsReadOnlyWhereShown()
{
    writeNotes(TestSupport::numberedNotes(3000));
    FaultInjector faults;
    // Switched on before start(), so that the reads made while opening the file are in the log
    // too.
    faults.countOnly();
    QVERIFY(m_window->start());
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QCOMPARE(list()->count(), 3000);
    QCOMPARE(list()->itemText(0), QStringLiteral("title 1"));
    int reads = 0;
    // The comparison adds 1 for each positioned read of the notes file and 0 for other calls. With
    // 3000 notes, a limit of 8 leaves no room for a read per title.
    for (const TestSupport::LoggedCall &call : faults.log())
        reads += call.call == FileCall::Pread && call.path == m_folder->notesPath();
    QVERIFY2(reads <= 8, qPrintable(QString::number(reads)));
}

void tst_PickWindow::typingSearches_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("label");

    QTest::newRow("title only: the title alone, trimmed") << "centr" << QStringList{"Form centring"} << "找到 1 条记录";
    // The match is on the second line of the first note's body, "  Me.Top = 0  "; the row joins
    // the trimmed title and that trimmed line with a dash.
    QTest::newRow("body: the first line that holds it, trimmed")
        << "me.top" << QStringList{"Form centring  —  Me.Top = 0"} << "找到 1 条记录";
    QTest::newRow("A-Z folded, titles and bodies, file order")
        << "WINSOCK" << QStringList{"(无标题)  —  winsock control", "Winsock"} << "找到 2 条记录";
    QTest::newRow("Chinese") << "窗体" << QStringList{"窗体代码"} << "找到 1 条记录";
    QTest::newRow("nothing") << "zzz" << QStringList{} << "没有找到";
}

void tst_PickWindow::typingSearches()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, rows);
    QFETCH(QString, label);
    QVERIFY(startPicker(pickNotes()));
    TypeText(box(), typed);
    QCOMPARE(box()->text(), typed);
    // The local variable hides the method of the same name, hence this->. Waiting for the label
    // first means that the search has ended before the rows are compared.
    QTRY_COMPARE(this->label(), label);
    QCOMPARE(ListItems(list()), rows);
    // With no rows the selection is -1; otherwise the first row is selected, ready for Enter.
    QCOMPARE(list()->selectedRow(), rows.isEmpty() ? -1 : 0);
    QCOMPARE(QApplication::focusWidget(), box());
}

void tst_PickWindow::enterRightAfterTypingTakesTheFirstFound_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("copied"); // nothing: a beep, the window stays
    // The line break arrives as a single LF and the spaces at the end are gone, while those that
    // indent the second line stay.
    QTest::newRow("a note found") << "centr" << "Me.Left = (Screen.Width - Me.Width) / 2\n  Me.Top = 0";
    QTest::newRow("none found") << "zzz" << QString();
}

// A few letters and Enter at once, before the search has listed anything:
// the first note the search finds is copied; none found, a beep.
void tst_PickWindow::enterRightAfterTypingTakesTheFirstFound()
{
    QFETCH(QString, typed);
    QFETCH(QString, copied);
    QVERIFY(startPicker(pickNotes()));
    QSignalSpy copiedSignal(m_window.get(), &PickWindow::copied);
    // The count runs on from earlier rows, so only the difference is compared.
    const int beepsBefore = WindowServices::beepCount();
    TypeText(box(), typed);
    QCOMPARE(list()->count(), 0); // the search has not listed anything yet
    QTest::keyClick(box(), Qt::Key_Return);

    if (copied.isEmpty()) {
        // Enter is answered only when the search ends, so the outcome is waited for with the
        // longer limit.
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("没有找到"), kPatientWaitMs);
        QCOMPARE(WindowServices::beepCount(), beepsBefore + 1);
        QVERIFY(m_window->isVisible());
        QCOMPARE(QGuiApplication::clipboard()->text(), kUntouched);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(copiedSignal.count(), 1, kPatientWaitMs);
    QVERIFY(!m_window->isVisible());
    QCOMPARE(QGuiApplication::clipboard()->text(), copied);
}

void tst_PickWindow::keysMoveTheSelectionFromTheBox_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("selected");

    QTest::newRow("Down") << QList<int>{Qt::Key_Down} << 1;
    // From row 0 the selection goes to 1, 2 and back to 1.
    QTest::newRow("Down, Down, Up") << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Up} << 1;
    QTest::newRow("Up at the top stays") << QList<int>{Qt::Key_Up} << 0;
    QTest::newRow("Page Down to the last") << QList<int>{Qt::Key_PageDown} << 3;
    QTest::newRow("Page Down, Page Up") << QList<int>{Qt::Key_PageDown, Qt::Key_PageUp} << 0;
}

void tst_PickWindow::keysMoveTheSelectionFromTheBox()
{
    QFETCH(QList<int>, keys);
    QFETCH(int, selected);
    QVERIFY(startPicker(pickNotes()));
    TypeText(box(), QStringLiteral("o")); // every note holds an "o"
    QTRY_COMPARE(list()->count(), 4);
    // The keys go to the box, which must pass them on to the list while keeping the focus and its
    // text.
    for (int key : keys)
        QTest::keyClick(box(), Qt::Key(key));
    QCOMPARE(list()->selectedRow(), selected);
    QCOMPARE(QApplication::focusWidget(), box());
    QCOMPARE(box()->text(), QStringLiteral("o"));
}

void tst_PickWindow::choosingCopiesAsTheMainWindowCopies_data()
{
    QTest::addColumn<std::string>("body");
    QTest::addColumn<bool>("byDoubleClick");

    QTest::newRow("spaces around, line breaks") << std::string("  If x Then\r\n    y = 1  \r\nEnd If  ") << false;
    QTest::newRow("a lone CR and LF, a tab") << std::string("a\rb\nc\td") << false;
    QTest::newRow("Chinese and bytes that are no character") << std::string("取得\x80\xff目录") << false;
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "x".
    QTest::newRow("a NUL byte") << std::string("x\0y", 3) << false;
    QTest::newRow("an empty body") << std::string() << false;
    QTest::newRow("by double click") << std::string("Dim a As Long\r\n") << true;
}

// The picker's clipboard is the main window's Copy of the same note, with
// the main window holding the file open.
void tst_PickWindow::choosingCopiesAsTheMainWindowCopies()
{
    QFETCH(std::string, body);
    QFETCH(bool, byDoubleClick);
    const std::vector<Note> notes{{"other", "0", "other body"}, {"chosen", "1", body}};
    writeNotes(notes);
    // Lives until the end of the test, so the main window still has the file open while the picker
    // reads it.
    Program kodrell(m_folder->notesPath());
    QVERIFY(kodrell.window->start());
    auto *titles = control<ListBox>(kodrell.window.get(), QStringLiteral("List1"));
    // Row 1 is the note titled "chosen". It is opened by the double click before the copy button
    // is pressed, and the clipboard then holds the text the picker must match.
    titles->selectRow(1);
    DoubleClickRow(titles, 1);
    control<QPushButton>(kodrell.window.get(), QStringLiteral("Command4"))->click();
    const QString mainCopy = QGuiApplication::clipboard()->text();
    // Cleared of the main window's copy, or the last comparison would pass even if the picker
    // copied nothing.
    QGuiApplication::clipboard()->setText(kUntouched);

    QSignalSpy copied(m_window.get(), &PickWindow::copied);
    QVERIFY(m_window->start());
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    TypeText(box(), QStringLiteral("chosen"));
    QTRY_COMPARE(label(), QStringLiteral("找到 1 条记录"));
    if (byDoubleClick)
        DoubleClickRow(list(), 0);
    else
        QTest::keyClick(box(), Qt::Key_Return);

    // Not waited for: the search has already ended, so the copy must be finished when the key or
    // double click returns.
    QCOMPARE(copied.count(), 1);
    QVERIFY(!m_window->isVisible());
    QCOMPARE(QGuiApplication::clipboard()->text(), mainCopy);
}

void tst_PickWindow::closingChangesNothing_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Esc") << true;
    QTest::newRow("the focus going to another window") << false;
}

void tst_PickWindow::closingChangesNothing()
{
    QFETCH(bool, byEscape);
    QVERIFY(startPicker(pickNotes()));
    QSignalSpy cancelled(m_window.get(), &PickWindow::cancelled);
    QSignalSpy copied(m_window.get(), &PickWindow::copied);
    const std::string before = *TestSupport::readFileBytes(m_folder->notesPath());
    TypeText(box(), QStringLiteral("form"));
    QTRY_COMPARE(label(), QStringLiteral("找到 2 条记录"));

    // Declared outside the branch so that it keeps the focus until the checks are done; inside, it
    // would be destroyed before them.
    QWidget other; // another window takes the focus
    if (byEscape) {
        QTest::keyClick(box(), Qt::Key_Escape);
    } else {
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
    }
    QTRY_COMPARE(cancelled.count(), 1);
    QVERIFY(!m_window->isVisible());
    QCOMPARE(copied.count(), 0);
    QCOMPARE(QGuiApplication::clipboard()->text(), kUntouched);
    KODRELL_COMPARE_FILE(m_folder->notesPath(), before);
}

void tst_PickWindow::aNoteChangedSinceListedIsNotCopied_data()
{
    QTest::addColumn<bool>("readAgainFails");
    QTest::newRow("the list read again") << false;
    QTest::newRow("the file cannot be read again") << true;
}

// A note saved under another title since the list was read is not copied:
// the user is told and the list is read again; a file that cannot be read
// again is told too, and the window stays usable.
void tst_PickWindow::aNoteChangedSinceListedIsNotCopied()
{
    QFETCH(bool, readAgainFails);
    QVERIFY(startPicker(pickNotes()));
    // Only the title differs; the body is the same. The title alone must be enough for the picker
    // to refuse the copy.
    std::vector<Note> changed = pickNotes();
    changed[0].title = "Form centred";
    writeNotes(changed);
    // Two replies are ready before Enter is pressed, as a modal message box would otherwise hold
    // up the test. The row where the list can be read again uses just one.
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok), Reply::click(QMessageBox::Ok)};
    FaultInjector faults;
    if (readAgainFails) {
        TestSupport::Fault fault;
        fault.error = EIO;
        fault.onlyOf = FileCall::Open;
        fault.onlyPath = m_folder->notesPath();
        // Calls are counted from 0: the look at the chosen note is call 0 and succeeds, and
        // reading the list again is call 1 and fails.
        fault.atCall = 1; // the chosen note's look opens it first
        faults.arm(fault);
    }
    QTest::keyClick(box(), Qt::Key_Return);

    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), readAgainFails ? 2 : 1, kPatientWaitMs);
    QVERIFY(boxes.seen[0].text.contains(QStringLiteral("修改或删除")));
    if (readAgainFails) {
        QVERIFY2(boxes.seen[1].text.contains(QStringLiteral("无法重新读出记录")), qPrintable(boxes.seen[1].text));
        QVERIFY2(boxes.seen[1].text.contains(QString::fromStdString(chineseErrorText(EIO))), qPrintable(boxes.seen[1].text));
        // The fault must be off before the box changes, because the new search has to open the
        // file. That search is what brings the new title into the list in this row.
        faults.disarm();
        box()->setText(QStringLiteral("Form"));
    }
    QCOMPARE(QGuiApplication::clipboard()->text(), kUntouched);
    QVERIFY(m_window->isVisible());
    QTRY_COMPARE(list()->itemText(0), QStringLiteral("Form centred"));

    // The list now holds the title that is in the file, so the same key copies the note it refused
    // before.
    QTest::keyClick(box(), Qt::Key_Return);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Me.Left = (Screen.Width - Me.Width) / 2\n  Me.Top = 0"));
    QCOMPARE(boxes.unexpected, 0);
}

void tst_PickWindow::failedReadsAreTold_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("staysOpen");

    QTest::newRow("no notes file") << "open" << "无法读出记录" << false;
    QTest::newRow("the first titles") << "titles" << "无法读出记录的标题" << false;
    QTest::newRow("a search, after its first block") << "search" << "已经找到的记录" << true;
    QTest::newRow("the chosen note") << "copy" << "无法读取记录 1" << true;
}

// Each failed read is told once, names the file and the system's reason,
// and leaves the clipboard as it was; the window stays usable where it
// was open.
void tst_PickWindow::failedReadsAreTold()
{
    QFETCH(QString, when);
    QFETCH(QString, told);
    QFETCH(bool, staysOpen);
    std::vector<Note> notes = TestSupport::numberedNotes(150);
    // Titles count from 1, so these are "title 5" and "title 100". They lie far enough apart for
    // the search to find the first before the failed read and never reach the second.
    notes[4].body += "\r\nneedle";
    notes[99].body += "\r\nneedle";
    // In the "open" row no file exists, so start() fails without an injected fault. That is why
    // the check for the EIO text further down leaves this row out.
    if (when != QLatin1String("open"))
        writeNotes(notes);
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    FaultInjector faults;
    TestSupport::Fault fault;
    fault.error = EIO;
    fault.onlyOf = FileCall::Pread;
    fault.onlyPath = m_folder->notesPath();
    if (when == QLatin1String("titles")) {
        // Armed before start() here, so that the first titles fail; the rows that stay open arm it
        // only after start() has listed the notes.
        faults.arm(fault);
        QVERIFY(!m_window->start());
    } else if (when == QLatin1String("open")) {
        QVERIFY(!m_window->start());
    } else {
        QVERIFY(m_window->start());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        if (when == QLatin1String("search")) {
            fault.atCall = 2; // the first block is read twice, then the second fails
            faults.arm(fault);
            box()->setText(QStringLiteral("needle"));
        } else {
            faults.arm(fault);
            QTest::keyClick(box(), Qt::Key_Return);
        }
    }
    QTRY_COMPARE(boxes.seen.size(), 1);
    QVERIFY2(boxes.seen[0].text.contains(told), qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(m_folder->notesPath())), qPrintable(boxes.seen[0].text));
    if (when != QLatin1String("open"))
        QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(chineseErrorText(EIO))), qPrintable(boxes.seen[0].text));
    QCOMPARE(QGuiApplication::clipboard()->text(), kUntouched);
    QCOMPARE(m_window->isVisible(), staysOpen);
    // What was found before the failure stays listed.
    if (when == QLatin1String("search"))
        QCOMPARE(ListItems(list()), QStringList{"title 5  —  needle"});
    if (staysOpen) {
        // Usable again: the next search and the copy work.
        faults.disarm();
        // Among 150 notes only one title contains "title 100". Its body had "needle" added at the
        // end, which shows below that the right note was copied.
        box()->setText(QStringLiteral("title 100"));
        QTRY_COMPARE(label(), QStringLiteral("找到 1 条记录"));
        QTest::keyClick(box(), Qt::Key_Return);
        QVERIFY(!m_window->isVisible());
        QVERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("needle")));
    }
    QCOMPARE(boxes.unexpected, 0);
}

// Makes the main function with a QApplication and runs the class. The .moc include that follows is
// needed because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(tst_PickWindow)
#include "tst_pickwindow.moc"
