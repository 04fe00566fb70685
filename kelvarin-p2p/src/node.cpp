// The driver's start, its loop and the commands of the node side.
#include "kelvarin_p2p/node.hpp"

#include <cstdlib>

#include "inbox.hpp"
#include "kelvarin_p2p/behaviour.hpp"
#include "kelvarin_p2p/privacy_light.hpp"

namespace kelvarin_p2p::node {

namespace {
constexpr auto DIAL_TIMEOUT = std::chrono::seconds(10);
constexpr auto MAINTENANCE_PERIOD = std::chrono::seconds(2);
// Shorter than the maintenance period, so in a quiet node this is what limits the inbox wait in
// run.
constexpr auto EMBARGO_PERIOD = std::chrono::milliseconds(200);
}  // namespace

// Handles hold this through a shared pointer, so the destructor runs when the last of them goes.
// It has to be built in place: destroying a temporary copy would call close_senders while handles
// are still in use.
struct NodeHandle::Sender {
    std::shared_ptr<Inbox> inbox;
    ~Sender() { inbox->close_senders(); }
};

// Make receives the shared promise and returns the command that carries it. The caller then blocks
// until the driver thread, which takes commands from the inbox in run, sets the value. A call made
// from the driver thread itself would wait for its own answer and never return.
template <class T, class Make>
Result<T> NodeHandle::call(Make make) const {
    auto reply = std::make_shared<std::promise<T>>();
    auto fut = reply->get_future();
    if (!sender || !sender->inbox->push_command(make(reply))) return err(E_TASK_GONE);
    try {
        return fut.get();
    } catch (const std::future_error&) {
        return err(E_REPLY_DROPPED);
    }
}

Result<void> NodeHandle::publish_tx(Bytes payload) const {
    // Two results are nested: the outer one says whether an answer came, the inner one is the
    // driver's own answer. The next line flattens them into one. The lambda may move from payload
    // because call invokes it once.
    auto r = call<Result<void>>([&](auto reply) { return command::PublishTx{std::move(payload), reply}; });
    return r ? *r : std::unexpected(r.error());
}
Result<void> NodeHandle::publish_block(uint64_t height, Bytes payload) const {
    auto r = call<Result<void>>([&](auto reply) { return command::PublishBlock{std::move(payload), height, reply}; });
    return r ? *r : std::unexpected(r.error());
}
Result<void> NodeHandle::publish(std::string topic, Bytes data) const {
    auto r = call<Result<void>>([&](auto reply) { return command::Publish{std::move(topic), std::move(data), reply}; });
    return r ? *r : std::unexpected(r.error());
}
Result<void> NodeHandle::dial(const Multiaddr& addr) const {
    auto r = call<Result<void>>([&](auto reply) { return command::Dial{addr, reply}; });
    return r ? *r : std::unexpected(r.error());
}
Result<std::vector<PeerId>> NodeHandle::peers() const {
    return call<std::vector<PeerId>>([](auto reply) { return command::Peers{reply}; });
}
Result<std::vector<Multiaddr>> NodeHandle::listen_addrs() const {
    return call<std::vector<Multiaddr>>([](auto reply) { return command::ListenAddrs{reply}; });
}
Result<Stats> NodeHandle::stats() const {
    return call<Stats>([](auto reply) { return command::GetStats{reply}; });
}
Result<std::optional<PeerId>> NodeHandle::stem_peer() const {
    return call<std::optional<PeerId>>([](auto reply) { return command::StemPeer{reply}; });
}
// Success means only that the command was queued; there is no reply to wait for. The driver keeps
// the larger of its height and this one, so a lower value has no effect.
Result<void> NodeHandle::set_height(uint64_t height) const {
    if (!sender || !sender->inbox->push_command(command::SetHeight{height})) return err(E_TASK_GONE);
    return {};
}
Result<void> NodeHandle::shutdown() const {
    if (!sender || !sender->inbox->push_command(command::Shutdown{})) return err(E_TASK_GONE);
    return {};
}

// The set answers lookups and the deque remembers arrival order, so both must hold the same keys.
// A repeated key returns early and keeps its old place. With a capacity of 3, noting A, B, C, A, D
// leaves B, C, D.
void DandelionState::note_seen_payload(const dandelion::Key& key) {
    if (!seen.insert(key).second) return;
    seen_order.push_back(key);
    while (seen_order.size() > SEEN_CAPACITY) {
        seen.erase(seen_order.front());
        seen_order.pop_front();
    }
}

// Bounded like note_seen_payload, but keyed on the pair, so the same number from two peers makes
// two entries.
void DandelionState::note_stem_origin(const PeerId& peer, uint64_t seq) {
    if (!stem_origins.insert({peer, seq}).second) return;
    stem_origin_order.emplace_back(peer, seq);
    while (stem_origin_order.size() > STEM_ORIGINS_CAPACITY) {
        stem_origins.erase(stem_origin_order.front());
        stem_origin_order.pop_front();
    }
}

// The result follows the set's order and carries no preference; rank_candidates does the ranking
// afterwards. It can be empty, and callers must allow for that.
std::vector<PeerId> stem_candidates(const std::set<PeerId>& connected, const std::set<PeerId>& banned,
                                    const std::set<PeerId>& non_stem_peers) {
    std::vector<PeerId> out;
    for (const auto& p : connected)
        if (!banned.contains(p) && !non_stem_peers.contains(p)) out.push_back(p);
    return out;
}

// Privacy mode builds its relay policy first and fails if the config gives none, so a swarm in
// that mode is never made without one. In other modes the policy stays empty.
Result<std::unique_ptr<swarm::Swarm>> build_swarm(const config::Config& config, const Keypair& keypair,
                                                  swarm::Post post) {
    const bool privacy = config.mode == config::Mode::Privacy;
    std::optional<privacy_light::RelayOnlyPolicy> policy;
    if (privacy) {
        auto p = privacy_light::RelayOnlyPolicy::from_config(config);
        if (!p) return std::unexpected(p.error());
        policy = std::move(*p);
    }
    behaviour::RelayClient relay_client{keypair.peer_id()};
    auto b = behaviour::Behaviour::new_(keypair, relay_client, config);
    if (!b) return err(privacy ? b.error().message : "behaviour: " + b.error().message);
    // The earlier own wire stays selectable while nodes move over: "own" picks it.
    swarm::Wire wire = swarm::Wire::Libp2p;
    if (const char* w = std::getenv(std::string(swarm::WIRE_ENV).c_str()); w && std::string_view(w) == "own")
        wire = swarm::Wire::Own;
    auto sw = std::make_unique<swarm::Swarm>(keypair, std::move(*b), std::move(post), std::move(policy),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(DIAL_TIMEOUT), wire);
    sw->set_quic_dial_bind(config::quic_dial_bind(config.listen));
    return sw;
}

// Each step that can return an error comes before the driver thread starts, so a failed start has
// no thread to stop. Raw events posted during the setup wait in the inbox until run takes them.
Result<Spawned> spawn(config::Config config) {
    if (config.mode == config::Mode::Privacy)
        if (auto v = config.validate_privacy(); !v) return std::unexpected(v.error());
    const Keypair keypair = config.keypair ? *config.keypair : Keypair::generate();
    auto inbox = std::make_shared<Inbox>();
    auto built = build_swarm(config, keypair, [inbox](swarm::RawEvent e) { inbox->push_net(std::move(e)); });
    if (!built) return std::unexpected(built.error());
    auto& sw = **built;
    std::vector<std::pair<PeerId, Multiaddr>> bootnode_peers;
    // All bootnodes are split before the first listen or dial, so a malformed one stops the start
    // early. One pair is pushed for each, which keeps bootnode_peers and config.bootnodes aligned
    // by index for the dial loop below.
    for (const auto& b : config.bootnodes) {
        auto split = config::split_bootnode(b);
        if (!split) return err("bootnode " + b.to_string() + " must end with /p2p/<peer-id> (fail-closed config)");
        bootnode_peers.push_back(std::move(*split));
    }
    if (config.mode == config::Mode::Highspeed) {
        for (const auto& l : config.listen) {
            // QUIC v1 speaks libp2p only, so the earlier own wire leaves it out; the old draft
            // QUIC is not served.
            if (l.has("quic") || (l.has("quic-v1") && sw.wire() == swarm::Wire::Own)) continue;
            if (auto r = sw.listen_on(l); !r) return err("listen_on " + l.to_string() + ": " + r.error().message);
        }
    }
    // Kademlia gets the address split from its peer id, the dial gets the full one. Results are
    // dropped, so a failed dial or bootstrap does not keep the node from starting.
    for (size_t i = 0; i < bootnode_peers.size(); ++i) {
        sw.kad_add_address(bootnode_peers[i].first, bootnode_peers[i].second);
        (void)sw.dial(config.bootnodes[i]);
    }
    (void)sw.kad_bootstrap();
    auto events = std::make_shared<Channel<NodeEvent>>();
    std::optional<DandelionState> dandelion;
    if (config.dandelion_enabled()) {
        // The final 0 only fills epoch until the current one can be computed from params right
        // after.
        dandelion.emplace(DandelionState{{}, {}, {}, {}, {}, {}, {},
                                         dandelion::Params{config.fluff_probability, config.epoch_secs,
                                                           config.embargo_min_ms, config.embargo_max_ms},
                                         dandelion::Rng::from_entropy(), 0});
        dandelion->epoch = dandelion::current_epoch(dandelion->params);
    }
    Spawned out;
    out.peer_id = keypair.peer_id();
    out.events = events;
    out.handle.sender = std::make_shared<NodeHandle::Sender>(inbox);
    // config and bootnode_peers are moved from here, so code that reads them has to stay above.
    auto driver = std::make_unique<Driver>(std::move(*built), std::move(config), inbox, events, keypair,
                                           std::move(dandelion), std::move(bootnode_peers));
    // The thread owns the driver and destroys it as soon as run returns, so the inbox is stopped
    // and the event channel closed before a join completes.
    out.task = std::thread([d = std::move(driver)]() mutable {
        d->run();
        d.reset();
    });
    return out;
}

// The validators and height_ read the member config_, because the parameter has been moved from by
// then. Members are initialised in the order the class declares them, so config_ must be declared
// before these three.
Driver::Driver(std::unique_ptr<swarm::Swarm> swarm, config::Config config, std::shared_ptr<Inbox> inbox,
               EventReceiver events, Keypair keypair, std::optional<DandelionState> dandelion,
               std::vector<std::pair<PeerId, Multiaddr>> bootnode_peers)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      bootnode_peers_(std::move(bootnode_peers)),
      dandelion_(std::move(dandelion)),
      relay_listen_at_(std::chrono::steady_clock::now()),
      validator_(config_.genesis, config_.height_window, config_.refill_per_sec, config_.burst),
      stem_validator_(config_.genesis, config_.height_window, config_.refill_per_sec, config_.burst),
      events_(std::move(events)),
      keypair_(std::move(keypair)),
      height_(config_.start_height),
      inbox_(std::move(inbox)) {}

// The body runs before the members are destroyed, so the inbox is already stopped when the swarm
// goes down.
Driver::~Driver() {
    inbox_->stop();
    events_->close();
}

void Driver::emit(NodeEvent e) { events_->send(std::move(e)); }

void Driver::drain_swarm() {
    while (auto e = swarm_->next_event()) handle_swarm_event(std::move(*e));
}

// Timers, commands and network events are all handled on this one thread, and the driver's state
// is used without a lock. Each round runs the timers that are due, empties the swarm's events,
// then waits for one inbox item until the nearer deadline.
void Driver::run() {
    // Both timers fire once at once.
    auto now = std::chrono::steady_clock::now();
    Instant next_maintenance = now, next_embargo = now;
    uint64_t ticks = 0;
    dandelion::Rng order = dandelion::Rng::from_entropy();
    drain_swarm();
    for (;;) {
        now = std::chrono::steady_clock::now();
        // The deadline moves in whole periods until it lies in the future, so a long stall leads
        // to one call, not a burst. Due at second 2 and seen at second 7, it goes to 4, 6 and 8.
        if (now >= next_maintenance) {
            // Missed ticks are skipped.
            while (next_maintenance <= now) next_maintenance += MAINTENANCE_PERIOD;
            maintenance(++ticks);
        }
        if (now >= next_embargo) {
            while (next_embargo <= now) next_embargo += EMBARGO_PERIOD;
            check_embargoes();
            swarm_->tick(now);
        }
        drain_swarm();
        auto item = inbox_->wait_until(std::min(next_maintenance, next_embargo), order);
        if (std::holds_alternative<Inbox::Closed>(item)) return;
        if (auto* c = std::get_if<Command>(&item)) {
            // Shutdown is taken here and not in handle_command, since the loop can only be left
            // from run.
            if (std::holds_alternative<command::Shutdown>(*c)) return;
            handle_command(std::move(*c));
        } else if (auto* raw = std::get_if<swarm::RawEvent>(&item)) {
            swarm_->process(std::move(*raw));
        }
        drain_swarm();
    }
}

// The topic name is rebuilt from the word inside the envelope, so a word that maps to no public
// kind is refused before it reaches gossip. Only sends that succeeded are counted.
Result<void> Driver::gossip_publish_envelope(const envelope::Envelope& e) {
    auto kind = envelope::kind_of_word(e.topic);
    if (!kind) return err(E_NOT_PUBLIC);
    auto r = swarm_->publish(envelope::topic_name(config_.genesis, *kind), as_bytes(envelope::encode(e)));
    if (!r) return err("gossipsub publish: " + r.error().message);
    ++counters_.published;
    return {};
}

Result<void> Driver::publish(uint8_t kind, uint64_t height, ByteView payload) {
    auto e = envelope::Envelope::sign(keypair_, config_.genesis, kind == 0 ? envelope::TopicKind::Tx : envelope::TopicKind::Block,
                                      height, seq_, payload);
    if (!e) return std::unexpected(e.error());
    // The number is spent once an envelope is signed with it, even if the gossip below fails, so
    // the next envelope gets a new one.
    ++seq_;
    if (auto r = gossip_publish_envelope(*e); !r) return r;
    // Only a published block moves the height here, and only upwards: at height 10, publishing
    // block 8 leaves 10.
    if (kind == 1) height_ = std::max(height_, height);
    return {};
}

Stats Driver::stats() const {
    Stats s = counters_;
    s.peers_connected = connected_.size();
    s.peers_discovered = discovered_.size();
    return s;
}

// A command with a reply must set it exactly once on each path: the caller in NodeHandle::call
// blocks until then, and a second set_value throws. SetHeight has no reply.
void Driver::handle_command(Command c) {
    std::visit(
        [this](auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, command::PublishTx>) {
                if (!dandelion_) {
                    cmd.reply->set_value(publish(0, height_, cmd.payload));
                    return;
                }
                // A transaction the node took from the stem or from gossip is on its way already
                // (stemmed on, fluffed or embargoed here); stemming it again as our own would only
                // start a second stem for the same payload.
                if (dandelion_->seen.contains(dandelion::payload_key(cmd.payload))) {
                    cmd.reply->set_value(Result<void>{});
                    return;
                }
                // Our own transaction: along the stem when there is a stem peer, never fluffed by coin.
                auto e = envelope::Envelope::sign(keypair_, config_.genesis, envelope::TopicKind::Tx, height_, seq_,
                                                  cmd.payload);
                if (!e) {
                    cmd.reply->set_value(std::unexpected(e.error()));
                    return;
                }
                ++seq_;
                const auto key = dandelion::payload_key(cmd.payload);
                std::string bytes = envelope::encode(*e);
                // Noted before it leaves, so a second PublishTx with the same payload stops at the
                // check above.
                dandelion_->note_seen_payload(key);
                auto ranked = dandelion::rank_candidates(
                    dandelion::current_epoch(dandelion_->params), swarm_->local_peer_id(),
                    stem_candidates(connected_, banned_, dandelion_->non_stem_peers));
                if (!ranked.empty()) {
                    const PeerId to = ranked.front();
                    // Armed before the send, so the transaction is already under its timer when it
                    // leaves.
                    dandelion_->embargo.arm(key, bytes, dandelion_->params, dandelion_->rng, std::chrono::steady_clock::now());
                    send_stem(to, bytes, key);
                    ++counters_.stems_sent;
                    emit(events::StemForwarded{std::nullopt, cmd.payload, to});
                    cmd.reply->set_value(Result<void>{});
                    return;
                }
                // With no stem peer the transaction is gossiped at once, and success raises both
                // published and fluffs.
                auto r = gossip_publish_envelope(*e);
                if (r) {
                    ++counters_.fluffs;
                    emit(events::Fluffed{cmd.payload, false});
                }
                cmd.reply->set_value(r);
            } else if constexpr (std::is_same_v<T, command::PublishBlock>) {
                cmd.reply->set_value(publish(1, cmd.height, cmd.payload));
            } else if constexpr (std::is_same_v<T, command::Publish>) {
                auto r = swarm_->publish(cmd.topic, cmd.data);
                if (r) ++counters_.published;
                cmd.reply->set_value(r ? Result<void>{} : err("gossipsub publish: " + r.error().message));
            } else if constexpr (std::is_same_v<T, command::Dial>) {
                // Kademlia learns the address only when it ends in a peer id; the dial is tried in
                // either case.
                if (auto split = config::split_bootnode(cmd.addr)) swarm_->kad_add_address(split->first, split->second);
                auto r = swarm_->dial(cmd.addr);
                cmd.reply->set_value(r ? Result<void>{} : err("dial " + cmd.addr.to_string() + ": " + r.error().message));
            } else if constexpr (std::is_same_v<T, command::Peers>) {
                cmd.reply->set_value(std::vector<PeerId>(connected_.begin(), connected_.end()));
            } else if constexpr (std::is_same_v<T, command::ListenAddrs>) {
                cmd.reply->set_value(swarm_->listeners());
            } else if constexpr (std::is_same_v<T, command::GetStats>) {
                cmd.reply->set_value(stats());
            } else if constexpr (std::is_same_v<T, command::SetHeight>) {
                height_ = std::max(height_, cmd.height);
            } else if constexpr (std::is_same_v<T, command::StemPeer>) {
                if (!dandelion_) {
                    cmd.reply->set_value(std::nullopt);
                    return;
                }
                // The same ranking as for PublishTx, worked out afresh, so the answer is the peer
                // that a transaction published at this moment would take.
                auto ranked = dandelion::rank_candidates(
                    dandelion::current_epoch(dandelion_->params), swarm_->local_peer_id(),
                    stem_candidates(connected_, banned_, dandelion_->non_stem_peers));
                cmd.reply->set_value(ranked.empty() ? std::nullopt : std::optional<PeerId>(ranked.front()));
            }
        },
        c);
}

}  // namespace kelvarin_p2p::node
