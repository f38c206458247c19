// The main window while another program changes the notes file: the quiet
// reload when Kodrell is idle, the one message when a save or a delete of
// the user's met a changed file, and the add/edit window keeping its text
// when its save is refused.
#include "UiTestSupport.h"
#include "FaultInjector.h"
#include "FindWindow.h"
#include "MultiLineTextBox.h"
#include "NoteEditor.h"
#include "OtherProgram.h"
#include "RecordFormat.h"
#include "TemporaryFolder.h"
#include "Waits.h"
#include "TextBox.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace TestSupport;
using namespace UiTest;

namespace {

// Serial notes 1, 2, 3 at the start; the other program brings 4, or turns
// record 2 into 6.
std::string recordsOf(std::initializer_list<int> serials)
{
    std::string bytes;
    for (const int serial : serials)
        bytes += RecordFormat::encodeRecord(serialNote(serial));
    return bytes;
}

QString titleOf(int serial)
{
    return QString::fromStdString(serialNote(serial).title);
}

QStringList titlesOf(std::initializer_list<int> serials)
{
    QStringList titles;
    for (const int serial : serials)
        titles << titleOf(serial);
    return titles;
}

const QString kRereadMessage = QStringLiteral("已被其他程序改动，Kodrell 已重新读入。");

// Longer than the window takes to follow a change on a quiet machine
// ("within about a second"): how long a test looks for a change the
// window must not follow. A change it must follow is waited for as long
// as it takes (kPatientWaitMs).
constexpr int kFollowTimeoutMs = 2000;

} // namespace

class tst_FollowFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void idleReloadIsQuiet_data();
    void idleReloadIsQuiet();
    void removedFileIsNotCreatedAgainWhileIdle();
    void reloadWaitsForTheEditorAndAnAddIsToldOnce_data();
    void reloadWaitsForTheEditorAndAnAddIsToldOnce();
    void refusedSaveKeepsTheText_data();
    void refusedSaveKeepsTheText();
    void refusedDeleteShowsTheFileAsItIs();
    void addBehindAnAppendUnderWayIsToldOnce();
    void foundNoteIsShownOnlyWhileItIsThere_data();
    void foundNoteIsShownOnlyWhileItIsThere();
    void idleReloadThatCannotOpenTheFileIsToldOnce_data();
    void idleReloadThatCannotOpenTheFileIsToldOnce();
    void deleteWhoseSwapCannotGoBackSaysWhereTheFileIs();

private:
    MainWindow *main() { return m_program->window.get(); }
    ListBox *list() { return control<ListBox>(main(), QStringLiteral("List1")); }
    MultiLineTextBox *codeView() { return control<MultiLineTextBox>(main(), QStringLiteral("Text1")); }
    QPushButton *button(const char *name) { return control<QPushButton>(main(), QString::fromLatin1(name)); }
    NoteEditor *editor() { return shownWindow<NoteEditor>(QStringLiteral("frmInORedit")); }
    void startOn(const std::string &bytes);
    void showRecord(int row);
    void verifyAddedBehindNoteFour(const MessageBoxAnswerer &boxes);

    std::unique_ptr<TemporaryFolder> m_folder;
    std::string m_notesPath;
    std::unique_ptr<Program> m_program;
};

void tst_FollowFile::init()
{
    m_folder = std::make_unique<TemporaryFolder>("follow");
    m_notesPath = m_folder->notesPath();
}

void tst_FollowFile::cleanup()
{
    m_program.reset();
    m_folder.reset();
}

void tst_FollowFile::startOn(const std::string &bytes)
{
    writeFileBytes(m_notesPath, bytes);
    m_program = std::make_unique<Program>(m_notesPath);
    QVERIFY(main()->start());
}

