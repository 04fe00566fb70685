#pragma once
// Parallel pre-verification of a block's signatures. Its results decide nothing: it only
// warms the verification cache that the sequential dispatcher then hits.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/json.hpp"

namespace kelvarin_core::core {

inline constexpr std::string_view VERIFY_THREADS_ENV = "ZAVELO_VERIFY_THREADS";
inline constexpr size_t MAX_VERIFY_THREADS = 256;
inline constexpr size_t MAX_DEFAULT_VERIFY_THREADS = 16;
// Below these, jobs run on the calling thread.
inline constexpr size_t MIN_PARALLEL_JOBS = 8;
inline constexpr size_t MIN_PARALLEL_WORKERS = 2;
inline constexpr std::string_view WORKER_PANICKED = "signature pre-verification worker panicked";

// One call of crypto::verify.
struct VerifyJob {
    std::string algorithm;
    std::string public_key;
    std::string message;  // the signing message bytes
    std::string signature;
};

// A run of consecutive jobs given to one worker.
struct JobRun {
    size_t first;
    size_t count;
};

// The worker count from the environment, else the machine's parallelism capped at 16, else 1.
size_t verify_threads();
// The value of the environment text when it names a usable count (1 to 256 after capping).
std::optional<size_t> parse_verify_threads(std::string_view text);
// How the jobs are split among workers; empty when they run on the calling thread.
std::vector<JobRun> verify_job_runs(size_t jobs, size_t workers);
// One result per job, in job order.
std::vector<bool> run_verify_jobs(const std::vector<VerifyJob>& jobs, size_t workers);

// The jobs of a block: each transaction's own signature, then its vozudida votes.
std::vector<VerifyJob> signature_jobs_v1(const json::List& txs);
std::vector<VerifyJob> signature_jobs_v2(const json::Json& state, const json::List& txs);

// Runs task(0) .. task(count - 1) on up to `workers` threads (on the calling thread below the
// thresholds); returns when all are done.
void run_tasks(size_t count, size_t workers, const std::function<void(size_t)>& task);
// The jobs of a block for the state's transaction format.
std::vector<VerifyJob> signature_jobs_for_state(const json::Json& state, const json::List& txs);
// Pre-verification (results dropped, the cache keeps them) together with `extra_count` independent
// tasks extra(0) .. on the same workers.
void preverify_with_tasks(const json::Json& state, const json::List& txs, size_t workers, size_t extra_count,
                          const std::function<void(size_t)>& extra);
// Pre-verification of many transactions at once (those of several blocks), with `extra_count`
// independent tasks extra(0) .. on the same workers, started first. Only V1 signatures are
// checked ahead: under V2 a transaction's key may come from an earlier transaction.
void preverify_txs_with_tasks(const json::Json& state, const std::vector<const json::Json*>& txs, size_t workers,
                              size_t extra_count, const std::function<void(size_t)>& extra);
// Checks ahead, on all workers, the signatures and header digests of `blocks` that
// their commits will look up (the results decide nothing; the caches keep them). Only the
// transaction format of `state` is read. A run of at most PREVERIFY_RUN_TXS transactions and
// PREVERIFY_RUN_BLOCKS blocks stays well inside the caches: the next run can be warmed while one
// commits without evicting anything before its commit.
inline constexpr size_t PREVERIFY_RUN_TXS = 1024;
inline constexpr size_t PREVERIFY_RUN_BLOCKS = 16;
void preverify_blocks(const json::Json& state, std::span<const json::Json> blocks);
// Runs task(0) .. task(count - 1) and returns when all are done.
using TaskRunner = std::function<void(size_t count, const std::function<void(size_t)>& task)>;
// The same on threads the caller provides through `run` instead of threads started here; a
// verification that fails instead of answering leaves its signature out of the cache. The task
// count is that of the jobs (V2) or of the transactions (V1, whose jobs each task builds itself),
// plus the extras.
void preverify_with_tasks_on(const json::Json& state, const json::List& txs, size_t extra_count,
                             const std::function<void(size_t)>& extra, const TaskRunner& run);

std::vector<bool> preverify_block_signatures_with(const json::List& txs, size_t workers);
std::vector<bool> preverify_block_signatures_with_state(const json::Json& state, const json::List& txs,
                                                        size_t workers);
std::vector<bool> preverify_block_signatures_for_state(const json::Json& state, const json::List& txs);

}  // namespace kelvarin_core::core
