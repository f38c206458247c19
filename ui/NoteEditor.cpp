#include "NoteEditor.h"
#include "ui_NoteEditor.h"

#include "MultiLineTextBox.h"
#include "NoteFile.h"
#include "RecordFormat.h"
#include "StoreError.h"
#include "TextBox.h"
#include "TextBridge.h"
#include "WindowServices.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QPushButton>
#include <QShowEvent>

using WindowServices::MessageAnswer;
using WindowServices::MessageStyle;

namespace {

const QString kAddCaption = QStringLiteral("增加新记录");
const QString kEditCaption = QStringLiteral("修改记录内容");

// The scope index of a scope code, or 0 for a code that is none.
int scopeIndex(const std::string &code)
{
    return code == "1" ? 1 : code == "2" ? 2 : 0;
}

} // namespace

NoteEditor::NoteEditor(NoteFile &notes, Mode mode, int n, const Note &note, const std::string &loaded,
                       QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::NoteEditor>())
    , m_scopes(new QButtonGroup(this))
    , m_notes(notes)
    , m_adding(mode == Mode::Add)
    , m_record(n)
    , m_loaded(loaded)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    setWindowIcon(WindowServices::programIcon());
    setOutsideNames();

    ui->titleEdit->setMaxBytes(RecordFormat::kTitleWidth);
    ui->bodyEdit->setMaxBytes(RecordFormat::kBodyWidth);

    m_scopes->addButton(ui->scopeAnywhere, 0);
    m_scopes->addButton(ui->scopeFormOnly, 1);
    m_scopes->addButton(ui->scopeModuleOnly, 2);

    connect(ui->saveButton, &QPushButton::clicked, this, &NoteEditor::saveNote);
    connect(ui->returnButton, &QPushButton::clicked, this, &NoteEditor::close);
    connect(m_scopes, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            markChanged();
    });
    connect(ui->titleEdit, &TextBox::changed, this, &NoteEditor::markChanged);
    connect(ui->bodyEdit, &MultiLineTextBox::changed, this, &NoteEditor::checkBodyLength);

    fill(note);
}

NoteEditor::~NoteEditor() = default;

void NoteEditor::showEvent(QShowEvent *event)
{
    if (!m_placed) {
        m_placed = true;
        WindowServices::centerOnScreen(this);
    }
    QWidget::showEvent(event);
}

void NoteEditor::setOutsideNames()
{
    WindowServices::setOutsideNames(this, "frmInORedit",
                                    {{ui->titleCaption, "Label1"},
                                     {ui->titleEdit, "txtBT"},
                                     {ui->scopeAnywhere, "OptAll(0)"},
                                     {ui->scopeFormOnly, "OptAll(1)"},
                                     {ui->scopeModuleOnly, "OptAll(2)"},
                                     {ui->bodyCaption, "Label2"},
                                     {ui->bodyEdit, "txtDM"},
                                     {ui->saveButton, "Command1"},
                                     {ui->returnButton, "Command2"}});
    ui->titleEdit->setAccessibleName(QStringLiteral("标题"));
    ui->bodyEdit->setAccessibleName(QStringLiteral("代码或说明"));
}

// Filling the fields runs their change handlers, as typing would; a fresh
// window is unchanged all the same.
void NoteEditor::fill(const Note &note)
{
    if (m_adding) {
        setWindowTitle(kAddCaption);
        ui->titleEdit->setText(QString());
        ui->bodyEdit->setText(QString());
        selectScope(0);
    } else {
        setWindowTitle(kEditCaption);
        ui->titleEdit->setText(TextBridge::trimSpaces(TextBridge::toView(note.title)));
        ui->bodyEdit->setText(TextBridge::trimSpaces(TextBridge::toView(note.body)));
        selectScope(scopeIndex(note.scope));
    }
    m_saved = true;
}

bool NoteEditor::isAdding() const
{
    return m_adding;
}

bool NoteEditor::isSaved() const
{
    return m_saved;
}

// False when the window must stay open: the user cancelled, or a save
// they asked for failed (and what they typed is still there).
bool NoteEditor::confirmClose()
{
    if (m_saved)
        return true;
    WindowServices::beep();
    switch (WindowServices::ask(QStringLiteral("内容已经改变,要保存吗?"), MessageStyle::YesNoCancelQuestion,
                                QStringLiteral("警告"))) {
    case MessageAnswer::Yes: return storeNote();
    case MessageAnswer::Cancel: return false;
    default: return true;
    }
}

void NoteEditor::closeEvent(QCloseEvent *event)
{
    if (!confirmClose()) {
        event->ignore();
        return;
    }
    event->accept();
    emit closed();
}

