/*
 * Keeps at most one splash window and blocks the main window's input while it is loaded. Show
 * creates and loads it once, then reuses it; Unload gives input back and deletes it. Pointers
 * obtained from Show or Instance dangle after Unload.
 */
#include "frmlogo.h"
#include "ui_frmlogo.h"

#include "WinServices.h"
#include "frmList.h"

#include <QCloseEvent>

namespace {
frmlogo *s_instance = nullptr;
}

frmlogo::frmlogo(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
    , ui(new Ui::frmlogo)
{
    ui->setupUi(this);
    setFixedSize(size());
    // The splash closes before the main window shows; that must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    WinServices::NameControl(this, QStringLiteral("frmlogo"));
    WinServices::NameControl(ui->Image1, QStringLiteral("Image1"));
    WinServices::NameControl(ui->Label1, QStringLiteral("Label1"));
    ui->Image1->setAccessibleName(QStringLiteral("Kodrell 图标"));
}

frmlogo::~frmlogo()
{
    if (s_instance == this)
        s_instance = nullptr;
    delete ui;
}

frmlogo *frmlogo::Show()
{
    if (!s_instance) {
        s_instance = new frmlogo;
        // Runs once per splash, after the pointer is set, so Instance already returns the splash
        // during loading.
        s_instance->Form_Load();
    }
    s_instance->show();
    return s_instance;
}

frmlogo *frmlogo::Instance()
{
    return s_instance;
}

void frmlogo::Unload()
{
    // A second Unload returns here and leaves the main window's input state alone.
    if (!s_instance)
        return;
    frmlogo *splash = s_instance;
    splash->Form_Unload();
    s_instance = nullptr;
    splash->hide();
    delete splash;
}

void frmlogo::Form_Load()
{
    WinServices::CenterOnScreen(this);
    // Creates the main window if none exists yet, without loading its titles.
    frmList *main = frmList::instance();
    main->SetInputEnabled(false);
    ui->Image1->setPixmap(main->windowIcon().pixmap(32, 32));
    show();
}

void frmlogo::Form_Unload()
{
    frmList::instance()->SetInputEnabled(true);
}

void frmlogo::closeEvent(QCloseEvent *event)
{
    // No close box: the splash goes when the titles are read.
    event->ignore();
}
