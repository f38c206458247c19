/*
 * Runs each query on a worker thread and brings its finds back. start() gives every search its own
 * cancel flag and generation number; the worker queues batches to deliver() and the outcome to
 * end(), which compare that number before they emit. Only this object's thread touches
 * m_generation, so start() and stop() must be called there.
 */
#include "LiveSearch.h"

#include "NoteMatcher.h"
#include "TextBridge.h"

LiveSearch::LiveSearch(Reader reader, QObject *parent)
    : QObject(parent)
    , m_reader(std::move(reader))
    , m_cancel(std::make_shared<std::atomic<bool>>(false))
{
    m_workers.setMaxThreadCount(1);
}

LiveSearch::~LiveSearch()
{
    stop();
    m_workers.waitForDone();
}

void LiveSearch::stop()
{
    // The flag ends the reading; the new number drops batches already queued, which the flag
    // cannot call back.
    m_cancel->store(true);
    ++m_generation;
}

void LiveSearch::start(const QString &text, bool caseSensitive)
{
    stop();
    // Tested after stop(), so that emptying the text also ends the running search.
    if (text.isEmpty())
        return;
    // A fresh flag: setting the old one back to false could revive the worker just stopped.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancel = cancel;
    const int generation = m_generation;
    const std::string query = TextBridge::toStore(text);
    // The worker reaches this object only through queued calls, which it
    // outlives: its destructor waits for the worker.
    m_workers.start([this, query, caseSensitive, cancel, generation] {
        if (cancel->load())
            return;
        const NoteMatcher matcher(query, caseSensitive);
        const NoteSearch::Outcome outcome =
            m_reader(matcher, *cancel, [this, generation](const std::vector<FoundNote> &batch) {
                // The batch is captured by copy, since deliver() runs after this callback has
                // returned.
                QMetaObject::invokeMethod(
                    this, [this, generation, batch] { deliver(generation, batch); }, Qt::QueuedConnection);
            });
        QMetaObject::invokeMethod(
            this, [this, generation, outcome] { end(generation, outcome); }, Qt::QueuedConnection);
    });
}

void LiveSearch::deliver(int generation, const std::vector<FoundNote> &batch)
{
    if (generation != m_generation)
        return;
    QStringList rows;
    QVector<int> numbers;
    QStringList titles;
    rows.reserve(qsizetype(batch.size()));
    numbers.reserve(qsizetype(batch.size()));
    titles.reserve(qsizetype(batch.size()));
    for (const FoundNote &note : batch) {
        // The three lists stay parallel: index i is the same note in each.
        rows << foundRowText(note);
        numbers << note.number;
        titles << QString::fromStdString(note.title);
    }
    emit found(rows, numbers, titles);
}

void LiveSearch::end(int generation, const NoteSearch::Outcome &outcome)
{
    if (generation != m_generation || outcome.cancelled)
        return;
    emit finished(outcome);
}

QString foundRowText(const FoundNote &found)
{
    QString title = TextBridge::toView(found.title);
    if (title.isEmpty())
        title = QStringLiteral("(无标题)");
    if (found.line.empty())
        return title;
    return title + QStringLiteral("  —  ") + TextBridge::toView(found.line);
}
