#pragma once
// The gossip driver: one thread owns the network stack (the swarm), the envelope validator and
// the stem state. The node side asks for work with Commands over a bounded channel and hears
// what happened through NodeEvents over an unbounded one.
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kelvarin_p2p/channel.hpp"
#include "kelvarin_p2p/config.hpp"
#include "kelvarin_p2p/dandelion.hpp"
#include "kelvarin_p2p/envelope.hpp"
#include "kelvarin_p2p/swarm.hpp"

namespace kelvarin_p2p::node {

inline constexpr size_t COMMAND_CAPACITY = 256;
inline constexpr size_t SEEN_CAPACITY = 8192;
// Stem origins are remembered for the gossip echo of each stem; peers can add one per accepted
// stem, so the oldest give way beyond this many (far more than the embargo window needs).
inline constexpr size_t STEM_ORIGINS_CAPACITY = 65536;
inline constexpr std::string_view E_TASK_GONE = "p2p node task is gone";
inline constexpr std::string_view E_REPLY_DROPPED = "p2p node task dropped reply";
inline constexpr std::string_view E_NOT_PUBLIC = "envelope topic not public-plane";

using Instant = std::chrono::steady_clock::time_point;

struct Stats {
    uint64_t gossip_accepted = 0;
    uint64_t rate_limited = 0;
    uint64_t published = 0;
    uint64_t peers_banned = 0;
    std::map<std::string, uint64_t> rejects;
    uint64_t peers_connected = 0;
    uint64_t peers_discovered = 0;
    uint64_t stems_sent = 0;
    uint64_t stems_accepted = 0;
    uint64_t fluffs = 0;
    uint64_t embargo_fluffs = 0;
    uint64_t stem_echoes = 0;
};

namespace command {
struct PublishTx { Bytes payload; Reply<Result<void>> reply; };
struct PublishBlock { Bytes payload; uint64_t height; Reply<Result<void>> reply; };
struct Publish { std::string topic; Bytes data; Reply<Result<void>> reply; };
struct Dial { Multiaddr addr; Reply<Result<void>> reply; };
struct Peers { Reply<std::vector<PeerId>> reply; };
struct ListenAddrs { Reply<std::vector<Multiaddr>> reply; };
struct GetStats { Reply<Stats> reply; };
struct SetHeight { uint64_t height; };
struct StemPeer { Reply<std::optional<PeerId>> reply; };
struct Shutdown {};
}  // namespace command
using Command = std::variant<command::PublishTx, command::PublishBlock, command::Publish, command::Dial, command::Peers,
                             command::ListenAddrs, command::GetStats, command::SetHeight, command::StemPeer,
                             command::Shutdown>;

namespace events {
struct NewListenAddr { Multiaddr addr; };
struct PeerConnected { PeerId peer; };
struct PeerDisconnected { PeerId peer; };
struct PeerDiscovered { PeerId peer; };
struct GossipReceived { uint8_t kind; Bytes payload; PeerId from; uint64_t height; uint64_t seq; };
struct PeerBanned { PeerId peer; uint32_t strikes; };
struct StemForwarded { std::optional<PeerId> from; Bytes payload; PeerId to; };
struct StemReceived { PeerId from; Bytes payload; };
struct Fluffed { Bytes payload; bool by_embargo; };
}  // namespace events
using NodeEvent = std::variant<events::NewListenAddr, events::PeerConnected, events::PeerDisconnected,
                               events::PeerDiscovered, events::GossipReceived, events::PeerBanned,
                               events::StemForwarded, events::StemReceived, events::Fluffed>;

struct Inbox;

// The node side's handle; copies share one channel, which closes when the last copy is dropped.
class NodeHandle {
public:
    Result<void> publish_tx(Bytes payload) const;
    Result<void> publish_block(uint64_t height, Bytes payload) const;
    Result<void> publish(std::string topic, Bytes data) const;
    Result<void> dial(const Multiaddr& addr) const;
    Result<std::vector<PeerId>> peers() const;
    Result<std::vector<Multiaddr>> listen_addrs() const;
    Result<Stats> stats() const;
    Result<std::optional<PeerId>> stem_peer() const;
    Result<void> set_height(uint64_t height) const;
    Result<void> shutdown() const;

