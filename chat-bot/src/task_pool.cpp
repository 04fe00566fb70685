/*
 * Runs queued tasks on a fixed set of threads that share one first-in, first-out queue guarded by
 * mu_. On destruction the workers either finish the queue or, with drop_on_stop_, abandon it, and
 * are then joined.
 */
#include "zavelo_vozudida/task_pool.hpp"

namespace zavelo_vozudida {

TaskPool::TaskPool(size_t workers, size_t max_waiting, bool drop_on_stop)
    : max_waiting_(max_waiting), drop_on_stop_(drop_on_stop) {
    for (size_t k = 0; k < workers; ++k)
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock l(mu_);
                    cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
                    // After the wait, an empty queue can only mean stopping. Without
                    // drop_on_stop_, a worker keeps going until the queue is drained.
                    if (queue_.empty() || (stopping_ && drop_on_stop_)) return;
                    task = std::move(queue_.front());
                    queue_.pop_front();
                }
                // Run outside the lock so other workers can proceed. A task must not throw: an
                // exception leaving a thread ends the process.
                task();
            }
        });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

// Ignores max_waiting_; only try_spawn can refuse a task.
void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard l(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

bool TaskPool::try_spawn(std::function<void()> task) {
    {
        std::lock_guard l(mu_);
        // Zero means no limit. Tasks already running are not counted.
        if (max_waiting_ != 0 && queue_.size() >= max_waiting_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

}  // namespace zavelo_vozudida
