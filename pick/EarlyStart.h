// What the picker's window waits for, begun on a thread of its own before
// the application starts: the font configuration loaded (fontconfig reads
// some tens of files before the first text box can be made), then the
// notes file opened (its lock looked up in the kernel's lock table, which
// takes tens of milliseconds on a busy machine). The window shows as soon
// as the fonts are there and takes typing at once; its list is filled
// once the notes are open.
#pragma once

#include "StoreError.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QObject;
namespace Cli {
class NoteSnapshot;
}

class EarlyStart
{
public:
    using NotesReady = std::function<void(std::unique_ptr<Cli::NoteSnapshot> notes, const StoreError &opened)>;

    // Starts the work at once.
    explicit EarlyStart(const std::string &notesPath);
    ~EarlyStart();
    EarlyStart(const EarlyStart &) = delete;
    EarlyStart &operator=(const EarlyStart &) = delete;

    void waitForFonts();
    // Calls ready(notes, opened) on the thread of `context`, from its event
    // loop, once the notes have been opened (or could not be).
    void whenNotesOpen(QObject *context, NotesReady ready);
    // No call of `ready` from now on; waits for the work to end.
    void forget();

private:
    void deliver();

    std::unique_ptr<Cli::NoteSnapshot> m_notes;
    StoreError m_error;
    std::promise<void> m_fontsLoaded;
    std::future<void> m_fonts;
    std::mutex m_mutex; // guards what follows
    bool m_opened = false;
    QObject *m_context = nullptr;
    NotesReady m_ready;
    std::thread m_thread;
};
