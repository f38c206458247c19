#include "AboutWindow.h"
#include "ui_AboutWindow.h"

#include "MultiLineTextBox.h"
#include "TextBox.h"
#include "TextBridge.h"
#include "WindowServices.h"

#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>

namespace {

const QString kContactAddress = QStringLiteral("kodrell@example.org");

// The help text keeps the file's own line breaks (CR LF); the box shows
// them as line breaks.
QString helpText()
{
    const QString crLf = QStringLiteral("\r\n");
    return QStringLiteral("    欢迎使用这个Kodrell，笔记的记录存放在其目录下的名为“Function.ddt”的文件中。这是一个文本")
        + QStringLiteral("数据库文件（无文件头，每笔记录的长度是10101字节，分别是：标题[100字节]；应用[1字节]"
                         "；代码或说明[10000字节]）。")
        + QStringLiteral(
               "除了自已收集经验外，你还可以把别人收集到的“Function.ddt”追加到你的“Function.ddt”文件中，方法：")
        + crLf + QStringLiteral("先把自己的Function.ddt换名为File1.ddt，别人的Function.ddt换名为File2.ddt，在DOS下用：")
        + crLf + crLf + QStringLiteral("copy file1.ddt/b + file2.ddt/b function.ddt") + crLf + crLf
        + QStringLiteral("这样就得到了集自己和别人经验的function.ddt文件了，再运行本程序看看是否……");
}

bool isEnterKey(const QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Ctrl+Enter is left to the help box, so a line break can still be typed there.
    return enter && !(event->modifiers() & Qt::ControlModifier);
}

} // namespace

AboutWindow::AboutWindow(const QIcon &icon, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::AboutWindow>())
{
    ui->setupUi(this);
    setupWindow();
    setOutsideNames();
    setupControls(icon);
    setupMenu();
}

AboutWindow::~AboutWindow() = default;

void AboutWindow::setupWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
    // A tool window: small caption with a close box only, no task bar entry.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                   | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    WindowServices::centerOnScreen(this);
    // Stays above other programs' windows and appears without taking the
    // activation; the frame keeps the place centring gave it.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
}

void AboutWindow::setOutsideNames()
{
    WindowServices::setOutsideNames(this, "frmAbout",
                                    {{ui->helpView, "Text2"},
                                     {ui->iconFrame, "Label1"},
                                     {ui->iconImage, "Image1"},
                                     {ui->invitationLabel, "Label2"},
                                     {ui->authorLabel, "Label3"},
                                     {ui->mailCaption, "Label4"},
                                     {ui->addressBox, "Text1"},
                                     {ui->okButton, "Command1"}});
    ui->addressBox->setAccessibleName(QStringLiteral("电子邮件地址"));
    ui->helpView->setAccessibleName(QStringLiteral("使用说明"));
    ui->iconImage->setAccessibleName(QStringLiteral("程序图标"));
}

void AboutWindow::setupControls(const QIcon &icon)
{
    QPalette helpPalette = ui->helpView->palette();
    helpPalette.setColor(QPalette::Base, helpPalette.color(QPalette::Button));
    ui->helpView->setPalette(helpPalette);
    ui->helpView->setText(TextBridge::toView(helpText().toStdString()));

    QPalette addressPalette = ui->addressBox->palette();
    addressPalette.setColor(QPalette::Base, addressPalette.color(QPalette::Button));
    addressPalette.setColor(QPalette::Text, QColor(0, 0, 255));
    ui->addressBox->setPalette(addressPalette);
    ui->addressBox->setText(kContactAddress);

    ui->iconImage->setPixmap(icon.pixmap(32, 32));
    ui->okButton->setFocus();

    connect(ui->okButton, &QPushButton::clicked, this, &AboutWindow::close);
    connect(ui->addressBox, &TextBox::changed, this, &AboutWindow::restoreAddress);
    // The address is for copying, not for typing over.
    connect(ui->addressBox, &TextBox::characterTyped, this, [](int &code) { code = 0; });
    connect(ui->addressBox, &TextBox::clicked, this, &AboutWindow::offerAddressCopy);

    // Enter presses the default button from the text boxes as well.
    ui->addressBox->installEventFilter(this);
    ui->helpView->installEventFilter(this);
}

// A hidden popup menu, never in a menu bar.
void AboutWindow::setupMenu()
{
    m_copyMenu = new QMenu(QStringLiteral("abc"), this);
    m_copyMenu->setObjectName(QStringLiteral("abc"));
    QAction *copy = m_copyMenu->addAction(QStringLiteral("复制到剪贴板"));
    copy->setObjectName(QStringLiteral("mnuCP"));
    connect(copy, &QAction::triggered, this, &AboutWindow::copyAddress);
}

void AboutWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    emit closed();
}

bool AboutWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && isEnterKey(static_cast<QKeyEvent *>(event))) {
        ui->okButton->click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void AboutWindow::restoreAddress()
{
    ui->addressBox->setText(kContactAddress);
}

void AboutWindow::offerAddressCopy()
{
    ui->addressBox->setSelection(0, int(ui->addressBox->text().length()));
    m_copyMenu->exec(QCursor::pos());
}

void AboutWindow::copyAddress()
{
    WindowServices::setClipboardText(ui->addressBox->text());
}
