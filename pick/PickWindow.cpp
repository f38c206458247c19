#include "PickWindow.h"
#include "ui_PickWindow.h"

#include "ListBox.h"
#include "LiveSearch.h"
#include "CopiedCode.h"
#include "NoteMatcher.h"
#include "NoteSnapshot.h"
#include "RecordFormat.h"
#include "TextBox.h"
#include "TextBridge.h"
#include "TextInputRule.h"
#include "WindowServices.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

using WindowServices::MessageStyle;

namespace {

const QString kProgramName = QStringLiteral("Kodrell");

void tellStoreFailure(const QString &what, const StoreError &error)
{
    WindowServices::beep();
    WindowServices::ask(what + QLatin1Char('\n') + TextBridge::storeErrorText(error), MessageStyle::OkExclamation,
                        kProgramName);
}

// A search through a snapshot of the file of its own, opened for the
// search: the notes as they are when it starts, never one half saved.
NoteSearch::Outcome searchSnapshot(const std::string &path, const NoteMatcher &matcher,
                                   const std::atomic<bool> &cancel, const NoteSearch::FoundBatch &onFound)
{
    NoteSearch::Outcome outcome;
    Cli::NoteSnapshot notes(path);
    if ((outcome.error = notes.open()) || !matcher.canMatch() || notes.count() == 0)
        return outcome;
    std::vector<FoundNote> found;
    outcome.error = notes.forEachBlock(1, notes.count(), [&](int first, std::string_view records) {
        if (cancel.load()) {
            outcome.cancelled = true;
            return false;
        }
        found.clear();
        matcher.matchRecords(records, first, found);
        if (!found.empty())
            onFound(found);
        outcome.recordsSearched = first - 1 + int(records.size() / RecordFormat::kRecordLength);
        return true;
    });
    return outcome;
}

bool movesSelection(int key)
{
    return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown;
}

} // namespace

PickWindow::PickWindow(std::string notesPath, QWidget *parent)
    : QWidget(parent,
              Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowCloseButtonHint)
    , ui(std::make_unique<Ui::PickWindow>())
    , m_path(std::move(notesPath))
{
    // The caption and the size are the window's before it is shown; the
    // controls of PickWindow.ui are made after (makeControls()).
    setWindowTitle(QStringLiteral("快速粘贴"));
    setFixedSize(520, 330);
    // The window manager answers while the window is made.
    WindowServices::askFrameMargins(this);
    // The icon is the application's (WindowServices::setupApplication).

    m_search = new LiveSearch(
        [path = m_path](const NoteMatcher &matcher, const std::atomic<bool> &cancel,
                        const NoteSearch::FoundBatch &onFound) { return searchSnapshot(path, matcher, cancel, onFound); },
        this);
    connect(m_search, &LiveSearch::found, this, &PickWindow::addFound);
    connect(m_search, &LiveSearch::finished, this, &PickWindow::finishSearch);
}

// The box, the label and the list, made once the window is shown (see
// showAtPointer()), before it is first painted and before it handles any
// event from the window system.
void PickWindow::makeControls()
{
    if (m_controlsMade)
        return;
    m_controlsMade = true;
    windowHandle()->removeEventFilter(this);
    ui->setupUi(this);
    setOutsideNames();
    for (QWidget *control : {static_cast<QWidget *>(ui->queryEdit), static_cast<QWidget *>(ui->foundCount),
                             static_cast<QWidget *>(ui->foundList)})
        control->show();
    connect(ui->queryEdit, &TextBox::changed, this, &PickWindow::startSearch);
    connect(ui->foundList, &ListBox::doubleClickedAnywhere, this, &PickWindow::copyChosenNote);
    ui->queryEdit->installEventFilter(this);
    ui->queryEdit->setFocus();
}

PickWindow::~PickWindow() = default;

void PickWindow::setOutsideNames()
{
    WindowServices::setOutsideNames(
        this, "frmPick", {{ui->queryEdit, "txtPick"}, {ui->foundList, "lstPick"}, {ui->foundCount, "lblPick"}});
    ui->queryEdit->setAccessibleName(QStringLiteral("查找内容"));
    ui->foundList->setAccessibleName(QStringLiteral("找到的记录"));
}

bool PickWindow::start()
{
    showAtPointer();
    makeControls();
    auto notes = std::make_unique<Cli::NoteSnapshot>(m_path);
    const StoreError opened = notes->open();
    return listNotes(std::move(notes), opened);
}

