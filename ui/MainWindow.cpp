#include "MainWindow.h"

#include "CopiedCode.h"
#include "ui_MainWindow.h"

#include "AboutWindow.h"
#include "FileOps.h"
#include "FindWindow.h"
#include "ListBox.h"
#include "MultiLineTextBox.h"
#include "NoteFile.h"
#include "RecordFormat.h"
#include "Splash.h"
#include "TextBridge.h"
#include "WindowServices.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QTimer>
#include <QWindow>

using WindowServices::MessageAnswer;
using WindowServices::MessageStyle;

namespace {

const QString kProgramName = QStringLiteral("Kodrell");

// Changes come in bursts (a sync tool writes, renames and sets times): the
// list is read again once they have settled, well within a second.
constexpr int kFollowDelayMs = 250;

void tellStoreFailure(const QString &what, const StoreError &error)
{
    QString text = TextBridge::storeErrorText(error);
    if (!what.isEmpty())
        text = what + QLatin1Char('\n') + text;
    WindowServices::ask(text, MessageStyle::OkExclamation, kProgramName);
}

bool isInputEvent(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave: return true;
    default: return false;
    }
}

} // namespace

MainWindow::MainWindow(NoteFile &notes, QWidget *parent)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , ui(std::make_unique<Ui::MainWindow>())
    , m_notes(notes)
{
    ui->setupUi(this);
    setFixedSize(size());
    setWindowIcon(WindowServices::programIcon());
    setOutsideNames();

    QPalette listColours = ui->titleList->palette();
    listColours.setColor(QPalette::Base, QColor(192, 192, 255));
    ui->titleList->setPalette(listColours);

    QPalette viewColours = ui->codeView->palette();
    viewColours.setColor(QPalette::Base, viewColours.color(QPalette::Button));
    ui->codeView->setPalette(viewColours);
    ui->codeView->setLineWrapMode(QPlainTextEdit::NoWrap);
    ui->codeView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ui->codeView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ui->codeView->setMaxBytes(RecordFormat::kBodyWidth);

    connect(ui->titleList, &ListBox::selectedRowChanged, this, &MainWindow::clearShownNote);
    connect(ui->titleList, &ListBox::doubleClickedAnywhere, this, &MainWindow::showSelectedNote);
    // The code view is for reading and copying: typed characters are dropped.
    connect(ui->codeView, &MultiLineTextBox::characterTyped, this, [](int &code) { code = 0; });
    connect(ui->editButton, &QPushButton::clicked, this, &MainWindow::editShownNote);
    connect(ui->addButton, &QPushButton::clicked, this, &MainWindow::addNotes);
    connect(ui->deleteButton, &QPushButton::clicked, this, &MainWindow::deleteShownNote);
    connect(ui->copyButton, &QPushButton::clicked, this, &MainWindow::copyShownCode);
    connect(ui->aboutButton, &QPushButton::clicked, this, &MainWindow::showAbout);
    setupFindCommand();

    m_followTimer.setSingleShot(true);
    m_followTimer.setInterval(kFollowDelayMs);
    connect(&m_followTimer, &QTimer::timeout, this, &MainWindow::followNotesFile);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, &m_followTimer, qOverload<>(&QTimer::start));
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_followTimer, qOverload<>(&QTimer::start));

    ui->titleList->setFocus();
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow() = default;

void MainWindow::setOutsideNames()
{
    WindowServices::setOutsideNames(this, "frmList",
                                    {{ui->titleList, "List1"},
                                     {ui->codeView, "Text1"},
                                     {ui->editButton, "Command1"},
                                     {ui->addButton, "Command2"},
                                     {ui->deleteButton, "Command3"},
                                     {ui->titlesCaption, "Label1"},
                                     {ui->codeCaption, "Label2"},
                                     {ui->scopeLabel, "lblApp"},
                                     {ui->copyButton, "Command4"},
                                     {ui->aboutButton, "Command5"},
                                     {ui->positionLabel, "Label3"}});
    // Only the controls without a caption of their own get a name.
    ui->titleList->setAccessibleName(QStringLiteral("标题列表"));
    ui->codeView->setAccessibleName(QStringLiteral("代码或说明"));
}

