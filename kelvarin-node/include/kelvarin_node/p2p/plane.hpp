#pragma once
// The node's side of the gossip plane: the shared context of a started plane, the loop that
// bridges the driver and the node (announce bus into gossip, received transactions into the
// pool, block announcements into sync hints), the sync hint and the local seed task.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_p2p/config.hpp"
#include "kelvarin_p2p/node.hpp"

namespace kelvarin_node::p2p {

inline constexpr std::string_view MODE_PRIVACY = "privacy";
inline constexpr std::string_view MODE_HIGHSPEED = "highspeed";
inline constexpr std::string_view SEED_DIR = "p2p-seeds";
inline constexpr std::string_view SEED_SUFFIX = ".addr";
inline constexpr std::string_view E_DRIVER_EXITED = "p2p driver exited";

struct PlaneCtx {
    std::filesystem::path dir;
    std::string mode;
    std::vector<std::string> transports;
    std::vector<std::pair<std::string, uint16_t>> endpoints;
    std::string genesis_hash;
    std::shared_ptr<http::Client> client;
    uint64_t bootnodes_configured = 0;
    bool fail_closed = false;
};
using SharedCtx = std::shared_ptr<const PlaneCtx>;

struct Counters {
    uint64_t tx_announced = 0;
    uint64_t block_announced = 0;
    uint64_t tx_received = 0;
    uint64_t block_received = 0;
};
struct SharedCounters {
    std::mutex mu;
    Counters c;
};

// None when the mutual-TLS client configuration cannot be built.
std::optional<SharedCtx> build_ctx(const std::filesystem::path& home, const kelvarin_core::json::Json& network,
                                   std::string_view mode, uint64_t bootnodes_configured);

// Returns only with an error: the driver's start error, or "p2p driver exited".
kelvarin_core::Result<void> run_plane(kelvarin_p2p::config::Config config, SharedCtx ctx, node::SharedNode node,
                                      std::shared_ptr<node::AnnounceBus> bus, bool seeding);

// Asks every validator for /chain and offers the longest chain of the trusted genesis to the node.
void run_sync_hint(const SharedCtx& ctx, const node::SharedNode& node);

// Publishes this node's TCP address into the seed directory and dials the others, every second,
// until `stop` is set.
void seed_task(std::filesystem::path seed_dir, std::string name, kelvarin_p2p::node::NodeHandle handle,
               kelvarin_p2p::PeerId local, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace kelvarin_node::p2p
