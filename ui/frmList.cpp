/*
 * Runs the main window: a list of record titles, a read-only view of one record, and the commands
 * on it. Show() loads the window once, opening the data file behind a splash and reading the first
 * titles; if that fails the window is discarded and Show() returns false. A double click reads a
 * record into Module1::Rec and makes it current through Module1::RecNo, which editing and deleting
 * then use. The record buttons are enabled only while the view shows that record. Other windows
 * switch input off here instead of being modal, and an application-wide event filter enforces it.
 */
#include "frmList.h"
#include "ui_frmList.h"

#include "ListBox.h"
#include "Module1.h"
#include "RecordFormat.h"
#include "TextBox.h"
#include "TextBridge.h"
#include "WinServices.h"
#include "frmAbout.h"
#include "frmInORedit.h"
#include "frmlogo.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWindow>

using WinServices::MsgBox;

namespace {

frmList *s_instance = nullptr;

const QString kProgramName = QStringLiteral("Kodrell");

// Trims the stored bytes before converting them, so the padding of a fixed-width field never
// reaches the screen. Titles and record text both come through here.
QString viewText(const std::string &field)
{
    return TextBridge::ToView(RecordFormat::trimSpaces(field));
}

void tellStoreFailure(const QString &what, const Module1::StoreError &error)
{
    QString text = TextBridge::StoreErrorText(error);
    // An empty `what` leaves the store's own message alone, without a blank first line.
    if (!what.isEmpty())
        text = what + QLatin1Char('\n') + text;
    MsgBox(text, WinServices::vbOKExclamation, kProgramName);
}

// Lists what counts as user input for eventFilter. Paint, timer and close events are not in it, so
// a blocked window still repaints, and closing is decided in closeEvent.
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
    case QEvent::HoverLeave:
        return true;
    default:
        return false;
    }
}

} // namespace

