// The quick picker's window: a box, and below it the notes that hold what
// is typed (every title while the box is empty). Enter or a double click
// puts the chosen note's code on the clipboard and closes the window; Esc
// or the focus going elsewhere closes it and changes nothing. The notes
// file is read without its lock, as the terminal tool reads it, so the
// picker works beside a running Kodrell and never shows a torn note.
#pragma once

#include "StoreError.h"

#include <QStringList>
#include <QVector>
#include <QWidget>

#include <memory>
#include <string>

class LiveSearch;
namespace Cli {
class NoteSnapshot;
}
namespace NoteSearch {
struct Outcome;
}
namespace Ui {
class PickWindow;
}

class PickWindow : public QWidget
{
    Q_OBJECT

public:
    explicit PickWindow(std::string notesPath, QWidget *parent = nullptr);
    ~PickWindow() override;

    // Shows the window, opens the notes and lists every title; false
    // (the user told, the window closed) when the file cannot be read.
    bool start();

    // The same in two steps, so that the window takes typing before the
    // notes are read: the window first (its controls made just after it is
    // shown, before it handles any event), then the notes, opened and
    // listed once the window has the focus (or a moment has passed), so
    // that its first paint and the focus do not wait for the rows;
    // notesUnreadable() when they cannot be read.
    void showAtPointer();
    void listNotesOnceShown();

signals:
    // The code of a note is on the clipboard; the window has closed.
    void copied();
    // The window has closed without copying anything (and without a
    // failed read).
    void cancelled();
    // The notes could not be read; the user has been told and the window
    // has closed.
    void notesUnreadable();
    // The window shown by showAtPointer() has the focus (or a moment has
    // passed): what can wait for it runs now.
    void settled();

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void startSearch();
    void copyChosenNote();
    void chooseNote();

private:
    void makeControls();
    void setOutsideNames();
    bool listNotes(std::unique_ptr<Cli::NoteSnapshot> notes, const StoreError &opened);
    void listWaitingNotes();
    void listAllTitles();
    QStringList readTitleRows(int first, int count);
    void addFound(const QStringList &rows, const QVector<int> &numbers, const QStringList &titles);
    void finishSearch(const NoteSearch::Outcome &outcome);
    int recordAt(int row) const;
    bool rowStillShows(int row, const std::string &title) const;

    std::unique_ptr<Ui::PickWindow> ui;
    std::string m_path;
    std::unique_ptr<Cli::NoteSnapshot> m_notes; // the titles of the empty box
    bool m_listingAll = false;                 // rows are the records in file order
    StoreError m_titleReadError;
    bool m_titleReadErrorShown = false;
    bool m_checkingFirstRows = false;
    QVector<int> m_foundNumbers; // of each row while a search is listed
    QStringList m_foundTitles;   // the title found in each of those rows
    LiveSearch *m_search;
    bool m_copied = false;
    bool m_searching = false;     // a search of the typed text is under way
    bool m_copyWhenFound = false; // Enter came before it listed anything
    bool m_closed = false;
    bool m_failed = false; // the notes could not be read
    bool m_notesWaiting = false; // to be listed once the window is shown
    bool m_telling = false; // a message box of the picker is up
    bool m_controlsMade = false;
};
