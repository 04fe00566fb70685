// Wave execution and isolated runs.
#include "kelvarin_exec/waves.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "kelvarin_core/core.hpp"
#include "kelvarin_exec/schedule.hpp"
#include "waves_on_pool.hpp"
#include "worker_pool.hpp"

namespace kelvarin_exec::waves {

namespace {

namespace core = kelvarin_core::core;
namespace json = kelvarin_core::json;
using analyze::AccessSet;
using analyze::Key;
using analyze::KeyKind;
using analyze::MapName;

constexpr std::string_view K_FEE_POOL = "fee_pool";
constexpr std::string_view K_CONTRACTS = "contracts";
constexpr std::string_view K_KEYS = "keys";
constexpr std::string_view K_TX_FORMAT = "tx_format";
constexpr std::string_view R_STORAGE = "storage";
constexpr std::string_view R_LAST_CALL = "last_call";

i128 int_or_zero(const Json& obj, std::string_view key) {
    const Json* v = obj.get(key);
    return v && v->is_int() ? *v->as_int() : 0;
}

const json::Object& object_or_empty(const Json* v) {
    static const json::Object EMPTY;
    return v && v->is_object() ? *v->as_object() : EMPTY;
}

bool entries_equal(const Json* a, const Json* b) {
    if (!a || !b) return a == b;
    return *a == *b;
}

// The contract record without its storage; a record that is not an object has an empty meta.
json::Object meta_of(const Json* record) {
    json::Object meta = object_or_empty(record);
    meta.erase(std::string(R_STORAGE));
    return meta;
}

// The debug form of an account key, also for maps outside the key model (never declared).
std::string account_debug(std::string_view map, std::string_view id) {
    if (auto m = analyze::map_from_name(map)) return analyze::account(*m, id).debug();
    return "Account(" + analyze::debug_text(map) + ", " + analyze::debug_text(id) + ")";
}

TaskError fallback(std::string message) { return TaskError{TaskError::Kind::Fallback, std::move(message)}; }

// Top-level entries a run may change through the diffed maps or the fee.
bool diffed_entry(std::string_view key) {
    return key == K_FEE_POOL || key == K_KEYS ||
           std::find(LEDGER_MAPS.begin(), LEDGER_MAPS.end(), key) != LEDGER_MAPS.end();
}

// One merge step, moving the write's value into the state; false when the state cannot take it.
bool merge_write(Json& state, Write&& w) {
    const Key& k = w.key;
    if (k.kind == KeyKind::Account) {
        Json* map = state.get_mut(analyze::map_name(k.map));
        if (!map || !map->is_object()) return false;
        if (w.value) (*map->as_object_mut())[k.id] = std::move(*w.value);
        else map->as_object_mut()->erase(k.id);
        return true;
    }
    Json* contracts = state.get_mut(K_CONTRACTS);
    if (!contracts || !contracts->is_object()) return false;
    json::Object& records = *contracts->as_object_mut();
    switch (k.kind) {
        case KeyKind::ContractAll:
            if (w.value) records[k.id] = std::move(*w.value);
            else records.erase(k.id);
            return true;
        case KeyKind::ContractMeta: {
            auto it = records.find(k.id);
            if (it == records.end() || !it->second.is_object()) return false;
            json::Object& record = *it->second.as_object_mut();
            std::optional<Json> storage;
            if (auto s = record.find(R_STORAGE); s != record.end()) storage = std::move(s->second);
            record.clear();
            if (w.value && w.value->is_object())
                for (auto& [f, v] : *w.value->as_object_mut()) record.emplace(f, std::move(v));
            if (storage && !storage->is_null()) record[std::string(R_STORAGE)] = std::move(*storage);
            return true;
        }
        case KeyKind::ContractStorage: {
            auto it = records.find(k.id);
            Json* storage = it == records.end() ? nullptr : it->second.get_mut(R_STORAGE);
            if (!storage || !storage->is_object()) return false;
            if (w.value) (*storage->as_object_mut())[k.field] = std::move(*w.value);
            else storage->as_object_mut()->erase(k.field);
            return true;
        }
        default: return true;  // FeePool and ContractLastCall are handled by the caller
    }
}

bool apply_last_call(Json& state, const Write& w) {
    Json* contracts = state.get_mut(K_CONTRACTS);
    if (!contracts || !contracts->is_object()) return false;
    Json* record = contracts->get_mut(w.key.id);
    if (!record || !record->is_object()) return false;
    if (w.value) record->set(std::string(R_LAST_CALL), *w.value);
    else record->as_object_mut()->erase(std::string(R_LAST_CALL));
    return true;
}

// The part of every projection of a state that does not depend on the access set: the empty
// ledger maps, the fee pool at 0, the settings and, with a transaction format, an empty `keys`.
Json projection_skeleton(const Json& state) {
    json::Object p;
    for (std::string_view m : LEDGER_MAPS) p.emplace(std::string(m), Json::object());
    p.emplace(std::string(K_FEE_POOL), Json(0));
    if (state.get(K_TX_FORMAT)) p.emplace(std::string(K_KEYS), Json::object());
    for (std::string_view s : PROJECTED_SETTINGS)
        if (const Json* v = state.get(s)) p.emplace(std::string(s), *v);
    return Json(std::move(p));
}

// `project` from a copy of the state's skeleton.
Json project_onto(Json skeleton, const Json& state, const AccessSet& access) {
    json::Object& p = *skeleton.as_object_mut();
    const Json* contracts = state.get(K_CONTRACTS);
    auto visit = [&](const Key& k) {
        if (k.kind == KeyKind::FeePool) return;
        if (k.kind == KeyKind::Account) {
            const std::string_view name = analyze::map_name(k.map);
            const Json* map = state.get(name);
            const Json* entry = map ? map->get(k.id) : nullptr;
            if (!entry) return;
            // The analysis names `keys` only under slim-v2, where the skeleton has it.
            auto target = p.find(name);
            if (target == p.end()) target = p.emplace(std::string(name), Json::object()).first;
            if (json::Object* m = target->second.as_object_mut()) m->try_emplace(k.id, *entry);
            return;
        }
        const Json* record = contracts ? contracts->get(k.id) : nullptr;
        if (!record) return;
        p.find(K_CONTRACTS)->second.as_object_mut()->try_emplace(k.id, *record);
    };
    for (const Key& k : access.reads) visit(k);
    for (const Key& k : access.writes) visit(k);
    return skeleton;
}

struct Task {
    size_t position;
    AccessSet access;
};

using TaskResult = std::expected<std::vector<Write>, TaskError>;

// A fault inside a run must not escape the worker; it becomes a fallback of that task.
TaskResult run_guarded(const Task& task, const Json& skeleton, const Json& state, const Json& tx, i128 height,
                       std::string_view genesis_hash) noexcept {
    try {
        const Json projection = project_onto(skeleton, state, task.access);
        return run_isolated(projection, tx, task.access, height, genesis_hash);
    } catch (...) {
        try {
            return std::unexpected(fallback(std::string(E_PANICKED)));
        } catch (...) {
            return TaskResult(std::unexpect, TaskError{TaskError::Kind::Fallback, {}});
        }
    }
}

bool same_sets(const AccessSet& a, const AccessSet& b) { return a.reads == b.reads && a.writes == b.writes; }

}  // namespace

std::vector<std::string> diff_writes(const Json* before, const Json* after) {
    const json::Object& b = object_or_empty(before);
    const json::Object& a = object_or_empty(after);
    std::vector<std::string> out;
    auto i = b.begin(), j = a.begin();
    while (i != b.end() || j != a.end()) {
        if (j == a.end() || (i != b.end() && i->first < j->first)) {
            out.push_back(i->first);
            ++i;
        } else if (i == b.end() || j->first < i->first) {
            out.push_back(j->first);
            ++j;
        } else {
            if (!(i->second == j->second)) out.push_back(i->first);
            ++i;
            ++j;
        }
    }
    return out;
}

Json project(const Json& state, const AccessSet& access) {
    return project_onto(projection_skeleton(state), state, access);
}

std::expected<std::vector<Write>, TaskError> run_isolated(const Json& projection, const Json& tx,
                                                          const AccessSet& access, i128 height,
                                                          std::string_view genesis_hash) {
    const Json& before = projection;
    Json after = projection;
    if (auto r = core::apply_tx(after, tx, height, genesis_hash); !r)
        return std::unexpected(TaskError{TaskError::Kind::Reject, r.error().message});
    if (int_or_zero(after, K_FEE_POOL) - int_or_zero(before, K_FEE_POOL) != MIN_FEE)
        return std::unexpected(fallback(std::string(E_FEE_DELTA)));

    // Entries outside the diffed maps are never merged, so a run must leave them as they were.
    for (const json::Object* side : {before.as_object(), after.as_object()}) {
        if (!side) continue;
        for (const auto& [key, value] : *side)
            if (!diffed_entry(key) && !entries_equal(before.get(key), after.get(key)))
                return std::unexpected(fallback(std::string(E_UNDECLARED_ENTRY) + analyze::debug_text(key)));
    }

    std::vector<Write> writes;
    auto diff_map = [&](std::string_view map) -> std::optional<TaskError> {
        const Json* b = before.get(map);
        const Json* a = after.get(map);
        for (const std::string& id : diff_writes(b, a)) {
            auto name = analyze::map_from_name(map);
            if (!name || !access.writes.contains(analyze::account(*name, id)))
                return fallback(std::string(E_UNDECLARED_WRITE) + account_debug(map, id));
            const Json* v = a ? a->get(id) : nullptr;
            writes.push_back({analyze::account(*name, id), v ? std::optional<Json>(*v) : std::nullopt});
        }
        return std::nullopt;
    };
    for (size_t i = 0; i < ACCOUNT_MAP_COUNT; ++i)
        if (auto e = diff_map(LEDGER_MAPS[i])) return std::unexpected(std::move(*e));
    if (before.get(K_KEYS) || after.get(K_KEYS))
        if (auto e = diff_map(K_KEYS)) return std::unexpected(std::move(*e));

    const Json* bc = before.get(K_CONTRACTS);
    const Json* ac = after.get(K_CONTRACTS);
    for (const std::string& address : diff_writes(bc, ac)) {
        const Json* br = bc ? bc->get(address) : nullptr;
        const Json* ar = ac ? ac->get(address) : nullptr;
        if (access.writes.contains(Key::contract_all(address))) {
            writes.push_back({Key::contract_all(address), ar ? std::optional<Json>(*ar) : std::nullopt});
            continue;
        }
        if (!br || !ar) return std::unexpected(fallback(std::string(E_UNDECLARED_RECORD) + address));
        const json::Object bm = meta_of(br), am = meta_of(ar);
        if (bm != am) {
            const Json bmj(bm), amj(am);
            const auto fields = diff_writes(&bmj, &amj);
            if (fields.size() == 1 && fields[0] == R_LAST_CALL &&
                (access.writes.contains(Key::contract_last_call(address)) ||
                 access.writes.contains(Key::contract_meta(address)))) {
                const Json* lc = ar->get(R_LAST_CALL);
                writes.push_back({Key::contract_last_call(address), lc ? std::optional<Json>(*lc) : std::nullopt});
            } else if (access.writes.contains(Key::contract_meta(address))) {
                writes.push_back({Key::contract_meta(address), Json(am)});
            } else {
                return std::unexpected(fallback(std::string(E_UNDECLARED_META) + address));
            }
        }
        const Json* bs = br->get(R_STORAGE);
        const Json* as = ar->get(R_STORAGE);
        for (const std::string& field : diff_writes(bs, as)) {
            Key k = Key::contract_storage(address, field);
            if (!access.writes.contains(k))
                return std::unexpected(fallback(std::string(E_UNDECLARED_STORAGE) + k.debug()));
            const Json* v = as && as->is_object() ? as->get(field) : nullptr;
            writes.push_back({std::move(k), v ? std::optional<Json>(*v) : std::nullopt});
        }
    }
    return writes;
}

Result<Json> execute_block_sequential(const Json& state, std::span<const Json> txs, i128 height,
                                      std::string_view genesis_hash) {
    Json working = state;
    for (const Json& tx : txs)
        if (auto r = core::apply_tx(working, tx, height, genesis_hash); !r) return std::unexpected(r.error());
    return working;
}

std::expected<ParallelOutcome, WaveError> execute_block_parallel(const Json& state, std::span<const Json> txs,
                                                                 i128 height, std::string_view genesis_hash,
                                                                 size_t workers) {
    WorkerPool pool;
    return execute_block_parallel_on(pool, state, txs, std::nullopt, height, genesis_hash, workers);
}

std::expected<ParallelOutcome, WaveError> execute_block_parallel_with(const Json& state, std::span<const Json> txs,
                                                                      std::vector<AccessSet> sets, i128 height,
                                                                      std::string_view genesis_hash,
                                                                      size_t workers) {
    WorkerPool pool;
    return execute_block_parallel_on(pool, state, txs, std::move(sets), height, genesis_hash, workers);
}

std::expected<ParallelOutcome, WaveError> execute_block_parallel_on(WorkerPool& pool, const Json& state,
                                                                    std::span<const Json> txs,
                                                                    std::optional<std::vector<AccessSet>> known,
                                                                    i128 height, std::string_view genesis_hash,
                                                                    size_t workers, std::optional<Json> copy) {
    if (txs.size() > MAX_SEGMENT_TXS) return std::unexpected(WaveError{false, std::string(E_TX_CAP)});
    std::vector<AccessSet> sets;
    if (known) {
        sets = std::move(*known);
    } else {
        sets.reserve(txs.size());
        for (const Json& tx : txs) {
            auto a = analyze::analyze_tx(tx, state);
            if (!a) return std::unexpected(WaveError{true, a.error().message});
            sets.push_back(std::move(*a));
        }
    }
    const auto waves = schedule::build_schedule(sets);
    ParallelOutcome outcome;
    for (size_t i = 0; i < sets.size(); ++i)
        if (sets[i].barrier) outcome.barrier_indices.push_back(i);
    outcome.wave_count = waves.size();
    for (const auto& w : waves) outcome.max_wave_width = std::max(outcome.max_wave_width, w.size());

    auto sequential = [&]() -> std::expected<ParallelOutcome, WaveError> {
        auto r = execute_block_sequential(state, txs, height, genesis_hash);
        if (!r) return std::unexpected(WaveError{false, r.error().message});
        outcome.state = std::move(*r);
        outcome.fell_back = true;
        return std::move(outcome);
    };

    if (!state.is_object()) return std::unexpected(WaveError{true, std::string(E_NOT_OBJECT)});
    Json working = copy ? std::move(*copy) : state;
    copy.reset();
    for (std::string_view m : LEDGER_MAPS) working.as_object_mut()->try_emplace(std::string(m), Json::object());
    working.as_object_mut()->try_emplace(std::string(K_FEE_POOL), Json(0));

    // A wave of several tasks runs on the calling thread and up to `workers - 1` pool threads;
    // threads the widest wave cannot use end now rather than when the pool is destroyed.
    const bool threaded = workers >= 2;
    pool.retire_beyond(threaded ? std::min(workers, std::max<size_t>(outcome.max_wave_width, 1)) - 1 : 0);

    std::vector<std::pair<size_t, Write>> deferred;
    // Positions below `applied_prefix` have all been applied: a rejection there is the first one.
    std::vector<bool> applied(txs.size(), false);
    size_t applied_prefix = 0;
    auto mark_applied = [&](size_t p) {
        applied[p] = true;
        while (applied_prefix < applied.size() && applied[applied_prefix]) ++applied_prefix;
    };
    // The analysis reads only `tx_format` and `contracts`; until a barrier or a contract write
    // changes the working state, analysing again gives the sets already held.
    bool analysis_inputs_changed = false;
    // Projections of one working state share their skeleton, which only the settings and the
    // presence of `tx_format` shape; barriers may change those, so it is rebuilt after one.
    std::optional<Json> skeleton;
    std::vector<Task> tasks;
    std::vector<TaskResult> results;

    for (const auto& wave : waves) {
        if (analysis_inputs_changed) {
            for (size_t p : wave) {
                if (sets[p].barrier) continue;
                auto again = analyze::analyze_tx(txs[p], working);
                if (!again) return std::unexpected(WaveError{true, again.error().message});
                if (again->barrier || !same_sets(*again, sets[p])) return sequential();
            }
            analysis_inputs_changed = false;
        }
        tasks.clear();
        for (size_t p : wave) {
            if (sets[p].barrier) {
                if (auto r = core::apply_tx(working, txs[p], height, genesis_hash); !r) {
                    if (applied_prefix >= p) return std::unexpected(WaveError{false, r.error().message});
                    return sequential();
                }
                mark_applied(p);
                analysis_inputs_changed = true;
                skeleton.reset();
                continue;
            }
            // The set moves into its task: no later wave reads it again.
            tasks.push_back(Task{p, std::move(sets[p])});
        }
        if (tasks.empty()) continue;
        if (!skeleton) skeleton = projection_skeleton(working);
        results.assign(tasks.size(), TaskResult{});
        // Each task projects the working state itself: nothing writes that state while the
        // wave's tasks run, so they all read it at once and the calling thread is free to run
        // tasks too instead of copying every task's entries first.
        auto run_one = [&](size_t i) {
            results[i] = run_guarded(tasks[i], *skeleton, working, txs[tasks[i].position], height, genesis_hash);
            // A position's set is read again only before its own wave; it ends where it ran.
            const AccessSet done = std::move(tasks[i].access);
        };
        if (!threaded || tasks.size() == 1) {
            for (size_t i = 0; i < tasks.size(); ++i) run_one(i);
        } else if (!pool.run(tasks.size(), std::min(workers, tasks.size()) - 1, run_one)) {
            return sequential();
        }

        for (size_t i = 0; i < results.size(); ++i) {
            const size_t p = tasks[i].position;
            auto& r = results[i];
            if (!r) {
                // A rejection stands only when no earlier transaction is still to run; otherwise
                // in-order execution decides which rejection comes first.
                if (r.error().kind == TaskError::Kind::Reject && applied_prefix >= p)
                    return std::unexpected(WaveError{false, r.error().message});
                return sequential();
            }
            Json* fee_pool = working.get_mut(K_FEE_POOL);
            const i128 fees = fee_pool && fee_pool->is_int() ? *fee_pool->as_int() : 0;
            // The dispatcher refuses every transaction once the pool reaches the amount limit;
            // a projection starts its pool at 0 and cannot see that.
            if (fees >= core::MAX_AMOUNT) return sequential();
            for (Write& w : *r) {
                if (w.key.kind == KeyKind::FeePool) continue;
                if (w.key.kind == KeyKind::ContractLastCall) {
                    deferred.emplace_back(p, std::move(w));
                    continue;
                }
                if (w.key.is_contract()) analysis_inputs_changed = true;
                if (!merge_write(working, std::move(w))) return sequential();
            }
            // Merges change entries inside the maps only, so the pool is still where it was.
            if (fee_pool) *fee_pool = Json(fees + MIN_FEE);
            else working.set(std::string(K_FEE_POOL), Json(fees + MIN_FEE));
            mark_applied(p);
        }
    }
    std::stable_sort(deferred.begin(), deferred.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [p, w] : deferred)
        if (!apply_last_call(working, w)) return sequential();
    outcome.state = std::move(working);
    return outcome;
}

}  // namespace kelvarin_exec::waves
