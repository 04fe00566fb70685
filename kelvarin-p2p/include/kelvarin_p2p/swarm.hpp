#pragma once
// The plane's network stack: TCP and QUIC listeners and dials on threads, one upgraded connection
// (libp2p's wire, or the plane's own earlier channel) per link, and on top of it gossip (signed
// messages, seen cache, a mesh per topic, flood publishing, peer scores), a peer table with a
// record store (identify, Kademlia find-node and values), the stem request-response protocol,
// circuit relay v2 (relaying for others, listening and dialing through relays), hole punching
// and AutoNAT. Threads only move bytes; every decision is taken by the owner of the Swarm (the driver) when
// it hands the raw events to `process`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kelvarin_p2p/behaviour.hpp"
#include "kelvarin_p2p/circuit.hpp"
#include "kelvarin_p2p/config.hpp"
#include "kelvarin_p2p/multiaddr.hpp"
#include "kelvarin_p2p/privacy_light.hpp"
#include "kelvarin_p2p/quic.hpp"
#include "kelvarin_p2p/secure_channel.hpp"

namespace kelvarin_p2p::swarm {

using Instant = std::chrono::steady_clock::time_point;

struct Conn;

// ---- What the threads report ----
struct RawEstablished { std::shared_ptr<Conn> conn; };
struct RawDialFailed { Multiaddr addr; std::string error; };
struct RawInboundFailed {};
struct RawFrame { uint64_t conn_id; Bytes plaintext; };
struct RawClosed { uint64_t conn_id; };
struct RawListenerClosed { uint64_t listener_id; };
// The outcome of a reachability dial-back asked for on connection `conn_id`.
struct RawDialBack { uint64_t conn_id; int64_t stream; std::optional<Multiaddr> reached; std::string error; };
using RawEvent = std::variant<RawEstablished, RawDialFailed, RawInboundFailed, RawFrame, RawClosed, RawListenerClosed,
                              RawDialBack>;
using Post = std::function<void(RawEvent)>;

// ---- What the swarm reports to its owner ----
struct GossipMessage {
    std::optional<PeerId> source;  // the author
    Bytes data;
    std::optional<uint64_t> sequence_number;
    std::string topic;
};
enum class Acceptance { Accept, Reject, Ignore };

namespace event {
struct Gossip { PeerId propagation_source; std::string message_id; GossipMessage message; };
struct RoutingUpdated { PeerId peer; std::vector<Multiaddr> addresses; bool is_new_peer; };
struct IdentifyReceived { PeerId peer; std::vector<Multiaddr> listen_addrs; std::string protocol_version; };
struct StemRequest { PeerId peer; uint64_t conn_id; uint64_t request_id; Bytes request; };
struct StemResponse { PeerId peer; uint64_t request_id; Bytes response; };
struct StemOutboundFailure { PeerId peer; uint64_t request_id; std::string error; };
struct ConnectionEstablished { PeerId peer; uint64_t conn_id; size_t num_established; };
struct ConnectionClosed { PeerId peer; uint64_t conn_id; size_t num_established; };
struct NewListenAddr { Multiaddr address; };
struct ListenerClosed { std::vector<Multiaddr> addresses; };
struct DialFailure { Multiaddr address; std::string error; };
}  // namespace event
using SwarmEvent = std::variant<event::Gossip, event::RoutingUpdated, event::IdentifyReceived, event::StemRequest,
                                event::StemResponse, event::StemOutboundFailure, event::ConnectionEstablished,
                                event::ConnectionClosed, event::NewListenAddr, event::ListenerClosed,
                                event::DialFailure>;

struct Listener;
struct Workers;
struct RelayState;
std::shared_ptr<RelayState> make_relay_state();

// The wire a swarm speaks: libp2p's (multistream-select, Noise, Yamux and the libp2p protocols),
// or the plane's own earlier channel, kept for nodes not yet moved over.
enum class Wire { Libp2p, Own };
inline constexpr std::string_view WIRE_ENV = "ZAVELO_P2P_WIRE";

class Swarm {
public:
    // `policy` present makes this the relay-only transport: every dial and listen passes it.
    Swarm(Keypair keypair, behaviour::Behaviour behaviour, Post post,
          std::optional<privacy_light::RelayOnlyPolicy> policy, std::chrono::milliseconds dial_timeout,
          Wire wire = Wire::Libp2p);
    ~Swarm();
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    const PeerId& local_peer_id() const { return local_; }
    Wire wire() const { return wire_; }
    const behaviour::Behaviour& behaviour() const { return behaviour_; }