// Ctrl+F anywhere in the window, and the one item of the title list's
// context menu.
void MainWindow::setupFindCommand()
{
    auto *find = new QAction(QStringLiteral("查找(&F)…"), this);
    find->setObjectName(QStringLiteral("mnuFind"));
    find->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    find->setShortcutVisibleInContextMenu(true);
    // Queued: a menu that closes after its item was chosen would take the
    // activation back from the new window.
    connect(find, &QAction::triggered, this, &MainWindow::findNotes, Qt::QueuedConnection);
    addAction(find);

    m_titleMenu = new QMenu(this);
    m_titleMenu->setObjectName(QStringLiteral("mnuTitles"));
    m_titleMenu->addAction(find);
    ui->titleList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->titleList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { m_titleMenu->popup(ui->titleList->viewport()->mapToGlobal(at)); });
}

bool MainWindow::start()
{
    setInputEnabled(false);
    // The splash is transient for this window, which must have a window in
    // the window system for that, though it is not shown yet.
    createWinId();
    bool opened = false;
    {
        Splash splash(windowIcon(), this);
        splash.show();
        opened = openNotes();
    }
    setInputEnabled(true);
    if (!opened)
        return false;
    m_rereadsShown = m_notes.rereadCount();
    watchNotesFile();
    WindowServices::centerOnScreen(this);
    show();
    return true;
}

bool MainWindow::openNotes()
{
    if (const StoreError opened = m_notes.open()) {
        tellStoreFailure(QString(), opened);
        return false;
    }
    if (m_notes.restoredFromScratch()) {
        const std::string scratch = m_notes.scratchPath();
        WindowServices::ask(QStringLiteral("上次删除记录时程序中断，已从“%1”恢复了全部记录到数据文件“%2”。")
                                .arg(QString::fromStdString(scratch.substr(scratch.rfind('/') + 1)),
                                     QString::fromStdString(m_notes.path())),
                            MessageStyle::OkExclamation, kProgramName);
    }
    tellWhatTheOpenLeftAlone();
    if (m_notes.isReadOnly()) {
        tellStoreFailure(QString(), {StoreErrc::ReadOnly, 0, m_notes.path(), {}});
        ui->addButton->setEnabled(false);
    }

    if (m_notes.count() < 1) {
        WindowServices::beep();
        WindowServices::ask(QStringLiteral("没有记录"), MessageStyle::OkExclamation, QStringLiteral("空数据库"));
        return true;
    }
    ui->titleList->clear();
    if (!fillTitles()) {
        m_notes.close();
        return false;
    }
    return true;
}

// What the open found beside the notes and did not touch, said once.
void MainWindow::tellWhatTheOpenLeftAlone()
{
    const auto tell = [](const QString &text) { WindowServices::ask(text, MessageStyle::OkExclamation, kProgramName); };
    if (m_notes.otherNames() > 0 && !m_notes.isReadOnly()) {
        tell(QStringLiteral("数据文件“%1”还有 %2 个其他名字（硬链接）。删除记录时会写出一个新文件，"
                            "删除后的记录只保存在这个名字下，其他名字仍保留删除前的内容。")
                 .arg(QString::fromStdString(m_notes.realPath()))
                 .arg(m_notes.otherNames()));
    }
    if (!m_notes.staleJournal().empty()) {
        tell(QStringLiteral("“%1”是上次中断的保存留下的记录，但它与现在的数据文件“%2”不符，"
                            "所以没有用它修复数据文件，数据文件保持原样。这个记录已保留，可以查看后自行删除。")
                 .arg(QString::fromStdString(m_notes.staleJournal()), QString::fromStdString(m_notes.realPath())));
    }
    for (const std::string &leftover : m_notes.untrustedLeftovers()) {
        tell(QStringLiteral("文件“%1”不是你自己的普通文件（可能是链接或别人的文件），"
                            "Kodrell 没有读取、恢复或删除它。请检查这个文件夹。")
                 .arg(QString::fromStdString(leftover)));
    }
}

