#include "zavelo_ai_app/parallel.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zavelo_ai_app::parallel {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits until `word` differs from `seen`: spins for a short while first, since a decoding step
// hands out jobs a few microseconds apart and a sleep and wake-up costs more than the job, then
// sleeps so an idle pool takes no processor time.
template <class T>
T await_change(const std::atomic<T>& word, T seen) {
    constexpr auto kSpin = std::chrono::microseconds(300);
    auto start = std::chrono::steady_clock::now();
    for (unsigned i = 1;; ++i) {
        T now = word.load(std::memory_order_acquire);
        if (now != seen) return now;
        // Past the first few microseconds the processor is offered to others: on a busy machine
        // the worker being waited for may be one of them.
        if (i < 1024) cpu_relax();
        else std::this_thread::yield();
        if (i % 64 == 0 && std::chrono::steady_clock::now() - start > kSpin) break;
    }
    for (;;) {
        word.wait(seen, std::memory_order_acquire);
        T now = word.load(std::memory_order_acquire);
        if (now != seen) return now;
    }
}

// A pool of n workers: the caller's thread and n - 1 threads that wait for one job at a time.
// The caller hands a job out, does its own share, then waits for the rest. A job is either
// split into one fixed part per worker or taken in chunks from a shared counter.
class Pool {
public:
    explicit Pool(size_t n) : workers_(n) {
        for (size_t i = 1; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
    }

    void run(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& body) {
        job_ = &body;
        count_ = count;
        chunk_ = chunk;
        next_.store(0, std::memory_order_relaxed);
        pending_.store(threads_.size(), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        share(0);
        for (size_t left = pending_.load(std::memory_order_acquire); left != 0;) left = await_change(pending_, left);
        job_ = nullptr;
    }

private:
    void share(size_t index) {
        const auto& job = *job_;
        size_t count = count_, chunk = chunk_;
        if (chunk == 0) {
            size_t begin = count * index / workers_, end = count * (index + 1) / workers_;
            if (begin < end) job(begin, end);
            return;
        }
        for (size_t begin; (begin = next_.fetch_add(chunk, std::memory_order_relaxed)) < count;)
            job(begin, std::min(count, begin + chunk));
    }

    void work(size_t index) {
        uint64_t seen = 0;
        for (;;) {
            seen = await_change(generation_, seen);
            share(index);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_all();
        }
    }

    size_t workers_;
    std::vector<std::thread> threads_;
    const std::function<void(size_t, size_t)>* job_ = nullptr;
    size_t count_ = 0, chunk_ = 0;
    std::atomic<size_t> next_{0}, pending_{0};
    std::atomic<uint64_t> generation_{0};
};

std::mutex g_pool_mu;
Pool* g_pool = nullptr;  // lives for the process; workers never end
size_t g_requested = 2;
bool g_created = false;

Pool* pool() {
    std::lock_guard lock(g_pool_mu);
    if (!g_created) {
        g_created = true;
        if (g_requested > 1) g_pool = new Pool(g_requested);
    }
    return g_pool;
}

void run(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& body) {
    Pool* p = count >= 2 ? pool() : nullptr;
    if (p == nullptr) {
        if (count > 0) body(0, count);
        return;
    }
    // One job at a time: concurrent callers would otherwise overwrite each other's job.
    static std::mutex run_mu;
    std::lock_guard lock(run_mu);
    p->run(count, chunk, body);
}

}  // namespace

void set_workers(size_t n) {
    std::lock_guard lock(g_pool_mu);
    if (!g_created) g_requested = n;
}

void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body) { run(count, 0, body); }

void parallel_chunks(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& body) {
    run(count, std::max<size_t>(chunk, 1), body);
}

}  // namespace zavelo_ai_app::parallel
