// genesis, propose and commit.
#include "../modes.hpp"
#include "../request.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/proposal.hpp"

namespace kelvarin_core_cli::modes {
namespace {

namespace core = kelvarin_core::core;
using kelvarin_core::json::digest;

inline constexpr std::string_view K_INITIAL_ADDRESS = "initial_address";
inline constexpr std::string_view K_VALIDATORS = "validators";
inline constexpr std::string_view K_SUPPLY = "supply";
inline constexpr std::string_view K_NATIVE_SYMBOL = "native_symbol";
inline constexpr std::string_view K_TX_FORMAT = "tx_format";
inline constexpr std::string_view K_EVM_MODE = "evm_mode";
inline constexpr std::string_view K_TAVRO_RESOURCES = "tavro_resources";
inline constexpr std::string_view K_ECDSA_MODE = "ecdsa_mode";
inline constexpr std::string_view K_CHAIN = "chain";
inline constexpr std::string_view K_TXS = "txs";
inline constexpr std::string_view K_BLOCK = "block";
inline constexpr std::string_view K_HEADER = "header";
inline constexpr std::string_view K_OK = "ok";
inline constexpr std::string_view K_STATE_DIGEST = "state_digest";

// The digest of a member, null when it is missing.
std::string member_digest(const Json& doc, std::string_view key) {
    const Json* v = doc.get(key);
    return digest(v ? *v : Json());
}

}  // namespace

Result<Json> genesis(const Args& args) {
    auto req = read_input(args);
    if (!req) return kelvarin_core::err(req.error());
    const auto validators = request::list(*req, K_VALIDATORS);
    const auto symbol = request::text_opt(*req, K_NATIVE_SYMBOL);
    const auto tx_format = request::text_opt(*req, K_TX_FORMAT);
    const auto evm_mode = request::text_opt(*req, K_EVM_MODE);
    const auto tavro_resources = request::text_opt(*req, K_TAVRO_RESOURCES);
    const auto ecdsa_mode = request::text_opt(*req, K_ECDSA_MODE);
    // The chain carries its trusted origin, as a node's does, so that verify-chain accepts it.
    return core::make_genesis_with_origin(request::text(*req, K_INITIAL_ADDRESS),
                                          std::vector<Json>(validators.begin(), validators.end()),
                                          request::integer(*req, K_SUPPLY, 0),
                                          core::GenesisSettings{symbol, tx_format, evm_mode, tavro_resources, ecdsa_mode});
}

Result<Json> propose(const Args& args) {
    auto req = read_input(args);
    if (!req) return kelvarin_core::err(req.error());
    auto proposed = core::proposal(request::value(*req, K_CHAIN), request::list(*req, K_TXS));
    if (!proposed) return kelvarin_core::err(proposed.error());
    return obj({{K_HEADER, std::move(proposed->block)},
                {K_OK, Json(true)},
                {K_STATE_DIGEST, Json(digest(proposed->post_state))}});
}

Result<Json> commit(const Args& args) {
    auto req = read_input(args);
    if (!req) return kelvarin_core::err(req.error());
    Json chain = request::value(*req, K_CHAIN);
    auto done = core::commit(chain, request::value(*req, K_BLOCK));
    if (!done) return kelvarin_core::err(done.error());
    return obj({{K_OK, Json(true)}, {K_STATE_DIGEST, Json(member_digest(chain, core::C_STATE))}});
}

}  // namespace kelvarin_core_cli::modes
