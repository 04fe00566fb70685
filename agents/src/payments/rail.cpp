// The escrow rail: signed transfers to and from the custodian, written ahead into the escrow
// record so that a transfer interrupted by a stop is resolved against the chain afterwards.
#include "kelvarin_agents/commerce.hpp"
#include "kelvarin_core/json.hpp"

namespace kelvarin_kwp::commerce {

namespace {

using kelvarin_core::json::Json;

std::string denied_state(std::string_view op, EscrowState s, std::string_view tail) {
    return "escrow " + std::string(op) + " refused: escrow is " + std::string(display_name(s)) + ", " + std::string(tail);
}

}  // namespace

Result<std::optional<EscrowRecord>> TestnetPaymentRail::get(std::string_view escrow_id) const {
    return find_escrow(store_, escrow_id);
}

// Replaces the entry with the same id in place, or appends a new one, then saves the whole list.
// It takes no lock itself, so the operations that change escrows hold mu_ around it; without that,
// two load-and-save rounds could drop each other's change.
Result<void> TestnetPaymentRail::upsert(const EscrowRecord& record) const {
    auto list = store_.load_escrows();
    if (!list) return error::fail(list.error());
    bool replaced = false;
    for (auto& v : *list) {
        auto r = escrow_from(v);
        if (!r) return error::fail(KwpError::from_json(r.error()));
        if (r->escrow_id == record.escrow_id) {
            v = to_json(record);
            replaced = true;
            break;
        }
    }
    if (!replaced) list->push_back(to_json(record));
    return store_.save_escrows(*list);
}

// Returns true once a pending transfer has been looked up and its marks cleared, whether or not
// the chain had it, and false when nothing was pending. A failed lookup leaves the record
// untouched, so it can be tried again later.
Result<bool> TestnetPaymentRail::resolve_pending(EscrowRecord& record) {
    if (!record.pending_op || !record.pending_tx_hash) return false;
    auto found = chain_->find_tx(*record.pending_tx_hash);
    if (!found) return error::fail(found.error());
    // Copied before the resets below, which destroy the strings they come from.
    const std::string op = *record.pending_op, hash = *record.pending_tx_hash;
    record.pending_op.reset();
    record.pending_tx_hash.reset();
    // When the chain does not have the transfer the state stays as it was: a release that is not
    // found leaves the escrow Funded, and release can run again.
    if (*found) {
        if (op == "release") {
            record.settled_tx_hash = hash;
            record.state = EscrowState::Released;
        } else if (op == "refund") {
            record.settled_tx_hash = hash;
            record.state = EscrowState::Refunded;
        } else if (op == "fund") {
            record.funding_tx_hash = hash;
            record.state = EscrowState::Funded;
        }
    }
    if (auto u = upsert(record); !u) return error::fail(u.error());
    return true;
}

// Signs one transfer and saves its hash before anything is sent, so that a stop at a later point
// leaves a hash that resolve_pending can look up. The state moves to the target only after the
// submit succeeds or the chain is found to have the transfer.
Result<void> TestnetPaymentRail::move_funds(EscrowRecord& record, std::string_view op, const std::string& from,
                                            const std::string& to, int64_t amount, EscrowState target) {
    if (record.pending_tx_hash) {
        if (auto r = resolve_pending(record); !r) return error::fail(r.error());
        // The earlier transfer had already done this job, so no second one is sent.
        if (record.state == target) return {};
    }
    auto balance = chain_->balance(from);
    if (!balance) return error::fail(balance.error());
    // The extra 1 is the fee, so moving 100 needs a balance of 101. The sum is made in 128 bits
    // because adding 1 to the largest amount would overflow 64.
    if (__int128(*balance) < __int128(amount) + 1)
        return error::fail(KwpError::denied("escrow " + std::string(op) + ": insufficient funds in " + from + " (balance " +
                                            std::to_string(*balance) + ", need " + std::to_string(__int128(amount) + 1 > INT64_MAX ? INT64_MAX : amount + 1) +
                                            " incl. fee)"));
    auto nonce = chain_->nonce(from);
    if (!nonce) return error::fail(nonce.error());
    auto signer = keys_->unlock(from);
    if (!signer) return error::fail(signer.error());
    auto tx = signer->sign_tx_v2(to, amount, int64_t(*nonce), "transfer", Json::object(), std::nullopt, true);
    if (!tx) return error::fail(tx.error());
    // The hash is worked out locally, so it is known before the chain has seen the transfer.
    const std::string hash = kelvarin_core::json::digest(*tx);
    record.pending_op = std::string(op);
    record.pending_tx_hash = hash;
    if (auto u = upsert(record); !u) return error::fail(u.error());
    auto complete = [&](const std::string& tx_hash) -> Result<void> {
        record.pending_op.reset();
        record.pending_tx_hash.reset();
        if (op == "fund") record.funding_tx_hash = tx_hash;
        else record.settled_tx_hash = tx_hash;
        record.state = target;
        return upsert(record);
    };
    // Used when the transfer did not happen. It drops the pending marks and hands back the
    // original error, unless the save itself fails.
    auto clear = [&](KwpError e) -> Result<void> {
        record.pending_op.reset();
        record.pending_tx_hash.reset();
        if (auto u = upsert(record); !u) return error::fail(u.error());
        return error::fail(std::move(e));
    };
    if (auto sim = chain_->simulate(*tx); !sim) return clear(sim.error());
    auto sent = chain_->submit(*tx);
    if (sent) return complete(sent->tx_hash);
    // A submit can report an error although the chain took the transfer, so the chain is asked
    // before giving up. If this lookup fails too, the pending marks stay on disk for a later
    // resolve_pending.
    auto found = chain_->find_tx(hash);
    if (!found) return error::fail(found.error());
    if (*found) return complete(hash);
    return clear(sent.error());
}

// Callers judge the state only after a pending transfer has been settled. A cancel that follows an
// interrupted funding thus sees Funded, not Created, if the money did move. An unknown id is an
// error here, while get returns an empty optional.
Result<EscrowRecord> TestnetPaymentRail::load_resolved(std::string_view escrow_id) {
    auto r = get(escrow_id);
    if (!r) return error::fail(r.error());
    if (!*r) return error::fail(KwpError::not_found("escrow " + std::string(escrow_id)));
    EscrowRecord rec = std::move(**r);
    if (rec.pending_tx_hash)
        if (auto p = resolve_pending(rec); !p) return error::fail(p.error());
    return rec;
}

// Can be repeated for the same id: the stored record is used instead of the one passed in, and
// funding goes ahead only from Created.
Result<void> TestnetPaymentRail::create_escrow(const EscrowRecord& record) {
    std::lock_guard g(mu_);
    auto existing = get(record.escrow_id);
    if (!existing) return error::fail(existing.error());
    EscrowRecord rec;
    if (*existing) {
        rec = std::move(**existing);
        if (rec.pending_tx_hash)
            if (auto p = resolve_pending(rec); !p) return error::fail(p.error());
        if (rec.state != EscrowState::Created) return {};  // an escrow is never funded twice
    } else {
        rec = record;
        rec.state = EscrowState::Created;
        if (auto u = upsert(rec); !u) return error::fail(u.error());
        if (rec.amount_zuq == 0) {
            rec.state = EscrowState::Funded;
            return upsert(rec);
        }
    }
    // The payer sends one more than the escrow amount, which later pays the custodian's own fee.
    // For an escrow of 100 the custodian receives 101, the payer needs 102, and a release or
    // refund of 100 then needs exactly 101.
    return move_funds(rec, "fund", rec.payer_agent, custodian_, rec.amount_zuq + 1, EscrowState::Funded);
}

Result<void> TestnetPaymentRail::refund(std::string_view escrow_id) {
    std::lock_guard g(mu_);
    auto rec = load_resolved(escrow_id);
    if (!rec) return error::fail(rec.error());
    switch (rec->state) {
        // Nothing is held for the escrow in these two states, so only the record changes.
        case EscrowState::Created:
        case EscrowState::Cancelled:
            rec->state = EscrowState::Refunded;
            return upsert(*rec);
        case EscrowState::Funded:
            return move_funds(*rec, "refund", custodian_, rec->payer_agent, rec->amount_zuq, EscrowState::Refunded);
        case EscrowState::Refunded: return {};
        case EscrowState::Released: break;
    }
    return error::fail(KwpError::denied(denied_state("refund", rec->state, "already settled")));
}

Result<void> TestnetPaymentRail::release(std::string_view escrow_id) {
    std::lock_guard g(mu_);
    auto rec = load_resolved(escrow_id);
    if (!rec) return error::fail(rec.error());
    if (rec->state == EscrowState::Funded)
        return move_funds(*rec, "release", custodian_, rec->payee_agent, rec->amount_zuq, EscrowState::Released);
    if (rec->state == EscrowState::Released) return {};
    return error::fail(KwpError::denied(denied_state("release", rec->state, "only a funded escrow can be released")));
}

Result<void> TestnetPaymentRail::cancel(std::string_view escrow_id) {
    std::lock_guard g(mu_);
    auto rec = load_resolved(escrow_id);
    if (!rec) return error::fail(rec.error());
    if (rec->state == EscrowState::Created) {
        rec->state = EscrowState::Cancelled;
        return upsert(*rec);
    }
    if (rec->state == EscrowState::Cancelled) return {};
    return error::fail(KwpError::denied(denied_state("cancel", rec->state, "only an unfunded escrow can be cancelled")));
}

Result<uint64_t> TestnetPaymentRail::reconcile() {
    std::lock_guard g(mu_);
    auto list = store_.load_escrows();
    if (!list) return error::fail(list.error());
    uint64_t count = 0;
    // Walks its own copy of the list, so the saves made inside resolve_pending do not disturb the
    // loop. An error ends the pass, but records resolved before it are already saved.
    for (const auto& v : *list) {
        auto r = escrow_from(v);
        if (!r) return error::fail(KwpError::from_json(r.error()));
        if (!r->pending_tx_hash) continue;
        auto done = resolve_pending(*r);
        if (!done) return error::fail(done.error());
        if (*done) ++count;
    }
    return count;
}

}  // namespace kelvarin_kwp::commerce