    // Transport.
    Result<void> listen_on(const Multiaddr& addr);
    Result<void> dial(const Multiaddr& addr);
    Result<void> dial_peer(const PeerId& peer);
    void disconnect_peer(const PeerId& peer);
    bool is_connected(const PeerId& peer) const;
    std::vector<Multiaddr> listeners() const;
    void add_external_address(const Multiaddr& addr);
    // The addresses QUIC dials leave from, one per family.
    void set_quic_dial_bind(config::DialBind bind) { quic_bind_ = std::move(bind); }

    // Gossip.
    Result<std::string> publish(const std::string& topic, ByteView data);
    void report_validation(const std::string& message_id, const PeerId& source, Acceptance outcome);
    void set_application_score(const PeerId& peer, double score);
    double peer_score(const PeerId& peer) const;

    // Peer table.
    // Adds an address; queues a routing update (new peer or not).
    void kad_add_address(const PeerId& peer, const Multiaddr& addr);
    Result<void> kad_bootstrap();
    std::vector<Multiaddr> known_addresses(const PeerId& peer) const;

    // Stem request-response.
    uint64_t send_stem_request(const PeerId& peer, ByteView request);
    void send_stem_response(uint64_t conn_id, uint64_t request_id, uint8_t reply);

    // Reachability as our AutoNAT probes found it: "unknown", "public" or "private"; and how
    // many probes were sent.
    std::string nat_status() const;
    size_t autonat_probes() const;

    // Raw events from the threads, turned into swarm events; timers; queued events.
    void process(RawEvent raw);
    void tick(Instant now);
    std::optional<SwarmEvent> next_event();

private:
    struct PendingStem {
        PeerId peer;
        uint64_t conn_id;
        Instant deadline;
    };
    Result<void> listen_quic(const quic::UdpTarget& at);
    std::shared_ptr<Conn> conn_for(const PeerId& peer) const;
    static const PeerId& conn_peer(const std::shared_ptr<Conn>& c);
    void send_frame(const std::shared_ptr<Conn>& c, std::string_view protocol, ByteView body);
    void on_frame(const std::shared_ptr<Conn>& c, ByteView plaintext);
    void on_gossip(const std::shared_ptr<Conn>& c, ByteView body);
    void on_identify(const std::shared_ptr<Conn>& c, ByteView body);
    void on_kad(const std::shared_ptr<Conn>& c, ByteView body);
    void on_stem(const std::shared_ptr<Conn>& c, ByteView body);
    // AutoNAT server: dials a peer back on the addresses it names, within the rate limits.
    void on_autonat(const std::shared_ptr<Conn>& c, ByteView body);
    void answer_autonat(const std::shared_ptr<Conn>& c, int64_t stream, int status, std::string_view text,
                        const std::optional<Multiaddr>& addr);
    void greet(const std::shared_ptr<Conn>& c);
    // Circuit relay (both ends and the relay between), hole punching and AutoNAT probing.
    static uint64_t conn_id(const std::shared_ptr<Conn>& c);
    static bool relayed(const std::shared_ptr<Conn>& c);
    static bool relayed_inbound(const std::shared_ptr<Conn>& c);
    bool has_direct(const PeerId& peer) const;
    Result<void> dial_circuit(const Multiaddr& addr);
    Result<void> listen_circuit(const Multiaddr& addr);
    void on_relay(const std::shared_ptr<Conn>& c, std::string_view protocol, ByteView body);
    void on_autonat_answer(const std::shared_ptr<Conn>& c, ByteView body);
    void relay_connected(const std::shared_ptr<Conn>& c);
    void relay_closed(const PeerId& peer, size_t left);
    void relay_tick(Instant now);
    void send_circuit_connect(uint64_t token);
    void fail_circuit_dial(uint64_t token, const std::string& error);
    // Runs the connection upgrade over the local end of a circuit.
    void upgrade_pipe(std::shared_ptr<circuit::PipeEnd> end, bool initiator, const PeerId& expected, const Multiaddr& addr);
    std::string identify_text() const;
    void push_identify();
    // The gossip mesh: grafts, prunes, the heartbeat that keeps each topic's mesh between its
    // low and high degree, and the ihave/iwant gossip from the recent message history.
    void on_control(const std::shared_ptr<Conn>& c, ByteView control);
    void send_control(const PeerId& peer, const Bytes& control);
    void graft(const PeerId& peer, const std::string& topic);
    void prune(const PeerId& peer, const std::string& topic);
    bool backing_off(const PeerId& peer, const std::string& topic, Instant now) const;
    // Whether we dialled the peer (any of its connections), and the IP it connects from.
    bool is_outbound(const PeerId& peer) const;
    std::string peer_ip(const PeerId& peer) const;
    // Keeps `mesh` at the topic's degree, its best-placed outbound peers kept up to the minimum.
    void trim_mesh(std::set<PeerId>& mesh, const std::string& topic);
    void heartbeat(Instant now);
    void remember(const std::string& id, const std::string& topic, Bytes body);
    std::vector<PeerId> topic_peers(const std::string& topic) const;
    std::vector<Multiaddr> advertised_addrs() const;
    void emit(SwarmEvent e) { pending_.push_back(std::move(e)); }

