// `sync`: brings one validator forward to another validator's chain of the same genesis.
#include <string>

#include "kelvarin_node/commands.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"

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
    // Both at the genesis: nothing to post, but the heads must still agree.
    if (have == 0 && want == 0 && coordinator::get_str(*source, "latest_hash").value_or("") != target_tip)
        return fail(coordinator::E_DIVERGENCE);
    auto posted = coordinator::bring_forward(c->peer, *from, *to, coordinator::u128(have), target_tip,
                                             coordinator::u128(want), target_genesis, std::nullopt);
    if (!posted) return fail(posted.error().message);
    Json reply = *posted ? std::move(**posted) : std::move(*status);
    print_json(reply);
    return 0;
}

}  // namespace kelvarin_node
