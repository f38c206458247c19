/*
 * Forks and execs an Xvfb child, learns its display number through a pipe, and ends the child
 * again. The child gets the write end, while the parent keeps only the read end and waits there
 * for a whole line, an end of file or the timeout. The process id and display string kept in the
 * object link starting, stopping and the environment set for Qt. StartForThisProcess has to run
 * before the QApplication is made, because Qt picks its platform and scaling from these variables
 * as it starts.
 */
#include "XvfbServer.h"

#include "Waits.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Large enough for the biggest window at twice the size, with room to spare.
const char *const kScreen = "2560x1600x24";
constexpr int kStartTimeoutMs = TestSupport::kPatientWaitMs;

[[noreturn]] void execXvfb(int displayFd)
{
    // Xvfb goes when the test goes, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
    }
    const QByteArray fd = QByteArray::number(displayFd);
    // The array holds a pointer into `fd`, so that byte array must live until execvp has replaced
    // the process.
    const char *argv[] = {"Xvfb", "-displayfd", fd.constData(), "-screen", "0",        kScreen,
                          "-dpi", "96",         "-nolisten",    "tcp",     "-noreset", nullptr};
    ::execvp(argv[0], const_cast<char **>(argv));
    ::_exit(127);
}

// Reads the display number that Xvfb writes once it takes connections.
QByteArray readDisplayNumber(int fd)
{
    QByteArray number;
    pollfd waiting{fd, POLLIN, 0};
    while (!number.endsWith('\n')) {
        const int ready = ::poll(&waiting, 1, kStartTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return QByteArray();
        char c;
        const ssize_t got = ::read(fd, &c, 1);
        // When the child exits early, for example with 127 because execvp failed, its write end
        // closes and read returns 0, so the failure shows at once instead of after the timeout.
        if (got <= 0)
            return QByteArray();
        number += c;
    }
    return number.trimmed();
}

} // namespace

XvfbServer::~XvfbServer()
{
    Stop();
}

bool XvfbServer::Start(QString *error)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        *error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(fds[0]);
        execXvfb(fds[1]);
    }
    ::close(fds[1]);
    if (m_pid < 0) {
        ::close(fds[0]);
        *error = QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QByteArray number = readDisplayNumber(fds[0]);
    ::close(fds[0]);
    if (number.isEmpty()) {
        // The child may still be running after a timeout, so it is ended and reaped before the
        // error is reported.
        Stop();
        *error = QStringLiteral("Xvfb did not start; scripts/setup.sh installs it (package xvfb)");
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    return true;
}

void XvfbServer::Stop()
{
    // kill with 0 or -1 would signal a whole process group or every process it may reach, so only
    // a real child id gets past here. Resetting m_pid to -1 below makes a second Stop, such as the
    // destructor's, do nothing.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_pid = -1;
}

XvfbServer *XvfbServer::StartForThisProcess()
{
    auto *server = new XvfbServer;
    QString error;
    if (!server->Start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        std::exit(1);
    }
    qputenv("DISPLAY", server->Display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    // The scale is what the test asks for, not what the caller's desktop set.
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    qunsetenv("QT_ENABLE_HIGHDPI_SCALING");
    qunsetenv("QT_FONT_DPI");
    return server;
}
