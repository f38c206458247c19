// The start-up splash shown while the main window reads the titles.
#pragma once

#include <QWidget>

#include <memory>

class QIcon;

namespace Ui {
class Splash;
}

class Splash : public QWidget
{
    Q_OBJECT

public:
    // Centred, showing `icon`. It has no close box: it goes when its
    // owner deletes it.
    explicit Splash(const QIcon &icon, QWidget *parent = nullptr);
    ~Splash() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setOutsideNames();

    std::unique_ptr<Ui::Splash> ui;
};
