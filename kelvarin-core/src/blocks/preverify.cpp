// Signature jobs of a block and their verification on scoped worker threads.
#include "kelvarin_core/preverify.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/tx.hpp"
#include "proposal_memo.hpp"

namespace kelvarin_core::core {

using json::Json;

namespace {

constexpr std::string_view EVM_RAW_TRANSFER = "evm_raw_transfer";
constexpr std::string_view AGENT_TRANSFER = "agent_transfer";
constexpr std::string_view AGENT_CALL_CONTRACT = "agent_call_contract";

constexpr std::string_view K_VOZUDIDAS = "vozudidas";

using KeyPair = std::pair<std::string, std::string>;

// The (algorithm, public key) of an object holding both as text.
std::optional<KeyPair> key_pair(const Json* v) {
    if (!v) return std::nullopt;
    const Json* a = v->get(AUTH_ALGORITHM);
    const Json* p = v->get(AUTH_PUBLIC_KEY);
    if (!a || !p || !a->is_str() || !p->is_str()) return std::nullopt;
    return KeyPair{*a->as_str(), *p->as_str()};
}

bool verify_job(const VerifyJob& j) {
    return crypto::verify(j.algorithm, j.public_key, crypto::as_bytes(j.message), j.signature);
}

// Worker threads kept for the life of the process: starting and ending threads for every block
// cost more than a block's cached checks (each exit also returns its stack to the kernel).
// The calling thread claims tasks too, so a call completes even when every worker is busy
// (a task that itself runs tasks, or a process that forked after the workers started).
class TaskPool {
public:
    // Runs task(0) .. task(count - 1) on the caller and up to `helpers` workers.
    void run(size_t count, size_t helpers, const std::function<void(size_t)>& task) {
        auto job = std::make_shared<Job>(task, count);
        if (helpers > 0) {
            std::lock_guard lock(mu_);
            while (threads_ < helpers && threads_ < MAX_VERIFY_THREADS) {
                std::thread(&TaskPool::worker, this).detach();
                ++threads_;
            }
            for (size_t i = 0; i < helpers; ++i) queue_.push_back(job);
        }
        cv_.notify_all();
        work(*job);
        for (size_t done = job->done.load(std::memory_order_acquire); done < count;
             done = job->done.load(std::memory_order_acquire))
            job->done.wait(done, std::memory_order_acquire);
    }

private:
    struct Job {
        Job(const std::function<void(size_t)>& t, size_t n) : task(t), count(n) {}
        const std::function<void(size_t)>& task;
        const size_t count;
        std::atomic<size_t> next{0}, done{0};
    };

    // Claims and runs tasks until none is left; the task reference stays valid while any
    // claimed task is unfinished, because the caller waits for all of them.
    static void work(Job& job) {
        for (size_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.count;
             i = job.next.fetch_add(1, std::memory_order_relaxed)) {
            job.task(i);
            if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) job.done.notify_all();
        }
    }

    void worker() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            work(*job);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    size_t threads_ = 0;
};

// Never destroyed: workers may still be waiting for work while the process exits.
TaskPool& task_pool() {
    static TaskPool* pool = new TaskPool;
    return *pool;
}

// Runs task(0) .. task(count - 1) on `threads` threads in all (the caller among them).
void pool_run(size_t count, size_t threads, const std::function<void(size_t)>& task) {
    task_pool().run(count, threads > 1 ? std::min(threads, count) - 1 : 0, task);
}

}  // namespace

std::optional<size_t> parse_verify_threads(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return std::nullopt;
    text = text.substr(b, text.find_last_not_of(blanks) - b + 1);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
    return std::min(n, MAX_VERIFY_THREADS);
}

size_t verify_threads() {
    if (const char* env = std::getenv(VERIFY_THREADS_ENV.data()))
        if (auto n = parse_verify_threads(env)) return *n;
    const size_t hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : std::min(hw, MAX_DEFAULT_VERIFY_THREADS);
}

