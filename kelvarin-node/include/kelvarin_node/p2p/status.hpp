#pragma once
// The gossip plane's status file p2p_status.json in the network home.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/node.hpp"

namespace kelvarin_node::p2p {

inline constexpr std::string_view kStatusFile = "p2p_status.json";
inline constexpr std::string_view kStatusTmpPrefix = ".p2p_status.json.tmp-";
inline constexpr std::string_view kModeOff = "off";

// A new map with "enabled", "mode", "fail_closed" and "transports".
kelvarin_core::json::Object base_status(bool enabled, std::string_view mode, bool fail_closed,
                                        const std::vector<std::string>& transports);
// Adds "tor_state", "updated_at" and "source".
kelvarin_core::json::Json finish_status(kelvarin_core::json::Object map);
// The form written when the plane does not run by configuration.
kelvarin_core::json::Json off_status();
struct PlaneCtx;
struct Counters;
// The form of a plane that was meant to run and does not.
kelvarin_core::json::Json down_status(const PlaneCtx& ctx);
// The form of a running plane, from the driver's statistics and the bridge's counters.
kelvarin_core::json::Json live_status(const PlaneCtx& ctx, const kelvarin_p2p::node::Stats& stats, const Counters& counters);
// Writes the canonical text through a temporary file and a rename; never fails.
void write_status(const std::filesystem::path& dir, const kelvarin_core::json::Json& status);
// UTC time as YYYY-MM-DDTHH:MM:SSZ for whole seconds since the epoch (negative counts as 0).
std::string utc_timestamp(int64_t unix_seconds);

}  // namespace kelvarin_node::p2p
