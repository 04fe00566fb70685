// Block executor.
#include "kelvarin_exec/engine.hpp"

#include <mutex>
#include <optional>
#include <variant>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/preverify.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_exec/analyze.hpp"
#include "kelvarin_exec/sharded.hpp"
#include "kelvarin_exec/waves.hpp"
#include "waves_on_pool.hpp"
#include "worker_pool.hpp"

namespace kelvarin_exec::engine {

namespace {

namespace core = kelvarin_core::core;
namespace json = kelvarin_core::json;
using kelvarin_core::err;

constexpr std::string_view TRANSFER = "transfer";
constexpr std::string_view AGENT_TRANSFER = "agent_transfer";

const std::string* str_member(const Json& v, std::string_view key) {
    const Json* m = v.get(key);
    return m ? m->as_str() : nullptr;
}

bool is_cross(const Json& tx, size_t shard_count) {
    const std::string* kind = str_member(tx, core::TX_KIND);
    if (!kind || (*kind != TRANSFER && *kind != AGENT_TRANSFER)) return false;
    const std::string* s = str_member(tx, core::TX_SENDER);
    const std::string* r = str_member(tx, core::TX_RECIPIENT);
    if (!s || !r || !sharded::is_native(*s) || !sharded::is_native(*r) || *s == *r) return false;
    return sharded::partition_cached(*s, shard_count, false) != sharded::partition_cached(*r, shard_count, false);
}

// Helper threads kept for the life of the process and lent to one call at a time: starting and
// joining threads for every block cost more than the work of a wave of transfers. A call that
// finds them lent to another call runs on threads of its own, so calls never wait on each other.
struct SharedPool {
    std::mutex lease;
    WorkerPool pool{true};
};

SharedPool& shared_pool() {
    // Never destroyed: its idle threads end with the process instead of being joined during exit.
    static SharedPool* pool = new SharedPool;
    return *pool;
}

// Why a segment could not be vouched for: sent to the sequential fallback.
struct Fallback {
    std::string reason;
};

// One transaction's class as the pre-verification workers found it; `done` false when the
// worker could not finish, so the calling thread classifies it again.
struct Classified {
    bool done = false;
    Class cls = Class::Wave;
    std::optional<std::string> error;  // the analysis failed
    analyze::AccessSet access;         // Wave and Barrier
    std::optional<sharded::ReceiptDraft> receipt;  // Cross: the receipt its debit leg will file
};

Classified classify_one(const Json& tx, const Json& state, size_t shard_count, i128 height, bool with_receipt) {
    Classified c;
    if (is_cross(tx, shard_count)) {
        c.cls = Class::Cross;
        if (with_receipt) c.receipt = sharded::draft_receipt(tx, height, shard_count);
    } else if (auto access = analyze::analyze_tx(tx, state); !access) {
        c.error = access.error().message;
    } else {
        c.cls = access->barrier ? Class::Barrier : Class::Wave;
        c.access = std::move(*access);
    }
    c.done = true;
    return c;
}

// Runs one cross segment: the merged state, the refusal of a transaction, or a fallback. The
// input is the segment's state, given up (the block's fallback never needs it again); the
// classified entries carry the receipts drafted ahead where there are any.
std::expected<Json, std::variant<kelvarin_core::Reject, Fallback>> run_cross(Json input, std::span<const Json> txs,
                                                                             std::span<Classified> classified,
                                                                             i128 height,
                                                                             std::string_view genesis_hash,
                                                                             size_t shard_count, ExecInfo& info) {
    using E = std::variant<kelvarin_core::Reject, Fallback>;
    auto fall = [](std::string reason) { return std::unexpected(E(Fallback{std::move(reason)})); };
    auto refuse = [](std::string_view m) { return std::unexpected(E(kelvarin_core::Reject(std::string(m)))); };

    auto ledger = sharded::ShardedLedger::create(std::move(input), shard_count);
    if (!ledger) return fall(ledger.error().message);
    for (size_t i = 0; i < txs.size(); ++i) {
        const Json& tx = txs[i];
        // The dispatcher refuses every transaction once the pool reaches the amount limit; a
        // sender's shard holds only part of the pool and cannot see that.
        if (ledger->fee_pool_total() >= core::MAX_AMOUNT) return fall(std::string(E_FEE_POOL_LIMIT));
        const auto& draft = classified[i].receipt;
        auto id = ledger->debit_cross_shard(tx, height, genesis_hash, draft ? &*draft : nullptr);
        if (!id) {
            if (id.error().kind == sharded::DebitError::Kind::Reject) return refuse(id.error().message);
            return fall(id.error().message);
        }
        const std::string* recipient = str_member(tx, core::TX_RECIPIENT);
        if (!recipient) return fall(std::string(E_CROSS_RECIPIENT));
        const Json* amount = tx.get(core::TX_AMOUNT);
        if (!amount || !amount->is_int()) return fall(std::string(E_CROSS_AMOUNT));
        auto balance = ledger->balance_of(*recipient);
        if (!balance) return fall(balance.error().message);
        if (*balance > core::MAX_AMOUNT - *amount->as_int()) return refuse(E_RECIPIENT_OVERFLOW);
        if (auto claimed = ledger->claim_receipt(*id); !claimed) return fall(claimed.error().message);
        ++info.receipts_settled;
    }
    if (ledger->has_pending_receipts()) return fall(std::string(E_UNSETTLED));
    return std::move(*ledger).take_merged_state();
}

}  // namespace

bool in_order_pays(const kelvarin_core::json::List& txs) {
    for (const Json& tx : txs) {
        const std::string* kind = str_member(tx, core::TX_KIND);
        if (!kind || (*kind != TRANSFER && *kind != AGENT_TRANSFER)) return false;
    }
    return true;
}

Result<Class> classify(const Json& tx, const Json& state, size_t shard_count) {
    if (is_cross(tx, shard_count)) return Class::Cross;
    auto access = analyze::analyze_tx(tx, state);
    if (!access) return err(access.error());
    return access->barrier ? Class::Barrier : Class::Wave;
}

Result<BlockOutcome> sequential_fallback(const Json& state, std::span<const Json> txs, i128 height,
                                         std::string_view genesis_hash, ExecInfo report, std::string_view reason) {
    report.fell_back = true;
    report.fallback_reason = std::string(reason);
    auto r = waves::execute_block_sequential(state, txs, height, genesis_hash);
    if (!r) return err(r.error());
    return BlockOutcome{std::move(*r), std::move(report)};
}

Result<BlockOutcome> execute_block(const Json& state, const json::List& block, i128 height,
                                   std::string_view genesis_hash, size_t shard_count, size_t workers) {
    const std::span<const Json> txs(block);
    if (txs.size() > MAX_BLOCK_TXS) return err(E_TX_CAP);
    if (shard_count == 0 || shard_count > MAX_SHARDS) return err(E_SHARD_COUNT);
    ExecInfo info;
    info.shard_count = shard_count;
    info.workers = workers;
    info.tx_count = txs.size();

    // One set of threads for the whole call: the pre-verification's and every wave's. Every round
    // run on it has finished before `run` returns, so nothing of this call outlives it.
    std::unique_lock lease(shared_pool().lease, std::try_to_lock);
    std::optional<WorkerPool> own;
    WorkerPool& pool = lease.owns_lock() ? shared_pool().pool : own.emplace();
    // Pre-verification only warms the process-wide signature cache (bad signatures are refused
    // by apply_tx later); it runs on as many threads as it would start itself.
    const size_t verify_threads = core::verify_threads();
    auto preverify = [&](size_t extra_count, const std::function<void(size_t)>& extra) {
        core::preverify_with_tasks_on(state, block, extra_count, extra,
                                      [&](size_t count, const std::function<void(size_t)>& task) {
                                          if (verify_threads < core::MIN_PARALLEL_WORKERS ||
                                              count < core::MIN_PARALLEL_JOBS) {
                                              for (size_t i = 0; i < count; ++i) task(i);
                                              return;
                                          }
                                          pool.run(count, std::min(verify_threads, count) - 1, task, false);
                                      });
    };

    if (state.get(sharded::K_OUTBOX) || state.get(sharded::K_CONSUMED)) {
        preverify(0, [](size_t) {});
        info.segments.push_back({std::string(SEG_SERIAL_GUARD), txs.size(), std::nullopt, std::nullopt});
        auto r = waves::execute_block_sequential(state, txs, height, genesis_hash);
        if (!r) return err(r.error());
        return BlockOutcome{std::move(*r), std::move(info)};
    }

    // Classification reads only the transaction and the input state, so the pre-verification
    // workers do it beside the signature checks, together with drafts of the receipts that the
    // cross-shard transfers will file. Results are taken in block order below, so the first
    // analysis error is the one in-order classification meets.
    // One more task copies the input state: every block that gets past classification needs a
    // working copy, and made here it costs the calling thread nothing.
    std::vector<Classified> classified(txs.size());
    std::optional<Json> copy;
    preverify(txs.size() + 1, [&](size_t i) {
        try {
            if (i == txs.size()) copy.emplace(state);
            else classified[i] = classify_one(txs[i], state, shard_count, height, true);
        } catch (...) {
            if (i == txs.size()) copy.reset();  // copied on the calling thread when needed
            else classified[i].done = false;    // classified again on the calling thread
        }
    });

    // Threads of a pool of its own beyond what the waves can use end while the segments run.
    if (own) own->retire_beyond(workers >= 2 ? workers - 1 : 0);

    std::vector<Class> classes;
    classes.reserve(txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
        if (!classified[i].done) classified[i] = classify_one(txs[i], state, shard_count, height, false);
        if (classified[i].error)
            return sequential_fallback(state, txs, height, genesis_hash, std::move(info), *classified[i].error);
        classes.push_back(classified[i].cls);
    }

    // The working state comes into being when a segment needs it, from the copy made ahead.
    std::optional<Json> working;
    auto input_copy = [&]() -> Json {
        if (!copy) return Json(state);
        Json out = std::move(*copy);
        copy.reset();
        return out;
    };
    auto take_sets = [&](size_t from, size_t to) {
        std::vector<analyze::AccessSet> out;
        out.reserve(to - from);
        for (size_t i = from; i < to; ++i) out.push_back(std::move(classified[i].access));
        return out;
    };

    for (size_t start = 0; start < txs.size();) {
        size_t end = start;
        while (end < txs.size() && classes[end] == classes[start]) ++end;
        const auto segment = txs.subspan(start, end - start);
        const size_t len = segment.size();
        switch (classes[start]) {
            case Class::Barrier: {
                if (!working) working = input_copy();
                for (const Json& tx : segment)
                    if (auto r = core::apply_tx(*working, tx, height, genesis_hash); !r) return err(r.error());
                info.barrier_txs += len;
                info.segments.push_back({std::string(SEG_BARRIER), len, std::nullopt, std::nullopt});
                break;
            }
            case Class::Cross: {
                // The segment's input is given up: a fallback starts again from the block's input.
                Json input = working ? std::move(*working) : input_copy();
                auto r = run_cross(std::move(input), segment,
                                   std::span(classified).subspan(start, len), height, genesis_hash, shard_count,
                                   info);
                if (!r) {
                    if (auto* fb = std::get_if<Fallback>(&r.error()))
                        return sequential_fallback(state, txs, height, genesis_hash, std::move(info), fb->reason);
                    return err(std::get<kelvarin_core::Reject>(r.error()));
                }
                working = std::move(*r);
                info.cross_txs += len;
                info.segments.push_back({std::string(SEG_CROSS), len, std::nullopt, std::nullopt});
                break;
            }
            case Class::Wave: {
                // Sets computed against the input state hold for the segment only while nothing
                // has changed the state yet.
                auto outcome =
                    working ? waves::execute_block_parallel_on(pool, *working, segment, std::nullopt, height,
                                                               genesis_hash, workers)
                            : waves::execute_block_parallel_on(pool, state, segment, take_sets(start, end), height,
                                                               genesis_hash, workers, std::move(copy));
                if (!outcome) {
                    if (outcome.error().fallback)
                        return sequential_fallback(state, txs, height, genesis_hash, std::move(info),
                                                   outcome.error().message);
                    return err(outcome.error().message);
                }
                working = std::move(outcome->state);
                info.wave_txs += len;
                info.waves += outcome->wave_count;
                if (outcome->fell_back) ++info.sequential_wave_segments;
                info.segments.push_back({std::string(SEG_WAVE), len, outcome->wave_count, outcome->fell_back});
                break;
            }
        }
        start = end;
    }
    return BlockOutcome{working ? std::move(*working) : input_copy(), std::move(info)};
}

}  // namespace kelvarin_exec::engine