std::vector<JobRun> verify_job_runs(size_t jobs, size_t workers) {
    if (workers < MIN_PARALLEL_WORKERS || jobs < MIN_PARALLEL_JOBS) return {};
    const size_t chunk = (jobs + workers - 1) / workers;
    std::vector<JobRun> runs;
    for (size_t first = 0; first < jobs; first += chunk) runs.push_back({first, std::min(chunk, jobs - first)});
    return runs;
}

std::vector<bool> run_verify_jobs(const std::vector<VerifyJob>& jobs, size_t workers) {
    std::vector<bool> results(jobs.size(), false);
    const auto runs = verify_job_runs(jobs.size(), workers);
    if (runs.empty()) {
        for (size_t i = 0; i < jobs.size(); ++i) results[i] = verify_job(jobs[i]);
        return results;
    }
    // vector<bool> packs bits, so each worker writes its own plain buffer.
    std::vector<std::vector<char>> per_run(runs.size());
    std::vector<char> failed(runs.size(), 0);
    pool_run(runs.size(), runs.size(), [&](size_t r) {
        try {
            auto& out = per_run[r];
            out.resize(runs[r].count);
            for (size_t i = 0; i < runs[r].count; ++i) out[i] = verify_job(jobs[runs[r].first + i]);
        } catch (...) {
            failed[r] = 1;
        }
    });
    for (size_t r = 0; r < runs.size(); ++r) {
        if (failed[r]) {
            // A verifier that fails instead of answering is a broken invariant, not bad input.
            std::fprintf(stderr, "%.*s\n", int(WORKER_PANICKED.size()), WORKER_PANICKED.data());
            std::abort();
        }
        for (size_t i = 0; i < runs[r].count; ++i) results[runs[r].first + i] = per_run[r][i] != 0;
    }
    return results;
}

namespace {

// The V1 jobs of one transaction, which depend on nothing else.
void append_jobs_v1(const Json& tx, std::vector<VerifyJob>& jobs) {
    if (!tx.is_object() || text_of(tx, TX_KIND) == EVM_RAW_TRANSFER) return;
    const Json* auth = tx.get(TX_AUTH);
    if (!auth) return;
    const std::string body = unsigned_body_text(tx);
    jobs.push_back({text_of(*auth, AUTH_ALGORITHM), text_of(*auth, AUTH_PUBLIC_KEY), tx_signing_message(body, false),
                    text_of(*auth, AUTH_SIGNATURE)});
    const Json* votes = auth->get(AUTH_VOZUDIDA_VOTES);
    if (!votes || !votes->is_list()) return;
    const std::string message = vozudida_signing_message(body, false);
    for (const auto& v : *votes->as_list())
        jobs.push_back({text_of(v, AUTH_ALGORITHM), text_of(v, AUTH_PUBLIC_KEY), message, text_of(v, AUTH_SIGNATURE)});
}

// The same checks as append_jobs_v1's jobs, on views of the transaction's texts: the key and
// signature (kilobytes of hex) are not copied.
void verify_v1_tx(const Json& tx) {
    if (!tx.is_object() || text_of(tx, TX_KIND) == EVM_RAW_TRANSFER) return;
    const Json* auth = tx.get(TX_AUTH);
    if (!auth) return;
    const std::string body = unsigned_body_text(tx);
    (void)crypto::verify(text_view(*auth, AUTH_ALGORITHM), text_view(*auth, AUTH_PUBLIC_KEY),
                         crypto::as_bytes(tx_signing_message(body, false)), text_view(*auth, AUTH_SIGNATURE));
    const Json* votes = auth->get(AUTH_VOZUDIDA_VOTES);
    if (!votes || !votes->is_list()) return;
    const std::string message = vozudida_signing_message(body, false);
    for (const auto& v : *votes->as_list())
        (void)crypto::verify(text_view(v, AUTH_ALGORITHM), text_view(v, AUTH_PUBLIC_KEY), crypto::as_bytes(message),
                             text_view(v, AUTH_SIGNATURE));
}

bool is_v2_state(const Json& state) {
    const Json* f = state.get(K_TX_FORMAT);
    return f && f->is_str() && *f->as_str() == TX_FORMAT_V2;
}

}  // namespace

