/*
 * Runs a single help window that deletes itself on closing and blocks the main window's input
 * while it is open. Show() creates the instance and runs Form_Load, which centres the window,
 * fills in the help text, shows it topmost and then switches the main window's input off.
 * closeEvent runs Form_Unload, which switches it back on. The two calls must stay paired, or the
 * main window goes on ignoring the user. s_instance is cleared on closing, so the next Show()
 * builds a fresh window.
 */
#include "frmAbout.h"
#include "ui_frmAbout.h"

#include "TextBox.h"
#include "TextBridge.h"
#include "WinServices.h"
#include "frmList.h"

#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>

namespace {

frmAbout *s_instance = nullptr;

const QString kContactAddress = QStringLiteral("kodrell@example.org");

// The help text keeps the file's own line breaks (CR LF); the box shows
// them as line breaks.
QString HelpText()
{
    const QString crLf = QStringLiteral("\r\n");
    return QStringLiteral("    欢迎使用这个Kodrell，笔记的记录存放在其目录下的名为“Function.ddt”的文件中。这是一个文本")
        + QStringLiteral("数据库文件（无文件头，每笔记录的长度是10101字节，分别是：标题[100字节]；应用[1字节]；代码或说明[10000字节]）。")
        + QStringLiteral("除了自已收集经验外，你还可以把别人收集到的“Function.ddt”追加到你的“Function.ddt”文件中，方法：")
        + crLf
        + QStringLiteral("先把自己的Function.ddt换名为File1.ddt，别人的Function.ddt换名为File2.ddt，在DOS下用：")
        + crLf + crLf
        + QStringLiteral("copy file1.ddt/b + file2.ddt/b function.ddt")
        + crLf + crLf
        + QStringLiteral("这样就得到了集自己和别人经验的function.ddt文件了，再运行本程序看看是否……");
}

// Qt reports the main Enter key as Key_Return and the one on the keypad as Key_Enter. Of the
// modifiers just Control is tested, so Shift+Enter counts as a plain Enter.
bool IsEnterKey(const QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Ctrl+Enter is left to the help box, so a line break can still be typed there.
    return enter && !(event->modifiers() & Qt::ControlModifier);
}

} // namespace

frmAbout *frmAbout::Show()
{
    // The pointer is set before Form_Load, so Instance() already finds the window while it loads.
    // A call while the window is open raises it without filling it again.
    if (!s_instance) {
        s_instance = new frmAbout;
        s_instance->Form_Load();
    } else {
        s_instance->show();
        s_instance->raise();
    }
    // The topmost step shows the window without activating it; the show
    // itself then activates it, so that "确定" has the focus and Enter works.
    s_instance->activateWindow();
    return s_instance;
}

frmAbout *frmAbout::Instance()
{
    return s_instance;
}

frmAbout::frmAbout(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::frmAbout)
{
    ui->setupUi(this);
    SetupWindow();
    SetupControls();
    SetupMenu();
}

frmAbout::~frmAbout()
{
    if (s_instance == this)
        s_instance = nullptr;
    delete ui;
}

void frmAbout::SetupWindow()
{
    // Closing deletes the window, so a pointer from Show() or Instance() must not be kept past
    // that.
    setAttribute(Qt::WA_DeleteOnClose);
    // A tool window: small caption with a close box only, no task bar entry.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    WinServices::NameControl(this, QStringLiteral("frmAbout"));
}

