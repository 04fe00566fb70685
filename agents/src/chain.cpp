/*
 * Runs a chain inside the process as one JSON document holding genesis, blocks and state, and
 * decodes agent grants from that state. LocalChainClient's readers walk or copy the document under
 * a mutex, and submit extends it by one block per transaction. When a store is attached, submit
 * also writes the block there before it reports success, and rolls the document back if that write
 * fails. Grant decoding works on a copied state, outside the lock.
 */
#include "kelvarin_agents/chain.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/store/node_store.hpp"

namespace kelvarin_kwp::capability {

namespace {

using kelvarin_core::json::i128;

// Chain integers are 128 bits wide. Values outside the 64-bit range are clamped instead of
// wrapping, so 2^63 becomes 9223372036854775807 and not a negative number.
int64_t to_i64(i128 v) {
    if (v > i128(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    if (v < i128(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

int64_t int_or(const Json* v, int64_t fallback) { return v && v->is_int() ? to_i64(*v->as_int()) : fallback; }
// Unlike int_or, this keeps an absent value apart from a stored 0, which matters for limits where
// absence and zero differ.
std::optional<int64_t> opt_int(const Json* v) {
    return v && v->is_int() ? std::optional<int64_t>(to_i64(*v->as_int())) : std::nullopt;
}
std::string text_or_empty(const Json* v) { return v && v->is_str() ? *v->as_str() : std::string(); }

}  // namespace

// There are three outcomes: success with an empty optional when the address has no grant, an error
// when the grant's scope or key cannot be decoded, and otherwise a filled view. Callers must test
// both the result and the optional inside it.
error::Result<std::optional<GrantView>> GrantView::from_state(const Json& state, std::string_view agent_address) {
    const Json* agents = state.get("agents");
    const Json* g = agents ? agents->get(agent_address) : nullptr;
    if (!g) return std::optional<GrantView>{};
    GrantView v;
    auto scope = kelvarin_core::capability::AgentCallScope::from_grant(*g);
    if (!scope) return error::fail(error::KwpError::chain_rejected(scope.error().message));
    v.scope = std::move(*scope);
    // Entries that are not text are skipped, and a missing list leaves the recipients empty.
    if (const Json* list = g->get("allow_recipients"); list && list->is_list())
        for (const auto& e : *list->as_list())
            if (e.is_str()) v.allow_recipients.push_back(*e.as_str());
    v.algorithm = text_or_empty(g->get("algorithm"));
    v.public_key = text_or_empty(g->get("public_key"));
    // This address is derived from the key recorded in the grant, while v.address below is the one
    // the grant was looked up by. The two are kept separately.
    auto addr = kelvarin_core::crypto::address(v.algorithm, v.public_key);
    if (!addr) return error::fail(error::KwpError::chain_rejected(addr.error().message));
    v.agent_key_address = std::move(*addr);
    // These three fall back to 0 when missing, whereas the optional limits below stay empty.
    v.max_transfer = int_or(g->get("max_transfer"), 0);
    v.expires_height = int_or(g->get("expires_height"), 0);
    v.calls_used = int_or(g->get(kelvarin_core::capability::G_CALLS_USED), 0);
    v.max_total = opt_int(g->get("max_total"));
    v.max_calls = opt_int(g->get(kelvarin_core::capability::G_MAX_CALLS));
    v.max_call_gas = opt_int(g->get(kelvarin_core::capability::G_MAX_CALL_GAS));
    // The amount spent is kept in a map beside the grants under the same address, not inside the
    // grant. An agent without an entry has spent 0.
    const Json* spent = state.get("agent_spent");
    v.spent = int_or(spent ? spent->get(agent_address) : nullptr, 0);
    v.address = std::string(agent_address);
    // The raw grant is kept as well, because context_summary reads the allowed calls from it.
    v.grant = *g;
    return std::optional<GrantView>(std::move(v));
}

}  // namespace kelvarin_kwp::capability

namespace kelvarin_kwp::chain {

namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::List;

// Repeats the clamping helper because the one above sits in an unnamed namespace inside capability
// and is not found by plain lookup from here.
int64_t to_i64(i128 v) {
    if (v > i128(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    if (v < i128(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

std::string text_or_empty(const Json* v) { return v && v->is_str() ? *v->as_str() : std::string(); }

// A missing value or one that is not a list counts as 0, so callers can pass the result of a
// lookup directly.
size_t list_len(const Json* v) { return v && v->is_list() ? v->as_list()->size() : 0; }
size_t object_len(const Json* v) { return v && v->is_object() ? v->as_object()->size() : 0; }

// Plain JSON of a chain value; chain documents always convert.
GenericJson plain(const Json& v) {
    auto g = v.to_generic();
    return g ? std::move(*g) : GenericJson(nullptr);
}

// The whole capacity is overwritten, not just the current length, so remains of a longer earlier
// value go too. OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
// optimized away. A wallet without a text key is left alone.
void wipe_wallet(Json& w) {
    if (Json* pk = w.get_mut("private_key"))
        if (std::string* s = pk->as_str_mut(); s && s->capacity()) OPENSSL_cleanse(s->data(), s->capacity());
}

}  // namespace

GenericJson TxHistoryEntry::to_json() const {
    GenericJson o = GenericJson::object();
    o.insert("height", height);
    o.insert("tx_hash", tx_hash);
    o.insert("kind", kind);
    o.insert("sender", sender);
    o.insert("recipient", recipient);
    o.insert("amount", amount);
    o.insert("direction", direction);
    return o;
}

GenericJson ChainStats::to_json() const {
    GenericJson o = GenericJson::object();
    o.insert("height", height);
    o.insert("total_blocks", total_blocks);
    o.insert("total_txs", total_txs);
    // Null means the genesis holds no validator list, which is different from a list with 0
    // entries.
    o.insert("validators", validators ? GenericJson(*validators) : GenericJson(nullptr));
    o.insert("contracts", contracts);
    o.insert("grants", grants);
    return o;
}

// Builds the genesis from the owner's address and the validators' public parts, then hands the
// full wallets to the client, which needs them to finalize blocks. An owner without a text address
// is refused before anything is built.
Result<std::shared_ptr<LocalChainClient>> LocalChainClient::create(const Json& owner_wallet,
                                                                   std::vector<Json> validator_wallets, int64_t supply) {
    const Json* owner = owner_wallet.get("address");
    if (!owner || !owner->is_str()) return error::fail(KwpError::invalid(std::string(E_OWNER_NO_ADDRESS)));
    std::vector<Json> identities;
    for (const auto& w : validator_wallets) {
        // Only the algorithm and public key are copied, so private keys do not enter the chain
        // document.
        Json id = Json::object();
        id.set("algorithm", text_or_empty(w.get("algorithm")));
        id.set("public_key", text_or_empty(w.get("public_key")));
        identities.push_back(std::move(id));
    }
    auto chain = kelvarin_core::core::make_genesis(*owner->as_str(), identities, supply, std::nullopt, TX_FORMAT);
    if (!chain) return error::fail(KwpError::chain_rejected(chain.error().message));
    // The origin is added beside the genesis after make_genesis has returned, so it is not part of
    // the genesis object or its hash.
    if (chain->is_object()) {
        Json origin = Json::object();
        origin.set("initial_address", *owner->as_str());
        origin.set("supply", supply);
        chain->set("origin", std::move(origin));
    }
    const Json* genesis = chain->get("genesis");
    // The hash is copied into its own string because genesis points into the document, which is
    // moved into the client next.
    std::string hash = text_or_empty(genesis ? genesis->get("hash") : nullptr);
    auto client = std::shared_ptr<LocalChainClient>(
        new LocalChainClient(std::move(*chain), std::move(validator_wallets), std::move(hash)));
    client->owner_address_ = *owner->as_str();
    return client;
}

LocalChainClient::LocalChainClient(Json chain, std::vector<Json> wallets, std::string genesis_hash)
    : chain_(std::move(chain)), wallets_(std::move(wallets)), genesis_hash_(std::move(genesis_hash)) {}

// The client owns its wallet copies, so their private keys are overwritten when it goes away.
LocalChainClient::~LocalChainClient() {
    for (auto& w : wallets_) wipe_wallet(w);
}

// The copy is made while the lock is held, so the caller's document does not change with later
// submissions.
Json LocalChainClient::chain_document() const {
    std::lock_guard g(mu_);
    return chain_;
}

// The height is the number of blocks in the list, so 3 blocks give 3 and a missing list gives 0.
// Positions from find_tx start at 1, which makes the newest block's position equal to the height.
Result<uint64_t> LocalChainClient::height() const {
    std::lock_guard g(mu_);
    return uint64_t(list_len(chain_.get("blocks")));
}

Result<Json> LocalChainClient::state_snapshot() const {
    std::lock_guard g(mu_);
    const Json* s = chain_.get("state");
    return s ? *s : Json();
}

Result<int64_t> LocalChainClient::balance(std::string_view address) const {
    std::lock_guard g(mu_);
    const Json* s = chain_.get("state");
    const Json* b = s ? s->get("balances") : nullptr;
    const Json* v = b ? b->get(address) : nullptr;
    return v && v->is_int() ? to_i64(*v->as_int()) : 0;
}

// Returns the number after the stored one: a stored 4 gives 5, and an address with no usable entry
// gives 1. The addition is done unsigned, so even a value clamped to the largest int64_t does not
// overflow.
Result<uint64_t> LocalChainClient::nonce(std::string_view address) const {
    std::lock_guard g(mu_);
    const Json* s = chain_.get("state");
    const Json* n = s ? s->get("nonces") : nullptr;
    const Json* v = n ? n->get(address) : nullptr;
    if (!v || !v->is_int() || *v->as_int() < 0) return uint64_t(1);
    return uint64_t(to_i64(*v->as_int())) + 1;
}

// No lock is taken here because state_snapshot takes it; the grant is then decoded from the copy
// while other callers can proceed.
Result<std::optional<capability::GrantView>> LocalChainClient::grant(std::string_view agent_address) const {
    auto state = state_snapshot();
    if (!state) return error::fail(state.error());
    return capability::GrantView::from_state(*state, agent_address);
}

Result<Json> LocalChainClient::contracts_snapshot() const {
    std::lock_guard g(mu_);
    const Json* s = chain_.get("state");
    const Json* c = s ? s->get("contracts") : nullptr;
    return c ? *c : Json();
}

// The transaction is applied to a copy of the state that is dropped on return, so success or
// rejection leaves the chain unchanged.
Result<void> LocalChainClient::simulate(const Json& tx) const {
    std::lock_guard g(mu_);
    const Json* s = chain_.get("state");
    Json copy = s ? *s : Json();
    // The transaction is judged as if it were in the next block: with 7 blocks present it is tried
    // at height 8.
    const i128 next = i128(list_len(chain_.get("blocks"))) + 1;
    auto r = kelvarin_core::core::apply_tx(copy, tx, next, genesis_hash_);
    if (!r) return error::fail(KwpError::chain_rejected(r.error().message));
    return {};
}

// Digests are recomputed for each transaction from the oldest block on, so the cost grows with the
// chain. submit reports its hash with the same digest function, so that hash can be looked up
// here. An unknown hash is a success with an empty optional.
Result<std::optional<uint64_t>> LocalChainClient::find_tx(std::string_view tx_hash) const {
    std::lock_guard g(mu_);
    const Json* blocks = chain_.get("blocks");
    if (!blocks || !blocks->is_list()) return std::optional<uint64_t>{};
    uint64_t pos = 0;
    for (const auto& b : *blocks->as_list()) {
        // Counting comes before the checks so that a block without a transaction list still takes
        // up a position.
        ++pos;
        const Json* txs = b.get("transactions");
        if (!txs || !txs->is_list()) continue;
        for (const auto& tx : *txs->as_list())
            if (kelvarin_core::json::digest(tx) == tx_hash) return std::optional<uint64_t>(pos);
    }
    return std::optional<uint64_t>{};
}

// Matches are gathered oldest first under the lock, then reversed and cut after it is released.
Result<std::vector<TxHistoryEntry>> LocalChainClient::tx_history(std::string_view address, size_t limit) const {
    std::vector<TxHistoryEntry> out;
    {
        std::lock_guard g(mu_);
        const Json* blocks = chain_.get("blocks");
        if (!blocks || !blocks->is_list()) return out;
        uint64_t pos = 0;
        for (const auto& b : *blocks->as_list()) {
            ++pos;
            const Json* txs = b.get("transactions");
            if (!txs || !txs->is_list()) continue;
            for (const auto& tx : *txs->as_list()) {
                TxHistoryEntry e;
                e.sender = text_or_empty(tx.get("sender"));
                e.recipient = text_or_empty(tx.get("recipient"));
                const bool out_side = e.sender == address, in_side = e.recipient == address;
                // Unrelated transactions are dropped before the digest, which spares hashing them.
                if (!out_side && !in_side) continue;
                e.height = pos;
                e.tx_hash = kelvarin_core::json::digest(tx);
                e.kind = text_or_empty(tx.get("kind"));
                const Json* amount = tx.get("amount");
                e.amount = amount && amount->is_int() ? to_i64(*amount->as_int()) : 0;
                // A transfer from an address to itself yields one entry marked "self" rather than
                // an "out" and an "in".
                e.direction = out_side && in_side ? "self" : out_side ? "out" : "in";
                out.push_back(std::move(e));
            }
        }
    }
    // Reversing before the cut keeps the newest entries: with 5 matches and a limit of 2, the
    // fifth and fourth remain, in that order.
    std::reverse(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
}

// One lock covers the whole count, so the block, transaction, contract and grant numbers describe
// the same moment.
Result<ChainStats> LocalChainClient::chain_stats() const {
    std::lock_guard g(mu_);
    ChainStats s;
    const Json* blocks = chain_.get("blocks");
    s.height = s.total_blocks = list_len(blocks);
    if (blocks && blocks->is_list())
        for (const auto& b : *blocks->as_list()) s.total_txs += list_len(b.get("transactions"));
    const Json* genesis = chain_.get("genesis");
    const Json* vs = genesis ? genesis->get("validator_set") : nullptr;
    if (vs && vs->is_list()) s.validators = vs->as_list()->size();
    const Json* state = chain_.get("state");
    s.contracts = object_len(state ? state->get("contracts") : nullptr);
    s.grants = object_len(state ? state->get("agents") : nullptr);
    return s;
}

// Finalizes one transaction into one block. The lock is held from the saved state through the
// store write, so other callers of this client see neither a half-finished commit nor one that is
// being undone.
Result<SubmitOutcome> LocalChainClient::submit(const Json& tx) {
    std::lock_guard g(mu_);
    SubmitOutcome out;
    out.tx_hash = kelvarin_core::json::digest(tx);
    // local_finalize takes a list, so the wallets are copied for this call. The copies hold
    // private keys and are wiped before its result is examined, which covers the failure path too.
    List wallets(wallets_.begin(), wallets_.end());
    // What a commit replaces besides appending a block, kept to undo it when the store fails.
    Json before = Json::object();
    // Blocks are left out so that the saved copy does not grow with the chain; undoing them only
    // takes removing the last one. Without a store there is no later write that could fail, so
    // nothing is saved.
    if (store_ && chain_.as_object())
        for (const auto& [key, value] : *chain_.as_object())
            if (key != "blocks") before.set(key, value);
    auto block = kelvarin_core::core::local_finalize(chain_, List{tx}, wallets);
    for (auto& w : wallets) wipe_wallet(w);
    if (!block) return error::fail(KwpError::chain_rejected(block.error().message));
    if (store_) {
        // The block is final only once it is in the store: a caller that records the outcome
        // can then find the transaction again after any crash.
        static const Json no_state = Json::object();
        // The store receives the state from before and after the block. An absent state is passed
        // as an empty object.
        const Json* prev = before.get("state");
        const Json* now = chain_.get("state");
        if (auto kept = store_->append_block(*block, prev ? *prev : no_state, now ? *now : no_state); !kept) {
            // Undoes the commit in memory: the appended block is removed and the saved members are
            // put back, so a chain that went from 7 to 8 blocks is at 7 again.
            if (Json* blocks = chain_.get_mut("blocks"); blocks && blocks->is_list() && !blocks->as_list()->empty())
                blocks->as_list_mut()->pop_back();
            for (const auto& [key, value] : *before.as_object()) chain_.set(key, value);
            return error::fail(KwpError::io(std::string(E_CHAIN_STORE) + kept.error().message));
        }
    }
    out.block_hash = text_or_empty(block->get("hash"));
    // Read after the append, so this is the position of the new block and matches what find_tx
    // returns for it.
    out.height = list_len(chain_.get("blocks"));
    return out;
}

// Gathers height, balance, grant and contracts for one address into a single plain JSON object.
// The lock is taken inside the calls it makes, and the contracts and grant are both read from the
// copied state.
Result<GenericJson> LocalChainClient::context_summary(std::string_view address) const {
    auto state = state_snapshot();
    if (!state) return error::fail(state.error());
    auto h = height();
    if (!h) return error::fail(h.error());
    auto grant = capability::GrantView::from_state(*state, address);
    if (!grant) return error::fail(grant.error());

    GenericJson contracts{GenericJson::Array{}};
    // A missing contracts member leaves the array empty, so the output still has a "contracts"
    // list.
    if (const Json* c = state->get("contracts"); c && c->is_object())
        for (const auto& [addr, contract] : *c->as_object()) {  // the map keeps byte order
            GenericJson o = GenericJson::object();
            o.insert("address", addr);
            const Json* program = contract.get("program");
            o.insert("name", text_or_empty(program ? program->get("name") : nullptr));
            const Json* storage = contract.get("storage");
            o.insert("storage", storage ? plain(*storage) : GenericJson(nullptr));
            contracts.as_array_mut()->push_back(std::move(o));
        }

    auto bal = balance(address);
    if (!bal) return error::fail(bal.error());
    GenericJson out = GenericJson::object();
    out.insert("height", *h);
    out.insert("state_root", kelvarin_core::core::state_root(*state));
    out.insert("owner", std::string(address));
    out.insert("owner_balance", *bal);
    // The absence of a grant is written as an explicit null, so the member exists in either case.
    if (!*grant) {
        out.insert("grant", nullptr);
    } else {
        const auto& gv = **grant;
        GenericJson o = GenericJson::object();
        o.insert("agent_address", gv.agent_key_address);
        o.insert("max_transfer", gv.max_transfer);
        o.insert("max_total", gv.max_total ? GenericJson(*gv.max_total) : GenericJson(nullptr));
        o.insert("expires_height", gv.expires_height);
        o.insert("calls_used", gv.calls_used);
        // The remainder is floored at 0: a limit of 10 with 3 used gives 7, and with 12 used gives
        // 0 rather than -2. Without a limit it is null, which a reader must not take for 0.
        o.insert("remaining_calls", gv.max_calls ? GenericJson(std::max<int64_t>(0, *gv.max_calls - gv.calls_used))
                                                 : GenericJson(nullptr));
        o.insert("spent", gv.spent);
        const Json* allowed = gv.grant.get(kelvarin_core::capability::G_ALLOWED_CALLS);
        o.insert("allowed_calls", allowed ? plain(*allowed) : GenericJson(nullptr));
        out.insert("grant", std::move(o));
    }
    out.insert("contracts", std::move(contracts));
    return out;
}

}  // namespace kelvarin_kwp::chain
