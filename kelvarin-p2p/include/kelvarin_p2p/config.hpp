#pragma once
// The gossip plane's configuration: defaults, the ZAVELO_P2P* environment, the plane mode,
// the fail-closed checks of privacy mode and the QUIC dial-bind rule.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_p2p/identity.hpp"
#include "kelvarin_p2p/multiaddr.hpp"

namespace kelvarin_p2p::config {

inline constexpr std::string_view ENV_P2P = "ZAVELO_P2P";
inline constexpr std::string_view ENV_GENESIS = "ZAVELO_P2P_GENESIS";
inline constexpr std::string_view ENV_LISTEN = "ZAVELO_P2P_LISTEN";
inline constexpr std::string_view ENV_BOOTNODES = "ZAVELO_P2P_BOOTNODES";
inline constexpr std::string_view ENV_MODE = "ZAVELO_P2P_MODE";
inline constexpr std::string_view ENV_HEIGHT = "ZAVELO_P2P_HEIGHT";
inline constexpr std::string_view ENV_DANDELION = "ZAVELO_P2P_DANDELION";

// The plane mode: Highspeed (0) with direct transports, Privacy (1) relay-only.
struct Mode {
    enum Value : uint8_t { Highspeed = 0, Privacy = 1 };
    Value value = Highspeed;
    constexpr Mode() = default;
    constexpr Mode(Value v) : value(v) {}
    constexpr bool operator==(const Mode&) const = default;
    static Result<Mode> parse(std::string_view value);
};

struct DialBind {
    std::optional<std::string> v4;
    std::optional<std::string> v6;
    bool operator==(const DialBind&) const = default;
};

struct Config {
    std::optional<Keypair> keypair;
    std::vector<Multiaddr> listen;
    std::vector<Multiaddr> bootnodes;
    std::array<uint8_t, 32> genesis{};
    uint64_t start_height = 0;
    uint64_t height_window = 4096;
    double refill_per_sec = 20.0;
    uint32_t burst = 100;
    uint64_t max_transmit_bytes = 2621440;
    uint64_t heartbeat_ms = 1000;
    uint64_t max_peers = 50;
    uint64_t redial_base_secs = 5;
    double fluff_probability = 0.15;
    uint64_t epoch_secs = 600;
    uint64_t embargo_min_ms = 30000;
    uint64_t embargo_max_ms = 60000;
    uint32_t ban_strikes = 5;
    Mode mode = Mode::Highspeed;
    std::optional<bool> dandelion;

    static Config defaults();
    // None when the plane is switched off.
    static Result<std::optional<Config>> from_env();
    Result<void> validate_privacy() const;
    bool dandelion_enabled() const { return dandelion.value_or(mode == Mode::Privacy); }
};

// (peer id, address without it) when the last component is /p2p/<id>.
std::optional<std::pair<PeerId, Multiaddr>> split_bootnode(const Multiaddr& addr);
Result<std::vector<Multiaddr>> parse_multiaddrs(std::string_view name, std::string_view value);
DialBind quic_dial_bind(const std::vector<Multiaddr>& listen);

// The value in double quotes, escaped as a debug string.
std::string debug_quoted(std::string_view v);
std::string trim(std::string_view v);
std::string lower_ascii(std::string_view v);

}  // namespace kelvarin_p2p::config