// The list reads its titles from the file when it shows them, a block at
// a time, so that a large file opens as fast as a small one. The first
// block is read here, behind the splash: a file whose titles cannot be read
// is known before the window opens.
bool MainWindow::fillTitles()
{
    listTitles();
    WindowServices::processPendingEvents();
    ui->titleList->itemText(0);
    if (m_titleReadError) {
        tellStoreFailure(QStringLiteral("无法读出记录的标题，程序将退出。"), m_titleReadError);
        ui->titleList->clear();
        return false;
    }
    return true;
}

// The list holds a row for each record, its title read when it is shown.
void MainWindow::listTitles()
{
    m_titleReadError = StoreError{};
    m_titleReadErrorShown = false;
    if (m_notes.count() < 1)
        ui->titleList->clear();
    else
        ui->titleList->setItemsReadOnDemand(m_notes.count(),
                                            [this](int first, int count) { return readTitles(first, count); });
}

// Titles of the list rows first .. first + count - 1. A block that cannot be
// read shows empty titles, and the user is told once.
QStringList MainWindow::readTitles(int first, int count)
{
    QStringList titles;
    titles.reserve(count);
    const StoreError read = m_notes.readTitles(
        first + 1, first + count, [&titles](int, const std::string &title) { titles.append(TextBridge::fieldToView(title)); });
    if (read) {
        titles = QStringList(count, QString());
        if (!m_titleReadError)
            m_titleReadError = read;
        if (isVisible() && !m_titleReadErrorShown) {
            m_titleReadErrorShown = true;
            // Not from inside the painting that asked for the titles.
            QTimer::singleShot(0, this, [this] {
                tellStoreFailure(QStringLiteral("有些记录的标题无法读出，列表中显示为空行。"), m_titleReadError);
            });
        }
    }
    return titles;
}

int MainWindow::currentRecord() const
{
    return m_currentRecord;
}

void MainWindow::showSelectedNote()
{
    const int shownBefore = m_currentRecord;
    m_currentRecord = ui->titleList->selectedRow() + 1;
    if (m_currentRecord > m_notes.count() || m_currentRecord < 1) {
        // No record was hit: keep the record commands off that number.
        if (ui->editButton->isEnabled() || ui->deleteButton->isEnabled() || ui->copyButton->isEnabled())
            clearShownNote();
        return;
    }

    std::string bytes;
    if (const StoreError read = m_notes.readRecordBytes(m_currentRecord, &bytes)) {
        // The view still shows the record it showed, so the commands
        // must go on acting on that one.
        const int failed = m_currentRecord;
        m_currentRecord = shownBefore;
        tellStoreFailure(QStringLiteral("无法读取记录 %1。").arg(failed), read);
        return;
    }
    showRecordBytes(std::move(bytes));
}

// The view shows the current record, whose bytes are `bytes`.
void MainWindow::showRecordBytes(std::string bytes)
{
    const Note note = RecordFormat::decodeRecord(bytes);
    m_shownRecord = std::move(bytes);

    ui->codeView->setText(TextBridge::fieldToView(note.body));
    showScope(note.scope);
    showRecordButtons();
    ui->positionLabel->setText(QStringLiteral("%1/%2").arg(m_currentRecord).arg(m_notes.count()));
}

// A scope code without a label leaves the label as it was.
void MainWindow::showScope(const std::string &code)
{
    if (const auto label = RecordFormat::scopeLabel(code)) {
        ui->scopeLabel->setText(QString::fromStdString(*label));
        m_shownScope = code;
    }
}

void MainWindow::clearShownNote()
{
    m_shownRecord.clear();
    ui->codeView->setText(QString());
    ui->editButton->setEnabled(false);
    ui->deleteButton->setEnabled(false);
    ui->copyButton->setEnabled(false);
}

