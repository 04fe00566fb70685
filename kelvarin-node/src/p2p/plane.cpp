// The plane loop: the announce bus into gossip, received gossip into the node.
#include "kelvarin_node/p2p/plane.hpp"

#include <thread>

#include "kelvarin_core/preverify.hpp"
#include "kelvarin_core/utf8.hpp"

#include "kelvarin_node/coordinator/history_cache.hpp"
#include "kelvarin_node/p2p/held_txs.hpp"
#include "kelvarin_node/p2p/status.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/tls/tls_config.hpp"

namespace kelvarin_node::p2p {

namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using Clock = std::chrono::steady_clock;
namespace pn = kelvarin_p2p::node;

constexpr auto DRAIN_PERIOD = std::chrono::milliseconds(100);
constexpr auto STATUS_PERIOD = std::chrono::seconds(2);
constexpr auto HINT_GAP = std::chrono::seconds(1);
constexpr std::string_view STATUS_PATH = "/status";

// At most one sync hint runs, and one starts at most once a second.
struct HintGate {
    std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);
    std::optional<Clock::time_point> last_hint;
};

uint64_t clamp_height(i128 h) {
    if (h < 0) return 0;
    if (h > i128(UINT64_MAX)) return UINT64_MAX;
    return uint64_t(h);
}

size_t local_height(const node::SharedNode& node) {
    std::lock_guard lk(node->mu);
    const Json* blocks = node->node.chain.get("blocks");
    return blocks && blocks->is_list() ? blocks->as_list()->size() : 0;
}

void drain_bus(const pn::NodeHandle& handle, node::AnnounceBus& bus, SharedCounters& counters) {
    for (auto& a : bus.drain()) {
        if (a.kind == node::Announce::Kind::Tx) {
            const std::string text = a.tx.canonical();
            if (handle.publish_tx(kelvarin_p2p::Bytes(text.begin(), text.end()))) {
                std::lock_guard lk(counters.mu);
                ++counters.c.tx_announced;
            }
        } else {
            const uint64_t height = clamp_height(a.height);
            (void)handle.set_height(height);
            if (handle.publish_block(height, kelvarin_p2p::Bytes(a.hash.begin(), a.hash.end()))) {
                std::lock_guard lk(counters.mu);
                ++counters.c.block_announced;
            }
        }
    }
}

}  // namespace

std::optional<SharedCtx> build_ctx(const std::filesystem::path& home, const Json& network, std::string_view mode,
                                   uint64_t bootnodes_configured) {
    auto ctx = std::make_shared<PlaneCtx>();
    ctx->dir = home;
    const Json* count = network.get("validator_count");
    const Json* base = network.get("base_port");
    const Json* hosts = network.get("peer_hosts");
    const i128 validators = count && count->is_int() ? *count->as_int() : 0;
    const i128 base_port = base && base->is_int() ? *base->as_int() : 0;
    for (i128 i = 0; i < validators; ++i) {
        std::string host = "127.0.0.1";
        if (hosts && hosts->is_list() && size_t(i) < hosts->as_list()->size())
            if (const auto* h = (*hosts->as_list())[size_t(i)].as_str()) host = *h;
        const i128 port = ((base_port + i) % 65536 + 65536) % 65536;
        ctx->endpoints.emplace_back(host, uint16_t(port));
    }
    std::shared_ptr<const tls::ClientConfig> tls;
    if (const Json* t = network.get("transport"); t && *t == Json("mtls")) {
        auto cfg = tls::client_config(home);
        if (!cfg) return std::nullopt;
        tls = *cfg;
    }
    ctx->mode = std::string(mode);
    ctx->fail_closed = mode == MODE_PRIVACY;
    ctx->transports = ctx->fail_closed ? std::vector<std::string>{"relay"} : std::vector<std::string>{"quic", "tcp"};
    if (const Json* g = network.get("genesis_hash"); g && g->is_str()) ctx->genesis_hash = *g->as_str();
    ctx->client = std::make_shared<http::Client>(tls);
    ctx->bootnodes_configured = bootnodes_configured;
    return SharedCtx(ctx);
}

