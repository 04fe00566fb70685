// `sync`: brings one validator forward to another validator's chain of the same genesis.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kelvarin_node/commands.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/coordinator/history_cache.hpp"

namespace kelvarin_node {

namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

constexpr std::string_view O_FROM_PORT = "from-port";
constexpr std::string_view O_TO_PORT = "to-port";
constexpr std::string_view E_FROM_PORT = "--from-port is required";
constexpr std::string_view E_TO_PORT = "--to-port is required";
constexpr std::string_view E_DIFFERENT_GENESIS = "different trusted genesis";
constexpr std::string_view E_ROLLBACK = "rollback forbidden";
constexpr std::string_view E_DIVERGENCE = "committed history divergence";
constexpr std::string_view STATUS_PATH = "/status";

std::optional<uint16_t> port_option(const Flags& options, std::string_view name) {
    auto text = flag_value(options, name);
    if (!text) return std::nullopt;
    auto v = parse_unsigned_option(*text, UINT16_MAX);
    if (!v) return std::nullopt;
    return uint16_t(*v);
}

int fail(std::string_view message) {
    print_error(message);
    return 1;
}

i128 height_of(const Json& status) {
    const Json* h = status.get("height");
    return h && h->is_int() && *h->as_int() > 0 ? *h->as_int() : 0;
}

}  // namespace

// The source's certified blocks above the target's height are read in bounded pages and posted to
// the target's `/commit` one by one, in order; the target re-executes each block against its own
// head, so a gap of any length closes without any answer or body growing with the chain.
int cmd_sync(const Flags& options) {
    const std::filesystem::path home = Args{{}, options}.home();
    const auto from = port_option(options, O_FROM_PORT);
    if (!from) return fail(E_FROM_PORT);
    const auto to = port_option(options, O_TO_PORT);
    if (!to) return fail(E_TO_PORT);
    auto c = coordinator::Coordinator::open(home);
    if (!c) return fail(c.error().message);

    auto source = c->peer.get_json(*from, STATUS_PATH);
    if (!source) return fail(source.error().message);
    auto status = c->peer.get_json(*to, STATUS_PATH);
    if (!status) return fail(status.error().message);
    const std::string target_genesis = coordinator::get_str(*status, "genesis_hash").value_or("");
    if (coordinator::get_str(*source, "genesis_hash").value_or("") != target_genesis) return fail(E_DIFFERENT_GENESIS);

    const i128 have = height_of(*status);
    const i128 want = height_of(*source);
    if (want < have) return fail(E_ROLLBACK);
    const std::string target_tip = coordinator::get_str(*status, "latest_hash").value_or("");
    auto get = [&](const std::string& path) { return c->peer.get_json(*from, path); };
    // The target's head must be a block of the source's chain (or both at the genesis).
    if (have == 0) {
        if (want == 0 && coordinator::get_str(*source, "latest_hash").value_or("") != target_tip)
            return fail(E_DIVERGENCE);
    } else {
        std::optional<std::string> found;
        auto looked = coordinator::walk_block_pages(get, coordinator::u128(have - 1), coordinator::u128(have),
                                                    [&](const Json& block) -> kelvarin_core::Result<void> {
                                                        found = coordinator::get_str(block, "hash");
                                                        return {};
                                                    });
        if (!looked) return fail(looked.error().message);
        if (found.value_or("") != target_tip) return fail(E_DIVERGENCE);
    }

    Json reply = std::move(*status);
    // The /commit bodies of a page are written on the reading thread, while the target works on
    // the page before, and taken here in page order.
    const Json genesis_value(target_genesis);
    std::mutex bodies_mu;
    std::deque<std::vector<std::string>> bodies;
    auto prepare = [&](const List& page) {
        std::vector<std::string> texts;
        texts.reserve(page.size());
        for (const Json& block : page) {
            auto text = kelvarin_core::json::canonical_object_parts(
                {{"block", kelvarin_core::json::CanonPart::value(block)},
                 {"genesis_hash", kelvarin_core::json::CanonPart::value(genesis_value)}});
            texts.push_back(text.value_or(""));
        }
        std::lock_guard lock(bodies_mu);
        bodies.push_back(std::move(texts));
    };
    auto post_page = [&](List&) -> kelvarin_core::Result<void> {
        std::vector<std::string> texts;
        {
            std::lock_guard lock(bodies_mu);
            texts = std::move(bodies.front());
            bodies.pop_front();
        }
        for (const std::string& text : texts) {
            auto r = c->peer.post_bytes(*to, coordinator::COMMIT_PATH, text);
            if (!r) return std::unexpected(r.error());
            reply = std::move(*r);
        }
        return {};
    };
    auto walked = coordinator::stream_block_pages(get, coordinator::u128(have), coordinator::u128(want), post_page,
                                                  prepare);
    if (!walked) return fail(walked.error().message);
    print_json(reply);
    return 0;
}

}  // namespace kelvarin_node
