// The About window: how the notes are stored and merged, and a contact.
#pragma once

#include <QWidget>

class QAction;
class QMenu;

namespace Ui { class frmAbout; }

class frmAbout : public QWidget
{
    Q_OBJECT

public:
    // Loads the window afresh when it is not loaded and shows it.
    static frmAbout *Show();
    // The loaded instance, or nullptr. The window is deleted when it closes.
    static frmAbout *Instance();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void Form_Load();
    void Form_Unload();
    void Command1_Click();
    void Text1_Change();
    void Text1_KeyPress(int &keyAscii);
    void Text1_Click();
    void mnuCP_Click();

private:
    explicit frmAbout(QWidget *parent = nullptr);
    ~frmAbout() override;

    void SetupWindow();
    void SetupControls();
    void SetupMenu();
    void ShowTopmost();

    Ui::frmAbout *ui;
    QMenu *abc = nullptr;
    QAction *mnuCP = nullptr;
};