void MainWindow::showRecordButtons()
{
    const bool writable = !m_notes.isReadOnly();
    ui->editButton->setEnabled(writable);
    ui->deleteButton->setEnabled(writable);
    ui->copyButton->setEnabled(true);
}

// The note as the window shows it: the title in the list, the scope the
// label names (the first one when it names none) and the code view's text.
Note MainWindow::shownNote() const
{
    return {TextBridge::toStore(ui->titleList->itemText(m_currentRecord - 1)), m_shownScope,
            TextBridge::toStore(ui->codeView->text())};
}

void MainWindow::editShownNote()
{
    openEditor(NoteEditor::Mode::Edit);
}

void MainWindow::addNotes()
{
    openEditor(NoteEditor::Mode::Add);
}

void MainWindow::openEditor(NoteEditor::Mode mode)
{
    if (!m_editor) {
        setInputEnabled(false);
        const bool adding = mode == NoteEditor::Mode::Add;
        m_editor = new NoteEditor(m_notes, mode, adding ? 0 : m_currentRecord, adding ? Note{} : shownNote(),
                                  adding ? std::string() : m_shownRecord, this);
        connect(m_editor, &NoteEditor::noteSaved, this, &MainWindow::showSavedNote);
        connect(m_editor, &NoteEditor::noteAdded, this, &MainWindow::showAddedNote);
        connect(m_editor, &NoteEditor::notesReread, this, &MainWindow::reloadAfterOwnChange);
        connect(m_editor, &NoteEditor::closed, this, [this] { setInputEnabled(true); });
    }
    m_editor->show();
    WindowServices::markTransientForOwner(m_editor);
    m_editor->raise();
    m_editor->activateWindow();
}

void MainWindow::showSavedNote(int n, const Note &note)
{
    m_shownRecord = RecordFormat::encodeRecord(note);
    ui->codeView->setText(TextBridge::toView(note.body));
    ui->titleList->setItemText(n - 1, TextBridge::toView(note.title));
    showScope(note.scope);
}

// The code view no longer shows the current record: it is emptied and no
// command on a record is offered.
void MainWindow::showAddedNote(int n, const Note &note)
{
    m_currentRecord = n;
    clearShownNote();
    ui->titleList->addItem(TextBridge::toView(note.title));
    showScope(note.scope);
}

void MainWindow::deleteShownNote()
{
    WindowServices::beep();
    const MessageAnswer answer =
        WindowServices::ask(QStringLiteral("删除记录：%1；吗？(不可恢复)").arg(m_currentRecord),
                            MessageStyle::OkCancelQuestion, QStringLiteral("严重警告"));
    if (answer == MessageAnswer::Ok)
        deleteNote(m_currentRecord);
}

void MainWindow::deleteNote(int n)
{
    if (n < 1 || n > m_notes.count())
        return;
    setInputEnabled(false);
    const QString caption = windowTitle();
    setWindowTitle(QStringLiteral("正在删除记录(%1)，请稍候……").arg(n));
    // The copy takes a while on a large file: let the window system show
    // the caption first. Input stays blocked while the window is disabled.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    const StoreError deleted = m_notes.remove(n, m_shownRecord);
    const bool reread = m_notes.rereadCount() != m_rereadsShown;
    // A file that came out of the swap and could not go back, or a folder
    // that could not be flushed after it: the copy, without record n, is
    // the notes file all the same.
    const bool copyInPlace = !deleted || deleted.changeMade;
    if (copyInPlace) {
        // Closing the replaced file frees its space on disk, which for a
        // large file takes about as long as the copy did: on a thread of
        // its own, while the window goes on.
        m_notes.releaseReplacedFile();
        ui->titleList->removeItem(n - 1);
        clearShownNote();
    }
    if (reread)
        reloadNotes();
    setInputEnabled(true);
    setWindowTitle(caption);
    if (deleted.code == StoreErrc::OtherFileAside)
        tellStoreFailure(QStringLiteral("删除记录 %1 时出错。").arg(n), deleted);
    else if (deleted.changeMade && deleted.code == StoreErrc::ReadFailed)
        tellStoreFailure(QStringLiteral("记录 %1 已删除，但随后无法查看数据文件。").arg(n), deleted);
    else if (deleted.changeMade)
        tellStoreFailure(QStringLiteral("记录 %1 已删除，但这个改动没能确实写到磁盘上，断电或死机后可能丢失。").arg(n),
                         deleted);
    else if (deleted)
        tellStoreFailure(QStringLiteral("记录 %1 没有删除，数据文件保持原样。").arg(n), deleted);
    else if (reread)
        tellNotesReread();
}

