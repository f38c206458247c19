// The About window: how the notes are stored and merged, and a contact.
#pragma once

#include <QWidget>

#include <memory>

class QAction;
class QIcon;
class QMenu;

namespace Ui {
class AboutWindow;
}

class AboutWindow : public QWidget
{
    Q_OBJECT

public:
    // Centred and filled, showing `icon`; it stays above other programs'
    // windows and appears without taking the activation.
    explicit AboutWindow(const QIcon &icon, QWidget *parent = nullptr);
    ~AboutWindow() override;

signals:
    // The window has accepted a close request.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void restoreAddress();
    void offerAddressCopy();
    void copyAddress();

private:
    void setupWindow();
    void setOutsideNames();
    void setupControls(const QIcon &icon);
    void setupMenu();

    std::unique_ptr<Ui::AboutWindow> ui;
    QMenu *m_copyMenu = nullptr;
};
