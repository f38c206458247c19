// The add/edit window: a title, a scope and the code or explanation. It
// stores what it holds in the notes file and reports each stored note, so
// that the window that opened it can show it.
#pragma once

#include "Note.h"

#include <QWidget>

#include <memory>
#include <string>

class NoteFile;
class QButtonGroup;
struct StoreError;

namespace Ui {
class NoteEditor;
}

class NoteEditor : public QWidget
{
    Q_OBJECT

public:
    enum class Mode {
        Add,  // each save appends a note
        Edit, // each save overwrites record n
    };

    // In edit mode the fields start with `note`, trimmed, as record n,
    // whose bytes were `loaded` (NoteFile::readRecordBytes()): a save is
    // refused when record n holds other bytes by then. In add mode the
    // fields start empty and n, note and loaded are not used.
    NoteEditor(NoteFile &notes, Mode mode, int n, const Note &note, const std::string &loaded,
               QWidget *parent = nullptr);
    ~NoteEditor() override;

    bool isAdding() const;
    // True while the fields hold nothing that has not been stored.
    bool isSaved() const;

signals:
    void noteSaved(int n, const Note &note);
    void noteAdded(int n, const Note &note);
    // A save found the notes file changed by another program and the store
    // read it again; `told` when the user has been told so already (the
    // save was refused because of that change and said so).
    void notesReread(bool told);
    // The window has accepted a close request.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Centres the window at its first show, whatever ran before it (the
    // length warning of a full body, shown while the fields are filled,
    // makes the window's native handle and so loses a place set earlier).
    void showEvent(QShowEvent *event) override;

private slots:
    void saveNote();
    void markChanged();
    void checkBodyLength();

private:
    void setOutsideNames();
    void fill(const Note &note);
    bool confirmClose();
    bool storeNote();
    void tellIfReread(unsigned rereadsBefore, const StoreError &error);
    bool overwriteRecord(const Note &note);
    bool appendRecord(const Note &note);
    void askToAddAnother();
    Note enteredNote() const;
    void tellSaveFailure(const StoreError &error);
    void tellSavedUnlooked(const StoreError &error);
    void selectScope(int index);
    int selectedScope() const;

    std::unique_ptr<Ui::NoteEditor> ui;
    QButtonGroup *m_scopes;
    NoteFile &m_notes;
    bool m_adding;
    int m_record;
    std::string m_loaded; // record m_record as the window loaded or last saved it
    bool m_saved = false;
    bool m_placed = false; // centred at its first show
};
