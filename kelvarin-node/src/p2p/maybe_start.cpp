#include "kelvarin_node/p2p/maybe_start.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_node/p2p/plane.hpp"
#include "kelvarin_node/p2p/status.hpp"

namespace kelvarin_node::p2p {

namespace {

using kelvarin_core::json::Json;
namespace cfg = kelvarin_p2p::config;

void say(std::string_view prefix, std::string_view text) {
    std::fprintf(stderr, "%.*s%.*s\n", int(prefix.size()), prefix.data(), int(text.size()), text.data());
}

void plane_down(const SharedCtx& ctx, std::string_view reason) {
    say(kPlaneDownPrefix, reason);
    write_status(ctx->dir, down_status(*ctx));
}

// The mode label for a configuration that could not be read: the raw variable's prefix decides.
std::string fallback_label() {
    const char* raw = std::getenv(std::string(cfg::ENV_MODE).c_str());
    if (raw == nullptr || !kelvarin_core::utf8::valid(raw)) return std::string(MODE_HIGHSPEED);
    return cfg::lower_ascii(raw).starts_with("privacy") ? std::string(MODE_PRIVACY) : std::string(MODE_HIGHSPEED);
}

}  // namespace

void maybe_start(const std::filesystem::path& home, const Json& network, node::SharedNode node,
                 std::shared_ptr<node::AnnounceBus> bus) {
    const std::string fallback = fallback_label();
    auto read = cfg::Config::from_env();
    if (read && !read->has_value()) {
        write_status(home, off_status());
        return;
    }
    if (!read) {
        auto ctx = build_ctx(home, network, fallback, 0);
        if (!ctx) {
            write_status(home, off_status());
            return;
        }
        plane_down(*ctx, read.error().message);
        return;
    }
    cfg::Config config = std::move(**read);
    const std::string label(config.mode == cfg::Mode::Privacy ? MODE_PRIVACY : MODE_HIGHSPEED);
    auto built = build_ctx(home, network, label, config.bootnodes.size());
    if (!built) {
        write_status(home, off_status());
        return;
    }
    const SharedCtx ctx = *built;

    std::string genesis_text;
    size_t blocks = 0;
    {
        std::lock_guard lk(node->mu);
        const Json* g = node->node.chain.get("genesis");
        const Json* h = g ? g->get("hash") : nullptr;
        if (h && h->is_str()) genesis_text = *h->as_str();
        const Json* b = node->node.chain.get("blocks");
        blocks = b && b->is_list() ? b->as_list()->size() : 0;
    }
    auto genesis = kelvarin_core::hex::decode(genesis_text);
    if (!genesis || genesis->size() != 32) return plane_down(ctx, E_NODE_GENESIS);
    if (std::getenv(std::string(cfg::ENV_GENESIS).c_str()) != nullptr) {
        if (!std::equal(genesis->begin(), genesis->end(), config.genesis.begin()))
            return plane_down(ctx, E_GENESIS_MISMATCH);
    } else {
        std::copy(genesis->begin(), genesis->end(), config.genesis.begin());
    }
    config.start_height = blocks;
    if (config.mode == cfg::Mode::Privacy && std::getenv(std::string(cfg::ENV_LISTEN).c_str()) == nullptr)
        config.listen.clear();
    const bool seeding = config.mode == cfg::Mode::Highspeed && config.bootnodes.empty();

    try {
        std::thread t([config = std::move(config), ctx, node, bus, seeding]() mutable {
            // The thread name is cut to the 15 characters the kernel keeps.
            pthread_setname_np(pthread_self(), std::string(PLANE_THREAD_NAME.substr(0, 15)).c_str());
            auto r = run_plane(std::move(config), ctx, node, bus, seeding);
            if (!r) plane_down(ctx, r.error().message);
        });
        t.detach();
    } catch (const std::system_error& e) {
        say("kelvarin-node: cannot spawn p2p thread: ", e.what());
        write_status(ctx->dir, down_status(*ctx));
        return;
    }
    say("kelvarin-node: p2p plane starting (mode ", label + ")");
}

}  // namespace kelvarin_node::p2p
