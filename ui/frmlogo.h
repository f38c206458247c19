// The start-up splash shown while the main window reads the titles.
#pragma once

#include <QWidget>

namespace Ui { class frmlogo; }

class frmlogo : public QWidget
{
    Q_OBJECT

public:
    static frmlogo *Show();   // loads (Form_Load) and shows the splash
    static frmlogo *Instance();
    static void Unload();     // Form_Unload, then the splash is deleted

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void Form_Load();
    void Form_Unload();

private:
    explicit frmlogo(QWidget *parent = nullptr);
    ~frmlogo() override;
    Ui::frmlogo *ui;
};
