// The main window: the title list, the code view and the five commands.
#pragma once

#include "NoteEditor.h"
#include "StoreError.h"

#include <QFileSystemWatcher>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

class AboutWindow;
class FindWindow;
class NoteFile;
class QMenu;
struct Note;

namespace Ui {
class MainWindow;
}

class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // The window shows the notes of `notes`, which it opens in start() and
    // closes when it closes.
    explicit MainWindow(NoteFile &notes, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Opens the notes file behind the splash, fills the title list and
    // shows the window. False when the notes cannot be used and the
    // program must end; the user has been told why.
    bool start();

    // The record the code view shows and the record commands act on, 0
    // when there is none.
    int currentRecord() const;

    // Disabling takes all mouse and keyboard input away and refuses a
    // close request, without greying the window out.
    void setInputEnabled(bool enabled);
    bool isInputEnabled() const;

public slots:
    void showSelectedNote();
    void editShownNote();
    void addNotes();
    void deleteShownNote();
    void copyShownCode();
    void showAbout();
    // Opens the find window, unless another window is open or a command
    // is under way.
    void findNotes();
    // Shows record n as a double click on its title does.
    void showNote(int n);
    // Shows record n, which the find window found with this (trimmed)
    // title, once the list follows the notes file: only while the record
    // still holds that title. Otherwise the user is told, and the list
    // shows the file as it is.
    void showFoundNote(int n, const QString &title);
    // Looks whether another program changed the notes file and, when it
    // did, shows the file as it is now, without a word. Waits while another
    // window is open or a command is under way.
    void followNotesFile();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void clearShownNote();
    void showSavedNote(int n, const Note &note);
    void showAddedNote(int n, const Note &note);
    void reloadAfterOwnChange(bool told);

private:
    void setOutsideNames();
    void setupFindCommand();
    bool openNotes();
    void tellWhatTheOpenLeftAlone();
    bool fillTitles();
    void listTitles();
    QStringList readTitles(int first, int count);
    void deleteNote(int n);
    void showRecordBytes(std::string bytes);
    void showRecordButtons();
    void showScope(const std::string &code);
    void openEditor(NoteEditor::Mode mode);
    Note shownNote() const;
    void watchNotesFile();
    void followWhatIsThere();
    bool isIdle() const;
    void reloadNotes();
    void tellNotesReread();
    void tellFollowFailure(const StoreError &error);

    std::unique_ptr<Ui::MainWindow> ui;
    NoteFile &m_notes;
    int m_currentRecord = 0;
    std::string m_shownRecord; // the bytes of the record the view shows, empty when it shows none
    std::string m_shownScope = "0"; // the scope the scope label names
    bool m_inputEnabled = true;
    StoreError m_titleReadError;
    bool m_titleReadErrorShown = false;
    QPointer<NoteEditor> m_editor;
    QPointer<AboutWindow> m_about;
    QPointer<FindWindow> m_find;
    QMenu *m_titleMenu = nullptr;
    // Following the notes file while other programs change it.
    QFileSystemWatcher m_watcher;
    QTimer m_followTimer;
    unsigned m_rereadsShown = 0; // the store's rereadCount() the list shows
    bool m_followFailureTold = false; // since the last look that worked
};
