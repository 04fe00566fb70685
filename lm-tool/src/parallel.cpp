#include "zavelo_ai_app/parallel.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zavelo_ai_app::parallel {

namespace {

// Workers wait for one job at a time; the caller's thread also takes a share, then waits.
class Pool {
public:
    explicit Pool(size_t n) {
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
    }
    size_t size() const { return threads_.size(); }

    void run(size_t count, const std::function<void(size_t, size_t)>& body) {
        std::unique_lock lock(mu_);
        job_ = &body;
        count_ = count;
        pending_ = threads_.size();
        ++generation_;
        cv_.notify_all();
        done_cv_.wait(lock, [this] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    void work(size_t index) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(size_t, size_t)>* job;
            size_t count;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                job = job_;
                count = count_;
            }
            size_t parts = threads_.size();
            size_t begin = count * index / parts, end = count * (index + 1) / parts;
            if (begin < end) (*job)(begin, end);
            std::lock_guard lock(mu_);
            if (--pending_ == 0) done_cv_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_, done_cv_;
    const std::function<void(size_t, size_t)>* job_ = nullptr;
    size_t count_ = 0, pending_ = 0;
    uint64_t generation_ = 0;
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

}  // namespace

void set_workers(size_t n) {
    std::lock_guard lock(g_pool_mu);
    if (!g_created) g_requested = n;
}

void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body) {
    Pool* p = count >= 2 ? pool() : nullptr;
    if (p == nullptr) {
        if (count > 0) body(0, count);
        return;
    }
    // One job at a time: concurrent callers would otherwise overwrite each other's job.
    static std::mutex run_mu;
    std::lock_guard lock(run_mu);
    p->run(count, body);
}

}  // namespace zavelo_ai_app::parallel