    Wire wire_;
    Keypair keypair_;
    PeerId local_;
    behaviour::Behaviour behaviour_;
    Post post_;
    std::optional<privacy_light::RelayOnlyPolicy> policy_;
    std::chrono::milliseconds dial_timeout_;

    std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
    std::vector<Multiaddr> reservations_;
    std::map<uint64_t, std::shared_ptr<Conn>> conns_;
    std::map<PeerId, std::vector<uint64_t>> by_peer_;
    std::shared_ptr<std::atomic<size_t>> pending_in_;
    std::shared_ptr<Workers> workers_;
    size_t pending_out_ = 0;
    std::vector<Multiaddr> external_;
    config::DialBind quic_bind_;

    std::map<PeerId, std::vector<Multiaddr>> table_;
    std::map<std::string, std::string> records_;  // Kademlia records by key, both in hex
    std::deque<Instant> autonat_recent_;             // dial-backs of the last throttle period
    std::map<PeerId, std::deque<Instant>> autonat_by_peer_;
    std::map<PeerId, std::set<std::string>> peer_topics_;
    std::map<std::string, Instant> seen_;
    std::map<PeerId, double> app_score_, penalty_;
    std::map<PeerId, double> slow_;     // heartbeats in which messages to the peer were dropped, decaying
    std::set<PeerId> slow_this_beat_;  // peers that missed a forwarded message since the last heartbeat
    Instant last_decay_;
    uint64_t next_seqno_;
    std::map<std::string, std::set<PeerId>> mesh_;
    std::map<std::pair<std::string, PeerId>, Instant> backoff_;
    std::deque<std::vector<std::pair<std::string, std::string>>> history_;  // per heartbeat: (id, topic)
    std::map<std::string, Bytes> mcache_;                                  // message frames by id
    Instant last_heartbeat_;
    Instant last_ping_check_;
    std::mt19937_64 rng_{std::random_device{}()};

    bool bootstrap_pending_ = false;
    std::map<uint64_t, PendingStem> stems_;
    uint64_t next_request_ = 1;
    uint64_t next_listener_ = 1;
    std::deque<SwarmEvent> pending_;
    std::shared_ptr<RelayState> relay_ = make_relay_state();
};

}  // namespace kelvarin_p2p::swarm
