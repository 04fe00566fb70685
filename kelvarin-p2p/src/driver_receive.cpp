// The driver's receiving half: swarm events, gossip validation, penalties and bootnode upkeep.
#include <algorithm>

#include "inbox.hpp"
#include "kelvarin_p2p/node.hpp"

namespace kelvarin_p2p::node {

namespace {
constexpr uint64_t MAX_REDIAL_SECS = 300;
// Limits the shift in maintenance, so the factor stops at 64 however many attempts have failed.
constexpr uint32_t MAX_BACKOFF_DOUBLINGS = 6;
// Shortest time between two rounds of relay listening. The connect and listener-closed branches
// share it through relay_listen_at_.
constexpr auto RELAY_LISTEN_GAP = std::chrono::seconds(2);
}  // namespace

// Routes a swarm event to its handler or updates the peer sets here; a kind without a branch is
// dropped. connected_, banned_ and redial_ are also what maintenance uses to decide whom to dial.
void Driver::handle_swarm_event(swarm::SwarmEvent e) {
    namespace ev = swarm::event;
    const auto now = std::chrono::steady_clock::now();
    if (auto* g = std::get_if<ev::Gossip>(&e)) {
        handle_gossip_message(g->propagation_source, g->message_id, std::move(g->message));
    } else if (auto* r = std::get_if<ev::RoutingUpdated>(&e)) {
        discovered_.insert(r->peer);
        // A peer already in the routing table still counts as discovered but causes no event and
        // no dial.
        if (!r->is_new_peer) return;
        emit(events::PeerDiscovered{r->peer});
        // Addresses without QUIC first; this stack dials TCP only.
        std::stable_sort(r->addresses.begin(), r->addresses.end(),
                         [](const Multiaddr& a, const Multiaddr& b) { return !a.has("quic-v1") && b.has("quic-v1"); });
        if (!connected_.contains(r->peer) && !banned_.contains(r->peer)) (void)swarm_->dial_peer(r->peer);
    } else if (auto* id = std::get_if<ev::IdentifyReceived>(&e)) {
        discovered_.insert(id->peer);
        for (const auto& a : id->listen_addrs) swarm_->kad_add_address(id->peer, a);
        // Sent on each identify message, so a listener can hear of the same peer more than once.
        emit(events::PeerDiscovered{id->peer});
    } else if (auto* sr = std::get_if<ev::StemRequest>(&e)) {
        handle_stem_request(*sr);
    } else if (auto* resp = std::get_if<ev::StemResponse>(&e)) {
        handle_stem_response(resp->request_id, resp->response);
    } else if (auto* fail = std::get_if<ev::StemOutboundFailure>(&e)) {
        handle_stem_failure(fail->request_id);
    } else if (auto* c = std::get_if<ev::ConnectionEstablished>(&e)) {
        // Refused before connected_ is touched: no PeerConnected goes out, and the later close
        // finds nothing to erase and stays silent too.
        if (banned_.contains(c->peer)) {
            swarm_->disconnect_peer(c->peer);
            return;
        }
        // A second connection to the same peer inserts nothing and is not announced. Clearing
        // redial_ makes the backoff start over after the next loss.
        if (connected_.insert(c->peer).second) {
            redial_.erase(c->peer);
            emit(events::PeerConnected{c->peer});
        }
        // The surplus peer is already listed and announced, so its close takes it out of the count
        // and sends the matching PeerDisconnected. With a limit of 50, the 51st is dropped.
        if (connected_.size() > config_.max_peers) swarm_->disconnect_peer(c->peer);
        if (config_.mode == config::Mode::Privacy && !bootnode_peers_.empty()) {
            const bool is_bootnode = std::any_of(bootnode_peers_.begin(), bootnode_peers_.end(),
                                                 [&](const auto& b) { return b.first == c->peer; });
            // Asks for a reservation through the relay that just connected, provided nothing is
            // listening yet and the gap has passed.
            if (is_bootnode && swarm_->listeners().empty() && now >= relay_listen_at_) {
                // Set before listen_on, so a failed try also has to wait out the gap.
                relay_listen_at_ = now + RELAY_LISTEN_GAP;
                if (auto policy = privacy_light::RelayOnlyPolicy::from_config(config_))
                    for (const auto& relay : policy->relays)
                        if (relay.first == c->peer)
                            (void)swarm_->listen_on(privacy_light::RelayOnlyPolicy::reservation_addr(relay));
            }
        }
    } else if (auto* cl = std::get_if<ev::ConnectionClosed>(&e)) {
        // Only the close of a peer's last connection counts, and only for a peer that was listed.
        if (cl->num_established == 0 && connected_.erase(cl->peer) > 0) emit(events::PeerDisconnected{cl->peer});
    } else if (auto* nl = std::get_if<ev::NewListenAddr>(&e)) {
        swarm_->add_external_address(nl->address);
        emit(events::NewListenAddr{nl->address});
    } else if (std::holds_alternative<ev::ListenerClosed>(e)) {
        // Asks all relays again after a listener closes. The gap keeps a listener that closes at
        // once from causing a tight loop; a close inside the gap is passed over, and the connect
        // branch can ask later.
        if (config_.mode == config::Mode::Privacy && now >= relay_listen_at_) {
            relay_listen_at_ = now + RELAY_LISTEN_GAP;
            if (auto policy = privacy_light::RelayOnlyPolicy::from_config(config_))
                for (const auto& relay : policy->relays)
                    (void)swarm_->listen_on(privacy_light::RelayOnlyPolicy::reservation_addr(relay));
        }
    }
}

// Each branch reports one verdict to the swarm under the message id. Strikes and bans fall on the
// author who signed the message, not on the peer that passed it on.
void Driver::handle_gossip_message(const PeerId& propagation_source, const std::string& message_id,
                                   swarm::GossipMessage message) {
    using swarm::Acceptance;
    // Without an author there is nobody to give a strike, so this is counted and rejected only.
    if (!message.source) {
        ++counters_.rejects[std::string(envelope::reason_word(envelope::RejectReason::BadStructure))];
        swarm_->report_validation(message_id, propagation_source, Acceptance::Reject);
        return;
    }
    const PeerId author = *message.source;
    if (banned_.contains(author)) {
        swarm_->report_validation(message_id, propagation_source, Acceptance::Reject);
        return;
    }
    auto env = envelope::decode(as_text(message.data));
    if (!env) {
        // penalise just reads the strike count, so the strike has to be noted before it. The
        // validator has not seen this message, as it could not be decoded.
        validator_.note_strike(author);
        note_reject(envelope::RejectReason::BadStructure);
        swarm_->report_validation(message_id, propagation_source, Acceptance::Reject);
        penalise(author);
        return;
    }
    // A gossip copy of an envelope that reached us along the stem: the validator already took
    // its (author, seq) and would call the copy a replay.
    if (dandelion_ && dandelion_->stem_origins.contains({author, env->seq}) && env->payload.size() % 2 == 0) {
        // A payload that does not decode falls through to the ordinary validation below.
        if (auto payload = env->payload_bytes()) {
            ++counters_.gossip_accepted;
            ++counters_.stem_echoes;
            swarm_->report_validation(message_id, propagation_source, Acceptance::Accept);
            const auto key = dandelion::payload_key(*payload);
            // The payload is now spreading by gossip, so its embargo has nothing left to wait for.
            dandelion_->embargo.cancel(key);
            dandelion_->note_seen_payload(key);
            emit(events::GossipReceived{0, std::move(*payload), author, env->height, env->seq});
            return;
        }
    }
    const auto verdict = validator_.accept(*env, author, height_, std::chrono::steady_clock::now());
    switch (verdict.kind) {
        case envelope::Verdict::Kind::Accept: {
            ++counters_.gossip_accepted;
            const bool block = env->topic == "block";
            // Only accepted blocks move the height, and never down: at height 120 an accepted
            // block 118 leaves it at 120.
            if (block) height_ = std::max(height_, env->height);
            Bytes payload = env->payload_bytes().value_or(Bytes{});
            // Blocks do not pass through the embargo, so only other topics cancel one.
            if (!block && dandelion_) {
                const auto key = dandelion::payload_key(payload);
                dandelion_->embargo.cancel(key);
                dandelion_->note_seen_payload(key);
            }
            swarm_->report_validation(message_id, propagation_source, Acceptance::Accept);
            emit(events::GossipReceived{uint8_t(block ? 1 : 0), std::move(payload), author, env->height, env->seq});
            break;
        }
        case envelope::Verdict::Kind::Reject:
            note_reject(verdict.reason);
            swarm_->report_validation(message_id, propagation_source, Acceptance::Reject);
            // These two reasons depend on height_, this node's own view, which may lag behind. The
            // message is still rejected, but the author keeps its score.
            if (verdict.reason != envelope::RejectReason::StaleHeight &&
                verdict.reason != envelope::RejectReason::FutureHeight)
                penalise(author);
            break;
        case envelope::Verdict::Kind::RateLimited:
            ++counters_.rate_limited;
            // Ignore drops the message without counting it against the peer that forwarded it, as
            // Reject would.
            swarm_->report_validation(message_id, propagation_source, Acceptance::Ignore);
            break;
    }
}

void Driver::note_reject(envelope::RejectReason reason) { ++counters_.rejects[std::string(envelope::reason_word(reason))]; }

// Turns the strike count into a negative score and, at the limit, a ban. With ban_strikes at 3,
// the first two strikes score -1 and -2, and the third scores -3 and bans. The insert lets the ban
// be counted and announced once.
void Driver::penalise(const PeerId& peer) {
    const uint32_t s = validator_.strikes(peer);
    swarm_->set_application_score(peer, -double(s));
    if (s >= config_.ban_strikes && banned_.insert(peer).second) {
        ++counters_.peers_banned;
        emit(events::PeerBanned{peer, s});
        // The peer is in banned_ by now, so a new connection is refused and maintenance does not
        // dial it again.
        swarm_->disconnect_peer(peer);
    }
}

// Redials bootnodes that are neither connected nor banned, each with its own growing delay kept in
// redial_ as attempts and next time.
void Driver::maintenance(uint64_t tick) {
    const uint64_t base = std::max<uint64_t>(1, config_.redial_base_secs);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [peer, addr] : bootnode_peers_) {
        if (connected_.contains(peer) || banned_.contains(peer)) continue;
        auto it = redial_.find(peer);
        if (it != redial_.end() && it->second.second > now) continue;
        const uint32_t attempts = it == redial_.end() ? 0 : it->second.first;
        (void)swarm_->dial(addr.with(p2p_part(peer)));
        const uint64_t factor = uint64_t(1) << std::min(attempts, MAX_BACKOFF_DOUBLINGS);
        // Compares by division so that a large base cannot overflow the product. With a base of 5
        // the waits are 5, 10, 20, 40, 80 and 160 seconds; the seventh has factor 64, and 5 > 300
        // / 64 = 4 gives 300.
        const uint64_t secs = std::min<uint64_t>(MAX_REDIAL_SECS, base > MAX_REDIAL_SECS / factor ? MAX_REDIAL_SECS : base * factor);
        // Recorded whatever dial returned; only an established connection clears it.
        redial_[peer] = {attempts + 1, now + std::chrono::seconds(secs)};
    }
    // Every fifth tick, while at most two peers have been discovered, the routing table is asked
    // to look for more.
    if (tick % 5 == 0 && discovered_.size() <= 2) (void)swarm_->kad_bootstrap();
}

}  // namespace kelvarin_p2p::node
