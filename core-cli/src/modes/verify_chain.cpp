// verify-chain: loads a stored chain and replays it from its genesis.
#include "../modes.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/store.hpp"

namespace kelvarin_core_cli::modes {
namespace {

namespace core = kelvarin_core::core;
namespace store = kelvarin_core::store;
using kelvarin_core::json::digest;
using kelvarin_core::json::List;

inline constexpr std::string_view K_BLOCKS = "blocks";
inline constexpr std::string_view K_FINAL_STATE_DIGEST = "final_state_digest";
inline constexpr std::string_view K_OK = "ok";
inline constexpr std::string_view K_STATE_ROOTS = "state_roots";

// Position of the option among the arguments, or none.
std::optional<size_t> find_option(const Args& args, std::string_view option) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == option) return i;
    return std::nullopt;
}

// A document's state root text, empty when missing or not text.
Json root_of(const Json* doc) {
    const Json* root = doc ? doc->get(core::G_STATE_ROOT) : nullptr;
    return Json(root && root->is_str() ? *root->as_str() : std::string());
}

Result<Json> load(const Args& args) {
    // --home wins over --chain, even when it lacks its path.
    if (auto at = find_option(args, OPT_HOME)) {
        if (*at + 1 == args.size()) return kelvarin_core::err(E_HOME_NEEDS_PATH);
        return store::load_chain_dir(args[*at + 1]);
    }
    if (auto at = find_option(args, OPT_CHAIN)) {
        if (*at + 1 == args.size()) return kelvarin_core::err(E_CHAIN_NEEDS_PATH);
        return store::load_chain_file(args[*at + 1]);
    }
    // Otherwise the chain document itself is the request, so `genesis | verify-chain` works.
    return read_input(args);
}

}  // namespace

Result<Json> verify_chain(const Args& args) {
    auto chain = load(args);
    if (!chain) return kelvarin_core::err(chain.error());

    const Json* blocks_member = chain->get(core::C_BLOCKS);
    const List* blocks = blocks_member ? blocks_member->as_list() : nullptr;
    List roots{root_of(chain->get(core::C_GENESIS))};
    if (blocks)
        for (const Json& block : *blocks) roots.push_back(root_of(&block));

    auto verified = core::verify_chain(*chain);
    if (!verified) return kelvarin_core::err(verified.error());

    const Json* state = chain->get(core::C_STATE);
    return obj({{K_BLOCKS, Json(static_cast<unsigned long long>(blocks ? blocks->size() : 0))},
                {K_FINAL_STATE_DIGEST, Json(digest(state ? *state : Json()))},
                {K_OK, Json(true)},
                {K_STATE_ROOTS, Json(std::move(roots))}});
}

}  // namespace kelvarin_core_cli::modes
