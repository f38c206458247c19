// The find window: the notes whose title or body holds a text, found as
// the user types. The file is searched on a worker thread through a
// descriptor of its own, so a key press never waits for a search; what is
// found arrives in batches and is listed in file order.
#pragma once

#include <QThreadPool>
#include <QVector>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class NoteFile;
struct FoundNote;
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
    // Stops the search under way and waits for its worker.
    ~FindWindow() override;

signals:
    // The user chose record n; the window has closed.
    void noteChosen(int n);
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
    void stopSearch();
    void addFound(int generation, const std::vector<FoundNote> &batch);
    void finishSearch(int generation, const NoteSearch::Outcome &outcome);
    void showFoundCount(bool finished);
    void moveIntoList();

    std::unique_ptr<Ui::FindWindow> ui;
    std::string m_path;
    QVector<int> m_foundNumbers; // the record number of each row
    // Every search has a number; what an earlier one still reports is
    // dropped on arrival.
    int m_generation = 0;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    // One worker: a stopped search ends within one block, and the next
    // one waits for it instead of reading the file beside it.
    QThreadPool m_workers;
};
