/*
 * Admits or refuses transactions before they are taken into a proposal, using cheap structural,
 * key, nonce, balance and rate tests against a JSON state. guard_proposal walks the batch in order
 * and hands each transaction to precheck_tx_inner, along with what earlier transactions in that
 * batch established: the next nonce, whether the sender was seen, and its public key. The state
 * itself stays unchanged during the walk, so order within the batch matters. The rate limiter is
 * the shared mutable part; it keeps one token bucket per sender under a mutex and is consulted
 * last. The first failing test decides the error text.
 */
#include "kelvarin_node/admission.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "kelvarin_core/crypto.hpp"
#include "kelvarin_node/http/guard.hpp"

namespace kelvarin_node::admission {

namespace {

constexpr std::string_view CHAIN_ID = "kelvarin-local-devnet-10";
constexpr std::string_view ECDSA = "ECDSA-secp256k1";
constexpr std::string_view E_NOT_OBJECT = "transaction must be an object";
constexpr std::string_view E_SIZE = "transaction exceeds admission size cap";
constexpr std::string_view E_RAW_PAYLOAD = "invalid evm raw payload";
constexpr std::string_view E_FIELDS = "unknown or missing tx fields";
constexpr std::string_view E_CHAIN_KIND = "invalid chain or tx kind";
constexpr std::string_view E_TX_FORMAT = "unknown tx format";
constexpr std::string_view E_ECDSA_MODE = "unknown ecdsa mode";
constexpr std::string_view E_AUTH_STRUCTURE = "invalid auth structure";
constexpr std::string_view E_AUTH_TYPES = "invalid auth field types";
constexpr std::string_view E_SENDER_KEY = "invalid sender/public key";
constexpr std::string_view E_NOT_OWNER = "public key does not own sender address";
constexpr std::string_view E_SENDER = "invalid sender";
constexpr std::string_view E_AGENT = "AI agent key not authorized";
constexpr std::string_view E_KEY_MISMATCH = "public key does not match registered key";
constexpr std::string_view E_NOT_REGISTERED = "sender key not registered";
constexpr std::string_view E_ALG_MISMATCH = "algorithm does not match registered key";
constexpr std::string_view E_RECIPIENT = "invalid recipient";
constexpr std::string_view E_FEE = "fee must equal 1 for this prototype";
constexpr std::string_view E_POLICY = "invalid policy";
constexpr std::string_view E_RATE = "per-sender admission rate exceeded";
constexpr std::string_view E_BATCH = "batch must contain 1..100 signed transactions";
// Held as a 128-bit value, so range tests and sums such as amount + 1 are done in the wider type
// and cannot overflow.
constexpr i128 I64_MAX = 9223372036854775807;

// Kinds accepted with the full nine-field form. The two raw EVM kinds are absent on purpose of the
// flow: precheck_tx_inner branches off for them before this set is consulted, and a raw kind that
// does not take that branch is refused.
const std::set<std::string, std::less<>> KINDS = {
    "transfer", "set_policy", "grant_agent", "revoke_agent", "agent_transfer", "agent_call_contract",
    "deploy_contract", "call_contract", "evm_fund", "stake", "unstake", "withdraw_stake", "delegate", "undelegate",
    "withdraw_delegated", "distribute_staking_rewards", "claim_staking_rewards", "slash_equivocation",
    "bridge_lock", "bridge_mint", "bridge_burn", "bridge_release", "stark_deposit", "stark_spend",
    "stark_withdraw", "stark_v2_deposit", "stark_v2_transfer", "stark_v2_withdraw", "starkx_configure",
    "starkx_deposit", "starkx_sync", "starkx_transfer", "starkx_withdraw", "amm_create_pool",
    "amm_add_liquidity", "amm_remove_liquidity", "amm_swap"};

// Null stands for both an absent field and a field of another type, so callers test once for both
// cases.
const std::string* str(const Json* v) { return v ? v->as_str() : nullptr; }
std::string text_or_empty(const Json* v) { return v && v->is_str() ? *v->as_str() : std::string(); }

// The cap follows the environment at every call; a negative value admits nothing, and text
// that is not a 64-bit decimal integer leaves the default.
size_t max_tx_bytes() {
    const char* v = std::getenv(ENV_MAX_TX_BYTES);
    if (!v) return DEFAULT_MAX_TX_BYTES;
    std::string_view s(v);
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // The emptiness test must come first, since front() on an empty view is undefined. A second
    // sign is refused here because from_chars would accept the minus in text such as "+-5".
    // Trailing characters and values beyond 64 bits also give the default.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || s.front() == '-')
        return DEFAULT_MAX_TX_BYTES;
    return negative ? 0 : size_t(n);
}

// An absent map, an absent key and a non-integer value all read as 0. An account the state does
// not know therefore has balance 0 and nonce 0, which makes 1 its first valid nonce.
i128 map_int(const Json& state, std::string_view map, std::string_view key) {
    const Json* m = state.get(map);
    const Json* v = m ? m->get(key) : nullptr;
    return v && v->is_int() ? *v->as_int() : 0;
}

// Finds the algorithm and public key known for a sender. The cache goes first because it holds
// keys introduced earlier in the same proposal, which the state does not contain yet. An entry in
// the state counts only if both of its fields are strings.
std::optional<std::pair<std::string, std::string>> registered_key(const Json& state, const std::string& sender,
                                                                  const KeyCache* cache) {
    if (cache) {
        if (auto it = cache->find(sender); it != cache->end()) return it->second;
    }
    const Json* keys = state.get("keys");
    const Json* e = keys ? keys->get(sender) : nullptr;
    const std::string* a = e ? str(e->get("algorithm")) : nullptr;
    const std::string* k = e ? str(e->get("public_key")) : nullptr;
    if (a && k) return std::pair{*a, *k};
    return std::nullopt;
}

// Raw transactions carry exactly three fields and no separate sender, nonce or fee, so the
// remaining steps of precheck_tx_inner have nothing to work on.
Result<void> check_raw_envelope(const Json& tx, const std::string& kind) {
    if (!tx.key_set_eq({"chain_id", "kind", "raw"}) || text_or_empty(tx.get("chain_id")) != CHAIN_ID ||
        !tx.get("chain_id")->is_str())
        return kelvarin_core::err("invalid " + kind + " envelope");
    const std::string* raw = str(tx.get("raw"));
    // The length limits count the 0x prefix, so 2 to 2097152 characters are accepted.
    if (!raw || raw->size() < 2 || raw->size() > 2097152 || !raw->starts_with("0x")) return kelvarin_core::err(E_RAW_PAYLOAD);
    return {};
}

bool is_agent_kind(std::string_view kind) { return kind == "agent_transfer" || kind == "agent_call_contract"; }

// Auth rules when the state names no tx_format: the public key must be present in every
// transaction, and the sender address is derived from it. The caller must have checked the field
// set first, because sender is dereferenced here without a null test.
Result<void> check_auth_full(const Json& tx, const std::string& kind, bool ecdsa_on) {
    const Json* auth = tx.get("auth");
    if (!auth || !(auth->key_set_eq({"algorithm", "public_key", "signature"}) ||
                   auth->key_set_eq({"algorithm", "public_key", "signature", "vozudida_votes"})))
        return kelvarin_core::err(E_AUTH_STRUCTURE);
    const std::string* alg = str(auth->get("algorithm"));
    const std::string* pk = str(auth->get("public_key"));
    if (!str(auth->get("signature")) || !alg || !pk) return kelvarin_core::err(E_AUTH_TYPES);
    if (*alg == ECDSA && !ecdsa_on) return kelvarin_core::err(E_SENDER_KEY);
    auto addr = kelvarin_core::crypto::address(*alg, *pk);
    if (!addr) return kelvarin_core::err(E_SENDER_KEY);
    // An agent signs with its own key for another account, so the derived address is not compared
    // with the sender for agent kinds. For the other kinds a sender that is not a string fails
    // here too, which leaves the next test to the agent kinds.
    if (!is_agent_kind(kind) && !(tx.get("sender")->is_str() && *tx.get("sender")->as_str() == *addr))
        return kelvarin_core::err(E_NOT_OWNER);
    if (!tx.get("sender")->is_str()) return kelvarin_core::err(E_SENDER);
    return {};
}

// Auth rules for slim-v2, where the public key may be left out once it is known from the state or
// from an earlier transaction in the batch. Success guarantees that sender is a string, which
// precheck_tx_inner relies on when it dereferences it.
Result<void> check_auth_v2(const Json& state, const Json& tx, const std::string& kind, bool ecdsa_on,
                           const KeyCache* cache) {
    const Json* auth = tx.get("auth");
    if (!auth || !(auth->key_set_eq({"algorithm", "signature"}) ||
                   auth->key_set_eq({"algorithm", "public_key", "signature"}) ||
                   auth->key_set_eq({"algorithm", "signature", "vozudida_votes"}) ||
                   auth->key_set_eq({"algorithm", "public_key", "signature", "vozudida_votes"})))
        return kelvarin_core::err(E_AUTH_STRUCTURE);
    const Json* pk_value = auth->get("public_key");
    // An agent's key comes from the agents entry in the state, so sending one along is a structure
    // error instead of being ignored.
    if (is_agent_kind(kind) && pk_value) return kelvarin_core::err(E_AUTH_STRUCTURE);
    const std::string* alg = str(auth->get("algorithm"));
    if (!alg || !str(auth->get("signature")) || (pk_value && !pk_value->is_str())) return kelvarin_core::err(E_AUTH_TYPES);
    const std::string* sender = str(tx.get("sender"));
    if (!sender) return kelvarin_core::err(E_SENDER);
    // Agent kinds finish in this branch: the sender needs an entry under agents, and an ECDSA
    // entry also needs the ECDSA mode. The registered-key lookup below does not apply to them.
    if (is_agent_kind(kind)) {
        const Json* agents = state.get("agents");
        const Json* entry = agents ? agents->get(*sender) : nullptr;
        if (!entry) return kelvarin_core::err(E_AGENT);
        if (text_or_empty(entry->get("algorithm")) == ECDSA && !ecdsa_on) return kelvarin_core::err(E_SENDER_KEY);
        return {};
    }
    auto reg = registered_key(state, *sender, cache);
    // A key sent along must hash to the sender's address and, if one is already known, equal it in
    // both algorithm and key. With no known key the address match alone is enough, which is how a
    // sender introduces its key.
    if (pk_value) {
        if (*alg == ECDSA && !ecdsa_on) return kelvarin_core::err(E_SENDER_KEY);
        auto addr = kelvarin_core::crypto::address(*alg, *pk_value->as_str());
        if (!addr) return kelvarin_core::err(E_SENDER_KEY);
        if (*addr != *sender) return kelvarin_core::err(E_NOT_OWNER);
        if (reg && (reg->first != *alg || reg->second != *pk_value->as_str())) return kelvarin_core::err(E_KEY_MISMATCH);
        return {};
    }
    // Without a key in the transaction there must be a known one, and the stated algorithm has to
    // agree with it.
    if (!reg) return kelvarin_core::err(E_NOT_REGISTERED);
    if (reg->first != *alg) return kelvarin_core::err(E_ALG_MISMATCH);
    return {};
}

// Compares the sender's balance with what the kind costs. The extra 1 is the fixed fee: a transfer
// of 10 needs a balance of 11, and 10 is refused. Kinds not named here fall through to the last
// test and need just the fee.
Result<void> check_balance(std::string_view kind, i128 balance, i128 amount) {
    if (kind == "transfer" || kind == "evm_fund" || kind == "agent_transfer") {
        if (amount < 1) return kelvarin_core::err("invalid transfer amount");
        if (balance < amount + 1) return kelvarin_core::err("insufficient funds");
        return {};
    }
    if (kind == "stake") {
        if (amount < 1 || balance < amount + 1) return kelvarin_core::err("invalid stake amount or insufficient balance");
        return {};
    }
    if (kind == "unstake" || kind == "withdraw_stake") {
        if (balance < 1) return kelvarin_core::err("insufficient fee balance");
        return {};
    }
    // These kinds pass without any balance test at this stage, not even for the fee.
    static const std::set<std::string_view> unchecked = {"delegate", "undelegate", "withdraw_delegated",
                                                          "slash_equivocation", "claim_staking_rewards",
                                                          "distribute_staking_rewards"};
    if (unchecked.contains(kind)) return {};
    if (balance < 1) return kelvarin_core::err("insufficient admin fee");
    return {};
}

}  // namespace

kelvarin_core::Reject fail(std::string_view text) { return kelvarin_core::Reject(std::string(text)); }

SenderRateLimiter::SenderRateLimiter(double per_second, double capacity) : per_second_(per_second), capacity_(capacity) {}

SenderRateLimiter SenderRateLimiter::default_limiter() {
    // The decimal reading of the guard's settings: no blanks and no hexadecimal form.
    const double r = guard::env_float(ENV_RATE_PER_MIN, DEFAULT_RATE_PER_MIN);
    // A rate of 120 per minute gives 2 tokens per second and a burst of 120. Capacity never drops
    // below 1 because allow_at needs a whole token; with a rate of 0 each new sender gets a single
    // transaction and no refill.
    return SenderRateLimiter(r > 0 ? r / 60.0 : 0.0, r > 1 ? r : 1.0);
}

// Drops senders whose bucket has refilled completely. A full bucket behaves exactly like a newly
// created one, so forgetting it changes no later decision. The caller must already hold the mutex;
// this method does not lock.
void SenderRateLimiter::sweep_full(std::chrono::steady_clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        double elapsed = now > it->second.last ? std::chrono::duration<double>(now - it->second.last).count() : 0.0;
        if (it->second.tokens + elapsed * per_second_ >= capacity_)
            it = buckets_.erase(it);
        else
            ++it;
    }
    // Senders still draining stay; the next sweep waits until the table has doubled, so a crowd
    // of busy senders does not make every new one pay for a full scan.
    sweep_at_ = std::max(SWEEP_FLOOR, 2 * buckets_.size());
}