kelvarin_core::Result<void> run_plane(kelvarin_p2p::config::Config config, SharedCtx ctx, node::SharedNode node,
                                      std::shared_ptr<node::AnnounceBus> bus, bool seeding) {
    auto spawned = pn::spawn(std::move(config));
    if (!spawned) return std::unexpected(spawned.error());
    spawned->task.detach();
    const pn::NodeHandle handle = spawned->handle;
    SharedCounters counters;
    auto stop_seed = std::make_shared<std::atomic<bool>>(false);
    struct StopOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~StopOnExit() { *flag = true; }
    } stop_guard{stop_seed};
    if (seeding) {
        std::string name;
        {
            std::lock_guard lk(node->mu);
            name = kelvarin_core::utf8::lossy(node->node.home.filename().string());
        }
        if (name.empty()) name = "node";
        std::thread(seed_task, ctx->dir / SEED_DIR, name, handle, spawned->peer_id, stop_seed).detach();
    }
    HintGate gate;
    HeldTxs held;
    auto next_drain = Clock::now(), next_status = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= next_drain) {
            next_drain += DRAIN_PERIOD;
            drain_bus(handle, *bus, counters);
            if (held.size() > 0) {
                std::lock_guard lk(node->mu);
                held.retry(node->node, now);
            }
            continue;
        }
        if (now >= next_status) {
            next_status += STATUS_PERIOD;
            if (auto stats = handle.stats()) {
                Json status;
                {
                    std::lock_guard lk(counters.mu);
                    status = live_status(*ctx, *stats, counters.c);
                }
                write_status(ctx->dir, status);
            }
            continue;
        }
        auto ev = spawned->events->recv_until(std::min(next_drain, next_status));
        if (!ev) {
            if (spawned->events->closed()) return kelvarin_core::err(E_DRIVER_EXITED);
            continue;
        }
        // A transaction that reached us along the stem goes to the pool as a gossip copy would:
        // the node that fluffs it, or drops it as already seen, hears no gossip copy of it.
        if (auto* stem = std::get_if<pn::events::StemReceived>(&*ev)) {
            auto tx = sjson::parse_strict(kelvarin_p2p::as_text(stem->payload), sjson::NETWORK_LIMITS);
            if (!tx || !tx->is_object()) continue;
            std::lock_guard lk(node->mu);
            held.offer(node->node, *tx, Clock::now());
            continue;
        }
        auto* got = std::get_if<pn::events::GossipReceived>(&*ev);
        if (got == nullptr) continue;
        if (got->kind == 1) {
            {
                std::lock_guard lk(counters.mu);
                ++counters.c.block_received;
            }
            const auto t = Clock::now();
            if (local_height(node) < got->height && (!gate.last_hint || t - *gate.last_hint >= HINT_GAP) &&
                !gate.in_flight->exchange(true)) {
                gate.last_hint = t;
                std::thread([ctx, node, flag = gate.in_flight] {
                    run_sync_hint(ctx, node);
                    *flag = false;
                }).detach();
            }
        } else {
            {
                std::lock_guard lk(counters.mu);
                ++counters.c.tx_received;
            }
            auto tx = sjson::parse_strict(kelvarin_p2p::as_text(got->payload), sjson::NETWORK_LIMITS);
            if (!tx || !tx->is_object()) continue;
            std::lock_guard lk(node->mu);
            held.offer(node->node, *tx, Clock::now());
        }
    }
}

void run_sync_hint(const SharedCtx& ctx, const node::SharedNode& node) {
    if (ctx->genesis_hash.empty()) return;
    // The highest peer of our genesis, by its status; its blocks above our height are then read
    // in bounded pages and accepted one by one, so a node any distance behind catches up.
    std::optional<std::pair<std::string, uint16_t>> best;
    i128 best_height = i128(local_height(node));
    for (const auto& [host, port] : ctx->endpoints) {
        auto status = ctx->client->request(host, port, STATUS_PATH, std::nullopt);
        if (!status) continue;
        const Json* genesis = status->get("genesis_hash");
        const Json* height = status->get("height");
        if (!genesis || *genesis != Json(ctx->genesis_hash) || !height || !height->is_int()) continue;
        if (*height->as_int() <= best_height) continue;
        best_height = *height->as_int();
        best.emplace(host, port);
    }
    if (!best) return;
    auto get = [&](const std::string& path) { return ctx->client->request(best->first, best->second, path, std::nullopt); };
    // Each page is accepted as one run while the next one is read and its signatures checked
    // ahead; blocks the coordinator delivered meanwhile are passed over by the run.
    Json format;
    {
        std::lock_guard lk(node->mu);
        format = node::warm_format(node->node.chain);
    }
    (void)coordinator::stream_block_pages(
        get, coordinator::u128(local_height(node)), coordinator::u128(best_height),
        [&](List& page) -> kelvarin_core::Result<void> {
            std::lock_guard lk(node->mu);
            auto accepted = node->node.accept_run(page);
            if (!accepted) return std::unexpected(accepted.error());
            return {};
        },
        [&format](const List& page) { kelvarin_core::core::preverify_blocks(format, page); });
}

}  // namespace kelvarin_node::p2p
