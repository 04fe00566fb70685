#pragma once
// Worker threads shared by a call's pre-verification and every wave of every segment, instead of
// each starting threads of its own. A pool lives for one call, or for the process when it keeps
// its threads (the executor lends such a pool to one call at a time). Threads are started when a
// round first needs them and joined when the pool is destroyed. A
// round's jobs are claimed one index at a time, without a lock, by the calling thread and at most
// the round's number of helpers; `run` returns once every helper has left the round, so every job
// has finished. The pool's other state sits behind its one mutex.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvarin_exec {

class WorkerPool {
public:
    WorkerPool() = default;
    // A pool that outlives its callers keeps its threads: `retire_beyond` leaves them running.
    explicit WorkerPool(bool keep_threads) : keep_threads_(keep_threads) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Runs job(0) .. job(count - 1) on the calling thread and up to `helpers` pool threads. When
    // fewer helpers could be started it gives false and runs nothing if `need_all`, and otherwise
    // runs the jobs on those it has. A job must not throw.
    bool run(size_t count, size_t helpers, const std::function<void(size_t)>& job, bool need_all = true) {
        const size_t have = start(helpers);
        if (have < helpers && need_all) return false;
        {
            std::lock_guard lock(mu_);
            job_ = &job;
            count_ = count;
            next_.store(0, std::memory_order_relaxed);
            seats_ = std::min(helpers, have);
            ++round_;
        }
        // Wake only as many idle threads as the round has seats: a pool kept for the process may
        // hold more threads than this round uses, and every needless wake costs the caller a
        // system call. A thread that is awake already takes a seat without being woken.
        for (size_t i = 0; i < std::min(helpers, have); ++i) work_cv_.notify_one();
        drain(job, count);
        std::unique_lock lock(mu_);
        // No helper can join any more, and those that did have finished their jobs once they leave.
        seats_ = 0;
        left_cv_.wait(lock, [&] { return active_ == 0; });
        job_ = nullptr;
        return true;
    }

    // Lets all but `keep` threads end now, so that threads needed only by an earlier round end
    // while the caller goes on, and are found ended when the pool is destroyed.
    void retire_beyond(size_t keep) {
        if (keep_threads_) return;
        {
            std::lock_guard lock(mu_);
            if (live_ <= keep) return;
            retiring_ += live_ - keep;
            live_ = keep;
        }
        work_cv_.notify_all();
    }

private:
    // Starts threads up to `wanted`; the number available.
    size_t start(size_t wanted) {
        std::lock_guard lock(mu_);
        // A pool that lives on tries again later: the system may have threads to spare by then.
        if (keep_threads_) start_failed_ = false;
        while (live_ < wanted && !start_failed_) {
            try {
                threads_.emplace_back([this] { work(); });
                ++live_;
            } catch (const std::system_error&) {
                start_failed_ = true;
            }
        }
        return std::min(wanted, live_);
    }

    void work() {
        std::unique_lock lock(mu_);
        uint64_t seen = 0;
        for (;;) {
            work_cv_.wait(lock, [&] { return stop_ || retiring_ > 0 || round_ != seen; });
            if (stop_) return;
            if (retiring_ > 0) {
                --retiring_;
                return;
            }
            seen = round_;
            if (seats_ == 0) continue;
            --seats_;
            ++active_;
            const std::function<void(size_t)>& job = *job_;
            const size_t count = count_;
            lock.unlock();
            drain(job, count);
            lock.lock();
            if (--active_ == 0) left_cv_.notify_all();
        }
    }

    // Claims and runs the round's jobs until none is left unclaimed.
    void drain(const std::function<void(size_t)>& job, size_t count) {
        for (size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next_.fetch_add(1, std::memory_order_relaxed))
            job(i);
    }

    const bool keep_threads_ = false;
    std::vector<std::thread> threads_;  // touched by the owning thread only
    bool start_failed_ = false;
    // Claimed indices of the current round; a round starts only when no helper is in the last one.
    std::atomic<size_t> next_{0};

    std::mutex mu_;
    std::condition_variable work_cv_, left_cv_;
    bool stop_ = false;
    size_t live_ = 0;      // started and not asked to end
    size_t retiring_ = 0;  // asked to end, not yet ended
    uint64_t round_ = 0;
    size_t seats_ = 0;     // helpers that may still join the current round
    size_t active_ = 0;    // helpers inside the current round
    const std::function<void(size_t)>* job_ = nullptr;
    size_t count_ = 0;
};

}  // namespace kelvarin_exec
