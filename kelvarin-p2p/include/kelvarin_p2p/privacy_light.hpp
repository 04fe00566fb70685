#pragma once
// Privacy mode's relay-only rules: the relay list from the bootnodes and the checks every dial
// and listen of the transport passes through, so that the only direct connections are to
// configured relays.
#include <optional>
#include <utility>
#include <vector>

#include "kelvarin_p2p/config.hpp"
#include "kelvarin_p2p/multiaddr.hpp"

namespace kelvarin_p2p::privacy_light {

using Relay = std::pair<PeerId, Multiaddr>;
enum class Decision { Allowed, Refused };

struct RelayOnlyPolicy {
    std::vector<Relay> relays;

    static Result<RelayOnlyPolicy> from_config(const config::Config& config);
    Decision classify_dial(const Multiaddr& addr) const;
    Decision classify_listen(const Multiaddr& addr) const;
    static Multiaddr reservation_addr(const Relay& relay);

private:
    bool is_relay(const PeerId& id, const Multiaddr& addr) const;
};

std::pair<Multiaddr, std::optional<PeerId>> split_trailing_p2p(const Multiaddr& addr);
Multiaddr multiaddr_from_protocols(std::vector<Protocol> components);

// The transport layer's refusal of an address a policy does not allow.
std::string address_not_supported(const Multiaddr& addr);

}  // namespace kelvarin_p2p::privacy_light
