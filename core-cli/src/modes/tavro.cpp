// tavro-call and tavro-verify: one contract call on the VM, and the static program verifier.
#include "../modes.hpp"
#include "../request.hpp"
#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"

namespace kelvarin_core_cli::modes {
namespace {

namespace contract = kelvarin_core::contract;
using kelvarin_core::json::List;

inline constexpr std::string_view K_CONTRACTS = "contracts";
inline constexpr std::string_view K_ADDRESS = "address";
inline constexpr std::string_view K_FUNCTION = "function";
inline constexpr std::string_view K_ARGS = "args";
inline constexpr std::string_view K_CALLER = "caller";
inline constexpr std::string_view K_BLOCK_HEIGHT = "block_height";
inline constexpr std::string_view K_GAS_LIMIT = "gas_limit";
inline constexpr std::string_view K_EVENTS = "events";
inline constexpr std::string_view K_GAS_USED = "gas_used";
inline constexpr std::string_view K_OK = "ok";
inline constexpr std::string_view K_RETURN_VALUE = "return_value";

// The height a call sees when the request gives none that is an integer.
inline constexpr kelvarin_core::json::i128 NO_HEIGHT = -1;

}  // namespace

Result<Json> tavro_call(const Args& args) {
    auto req = read_input(args);
    if (!req) return kelvarin_core::err(req.error());
    if (!req->key_set_eq({K_CONTRACTS, K_ADDRESS, K_FUNCTION, K_ARGS, K_CALLER, K_BLOCK_HEIGHT, K_GAS_LIMIT}))
        return kelvarin_core::err(E_TAVRO_CALL_FIELDS);
    // The resource-send instruction is always on here.
    auto outcome = contract::execute_atomic_call(
        *req->get(K_CONTRACTS), request::text(*req, K_ADDRESS), request::text(*req, K_FUNCTION), *req->get(K_ARGS),
        request::text(*req, K_CALLER), request::integer(*req, K_BLOCK_HEIGHT, NO_HEIGHT), *req->get(K_GAS_LIMIT),
        true);
    if (!outcome) return kelvarin_core::err(outcome.error());
    return obj({{K_CONTRACTS, std::move(outcome->contracts)},
                {K_EVENTS, Json(List(outcome->events.begin(), outcome->events.end()))},
                {K_GAS_USED, Json(outcome->gas_used)},
                {K_OK, Json(true)},
                {K_RETURN_VALUE, std::move(outcome->return_value)}});
}

Result<Json> tavro_verify(const Args& args) {
    auto program = read_input(args);
    if (!program) return kelvarin_core::err(program.error());
    auto verified = kelvarin_core::tavro::verify_program(*program);
    if (!verified) return kelvarin_core::err(verified.error());
    return obj({{K_OK, Json(true)}});
}

}  // namespace kelvarin_core_cli::modes