// The add of "mine" went in after the other program's note 4, and the user
// heard of that change once, before "要继续增加记录吗".
void tst_FollowFile::verifyAddedBehindNoteFour(const MessageBoxAnswerer &boxes)
{
    QVERIFY2(boxes.seen[0].text.endsWith(kRereadMessage), qPrintable(boxes.seen[0].text));
    QCOMPARE(boxes.seen[1].text, QStringLiteral("要继续增加记录吗"));
    QCOMPARE(ListItems(list()), titlesOf({1, 2, 3, 4}) + QStringList{QStringLiteral("mine")});
    const std::optional<std::string> file = readFileBytes(m_notesPath);
    QVERIFY(file);
    QCOMPARE(file->substr(0, 4 * RecordFormat::kRecordLength), recordsOf({1, 2, 3, 4}));
    QCOMPARE(file->size(), std::size_t(5 * RecordFormat::kRecordLength));
}

void tst_FollowFile::showRecord(int row)
{
    list()->selectRow(row);
    DoubleClickRow(list(), row);
}

void tst_FollowFile::idleReloadIsQuiet_data()
{
    QTest::addColumn<QString>("meddling");
    QTest::addColumn<QStringList>("titlesAfter");
    QTest::addColumn<bool>("shownNoteKept");
    QTest::addColumn<bool>("whileAsked"); // while the delete's question waits, answered Cancel
    QTest::newRow("replaced by rename") << "rename" << titlesOf({1, 2, 3, 4}) << true << false;
    QTest::newRow("appended to") << "append" << titlesOf({1, 2, 3, 4}) << true << false;
    QTest::newRow("cut before the shown note") << "truncate" << titlesOf({1}) << false << false;
    QTest::newRow("shown note changed in place") << "overwrite" << titlesOf({1, 6, 3}) << false << false;
    QTest::newRow("appended to while a message waits") << "append" << titlesOf({1, 2, 3, 4}) << true << true;
}

// Idle, the window follows the file within about a second, without a
// word: the shown note stays when its record holds the bytes shown. A
// change while a message waits is followed once it is answered.
void tst_FollowFile::idleReloadIsQuiet()
{
    QFETCH(QString, meddling);
    QFETCH(QStringList, titlesAfter);
    QFETCH(bool, shownNoteKept);
    QFETCH(bool, whileAsked);
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes;
    showRecord(1);
    QVERIFY(!codeView()->text().isEmpty());

    const auto meddle = [&] {
        if (meddling == QLatin1String("rename"))
            replaceByRename(m_notesPath, recordsOf({1, 2, 3, 4}));
        else if (meddling == QLatin1String("append"))
            appendToFile(m_notesPath, recordsOf({4}));
        else if (meddling == QLatin1String("truncate"))
            truncateFile(m_notesPath, RecordFormat::kRecordLength);
        else
            overwriteInPlace(m_notesPath, RecordFormat::kRecordLength, recordsOf({6}));
    };
    const int asked = whileAsked ? 1 : 0;
    if (whileAsked) {
        QStringList titlesWhileAsked;
        boxes.onShown = [&](const SeenBox &) {
            meddle();
            QTest::qWait(kFollowTimeoutMs);
            titlesWhileAsked = ListItems(list());
        };
        boxes.add(Reply::click(QMessageBox::Cancel));
        button("Command3")->click();
        boxes.onShown = nullptr;
        QCOMPARE(titlesWhileAsked, titlesOf({1, 2, 3}));
    } else {
        meddle();
    }

    QTRY_COMPARE_WITH_TIMEOUT(ListItems(list()), titlesAfter, kPatientWaitMs);
    const auto position = control<QLabel>(main(), QStringLiteral("Label3"));
    if (shownNoteKept) {
        QCOMPARE(list()->selectedRow(), 1);
        QVERIFY(!codeView()->text().isEmpty());
        QVERIFY(button("Command1")->isEnabled());
        QCOMPARE(position->text(), QStringLiteral("2/%1").arg(titlesAfter.size()));
    } else {
        QCOMPARE(codeView()->text(), QString());
        QVERIFY(!button("Command1")->isEnabled());
        QVERIFY(!button("Command3")->isEnabled());
    }
    QCOMPARE(boxes.seen.size(), asked);

    // The add goes after the notes the file holds now.
    main()->addNotes();
    QVERIFY(editor());
    boxes.add(Reply::click(QMessageBox::No));
    control<TextBox>(editor(), QStringLiteral("txtBT"))->setText(QStringLiteral("mine"));
    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();
    QCOMPARE(ListItems(list()), titlesAfter + QStringList{QStringLiteral("mine")});
    QCOMPARE(m_program->notes.count(), titlesAfter.size() + 1);
    QCOMPARE(boxes.seen.size(), asked + 1); // only "要继续增加记录吗"
}