void MainWindow::copyShownCode()
{
    WindowServices::setClipboardText(CopiedCode::fromShownText(ui->codeView->text()));
}

void MainWindow::showAbout()
{
    if (m_about) {
        m_about->show();
        m_about->raise();
    } else {
        m_about = new AboutWindow(windowIcon(), this);
        connect(m_about, &AboutWindow::closed, this, [this] { setInputEnabled(true); });
        // Shown without taking the activation, then disables this window.
        m_about->show();
        setInputEnabled(false);
    }
    // The show itself does not activate the window; this does, so that
    // "确定" has the focus and Enter works.
    m_about->activateWindow();
}

// The find window is owned by this one, so that the window system keeps
// it above; while it is open this window takes no input.
void MainWindow::findNotes()
{
    if (!m_inputEnabled)
        return;
    m_find = new FindWindow(m_notes, this);
    connect(m_find, &FindWindow::noteChosen, this, &MainWindow::showFoundNote);
    connect(m_find, &FindWindow::closed, this, [this] {
        m_find = nullptr;
        setInputEnabled(true);
        activateWindow();
    });
    setInputEnabled(false);
    m_find->show();
    WindowServices::markTransientForOwner(m_find);
    m_find->activateWindow();
}

// The selection change comes first, then the double-click steps, as when
// the title is double-clicked.
void MainWindow::showNote(int n)
{
    ui->titleList->selectRow(n - 1);
    ui->titleList->setFocus();
    showSelectedNote();
}

// Another program may have changed the file since the search read it: the
// list follows the file the name holds now, and the record number is taken
// only while the record holds the note found. A record that cannot be read
// is told as a double click on it tells it.
void MainWindow::showFoundNote(int n, const QString &title)
{
    followWhatIsThere();
    std::string bytes;
    if (n >= 1 && n <= m_notes.count()) {
        if (const StoreError read = m_notes.readRecordBytes(n, &bytes)) {
            tellStoreFailure(QStringLiteral("无法读取记录 %1。").arg(n), read);
            return;
        }
        if (RecordFormat::trimSpaces(RecordFormat::decodeRecord(bytes).title)
            == RecordFormat::trimSpaces(title.toStdString())) {
            ui->titleList->selectRow(n - 1);
            ui->titleList->setFocus();
            m_currentRecord = n;
            showRecordBytes(std::move(bytes));
            return;
        }
    }
    clearShownNote();
    WindowServices::beep();
    WindowServices::ask(QStringLiteral("找到的记录已被其他程序改动或移走，没有显示。列表中是数据文件现在的内容，请重新查找。"),
                        MessageStyle::OkExclamation, kProgramName);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_inputEnabled) {
        event->ignore();
        return;
    }
    m_notes.close();
    event->accept();
}

void MainWindow::setInputEnabled(bool enabled)
{
    m_inputEnabled = enabled;
}

