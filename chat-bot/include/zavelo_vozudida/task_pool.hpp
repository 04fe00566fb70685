#pragma once
// A fixed set of worker threads running queued tasks: one pool runs the gateway's events, a
// smaller bounded one the requests to the language model, so that a slow model never holds an
// event worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zavelo_vozudida {

class TaskPool {
public:
    // `max_waiting` bounds the queue of try_spawn (0: unbounded). With `drop_on_stop`, tasks
    // still queued at destruction are dropped instead of run.
    explicit TaskPool(size_t workers, size_t max_waiting = 0, bool drop_on_stop = false);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    void spawn(std::function<void()> task);
    // Queues the task unless the queue is full; answers whether it was queued.
    bool try_spawn(std::function<void()> task);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    const size_t max_waiting_;
    const bool drop_on_stop_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zavelo_vozudida