// A tool that removes the old file before it renames the new one in: the
// window does not put an empty file in between, and shows what it showed.
void tst_FollowFile::removedFileIsNotCreatedAgainWhileIdle()
{
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes;
    removeFileIfPresent(m_notesPath);
    QTest::qWait(kFollowTimeoutMs);
    QVERIFY(!pathExists(m_notesPath));
    QCOMPARE(ListItems(list()), titlesOf({1, 2, 3}));

    replaceByRename(m_notesPath, recordsOf({1, 2, 3, 4}));
    QTRY_COMPARE_WITH_TIMEOUT(ListItems(list()), titlesOf({1, 2, 3, 4}), kPatientWaitMs);
    QCOMPARE(boxes.seen.size(), 0);
}

void tst_FollowFile::reloadWaitsForTheEditorAndAnAddIsToldOnce_data()
{
    QTest::addColumn<bool>("writeFails");
    QTest::newRow("the add goes in") << false;
    QTest::newRow("the add's write fails") << true;
}

// While the add/edit window is open the list waits; the save that meets the
// changed file goes after its notes, and the user hears of it once. A
// write that fails then says only why the note was not saved: the reload
// is told on its own.
void tst_FollowFile::reloadWaitsForTheEditorAndAnAddIsToldOnce()
{
    QFETCH(bool, writeFails);
    FaultInjector faults;
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok),
                             Reply::click(writeFails ? QMessageBox::Ok : QMessageBox::No)};
    main()->addNotes();
    QVERIFY(editor());

    replaceByRename(m_notesPath, recordsOf({1, 2, 3, 4}));
    QTest::qWait(kFollowTimeoutMs / 2);
    QCOMPARE(ListItems(list()), titlesOf({1, 2, 3}));

    if (writeFails) {
        Fault append = everyCallFails(FileCall::Append, EIO);
        append.onlyPath = m_notesPath;
        faults.arm(append);
    }
    control<TextBox>(editor(), QStringLiteral("txtBT"))->setText(QStringLiteral("mine"));
    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();
    faults.disarm();

    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Kodrell"));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].buttons, QStringList{QStringLiteral("确定")});
    QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(m_notesPath)), qPrintable(boxes.seen[0].text));
    if (writeFails) {
        QVERIFY2(boxes.seen[0].text.endsWith(kRereadMessage), qPrintable(boxes.seen[0].text));
        QVERIFY2(boxes.seen[1].text.startsWith(QStringLiteral("记录没有保存")), qPrintable(boxes.seen[1].text));
        QCOMPARE(ListItems(list()), titlesOf({1, 2, 3, 4}));
        KODRELL_COMPARE_FILE(m_notesPath, recordsOf({1, 2, 3, 4}));
        QVERIFY(!editor()->isSaved());
        boxes.add(Reply::click(QMessageBox::No)); // "内容已经改变,要保存吗?"
    } else {
        verifyAddedBehindNoteFour(boxes);
    }

    // Closing the window brings no second reload and no second word.
    editor()->close();
    QTest::qWait(kFollowTimeoutMs / 2);
    QCOMPARE(boxes.seen.size(), writeFails ? 3 : 2);
    QCOMPARE(boxes.unexpected, 0);
}

void tst_FollowFile::refusedSaveKeepsTheText_data()
{
    QTest::addColumn<bool>("adding");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QStringList>("titlesAfter");
    QTest::newRow("edit of a note changed meanwhile")
        << false << QStringLiteral("已被其他程序改动") << titlesOf({1, 6, 3});
    QTest::newRow("add into a file replaced during the write")
        << true << QStringLiteral("换成了另一个文件") << titlesOf({1, 2, 3, 4});
}