// Centred on the screen that holds the pointer, above the other windows,
// with the focus in the box.
//
// The window is shown and asks for the focus before its controls are
// made. Qt's accessibility bridge connects to the session bus (a wait of
// some milliseconds) the first time anything asks about accessibility:
// made before, the list would ask in its constructor, ahead of the map;
// now show() asks, once it has asked the X server to map the window. The
// controls, the box's font with them, are made a millisecond later, or
// before the window's first event from the window system if that comes
// sooner: the X server and the window manager map the window and hand it
// the focus meanwhile (a timer of 0 would run ahead of the events already
// waiting, among them the map that lets Qt hand over the focus), the
// first paint has every control, and keys typed meanwhile go to the box.
void PickWindow::showAtPointer()
{
    // Where there is one screen, the pointer is on it: not asked.
    if (QGuiApplication::screens().size() > 1)
        if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()))
            setScreen(screen);
    WindowServices::centerOnScreen(this);
    show();
    raise();
    activateWindow();
    windowHandle()->installEventFilter(this);
    QTimer::singleShot(1, this, &PickWindow::makeControls);
}

bool PickWindow::listNotes(std::unique_ptr<Cli::NoteSnapshot> notes, const StoreError &opened)
{
    m_notes = std::move(notes);
    if (!opened) {
        // What was typed before the notes were open is being searched.
        if (!ui->queryEdit->text().isEmpty())
            return true;
        // The first rows are read now: a file whose titles cannot be read
        // is told at once.
        m_checkingFirstRows = true;
        listAllTitles();
        if (ui->foundList->count() > 0)
            ui->foundList->itemText(0);
        m_checkingFirstRows = false;
        if (!m_titleReadError)
            return true;
    }
    m_titleReadErrorShown = true; // told here, once
    m_telling = true;
    tellStoreFailure(opened ? QStringLiteral("无法读出记录。") : QStringLiteral("无法读出记录的标题。"),
                     opened ? opened : m_titleReadError);
    m_telling = false;
    m_failed = true;
    close();
    return false;
}

void PickWindow::listNotesOnceShown()
{
    m_notesWaiting = true;
    constexpr int kLongestWaitMs = 100; // where no focus comes
    if (isActiveWindow())
        QTimer::singleShot(0, this, &PickWindow::listWaitingNotes);
    else
        QTimer::singleShot(kLongestWaitMs, this, &PickWindow::listWaitingNotes);
}

void PickWindow::listWaitingNotes()
{
    if (!m_notesWaiting)
        return;
    m_notesWaiting = false;
    makeControls();
    emit settled();
    auto notes = std::make_unique<Cli::NoteSnapshot>(m_path);
    const StoreError opened = notes->open();
    if (!listNotes(std::move(notes), opened))
        emit notesUnreadable();
}

// Every title, in file order, each read only when the list shows it.
void PickWindow::listAllTitles()
{
    m_listingAll = true;
    m_foundNumbers.clear();
    m_foundTitles.clear();
    ui->foundCount->clear();
    ui->foundList->setItemsReadOnDemand(m_notes->count(),
                                        [this](int first, int count) { return readTitleRows(first, count); });
    if (ui->foundList->count() > 0)
        ui->foundList->selectRow(0);
}

// Rows first .. first + count - 1 of the list of every title. Rows that
// cannot be read stay empty, and the user is told once.
QStringList PickWindow::readTitleRows(int first, int count)
{
    QStringList rows;
    rows.reserve(count);
    const StoreError read = m_notes->forEachRecord(first + 1, first + count, [&rows](int n, std::string_view record) {
        const std::string title = RecordFormat::trimSpaces(RecordFormat::decodeField(record.substr(0, RecordFormat::kTitleWidth)));
        rows << foundRowText({n, title, {}});
        return true;
    });
    if (!read)
        return rows;
    if (!m_titleReadError)
        m_titleReadError = read;
    if (!m_checkingFirstRows && !m_titleReadErrorShown) {
        m_titleReadErrorShown = true;
        // Not from inside the painting that asked for the rows.
        QTimer::singleShot(0, this, [this] {
            m_telling = true;
            tellStoreFailure(QStringLiteral("有些记录的标题无法读出，列表中显示为空行。"), m_titleReadError);
            m_telling = false;
            activateWindow();
        });
    }
    return QStringList(count, QString());
}

void PickWindow::startSearch()
{
    const QString text = ui->queryEdit->text();
    m_copyWhenFound = false; // an Enter before was for the text as it was
    m_searching = !text.isEmpty();
    if (text.isEmpty()) {
        m_search->stop();
        if (m_notes)
            listAllTitles();
        return;
    }
    m_listingAll = false;
    ui->foundList->clear();
    m_foundNumbers.clear();
    m_foundTitles.clear();
    ui->foundCount->clear();
    m_search->start(text, false);
}

