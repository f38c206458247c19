// A test main for window tests on a real X server: a private Xvfb (with
// openbox on it where the tests need a window manager), then the
// application set up as the program does.
#pragma once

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

// The window manager's parent of `window`: the root until it is managed.
inline xcb_window_t parentOf(xcb_connection_t *c, xcb_window_t window)
{
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    const xcb_window_t parent = tree ? tree->parent : xcb_window_t(XCB_NONE);
    std::free(tree);
    return parent;
}

// Waits until the window manager manages the screen: a window of its own
// mapped now goes into a frame once the window manager handles windows,
// after its start (which sets the focus) is over. A window shown before
// is taken over later, and loses the focus it was given.
inline bool waitForWindowManager(int timeoutMs)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, probe);
    xcb_flush(c);
    bool framed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!xcb_connection_has_error(c) && !(framed = parentOf(c, probe) != root)
           && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    xcb_destroy_window(c, probe);
    xcb_disconnect(c);
    return framed;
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
    if (!waitForWindowManager(20000)) {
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