// The note the add/edit window was opened on changed meanwhile, or the add
// went into a file another one replaced: the save is refused, nothing is
// written under the name, and the text stays in the window. Only an edit,
// which would be refused again, is offered to be added as a new note.
void tst_FollowFile::refusedSaveKeepsTheText()
{
    QFETCH(bool, adding);
    QFETCH(QString, said);
    QFETCH(QStringList, titlesAfter);
    FaultInjector faults;
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    showRecord(1);
    bool replaced = false;
    if (adding) {
        main()->addNotes();
        faults.setBeforeCall([&](FileCall call, const std::string &path) {
            if (!replaced && call == FileCall::Append && path == m_notesPath) {
                replaced = true;
                replaceByRename(m_notesPath, recordsOf({1, 2, 3, 4}));
            }
        });
    } else {
        main()->editShownNote();
        overwriteInPlace(m_notesPath, RecordFormat::kRecordLength, recordsOf({6}));
    }
    QVERIFY(editor());
    TextBox *title = control<TextBox>(editor(), QStringLiteral("txtBT"));
    title->setText(QStringLiteral("my edit"));

    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();
    faults.setBeforeCall(nullptr);

    QCOMPARE(boxes.seen.size(), 1);
    QVERIFY2(boxes.seen[0].text.startsWith(QStringLiteral("记录没有保存，输入的内容仍在窗口中。")),
             qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.contains(said), qPrintable(boxes.seen[0].text));
    QCOMPARE(boxes.seen[0].text.contains(QStringLiteral("作为新记录增加")), !adding);
    KODRELL_COMPARE_FILE(m_notesPath, adding ? recordsOf({1, 2, 3, 4}) : recordsOf({1, 6, 3}));
    QVERIFY(editor());
    QCOMPARE(title->text(), QStringLiteral("my edit"));
    QVERIFY(!editor()->isSaved());
    QCOMPARE(ListItems(list()), titlesAfter);
    // The shown note stays while its record holds it.
    QCOMPARE(codeView()->text().isEmpty(), !adding);
}

// The note shown changed before the delete: refused, the file as the other
// program left it, and the list shows it so.
void tst_FollowFile::refusedDeleteShowsTheFileAsItIs()
{
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok), Reply::click(QMessageBox::Ok)};
    showRecord(1);
    overwriteInPlace(m_notesPath, RecordFormat::kRecordLength, recordsOf({6}));

    button("Command3")->click();

    QCOMPARE(boxes.seen.size(), 2);
    QVERIFY2(boxes.seen[1].text.startsWith(QStringLiteral("记录 2 没有删除")), qPrintable(boxes.seen[1].text));
    QVERIFY2(boxes.seen[1].text.contains(QStringLiteral("已被其他程序改动")), qPrintable(boxes.seen[1].text));
    KODRELL_COMPARE_FILE(m_notesPath, recordsOf({1, 6, 3}));
    QCOMPARE(ListItems(list()), titlesOf({1, 6, 3}));
    QCOMPARE(codeView()->text(), QString());
    QVERIFY(main()->isInputEnabled());
}

// Another program's append is under way when the add is written: the note
// goes in behind it, the list shows both, and the user hears of it once.
void tst_FollowFile::addBehindAnAppendUnderWayIsToldOnce()
{
    FaultInjector faults;
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok), Reply::click(QMessageBox::No)};
    bool appended = false;
    faults.setBeforeCall([&](FileCall call, const std::string &path) {
        if (!appended && call == FileCall::Append && path == m_notesPath) {
            appended = true;
            appendToFile(m_notesPath, recordsOf({4}));
        }
    });
    main()->addNotes();
    QVERIFY(editor());
    control<TextBox>(editor(), QStringLiteral("txtBT"))->setText(QStringLiteral("mine"));
    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();
    faults.setBeforeCall(nullptr);

    QVERIFY(appended);
    QCOMPARE(boxes.seen.size(), 2);
    verifyAddedBehindNoteFour(boxes);
    // No goes on with the note just added, as if opened for editing: its
    // record is the fifth.
    control<TextBox>(editor(), QStringLiteral("txtBT"))->setText(QStringLiteral("mine, edited"));
    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();
    QCOMPARE(ListItems(list()), titlesOf({1, 2, 3, 4}) + QStringList{QStringLiteral("mine, edited")});
    QCOMPARE(readFileBytes(m_notesPath)->substr(0, 4 * RecordFormat::kRecordLength), recordsOf({1, 2, 3, 4}));
    QCOMPARE(boxes.seen.size(), 2);
}