std::vector<VerifyJob> signature_jobs_v1(const json::List& txs) {
    std::vector<VerifyJob> jobs;
    for (const auto& tx : txs) append_jobs_v1(tx, jobs);
    return jobs;
}

std::vector<VerifyJob> signature_jobs_v2(const Json& state, const json::List& txs) {
    std::map<std::string, KeyPair, std::less<>> keys;
    if (const Json* reg = state.get(K_KEYS); reg && reg->is_object())
        for (const auto& [addr, entry] : *reg->as_object())
            if (auto kp = key_pair(&entry)) keys[addr] = std::move(*kp);
    const Json* agents = state.get(K_AGENTS);
    const Json* policies = state.get(K_POLICIES);

    std::vector<VerifyJob> jobs;
    for (const auto& tx : txs) {
        if (!tx.is_object()) continue;
        const std::string kind = text_of(tx, TX_KIND);
        if (kind == EVM_RAW_TRANSFER) continue;
        const Json* auth = tx.get(TX_AUTH);
        if (!auth) continue;
        const std::string body = unsigned_body_text(tx);
        const std::string sender = text_of(tx, TX_SENDER);

        std::optional<KeyPair> signer;
        if (kind == AGENT_TRANSFER || kind == AGENT_CALL_CONTRACT) {
            signer = key_pair(agents ? agents->get(sender) : nullptr);
        } else if (auth->get(AUTH_PUBLIC_KEY)) {
            // Later transactions of this sender in the block may leave the key out.
            signer = KeyPair{text_of(*auth, AUTH_ALGORITHM), text_of(*auth, AUTH_PUBLIC_KEY)};
            keys[sender] = *signer;
        } else if (auto it = keys.find(sender); it != keys.end()) {
            signer = it->second;
        }
        if (signer)
            jobs.push_back({signer->first, signer->second, tx_signing_message(body, true),
                            text_of(*auth, AUTH_SIGNATURE)});

        const Json* votes = auth->get(AUTH_VOZUDIDA_VOTES);
        if (!votes || !votes->is_list()) continue;
        const Json* entry = policies ? policies->get(sender) : nullptr;
        const Json* vozudidas = entry ? entry->get(K_VOZUDIDAS) : nullptr;
        if (!vozudidas || !vozudidas->is_list()) continue;
        const std::string message = vozudida_signing_message(body, true);
        for (const auto& v : *votes->as_list()) {
            const std::string addr = text_of(v, VOTE_ADDRESS);
            for (const auto& id : *vozudidas->as_list()) {
                auto kp = key_pair(&id);
                if (!kp) continue;
                auto derived = crypto::address(kp->first, kp->second);
                if (!derived || *derived != addr) continue;
                jobs.push_back({kp->first, kp->second, message, text_of(v, AUTH_SIGNATURE)});
                break;
            }
        }
    }
    return jobs;
}

void run_tasks(size_t count, size_t workers, const std::function<void(size_t)>& task) {
    const size_t threads = std::min(workers, count);
    if (threads < MIN_PARALLEL_WORKERS || count < MIN_PARALLEL_JOBS) {
        for (size_t i = 0; i < count; ++i) task(i);
        return;
    }
    // Tasks differ in cost (a signature check against one digest), so each thread takes the next
    // unclaimed index rather than a fixed run.
    std::atomic<bool> failed{false};
    pool_run(count, threads, [&](size_t i) {
        try {
            task(i);
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
        }
    });
    if (failed.load()) {
        std::fprintf(stderr, "%.*s\n", int(WORKER_PANICKED.size()), WORKER_PANICKED.data());
        std::abort();
    }
}

