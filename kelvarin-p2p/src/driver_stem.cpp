// The driver's stem phase: inbound stem requests, replies and failures, and embargo expiry.
#include "inbox.hpp"
#include "kelvarin_p2p/node.hpp"

namespace kelvarin_p2p::node {

using dandelion::StemReply;

// The request id returned here is what links a later reply or failure back to this transaction, so
// the payload key and the chosen peer are filed under it for handle_stem_response and
// handle_stem_failure.
void Driver::send_stem(const PeerId& peer, const std::string& bytes, const dandelion::Key& key) {
    const uint64_t id = swarm_->send_stem_request(peer, as_bytes(bytes));
    if (dandelion_) dandelion_->pending_stems[id] = {key, peer};
}

// Every path answers the request exactly once. The cheap refusals come first, and a payload
// already seen is answered before stem_validator_ is asked, so a duplicate never reaches that
// validator.
void Driver::handle_stem_request(const swarm::event::StemRequest& req) {
    auto reply = [&](StemReply r) { swarm_->send_stem_response(req.conn_id, req.request_id, uint8_t(r)); };
    const PeerId& from = req.peer;
    if (!dandelion_) return reply(StemReply::Disabled);
    if (banned_.contains(from)) return reply(StemReply::Refused);
    auto env = envelope::decode(as_text(req.request));
    if (!env) {
        validator_.note_strike(from);
        note_reject(envelope::RejectReason::BadStructure);
        penalise(from);
        return reply(StemReply::Refused);
    }
    if (env->topic != "tx") {
        validator_.note_strike(from);
        note_reject(envelope::RejectReason::BadTopic);
        penalise(from);
        return reply(StemReply::Refused);
    }
    const Bytes payload = env->payload_bytes().value_or(Bytes{});
    const auto key = dandelion::payload_key(payload);
    if (dandelion_->seen.contains(key)) return reply(StemReply::AlreadySeen);
    const auto verdict = stem_validator_.accept(*env, from, height_, std::chrono::steady_clock::now());
    if (verdict.kind == envelope::Verdict::Kind::Reject) {
        note_reject(verdict.reason);
        // A height outside the window is refused without a strike or penalty, because a peer whose
        // chain is merely ahead or behind ends up here too.
        if (verdict.reason != envelope::RejectReason::StaleHeight &&
            verdict.reason != envelope::RejectReason::FutureHeight) {
            // accept ran on stem_validator_, a separate object, so the strike is given to
            // validator_ here as well.
            validator_.note_strike(from);
            penalise(from);
        }
        return reply(StemReply::Refused);
    }
    if (verdict.kind == envelope::Verdict::Kind::RateLimited) {
        ++counters_.rate_limited;
        return reply(StemReply::Refused);
    }
    ++counters_.stems_accepted;
    emit(events::StemReceived{from, payload});
    // Every hop re-signs the transaction under its own identity and sequence.
    auto mine = envelope::Envelope::sign(keypair_, config_.genesis, envelope::TopicKind::Tx, height_, seq_, payload);
    if (!mine) return reply(StemReply::Refused);
    // The number is used up only once signing has succeeded, so a failed signature leaves no gap.
    ++seq_;
    const std::string bytes = envelope::encode(*mine);
    dandelion_->note_stem_origin(from, env->seq);
    // Noted before the hand-off, so the same payload coming back around is answered AlreadySeen
    // instead of being forwarded again.
    dandelion_->note_seen_payload(key);
    auto next = dandelion::choose_stem_peer(dandelion::current_epoch(dandelion_->params), swarm_->local_peer_id(),
                                            stem_candidates(connected_, banned_, dandelion_->non_stem_peers), from);
    const bool coin = dandelion_->rng.coin(dandelion_->params.fluff_probability);
    const auto now = std::chrono::steady_clock::now();
    // With no eligible next peer the stem ends here whatever the coin says. With a
    // fluff_probability of 0.1, about one hop in ten publishes even when a next peer exists.
    if (coin || !next) {
        if (gossip_publish_envelope(*mine)) {
            ++counters_.fluffs;
            emit(events::Fluffed{payload, false});
        } else {
            // A failed publish is not the sender's concern: the embargo keeps the bytes and
            // check_embargoes tries again, so the reply below is still Accepted.
            dandelion_->embargo.arm(key, bytes, dandelion_->params, dandelion_->rng, now);
        }
    } else {
        // Armed in case the next hop drops the transaction: if the embargo is still armed when it
        // expires, check_embargoes publishes the payload from this node.
        dandelion_->embargo.arm(key, bytes, dandelion_->params, dandelion_->rng, now);
        send_stem(*next, bytes, key);
        ++counters_.stems_sent;
        emit(events::StemForwarded{from, payload, *next});
    }
    reply(StemReply::Accepted);
}

void Driver::handle_stem_response(uint64_t request_id, const Bytes& response) {
    if (!dandelion_) return;
    auto it = dandelion_->pending_stems.find(request_id);
    if (it == dandelion_->pending_stems.end()) return;
    // Copies, because erasing the entry destroys the originals. Erasing first also means a second
    // reply with the same id finds nothing.
    auto [key, peer] = it->second;
    dandelion_->pending_stems.erase(it);
    if (response.empty()) return;
    // The peer stays out of the stem choice until check_embargoes sees a new epoch and clears the
    // set.
    if (response[0] == uint8_t(StemReply::Disabled)) dandelion_->non_stem_peers.insert(peer);
    if (response[0] == uint8_t(StemReply::AlreadySeen)) dandelion_->embargo.cancel(key);
}

void Driver::handle_stem_failure(uint64_t request_id) {
    if (!dandelion_) return;
    auto it = dandelion_->pending_stems.find(request_id);
    if (it == dandelion_->pending_stems.end()) return;
    // The embargo is left armed on purpose of this path's fallback: the transaction still goes out
    // from here when it expires.
    dandelion_->non_stem_peers.insert(it->second.second);
    dandelion_->pending_stems.erase(it);
}

void Driver::check_embargoes() {
    if (!dandelion_) return;
    const uint64_t e = dandelion::current_epoch(dandelion_->params);
    if (e != dandelion_->epoch) {
        dandelion_->epoch = e;
        dandelion_->non_stem_peers.clear();
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<dandelion::Key, std::string>> kept;
    for (auto& bytes : dandelion_->embargo.take_expired(now)) {
        auto env = envelope::decode(bytes);
        if (!env) continue;
        const Bytes payload = env->payload_bytes().value_or(Bytes{});
        // Signed afresh: the embargoed envelope's sequence number is behind everything this node
        // published since, and peers would take it for a replay and ban us.
        if (publish(0, height_, payload)) {
            ++counters_.embargo_fluffs;
            emit(events::Fluffed{payload, true});
        } else {
            // An expired embargo has already been taken out, so a payload that could not be
            // published is collected here and armed again after the loop. Otherwise one failed
            // publish would lose it.
            kept.emplace_back(dandelion::payload_key(payload), std::move(bytes));
        }
    }
    for (auto& [key, bytes] : kept) dandelion_->embargo.arm(key, std::move(bytes), dandelion_->params, dandelion_->rng, now);
}

}  // namespace kelvarin_p2p::node
