#include "FindWindow.h"
#include "TextInputRule.h"
#include "ui_FindWindow.h"

#include "ListBox.h"
#include "LiveSearch.h"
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

bool isEnterKey(const QKeyEvent *event)
{
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && TextInputRule::isPlainKey(event);
}

} // namespace

FindWindow::FindWindow(const NoteFile &notes, QWidget *owner)
    : QWidget(owner)
    , ui(std::make_unique<Ui::FindWindow>())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    // A window of its own, kept above its owner by the window system.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    setWindowIcon(WindowServices::programIcon());
    setOutsideNames();
    // The worker searches the file through a descriptor of its own.
    m_search = new LiveSearch(
        [path = notes.path()](const NoteMatcher &matcher, const std::atomic<bool> &cancel,
                              const NoteSearch::FoundBatch &onFound) {
            return NoteSearch::searchFile(path, matcher, cancel, onFound);
        },
        this);
    connect(m_search, &LiveSearch::found, this, &FindWindow::addFound);
    connect(m_search, &LiveSearch::finished, this, &FindWindow::finishSearch);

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

// The search, a child of the window, stops and waits for its worker.
FindWindow::~FindWindow() = default;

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

void FindWindow::startSearch()
{
    ui->foundList->clear();
    m_foundNumbers.clear();
    m_foundTitles.clear();
    ui->foundCount->clear();
    m_search->start(ui->findEdit->text(), ui->caseCheck->isChecked());
}

void FindWindow::addFound(const QStringList &rows, const QVector<int> &numbers, const QStringList &titles)
{
    m_foundNumbers << numbers;
    m_foundTitles << titles;
    ui->foundList->addItems(rows);
    showFoundCount(false);
}

// A failed read keeps what was found before it and is told once.
void FindWindow::finishSearch(const NoteSearch::Outcome &outcome)
{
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
    const QString title = m_foundTitles.value(row);
    if (close())
        emit noteChosen(n, title);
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
    m_search->stop();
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
    if (event->key() == Qt::Key_Escape && TextInputRule::isPlainKey(event)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool FindWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->findEdit && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down
        && TextInputRule::isPlainKey(static_cast<QKeyEvent *>(event))) {
        moveIntoList();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