void tst_FollowFile::foundNoteIsShownOnlyWhileItIsThere_data()
{
    QTest::addColumn<QString>("meddling");
    QTest::addColumn<QStringList>("titlesAfter");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("said"); // when it is not shown
    const QString changed = QStringLiteral("已被其他程序改动");
    QTest::newRow("file unchanged") << "none" << titlesOf({1, 2, 3}) << true << QString();
    QTest::newRow("another note appended") << "append" << titlesOf({1, 2, 3, 4}) << true << QString();
    QTest::newRow("the found note changed in place") << "overwrite" << titlesOf({1, 6, 3}) << false << changed;
    QTest::newRow("a note put before it") << "rename" << titlesOf({1, 4, 2, 3}) << false << changed;
    QTest::newRow("cut off") << "truncate" << titlesOf({1}) << false << changed;
    QTest::newRow("the found note cannot be read")
        << "read fault" << titlesOf({1, 2, 3}) << false << QStringLiteral("无法读取记录 2。\n读取文件");
}

// The find window read the file before another program changed it: its
// record number is taken only while that record still holds the note it
// found.
void tst_FollowFile::foundNoteIsShownOnlyWhileItIsThere()
{
    QFETCH(QString, meddling);
    QFETCH(QStringList, titlesAfter);
    QFETCH(bool, shown);
    QFETCH(QString, said);
    FaultInjector faults;
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes;
    main()->findNotes();
    FindWindow *find = shownWindow<FindWindow>(QStringLiteral("frmFind"));
    QVERIFY(find);
    TypeText(control<TextBox>(find, QStringLiteral("txtFind")), QStringLiteral("000002 笔记标题"));
    ListBox *found = control<ListBox>(find, QStringLiteral("lstFound"));
    QTRY_COMPARE(found->count(), 1);

    if (meddling == QLatin1String("append"))
        appendToFile(m_notesPath, recordsOf({4}));
    else if (meddling == QLatin1String("overwrite"))
        overwriteInPlace(m_notesPath, RecordFormat::kRecordLength, recordsOf({6}));
    else if (meddling == QLatin1String("rename"))
        replaceByRename(m_notesPath, recordsOf({1, 4, 2, 3}));
    else if (meddling == QLatin1String("truncate"))
        truncateFile(m_notesPath, RecordFormat::kRecordLength);
    else if (meddling == QLatin1String("read fault")) {
        Fault read = firstCallFails(FileCall::Pread, EIO);
        read.onlyPath = m_notesPath;
        faults.arm(read);
    }
    if (!shown)
        boxes.add(Reply::click(QMessageBox::Ok));
    QTest::mouseClick(control<QPushButton>(find, QStringLiteral("cmdShow")), Qt::LeftButton);
    QTRY_VERIFY(!shownWindow<FindWindow>(QStringLiteral("frmFind")));
    faults.disarm();

    QCOMPARE(ListItems(list()), titlesAfter);
    if (shown) {
        QCOMPARE(boxes.seen.size(), 0);
        QCOMPARE(main()->currentRecord(), 2);
        QCOMPARE(list()->selectedRow(), 1);
        const QString body = QString::fromStdString(RecordFormat::crLfToLf(serialNote(2).body)).trimmed();
        QVERIFY2(codeView()->text().startsWith(body), qPrintable(codeView()->text()));
    } else {
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
        QVERIFY2(boxes.seen[0].text.contains(said), qPrintable(boxes.seen[0].text));
        QCOMPARE(codeView()->text(), QString());
        QVERIFY(!button("Command1")->isEnabled());
        QVERIFY(!button("Command3")->isEnabled());
    }
    QVERIFY(main()->isInputEnabled());
}

void tst_FollowFile::idleReloadThatCannotOpenTheFileIsToldOnce_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("said");
    QTest::newRow("another Kodrell holds the new file") << "lock" << QStringLiteral("正由另一个 Kodrell 使用");
    QTest::newRow("the new file cannot be opened") << "open" << QStringLiteral("无法打开或创建数据文件");
}

