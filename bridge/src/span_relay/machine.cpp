// The lock state machine: one pass reads the chain's locks once and moves every record on.
// The service mutex is held only for short look-ups and updates, never across a network call.
#include <cstdio>

#include "kelvarin_bridge_tools/relayer.hpp"
#include "span_relay/relay.hpp"

namespace span_relay {

namespace ks = kelvarin_span_relay;

namespace {

// A transaction field counts as done only when it holds a string, so a missing or null member
// means that the step is still to do.
bool is_string_member(const Json& record, std::string_view name) {
    const Json* m = record.is_object() ? record.get(name) : nullptr;
    return m && m->is_string();
}

std::optional<std::string> string_member(const Json& record, std::string_view name) {
    const Json* m = record.is_object() ? record.get(name) : nullptr;
    if (!m || !m->is_string()) return std::nullopt;
    return *m->as_string();
}

// The mint and the release submissions both use this shape; only the transaction kind and the
// attestations differ.
Json payload_of(const std::string& lock_id, const Json& attestations) {
    Json p = Json::object();
    p.insert("lock_id", Json(lock_id));
    p.insert("attestations", attestations);
    return p;
}

// Caller holds the mutex.
void roll_day(RelayState& state) {
    const std::string today = ks::today_utc();
    // The total belongs to the stored UTC day, so the first mint recorded on a new day starts
    // again from zero.
    if (state.day != today) {
        state.day = today;
        state.solana_minted = 0;
    }
}

// Records a Solana mint and counts it in today's book in one saved change.
bool record_solana_mint(Service& service, const std::string& lock_id, const std::string& signature, i128 amount) {
    std::lock_guard lock(service.mu);
    RelayState next = service.state;
    // Looked up afresh in the copied state, since handlers may have changed the record while the
    // Solana calls ran.
    if (auto it = next.records.find(lock_id); it != next.records.end()) {
        it->second.insert("solana_mint_tx", Json(signature));
        it->second.insert("updated_at", Json(ks::now_unix()));
    }
    // Rolling has to come before adding. With 900 left from yesterday and a mint of 100, the book
    // becomes 0 and then 100; the other way round the new mint would be wiped out.
    roll_day(next);
    next.solana_minted += amount;
    return service.store(std::move(next));
}

// The lock on node 0's verified chain, when it is minted there and agrees with the intent.
Text<Lock> chain_minted_lock(const Conf& conf, const ks::IntentRec& rec) {
    auto lock = ks::verified_chain_lock(conf, rec.lock_id);
    if (!lock) return std::unexpected(std::string(ERR_NO_CHAIN_PROOF) + lock.error());
    if (lock->status != "minted")
        return std::unexpected(std::string(ERR_NO_CHAIN_PROOF) + "the resident chain has the lock " + lock->status);
    // The lock must name the intent's owner and amount and be addressed to the gateway; a "minted"
    // status alone would not tie it to this intent.
    if (lock->owner != rec.owner || lock->amount != rec.amount || lock->dest_evm != ks::gateway_evm_address())
        return std::unexpected(std::string(ERR_NO_CHAIN_PROOF) + "the resident chain's lock disagrees with the intent");
    return lock;
}

Text<CoordinatorBundle> coordinator_with_intent(const Service& service, kb::solana_rpc::SolanaRPC& rpc,
                                                const ks::IntentRec& rec) {
    auto bundle = service.coordinator(rpc);
    if (!bundle) return std::unexpected(bundle.error());
    // The services' own intent check stands in for the coordinator's.
    bundle->coordinator.intents.emplace_back(rec.lock_id, rec.coordinator_payload());
    return bundle;
}

// Success does not mean that a burn was found: with no candidate, or none that verifies, the
// record is left as it was and the next pass searches again. Callers must look at burn_verified in
// the record.
Text<void> burn_search(Service& service, const std::string& lock_id, const ks::IntentRec& rec, const Json& record) {
    auto rpc = Service::rpc(service.conf.solana_rpc_url);
    if (!rpc) return std::unexpected(rpc.error());
    auto bundle = coordinator_with_intent(service, *rpc, rec);
    if (!bundle) return std::unexpected(bundle.error());
    std::vector<std::string> candidates;
    // The reported signature goes first, so a correct hint is tried before anything found by
    // listing.
    if (auto hint = string_member(record, "burn_tx_hint")) candidates.push_back(*hint);
    auto record_address = kb::solana::burn_record_pda(ks::program_id(), rec.lock_id);
    if (!record_address) return std::unexpected(record_address.error().text());
    const kb::Key program = ks::program_id();
    // Signatures are listed by the lock's burn record address and filtered to this program's burn
    // of this lock, so a burn is found even if nobody reported it.
    auto listed = bridge_signatures(*rpc, record_address->first, [&](const kb::solana::ParsedInstruction& ix) {
        return kb::solana::is_bridge_burn_of(ix, program, rec.lock_id, record_address->first);
    });
    if (!listed) return std::unexpected(listed.error());
    // The hint usually turns up in the list too: hint A with a list of B, A gives A, B, and A is
    // tried once.
    for (auto& s : *listed)
        if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(std::move(s));
    const std::string& genesis = service.conf.genesis;
    for (const auto& candidate : candidates) {
        Json attestations(Json::Array{});
        bool signed_all = true;
        // Every wallet has to attest to the candidate. One refusal drops this candidate and moves
        // on to the next, without failing the search.
        for (const auto& w : bundle->wallets) {
            auto att = bundle->coordinator.attest_release_message(w, genesis, rec.lock_id, candidate);
            if (!att) {
                signed_all = false;
                break;
            }
            attestations.as_array_mut()->push_back(att->to_value());
        }
        if (!signed_all) continue;
        // Attestations alone do not settle it; the complete package must also verify against
        // Solana before anything is saved.
        auto burn = bundle->coordinator.verify_burn_package(*rpc, genesis, rec.lock_id, candidate, attestations);
        if (!burn) continue;
        std::lock_guard lock(service.mu);
        // The state is copied only now, under the mutex, so that changes made by handlers during
        // the network calls are kept.
        RelayState next = service.state;
        if (auto it = next.records.find(lock_id); it != next.records.end()) {
            it->second.insert("burn_verified", Json(true));
            it->second.insert("burn_tx_signature", Json(candidate));
            it->second.insert("burner", Json(burn->burner));
            it->second.insert("updated_at", Json(ks::now_unix()));
        }
        if (!service.store(std::move(next))) return std::unexpected(std::string(ERR_SAVE));
        // The first verified burn settles the search, so later candidates are not tried.
        break;
    }
    return {};
}

}  // namespace

// Takes one lock as far as it can go in this pass, choosing steps by the chain status and by the
// fields already saved. Each finished step is saved at once, so after an error or a restart the
// next pass picks up from there. The error text goes back to poll_once, which stores it in the
// record.
Text<void> advance(Service& service, const std::vector<Lock>& locks, const std::string& lock_id) {
    Json record;
    {
        // A private copy lets the long network steps run without the mutex. It goes stale once a
        // step saves something, hence the fresh reads further down.
        std::lock_guard lock(service.mu);
        auto it = service.state.records.find(lock_id);
        if (it == service.state.records.end()) return std::unexpected(std::string(ERR_VANISHED));
        record = it->second;
    }
    const Json* intent_member = record.is_object() ? record.get("intent") : nullptr;
    const Json intent = intent_member ? *intent_member : Json();
    auto rec = ks::verify_intent(service.conf, intent);
    if (!rec) return std::unexpected(rec.error());
    const Lock* chain_lock = ks::find_lock(locks, lock_id);
    // Stays empty when the chain list lacks this lock. An empty status equals none of the names
    // tested below, so no mint or release starts, yet the burn search may still run because it
    // also differs from "released".
    const std::optional<std::string> status = chain_lock ? std::optional(chain_lock->status) : std::nullopt;
    bool progress = false;

    // The chain may go on showing "locked" for a while after the submission. The saved hash is
    // what keeps the following passes from submitting again.
    if (status == "locked" && !is_string_member(record, "zavelo_mint_tx")) {
        auto attestations = request_attestations(service, "mint", intent, std::nullopt);
        if (!attestations) return std::unexpected(attestations.error());
        auto hash = submit_internal(service, "bridge_mint", rec->amount, payload_of(lock_id, *attestations));
        if (!hash) return std::unexpected(hash.error());
        if (!service.set_field(lock_id, "zavelo_mint_tx", Json(*hash))) return std::unexpected(std::string(ERR_SAVE));
        progress = true;
    } else if (status == "minted") {
        bool minted = false;
        if (!is_string_member(record, "solana_mint_tx")) {
            // A mint whose confirmation was missed is found on Solana, never sent twice.
            auto found = recover_mint_signature(service.conf.solana_rpc_url, rec->lock_id);
            if (!found) return std::unexpected(found.error());
            if (*found) {
                if (!record_solana_mint(service, lock_id, **found, rec->amount))
                    return std::unexpected(std::string(ERR_SAVE));
                progress = true;
            }
        }
        {
            std::lock_guard lock(service.mu);
            // Read again from the service because the recovery above may have just saved the
            // signature, which the local copy does not show.
            auto it = service.state.records.find(lock_id);
            minted = it != service.state.records.end() && is_string_member(it->second, "solana_mint_tx");
        }
        if (!minted) {
            {
                std::lock_guard lock(service.mu);
                // Only looked at: the book rolls to a new day when a mint is recorded.
                const i128 today = service.state.day == ks::today_utc() ? service.state.solana_minted : 0;
                // Reaching the cap exactly is allowed: with a cap of 1000 and 900 minted today,
                // 100 passes and 101 is held back with ERR_DAILY_CAP. The lock is not lost; later
                // passes try again, and a new UTC day counts from zero.
                if (today + rec->amount > service.conf.daily_cap)
                    return std::unexpected(std::string(ERR_DAILY_CAP));
            }
            auto rpc = Service::rpc(service.conf.solana_rpc_url);
            if (!rpc) return std::unexpected(rpc.error());
            auto bundle = coordinator_with_intent(service, *rpc, *rec);
            if (!bundle) return std::unexpected(bundle.error());
            // The explorer's "minted" only starts this step: the mint goes out on node 0's verified
            // chain alone, and the coordinator sees that chain's lock, not the explorer's.
            auto proof = chain_minted_lock(service.conf, *rec);
            if (!proof) return std::unexpected(proof.error());
            // The view holds the proved lock and no other, so the coordinator cannot act on
            // anything taken from the explorer's list.
            const auto view = Service::state_view(service.conf.genesis, {*proof});
            auto signature = kb::solana_relayer::relay_mint(*rpc, bundle->coordinator, view, service.conf.genesis, lock_id,
                                                           bundle->wallets, service.payer);
            if (!signature) return std::unexpected(signature.error().text());
            // A failed or timed-out wait returns before anything is recorded, so the next pass
            // starts with the recovery look-up before it could send again.
            auto waited = kb::solana_relayer::wait_status(*rpc, *signature, kb::solana_relayer::CONFIRM_TIMEOUT_SECS);
            if (!waited) return std::unexpected(waited.error().text());
            // Unsaved, the mint is not lost: the next pass finds it on Solana and records it then.
            if (!record_solana_mint(service, lock_id, *signature, rec->amount))
                return std::unexpected(std::string(ERR_SAVE));
            progress = true;
        }
    }

    // Burn search, on the record as it stands now; the release step uses the same copy.
    Json current = record;
    {
        std::lock_guard lock(service.mu);
        // Picks up a mint recorded earlier in this pass, so the burn search can follow without
        // waiting for another one.
        if (auto it = service.state.records.find(lock_id); it != service.state.records.end()) current = it->second;
    }
    const Json* verified = current.is_object() ? current.get("burn_verified") : nullptr;
    // Searching makes sense only between the Solana mint and a verified burn; a released lock has
    // nothing left to look for.
    if (is_string_member(current, "solana_mint_tx") && !(verified && *verified == Json(true)) && status != "released") {
        if (auto searched = burn_search(service, lock_id, *rec, current); !searched) return searched;
    }
    {
        std::lock_guard lock(service.mu);
        auto it = service.state.records.find(lock_id);
        // The saved record is asked, not the result of burn_search, which also reports success
        // when it found nothing.
        const Json* v = it != service.state.records.end() ? it->second.get("burn_verified") : nullptr;
        if (v && *v == Json(true)) progress = true;
    }

    if (status == "burned") {
        // current was copied before the search, so a burn first verified in this pass is not in it
        // yet, and the release follows on a later pass.
        const auto burn_signature = string_member(current, "burn_tx_signature");
        if (!burn_signature) return std::unexpected(std::string(ERR_BURNED_UNVERIFIED));
        if (!is_string_member(current, "zavelo_release_tx")) {
            // Release attestations are requested for the particular burn, so its signature goes
            // along; the mint request above has none to give.
            auto attestations = request_attestations(service, "release", intent, burn_signature);
            if (!attestations) return std::unexpected(attestations.error());
            auto hash = submit_internal(service, "bridge_release", rec->amount, payload_of(lock_id, *attestations));
            if (!hash) return std::unexpected(hash.error());
            if (!service.set_field(lock_id, "zavelo_release_tx", Json(*hash)))
                return std::unexpected(std::string(ERR_SAVE));
            progress = true;
        }
    }

    // Reached only when no step returned early, so an error left by an earlier pass is out of date
    // and is cleared.
    if (progress) {
        std::lock_guard lock(service.mu);
        RelayState next = service.state;
        set_error(next.records, lock_id, std::nullopt);
        if (!service.store(std::move(next))) return std::unexpected(std::string(ERR_SAVE));
    }
    return {};
}

void poll_once(Service& service) {
    if (service.conf.stopped()) return;
    // All records in a pass are judged by this one snapshot. A lock whose internal mint is
    // submitted now still reads "locked" here, so its Solana mint waits for a later pass.
    auto locks = ks::fetch_locks(service.conf);
    if (!locks) {
        // A failed fetch says nothing about a particular lock, so it is only logged and no record
        // gets an error.
        std::fprintf(stderr, "span-relay: cannot fetch locks: %s\n", locks.error().c_str());
        return;
    }
    std::vector<std::string> ids;
    {
        std::lock_guard lock(service.mu);
        // The ids are copied because advance takes the mutex itself and handlers may add records
        // meanwhile, which would upset an iteration over the live map. Intents registered during
        // the pass wait for the next one.
        for (const auto& [id, record] : service.state.records) ids.push_back(id);
    }
    for (const auto& id : ids) {
        // Checked again before each lock, so a stop takes hold between two locks and not only at
        // the next pass.
        if (service.conf.stopped()) return;
        auto result = advance(service, *locks, id);
        if (!result) {
            std::lock_guard lock(service.mu);
            RelayState next = service.state;
            // The failure is kept in this lock's own record and the loop goes on, so one stuck
            // lock does not hold up the others.
            set_error(next.records, id, result.error());
            // When even the error cannot be saved, the log line is the only trace of it, so it
            // carries both the lock id and the original text.
            if (!service.store(std::move(next)))
                std::fprintf(stderr, "span-relay: %s (lock %s: %s)\n", std::string(ERR_SAVE).c_str(), id.c_str(),
                             result.error().c_str());
        }
    }
}

}  // namespace span_relay
