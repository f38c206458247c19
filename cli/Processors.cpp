/*
 * Counts the processors the process may use and runs batches of numbered items on a fixed set of
 * threads. start() publishes a batch under the mutex and wakes the helpers. They and the thread in
 * finish() draw indexes from one atomic counter until it passes the batch's size. Each start()
 * needs its finish() before the next one, as the batch's state is shared.
 */
#include "Processors.h"

#include <algorithm>
#include <new>
#include <sched.h>
#include <system_error>

unsigned usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace Cli {

std::size_t workerThreads()
{
    return std::min(16u, usableProcessors());
}

BatchThreads::BatchThreads(std::size_t threads)
{
    try {
        // Counting starts at 1 because the calling thread takes part as thread 0.
        for (std::size_t t = 1; t < threads; ++t)
            m_helpers.emplace_back([this, t] { serve(t); });
    } catch (const std::system_error &) {}
}

BatchThreads::~BatchThreads()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &helper : m_helpers)
        helper.join();
}

bool BatchThreads::run(std::size_t count, Task task)
{
    start(count, std::move(task));
    return finish();
}

void BatchThreads::start(std::size_t count, Task task)
{
    m_outOfMemory = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_task = std::move(task);
        m_count = count;
        m_next = 0;
        // Every helper is counted, even one that will find no item left, so finish() cannot return
        // while a helper may still use m_task or m_next.
        m_busy = m_helpers.size();
        ++m_round;
    }
    m_wake.notify_all();
}

bool BatchThreads::finish()
{
    take(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_busy == 0; });
    return !m_outOfMemory;
}

// Memory that runs out on a helper thread must not end the process (an
// exception leaving a thread does): the batch is marked failed.
void BatchThreads::take(std::size_t thread)
{
    // Each fetch_add gives an index to one thread only. With 3 items and 2 threads the counter
    // ends at 5, as each thread draws one index too many before it stops.
    for (std::size_t i; (i = m_next.fetch_add(1)) < m_count;) {
        try {
            m_task(thread, i);
        } catch (const std::bad_alloc &) {
            m_outOfMemory = true;
        }
    }
}

void BatchThreads::serve(std::size_t thread)
{
    std::size_t round = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Comparing rounds lets a helper that was not yet waiting at the notify still find the
            // new batch, and keeps it from running the same one twice.
            m_wake.wait(lock, [&] { return m_stopping || m_round != round; });
            if (m_stopping)
                return;
            round = m_round;
        }
        take(thread);
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_busy == 0)
            m_done.notify_one();
    }
}

} // namespace Cli
