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

#include <cstdio>

namespace XTestMain {

template<typename TestClass>
int runTests(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WindowServices::setupApplication(app);
    TestClass test;
    return QTest::qExec(&test, argc, argv);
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
