// The find window: the notes whose title or body holds a text, found as
// the user types. The file is searched on a worker thread through a
// descriptor of its own, so a key press never waits for a search; what is
// found arrives in batches and is listed in file order.
#pragma once

#include <QStringList>
#include <QVector>
#include <QWidget>

#include <memory>

class LiveSearch;
class NoteFile;
namespace NoteSearch {
struct Outcome;
}

namespace Ui {
class FindWindow;
}

class FindWindow : public QWidget
{
    Q_OBJECT

public:
    // Searches the file of `notes`; `owner` is the window it belongs to.
    explicit FindWindow(const NoteFile &notes, QWidget *owner = nullptr);
    ~FindWindow() override;

signals:
    // The user chose record n, found with this title (trimmed); the window
    // has closed.
    void noteChosen(int n, const QString &title);
    // The window has accepted a close request.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void startSearch();
    void showChosenNote();
    void showNoteAt(int row);

private:
    void setOutsideNames();
    void addFound(const QStringList &rows, const QVector<int> &numbers, const QStringList &titles);
    void finishSearch(const NoteSearch::Outcome &outcome);
    void showFoundCount(bool finished);
    void moveIntoList();

    std::unique_ptr<Ui::FindWindow> ui;
    QVector<int> m_foundNumbers; // the record number of each row
    QStringList m_foundTitles;   // the title found in each row
    LiveSearch *m_search;
};
