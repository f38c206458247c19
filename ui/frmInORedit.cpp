/*
 * Edits one record, new or existing, in a single window that blocks the main window's input while
 * it is open. Module1::AddMode decides both how Form_Load fills the fields and whether saveRecord
 * appends a record or overwrites number RecNo, so callers set it before Show(). Saving puts the
 * fields into the shared Module1::Rec, writes that, and only after success updates the main
 * window's list and view. The change handlers clear m_saved, and Form_Unload reads it to decide
 * whether closing must ask first.
 */
#include "frmInORedit.h"
#include "ui_frmInORedit.h"

#include "ListBox.h"
#include "Module1.h"
#include "RecordFormat.h"
#include "TextBox.h"
#include "TextBridge.h"
#include "WinServices.h"
#include "frmList.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

using WinServices::MsgBox;

namespace {

frmInORedit *s_instance = nullptr;

// The widths of the title and code fields of a record in the file.
constexpr int kTitleBytes = RecordFormat::kTitleWidth;
constexpr int kCodeBytes = RecordFormat::kBodyWidth;

const QString kAddCaption = QStringLiteral("增加新记录");
const QString kEditCaption = QStringLiteral("修改记录内容");

// The number goes in as text because that is the form the record's App field has. A scope without
// a label gives an empty string.
QString scopeLabel(int scope)
{
    const auto label = RecordFormat::scopeLabel(std::to_string(scope));
    return label ? QString::fromStdString(*label) : QString();
}

// The scope index a scope label starts with, or 0 when it starts with none.
int scopeOfLabel(const QString &label)
{
    if (label.isEmpty())
        return 0;
    const int digit = label.at(0).digitValue();
    // digitValue() gives -1 for a character that is no digit, but also accepts digits outside
    // ASCII, which the 0x80 test turns away. A label starting with "2" gives 2; one starting with
    // "7", a letter or a full-width "２" gives 0.
    return digit >= 0 && digit <= 2 && label.at(0) < QLatin1Char(0x80) ? digit : 0;
}

} // namespace

frmInORedit *frmInORedit::Show()
{
    // Form_Load runs just for a new instance. If the window is already open it is only brought
    // forward, and a changed AddMode does not refill its fields.
    if (!s_instance) {
        s_instance = new frmInORedit;
        s_instance->Form_Load();
    }
    s_instance->show();
    s_instance->raise();
    s_instance->activateWindow();
    return s_instance;
}

frmInORedit *frmInORedit::Instance()
{
    return s_instance;
}

frmInORedit::frmInORedit(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::frmInORedit)
    , m_OptAll(new QButtonGroup(this))
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    setWindowIcon(WinServices::ProgramIcon());

    WinServices::NameControl(this, QStringLiteral("frmInORedit"));
    WinServices::NameControl(ui->Label1, QStringLiteral("Label1"));
    WinServices::NameControl(ui->txtBT, QStringLiteral("txtBT"));
    WinServices::NameControl(ui->OptAll_0, QStringLiteral("OptAll(0)"));
    WinServices::NameControl(ui->OptAll_1, QStringLiteral("OptAll(1)"));
    WinServices::NameControl(ui->OptAll_2, QStringLiteral("OptAll(2)"));
    WinServices::NameControl(ui->Label2, QStringLiteral("Label2"));
    WinServices::NameControl(ui->txtDM, QStringLiteral("txtDM"));
    WinServices::NameControl(ui->Command1, QStringLiteral("Command1"));
    WinServices::NameControl(ui->Command2, QStringLiteral("Command2"));
    ui->txtBT->setAccessibleName(QStringLiteral("标题"));
    ui->txtDM->setAccessibleName(QStringLiteral("代码或说明"));

    ui->txtBT->SetMaxBytes(kTitleBytes);
    ui->txtDM->SetMaxBytes(kCodeBytes);

    // The button ids are the scope numbers themselves, so checkedId() can be stored as the scope
    // without a lookup.
    m_OptAll->addButton(ui->OptAll_0, 0);
    m_OptAll->addButton(ui->OptAll_1, 1);
    m_OptAll->addButton(ui->OptAll_2, 2);

    connect(ui->Command1, &QPushButton::clicked, this, &frmInORedit::Command1_Click);
    connect(ui->Command2, &QPushButton::clicked, this, &frmInORedit::Command2_Click);
    // Moving the choice from one button to another toggles both, one off and one on. Only the one
    // switched on is passed on, so a move counts as one click.
    connect(m_OptAll, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            OptAll_Click(id);
    });
    connect(ui->txtBT, &TextBox::Change, this, &frmInORedit::txtBT_Change);
    connect(ui->txtDM, &MultiLineTextBox::Change, this, &frmInORedit::txtdm_Change);
}

frmInORedit::~frmInORedit()
{
    // closeEvent has normally cleared the pointer by now, and it may already belong to a newer
    // window; the comparison keeps that one from being forgotten.
    if (s_instance == this)
        s_instance = nullptr;
    delete ui;
}

bool frmInORedit::Saved() const
{
    return m_saved;
}

void frmInORedit::Form_Load()
{
    WinServices::CenterOnScreen(this);
    frmList *main = frmList::instance();
    main->SetInputEnabled(false);

    if (Module1::AddMode) {
        setWindowTitle(kAddCaption);
        ui->txtBT->SetText(QString());
        ui->txtDM->SetText(QString());
        selectScope(0);
    } else {
        setWindowTitle(kEditCaption);
        // The fields are filled from what the main window shows, not read from the file again, so
        // its view must be showing record RecNo. Records count from 1 and list rows from 0: record
        // 5 is row 4.
        ui->txtBT->SetText(TextBridge::trimSpaces(main->List1()->List(Module1::RecNo - 1)));
        ui->txtDM->SetText(TextBridge::trimSpaces(main->Text1()->Text()));
        selectScope(scopeOfLabel(main->lblApp()->text()));
    }
    // Filling the fields ran the change handlers; a fresh window is unchanged.
    m_saved = true;
}