void PickWindow::addFound(const QStringList &rows, const QVector<int> &numbers, const QStringList &titles)
{
    m_foundNumbers << numbers;
    m_foundTitles << titles;
    ui->foundList->addItems(rows);
    if (ui->foundList->selectedRow() < 0)
        ui->foundList->selectRow(0);
    ui->foundCount->setText(QStringLiteral("找到 %1 条记录").arg(m_foundNumbers.size()));
    if (m_copyWhenFound) {
        m_copyWhenFound = false;
        copyChosenNote();
    }
}

// A failed read keeps what was found before it and is told once.
void PickWindow::finishSearch(const NoteSearch::Outcome &outcome)
{
    m_searching = false;
    if (m_copyWhenFound) { // nothing found: the Enter beeps now
        m_copyWhenFound = false;
        copyChosenNote();
    }
    if (m_foundNumbers.isEmpty())
        ui->foundCount->setText(QStringLiteral("没有找到"));
    if (outcome.error) {
        m_telling = true;
        tellStoreFailure(QStringLiteral("查找时有记录无法读出，列表中只有已经找到的记录。"), outcome.error);
        m_telling = false;
        activateWindow();
    }
}

int PickWindow::recordAt(int row) const
{
    if (m_listingAll)
        return row + 1;
    return row < m_foundNumbers.size() ? m_foundNumbers.at(row) : 0;
}

// Whether the row still shows the note with this (trimmed) title: the
// title the search found in it, or, listing every title, the row itself.
bool PickWindow::rowStillShows(int row, const std::string &title) const
{
    if (m_listingAll)
        return ui->foundList->itemText(row) == foundRowText({0, title, {}});
    return row < m_foundTitles.size() && m_foundTitles.at(row) == QString::fromStdString(title);
}

// Enter typed before the search of what was typed has listed anything
// (typing a few letters and Enter at once) copies the first note it
// finds, once it finds it; a search that finds none beeps.
void PickWindow::chooseNote()
{
    if (m_searching && ui->foundList->selectedRow() < 0) {
        m_copyWhenFound = true;
        return;
    }
    copyChosenNote();
}

// The chosen note is read again from the file as it is now: one changed
// or deleted since it was listed is not copied, and the list is read again.
void PickWindow::copyChosenNote()
{
    const int row = ui->foundList->selectedRow();
    const int n = row < 0 ? 0 : recordAt(row);
    if (n < 1) {
        WindowServices::beep();
        return;
    }
    Cli::NoteSnapshot now(m_path);
    std::string bytes;
    StoreError read = now.open();
    if (!read && n <= now.count())
        read = now.readRecord(n, &bytes);
    m_telling = true;
    if (read) {
        tellStoreFailure(QStringLiteral("无法读取记录 %1。").arg(n), read);
    } else {
        const Note note = RecordFormat::decodeRecord(bytes);
        if (n <= now.count() && rowStillShows(row, RecordFormat::trimSpaces(note.title))) {
            m_telling = false;
            WindowServices::setClipboardText(CopiedCode::fromBody(note.body));
            m_copied = true;
            close();
            return;
        }
        WindowServices::beep();
        WindowServices::ask(QStringLiteral("这条记录刚刚被修改或删除，请重新选择。"), MessageStyle::OkExclamation,
                            kProgramName);
        auto fresh = std::make_unique<Cli::NoteSnapshot>(m_path);
        if (const StoreError reopened = fresh->open()) {
            tellStoreFailure(QStringLiteral("无法重新读出记录。"), reopened);
        } else {
            m_notes = std::move(fresh);
            startSearch();
        }
    }
    m_telling = false;
    activateWindow();
}

// The focus going to another window closes the picker; its own message
// boxes do not.
void PickWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !isVisible())
        return;
    if (isActiveWindow() && m_notesWaiting)
        QTimer::singleShot(0, this, &PickWindow::listWaitingNotes);
    else if (!isActiveWindow() && !m_telling)
        close();
}

void PickWindow::closeEvent(QCloseEvent *event)
{
    m_search->stop();
    event->accept();
    if (m_closed)
        return;
    m_closed = true;
    if (m_copied)
        emit copied();
    else if (!m_failed)
        emit cancelled();
}

// Enter copies, Esc closes, and the keys that move through a list move
// the selection while the typing stays in the box.
bool PickWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == windowHandle()) {
        makeControls();
        return false;
    }
    if (watched != ui->queryEdit || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (!TextInputRule::isPlainKey(key))
        return false;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: chooseNote(); return true;
    case Qt::Key_Escape: close(); return true;
    default: break;
    }
    if (movesSelection(key->key())) {
        QCoreApplication::sendEvent(ui->foundList, event);
        return true;
    }
    return false;
}