void NoteEditor::saveNote()
{
    storeNote();
}

Note NoteEditor::enteredNote() const
{
    return {TextBridge::toStore(TextBridge::trimSpaces(ui->titleEdit->text())), std::to_string(selectedScope()),
            TextBridge::toStore(TextBridge::trimSpaces(ui->bodyEdit->text()))};
}

// Stores the fields. On a store failure the user is told, nothing is
// reported and the window stays changed, so nothing typed is lost.
bool NoteEditor::storeNote()
{
    const Note note = enteredNote();
    return m_adding ? appendRecord(note) : overwriteRecord(note);
}

// Another program changed the notes file and the store read it again: the
// window that shows the notes follows, told whether the user knows. Only
// the refusals of a changed or replaced file say that the file was read
// again.
void NoteEditor::tellIfReread(unsigned rereadsBefore, const StoreError &error)
{
    if (m_notes.rereadCount() != rereadsBefore)
        emit notesReread(error.code == StoreErrc::Changed || error.code == StoreErrc::Replaced);
}

// A save that failed after its change was made (the file's name could
// not be looked at afterwards) is shown as made, and told: saving it
// again would store it twice.
bool NoteEditor::overwriteRecord(const Note &note)
{
    const unsigned rereads = m_notes.rereadCount();
    const StoreError error = m_notes.write(m_record, note, m_loaded);
    if (error && !error.changeMade) {
        tellIfReread(rereads, error);
        tellSaveFailure(error);
        return false;
    }
    m_loaded = RecordFormat::encodeRecord(note);
    emit noteSaved(m_record, note);
    tellIfReread(rereads, StoreError{});
    m_saved = true;
    if (error)
        tellSavedUnlooked(error);
    return true;
}

bool NoteEditor::appendRecord(const Note &note)
{
    const unsigned rereads = m_notes.rereadCount();
    const StoreError error = m_notes.append(note);
    if (error && !error.changeMade) {
        tellIfReread(rereads, error);
        tellSaveFailure(error);
        return false;
    }
    m_record = m_notes.lastAppended();
    m_loaded = RecordFormat::encodeRecord(note);
    emit noteAdded(m_record, note);
    tellIfReread(rereads, StoreError{});
    m_saved = true;
    if (error)
        tellSavedUnlooked(error);
    askToAddAnother();
    return true;
}

// Yes empties the fields for the next note; No goes on with the note just
// added, as if it had been opened for editing.
void NoteEditor::askToAddAnother()
{
    if (WindowServices::ask(QStringLiteral("要继续增加记录吗"), MessageStyle::YesNo, QStringLiteral("提示"))
        == MessageAnswer::Yes) {
        ui->titleEdit->setText(QString());
        ui->bodyEdit->setText(QString());
    } else {
        m_adding = false;
    }
}

void NoteEditor::tellSaveFailure(const StoreError &error)
{
    WindowServices::beep();
    QString text = QStringLiteral("记录没有保存，输入的内容仍在窗口中。\n") + TextBridge::storeErrorText(error);
    // Saving the same record again is refused again; an add can simply be
    // saved again.
    if (!m_adding && (error.code == StoreErrc::Changed || error.code == StoreErrc::Replaced))
        text += QStringLiteral("\n可以复制输入的内容，关闭窗口后作为新记录增加。");
    WindowServices::ask(text, MessageStyle::OkExclamation, QStringLiteral("Kodrell"));
}

void NoteEditor::tellSavedUnlooked(const StoreError &error)
{
    WindowServices::beep();
    WindowServices::ask(QStringLiteral("记录已保存，但随后无法查看数据文件。\n") + TextBridge::storeErrorText(error),
                        MessageStyle::OkExclamation, QStringLiteral("Kodrell"));
}

void NoteEditor::selectScope(int index)
{
    if (QAbstractButton *button = m_scopes->button(index))
        button->setChecked(true);
}

int NoteEditor::selectedScope() const
{
    const int checked = m_scopes->checkedId();
    return checked >= 0 ? checked : 0;
}

void NoteEditor::markChanged()
{
    m_saved = false;
}

void NoteEditor::checkBodyLength()
{
    markChanged();
    if (TextBridge::ansiLength(ui->bodyEdit->text()) >= RecordFormat::kBodyWidth) {
        WindowServices::beep();
        WindowServices::ask(QStringLiteral("代码或说明的内内容超出10000字节，可以删除不必要的行或空格，\n"
                                           "或把代码分成多笔记录保存……"),
                            MessageStyle::OkExclamation, QStringLiteral("提示"));
    }
}
