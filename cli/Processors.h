// The terminal tool's one way of spreading work over threads: how many
// processors it may use, and the threads that run the items of a batch
// side by side (NoteSnapshot::forEachBatch, the import's checking).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The processors this process may run on: its affinity, which taskset or a
// container's CPU limit narrows, rather than every processor the machine
// has. At least 1.
unsigned usableProcessors();

namespace Cli {

// The threads a batch is spread over: one per usable processor, at most 16.
std::size_t workerThreads();

// Threads that run the items of one batch after another, the calling
// thread one of them: started once for all the batches of a pass.
class BatchThreads
{
public:
    // task(thread, index) for each index of a batch; `thread` counts from 0.
    using Task = std::function<void(std::size_t thread, std::size_t index)>;

    // Fewer where no more can be started.
    explicit BatchThreads(std::size_t threads);
    ~BatchThreads();
    BatchThreads(const BatchThreads &) = delete;
    BatchThreads &operator=(const BatchThreads &) = delete;

    // How many run a batch, the calling thread included.
    std::size_t count() const { return m_helpers.size() + 1; }

    // Returns once task has run for every index below `count`; false when
    // memory ran out in one of them.
    bool run(std::size_t count, Task task);

    // The same in two steps: start() hands the batch to the other threads
    // and returns at once, so that the calling thread can do something
    // else meanwhile; finish() takes the calling thread into what is left
    // of the batch and returns as run() does. One batch at a time.
    void start(std::size_t count, Task task);
    bool finish();

private:
    void take(std::size_t thread);
    void serve(std::size_t thread);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    Task m_task;
    std::size_t m_count = 0;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_outOfMemory{false};
    std::size_t m_busy = 0;  // helpers still at the round
    std::size_t m_round = 0; // batches started
    bool m_stopping = false;
    std::vector<std::thread> m_helpers;
};

} // namespace Cli