bool SenderRateLimiter::allow(const std::string& sender) { return allow_at(sender, std::chrono::steady_clock::now()); }

bool SenderRateLimiter::allow_at(const std::string& sender, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(*mu_);
    auto it = buckets_.find(sender);
    if (it == buckets_.end()) {
        // The sweep has to run before the insertion. A new bucket starts full, so a sweep
        // afterwards would erase it and leave the iterator dangling.
        if (buckets_.size() >= sweep_at_) sweep_full(now);
        it = buckets_.emplace(sender, Bucket{capacity_, now}).first;
    }
    Bucket& b = it->second;
    // A time earlier than the last one counts as no time passed, so tokens cannot shrink through a
    // negative refill.
    double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0.0;
    double tokens = std::min(capacity_, b.tokens + elapsed * per_second_);
    b.last = now;
    if (tokens < 1) {
        // The refill is stored on refusal as well. Since last has just moved to now, dropping it
        // would lose the fraction earned, and a sender that retries quickly would never reach a
        // whole token.
        b.tokens = tokens;
        return false;
    }
    b.tokens = tokens - 1;
    return true;
}

size_t SenderRateLimiter::tracked_senders() const {
    std::lock_guard lock(*mu_);
    return buckets_.size();
}

bool is_kelv_address(std::string_view t) {
    // The length is the 5-character prefix plus 40 hexadecimal digits. Capital letters are
    // refused, so an address has one spelling and can be compared as plain text.
    if (t.size() != 45 || !t.starts_with("kelv1")) return false;
    for (char c : t.substr(5))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Starkx statements get their own default cap; a cap the operator sets holds for every kind.
size_t max_tx_bytes_for(std::string_view kind) {
    const bool statement = kind == "starkx_sync" || kind == "starkx_transfer" || kind == "starkx_withdraw";
    // What counts is that the variable exists, not that it parses. If it is set to unreadable
    // text, statement kinds get the general default from max_tx_bytes and not the statement cap.
    if (statement && !std::getenv(ENV_MAX_TX_BYTES)) return STATEMENT_MAX_TX_BYTES;
    return max_tx_bytes();
}

// Accepts integers from 0 or 1, depending on zero_allowed, up to the signed 64-bit maximum. Absent
// and non-integer values give the same error as values out of range, with the field name in the
// text.
Result<i128> check_int(const Json* value, std::string_view name, bool zero_allowed) {
    const i128* v = value ? value->as_int() : nullptr;
    if (!v || *v < (zero_allowed ? 0 : 1) || *v > I64_MAX) return kelvarin_core::err("invalid " + std::string(name));
    return *v;
}

// Runs the tests for one transaction. expected_nonce replaces the nonce derived from the state
// when an earlier transaction of the same sender came before it in the batch; first_for_sender
// turns the balance test on.
Result<void> precheck_tx_inner(const Json& state, const Json& tx, SenderRateLimiter& limiter,
                               std::optional<i128> expected_nonce, bool first_for_sender, const KeyCache* keys) {
    using kelvarin_core::err;
    if (!tx.is_object()) return err(E_NOT_OBJECT);
    const std::string kind = text_or_empty(tx.get("kind"));
    const bool kind_is_text = tx.get("kind") && tx.get("kind")->is_str();
    // The size is measured on the canonical form, so whitespace in the received text does not
    // count. A kind that is not text reads as empty here, gets the general cap and is refused
    // further down.
    if (tx.canonical().size() > max_tx_bytes_for(kind)) return err(E_SIZE);
    if (kind_is_text && (kind == "evm_raw_transfer" || (kind == "evm_raw_contract" && state.get("evm_mode"))))
        return check_raw_envelope(tx, kind);

    // Requiring the exact field set here is what lets the code below call tx.get on these names
    // without testing for null.
    if (!tx.key_set_eq({"chain_id", "kind", "sender", "recipient", "amount", "nonce", "fee", "policy", "auth"}))
        return err(E_FIELDS);
    const Json* chain_id = tx.get("chain_id");
    if (!chain_id->is_str() || *chain_id->as_str() != CHAIN_ID || !kind_is_text || !KINDS.contains(kind))
        return err(E_CHAIN_KIND);

    const Json* fmt = state.get("tx_format");
    // An absent tx_format selects the full auth rules, and slim-v2 the short ones. Any other value
    // refuses every transaction that gets this far, so a state with an unknown format is not read
    // under the wrong rules.
    if (fmt && !(fmt->is_str() && *fmt->as_str() == "slim-v2")) return err(E_TX_FORMAT);
    const Json* ecdsa_mode = state.get("ecdsa_mode");
    if (ecdsa_mode && !(ecdsa_mode->is_str() && *ecdsa_mode->as_str() == "ecdsa-secp256k1-v1")) return err(E_ECDSA_MODE);
    const bool ecdsa_on = ecdsa_mode != nullptr;

    if (auto r = fmt ? check_auth_v2(state, tx, kind, ecdsa_on, keys) : check_auth_full(tx, kind, ecdsa_on); !r)
        return r;
    const std::string sender = *tx.get("sender")->as_str();

    const std::string* recipient = str(tx.get("recipient"));
    if (!recipient || !is_kelv_address(*recipient)) return err(E_RECIPIENT);
    auto nonce = check_int(tx.get("nonce"), "nonce", false);
    if (!nonce) return std::unexpected(nonce.error());
    auto fee = check_int(tx.get("fee"), "fee", true);
    if (!fee) return std::unexpected(fee.error());
    if (*fee != 1) return err(E_FEE);
    auto amount = check_int(tx.get("amount"), "amount", true);
    if (!amount) return std::unexpected(amount.error());
    if (!tx.get("policy")->is_object()) return err(E_POLICY);

    // With a stored nonce of 4 the sender's first transaction must carry 5, and the next in the
    // same batch 6. Gaps and repeats are both refused.
    const i128 want = expected_nonce ? *expected_nonce : map_int(state, "nonces", sender) + 1;
    if (*nonce != want) return err(E_NONCE);
    // The state's balance does not include the effects of earlier transactions in the batch, so it
    // is compared for the sender's first one and not for those after it.
    if (first_for_sender)
        if (auto r = check_balance(kind, map_int(state, "balances", sender), *amount); !r) return r;
    // Taking the token comes last, so a transaction refused by an earlier test costs the sender
    // nothing from its allowance.
    if (!limiter.allow(sender)) return err(E_RATE);
    return {};
}

// Checks the transactions of a proposal request in list order and stops at the first refusal.
// Requests without a proposal object or without a transactions field pass, as there is nothing to
// check; an empty list is an error. Tokens taken for transactions before the refused one are not
// returned.
Result<void> guard_proposal(const Json& chain, const Json& request, SenderRateLimiter& limiter) {
    const Json* proposal = request.get("proposal");
    if (!proposal || !proposal->is_object()) return {};
    const Json* txs = proposal->get("transactions");
    if (!txs) return {};
    if (!txs->is_list() || txs->as_list()->empty() || txs->as_list()->size() > 100) return kelvarin_core::err(E_BATCH);

    const Json* st = chain.get("state");
    const Json state = st ? *st : Json::object();
    std::map<std::string, i128> next_nonce;
    std::set<std::string> seen;
    KeyCache cache;
    for (const auto& tx : *txs->as_list()) {
        const std::string* sender = str(tx.get("sender"));
        std::optional<i128> expected;
        bool first = true;
        if (sender) {
            if (auto it = next_nonce.find(*sender); it != next_nonce.end()) expected = it->second;
            first = !seen.contains(*sender);
        }
        // The bookkeeping below runs after this succeeds, so a refused transaction contributes no
        // nonce or key. Raw envelopes have no sender field and skip that bookkeeping.
        if (auto r = precheck_tx_inner(state, tx, limiter, expected, first, &cache); !r) return r;
        if (sender) {
            if (const Json* n = tx.get("nonce"); n && n->is_int()) {
                next_nonce[*sender] = *n->as_int() + 1;
                seen.insert(*sender);
            }
            const Json* auth = tx.get("auth");
            const std::string* alg = auth ? str(auth->get("algorithm")) : nullptr;
            const std::string* pk = auth ? str(auth->get("public_key")) : nullptr;
            const Json* keys = state.get("keys");
            // Remembers a key the state does not hold, so that later slim-v2 transactions from the
            // same sender in this batch may omit it. The first key stays in the cache, and a
            // different one later fails the comparison in check_auth_v2.
            if (alg && pk && !(keys && keys->get(*sender)) && !cache.contains(*sender))
                cache.emplace(*sender, std::pair{*alg, *pk});
        }
    }
    return {};
}

}  // namespace kelvarin_node::admission
