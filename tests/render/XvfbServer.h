// A private X server for tests that need a real one: Xvfb on a display
// number it picks itself, at 96 dots per inch, ended with the test.
#pragma once

#include <QString>
#include <sys/types.h>

class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // Starts Xvfb and waits until it takes connections. On failure returns
    // false and says why in *error.
    bool Start(QString *error);
    void Stop();

    // ":N", for DISPLAY.
    QString Display() const { return m_display; }

    // Starts Xvfb, points DISPLAY at it and selects Qt's X11 platform for
    // this process and its children, whatever the caller's environment
    // chose. Exits the process with a message when Xvfb cannot start.
    static XvfbServer *StartForThisProcess();

private:
    pid_t m_pid = -1;
    QString m_display;
};
