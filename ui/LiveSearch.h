// A search that runs beside a window while the user types: each start()
// stops the search before it, and what the new one finds comes back to
// the window's thread in batches, in file order, ready to be listed. The
// file is read on one worker thread, so a key press never waits for a
// search. Both the find window and the quick picker search through it;
// each gives the way its file is read.
#pragma once

#include "NoteSearch.h"

#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

struct FoundNote;

class LiveSearch : public QObject
{
    Q_OBJECT

public:
    // Reads the notes, hands each block's finds to onFound and stops once
    // `cancel` is true. Runs on the worker thread.
    using Reader = std::function<NoteSearch::Outcome(const NoteMatcher &matcher, const std::atomic<bool> &cancel,
                                                     const NoteSearch::FoundBatch &onFound)>;

    explicit LiveSearch(Reader reader, QObject *parent = nullptr);
    // Stops the search under way and waits for its worker.
    ~LiveSearch() override;

    // Stops the search under way and starts one for `text` (nothing for
    // an empty text).
    void start(const QString &text, bool caseSensitive);
    // Whatever the stopped search still reports is dropped.
    void stop();

signals:
    // Rows as the lists show them, the record number of each, and the
    // title found in it (trimmed, as the store decodes it), by which the
    // note can be told again once the file has changed.
    void found(const QStringList &rows, const QVector<int> &numbers, const QStringList &titles);
    // The search has ended; a failed read is in `outcome.error`, what was
    // found before it stays valid. Not sent for a stopped search.
    void finished(const NoteSearch::Outcome &outcome);

private:
    void deliver(int generation, const std::vector<FoundNote> &batch);
    void end(int generation, const NoteSearch::Outcome &outcome);

    Reader m_reader;
    // Every search has a number; what an earlier one still reports is
    // dropped on arrival.
    int m_generation = 0;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    // One worker: a stopped search ends within one block, and the next
    // one waits for it instead of reading the file beside it.
    QThreadPool m_workers;
};

// A found note as a row of the lists: the title ("(无标题)" when it is
// empty), then "  —  " and the body line that holds the text, when the
// body holds it.
QString foundRowText(const FoundNote &found);
