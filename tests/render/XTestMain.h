// A test main for window tests on a real X server: a private Xvfb, then
// the application set up as the program does.
#pragma once

#include "WindowServices.h"
#include "XvfbServer.h"

#include <QApplication>
#include <QScopedPointer>
#include <QTest>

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
