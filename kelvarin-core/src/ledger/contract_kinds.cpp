// Contract deployment and contract calls, by the owner or by its AI agent.
#include "ledger/contract_kinds.hpp"

#include "kelvarin_core/capability.hpp"
#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/tavro/invariants.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"
#include "kelvarin_core/tavro_effects.hpp"
#include "kelvarin_core/tx.hpp"

namespace kelvarin_core::core {

namespace {

constexpr std::string_view E_DEPLOY_PAYLOAD = "invalid TAVRO deployment payload";
constexpr std::string_view E_INVALID_CONTRACT = "invalid TAVRO contract: ";
constexpr std::string_view E_DEPLOY_PQ = "TAVRO v4 contract deployment requires activated PQ signature";
constexpr std::string_view E_COLLISION = "contract address collision";
constexpr std::string_view E_NEEDS_ASSET_POLICY = "resource send contract requires a signed asset policy";
constexpr std::string_view E_INITIAL_INVARIANT = "TAVRO initial invariant failed: ";
constexpr std::string_view E_CALL_PAYLOAD = "invalid TAVRO call payload";
constexpr std::string_view E_UNKNOWN_CONTRACT = "unknown TAVRO contract";
constexpr std::string_view E_AGENT_KEY = "AI agent key not authorized";
constexpr std::string_view E_AGENT_EXPIRED = "AI agent delegation expired";
constexpr std::string_view E_CALLS_DISABLED = "AI contract calls not enabled";
constexpr std::string_view E_CALL_PQ = "TAVRO v4 contract call requires activated PQ signature";
constexpr std::string_view E_REVERTED = "TAVRO call reverted: ";

constexpr std::string_view D_PROGRAM = "program";
constexpr std::string_view D_ASSET_POLICY = "asset_policy";
constexpr std::string_view C_FUNCTION = "function";
constexpr std::string_view C_ARGS = "args";
constexpr std::string_view C_GAS_LIMIT = "gas_limit";
constexpr std::string_view PROGRAM_STATE = "state";
constexpr std::string_view PROGRAM_FUNCTIONS = "functions";
constexpr std::string_view FIELD_INITIAL = "initial";
constexpr std::string_view FUNCTION_CODE = "code";
constexpr std::string_view G_EXPIRES = "expires_height";
// Members of `last_call`.
constexpr std::string_view L_CALLER = "caller";
constexpr std::string_view L_DELEGATED_OWNER = "delegated_owner";
constexpr std::string_view L_BLOCK_HEIGHT = "block_height";
constexpr std::string_view L_GAS_USED = "gas_used";
constexpr std::string_view L_RETURN_VALUE = "return_value";
constexpr std::string_view L_EVENTS = "events";

std::unexpected<Reject> prefixed(std::string_view prefix, const Reject& cause) {
    return err(std::string(prefix) + cause.message);
}

bool requires_pq(const Json& program, std::string_view algorithm) {
    auto required = tavro::required_algorithm(program);
    return required && *required == tavro::PQ_ALGORITHM && algorithm != tavro::PQ_ALGORITHM;
}

bool sends_resources(const Json& program) {
    const Json* functions = program.get(PROGRAM_FUNCTIONS);
    if (!functions || !functions->is_object()) return false;
    static const Json NONE;
    for (const auto& [_, fn] : *functions->as_object()) {
        const Json* code = fn.is_object() ? fn.get(FUNCTION_CODE) : nullptr;
        if (tavro::contains_resource_send(code ? *code : NONE)) return true;
    }
    return false;
}

// Each state field's `initial` value, null where the declaration has none.
Json initial_storage(const Json& program) {
    Json storage = Json::object();
    const Json* layout = program.get(PROGRAM_STATE);
    if (!layout || !layout->is_object()) return storage;
    for (const auto& [field, decl] : *layout->as_object()) {
        const Json* initial = decl.is_object() ? decl.get(FIELD_INITIAL) : nullptr;
        storage.set(field, initial ? *initial : Json());
    }
    return storage;
}

const Json* map_entry(const Json& state, std::string_view map, std::string_view key) {
    const Json* m = state.get(map);
    return m && m->is_object() ? m->get(key) : nullptr;
}

// The delegated call's grant, expiry and scope, all before anything runs.
Result<void> authorise_agent_call(const Json& state, const Json& contracts, i128 height, std::string_view sender,
                                  std::string_view recipient, std::string_view algorithm,
                                  std::string_view public_key, std::string_view function, const Json& gas_limit) {
    const Json* grant = map_entry(state, K_AGENTS, sender);
    const Json* ga = grant ? grant->get(AUTH_ALGORITHM) : nullptr;
    const Json* gk = grant ? grant->get(AUTH_PUBLIC_KEY) : nullptr;
    if (!ga || !ga->is_str() || *ga->as_str() != algorithm || !gk || !gk->is_str() || *gk->as_str() != public_key)
        return err(E_AGENT_KEY);
    if (int_member(*grant, G_EXPIRES) < height) return err(E_AGENT_EXPIRED);
    auto scope = capability::AgentCallScope::from_grant(*grant);
    if (!scope) return err(scope.error());
    if (!*scope) return err(E_CALLS_DISABLED);
    static const Json ZERO(0);
    const Json* used = grant->get(capability::G_CALLS_USED);
    if (auto r = (*scope)->authorize(recipient, function, gas_limit, used ? *used : ZERO); !r) return r;
    return (*scope)->authorize_call_graph(contracts, recipient, function);
}

}  // namespace

Result<void> apply_deploy_contract(Json& state, const Json& tx, std::string_view sender, std::string_view algorithm,
                                   const Json& payload, bool send_enabled) {
    if (!payload.key_set_eq({D_PROGRAM}) && !(send_enabled && payload.key_set_eq({D_PROGRAM, D_ASSET_POLICY})))
        return err(E_DEPLOY_PAYLOAD);
    const Json& program = *payload.get(D_PROGRAM);
    if (auto v = tavro::verify_program_once(program); !v) return prefixed(E_INVALID_CONTRACT, v.error());
    if (requires_pq(program, algorithm)) return err(E_DEPLOY_PQ);
    const Json* nonce = tx.get(TX_NONCE);
    auto address = tavro::derived_address(sender, nonce && nonce->is_int() ? *nonce->as_int() : 0);
    if (!address) return prefixed(E_INVALID_CONTRACT, address.error());
    if (map_entry(state, K_CONTRACTS, *address) || map_entry(state, K_BALANCES, *address)) return err(E_COLLISION);

    const Json* asset_policy = payload.get(D_ASSET_POLICY);
    if (send_enabled) {
        if (!asset_policy && sends_resources(program)) return err(E_NEEDS_ASSET_POLICY);
        if (asset_policy)
            if (auto r = contract::validate_asset_policy(*asset_policy, program, *address); !r) return r;
    }
    Json storage = initial_storage(program);
    if (auto r = tavro::check_invariants(program, storage); !r) return prefixed(E_INITIAL_INVARIANT, r.error());

    Json record = Json::object();
    record.set(std::string(contract::R_OWNER), std::string(sender));
    if (asset_policy) record.set(std::string(contract::R_ASSET_POLICY), *asset_policy);
    record.set(std::string(contract::R_PROGRAM), program);
    record.set(std::string(contract::R_STORAGE), std::move(storage));
    set_in_map(state, K_CONTRACTS, *address, std::move(record));
    return {};
}

Result<void> apply_contract_call(Json& state, i128 height, std::string_view sender, std::string_view recipient,
                                 std::string_view signer_address, std::string_view algorithm,
                                 std::string_view public_key, const Json& payload, bool send_enabled, bool by_agent) {
    if (!payload.key_set_eq({C_FUNCTION, C_ARGS, C_GAS_LIMIT})) return err(E_CALL_PAYLOAD);
    const Json* record = map_entry(state, K_CONTRACTS, recipient);
    if (!record) return err(E_UNKNOWN_CONTRACT);
    const Json& contracts = *state.get(K_CONTRACTS);
    const Json& function_value = *payload.get(C_FUNCTION);
    const std::string function = text_of(payload, C_FUNCTION);
    const Json& gas_limit = *payload.get(C_GAS_LIMIT);
    if (by_agent)
        if (auto r = authorise_agent_call(state, contracts, height, sender, recipient, algorithm, public_key, function,
                                          gas_limit);
            !r)
            return r;
    static const Json NONE;
    const Json* program = record->is_object() ? record->get(contract::R_PROGRAM) : nullptr;
    if (!program) program = &NONE;
    if (requires_pq(*program, algorithm)) return err(E_CALL_PQ);
    const std::string caller(by_agent ? signer_address : sender);
    const i128 version = tavro::program_version(*program);

    auto outcome = contract::execute_call_writes(contracts, recipient, function, *payload.get(C_ARGS), caller, height,
                                                 gas_limit, send_enabled);
    if (!outcome) return prefixed(E_REVERTED, outcome.error());

    // The VM accepted the call: from here on everything lands.
    Json last_call = Json::object();
    if (version >= 2 && version <= 5) {
        last_call.set(std::string(C_FUNCTION), function_value);
        last_call.set(std::string(L_CALLER), caller);
        last_call.set(std::string(L_DELEGATED_OWNER), by_agent ? Json(std::string(sender)) : Json());
        last_call.set(std::string(L_BLOCK_HEIGHT), height);
        last_call.set(std::string(L_GAS_USED), outcome->gas_used);
        last_call.set(std::string(L_RETURN_VALUE), outcome->return_value);
        last_call.set(std::string(L_EVENTS), Json(outcome->events));
    }
    Json& registry = *state.get_mut(K_CONTRACTS);
    contract::apply_writes(registry, std::move(outcome->writes));
    if (by_agent) {
        Json* grant = state.get_mut(K_AGENTS) ? state.get_mut(K_AGENTS)->get_mut(sender) : nullptr;
        if (grant && grant->is_object()) {
            const Json* used = grant->get(capability::G_CALLS_USED);
            grant->set(std::string(capability::G_CALLS_USED), used && used->is_int() ? *used->as_int() + 1 : i128(1));
        }
    }
    if (version >= 2 && version <= 5)
        if (Json* target = registry.get_mut(recipient); target && target->is_object())
            target->set(std::string(contract::R_LAST_CALL), std::move(last_call));
    return {};
}

}  // namespace kelvarin_core::core
