#include "WindowServices.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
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
#include <QThread>
#include <QTranslator>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <xcb/xcb.h>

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

namespace {

xcb_connection_t *x11Connection()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr; // none on other platforms
}

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The values of a 32-bit property, empty when the window has none of that type.
std::vector<uint32_t> property32(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 1024), nullptr);
    std::vector<uint32_t> values;
    if (reply && reply->type == type && reply->format == 32) {
        const auto *data = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// Whether a window manager runs that answers _NET_REQUEST_FRAME_EXTENTS.
bool answersFrameRequests(xcb_connection_t *connection)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const std::vector<uint32_t> supported =
        property32(connection, root, internAtom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM);
    return std::find(supported.begin(), supported.end(), internAtom(connection, "_NET_REQUEST_FRAME_EXTENTS"))
        != supported.end();
}

// Asks the window manager for the frame it will draw around a window not
// shown yet; it answers in the window's _NET_FRAME_EXTENTS.
void requestFrameExtents(xcb_connection_t *connection, xcb_window_t window)
{
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = internAtom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);
}

// The frame the window manager will draw around a window not shown yet,
// as it answers the request (made here, or before by askFrameMargins()).
// Nothing without an X11 window manager that answers.
std::optional<QMargins> frameMarginsBeforeShow(QWidget *window)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection || !answersFrameRequests(connection))
        return std::nullopt;
    const auto id = xcb_window_t(window->winId()); // makes the window in the window system, not shown
    const xcb_atom_t extents = internAtom(connection, "_NET_FRAME_EXTENTS");
    std::vector<uint32_t> frame = property32(connection, id, extents, XCB_ATOM_CARDINAL);
    if (frame.size() != 4)
        requestFrameExtents(connection, id);
    // The answer comes at once from a window manager that runs.
    QDeadlineTimer deadline(250);
    while (frame.size() != 4 && !deadline.hasExpired()) {
        QThread::msleep(2);
        frame = property32(connection, id, extents, XCB_ATOM_CARDINAL);
    }
    if (frame.size() != 4)
        return std::nullopt;
    return QMargins(int(frame[0]), int(frame[2]), int(frame[1]), int(frame[3])); // left, right, top, bottom
}

} // namespace

void askFrameMargins(QWidget *window)
{
    xcb_connection_t *connection = x11Connection();
    if (connection && answersFrameRequests(connection))
        requestFrameExtents(connection, xcb_window_t(window->winId()));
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
        : frameMarginsBeforeShow(window).value_or(QMargins());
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
    xcb_connection_t *connection = x11Connection();
    QWidget *owner = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    if (!connection || !owner || !window->isWindow() || !owner->windowHandle())
        return;
    const xcb_window_t ownerId = xcb_window_t(owner->winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), XCB_ATOM_WM_TRANSIENT_FOR,
                        XCB_ATOM_WINDOW, 32, 1, &ownerId);
    xcb_flush(connection);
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

} // namespace WindowServices
