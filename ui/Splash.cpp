/*
 * Shows an icon and a loading label in a small fixed-size window that refuses close requests.
 */
#include "Splash.h"
#include "ui_Splash.h"

#include "WindowServices.h"

#include <QCloseEvent>
#include <QIcon>

Splash::Splash(const QIcon &icon, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
    , ui(std::make_unique<Ui::Splash>())
{
    ui->setupUi(this);
    setFixedSize(size());
    // The splash closes before the main window shows; that must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    setOutsideNames();
    WindowServices::centerOnScreen(this);
    ui->iconImage->setPixmap(icon.pixmap(32, 32));
}

// Defined here, where Ui::Splash is complete, because the unique_ptr must be able to delete it.
Splash::~Splash() = default;

void Splash::setOutsideNames()
{
    WindowServices::setOutsideNames(this, "frmlogo", {{ui->iconImage, "Image1"}, {ui->loadingLabel, "Label1"}});
    ui->iconImage->setAccessibleName(QStringLiteral("Kodrell 图标"));
}

void Splash::closeEvent(QCloseEvent *event)
{
    // Deleting the widget sends no close event, so the owner can still remove it.
    event->ignore();
}
