#include "FindWindow.h"
#include "ui_FindWindow.h"

#include "ListBox.h"
#include "NoteFile.h"
#include "NoteMatcher.h"
#include "NoteSearch.h"
#include "TextBox.h"
#include "TextBridge.h"
#include "WindowServices.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QStringList>

using WindowServices::MessageStyle;

namespace {

QString rowText(const FoundNote &found)
{
    QString title = TextBridge::toView(found.title);
    if (title.isEmpty())
        title = QStringLiteral("(无标题)");
    if (found.line.empty())
        return title;
    return title + QStringLiteral("  —  ") + TextBridge::toView(found.line);
}

bool isPlainKey(const QKeyEvent *event)
{
    return (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool isEnterKey(const QKeyEvent *event)
{
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isPlainKey(event);
}

} // namespace

FindWindow::FindWindow(const NoteFile &notes, QWidget *owner)
    : QWidget(owner)
    , ui(std::make_unique<Ui::FindWindow>())
    , m_path(notes.path())
    , m_cancel(std::make_shared<std::atomic<bool>>(false))
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    // A window of its own, kept above its owner by the window system.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    setWindowIcon(WindowServices::programIcon());
    setOutsideNames();
    m_workers.setMaxThreadCount(1);

    connect(ui->findEdit, &TextBox::changed, this, &FindWindow::startSearch);
    connect(ui->caseCheck, &QCheckBox::toggled, this, &FindWindow::startSearch);
    // As in the main window's list, a double click shows the selected row.
    connect(ui->foundList, &ListBox::doubleClickedAnywhere, this, [this] { showNoteAt(ui->foundList->selectedRow()); });
    connect(ui->showButton, &QPushButton::clicked, this, &FindWindow::showChosenNote);
    connect(ui->closeButton, &QPushButton::clicked, this, &FindWindow::close);
    ui->findEdit->installEventFilter(this);

    WindowServices::centerOnScreen(this);
    ui->findEdit->setFocus();
}

FindWindow::~FindWindow()
{
    stopSearch();
    m_workers.waitForDone();
}

void FindWindow::setOutsideNames()
{
    WindowServices::setOutsideNames(this, "frmFind",
                                    {{ui->findCaption, "Label1"},
                                     {ui->findEdit, "txtFind"},
                                     {ui->caseCheck, "chkCase"},
                                     {ui->foundList, "lstFound"},
                                     {ui->foundCount, "lblFound"},
                                     {ui->showButton, "cmdShow"},
                                     {ui->closeButton, "cmdClose"}});
    ui->findEdit->setAccessibleName(QStringLiteral("查找内容"));
    ui->foundList->setAccessibleName(QStringLiteral("找到的记录"));
}

// Whatever the stopped search still reports carries an old number and is
// dropped; the flag makes its worker stop reading.
void FindWindow::stopSearch()
{
    m_cancel->store(true);
    ++m_generation;
}

void FindWindow::startSearch()
{
    stopSearch();
    ui->foundList->clear();
    m_foundNumbers.clear();
    ui->foundCount->clear();
    const QString text = ui->findEdit->text();
    if (text.isEmpty())
        return;

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancel = cancel;
    const int generation = m_generation;
    const std::string query = TextBridge::toStore(text);
    const bool caseSensitive = ui->caseCheck->isChecked();
    const std::string path = m_path;
    // The worker reaches the window only through queued calls, which the
    // window outlives: its destructor waits for the worker.
    m_workers.start([this, query, caseSensitive, path, cancel, generation] {
        if (cancel->load())
            return;
        const NoteMatcher matcher(query, caseSensitive);
        const NoteSearch::Outcome outcome =
            NoteSearch::searchFile(path, matcher, *cancel, [this, generation](const std::vector<FoundNote> &batch) {
                QMetaObject::invokeMethod(
                    this, [this, generation, batch] { addFound(generation, batch); }, Qt::QueuedConnection);
            });
        QMetaObject::invokeMethod(
            this, [this, generation, outcome] { finishSearch(generation, outcome); }, Qt::QueuedConnection);
    });
}

void FindWindow::addFound(int generation, const std::vector<FoundNote> &batch)
{
    if (generation != m_generation)
        return;
    QStringList rows;
    rows.reserve(qsizetype(batch.size()));
    for (const FoundNote &found : batch) {
        rows << rowText(found);
        m_foundNumbers << found.number;
    }
    ui->foundList->addItems(rows);
    showFoundCount(false);
}

// A failed read keeps what was found before it and is told once.
void FindWindow::finishSearch(int generation, const NoteSearch::Outcome &outcome)
{
    if (generation != m_generation || outcome.cancelled)
        return;
    showFoundCount(true);
    if (outcome.error) {
        WindowServices::beep();
        WindowServices::ask(QStringLiteral("查找时有记录无法读出，列表中只有已经找到的记录。\n")
                                + TextBridge::storeErrorText(outcome.error),
                            MessageStyle::OkExclamation, QStringLiteral("Kodrell"));
    }
}

// While a search is under way the label counts what it has found so far;
// "没有找到" is said only once it has ended.
void FindWindow::showFoundCount(bool finished)
{
    const int found = int(m_foundNumbers.size());
    if (found > 0)
        ui->foundCount->setText(QStringLiteral("找到 %1 条记录").arg(found));
    else if (finished)
        ui->foundCount->setText(QStringLiteral("没有找到"));
}

// The selected row, or the first one when none is selected.
void FindWindow::showChosenNote()
{
    showNoteAt(qMax(ui->foundList->selectedRow(), 0));
}

void FindWindow::showNoteAt(int row)
{
    if (row < 0 || row >= m_foundNumbers.size())
        return;
    const int n = m_foundNumbers.at(row);
    if (close())
        emit noteChosen(n);
}

void FindWindow::moveIntoList()
{
    if (ui->foundList->count() == 0)
        return;
    if (ui->foundList->selectedRow() < 0)
        ui->foundList->selectRow(0);
    ui->foundList->setFocus();
}

void FindWindow::closeEvent(QCloseEvent *event)
{
    stopSearch();
    event->accept();
    emit closed();
}

// Enter shows the chosen note and Esc closes the window, from whichever
// control has the focus (those that take neither key pass it here).
void FindWindow::keyPressEvent(QKeyEvent *event)
{
    if (isEnterKey(event)) {
        ui->showButton->click();
        return;
    }
    if (event->key() == Qt::Key_Escape && isPlainKey(event)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool FindWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->findEdit && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down && isPlainKey(static_cast<QKeyEvent *>(event))) {
        moveIntoList();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