void frmInORedit::Form_Unload(int &cancel)
{
    if (!m_saved) {
        WinServices::Beep();
        switch (MsgBox(QStringLiteral("内容已经改变,要保存吗?"), WinServices::vbYesNoCancelQuestion,
                       QStringLiteral("警告"))) {
        case WinServices::vbYes:
            // A failed save keeps the window open with what was typed.
            if (!saveRecord()) {
                cancel = 1;
                return;
            }
            break;
        case WinServices::vbCancel:
            cancel = 1;
            return;
        // The answer No lands here: the changes are dropped and the window closes.
        default:
            break;
        }
    }
    // Reached only when the window really closes. The cancelled paths return earlier and leave the
    // main window blocked, since this window stays open.
    frmList::instance()->SetInputEnabled(true);
}

void frmInORedit::closeEvent(QCloseEvent *event)
{
    int cancel = 0;
    Form_Unload(cancel);
    if (cancel) {
        event->ignore();
        return;
    }
    event->accept();
    // The next Show loads a fresh window, even before this one is deleted.
    if (s_instance == this)
        s_instance = nullptr;
}

void frmInORedit::Fsave()
{
    saveRecord();
}

// Stores the fields and brings the main window into step. On a store
// failure the user is told, the main window is left as it was and the
// window stays changed, so nothing typed is lost.
bool frmInORedit::saveRecord()
{
    const int scope = selectedScope();
    const QString title = TextBridge::trimSpaces(ui->txtBT->Text());
    const QString code = TextBridge::trimSpaces(ui->txtDM->Text());
    // WriteRec and AppendRec are given no field values, so Rec must be complete before either is
    // called. It is overwritten even if the store then fails.
    Module1::Rec.BT = TextBridge::ToStore(title);
    Module1::Rec.App = std::to_string(scope);
    Module1::Rec.DM = TextBridge::ToStore(code);

    frmList *main = frmList::instance();
    if (!Module1::AddMode) {
        // The error converts to true when the write failed. Nothing in the main window has been
        // touched at this point, so it still agrees with the file.
        if (const Module1::StoreError error = Module1::WriteRec(Module1::RecNo)) {
            tellSaveFailure(error);
            return false;
        }
        // The view, the list row and the scope label get the trimmed text that was stored, so no
        // second read of the record is needed.
        main->Text1()->SetText(code);
        main->List1()->SetList(Module1::RecNo - 1, title);
        main->lblApp()->setText(scopeLabel(scope));
        m_saved = true;
        return true;
    }

    if (const Module1::StoreError error = Module1::AppendRec()) {
        tellSaveFailure(error);
        return false;
    }
    // The code view no longer shows the current record: it is emptied and
    // no command on a record is offered.
    main->ClearRecordView();
    // The new title goes to the end of the list as the record went to the end of the file, which
    // keeps row n standing for record n + 1.
    main->List1()->AddItem(title);
    main->lblApp()->setText(scopeLabel(scope));
    m_saved = true;

    if (MsgBox(QStringLiteral("要继续增加记录吗"), WinServices::vbYesNo, QStringLiteral("提示"))
        == WinServices::vbYes) {
        ui->txtBT->SetText(QString());
        ui->txtDM->SetText(QString());
    } else {
        Module1::AddMode = false;
    }
    return true;
}

void frmInORedit::tellSaveFailure(const StoreError &error)
{
    WinServices::Beep();
    MsgBox(QStringLiteral("记录没有保存，输入的内容仍在窗口中。\n") + TextBridge::StoreErrorText(error),
           WinServices::vbOKExclamation, QStringLiteral("Kodrell"));
}

void frmInORedit::selectScope(int index)
{
    // button() gives null for an id outside 0 to 2, and the choice then stays as it was. Checking
    // a button that was off also runs OptAll_Click and marks the window changed.
    if (QAbstractButton *button = m_OptAll->button(index))
        button->setChecked(true);
}

int frmInORedit::selectedScope() const
{
    const int checked = m_OptAll->checkedId();
    // checkedId() is -1 when no button is checked; that is stored as scope 0.
    return checked >= 0 ? checked : 0;
}

void frmInORedit::Command1_Click()
{
    Fsave();
}

void frmInORedit::Command2_Click()
{
    // Goes through closeEvent, so unsaved changes are asked about here just as with the caption's
    // close box.
    close();
}

void frmInORedit::OptAll_Click(int index)
{
    Q_UNUSED(index);
    m_saved = false;
}

void frmInORedit::txtBT_Change()
{
    m_saved = false;
}

void frmInORedit::txtdm_Change()
{
    m_saved = false;
    // Counts bytes in the stored encoding, not characters. The box has the same number as its
    // limit, so the test is for reaching it, not for passing it.
    if (TextBridge::ansiLength(ui->txtDM->Text()) >= kCodeBytes) {
        WinServices::Beep();
        MsgBox(QStringLiteral("代码或说明的内内容超出10000字节，可以删除不必要的行或空格，\n"
                              "或把代码分成多笔记录保存……"),
               WinServices::vbOKExclamation, QStringLiteral("提示"));
    }
}