std::vector<VerifyJob> signature_jobs_for_state(const Json& state, const json::List& txs) {
    if (const Json* f = state.get(K_TX_FORMAT); f && f->is_str() && *f->as_str() == TX_FORMAT_V2)
        return signature_jobs_v2(state, txs);
    return signature_jobs_v1(txs);
}

void preverify_with_tasks(const Json& state, const json::List& txs, size_t workers, size_t extra_count,
                          const std::function<void(size_t)>& extra) {
    if (!is_v2_state(state)) {
        // V1 jobs of a transaction depend on it alone, so each task checks its own.
        run_tasks(txs.size() + extra_count, workers, [&](size_t i) {
            if (i < txs.size())
                verify_v1_tx(txs[i]);
            else
                extra(i - txs.size());
        });
        return;
    }
    const auto jobs = signature_jobs_v2(state, txs);
    run_tasks(jobs.size() + extra_count, workers, [&](size_t i) {
        if (i < jobs.size())
            (void)verify_job(jobs[i]);
        else
            extra(i - jobs.size());
    });
}

void preverify_txs_with_tasks(const Json& state, const std::vector<const Json*>& txs, size_t workers,
                              size_t extra_count, const std::function<void(size_t)>& extra) {
    const size_t checks = is_v2_state(state) ? 0 : txs.size();
    run_tasks(extra_count + checks, workers, [&](size_t i) {
        if (i < extra_count)
            extra(i);
        else
            verify_v1_tx(*txs[i - extra_count]);
    });
}

void preverify_with_tasks_on(const Json& state, const json::List& txs, size_t extra_count,
                             const std::function<void(size_t)>& extra, const TaskRunner& run) {
    // A failure only keeps a signature out of the cache: the dispatcher checks it again.
    if (!is_v2_state(state)) {
        // V1 jobs of a transaction depend on it alone, so each task builds and checks its own.
        run(txs.size() + extra_count, [&](size_t i) {
            if (i >= txs.size()) return extra(i - txs.size());
            try {
                verify_v1_tx(txs[i]);
            } catch (...) {
            }
        });
        return;
    }
    const auto jobs = signature_jobs_v2(state, txs);
    run(jobs.size() + extra_count, [&](size_t i) {
        if (i >= jobs.size()) return extra(i - jobs.size());
        try {
            (void)verify_job(jobs[i]);
        } catch (...) {
        }
    });
}

static_assert(PREVERIFY_RUN_TXS <= crypto::VERIFY_CACHE_CAPACITY / 4 && PREVERIFY_RUN_BLOCKS <= HEADER_MEMO_BLOCKS / 4,
              "two runs at once must fit the caches with room to spare");

void preverify_blocks(const Json& state, std::span<const Json> blocks) {
    std::vector<const Json*> txs;
    for (const Json& block : blocks)
        if (const Json* list = block.get(B_TRANSACTIONS); list && list->is_list())
            for (const auto& tx : *list->as_list()) txs.push_back(&tx);
    preverify_txs_with_tasks(state, txs, verify_threads(), blocks.size(),
                             [&](size_t i) { remember_block_header(blocks[i]); });
}

std::vector<bool> preverify_block_signatures_with(const json::List& txs, size_t workers) {
    return run_verify_jobs(signature_jobs_v1(txs), workers);
}

std::vector<bool> preverify_block_signatures_with_state(const Json& state, const json::List& txs, size_t workers) {
    if (const Json* f = state.get(K_TX_FORMAT); f && f->is_str() && *f->as_str() == TX_FORMAT_V2)
        return run_verify_jobs(signature_jobs_v2(state, txs), workers);
    return preverify_block_signatures_with(txs, workers);
}

std::vector<bool> preverify_block_signatures_for_state(const Json& state, const json::List& txs) {
    return preverify_block_signatures_with_state(state, txs, verify_threads());
}

}  // namespace kelvarin_core::core
