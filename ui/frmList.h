// The main window: the title list, the code view and the five commands.
#pragma once

#include "Module1.h"

#include <QStringList>
#include <QWidget>

class ListBox;
class MultiLineTextBox;
class QLabel;
class QPushButton;

namespace Ui { class frmList; }

class frmList : public QWidget
{
    Q_OBJECT

public:
    // The one main window, created on first use.
    static frmList *instance();
    // True while a main window exists (loaded, not yet closed).
    static bool IsLoaded();

    // First call loads the window (Form_Load) and then shows it. Returns
    // false when loading failed and the program must end.
    bool Show();

    void Fshow();
    void Fdele();

    // Disabling takes all mouse and keyboard input away and refuses a
    // close request, without greying the window out.
    void SetInputEnabled(bool enabled);
    bool InputEnabled() const;

    // Controls the other windows use directly.
    ListBox *List1() const;
    MultiLineTextBox *Text1() const;
    QLabel *lblApp() const;
    QLabel *Label3() const;
    QPushButton *Command1() const; // Edit
    QPushButton *Command2() const; // Add
    QPushButton *Command3() const; // Delete
    QPushButton *Command4() const; // Copy
    QPushButton *Command5() const; // About

    // The single-click steps: empty code view, Edit/Delete/Copy disabled.
    void ClearRecordView();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void Command4_Click();
    void Command5_Click();
    void Form_Load();
    void Form_Unload();
    void List1_DblClick();
    void List1_Click();
    void Text1_KeyPress(int &keyAscii);

private:
    explicit frmList(QWidget *parent = nullptr);
    ~frmList() override;

    void nameControls();
    bool fillTitles();
    QStringList readTitles(int first, int count);
    void showRecordButtons();

    Ui::frmList *ui;
    bool m_loaded = false;
    bool m_loadFailed = false;
    bool m_inputEnabled = true;
    Module1::StoreError m_titleReadError;
    bool m_titleReadErrorShown = false;
};
