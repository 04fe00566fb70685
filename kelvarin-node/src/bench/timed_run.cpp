// The benchmark's measured phase: an open-loop generator submitting a block whenever a block's
// worth of generated transactions waits, optionally signing the next block during finalisation.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "bench/timed_run.hpp"

namespace kelvarin_node::bench {

namespace {

using Clock = std::chrono::steady_clock;
using kelvarin_core::err;

constexpr std::string_view PIPELINE_FULL = "full";
constexpr std::string_view PIPELINE_PRESIGN = "presign";
constexpr auto IDLE_SLEEP = std::chrono::microseconds(500);
// In the last 50 ms a partial block may go out.
constexpr double TAIL_SECONDS = 0.05;
constexpr auto SETTLE_LIMIT = std::chrono::seconds(30);

enum class Pipeline { None, Presign, Full };

Pipeline pipeline_mode() {
    const char* v = std::getenv(ENV_PIPELINE);
    if (!v) return Pipeline::Full;
    if (std::string_view(v) == PIPELINE_FULL) return Pipeline::Full;
    if (std::string_view(v) == PIPELINE_PRESIGN) return Pipeline::Presign;
    return Pipeline::None;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// One presigning thread: signs the next block while the current one is finalised.
struct Presigner {
    std::thread thread;
    Result<List> outcome = List{};
    double seconds = 0;
    bool panicked = false;
    bool waited = false;

    Result<void> start(std::shared_ptr<const std::vector<Json>> wallets, std::vector<SignJob> jobs, bool slim) {
        try {
            thread = std::thread([this, wallets = std::move(wallets), jobs = std::move(jobs), slim] {
                try {
                    const auto t0 = Clock::now();
                    outcome = sign_jobs(*wallets, jobs, slim);
                    seconds = seconds_between(t0, Clock::now());
                } catch (...) {
                    panicked = true;
                }
            });
        } catch (const std::system_error&) {
            return err(E_SPAWN);
        }
        return {};
    }
    // Joins once; true the first time, when the caller must count the signing time.
    bool wait() {
        if (waited) return false;
        if (thread.joinable()) thread.join();
        waited = true;
        return true;
    }
    ~Presigner() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

Result<GenericJson> timed_run(coordinator::Coordinator& c, const Prepared& p, const BenchOptions& o) {
    const bool bft = p.context.consensus == "bft-lab";
    const Pipeline mode = bft ? pipeline_mode() : Pipeline::None;
    const size_t senders = p.wallets->size();

    BenchWorkload workload;
    workload.concentrated = o.concentrated;
    workload.contract_heavy = o.contract_heavy;
    workload.slim = p.slim;
    workload.nonces.assign(senders, 0);
    workload.key_sent.assign(senders, false);
    workload.sender_addresses = p.sender_addresses;
    workload.two_address = p.two_address;
    workload.vault_address = p.vault_address;

    BenchTally t;
    std::optional<List> presigned;
    double next_sample = 0;
    double next_progress = 1;
    const double target = double(o.target_tps);
    const i128 total = sat_mul(o.target_tps, i128(o.seconds));
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(o.seconds);

    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        const double elapsed = seconds_between(start, now);
        const i128 virt = std::min(virtual_count(elapsed, target), total);
        const i128 backlog = std::max<i128>(virt - t.submitted, 0);
        if (elapsed >= next_sample) {
            GenericJson sample = GenericJson::object();
            sample.insert("seconds", number(round3(elapsed)));
            sample.insert("virtual_unsent", GenericJson(int64_t(uint64_t(backlog))));
            t.queue_samples.push_back(std::move(sample));
            next_sample = std::floor(elapsed) + 1;
        }
        t.max_backlog = std::max(t.max_backlog, backlog);
        if (elapsed >= next_progress) {
            // Standard error, so the report stays the only text on standard output.
            const std::string line = progress_line(elapsed, t.submitted, t.confirmed);
            std::fwrite(line.data(), 1, line.size(), stderr);
            next_progress = std::floor(elapsed) + 1;
        }

        size_t count = 0;
        if (backlog >= i128(o.txs_per_block)) {
            count = size_t(o.txs_per_block);
        } else if (elapsed < double(o.seconds) - TAIL_SECONDS) {
            std::this_thread::sleep_for(IDLE_SLEEP);
            continue;
        } else if (backlog == 0) {
            continue;
        } else if (presigned) {
            break;  // the presigned full block is never submitted
        } else {
            count = size_t(backlog);
        }

        const auto t0 = Clock::now();
        List batch;
        if (presigned) {
            batch = std::move(*presigned);
            presigned.reset();
        } else {
            auto signed_batch = sign_jobs(*p.wallets, make_jobs(workload, count), p.slim);
            if (!signed_batch) return std::unexpected(signed_batch.error());
            batch = std::move(*signed_batch);
        }
        t.signing_seconds += seconds_between(t0, Clock::now());

        const auto t1 = Clock::now();
        if (t1 >= deadline) break;  // signed too late: not counted anywhere
        t.submitted += i128(batch.size());
        coordinator::PhaseTimings stages;

        Result<Json> result = Json();
        if (mode != Pipeline::None) {
            Presigner next;
            if (auto started = next.start(p.wallets, make_jobs(workload, size_t(o.txs_per_block)), p.slim); !started)
                return std::unexpected(started.error());
            const coordinator::NextBatchSource source = [&]() -> std::optional<List> {
                if (next.wait()) t.signing_seconds += next.seconds;
                if (next.panicked || !next.outcome) return std::nullopt;
                return *next.outcome;
            };
            result = c.finalize_bft_pipelined(batch, stages, mode == Pipeline::Full ? &source : nullptr);
            if (next.wait()) t.signing_seconds += next.seconds;
            if (next.panicked) return err(E_WORKER_PANICKED);
            if (!next.outcome) return std::unexpected(next.outcome.error());
            presigned = std::move(*next.outcome);
        } else {
            result = submit(c, batch, p.context.consensus, stages);
        }

        if (!result) {
            t.stop_reason = std::string(STOP_CONSENSUS) + result.error().message;
            t.failed = batch.size();
            break;
        }
        if (!quorum_committed(*result)) {
            t.stop_reason = std::string(STOP_NO_QUORUM);
            t.failed = batch.size();
            break;
        }
        const auto t2 = Clock::now();
        const Json* rounds = result->get("round_attempts");
        if (rounds && rounds->is_int() && *rounds->as_int() > 1) ++t.extra_round_blocks;
        const double block_time = seconds_between(t1, t2);
        if (t2 <= deadline) {
            const Json* height = result->get("height");
            t.confirmed_blocks.push_back(ConfirmedBlock{height && height->is_int() ? *height->as_int() : 0,
                                                        coordinator::get_str(*result, "hash").value_or(""), batch});
            t.latencies.insert(t.latencies.end(), batch.size(), block_time);
            t.confirmed += i128(batch.size());
            for (const auto& [stage, seconds] : stages) t.stage_totals[stage] += seconds;
        }
        t.slowest_block = std::max(t.slowest_block, block_time);
    }

    t.window_elapsed = seconds_between(start, Clock::now());
    c.settle_commits(std::chrono::duration_cast<std::chrono::milliseconds>(SETTLE_LIMIT));

    // The confirmed blocks are checked in the verified chains, so those stay whole.
    coordinator::u128 whole_from = ~coordinator::u128(0);
    for (const auto& entry : t.confirmed_blocks)
        if (entry.height >= 1) whole_from = std::min(whole_from, coordinator::u128(entry.height));
    std::optional<Head> first;
    coordinator::SharedChain kept;
    for (auto& verified : c.verify_peers_independent(whole_from)) {
        if (!verified) return std::unexpected(verified.error());
        const Head head = chain_head(**verified);
        if (!first) first = head;
        else if (head != *first) return err(E_DIVERGED);
        kept = *verified;
    }
    const Json* blocks = kept ? kept->get("blocks") : nullptr;
    const List empty;
    const List& chain_blocks = blocks && blocks->is_list() ? *blocks->as_list() : empty;
    for (const auto& entry : t.confirmed_blocks) {
        if (entry.height < 1 || entry.height > i128(chain_blocks.size())) return err(E_CONFIRMED_BATCH);
        const Json& block = chain_blocks[size_t(entry.height - 1)];
        const Json* txs = block.get("transactions");
        if (coordinator::get_str(block, "hash") != entry.hash || !txs || *txs != Json(entry.transactions))
            return err(E_CONFIRMED_BATCH);
    }

    ReportContext context = p.context;
    context.late_ok = c.late_commit_deliveries_ok;
    context.late_failed = c.late_commit_deliveries_failed;
    return build_report(t, o, context);
}

}  // namespace kelvarin_node::bench
