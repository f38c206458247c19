#include "WindowServices.h"

#include "X11Window.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMargins>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QTranslator>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

// Resources live in a static library: pull them in explicitly.
static void initResources()
{
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(resources);
        done = true;
    }
}

namespace WindowServices {

namespace {

// The windows are plain QWidgets, which screen readers would take for
// fillers; they are frames.
QAccessibleInterface *accessibleWindow(const QString &className, QObject *object)
{
    Q_UNUSED(className);
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (!widget->isWindow() || !widget->objectName().startsWith(QLatin1String("frm")))
        return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Window);
}

int g_beepCount = 0;

} // namespace

int beepCount()
{
    return g_beepCount;
}

namespace {

struct BoxLayout {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
    QMessageBox::StandardButton escapeButton; // NoButton: only the buttons answer
    QMessageBox::Icon icon;
};

BoxLayout layoutForStyle(MessageStyle style)
{
    switch (style) {
    case MessageStyle::YesNo:
        return {QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::NoButton, QMessageBox::NoIcon};
    case MessageStyle::OkCancelQuestion:
        return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Question};
    case MessageStyle::YesNoCancelQuestion:
        return {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes, QMessageBox::Cancel,
                QMessageBox::Question};
    case MessageStyle::OkExclamation: break;
    }
    return {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Warning};
}

MessageAnswer answerOf(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Ok: return MessageAnswer::Ok;
    case QMessageBox::Yes: return MessageAnswer::Yes;
    case QMessageBox::No: return MessageAnswer::No;
    default: return MessageAnswer::Cancel;
    }
}

void setChineseCaptions(QMessageBox &box)
{
    const struct {
        QMessageBox::StandardButton button;
        const char *caption;
    } captions[] = {
        {QMessageBox::Ok, "确定"},
        {QMessageBox::Cancel, "取消"},
        {QMessageBox::Yes, "是(&Y)"},
        {QMessageBox::No, "否(&N)"},
    };
    for (const auto &c : captions) {
        if (QAbstractButton *b = box.button(c.button))
            b->setText(QString::fromUtf8(c.caption));
    }
}

// A short prompt makes a narrow box whose title bar would cut its title
// off; keep the box wide enough for the title and the frame's buttons.
void keepTitleVisible(QMessageBox &box, const QString &title)
{
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    constexpr int kFrameButtonsWidth = 100;
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int width = QFontMetrics(titleFont).horizontalAdvance(title) + kFrameButtonsWidth;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

// Keeps Esc and the close box from answering a box without a Cancel
// button: QMessageBox would take them as its No button.
class OnlyButtonsAnswer : public QObject
{
public:
    explicit OnlyButtonsAnswer(QMessageBox *box)
        : QObject(box)
        , m_box(box)
    {
        box->installEventFilter(this);
    }

    // Only the event types are looked at first: the filter also sees the
    // events of the box's own destruction.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_box || !(isClose(event) || isEscape(event)) || m_box->clickedButton())
            return false;
        event->ignore();
        return true;
    }

private:
    static bool isClose(const QEvent *event) { return event->type() == QEvent::Close; }
    static bool isEscape(const QEvent *event)
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<const QKeyEvent *>(event);
        return key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier;
    }

private:
    QMessageBox *m_box;
};

} // namespace

MessageAnswer ask(const QString &prompt, MessageStyle style, const QString &title)
{
    const BoxLayout layout = layoutForStyle(style);
    QMessageBox box(layout.icon, title, prompt, layout.buttons, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MsgBox"));
    box.setDefaultButton(layout.defaultButton);
    if (layout.escapeButton != QMessageBox::NoButton)
        box.setEscapeButton(layout.escapeButton);
    else
        new OnlyButtonsAnswer(&box);
    setChineseCaptions(box);
    keepTitleVisible(box, title);
    box.exec();
    return answerOf(box.standardButton(box.clickedButton()));
}

void beep()
{
    ++g_beepCount;
    QApplication::beep();
}

void setClipboardText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

void askFrameMargins(QWidget *window)
{
    X11Window::askFrameMargins(window);
}

// The outer frame is centred. Before the first show its size is not known
// yet; the window manager is asked for it, so that the window appears in
// its place at once, without moving once framed.
void centerOnScreen(QWidget *window)
{
    if (window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QMargins margins = window->frameGeometry().size() != window->size()
        ? QMargins(window->geometry().x() - window->frameGeometry().x(),
                   window->geometry().y() - window->frameGeometry().y(),
                   window->frameGeometry().right() - window->geometry().right(),
                   window->frameGeometry().bottom() - window->geometry().bottom())
        : X11Window::frameMarginsBeforeShow(window).value_or(QMargins());
    // Computed on twips in single precision, as the layout is given in twips.
    const QRect area = screen->geometry();
    const QSize frame = window->size().grownBy(margins);
    const float left = (float(area.width() * kTwipsPerPixel) - float(frame.width() * kTwipsPerPixel)) / 2.0f;
    const float top = (float(area.height() * kTwipsPerPixel) - float(frame.height() * kTwipsPerPixel)) / 2.0f;
    const QPoint frameTopLeft(area.x() + qRound(left / kTwipsPerPixel), area.y() + qRound(top / kTwipsPerPixel));
    if (!window->testAttribute(Qt::WA_WState_Created)) {
        window->move(frameTopLeft); // before the window exists, a move places its frame
        return;
    }
    // Once it exists a move places the client area, past the frame Qt knows of.
    const QPoint knownFrame = window->geometry().topLeft() - window->pos();
    window->move(frameTopLeft + QPoint(margins.left(), margins.top()) - knownFrame);
}

void markTransientForOwner(QWidget *window)
{
    QWidget *owner = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    if (owner && window->isWindow() && owner->windowHandle())
        X11Window::setTransientFor(window, owner);
}

void processPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QIcon programIcon()
{
    initResources();
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/kodrell-%1.png").arg(size), QSize(size, size));
    return icon;
}

void setOutsideName(QWidget *widget, const QString &name)
{
    widget->setObjectName(name);
    widget->setAccessibleDescription(name);
}

void setOutsideNames(QWidget *window, const char *windowName, std::initializer_list<OutsideName> controls)
{
    setOutsideName(window, QString::fromLatin1(windowName));
    for (const OutsideName &control : controls)
        setOutsideName(control.widget, QString::fromLatin1(control.name));
}

void setupApplication(QApplication &app, ApplicationIcon icon)
{
    // Labels are 13 pixels high; at 11 pixels this font's line is 13 pixels
    // and every caption fits its box.
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    app.setFont(font);

    // Chinese texts for the standard context menus of the text boxes.
    auto *translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(translator);
    else
        delete translator;

    if (icon == ApplicationIcon::SetNow)
        app.setWindowIcon(programIcon());
    // Lets the desktop match the windows with the installed desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("kodrell"));
    QAccessible::installFactory(accessibleWindow);
}

ConnectingToDisplay::ConnectingToDisplay(const char *line, int exitCode)
    : m_line(line)
    , m_exitCode(exitCode)
{
    s_current = this;
    m_previous = qInstallMessageHandler(&hold);
}

ConnectingToDisplay::~ConnectingToDisplay()
{
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
    for (const auto &[type, text] : std::as_const(m_held))
        m_previous(type, QMessageLogContext(), text);
}

void ConnectingToDisplay::hold(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg) {
        std::fputs(s_current->m_line, stderr);
        std::_Exit(s_current->m_exitCode);
    }
    s_current->m_held.append({type, text});
}

} // namespace WindowServices
