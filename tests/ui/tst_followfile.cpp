// The main window while another program changes the notes file: the quiet
// reload when Kodrell is idle, the one message when a save or a delete of
// the user's met a changed file, and the add/edit window keeping its text
// when its save is refused.
#include "UiTestSupport.h"
#include "MultiLineTextBox.h"
#include "NoteEditor.h"
#include "OtherProgram.h"
#include "RecordFormat.h"
#include "TemporaryFolder.h"
#include "TextBox.h"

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

// Longer than the window takes to follow a change ("within about a second").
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
    void reloadWaitsForTheEditorAndAnAddIsToldOnce();
    void refusedEditKeepsTheText();
    void refusedDeleteShowsTheFileAsItIs();

private:
    MainWindow *main() { return m_program->window.get(); }
    ListBox *list() { return control<ListBox>(main(), QStringLiteral("List1")); }
    MultiLineTextBox *codeView() { return control<MultiLineTextBox>(main(), QStringLiteral("Text1")); }
    QPushButton *button(const char *name) { return control<QPushButton>(main(), QString::fromLatin1(name)); }
    NoteEditor *editor() { return shownWindow<NoteEditor>(QStringLiteral("frmInORedit")); }
    void startOn(const std::string &bytes);
    void showRecord(int row);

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
    QTest::newRow("replaced by rename") << "rename" << titlesOf({1, 2, 3, 4}) << true;
    QTest::newRow("appended to") << "append" << titlesOf({1, 2, 3, 4}) << true;
    QTest::newRow("cut before the shown note") << "truncate" << titlesOf({1}) << false;
    QTest::newRow("shown note changed in place") << "overwrite" << titlesOf({1, 6, 3}) << false;
}

// Idle, the window follows the file within about a second, without a
// word: the shown note stays when its record holds the bytes shown.
void tst_FollowFile::idleReloadIsQuiet()
{
    QFETCH(QString, meddling);
    QFETCH(QStringList, titlesAfter);
    QFETCH(bool, shownNoteKept);
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes;
    showRecord(1);
    QVERIFY(!codeView()->text().isEmpty());

    if (meddling == QLatin1String("rename"))
        replaceByRename(m_notesPath, recordsOf({1, 2, 3, 4}));
    else if (meddling == QLatin1String("append"))
        appendToFile(m_notesPath, recordsOf({4}));
    else if (meddling == QLatin1String("truncate"))
        truncateFile(m_notesPath, RecordFormat::kRecordLength);
    else
        overwriteInPlace(m_notesPath, RecordFormat::kRecordLength, recordsOf({6}));

    QTRY_COMPARE_WITH_TIMEOUT(ListItems(list()), titlesAfter, kFollowTimeoutMs);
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
    QCOMPARE(boxes.seen.size(), 0);

    // The add goes after the notes the file holds now.
    main()->addNotes();
    QVERIFY(editor());
    boxes.add(Reply::click(QMessageBox::No));
    control<TextBox>(editor(), QStringLiteral("txtBT"))->setText(QStringLiteral("mine"));
    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();
    QCOMPARE(ListItems(list()), titlesAfter + QStringList{QStringLiteral("mine")});
    QCOMPARE(m_program->notes.count(), titlesAfter.size() + 1);
    QCOMPARE(boxes.seen.size(), 1); // only "要继续增加记录吗"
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
    QTRY_COMPARE_WITH_TIMEOUT(ListItems(list()), titlesOf({1, 2, 3, 4}), kFollowTimeoutMs);
    QCOMPARE(boxes.seen.size(), 0);
}

// While the add/edit window is open the list waits; the save that meets the
// changed file goes after its notes, and the user hears of it once.
void tst_FollowFile::reloadWaitsForTheEditorAndAnAddIsToldOnce()
{
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok), Reply::click(QMessageBox::No)};
    main()->addNotes();
    QVERIFY(editor());

    replaceByRename(m_notesPath, recordsOf({1, 2, 3, 4}));
    QTest::qWait(kFollowTimeoutMs / 2);
    QCOMPARE(ListItems(list()), titlesOf({1, 2, 3}));

    control<TextBox>(editor(), QStringLiteral("txtBT"))->setText(QStringLiteral("mine"));
    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();

    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Kodrell"));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].buttons, QStringList{QStringLiteral("确定")});
    QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(m_notesPath)), qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.endsWith(kRereadMessage), qPrintable(boxes.seen[0].text));
    QCOMPARE(boxes.seen[1].text, QStringLiteral("要继续增加记录吗"));
    QCOMPARE(ListItems(list()), titlesOf({1, 2, 3, 4}) + QStringList{QStringLiteral("mine")});
    const std::optional<std::string> file = readFileBytes(m_notesPath);
    QVERIFY(file);
    QCOMPARE(file->substr(0, 4 * RecordFormat::kRecordLength), recordsOf({1, 2, 3, 4}));
    QCOMPARE(file->size(), std::size_t(5 * RecordFormat::kRecordLength));

    // Closing the window brings no second reload and no second word.
    editor()->close();
    QTest::qWait(kFollowTimeoutMs / 2);
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.unexpected, 0);
}

// The note the add/edit window was opened on changed meanwhile: the save
// is refused, nothing is written, and the text stays in the window.
void tst_FollowFile::refusedEditKeepsTheText()
{
    startOn(recordsOf({1, 2, 3}));
    MessageBoxAnswerer boxes{Reply::click(QMessageBox::Ok)};
    showRecord(1);
    main()->editShownNote();
    QVERIFY(editor());
    overwriteInPlace(m_notesPath, RecordFormat::kRecordLength, recordsOf({6}));
    TextBox *title = control<TextBox>(editor(), QStringLiteral("txtBT"));
    title->setText(QStringLiteral("my edit"));

    control<QPushButton>(editor(), QStringLiteral("Command1"))->click();

    QCOMPARE(boxes.seen.size(), 1);
    QVERIFY2(boxes.seen[0].text.startsWith(QStringLiteral("记录没有保存，输入的内容仍在窗口中。")),
             qPrintable(boxes.seen[0].text));
    QVERIFY2(boxes.seen[0].text.contains(QStringLiteral("已被其他程序改动")), qPrintable(boxes.seen[0].text));
    KODRELL_COMPARE_FILE(m_notesPath, recordsOf({1, 6, 3}));
    QVERIFY(editor());
    QCOMPARE(title->text(), QStringLiteral("my edit"));
    QVERIFY(!editor()->isSaved());
    QCOMPARE(ListItems(list()), titlesOf({1, 6, 3}));
    QCOMPARE(codeView()->text(), QString());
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

KODRELL_UI_TEST_MAIN(tst_FollowFile)

#include "tst_followfile.moc"
