/*
 * A worker thread loads fontconfig, then opens the notes, while the caller's thread goes on. Under
 * the mutex the open result meets the receiver, and whichever comes second posts the delivery. The
 * posted call joins the worker before it hands over the snapshot.
 */
#include "EarlyStart.h"

#include "NoteSnapshot.h"

#include <QMetaObject>
#include <QObject>

#include <fontconfig/fontconfig.h>

EarlyStart::EarlyStart(const std::string &notesPath)
    : m_notes(std::make_unique<Cli::NoteSnapshot>(notesPath))
    , m_fonts(m_fontsLoaded.get_future())
{
    m_thread = std::thread([this] {
        FcInit();
        m_fontsLoaded.set_value();
        const StoreError opened = m_notes->open();
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_error = opened;
        m_opened = true;
        if (m_ready)
            deliver();
    });
}

EarlyStart::~EarlyStart()
{
    if (m_thread.joinable())
        m_thread.join();
}

void EarlyStart::forget()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ready = nullptr;
        m_context = nullptr;
    }
    // Joined with the mutex released: the worker takes it to record its result, so waiting with it
    // held could deadlock.
    if (m_thread.joinable())
        m_thread.join();
}

void EarlyStart::waitForFonts()
{
    m_fonts.wait();
}

void EarlyStart::whenNotesOpen(QObject *context, NotesReady ready)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_context = context;
    m_ready = std::move(ready);
    if (m_opened)
        deliver();
}

// With the mutex held, once both the notes and the receiver are there.
void EarlyStart::deliver()
{
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            if (m_thread.joinable())
                m_thread.join();
            // Empty after forget(), so a delivery already queued by then calls nobody.
            if (m_ready)
                m_ready(std::move(m_notes), m_error);
        },
        Qt::QueuedConnection);
}
