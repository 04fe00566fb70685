/*
 * Builds, commits and replays blocks by executing their transactions on the chain's state.
 * proposal and commit both go through proposal_on_route, which picks the parallel schedule or
 * in-order execution and, in validation mode, runs both and compares them. A commit does not take
 * a block's roots on faith: it builds the block again, requires the same fields, checks the
 * certificate and the supply, and only then changes the chain. verify_chain repeats that for a
 * whole chain from a rebuilt genesis. The schedule memo is shared by the process and lets a
 * repeated request on the same head skip execution.
 */
#include "kelvarin_node/exec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/merkle.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/starkx.hpp"
#include "batch_executor.hpp"

namespace kelvarin_node::exec {

using kelvarin_core::err;
namespace core = kelvarin_core::core;
namespace json = kelvarin_core::json;

// Counts the disagreements found in validation mode since the process started. It is atomic, so
// concurrent reports each get their own number.
std::atomic<uint64_t> VALIDATE_DIVERGENCES{0};

namespace {

constexpr std::string_view E_TX_CAP = "block transaction cap exceeded";
constexpr std::string_view E_BYTES_CAP = "block bytes cap exceeded";
constexpr std::string_view E_MALFORMED_BLOCK = "malformed block";
constexpr std::string_view E_PROPOSAL_MISMATCH = "invalid proposal / parent / state root";
constexpr std::string_view E_SUPPLY = "supply conservation violated";
constexpr std::string_view E_ORIGIN = "missing trusted genesis origin";
constexpr std::string_view E_GENESIS_TAMPERED = "genesis tampered";
constexpr std::string_view E_FINAL_STATE = "final state mismatch";
// Both caps are inclusive: a batch of exactly 100 transactions or exactly 4000000 canonical bytes
// still passes.
constexpr size_t MAX_BATCH = 100;
constexpr size_t MAX_BATCH_BYTES = 4000000;
// The number of shard roots goes into the block and so into its hash. With another value, existing
// blocks would no longer match when they are executed again.
constexpr size_t PARTITIONS = 4;

std::string text_of(const Json* v) { return v && v->is_str() ? *v->as_str() : std::string(); }

// A missing or non-integer value reads as 0, so in a commit a chain without a total supply is held
// to a native supply of 0.
i128 int_or_zero(const Json* v) { return v && v->is_int() ? *v->as_int() : 0; }

std::string genesis_hash_of(const Json& chain) {
    const Json* g = chain.get(core::C_GENESIS);
    return g ? text_of(g->get(core::G_HASH)) : std::string();
}

// The next height is this count plus one, which is why old blocks are shrunk in place and not
// removed from the list.
i128 block_count(const Json& chain) {
    const Json* b = chain.get(core::C_BLOCKS);
    return b && b->is_list() ? i128(b->as_list()->size()) : 0;
}

// The hash of the chain's tip: the last block's, else the genesis hash.
std::string parent_hash_of(const Json& chain) {
    const Json* b = chain.get(core::C_BLOCKS);
    if (b && b->is_list() && !b->as_list()->empty()) return text_of(b->as_list()->back().get(core::G_HASH));
    return genesis_hash_of(chain);
}

// Anything other than a list is executed as an empty batch, as on the schedule route.
Result<std::pair<Json, Json>> serial_proposal(const Json& chain, const Json& transactions) {
    const json::List empty;
    auto r = core::proposal(chain, transactions.is_list() ? *transactions.as_list() : empty);
    if (!r) return std::unexpected(r.error());
    return std::pair<Json, Json>{std::move(r->block), std::move(r->post_state)};
}

void report_divergence(std::string_view reason) {
    uint64_t n = VALIDATE_DIVERGENCES.fetch_add(1) + 1;
    std::fprintf(stderr,
                 "kelvarin-node exec: VALIDATE DIVERGENCE #%llu at %.*s: schedule and sequential execution "
                 "disagree; sequential result used\n",
                 static_cast<unsigned long long>(n), int(reason.size()), reason.data());
}

// Writes a value the way a debug-formatted string prints: quoted, with backslash escapes.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// The schedule route's own memo, of the same form as the in-order route's: a block built by one
// route is never handed out for the other, so comparing the two routes compares two executions.
core::ProposalMemo& schedule_memo() {
    // A function-local static is initialised once even when threads race to the first call; later
    // access to the entries needs the memo's mutex.
    static core::ProposalMemo memo;
    return memo;
}

// `remember`: keep the result for a later request on the same head and transactions (the
// commit of the block that a vote or prevote re-executed). A commit only looks: its head moves
// past the pre-state the entry is keyed by.
Result<std::pair<Json, Json>> schedule_proposal(const Json& chain, const Json& transactions, bool remember) {
    const json::List empty;
    const json::List& txs = transactions.is_list() ? *transactions.as_list() : empty;
    if (txs.size() > MAX_BATCH) return err(E_TX_CAP);
    // The list's canonical text, written once: the bytes cap, the memo key and the leaves read it.
    core::EncodedTxs encoded = core::encode_tx_list(txs);
    if (encoded.bytes.size() > MAX_BATCH_BYTES) return err(E_BYTES_CAP);
    const Json* st = chain.get(core::C_STATE);
    std::optional<core::ProposalMemoKey> key;
    // The key covers the chain's head and the batch text. Without a state there is nothing to look
    // an entry up against, so the memo is skipped.
    if (st && core::proposal_memo_enabled()) key = core::memo_key(chain, encoded.bytes);
    if (key)
        if (auto hit = core::memo_lookup(*key, *st, schedule_memo()))
            return std::pair<Json, Json>{std::move(hit->block), std::move(hit->post_state)};
    std::vector<kelvarin_core::merkle::Digest> leaves(txs.size());
    {
        std::vector<std::string_view> texts;
        texts.reserve(encoded.spans.size());
        for (const auto& sp : encoded.spans)
            texts.push_back(std::string_view(encoded.bytes).substr(sp.start, sp.end - sp.start));
        // The texts are views into encoded.bytes, so that buffer has to stay unchanged until the
        // leaves are hashed.
        kelvarin_core::merkle::leaf_hashes_canonical(texts, leaves);
    }

    const i128 height = block_count(chain) + 1;
    const std::string genesis_hash = genesis_hash_of(chain);
    // Execution works on a copy, so a batch that fails halfway leaves the caller's chain as it
    // was.
    Json post = st ? *st : Json();
    // Runs before the batch because it may change the state that the transactions then execute on,
    // and the roots below cover the result of both.
    if (auto r = kelvarin_core::starkx::maybe_activate(post, chain, height); !r) return std::unexpected(r.error());
    if (auto r = execute_batch(post, txs, height, genesis_hash); !r) return std::unexpected(r.error());

    json::Object block;
    block.emplace(core::G_CHAIN_ID, Json(core::CHAIN_ID));
    block.emplace(core::G_HEIGHT, Json(height));
    block.emplace(core::G_PARENT_HASH, Json(parent_hash_of(chain)));
    block.emplace(core::G_TRANSACTIONS, Json(txs));
    block.emplace(core::G_TX_ROOT, Json(kelvarin_core::merkle::merkle_root_from_leaves(std::move(leaves))));
    auto shard_roots = kelvarin_core::merkle::partition_roots(post, PARTITIONS);
    if (!shard_roots) return std::unexpected(shard_roots.error());
    json::List roots;
    for (auto& r : *shard_roots) roots.emplace_back(std::move(r));
    block.emplace(core::G_SHARD_ROOTS, Json(std::move(roots)));
    block.emplace(core::G_STATE_ROOT, Json(json::digest(post)));
    // The digest is taken while the block has no hash field yet. Adding any field after this point
    // would leave it outside the hash.
    std::string hash = json::digest(Json(block));
    block.emplace(core::G_HASH, Json(std::move(hash)));
    std::pair<Json, Json> out{Json(std::move(block)), std::move(post)};
    // The entry is filed under the state before the batch, still held by the chain, and not under
    // the new one in out.
    if (key && remember)
        core::memo_store(std::move(*key), *st, core::ProposalResult{out.first, out.second}, schedule_memo());
    return out;
}

}  // namespace

// Both routes' memos have to be emptied, or a block built earlier could still be handed out by the
// other one.
void forget_proposals() {
    core::forget_proposals();
    auto& memo = schedule_memo();
    std::lock_guard lock(memo.mutex);
    memo.entries.clear();
}

// The variable is read again on each call, so a change takes effect at the next proposal or
// commit. An unknown value is an error and does not fall back to the default.
Result<ExecRoute> route() {
    const char* v = std::getenv(ENV_NODE_EXEC);
    if (v == nullptr) return ExecRoute::Schedule;
    std::string_view s(v);
    if (s == "schedule") return ExecRoute::Schedule;
    if (s == "sequential") return ExecRoute::Sequential;
    return err("invalid ZAVELO_NODE_EXEC value: " + quoted(s) + " (expected \"schedule\" or \"sequential\")");
}

bool validate_enabled() {
    const char* v = std::getenv(ENV_NODE_EXEC_VALIDATE);
    // Only the exact text 1 turns validation on; a value such as true leaves it off.
    return v != nullptr && std::string_view(v) == "1";
}

namespace {

// The schedule route hands a batch to in-order execution where the executor's own analysis
// says that is cheaper; validation mode keeps the executor, whose result it is there to check.
bool in_order(ExecRoute route, bool validate, const Json* transactions) {
    // This comes first, so the sequential setting also wins in validation mode, and the two
    // executions are then not compared.
    if (route == ExecRoute::Sequential) return true;
    if (validate || !transactions || !transactions->is_list()) return false;
    return in_order_pays(*transactions->as_list());
}

}  // namespace

Result<std::pair<Json, Json>> proposal(const Json& chain, const Json& transactions) {
    auto r = route();
    if (!r) return std::unexpected(r.error());
    const bool validate = validate_enabled();
    return proposal_with(chain, in_order(*r, validate, &transactions), validate, transactions);
}

namespace {

// Chooses the execution for proposals and commits alike. A state with the EVM enabled is executed
// in order whatever the route or mode, and validation compares results only when the schedule
// route would have been used.
Result<std::pair<Json, Json>> proposal_on_route(const Json& chain, bool sequential, bool validate,
                                                const Json& transactions, bool remember) {
    if (const Json* st = chain.get(core::C_STATE)) {
        auto evm = kelvarin_core::evm_contract::evm_enabled(*st);
        if (!evm) return std::unexpected(evm.error());
        if (*evm) return serial_proposal(chain, transactions);
    }
    if (sequential) return serial_proposal(chain, transactions);
    auto scheduled = schedule_proposal(chain, transactions, remember);
    if (!validate) return scheduled;
    auto serial = serial_proposal(chain, transactions);
    // The in-order result wins each disagreement. If the schedule accepts a batch that in-order
    // execution rejects, the divergence is counted and the rejection returned; if both reject, the
    // in-order error is returned and nothing is counted, even when the messages differ.
    if (scheduled && serial) {
        if (scheduled->first == serial->first && scheduled->second == serial->second) return scheduled;
        report_divergence("proposal value mismatch");
        return serial;
    }
    if (!scheduled && serial) {
        report_divergence("proposal value mismatch");
        return serial;
    }
    if (scheduled && !serial) report_divergence("proposal accept/reject mismatch");
    return serial;
}

}  // namespace

Result<std::pair<Json, Json>> proposal_with(const Json& chain, bool sequential, bool validate,
                                            const Json& transactions) {
    // Results are remembered here because a vote on a block is usually followed by a request for
    // the same block; commit_with passes false.
    return proposal_on_route(chain, sequential, validate, transactions, true);
}

Result<void> commit(Json& chain, const Json& block, Json* previous_state) {
    auto r = route();
    if (!r) return std::unexpected(r.error());
    const bool validate = validate_enabled();
    return commit_with(chain, in_order(*r, validate, block.get(core::G_TRANSACTIONS)), validate, block,
                       previous_state);
}

// Every check runs before the first write to the chain, so a failed commit leaves it unchanged. On
// success previous_state, when given, receives the old state, which uncommit needs to undo the
// block.
Result<void> commit_with(Json& chain, bool sequential, bool validate, const Json& block, Json* previous_state) {
    auto keys_ok = core::block_keys_ok(chain, block);
    if (!keys_ok) return std::unexpected(keys_ok.error());
    if (!*keys_ok) return err(E_MALFORMED_BLOCK);

    const Json* txs = block.get(core::G_TRANSACTIONS);
    auto proposed = proposal_on_route(chain, sequential, validate, txs && txs->is_list() ? *txs : Json::list(), false);
    if (!proposed) return std::unexpected(proposed.error());
    // Walks the fields of the rebuilt block, so extra fields of the given one, such as the
    // certificate, are not compared here. Transactions that are missing from the block were
    // executed as an empty list and fail at this point.
    for (const auto& [k, v] : *proposed->first.as_object()) {
        const Json* got = block.get(k);
        if (!got || !(*got == v)) return err(E_PROPOSAL_MISMATCH);
    }

    const Json* g = chain.get(core::C_GENESIS);
    const Json* vs = g ? g->get(core::G_VALIDATOR_SET) : nullptr;
    static const json::List no_validators;
    static const Json no_certificate;
    const Json* cert = block.get("certificate");
    // The hash handed over comes from the block, but the loop above has already matched it to the
    // rebuilt one, so the votes are checked against content that was really executed.
    if (auto r = core::check_certificate(cert ? *cert : no_certificate, vs && vs->is_list() ? *vs->as_list() : no_validators,
                                         genesis_hash_of(chain), int_or_zero(block.get(core::G_HEIGHT)),
                                         text_of(block.get(core::G_HASH)), core::consensus_weights(chain));
        !r)
        return r;

    // Compares the state after execution with the chain's fixed total, so a batch that creates or
    // destroys native units is refused.
    if (core::native_supply(proposed->second) != int_or_zero(chain.get(core::C_TOTAL_SUPPLY))) return err(E_SUPPLY);

    if (Json* blocks = chain.get_mut(core::C_BLOCKS); blocks && blocks->is_list()) blocks->as_list_mut()->push_back(block);
    if (chain.is_object()) {
        Json* state = chain.get_mut(core::C_STATE);
        // The old state has to be moved out before the assignment below overwrites it. Moving
        // avoids copying the whole state.
        if (previous_state) *previous_state = state ? std::move(*state) : Json();
        if (state)
            *state = std::move(proposed->second);
        else
            chain.set(std::string(core::C_STATE), std::move(proposed->second));
    }
    return {};
}

// The height is the number of blocks to keep: after a commit took a chain from 12 blocks to 13,
// passing 12 drops the new one. The state must be the one that commit handed back, as nothing here
// checks that it fits the remaining blocks.
void uncommit(Json& chain, size_t height, Json previous_state) {
    if (Json* blocks = chain.get_mut(core::C_BLOCKS); blocks && blocks->is_list() && blocks->as_list()->size() > height)
        blocks->as_list_mut()->resize(height);
    if (Json* state = chain.get_mut(core::C_STATE))
        *state = std::move(previous_state);
    else if (chain.is_object())
        chain.set(std::string(core::C_STATE), std::move(previous_state));
}

namespace {
// The hash must stay in this list, since the next block takes its parent hash from the last entry.
// is_retired uses the same list, so both follow a change made here.
constexpr std::string_view RETIRED_KEYS[] = {core::G_HASH, core::G_HEIGHT, core::G_STATE_ROOT};
}  // namespace

// What is dropped includes the transactions and the certificate, so a retired block can no longer
// be executed again or have its votes checked.
Json retired_block(const Json& block) {
    json::Object kept;
    for (auto key : RETIRED_KEYS)
        if (const Json* v = block.get(key)) kept.emplace(std::string(key), *v);
    return Json(std::move(kept));
}

bool is_retired(const Json& block) {
    const json::Object* o = block.as_object();
    // A block with more fields than the list cannot be a retired one, which settles full blocks
    // without looking at their keys.
    if (!o || o->size() > std::size(RETIRED_KEYS)) return false;
    for (const auto& [k, v] : *o)
        if (std::find(std::begin(RETIRED_KEYS), std::end(RETIRED_KEYS), k) == std::end(RETIRED_KEYS)) return false;
    return true;
}

void retire_blocks(Json& chain, size_t keep) {
    Json* blocks = chain.get_mut(core::C_BLOCKS);
    if (!blocks || !blocks->is_list()) return;
    json::List& list = *blocks->as_list_mut();
    // Goes from the newest block outside the kept range back to the oldest: with 10 blocks and
    // keep 3 it visits indexes 6 down to 0. When there are no more than keep blocks, the loop does
    // not run.
    for (size_t i = list.size() > keep ? list.size() - keep : 0; i-- > 0;) {
        // Blocks are retired from the old end, so everything before a retired one is taken to be
        // retired already. Repeated calls then touch only the newly aged blocks.
        if (is_retired(list[i])) break;
        list[i] = retired_block(list[i]);
    }
}

// Trusts none of the stored results: the genesis is rebuilt from its inputs, each block is
// committed onto it in order, and the state reached must equal the stored one. Its cost grows with
// the whole history, and it needs full blocks.
Result<void> verify_chain(const Json& chain) {
    auto r = route();
    if (!r) return std::unexpected(r.error());
    const bool validate = validate_enabled();

    const Json* origin = chain.get(core::C_ORIGIN);
    const i128 total = int_or_zero(chain.get(core::C_TOTAL_SUPPLY));
    // The exact key set also guarantees that the supply lookup below finds a value, so its pointer
    // can be used without a null check.
    if (!origin || !origin->key_set_eq({core::C_INITIAL_ADDRESS, core::C_SUPPLY})) return err(E_ORIGIN);
    const Json* supply = origin->get(core::C_SUPPLY);
    if (!supply->is_int() || *supply->as_int() != total) return err(E_ORIGIN);

    const Json* genesis = chain.get(core::C_GENESIS);
    // The views point into the given chain and stay valid while the genesis is rebuilt. An absent
    // or non-text setting is passed on as absent, not as empty text.
    auto opt_text = [&](std::string_view key) -> std::optional<std::string_view> {
        const Json* v = genesis ? genesis->get(key) : nullptr;
        if (v && v->is_str()) return std::string_view(*v->as_str());
        return std::nullopt;
    };
    std::vector<Json> validators;
    if (const Json* vs = genesis ? genesis->get(core::G_VALIDATOR_SET) : nullptr; vs && vs->is_list())
        validators = *vs->as_list();
    auto rebuilt = core::make_genesis_ext(text_of(origin->get(core::C_INITIAL_ADDRESS)), validators, total,
                                          opt_text(core::G_NATIVE_SYMBOL), opt_text("tx_format"),
                                          opt_text("evm_mode"), opt_text("tavro_resources"), opt_text("ecdsa_mode"));
    if (!rebuilt) return std::unexpected(rebuilt.error());
    static const Json null_value;
    const Json* rebuilt_genesis = rebuilt->get(core::C_GENESIS);
    // The validators and settings used for the rebuild come from this same genesis, so the
    // comparison catches fields that do not follow from them.
    if (!(*(rebuilt_genesis ? rebuilt_genesis : &null_value) == *(genesis ? genesis : &null_value)))
        return err(E_GENESIS_TAMPERED);
    rebuilt->set(std::string(core::C_ORIGIN), *origin);

    if (const Json* blocks = chain.get(core::C_BLOCKS); blocks && blocks->is_list())
        for (const auto& b : *blocks->as_list())
            if (auto c = commit_with(*rebuilt, in_order(*r, validate, b.get(core::G_TRANSACTIONS)), validate, b); !c)
                return c;

    const Json* a = rebuilt->get(core::C_STATE);
    const Json* b = chain.get(core::C_STATE);
    // A state missing on both sides counts as equal; one missing on a single side is a mismatch,
    // and the test order avoids reading through a null pointer.
    if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) return err(E_FINAL_STATE);
    return {};
}

}  // namespace kelvarin_node::exec