void frmAbout::SetupControls()
{
    const struct { QWidget *widget; const char *name; } controls[] = {
        { ui->Text2, "Text2" },   { ui->Label1, "Label1" }, { ui->Image1, "Image1" },
        { ui->Label2, "Label2" }, { ui->Label3, "Label3" }, { ui->Label4, "Label4" },
        { ui->Text1, "Text1" },   { ui->Command1, "Command1" },
    };
    for (const auto &control : controls)
        WinServices::NameControl(control.widget, QString::fromLatin1(control.name));

    ui->Text1->setAccessibleName(QStringLiteral("电子邮件地址"));
    ui->Text2->setAccessibleName(QStringLiteral("使用说明"));
    ui->Image1->setAccessibleName(QStringLiteral("程序图标"));

    // The box takes the button colour as its background; starting from a copy of its palette keeps
    // the other colours.
    QPalette helpPalette = ui->Text2->palette();
    helpPalette.setColor(QPalette::Base, helpPalette.color(QPalette::Button));
    ui->Text2->setPalette(helpPalette);

    QPalette addressPalette = ui->Text1->palette();
    addressPalette.setColor(QPalette::Base, addressPalette.color(QPalette::Button));
    addressPalette.setColor(QPalette::Text, QColor(0, 0, 255));
    ui->Text1->setPalette(addressPalette);
    // Filled before Change is connected below, so this first fill does not run Text1_Change.
    ui->Text1->SetText(kContactAddress);

    ui->Command1->setFocus();

    connect(ui->Command1, &QPushButton::clicked, this, &frmAbout::Command1_Click);
    connect(ui->Text1, &TextBox::Change, this, &frmAbout::Text1_Change);
    connect(ui->Text1, &TextBox::KeyPress, this, &frmAbout::Text1_KeyPress);
    connect(ui->Text1, &TextBox::Click, this, &frmAbout::Text1_Click);

    // Enter presses the default button from the text boxes as well.
    ui->Text1->installEventFilter(this);
    ui->Text2->installEventFilter(this);
}

void frmAbout::SetupMenu()
{
    // The window is the menu's parent and deletes it. No menu bar holds it; Text1_Click pops it
    // up.
    abc = new QMenu(QStringLiteral("abc"), this);
    abc->setObjectName(QStringLiteral("abc"));
    mnuCP = abc->addAction(QStringLiteral("复制到剪贴板"));
    mnuCP->setObjectName(QStringLiteral("mnuCP"));
    connect(mnuCP, &QAction::triggered, this, &frmAbout::mnuCP_Click);
}

void frmAbout::ShowTopmost()
{
    // Stays above other programs' windows and appears without taking the
    // activation; the frame keeps the place centring gave it.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Changing a window flag hides a window that is already visible, so show() has to come after
    // it.
    show();
}

void frmAbout::Form_Load()
{
    WinServices::CenterOnScreen(this);
    ui->Text2->SetText(TextBridge::ToView(HelpText().toStdString()));
    ShowTopmost();
    ui->Image1->setPixmap(frmList::instance()->windowIcon().pixmap(32, 32));
    frmList::instance()->SetInputEnabled(false);
}

void frmAbout::Form_Unload()
{
    frmList::instance()->SetInputEnabled(true);
}

void frmAbout::closeEvent(QCloseEvent *event)
{
    Form_Unload();
    event->accept();
    // Deletion on close waits for the event loop. Clearing the pointer now keeps a Show() in the
    // meantime from raising a window that is about to go.
    if (s_instance == this)
        s_instance = nullptr;
}

bool frmAbout::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && IsEnterKey(static_cast<QKeyEvent *>(event))) {
        // The click closes the window through Command1_Click. Returning true keeps the key from
        // the text box.
        ui->Command1->click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void frmAbout::Command1_Click()
{
    close();
}

void frmAbout::Text1_Change()
{
    // Puts the fixed text back after a change, including one made without typing, such as a paste.
    ui->Text1->SetText(kContactAddress);
}

void frmAbout::Text1_KeyPress(int &keyAscii)
{
    // The zero goes back to the sender through the reference, in place of the typed character.
    keyAscii = 0;
}

void frmAbout::Text1_Click()
{
    ui->Text1->SetSelection(0, ui->Text1->Text().length());
    // Blocks until the menu is dismissed; mnuCP_Click runs inside this call if its entry is
    // chosen.
    abc->exec(QCursor::pos());
}

void frmAbout::mnuCP_Click()
{
    WinServices::SetClipboardText(ui->Text1->Text());
}
