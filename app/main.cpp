#include "Module1.h"
#include "WinServices.h"
#include "frmList.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WinServices::SetupApplication(app);

    Module1::Main([] {
        if (!frmList::instance()->Show())
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(1); });
    });
    return app.exec();
}