// The notes file and its folder: a change where the file lies shows on the
// file, a file renamed over it on the folder. A link is watched at both
// ends. The watch on a file stays with the file it found, so it is set
// afresh after each look.
void MainWindow::watchNotesFile()
{
    if (!m_watcher.files().isEmpty())
        m_watcher.removePaths(m_watcher.files());
    QStringList paths = {QString::fromStdString(m_notes.path()),
                         QString::fromStdString(FileOps::directoryOf(m_notes.realPath())),
                         QString::fromStdString(FileOps::directoryOf(m_notes.path()))};
    paths.removeDuplicates();
    for (const QString &path : paths)
        if (!m_watcher.files().contains(path) && !m_watcher.directories().contains(path))
            m_watcher.addPath(path);
}

// No other window open, no command under way, no message waiting for an
// answer.
bool MainWindow::isIdle() const
{
    return m_inputEnabled && !QApplication::activeModalWidget() && !QApplication::activePopupWidget();
}

// A look put off comes again one interval later, until the window is idle:
// however the other window, the command or the message ended.
void MainWindow::followNotesFile()
{
    if (!m_notes.isOpen())
        return;
    if (!isIdle()) {
        m_followTimer.start();
        return;
    }
    followWhatIsThere();
    watchNotesFile();
}

// A file that cannot be looked at now is left as shown: the next change
// looks again and tells the user what went wrong. While no file is under
// the name (a tool that removes the old file before it renames the new
// one in), the look changes nothing and creates nothing: only a change
// does that.
void MainWindow::followWhatIsThere()
{
    const StoreError followed = m_notes.followChanges();
    if (m_notes.rereadCount() != m_rereadsShown)
        reloadNotes();
    tellFollowFailure(followed);
}

// The file under the name could not be read (another Kodrell holds it, it
// may not be opened, a read failed): the list still shows what was read
// before, and every change is refused until a look works. The user hears
// of it once, until a look works again.
void MainWindow::tellFollowFailure(const StoreError &error)
{
    if (!error) {
        m_followFailureTold = false;
        return;
    }
    if (m_followFailureTold)
        return;
    m_followFailureTold = true;
    WindowServices::beep();
    tellStoreFailure(QStringLiteral("Kodrell 无法重新读入数据文件“%1”，列表中仍是之前读入的内容，可能已不是文件现在的样子。"
                                    "在能重新读入之前，增加、修改和删除都不会进行。")
                         .arg(QString::fromStdString(m_notes.path())),
                     error);
}

// The list shows the notes file as the store holds it now. The shown note
// stays when its record still holds the bytes shown; otherwise the view is
// emptied as a click elsewhere in the list empties it.
void MainWindow::reloadNotes()
{
    m_rereadsShown = m_notes.rereadCount();
    const int shown = m_shownRecord.empty() ? 0 : m_currentRecord;
    std::string held;
    const bool keep = shown >= 1 && shown <= m_notes.count() && !m_notes.readRecordBytes(shown, &held)
        && held == m_shownRecord;
    listTitles();
    ui->addButton->setEnabled(!m_notes.isReadOnly());
    if (keep) {
        ui->titleList->selectRow(shown - 1);
        showSelectedNote();
    } else {
        clearShownNote();
    }
}

void MainWindow::tellNotesReread()
{
    WindowServices::ask(QStringLiteral("数据文件“%1”已被其他程序改动，Kodrell 已重新读入。")
                            .arg(QString::fromStdString(m_notes.path())),
                        MessageStyle::OkExclamation, kProgramName);
}

// A save of the add/edit window met a file another program had changed:
// the list follows, and the user hears of it once.
void MainWindow::reloadAfterOwnChange(bool told)
{
    reloadNotes();
    if (!told)
        tellNotesReread();
}

bool MainWindow::isInputEnabled() const
{
    return m_inputEnabled;
}

// Input from the window system reaches the window's QWindow first, where
// stopping it also keeps a click from moving the focus; input sent to a
// widget directly is stopped at the widget.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (m_inputEnabled || !isInputEvent(event->type()))
        return QWidget::eventFilter(watched, event);
    if (windowHandle() && watched == static_cast<QObject *>(windowHandle()))
        return true;
    if (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this)
        return true;
    return QWidget::eventFilter(watched, event);
}
