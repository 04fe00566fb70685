// Locks, accounts, submissions and the intent check of the bridge services.
#include "kelvarin_span_relay/chain.hpp"

#include <limits>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/store/chain_files.hpp"

namespace kelvarin_span_relay {

namespace kb = kelvarin_bridge_tools;

namespace {

// Reads locks and accounts for the bridge services, submits transactions and checks signed
// intents. Locks come in two ways: fetch_locks takes the explorer's word and fills gaps with empty
// text or 0, while verified_chain_lock loads node 0's chain, checks its genesis, replays it and
// only then looks up the lock. verify_intent judges the intent against the settings and its
// signature alone; it does not look up the lock, so it says nothing about whether that lock exists
// or holds the same amount.
std::string str_or_empty(const Json& v, std::string_view name) {
    const Json* m = v.is_object() ? v.get(name) : nullptr;
    return m && m->as_string() ? *m->as_string() : std::string();
}

// An integer that fits a signed 64-bit value, else 0.
i128 i64_or_zero(const Json* v) {
    if (!v) return 0;
    if (const auto* i = std::get_if<int64_t>(&v->variant())) return *i;
    // Covers numbers held as unsigned: 5 passes in either form, while 2^63 does not fit and gives
    // 0.
    if (const auto* u = std::get_if<uint64_t>(&v->variant());
        u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<i128>(*u);
    return 0;
}

// Null stands for an absent member and for one that is not a string. The callers make sure that v
// is an object first. The pointer refers to the text inside v, so v has to outlive it.
const std::string* string_member(const Json& v, std::string_view name) {
    const Json* m = v.get(name);
    return m ? m->as_string() : nullptr;
}

}  // namespace

// Cannot report an error: a value that is not an object gives a lock with empty texts. Code that
// depends on a field has to test it.
Lock lock_from_value(const Json& value) {
    Lock l;
    l.id = str_or_empty(value, "id");
    l.owner = str_or_empty(value, "owner");
    l.dest_evm = str_or_empty(value, "dest_evm");
    l.status = str_or_empty(value, "status");
    if (value.is_object()) {
        l.amount = i64_or_zero(value.get("amount"));
        l.height = i64_or_zero(value.get("height"));
    }
    return l;
}

// The result points into the vector, so it is valid only until the vector changes or is destroyed.
// If an id occurs twice, the first entry wins.
const Lock* find_lock(const std::vector<Lock>& locks, std::string_view id) {
    for (const auto& l : locks)
        if (l.id == id) return &l;
    return nullptr;
}

// Makes one request with a limit of 100 and does not page, so a lock missing from the result may
// still be on the chain.
Text<std::vector<Lock>> fetch_locks(const Conf& conf) {
    auto r = get_json(conf.explorer_url + "/api/bridge?limit=100");
    if (!r) return std::unexpected(r.error());
    if (r->first != 200) return std::unexpected("explorer /api/bridge returned " + std::to_string(r->first));
    std::vector<Lock> out;
    const Json* list = r->second.is_object() ? r->second.get("recent_locks") : nullptr;
    // A 200 reply without the list counts as no locks, not as a failure.
    if (!list || !list->is_array()) return out;
    for (const auto& element : *list->as_array()) out.push_back(lock_from_value(element));
    return out;
}

// The body is returned unchecked; submit_internal, for one, tests for an object before it reads a
// member.
Text<Json> fetch_account(const Conf& conf, std::string_view address) {
    auto r = get_json(conf.dashboard_url + "/api/account/" + std::string(address));
    if (!r) return std::unexpected(r.error());
    if (r->first != 200) return std::unexpected("dashboard /api/account returned " + std::to_string(r->first));
    return std::move(r->second);
}

Text<Json> submit_tx(const Conf& conf, const kelvarin_core::json::Json& tx) {
    auto generic = tx.to_generic();
    if (!generic) return std::unexpected(generic.error().message);
    // Parsed only for the Origin header below, which always names the port, even where the URL
    // leaves it to the default.
    auto url = parse_http_url(conf.dashboard_url);
    if (!url) return std::unexpected(url.error());
    Json body = Json::object();
    body.insert("tx", std::move(*generic));
    // The dashboard accepts submissions only from its own origin.
    auto r = post_json_headers(conf.dashboard_url + "/api/transactions/submit", body,
                               {{"Origin", "http://" + url->host + ":" + std::to_string(url->port)}});
    if (!r) return std::unexpected(r.error());
    // Any other status is a refusal: a 400 with the error text "bad nonce" becomes "submit
    // rejected (400): bad nonce", and a body without such a text gives "submit failed".
    if (r->first == 200) return std::move(r->second);
    const std::string* error = r->second.is_object() ? string_member(r->second, "error") : nullptr;
    return std::unexpected("submit rejected (" + std::to_string(r->first) + "): " + (error ? *error : "submit failed"));
}

// Loads and replays the whole chain on every call, so the cost grows with the chain's length. The
// lock is read from the final state only after both checks have passed.
Text<Lock> verified_chain_lock(const Conf& conf, std::string_view lock_id) {
    auto chain = kelvarin_core::store::load_chain_dir(conf.home + "/node0");
    if (!chain) return std::unexpected("cannot read node 0's chain: " + chain.error().message);
    const kelvarin_core::json::Json* genesis = chain->get("genesis");
    const std::string hash = genesis ? kelvarin_core::core::text_of(*genesis, "hash") : std::string();
    // verify_chain gets only the loaded chain and knows nothing of the configured genesis, so a
    // valid chain grown from another genesis has to be stopped here. The hashes are compared as
    // text, so letter case matters.
    if (hash != conf.genesis) return std::unexpected("node 0's chain (genesis " + hash + ") is not the resident chain");
    // The replay checks every block's certificate against the genesis validators, so a lock in
    // the final state was finalised by them, whatever wrote the file.
    if (auto verified = kelvarin_core::core::verify_chain(*chain); !verified)
        return std::unexpected("node 0's chain does not verify: " + verified.error().message);
    const kelvarin_core::json::Json* state = chain->get("state");
    const kelvarin_core::json::Json* locks = state ? state->get(BRIDGE_LOCKS) : nullptr;
    const kelvarin_core::json::Json* record = locks ? locks->get(lock_id) : nullptr;
    // A lock that is not in the state gets an error of its own, distinct from a chain that could
    // not be read or did not verify.
    if (!record || !record->is_object()) return std::unexpected(std::string(ERR_NOT_ON_CHAIN));
    Lock l;
    l.id = kelvarin_core::core::text_of(*record, "id");
    l.owner = kelvarin_core::core::text_of(*record, "owner");
    l.dest_evm = kelvarin_core::core::text_of(*record, "dest_evm");
    l.amount = kelvarin_core::core::int_member(*record, "amount");
    l.status = kelvarin_core::core::text_of(*record, "status");
    l.height = kelvarin_core::core::int_member(*record, "height");
    return l;
}

// The first test that fails names the error, and the tests of form come before the address and
// signature work. The fields are returned only when every test has passed.
Text<IntentRec> verify_intent(const Conf& conf, const Json& intent) {
    const auto failure = [](std::string_view text) { return std::unexpected(std::string(text)); };
    if (!intent.is_object()) return failure(ERR_INTENT_MALFORMED);
    const std::string* dest_chain = string_member(intent, "dest_chain");
    if (!dest_chain || *dest_chain != kb::solana::DEST_CHAIN) return failure(ERR_INTENT_DEST);
    const std::string* cluster = string_member(intent, "cluster");
    if (!cluster || *cluster != kb::solana::CLUSTER) return failure(ERR_INTENT_DEST);
    const Json* amount_value = intent.get("amount");
    i128 amount = 0;
    bool integer = false;
    if (amount_value) {
        // Only an integer is accepted, so the text "5" fails. Since the value comes from a 64-bit
        // type and must be at least 1, the later cast to uint64_t loses nothing.
        if (const auto* u = std::get_if<uint64_t>(&amount_value->variant())) amount = *u, integer = true;
        else if (const auto* i = std::get_if<int64_t>(&amount_value->variant())) amount = *i, integer = true;
    }
    if (!integer || amount < 1 || amount > MAX_INTENT_AMOUNT) return failure(ERR_INTENT_AMOUNT);
    const std::string* genesis = string_member(intent, "genesis");
    // Form and match are tested separately, so that a malformed hash and a hash of another chain
    // give different errors.
    if (!genesis || !is_hex64(*genesis)) return failure(ERR_INTENT_GENESIS);
    if (*genesis != conf.genesis) return failure(ERR_INTENT_FOREIGN);
    const std::string* lock_id = string_member(intent, "lock_id");
    if (!lock_id || !is_hex64(*lock_id)) return failure(ERR_INTENT_LOCK);
    const std::string* owner = string_member(intent, "owner");
    if (!owner) return failure(ERR_INTENT_OWNER_TYPE);
    const std::string* dest_address = string_member(intent, "dest_address");
    if (!dest_address || !kb::base58::b58decode_pubkey(*dest_address)) return failure(ERR_INTENT_DEST_ADDRESS);
    const std::string* dest_mint = string_member(intent, "dest_mint");
    if (!dest_mint || !kb::base58::b58decode_pubkey(*dest_mint)) return failure(ERR_INTENT_DEST_MINT);
    if (*dest_mint != conf.wrapped_mint) return failure(ERR_INTENT_MINT);
    const Json* auth = intent.get("auth");
    const auto* auth_members = auth ? auth->as_object() : nullptr;
    // With the three lookups below, a count of exactly 3 means that the object holds these members
    // and no further one.
    if (!auth_members || auth_members->size() != 3) return failure(ERR_INTENT_AUTH);
    const std::string* algorithm = string_member(*auth, "algorithm");
    const std::string* public_key = string_member(*auth, "public_key");
    const std::string* signature = string_member(*auth, "signature");
    if (!algorithm || !public_key || !signature) return failure(ERR_INTENT_AUTH);
    if (*algorithm != "ML-DSA-65" && *algorithm != "SLH-DSA-SHA2-128s" && *algorithm != "ed25519-demo")
        return std::unexpected("intent algorithm " + *algorithm + " cannot be verified by the bridge services");
    auto address = kelvarin_core::crypto::address(*algorithm, *public_key);
    if (!address) return failure(ERR_INTENT_KEY);
    // Ties the key to the owner. Without this test anyone could sign with a key of their own and
    // name another's address as owner.
    if (*address != *owner) return failure(ERR_INTENT_SIGNER);
    // The signed bytes are rebuilt from the fields tested above, so a signature made for an amount
    // of 5 does not fit an intent that says 6.
    const auto payload = kb::solana::intent_payload(*genesis, *lock_id, static_cast<uint64_t>(amount), *owner,
                                                    *dest_address, *dest_mint);
    if (!kelvarin_core::crypto::verify(*algorithm, *public_key, payload.signing_bytes(), *signature))
        return failure(ERR_INTENT_SIGNATURE);
    return IntentRec{amount, *lock_id, *owner, *dest_address, *dest_mint, *genesis, *algorithm, *public_key, intent};
}

}  // namespace kelvarin_span_relay