frmList::frmList(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
    , ui(new Ui::frmList)
{
    ui->setupUi(this);
    setFixedSize(size());
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(WinServices::ProgramIcon());
    nameControls();

    QPalette listColours = ui->List1->palette();
    listColours.setColor(QPalette::Base, QColor(192, 192, 255));
    ui->List1->setPalette(listColours);

    QPalette viewColours = ui->Text1->palette();
    viewColours.setColor(QPalette::Base, viewColours.color(QPalette::Button));
    ui->Text1->setPalette(viewColours);
    // Without wrapping, each line of a record's code stays on one line, and long ones are reached
    // with the scroll bar below.
    ui->Text1->setLineWrapMode(QPlainTextEdit::NoWrap);
    ui->Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ui->Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ui->Text1->SetMaxBytes(RecordFormat::kBodyWidth);

    connect(ui->List1, &ListBox::Click, this, &frmList::List1_Click);
    connect(ui->List1, &ListBox::DblClick, this, &frmList::List1_DblClick);
    connect(ui->Text1, &MultiLineTextBox::KeyPress, this, &frmList::Text1_KeyPress);
    connect(ui->Command1, &QPushButton::clicked, this, &frmList::Command1_Click);
    connect(ui->Command2, &QPushButton::clicked, this, &frmList::Command2_Click);
    connect(ui->Command3, &QPushButton::clicked, this, &frmList::Command3_Click);
    connect(ui->Command4, &QPushButton::clicked, this, &frmList::Command4_Click);
    connect(ui->Command5, &QPushButton::clicked, this, &frmList::Command5_Click);

    ui->List1->setFocus();
    // Installed on the application, the filter sees events for every object in it, so it has to
    // pick out this window's own. Qt removes it when the window is destroyed.
    qApp->installEventFilter(this);
}

frmList::~frmList()
{
    if (s_instance == this)
        s_instance = nullptr;
    delete ui;
}

void frmList::nameControls()
{
    WinServices::NameControl(this, QStringLiteral("frmList"));
    const std::pair<QWidget *, const char *> controls[] = {
        {ui->List1, "List1"},       {ui->Text1, "Text1"},       {ui->Command1, "Command1"},
        {ui->Command2, "Command2"}, {ui->Command3, "Command3"}, {ui->Label1, "Label1"},
        {ui->Label2, "Label2"},     {ui->lblApp, "lblApp"},     {ui->Command4, "Command4"},
        {ui->Command5, "Command5"}, {ui->Label3, "Label3"},
    };
    for (const auto &[widget, name] : controls)
        WinServices::NameControl(widget, QString::fromLatin1(name));
    // Only the controls without a caption of their own get a name.
    ui->List1->setAccessibleName(QStringLiteral("标题列表"));
    ui->Text1->setAccessibleName(QStringLiteral("代码或说明"));
}

frmList *frmList::instance()
{
    // Creates the window on first use but does not load it; the file is opened by Show(). A call
    // after closing would create a new, unloaded window, so code that may run then can ask
    // IsLoaded() first.
    if (!s_instance)
        s_instance = new frmList;
    return s_instance;
}

bool frmList::IsLoaded()
{
    // True as soon as the object exists, even before Show() has opened the file.
    return s_instance != nullptr;
}

bool frmList::Show()
{
    if (!m_loaded) {
        // Set before loading, because Form_Load shows messages and handles events; a Show() called
        // from there must not start a second load.
        m_loaded = true;
        Form_Load();
        if (m_loadFailed) {
            // The object is still running this method, so it is deleted later from the event loop.
            // Clearing the pointer first lets instance() start afresh.
            s_instance = nullptr;
            deleteLater();
            return false;
        }
    }
    show();
    return true;
}

void frmList::Form_Load()
{
    frmlogo::Show();
    Fshow();
    if (m_loadFailed)
        return;
    WinServices::CenterOnScreen(this);
}

void frmList::Fshow()
{
    const Module1::StoreError opened = Module1::Fopen();
    // The file did not open, so there is nothing to close; the splash is the one thing to take
    // down.
    if (opened) {
        tellStoreFailure(QString(), opened);
        m_loadFailed = true;
        frmlogo::Unload();
        return;
    }
    if (Module1::RestoredFromScratch) {
        MsgBox(QStringLiteral("上次删除记录时程序中断，已从“Fdele.tmp”恢复了全部记录到数据文件“%1”。")
                   .arg(QString::fromStdString(Module1::DataFile)),
               WinServices::vbOKExclamation, kProgramName);
    }
    if (Module1::ReadOnly) {
        // Read-only is reported but does not stop the load. Adding is switched off here for good,
        // while editing and deleting are held back by showRecordButtons.
        tellStoreFailure(QString(), {Module1::StoreErrc::ReadOnly, 0, Module1::DataFile, {}});
        ui->Command2->setEnabled(false);
    }

    if (Module1::RecCount >= 1) {
        ui->List1->Clear();
        if (!fillTitles()) {
            // The window will not be shown, so closeEvent never gets to close the file; it is
            // closed here.
            Module1::Fclose();
            m_loadFailed = true;
        }
    } else {
        WinServices::Beep();
        MsgBox(QStringLiteral("没有记录"), WinServices::vbOKExclamation, QStringLiteral("空数据库"));
    }
    frmlogo::Unload();
}

// The list reads its titles from the file when it shows them, a block at
// a time, so that a large file opens as fast as a small one. The first
// block is read here, behind the splash: a file whose titles cannot be read
// is known before the window opens.
bool frmList::fillTitles()
{
    m_titleReadError = Module1::StoreError{};
    m_titleReadErrorShown = false;
    // The list gets a row count and a function to call for blocks of rows, and holds on to `this`.
    // The titles are fetched later through readTitles.
    ui->List1->SetItemsReadOnDemand(Module1::RecCount, [this](int first, int count) {
        return readTitles(first, count);
    });
    WinServices::DoEvents();
    // Asking for row 0 makes the list fetch its first block. The result is not needed; a failure
    // shows up in m_titleReadError.
    ui->List1->List(0);
    if (m_titleReadError) {
        tellStoreFailure(QStringLiteral("无法读出记录的标题，程序将退出。"), m_titleReadError);
        ui->List1->Clear();
        return false;
    }
    return true;
}

// Titles of the list rows first .. first + count - 1. A block that cannot be
// read shows empty titles, and the user is told once.
QStringList frmList::readTitles(int first, int count)
{
    QStringList titles;
    titles.reserve(count);
    // Rows count from 0 and records from 1, with both ends included: first 100 and count 50 ask
    // for records 101 to 150.
    const Module1::StoreError read = Module1::ReadTitles(
        first + 1, first + count, [&titles](int, const std::string &title) { titles.append(viewText(title)); });
    if (read) {
        // Titles read before the failure are thrown away too, so the list gets exactly `count`
        // rows and none of them shifts.
        titles = QStringList(count, QString());
        // The first error is kept, and later ones do not replace it.
        if (!m_titleReadError)
            m_titleReadError = read;
        // While the window is loading it is not visible, and fillTitles reports the error itself.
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

void frmList::Fdele()
{
    // The number is copied because it is needed on both sides of the event processing below. Out
    // of range, including 0 when no record was hit, nothing is deleted.
    const int recNo = Module1::RecNo;
    if (recNo < 1 || recNo > Module1::RecCount)
        return;
    SetInputEnabled(false);
    const QString caption = windowTitle();
    setWindowTitle(QStringLiteral("正在删除记录(%1)，请稍候……").arg(recNo));
    // The copy takes a while on a large file: let the window system show
    // the caption first. Input stays blocked while the window is disabled.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    const Module1::StoreError deleted = Module1::DeleteRec(recNo);
    if (!deleted) {
        // Only a successful deletion touches the list. RecNo keeps its value but no longer means
        // the deleted record, so the view is cleared and its buttons go off with it.
        ui->List1->RemoveItem(recNo - 1);
        ClearRecordView();
    }
    SetInputEnabled(true);
    setWindowTitle(caption);
    if (deleted)
        tellStoreFailure(QStringLiteral("记录 %1 没有删除，数据文件保持原样。").arg(recNo), deleted);
}

// Empties the view and disables edit, delete and copy together, so no command can act on a record
// the user does not see. RecNo itself is not reset.
void frmList::ClearRecordView()
{
    ui->Text1->SetText(QString());
    ui->Command1->setEnabled(false);
    ui->Command3->setEnabled(false);
    ui->Command4->setEnabled(false);
}

void frmList::showRecordButtons()
{
    // Copying stays available for a read-only file because it writes nothing to it.
    const bool writable = !Module1::ReadOnly;
    ui->Command1->setEnabled(writable);
    ui->Command3->setEnabled(writable);
    ui->Command4->setEnabled(true);
}

void frmList::List1_Click()
{
    // A single click only selects a title. The old record is taken off the view, and a double
    // click is needed to load the new one.
    ClearRecordView();
}

void frmList::List1_DblClick()
{
    const std::int16_t shownBefore = Module1::RecNo;
    // ListIndex() counts from 0, so row 4 becomes record 5; -1 for no row becomes 0 and fails the
    // range test below.
    Module1::RecNo = std::int16_t(ui->List1->ListIndex() + 1);
    if (Module1::RecNo > Module1::RecCount || Module1::RecNo < 1) {
        // No record was hit: keep the record commands off that number.
        if (ui->Command1->isEnabled() || ui->Command3->isEnabled() || ui->Command4->isEnabled())
            ClearRecordView();
        return;
    }

    const Module1::StoreError read = Module1::ReadRec(Module1::RecNo);
    if (read) {
        // The view still shows the record it showed, so the commands
        // must go on acting on that one.
        const int failed = Module1::RecNo;
        // The failed number was saved for the message first. Without this step, edit or delete
        // would hit the record that could not be read while the view shows another.
        Module1::RecNo = shownBefore;
        tellStoreFailure(QStringLiteral("无法读取记录 %1。").arg(failed), read);
        return;
    }

    ui->Text1->SetText(viewText(Module1::Rec.DM));
    if (const auto label = RecordFormat::scopeLabel(Module1::Rec.App))
        ui->lblApp->setText(QString::fromStdString(*label));
    showRecordButtons();
    // Position and total: record 5 of 12 is shown as "5/12".
    ui->Label3->setText(QStringLiteral("%1/%2").arg(Module1::RecNo).arg(Module1::RecCount));
}

void frmList::Text1_KeyPress(int &keyAscii)
{
    // Zeroing the character through the reference keeps typing out of the view, whose text
    // frmInORedit later takes as the record's content.
    keyAscii = 0;
}

void frmList::Command1_Click()
{
    // Must come before Show(), since Form_Load reads it to choose between editing and adding.
    // Command2_Click sets the opposite for the same reason.
    Module1::AddMode = false;
    frmInORedit::Show();
}

void frmList::Command2_Click()
{
    Module1::AddMode = true;
    frmInORedit::Show();
}

void frmList::Command3_Click()
{
    WinServices::Beep();
    const int answer = MsgBox(QStringLiteral("删除记录：%1；吗？(不可恢复)").arg(Module1::RecNo),
                              WinServices::vbOKCancelQuestion, QStringLiteral("严重警告"));
    if (answer == WinServices::vbOK)
        Fdele();
}

void frmList::Command4_Click()
{
    WinServices::SetClipboardText(TextBridge::trimSpaces(ui->Text1->Text()));
}

void frmList::Command5_Click()
{
    frmAbout::Show();
}

void frmList::Form_Unload()
{
    Module1::Fclose();
}

void frmList::closeEvent(QCloseEvent *event)
{
    // While another window or a deletion holds the input off, closing is refused, so the data file
    // is not closed under it.
    if (!m_inputEnabled) {
        event->ignore();
        return;
    }
    Form_Unload();
    if (s_instance == this)
        s_instance = nullptr;
    event->accept();
}

void frmList::SetInputEnabled(bool enabled)
{
    // A plain flag, not a counter: the last call wins. Two holders at once would not work, as the
    // first to finish would release the window for both.
    m_inputEnabled = enabled;
}

bool frmList::InputEnabled() const
{
    return m_inputEnabled;
}

// Input from the window system reaches the window's QWindow first, where
// stopping it also keeps a click from moving the focus; input sent to a
// widget directly is stopped at the widget.
bool frmList::eventFilter(QObject *watched, QEvent *event)
{
    if (m_inputEnabled || !isInputEvent(event->type()))
        return QWidget::eventFilter(watched, event);
    // windowHandle() is null until the window has a native window, so it is checked before the
    // comparison.
    if (windowHandle() && watched == static_cast<QObject *>(windowHandle()))
        return true;
    // window() gives the top-level window a widget belongs to. The About and edit windows are
    // windows of their own, so their input passes.
    if (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this)
        return true;
    return QWidget::eventFilter(watched, event);
}

// These hand out controls the window owns, which frmInORedit uses to bring the list, view and
// scope label into step. The pointers end with the window and must not be kept.
ListBox *frmList::List1() const { return ui->List1; }
MultiLineTextBox *frmList::Text1() const { return ui->Text1; }
QLabel *frmList::lblApp() const { return ui->lblApp; }
QLabel *frmList::Label3() const { return ui->Label3; }
QPushButton *frmList::Command1() const { return ui->Command1; }
QPushButton *frmList::Command2() const { return ui->Command2; }
QPushButton *frmList::Command3() const { return ui->Command3; }
QPushButton *frmList::Command4() const { return ui->Command4; }
QPushButton *frmList::Command5() const { return ui->Command5; }
