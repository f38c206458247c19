#include "MainWindow.h"
#include "NoteFile.h"
#include "WindowServices.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WindowServices::setupApplication(app);

    NoteFile notes(defaultNotesPath());
    MainWindow window(notes);
    if (!window.start())
        return 1;
    return app.exec();
}
