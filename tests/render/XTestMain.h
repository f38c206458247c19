// A test main for window tests on a real X server: a private Xvfb (with
// openbox on it where the tests need a window manager), then the
// application set up as the program does.
#pragma once

#include "Waits.h"
#include "WindowServices.h"
#include "XvfbServer.h"

#include <QApplication>
#include <QProcess>
#include <QScopedPointer>
#include <QTest>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace XTestMain {

template<typename TestClass>
int runTests(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WindowServices::setupApplication(app);
    TestClass test;
    return QTest::qExec(&test, argc, argv);
}

// Whether a window manager has taken over the screen: it names its
// check window on the root once it manages the windows there.
inline bool windowManagerRuns(xcb_connection_t *c)
{
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!atom)
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_get_property_reply_t *check = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool runs = check && xcb_get_property_value_length(check) == 4;
    std::free(check);
    std::free(atom);
    return runs;
}

// Waits until the window manager manages the screen: a window shown
// before that is taken over later, and loses the focus it was given.
inline bool waitForWindowManager(int timeoutMs)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    bool runs = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!xcb_connection_has_error(c) && !(runs = windowManagerRuns(c)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    xcb_disconnect(c);
    return runs;
}

template<typename TestClass>
int runTestsWithWindowManager(int argc, char *argv[])
{
    QProcess windowManager;
    windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!windowManager.waitForStarted()) {
        std::fprintf(stderr, "openbox does not start; scripts/setup.sh installs it\n");
        return 1;
    }
    if (!waitForWindowManager(TestSupport::kPatientWaitMs)) {
        std::fprintf(stderr, "openbox does not take over the screen\n");
        windowManager.kill();
        windowManager.waitForFinished();
        return 1;
    }
    const int result = runTests<TestClass>(argc, argv);
    windowManager.terminate();
    if (!windowManager.waitForFinished(3000))
        windowManager.kill();
    return result;
}

} // namespace XTestMain

#define KODRELL_X_TEST_MAIN(TestClass)                                                                                 \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QScopedPointer<XvfbServer> xvfb(XvfbServer::StartForThisProcess());                                            \
        return XTestMain::runTests<TestClass>(argc, argv);                                                             \
    }

// The same with openbox on the Xvfb, as a desktop has a window manager.
#define KODRELL_X_TEST_MAIN_WITH_WINDOW_MANAGER(TestClass)                                                             \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QScopedPointer<XvfbServer> xvfb(XvfbServer::StartForThisProcess());                                            \
        return XTestMain::runTestsWithWindowManager<TestClass>(argc, argv);                                            \
    }
