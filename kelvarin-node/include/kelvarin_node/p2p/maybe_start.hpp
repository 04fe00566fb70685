#pragma once
// The node's one entry to its gossip plane: decides whether the plane runs, checks that it
// serves the node's own chain, and starts it on its own thread. It never fails the node: every
// problem is one line on standard error and a down or off p2p_status.json.
#include <filesystem>
#include <memory>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::p2p {

inline constexpr std::string_view kPlaneDownPrefix = "kelvarin-node: p2p plane down: ";
inline constexpr std::string_view E_NODE_GENESIS = "node genesis hash is not 32-byte hex";
inline constexpr std::string_view E_GENESIS_MISMATCH =
    "ZAVELO_P2P_GENESIS does not match the node genesis; plane stays down (fail-closed)";
inline constexpr std::string_view PLANE_THREAD_NAME = "zavelo-p2p-plane";

// `home` is the network home (where p2p_status.json lives), `network` its network.json.
void maybe_start(const std::filesystem::path& home, const kelvarin_core::json::Json& network, node::SharedNode node,
                 std::shared_ptr<node::AnnounceBus> bus);

}  // namespace kelvarin_node::p2p
