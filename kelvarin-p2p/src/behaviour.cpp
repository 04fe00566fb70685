/*
 * Turns a keypair and the node's configuration into the settings the network stack runs with: the
 * gossip limits, the two topics named after the genesis and, in privacy mode, reachability probing
 * put off for ten years with no relay reservations offered.
 */
#include "kelvarin_p2p/behaviour.hpp"

#include "kelvarin_p2p/envelope.hpp"

namespace kelvarin_p2p::behaviour {

Result<Behaviour> Behaviour::new_(const Keypair& keypair, const RelayClient& /*relay_client*/,
                                  const config::Config& config) {
    Behaviour b;
    b.local = keypair.peer_id();
    b.gossip.max_transmit_size = config.max_transmit_bytes;
    // The heartbeat never goes below 100 ms: a configured 0 or 20 gives 100, while 700 stays 700.
    b.gossip.heartbeat = std::chrono::milliseconds(std::max<uint64_t>(100, config.heartbeat_ms));
    if (b.gossip.max_transmit_size == 0) return err("gossipsub config: max transmit size must be positive");
    b.topics = {envelope::topic_name(config.genesis, envelope::TopicKind::Tx),
                envelope::topic_name(config.genesis, envelope::TopicKind::Block)};
    b.identify_version = std::string(IDENTIFY_VERSION);
    if (config.mode == config::Mode::Privacy) {
        // A privacy node never probes its reachability and relays for nobody.
        constexpr std::chrono::seconds TEN_YEARS{315360000};
        b.autonat.boot_delay = b.autonat.refresh_interval = b.autonat.retry_interval = TEN_YEARS;
        b.relay_server.max_reservations = 0;
    }
    return b;
}

}  // namespace kelvarin_p2p::behaviour
