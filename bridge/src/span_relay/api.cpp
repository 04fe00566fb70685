// The relay's HTTP API: register intents, report a lock's state, prepare a holder's burn and take
// burn reports. Chain and Solana work on a lock is the state machine's, never a handler's.
#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/base64.hpp"
#include "span_relay/relay.hpp"

namespace span_relay {

namespace ks = kelvarin_span_relay;

namespace {

// A missing member, a member that is not a string and a body that is not an object give the same
// empty result, so callers rely on their later look-ups and decoding to turn such a request down.
std::string string_or_empty(const Json& body, std::string_view name) {
    const Json* m = body.is_object() ? body.get(name) : nullptr;
    return m && m->is_string() ? *m->as_string() : std::string();
}

// Amount and height are 128-bit, wider than the integers this JSON type stores, so both go through
// i128_json.
Json lock_json(const Lock& l) {
    Json v = Json::object();
    v.insert("owner", Json(l.owner));
    v.insert("dest_evm", Json(l.dest_evm));
    v.insert("amount", ks::i128_json(l.amount));
    v.insert("status", Json(l.status));
    v.insert("height", ks::i128_json(l.height));
    return v;
}

// Equality of JSON values with object members compared regardless of order.
bool same_value(const Json& a, const Json& b) {
    // Recursion carries the order-free comparison down into nested objects.
    if (a.is_object() && b.is_object()) {
        const auto& ma = *a.as_object();
        const auto& mb = *b.as_object();
        if (ma.size() != mb.size()) return false;
        // With the sizes equal, finding each member of a in b with the same value is enough; b
        // needs no second walk.
        for (const auto& [k, v] : ma) {
            const Json* other = b.get(k);
            if (!other || !same_value(v, *other)) return false;
        }
        return true;
    }
    // Unlike object members, array elements must match position by position: [1,2] and [2,1]
    // differ.
    if (a.is_array() && b.is_array()) {
        const auto& la = *a.as_array();
        const auto& lb = *b.as_array();
        if (la.size() != lb.size()) return false;
        for (size_t i = 0; i < la.size(); ++i)
            if (!same_value(la[i], lb[i])) return false;
        return true;
    }
    // Integers compare by value whatever their stored width; fractions only with fractions.
    const auto as_int = [](const Json& v) -> std::optional<i128> {
        // Widening to i128 keeps the sign apart from the magnitude: int64 -1 and uint64
        // 18446744073709551615 stay different, while 5 stored as either type is equal.
        if (const auto* u = std::get_if<uint64_t>(&v.variant())) return static_cast<i128>(*u);
        if (const auto* i = std::get_if<int64_t>(&v.variant())) return static_cast<i128>(*i);
        return std::nullopt;
    };
    const auto ia = as_int(a), ib = as_int(b);
    // Once one side is an integer the other must be one too, so integer 5 and fraction 5.0 are not
    // the same value.
    if (ia || ib) return ia && ib && *ia == *ib;
    return a == b;
}

}  // namespace

// The first match wins, so the order of the tests is the precedence. A burned or released chain
// lock outranks the record, and the record's later milestones outrank an earlier chain status:
// with burn_verified true and a lock still "minted", the phase is "burn_verified", not
// "internal_minted".
std::string phase_of(const Json* record, const Lock* lock, bool) {
    if (lock && lock->status == "burned") return "release_pending";
    if (lock && lock->status == "released") return "released";
    // Past this line record is non-null, which the member look-ups below depend on.
    if (!record) return lock ? "locked_unregistered" : "unknown";
    const Json* verified = record->is_object() ? record->get("burn_verified") : nullptr;
    if (verified && *verified == Json(true)) return "burn_verified";
    const Json* minted = record->is_object() ? record->get("solana_mint_tx") : nullptr;
    if (minted && minted->is_string()) return "solana_minted";
    if (lock && lock->status == "minted") return "internal_minted";
    if (lock && lock->status == "locked") return "locked";
    // Reached with a record when there is no lock to hand, or when its status is none of those
    // tested above.
    return "registered";
}

Resp handle_intent(Service& service, const Req& req) {
    if (service.conf.stopped()) return Resp::err(503, ERR_STOPPED);
    auto body = req.json();
    if (!body) return Resp::err(400, body.error());
    const Json* intent = body->is_object() ? body->get("intent") : nullptr;
    if (!intent) return Resp::err(400, "missing intent");
    // Verification runs before the mutex is taken, and from here on the lock id comes from the
    // verified result, not from the raw body.
    auto rec = ks::verify_intent(service.conf, *intent);
    if (!rec) return Resp::err(422, rec.error());
    // The cap itself is allowed: with a cap of 100, an amount of 100 passes and 101 gets the 409.
    if (rec->amount > service.conf.per_tx_cap) return Resp::err(409, "amount exceeds the per-transaction bridge cap");
    // Held from the duplicate check through the store, so two requests for the same new lock
    // cannot both find it unregistered.
    std::lock_guard lock(service.mu);
    Json reply = Json::object();
    reply.insert("ok", Json(true));
    reply.insert("lock_id", Json(rec->lock_id));
    // Registering is idempotent. The same intent sent again gets ok with duplicate set and leaves
    // the record and its timestamps alone; a different intent for the same lock is refused and
    // never replaces the first.
    if (auto it = service.state.records.find(rec->lock_id); it != service.state.records.end()) {
        const Json* stored = it->second.is_object() ? it->second.get("intent") : nullptr;
        if (!same_value(stored ? *stored : Json(), *intent))
            return Resp::err(409, "a different intent is already registered for this lock");
        reply.insert("duplicate", Json(true));
        return Resp::ok(std::move(reply));
    }
    Json record = Json::object();
    record.insert("intent", *intent);
    record.insert("registered_at", Json(ks::now_unix()));
    record.insert("updated_at", Json(ks::now_unix()));
    // Changes are made on a copy and handed to store, so this handler does not edit service.state
    // itself. Writing to the live map first would leave a record in memory whose save had failed.
    RelayState next = service.state;
    next.records[rec->lock_id] = std::move(record);
    if (!service.store(std::move(next))) return Resp::err(500, ERR_SAVE);
    return Resp::ok(std::move(reply));
}

Resp handle_status(Service& service, const Req& req) {
    const auto q = req.query.find("lock_id");
    // Without a lock_id in the query the look-ups run on an empty string; the reply is still
    // built, with the relay's general fields filled in.
    const std::string lock_id = q == req.query.end() ? std::string() : q->second;
    std::optional<Json> record;
    {
        // The record is copied out so that the mutex is free again before fetch_locks below goes
        // out to the chain.
        std::lock_guard lock(service.mu);
        if (auto it = service.state.records.find(lock_id); it != service.state.records.end()) record = it->second;
    }
    auto locks = ks::fetch_locks(service.conf);
    // Stays empty when the fetch fails as well as when no lock matches. The phase then rests on
    // the record alone, for instance "solana_minted" if the mint signature is saved.
    std::optional<Lock> chain_lock;
    if (locks)
        if (const Lock* l = ks::find_lock(*locks, lock_id)) chain_lock = *l;
    Json out = Json::object();
    out.insert("lock_id", Json(lock_id));
    out.insert("phase", Json(phase_of(record ? &*record : nullptr, chain_lock ? &*chain_lock : nullptr, locks.has_value())));
    out.insert("record", record ? *record : Json());
    out.insert("lock", chain_lock ? lock_json(*chain_lock) : Json());
    out.insert("gateway_evm", Json(ks::gateway_evm_address()));
    out.insert("zedi_mint", Json(service.conf.wrapped_mint));
    out.insert("per_tx_cap", ks::i128_json(service.conf.per_tx_cap));
    out.insert("daily_cap", ks::i128_json(service.conf.daily_cap));
    out.insert("stopped", Json(service.conf.stopped()));
    return Resp::ok(std::move(out));
}

Resp handle_burn_tx(Service& service, const Req& req) {
    if (service.conf.stopped()) return Resp::err(503, ERR_STOPPED);
    auto body = req.json();
    if (!body) return Resp::err(400, body.error());
    const std::string lock_id = string_or_empty(*body, "lock_id");
    const std::string user = string_or_empty(*body, "user_pubkey");
    Json intent;
    bool minted = false;
    {
        // Only the intent and the mint flag are needed, so both are copied here and the Solana
        // calls below run without the mutex.
        std::lock_guard lock(service.mu);
        auto it = service.state.records.find(lock_id);
        if (it == service.state.records.end()) return Resp::err(404, "unknown lock_id (register the intent first)");
        if (const Json* i = it->second.get("intent")) intent = *i;
        const Json* m = it->second.get("solana_mint_tx");
        // The state machine writes this signature after a confirmed or recovered mint, so a string
        // here means there are wrapped tokens to burn.
        minted = m && m->is_string();
    }
    if (!minted) return Resp::err(409, "the Solana mint for this lock has not completed yet");
    // The stored intent is verified again under the present configuration, and the amount, owner
    // and Solana address used below come from that result. The request chooses only the lock.
    auto rec = ks::verify_intent(service.conf, intent);
    if (!rec) return Resp::err(422, rec.error());
    // The transaction is built for the intent's own Solana address and for no other holder.
    if (user != rec->dest_address) return Resp::err(409, "user_pubkey is not the intent's Solana address");
    auto holder = kb::base58::b58decode_pubkey(user);
    if (!holder) return Resp::err(400, holder.error().text());
    auto rpc = Service::rpc(service.conf.solana_rpc_url);
    if (!rpc) return Resp::err(503, rpc.error());
    const kb::Key program = ks::program_id();
    // A program-derived address comes paired with its bump seed; only the address is needed here.
    const kb::Key config_address = kb::solana::config_pda(program).first;
    auto account = rpc->get_account_info(config_address);
    if (!account) return Resp::err(503, account.error().text());
    if (!*account) return Resp::err(503, "bridge config account not found");
    // The mint used below is read from the on-chain config account, not from
    // service.conf.wrapped_mint, so the burn names the mint the program itself is configured with.
    auto config = kb::solana::decode_config((*account)->data);
    if (!config) return Resp::err(503, config.error().text());
    // The address is derived from the lock id, so each lock has one burn record and its presence
    // shows that the burn has happened.
    auto burn_record = kb::solana::burn_record_pda(program, lock_id);
    if (!burn_record) return Resp::err(400, burn_record.error().text());
    if (auto existing = rpc->get_account_info(burn_record->first); existing && *existing)
        return Resp::err(409, "this lock has already been burned");
    const kb::Key token_account = kb::solana::associated_token_address(*holder, config->mint);
    auto ix = kb::solana::bridge_burn_instruction(program, *holder, config_address, config->mint, token_account,
                                                  burn_record->first, lock_id, static_cast<uint64_t>(rec->amount),
                                                  rec->owner);
    if (!ix) return Resp::err(400, ix.error().text());
    // Fetched last, after every check, because Solana accepts a transaction only while its
    // blockhash is recent; the holder has that long to sign and send it.
    auto blockhash = rpc->get_latest_blockhash();
    if (!blockhash) return Resp::err(503, blockhash.error().text());
    const auto message = kb::solana::compile_message({*ix}, *holder, *blockhash);
    // One signature slot, left empty for the holder's wallet to fill.
    kb::Bytes tx{1};
    // Solana's wire form is a signature count, the signatures, then the message. The count byte 1
    // and 64 zero bytes put the message at offset 65, and the wallet can overwrite bytes 1 to 64
    // without moving anything.
    tx.resize(1 + 64, 0);
    tx.insert(tx.end(), message.bytes.begin(), message.bytes.end());
    Json out = Json::object();
    out.insert("tx_base64", Json(kb::base64::encode(tx)));
    out.insert("burn_record", Json(kb::base58::b58encode(burn_record->first)));
    out.insert("amount", ks::i128_json(rec->amount));
    return Resp::ok(std::move(out));
}

// Saves the reported signature as a hint only. The state machine's burn search tries it first but
// marks the burn verified only after its own checks, so a wrong report cannot move a lock on.
Resp handle_burn_notify(Service& service, const Req& req) {
    auto body = req.json();
    if (!body) return Resp::err(400, body.error());
    const std::string lock_id = string_or_empty(*body, "lock_id");
    const std::string signature = string_or_empty(*body, "signature");
    auto decoded = kb::base58::b58decode(signature);
    // A Solana signature is 64 bytes once decoded; the check covers form only, not whether such a
    // transaction exists.
    if (!decoded || decoded->size() != 64) return Resp::err(400, "malformed signature");
    std::lock_guard lock(service.mu);
    RelayState next = service.state;
    auto it = next.records.find(lock_id);
    if (it == next.records.end()) return Resp::err(404, "unknown lock_id");
    // A later report replaces the earlier hint, so the most recent one is tried.
    it->second.insert("burn_tx_hint", Json(signature));
    it->second.insert("updated_at", Json(ks::now_unix()));
    if (!service.store(std::move(next))) return Resp::err(500, ERR_SAVE);
    Json out = Json::object();
    out.insert("ok", Json(true));
    return Resp::ok(std::move(out));
}

// Method and path must both match exactly, so a known path with the wrong method, such as GET
// /intent, ends in the same 404 as an unknown one.
Resp route(Service& service, const Req& req) {
    if (req.method == "POST" && req.path == "/intent") return handle_intent(service, req);
    if (req.method == "POST" && req.path == "/burn-tx") return handle_burn_tx(service, req);
    if (req.method == "POST" && req.path == "/burn-notify") return handle_burn_notify(service, req);
    if (req.method == "GET" && req.path == "/status") return handle_status(service, req);
    // Answers from memory and configuration without the mutex or a chain call, and also while the
    // relay is stopped, which it reports.
    if (req.method == "GET" && req.path == "/health") {
        Json out = Json::object();
        out.insert("ok", Json(true));
        out.insert("relay_account", Json(service.address));
        out.insert("genesis", Json(service.conf.genesis));
        out.insert("stopped", Json(service.conf.stopped()));
        return Resp::ok(std::move(out));
    }
    return Resp::err(404, "not found");
}

}  // namespace span_relay
