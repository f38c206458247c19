// A test main for window tests on a real X server: a private Xvfb, then
// the application set up as the program does.
#pragma once

#include "WindowServices.h"
#include "XvfbServer.h"

#include <QApplication>
#include <QProcess>
#include <QScopedPointer>
#include <QTest>

#include <cstdio>

#define KODRELL_X_TEST_MAIN(TestClass)                                                                                 \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QScopedPointer<XvfbServer> xvfb(XvfbServer::StartForThisProcess());                                            \
        int result = 0;                                                                                                \
        {                                                                                                              \
            QApplication app(argc, argv);                                                                              \
            WindowServices::setupApplication(app);                                                                     \
            TestClass test;                                                                                            \
            result = QTest::qExec(&test, argc, argv);                                                                  \
        }                                                                                                              \
        return result;                                                                                                 \
    }

// The same with openbox on the Xvfb, as a desktop has a window manager.
#define KODRELL_X_TEST_MAIN_WITH_WINDOW_MANAGER(TestClass)                                                             \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QScopedPointer<XvfbServer> xvfb(XvfbServer::StartForThisProcess());                                            \
        QProcess windowManager;                                                                                        \
        windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});                              \
        if (!windowManager.waitForStarted()) {                                                                         \
            std::fprintf(stderr, "openbox does not start; scripts/setup.sh installs it\n");                            \
            return 1;                                                                                                  \
        }                                                                                                              \
        int result = 0;                                                                                                \
        {                                                                                                              \
            QApplication app(argc, argv);                                                                              \
            WindowServices::setupApplication(app);                                                                     \
            TestClass test;                                                                                            \
            result = QTest::qExec(&test, argc, argv);                                                                  \
        }                                                                                                              \
        windowManager.terminate();                                                                                     \
        if (!windowManager.waitForFinished(3000))                                                                      \
            windowManager.kill();                                                                                      \
        return result;                                                                                                 \
    }
