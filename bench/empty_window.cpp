// The reference for the quick picker's start: an empty Qt window of the
// picker's size, shown and activated, nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("empty"));
    window.setFixedSize(520, 330);
    window.show();
    window.activateWindow();
    return app.exec();
}