// Another program replaced the file, and the new one cannot be opened:
// the user hears of it once, the list stays as it was read, and no change
// goes into a file the name no longer holds.
void tst_FollowFile::idleReloadThatCannotOpenTheFileIsToldOnce()
{
    QFETCH(QString, failure);
    QFETCH(QString, said);
    FaultInjector faults;
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    showRecord(1);
    int holder = -1;
    if (failure == QLatin1String("open")) {
        Fault opens = everyCallFails(FileCall::Open, EIO);
        opens.onlyPath = m_notesPath;
        faults.arm(opens);
    }
    replaceByRename(m_notesPath, recordsOf({1, 2, 3, 4}));
    if (failure == QLatin1String("lock")) {
        holder = ::open(m_notesPath.c_str(), O_RDONLY | O_CLOEXEC);
        QVERIFY(holder >= 0 && ::flock(holder, LOCK_EX | LOCK_NB) == 0);
    }

    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, kPatientWaitMs);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QVERIFY2(boxes.seen[0].text.contains(QStringLiteral("无法重新读入")), qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.contains(said), qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(m_notesPath)), qPrintable(boxes.seen[0].text));
    QCOMPARE(ListItems(list()), titlesOf({1, 2, 3}));
    QVERIFY(main()->isInputEnabled());

    // Another change of the file brings no second word.
    appendToFile(m_notesPath, recordsOf({5}));
    QTest::qWait(kFollowTimeoutMs);
    QCOMPARE(boxes.seen.size(), 1);

    // A delete on what the list shows is refused: the new file is as the
    // other program left it.
    boxes.add(Reply::click(QMessageBox::Ok));
    boxes.add(Reply::click(QMessageBox::Ok));
    button("Command3")->click();
    QCOMPARE(boxes.seen.size(), 3);
    QVERIFY2(boxes.seen[2].text.contains(QStringLiteral("没有删除")), qPrintable(boxes.seen[2].text));
    KODRELL_COMPARE_FILE(m_notesPath, recordsOf({1, 2, 3, 4, 5}));

    // Once the file can be opened, the list follows it.
    faults.disarm();
    if (holder >= 0)
        ::close(holder);
    appendToFile(m_notesPath, recordsOf({7}));
    QTRY_COMPARE_WITH_TIMEOUT(ListItems(list()), titlesOf({1, 2, 3, 4, 5, 7}), kPatientWaitMs);
    QCOMPARE(boxes.seen.size(), 3);
}

// Another program appended just before the delete swapped its copy in,
// and the file that came out cannot go back: the delete is not reported
// as done, and the user is told where that file lies.
void tst_FollowFile::deleteWhoseSwapCannotGoBackSaysWhereTheFileIs()
{
    FaultInjector faults;
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok), Reply::click(QMessageBox::Ok)};
    showRecord(1);
    Fault swapBack = firstCallFails(FileCall::Exchange, EIO);
    swapBack.atCall = 1;
    faults.arm(swapBack);
    bool appended = false;
    faults.setBeforeCall([&](FileCall call, const std::string &) {
        if (!appended && call == FileCall::Exchange) {
            appended = true;
            appendToFile(m_notesPath, recordsOf({4}));
        }
    });

    button("Command3")->click();
    faults.setBeforeCall(nullptr);
    faults.disarm();

    QCOMPARE(boxes.seen.size(), 2);
    const QString said = boxes.seen[1].text;
    QVERIFY2(said.startsWith(QStringLiteral("删除记录 2 时出错。")), qPrintable(said));
    QVERIFY2(said.contains(QString::fromStdString(m_folder->scratchPath())), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("已删除")), qPrintable(said));
    KODRELL_COMPARE_FILE(m_notesPath, recordsOf({1, 3}));
    KODRELL_COMPARE_FILE(m_folder->scratchPath(), recordsOf({1, 2, 3, 4}));
    QCOMPARE(ListItems(list()), titlesOf({1, 3}));
    QCOMPARE(codeView()->text(), QString());
    QVERIFY(main()->isInputEnabled());
    QTRY_VERIFY(!m_program->notes.hasReplacedFile());
}

KODRELL_UI_TEST_MAIN(tst_FollowFile)

#include "tst_followfile.moc"
