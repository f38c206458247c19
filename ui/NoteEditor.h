// The add/edit window: a title, a scope and the code or explanation. It
// stores what it holds in the notes file and reports each stored note, so
// that the window that opened it can show it.
#pragma once

#include "Note.h"

#include <QWidget>

#include <memory>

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

    // In edit mode the fields start with `note`, trimmed, as record n;
    // in add mode they start empty and n and note are not used.
    NoteEditor(NoteFile &notes, Mode mode, int n, const Note &note, QWidget *parent = nullptr);
    ~NoteEditor() override;

    bool isAdding() const;
    // True while the fields hold nothing that has not been stored.
    bool isSaved() const;

signals:
    void noteSaved(int n, const Note &note);
    void noteAdded(int n, const Note &note);
    // The window has accepted a close request.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void saveNote();
    void markChanged();
    void checkBodyLength();

private:
    void setOutsideNames();
    void fill(const Note &note);
    bool confirmClose();
    bool storeNote();
    bool overwriteRecord(const Note &note);
    bool appendRecord(const Note &note);
    void askToAddAnother();
    Note enteredNote() const;
    void tellSaveFailure(const StoreError &error);
    void selectScope(int index);
    int selectedScope() const;

    std::unique_ptr<Ui::NoteEditor> ui;
    QButtonGroup *m_scopes;
    NoteFile &m_notes;
    bool m_adding;
    int m_record;
    bool m_saved = false;
};
