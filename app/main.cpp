/*
 * Brings up the GUI on the notes at the default path and runs its event loop; a window that does
 * not start ends the program with exit code 1.
 */
#include "MainWindow.h"
#include "NoteFile.h"
#include "WindowServices.h"

#include <QApplication>

#include <optional>

int main(int argc, char *argv[])
{
    // Covers just the QApplication constructor: reset() destroys it before anything else is set
    // up.
    std::optional<WindowServices::ConnectingToDisplay> connecting(
        std::in_place,
        "kodrell: 无法连接到图形显示，Kodrell 只能在图形桌面中运行"
        " / cannot connect to a display; Kodrell runs only on a graphical desktop\n",
        1);
    QApplication app(argc, argv);
    connecting.reset();
    WindowServices::setupApplication(app);

    NoteFile notes(defaultNotesPath());
    MainWindow window(notes);
    if (!window.start())
        return 1;
    return app.exec();
}
