#pragma once
// The settings of the composite network behaviour: gossip with peer scoring on the two
// envelope topics, the peer table that plays the Kademlia and identify roles, the stem
// request-response protocol, and the connection limits. Peers score, discover and relay each
// other by these values, so they are part of the wire contract.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvarin_p2p/config.hpp"

namespace kelvarin_p2p::behaviour {

inline constexpr std::string_view GOSSIP_PROTOCOL = "/meshsub/1.1.0";
inline constexpr std::string_view IDENTIFY_PROTOCOL = "/ipfs/id/1.0.0";
inline constexpr std::string_view IDENTIFY_VERSION = "/zavelo/pub/0.1.0";
inline constexpr std::string_view AGENT_VERSION = "kelvarin-p2p/0.1.0";
inline constexpr std::string_view KAD_PROTOCOL = "/ipfs/kad/1.0.0";
inline constexpr std::string_view STEM_PROTOCOL = "/zavelo/stem/0.1.0";

struct GossipConfig {
    uint64_t max_transmit_size = 2621440;
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::seconds duplicate_cache_time{60};
    size_t mesh_n = 6, mesh_n_low = 2, mesh_n_high = 12, mesh_outbound_min = 2;
    size_t gossip_lazy = 6, history_length = 5, history_gossip = 3;
};

struct PeerScoreParams {
    double topic_score_cap = 3600;
    double app_specific_weight = 10;
    double ip_colocation_factor_weight = -5;
    double ip_colocation_factor_threshold = 10;
    double behaviour_penalty_weight = -10;
    double behaviour_penalty_threshold = 0;
    double behaviour_penalty_decay = 0.2;
    std::chrono::seconds decay_interval{1};
    double decay_to_zero = 0.1;
    std::chrono::seconds retain_score{3600};
    double slow_peer_weight = -0.2, slow_peer_threshold = 0, slow_peer_decay = 0.2;
};

struct PeerScoreThresholds {
    double gossip_threshold = -50;
    double publish_threshold = -100;
    double graylist_threshold = -200;
    double accept_px_threshold = 10;
    double opportunistic_graft_threshold = 20;
};

struct AutonatConfig {
    std::chrono::seconds timeout{30}, boot_delay{15}, refresh_interval{900}, retry_interval{90}, throttle_server_period{90};
    bool use_connected = true, only_global_ips = false;
    size_t confidence_max = 3, max_peer_addresses = 16, throttle_clients_global_max = 30, throttle_clients_peer_max = 3;
};

// A request rate: `burst` requests at once, then one more each `every`.
struct RequestRate {
    uint32_t burst;
    std::chrono::seconds every;
};

struct RelayServerConfig {
    size_t max_reservations = 128, max_reservations_per_peer = 4, max_circuits = 16, max_circuits_per_peer = 4;
    std::chrono::seconds reservation_duration{3600}, max_circuit_duration{120};
    uint64_t max_circuit_bytes = 131072;
    // Reservations, and circuits by their source, per peer and per IP address: peer ids cost
    // nothing to make, addresses do.
    RequestRate reservation_rate_per_peer{30, std::chrono::seconds(120)};
    RequestRate reservation_rate_per_ip{60, std::chrono::seconds(60)};
    RequestRate circuit_rate_per_peer{30, std::chrono::seconds(120)};
    RequestRate circuit_rate_per_ip{60, std::chrono::seconds(60)};
};

struct ConnectionLimits {
    size_t max_pending_incoming = 32, max_pending_outgoing = 32;
    size_t max_established_incoming = 96, max_established_outgoing = 96, max_established_per_peer = 4;
};

struct StemConfig {
    std::chrono::seconds request_timeout{30};
    size_t max_concurrent_streams = 100;
};

// The relay client half that the transport and the behaviour share. The swarm itself carries
// the relay client (reservations, circuit dials); the value only marks that the pair was built
// together.
struct RelayClient {
    PeerId local;
};

struct Behaviour {
    GossipConfig gossip;
    PeerScoreParams score;
    PeerScoreThresholds thresholds;
    std::vector<std::string> topics;  // transaction topic, then block topic
    std::string identify_version;
    std::chrono::seconds ping_timeout{20}, ping_interval{30};
    AutonatConfig autonat;
    RelayServerConfig relay_server;
    ConnectionLimits limits;
    StemConfig stem;
    PeerId local;

    static Result<Behaviour> new_(const Keypair& keypair, const RelayClient& relay_client, const config::Config& config);
};

}  // namespace kelvarin_p2p::behaviour
