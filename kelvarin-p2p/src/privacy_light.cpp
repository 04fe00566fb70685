/*
 * Turns the configured bootnodes into a list of relays and decides from it which addresses may be
 * dialled or listened on. from_config fails when there is no bootnode or one lacks a peer id, so a
 * policy it returns holds at least one relay. The two classify methods refuse whatever matches
 * none of the accepted address forms.
 */
#include "kelvarin_p2p/privacy_light.hpp"

namespace kelvarin_p2p::privacy_light {

Result<RelayOnlyPolicy> RelayOnlyPolicy::from_config(const config::Config& config) {
    if (config.bootnodes.empty())
        return err("privacy-light: no relay configured; without a relay no connection is possible (fail-closed)");
    RelayOnlyPolicy policy;
    for (const auto& b : config.bootnodes) {
        auto split = config::split_bootnode(b);
        if (!split)
            return err("privacy-light: bootnode " + b.to_string() + " must end with /p2p/<relay-peer-id> (fail-closed)");
        policy.relays.push_back(std::move(*split));
    }
    return policy;
}

bool RelayOnlyPolicy::is_relay(const PeerId& id, const Multiaddr& addr) const {
    for (const auto& [rid, raddr] : relays)
        if (rid == id && raddr == addr) return true;
    return false;
}

Decision RelayOnlyPolicy::classify_dial(const Multiaddr& addr) const {
    const auto& parts = addr.parts();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].name != "p2p-circuit") continue;
        // Only "<relay>/p2p/<relay id>/p2p-circuit/p2p/<target>" through a configured relay.
        if (parts.size() - i != 2 || parts[i + 1].name != "p2p") return Decision::Refused;
        auto [relay_addr, relay_id] = split_trailing_p2p(Multiaddr({parts.begin(), parts.begin() + long(i)}));
        return relay_id && is_relay(*relay_id, relay_addr) ? Decision::Allowed : Decision::Refused;
    }
    auto [rest, id] = split_trailing_p2p(addr);
    // A relay may be dialled with its id, where id and address must match the same entry, or by
    // its bare address below.
    if (id) return is_relay(*id, rest) ? Decision::Allowed : Decision::Refused;
    for (const auto& r : relays)
        if (r.second == addr) return Decision::Allowed;
    return Decision::Refused;
}

Decision RelayOnlyPolicy::classify_listen(const Multiaddr& addr) const {
    const auto& parts = addr.parts();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].name != "p2p-circuit") continue;
        // The circuit part must come last, as a listener names no target behind it. An address
        // without one falls through to the final refusal.
        if (i + 1 != parts.size()) return Decision::Refused;
        auto [relay_addr, relay_id] = split_trailing_p2p(Multiaddr({parts.begin(), parts.begin() + long(i)}));
        return relay_id && is_relay(*relay_id, relay_addr) ? Decision::Allowed : Decision::Refused;
    }
    return Decision::Refused;
}

// Appends the relay's id and then the circuit part, which is the form classify_listen allows for a
// configured relay.
Multiaddr RelayOnlyPolicy::reservation_addr(const Relay& relay) {
    return relay.second.with(p2p_part(relay.first)).with(Protocol{"p2p-circuit", ""});
}

std::pair<Multiaddr, std::optional<PeerId>> split_trailing_p2p(const Multiaddr& addr) {
    auto split = config::split_bootnode(addr);
    // An address without a trailing peer id comes back whole; otherwise the pair is turned round,
    // address first.
    if (!split) return {addr, std::nullopt};
    return {std::move(split->second), std::move(split->first)};
}

Multiaddr multiaddr_from_protocols(std::vector<Protocol> components) { return Multiaddr(std::move(components)); }

std::string address_not_supported(const Multiaddr& addr) { return "Multiaddr is not supported: " + addr.to_string(); }

}  // namespace kelvarin_p2p::privacy_light
