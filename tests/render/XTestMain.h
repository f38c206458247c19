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

// A small window of the harness's own, mapped.
inline xcb_window_t mapProbeWindow(xcb_connection_t *c, xcb_window_t root)
{
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, window);
    xcb_flush(c);
    return window;
}

// Whether the window manager puts the window into a frame in time.
inline bool framedInTime(xcb_connection_t *c, xcb_window_t root, xcb_window_t window, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!xcb_connection_has_error(c) && std::chrono::steady_clock::now() < end) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        const bool framed = tree && tree->parent != root;
        std::free(tree);
        if (framed)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Starts the window manager and waits until it manages the screen. It
// takes in the windows already mapped when it starts, and frames those
// mapped later once its start (which sets the focus) is over; a window
// mapped while it starts may be left unmanaged, or taken over later and
// lose its focus. So one window is mapped before it starts and one after
// the first is framed, and both must be framed.
inline bool startWindowManager(QProcess *windowManager, int timeoutMs)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t before = mapProbeWindow(c, root);
    windowManager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    bool manages = windowManager->waitForStarted() && framedInTime(c, root, before, timeoutMs);
    if (manages) {
        const xcb_window_t after = mapProbeWindow(c, root);
        manages = framedInTime(c, root, after, timeoutMs);
        xcb_destroy_window(c, after);
    }
    xcb_destroy_window(c, before);
    xcb_disconnect(c);
    return manages;
}

template<typename TestClass>
int runTestsWithWindowManager(int argc, char *argv[])
{
    QProcess windowManager;
    if (!startWindowManager(&windowManager, TestSupport::kPatientWaitMs)) {
        std::fprintf(stderr, "openbox does not start or does not manage the windows; scripts/setup.sh installs it\n");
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