    struct Sender;
    std::shared_ptr<Sender> sender;

private:
    template <class T, class Make>
    Result<T> call(Make make) const;
};

using EventReceiver = std::shared_ptr<Channel<NodeEvent>>;

struct Spawned {
    NodeHandle handle;
    PeerId peer_id;
    EventReceiver events;
    std::thread task;
};

struct DandelionState {
    std::deque<dandelion::Key> seen_order;
    dandelion::EmbargoTable embargo;
    std::unordered_set<dandelion::Key, dandelion::KeyHash> seen;
    std::set<std::pair<PeerId, uint64_t>> stem_origins;
    std::deque<std::pair<PeerId, uint64_t>> stem_origin_order;
    std::set<PeerId> non_stem_peers;
    std::map<uint64_t, std::pair<dandelion::Key, PeerId>> pending_stems;
    dandelion::Params params;
    dandelion::Rng rng;
    uint64_t epoch = 0;

    void note_seen_payload(const dandelion::Key& key);
    void note_stem_origin(const PeerId& peer, uint64_t seq);
};

std::vector<PeerId> stem_candidates(const std::set<PeerId>& connected, const std::set<PeerId>& banned,
                                    const std::set<PeerId>& non_stem_peers);

// Builds the swarm from the configuration: identity, transport (relay-only in privacy mode),
// behaviour. `post` receives the threads' raw events.
Result<std::unique_ptr<swarm::Swarm>> build_swarm(const config::Config& config, const Keypair& keypair, swarm::Post post);

// Starts the driver on its own thread.
Result<Spawned> spawn(config::Config config);

class Driver {
public:
    Driver(std::unique_ptr<swarm::Swarm> swarm, config::Config config, std::shared_ptr<Inbox> inbox,
           EventReceiver events, Keypair keypair, std::optional<DandelionState> dandelion,
           std::vector<std::pair<PeerId, Multiaddr>> bootnode_peers);
    ~Driver();
    void run();

    // The steps of the loop, public for tests that drive a driver by hand.
    void handle_command(Command c);
    void handle_swarm_event(swarm::SwarmEvent e);
    void handle_gossip_message(const PeerId& propagation_source, const std::string& message_id,
                               swarm::GossipMessage message);
    void note_reject(envelope::RejectReason reason);
    void penalise(const PeerId& peer);
    void maintenance(uint64_t tick);
    void check_embargoes();
    Result<void> publish(uint8_t kind, uint64_t height, ByteView payload);
    Result<void> gossip_publish_envelope(const envelope::Envelope& e);
    void send_stem(const PeerId& peer, const std::string& bytes, const dandelion::Key& key);

    Stats stats() const;
    uint64_t height() const { return height_; }
    swarm::Swarm& swarm() { return *swarm_; }

private:
    void emit(NodeEvent e);
    void handle_stem_request(const swarm::event::StemRequest& req);
    void handle_stem_response(uint64_t request_id, const Bytes& response);
    void handle_stem_failure(uint64_t request_id);
    void drain_swarm();

    std::unique_ptr<swarm::Swarm> swarm_;
    config::Config config_;
    std::vector<std::pair<PeerId, Multiaddr>> bootnode_peers_;
    std::optional<DandelionState> dandelion_;
    Instant relay_listen_at_;
    envelope::Validator validator_;
    // Stem requests travel on streams of their own, which the same author's gossip can overtake
    // and the other way round: their sequence numbers are checked apart from gossip's, so that
    // neither channel takes the other's envelopes for replays. Strikes all count on validator_.
    envelope::Validator stem_validator_;
    std::set<PeerId> banned_, connected_, discovered_;
    std::map<PeerId, std::pair<uint32_t, Instant>> redial_;
    EventReceiver events_;
    Keypair keypair_;
    uint64_t height_;
    uint64_t seq_ = 0;
    Stats counters_;
    std::shared_ptr<Inbox> inbox_;
};

}  // namespace kelvarin_p2p::node
