// The add/edit window: a title, a scope and the code or explanation.
#pragma once

#include <QWidget>

class QButtonGroup;

struct StoreError;
namespace Ui { class frmInORedit; }

class frmInORedit : public QWidget
{
    Q_OBJECT

public:
    // Loads the window afresh when it is not loaded (Form_Load, reading
    // Module1::AddMode) and shows it; returns the one instance.
    static frmInORedit *Show();
    // The loaded instance, or nullptr. The window unloads (is deleted)
    // when it closes.
    static frmInORedit *Instance();

    // Stores the fields: appends a record in add mode, overwrites record
    // RecNo in edit mode, and brings the main window into step.
    void Fsave();

    // True while the fields hold nothing that has not been stored.
    bool Saved() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void Form_Load();
    void Command1_Click();
    void Command2_Click();
    void OptAll_Click(int index);
    void txtBT_Change();
    void txtdm_Change();

private:
    explicit frmInORedit(QWidget *parent = nullptr);
    ~frmInORedit() override;

    void Form_Unload(int &cancel);
    bool saveRecord();
    void selectScope(int index);
    int selectedScope() const;
    void tellSaveFailure(const StoreError &error);

    Ui::frmInORedit *ui;
    QButtonGroup *m_OptAll;
    bool m_saved = false;
};
