#include "MainWindow.h"
#include "NoteFile.h"
#include "WindowServices.h"

#include <QApplication>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace {

// Qt tells a window system it cannot reach with warnings and then a fatal
// message, after which it aborts. While the application connects, its
// messages are held back: at the fatal one Kodrell says in one line why it
// cannot start and exits with 1; once connected, the held ones are passed on.
class ConnectingMessages
{
public:
    ConnectingMessages()
    {
        s_held = &m_held;
        m_previous = qInstallMessageHandler(&hold);
    }

    ~ConnectingMessages()
    {
        qInstallMessageHandler(m_previous);
        s_held = nullptr;
        for (const auto &[type, text] : std::as_const(m_held))
            m_previous(type, QMessageLogContext(), text);
    }

    ConnectingMessages(const ConnectingMessages &) = delete;
    ConnectingMessages &operator=(const ConnectingMessages &) = delete;

private:
    static void hold(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtFatalMsg) {
            std::fputs("kodrell: 无法连接到图形显示，Kodrell 只能在图形桌面中运行"
                       " / cannot connect to a display; Kodrell runs only on a graphical desktop\n",
                       stderr);
            std::_Exit(1);
        }
        s_held->append({type, text});
    }

    static inline QList<std::pair<QtMsgType, QString>> *s_held = nullptr;
    QList<std::pair<QtMsgType, QString>> m_held;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

int main(int argc, char *argv[])
{
    std::optional<ConnectingMessages> connecting(std::in_place);
    QApplication app(argc, argv);
    connecting.reset();
    WindowServices::setupApplication(app);

    NoteFile notes(defaultNotesPath());
    MainWindow window(notes);
    if (!window.start())
        return 1;
    return app.exec();
}
