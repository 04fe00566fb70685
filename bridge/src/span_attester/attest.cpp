// POST /attest: every check before the genesis validators sign a mint or release of a lock.
#include <cstdio>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"
#include "kelvarin_bridge_tools/transport.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/crypto.hpp"
#include "span_attester/attester.hpp"

namespace span_attester {

namespace ks = kelvarin_span_relay;
namespace kb = kelvarin_bridge_tools;

namespace {

// A body that is not an object, a missing member and a member of another type all give an empty
// string. An empty action is then refused by the action test, so callers need no separate check
// for null.
std::string text_member(const Json& body, std::string_view name) {
    const Json* m = body.is_object() ? body.get(name) : nullptr;
    return m && m->is_string() ? *m->as_string() : std::string();
}

// Adds up the amounts booked for one day by going through the whole book. With entries of 300 and
// 200 for that day and 900 for another, it returns 500. Entries of past days may stay in the book,
// as the day test passes over them.
i128 day_total(const std::map<std::string, Json>& book, const std::string& day) {
    i128 sum = 0;
    for (const auto& [key, entry] : book) {
        const Json* d = entry.is_object() ? entry.get("day") : nullptr;
        if (!d || !d->is_string() || *d->as_string() != day) continue;
        const Json* a = entry.get("amount");
        if (!a) continue;
        // A whole number may be held as signed or unsigned, so both forms are looked at. The sum
        // is 128 bits wide, which leaves room for many 64-bit amounts.
        if (const auto* i = std::get_if<int64_t>(&a->variant())) sum += *i;
        else if (const auto* u = std::get_if<uint64_t>(&a->variant()); u && *u <= static_cast<uint64_t>(INT64_MAX))
            sum += static_cast<i128>(*u);
    }
    return sum;
}

}  // namespace

// Asks the cluster for two things that must both fit the intent: the transaction, which must hold
// the burn instruction, and the burn record account, which holds the amount and the owner. Any
// failed request or mismatch is returned as an error.
kb::Result<void> verify_solana_burn(const std::string& solana_rpc_url, const std::string& burn_signature,
                                    const ks::IntentRec& intent) {
    auto transport = std::make_shared<kb::transport::HttpTransport>(kb::transport::HttpTransport::make());
    auto rpc = kb::solana_rpc::SolanaRPC::make(solana_rpc_url, std::move(transport));
    if (!rpc) return std::unexpected(rpc.error());
    auto tx = rpc->get_transaction(burn_signature);
    if (!tx) return std::unexpected(tx.error());
    // A transaction the cluster does not know and one that was recorded but failed are separate
    // cases. A failed one still carries its instructions, so its error must be tested before they
    // are read.
    if (!*tx) return kb::fail("burn transaction not found on Solana");
    if (!(*tx)->err.is_null()) return kb::fail("burn transaction failed on Solana");
    auto user = kb::base58::b58decode_pubkey(intent.dest_address);
    if (!user) return std::unexpected(user.error());
    const kb::Key program = ks::program_id();
    auto record_address = kb::solana::burn_record_pda(program, intent.lock_id);
    if (!record_address) return std::unexpected(record_address.error());
    const auto& ixs = (*tx)->parsed.instructions;
    const bool burned = std::any_of(ixs.begin(), ixs.end(), [&](const kb::solana::ParsedInstruction& ix) {
        // The order of the two tests matters: accounts[0] is read only after the instruction was
        // recognised as this bridge's burn of this lock. Other instructions in the same
        // transaction do no harm, as one match is enough.
        return kb::solana::is_bridge_burn_of(ix, program, intent.lock_id, record_address->first) && ix.accounts[0] == *user;
    });
    if (!burned) return kb::fail("transaction is not a bridge burn by the intent's Solana address for this lock");
    auto account = rpc->get_account_info(record_address->first);
    if (!account) return std::unexpected(account.error());
    if (!*account) return kb::fail("burn record account does not exist");
    // The contents mean something only if the bridge program owns the account, so the owner is
    // compared before the data is decoded.
    if ((*account)->owner != program) return kb::fail("burn record account is foreign-owned");
    auto record = kb::solana::decode_burn_record((*account)->data);
    if (!record) return std::unexpected(record.error());
    // The amount is widened to 128 bits to be compared with the intent's amount without loss. The
    // burner must be the same address that was found in the instruction.
    if (record->lock_id != intent.lock_id || record->owner != intent.owner ||
        static_cast<i128>(record->amount) != intent.amount || record->burner != *user)
        return kb::fail("burn record does not match the intent");
    return {};
}

Resp handle_attest(State& state, const Req& req) {
    // The switch is tested before the body is parsed. This refusal and the one for an unreadable
    // body leave no audit record, because action and lock id are not known yet.
    if (state.conf.stopped()) return Resp::err(503, "bridge is stopped by the emergency switch");
    auto body = req.json();
    if (!body) return Resp::err(400, body.error());
    const std::string action = text_member(*body, "action");
    const std::string lock_id = text_member(*body, "lock_id");
    // Every refusal from here on goes through this function, which writes the audit record before
    // it builds the reply. It captures action and lock_id by reference, so both must be set before
    // it is called.
    const auto refuse = [&](uint16_t status, const std::string& reason) {
        Json record = Json::object();
        record.insert("service", Json("attester"));
        record.insert("decision", Json("refused"));
        record.insert("action", Json(action));
        record.insert("lock_id", Json(lock_id));
        record.insert("reason", Json(reason));
        state.audit(std::move(record));
        return Resp::err(status, reason);
    };
    if (action != "mint" && action != "release") return refuse(400, "action must be mint or release");
    const Json* intent = body->get("intent");
    if (!intent || intent->is_null()) return refuse(400, "intent is required");
    auto rec = ks::verify_intent(state.conf, *intent);
    if (!rec) return refuse(422, rec.error());
    // The lock id in the request is only a claim until it equals the one inside the verified
    // intent. Later steps look up and book the lock under this id.
    if (rec->lock_id != lock_id) return refuse(409, "intent lock_id does not match the request");
    auto locks = ks::fetch_locks(state.conf);
    if (!locks) return refuse(503, "cannot read resident bridge state: " + locks.error());
    const ks::Lock* lock = ks::find_lock(*locks, lock_id);
    if (!lock) return refuse(404, "lock is not visible on the resident chain");
    // A mint is signed for a lock that is still locked, a release for one already marked burned.
    // Tying each action to its own status keeps one lock from being signed for both in the same
    // state.
    const std::string need = action == "mint" ? "locked" : "burned";
    if (lock->status != need) return refuse(409, "lock status is " + lock->status + ", need " + need);
    if (lock->dest_evm != ks::gateway_evm_address()) return refuse(409, "lock destination is not the Solana gateway");
    if (lock->owner != rec->owner || lock->amount != rec->amount) return refuse(409, "lock and intent disagree on owner or amount");
    if (lock->amount < 1 || lock->amount > state.conf.per_tx_cap) return refuse(409, "amount is outside the per-transaction cap");
    if (action == "release") {
        const Json* sig = body->get("burn_tx_signature");
        if (!sig || !sig->is_string()) return refuse(400, "burn_tx_signature is required for release");
        // The cluster is asked before the book lock is taken, so a slow answer does not hold up
        // other requests.
        if (auto burn = verify_solana_burn(state.conf.solana_rpc_url, *sig->as_string(), *rec); !burn)
            return refuse(422, "Solana burn verification failed: " + burn.error().text());
    }
    // Mint and release of the same lock are booked under different keys, such as mint:abc and
    // release:abc, so each of them counts towards the daily cap.
    const std::string book_key = action + ":" + lock_id;
    {
        // An early test that spares the signing work when the cap is already reached. With a cap
        // of 1000 and 800 booked today, an amount of 200 passes and 300 is refused. A key already
        // in the book skips the test, as its amount was counted before.
        std::unique_lock book_lock(state.book_mu);
        if (!state.book.contains(book_key) &&
            day_total(state.book, ks::today_utc()) + lock->amount > state.conf.daily_cap)
            return refuse(429, "daily bridge cap reached");  // audited under the book lock: book, then audit
    }
    // The signed values are those of the lock read from the resident chain, not those of the
    // request body.
    Json attested = Json::object();
    attested.insert("id", Json(lock->id));
    attested.insert("owner", Json(lock->owner));
    attested.insert("dest_evm", Json(lock->dest_evm));
    attested.insert("amount", ks::i128_json(lock->amount));
    auto chain_lock = kelvarin_core::json::Json::from_generic(attested);
    if (!chain_lock) return refuse(500, chain_lock.error().message);
    auto message = kelvarin_core::bridge::attestation_message(state.conf.genesis, action, *chain_lock);
    if (!message) return refuse(500, "attestation message failed: " + message.error().message);
    const auto bytes = kelvarin_core::crypto::as_bytes(*message);
    Json entries(Json::Array{});
    for (const auto& k : state.keys) {
        auto signature = kelvarin_core::crypto::sign(k.algorithm, k.private_key, bytes);
        if (!signature) return refuse(500, "validator signing failed: " + signature.error().message);
        Json entry = Json::object();
        entry.insert("algorithm", Json(k.algorithm));
        entry.insert("public_key", Json(k.public_key));
        entry.insert("signature", Json(*signature));
        entries.as_array_mut()->push_back(std::move(entry));
    }
    // The count must be tested before the resize: on a shorter list resize would fill up with
    // empty values. Cutting to the quorum keeps the first signatures in the order of the loaded
    // keys.
    if (entries.as_array()->size() < QUORUM) return refuse(500, "fewer than quorum validators available");
    entries.as_array_mut()->resize(QUORUM);
    {
        std::unique_lock book_lock(state.book_mu);
        // A repeated request finds its key and changes nothing, so it keeps its first day and
        // amount and is answered again without being counted twice.
        if (!state.book.contains(book_key)) {
            // Tested again under the lock that records: two requests checked at the same time
            // must not pass the cap together.
            const std::string day = ks::today_utc();
            if (day_total(state.book, day) + lock->amount > state.conf.daily_cap)
                return refuse(429, "daily bridge cap reached");
            Json entry = Json::object();
            entry.insert("amount", ks::i128_json(lock->amount));
            entry.insert("day", Json(day));
            entry.insert("at", Json(ks::now_unix()));
            // The signatures leave only once the book that counts them is on disk.
            auto next = state.book;
            next[book_key] = std::move(entry);
            // The new entry goes into a copy, and the book in memory is replaced only after the
            // copy was saved. When saving fails, the book in memory is unchanged and no signature
            // is sent.
            if (!state.save_signed(next)) return refuse(500, std::string(ERR_BOOK_SAVE));
            state.book = std::move(next);
        }
    }
    Json signed_record = Json::object();
    signed_record.insert("service", Json("attester"));
    signed_record.insert("decision", Json("signed"));
    signed_record.insert("action", Json(action));
    signed_record.insert("lock_id", Json(lock_id));
    signed_record.insert("amount", ks::i128_json(lock->amount));
    signed_record.insert("owner", Json(lock->owner));
    // Written after the book lock is released. A repeated request is recorded as signed each time,
    // although the book holds it once.
    state.audit(std::move(signed_record));
    Json reply = Json::object();
    reply.insert("attestations", std::move(entries));
    reply.insert("quorum", Json(uint64_t{QUORUM}));
    reply.insert("members", Json(uint64_t{state.keys.size()}));
    return Resp::ok(std::move(reply));
}

// Method and path must match exactly. The health answer is given even while the bridge is stopped,
// and its stopped member tells so.
Resp route(State& state, const Req& req) {
    if (req.method == "GET" && req.path == "/health") {
        Json out = Json::object();
        out.insert("ok", Json(true));
        out.insert("members", Json(uint64_t{VALIDATORS}));
        out.insert("quorum", Json(uint64_t{QUORUM}));
        out.insert("genesis", Json(state.conf.genesis));
        out.insert("stopped", Json(state.conf.stopped()));
        return Resp::ok(std::move(out));
    }
    if (req.method == "POST" && req.path == "/attest") return handle_attest(state, req);
    return Resp::err(404, "not found");
}

int attester_main() {
    const Conf conf = Conf::from_env();
    auto state = start(conf);
    // A failed genesis check replaces the state with its error text, so both kinds of start-up
    // failure leave through the same exit below.
    if (state)
        if (auto genesis = (*state)->conf.check_genesis(); !genesis) state = std::unexpected("span-attester: " + genesis.error());
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    std::printf("span-attester: 4 genesis validators verified; signing on 127.0.0.1:%u (per-tx cap %s, daily cap %s)\n",
                static_cast<unsigned>(ATTESTER_PORT), ks::i128_text(conf.per_tx_cap).c_str(),
                ks::i128_text(conf.daily_cap).c_str());
    // The server call below blocks, and a redirected stdout is usually buffered, so without the
    // flush the start-up line could stay unseen while the service runs.
    std::fflush(stdout);
    std::shared_ptr<State> shared = *state;
    // The handler holds its own shared pointer, which keeps the state alive for as long as the
    // server may call it. When serve returns, it does so with an error text, so the process ends
    // with status 1.
    const std::string error = ks::serve("127.0.0.1:" + std::to_string(ATTESTER_PORT),
                                        [shared](const Req& req) { return route(*shared, req); }, ks::service_limits());
    std::fprintf(stderr, "span-attester: %s\n", error.c_str());
    return 1;
}

}  // namespace span_attester
