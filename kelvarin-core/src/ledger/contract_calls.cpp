// Contract calls from the ledger's side: the call request, the VM's answer and its writes, and
// the asset policy of a deployment.
#include <algorithm>
#include <atomic>
#include <set>

#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"
#include "kelvarin_core/tavro_address.hpp"

namespace kelvarin_core::contract {

namespace {

std::atomic<CallEngine> registered_engine{nullptr};

// Request and answer members.
constexpr std::string_view Q_ADDRESS = "address";
constexpr std::string_view Q_FUNCTION = "function";
constexpr std::string_view Q_ARGS = "args";
constexpr std::string_view Q_CALLER = "caller";
constexpr std::string_view Q_BLOCK_HEIGHT = "block_height";
constexpr std::string_view Q_GAS_LIMIT = "gas_limit";
constexpr std::string_view A_WRITES = "writes";
constexpr std::string_view A_GAS_USED = "gas_used";
constexpr std::string_view A_RETURN_VALUE = "return_value";
constexpr std::string_view A_EVENTS = "events";
// Asset policy and program members.
constexpr std::string_view P_ASSET = "asset";
constexpr std::string_view P_ACCEPT_FROM = "accept_from";
constexpr std::string_view PROGRAM_STATE = "state";
constexpr std::string_view STATE_TYPE = "type";
constexpr std::string_view TYPE_RESOURCE = "resource";
constexpr size_t MAX_ACCEPT_FROM = 32;

std::unexpected<Reject> as_reject(std::string message) { return std::unexpected(Reject(std::move(message))); }

Result<GenericJson> generic(const Json& value) { return value.to_generic(); }

// The record as the VM reads it: program, storage and owner in that order, with defaults.
Result<GenericJson> load_record(const Json& contracts, std::string_view address) {
    const Json* record = contracts.get(address);
    if (!record) return err(E_TARGET_NOT_FOUND);
    static const Json EMPTY = Json::object();
    static const Json NONE;
    const Json* program = record->is_object() ? record->get(R_PROGRAM) : nullptr;
    // What runs is verified (once per distinct program text).
    if (program)
        if (auto v = tavro::verify_program_once(*program); !v) return err(std::string(E_PROGRAM_PREFIX) + v.error().message);
    const Json* storage = record->is_object() ? record->get(R_STORAGE) : nullptr;
    const Json* owner = record->is_object() ? record->get(R_OWNER) : nullptr;
    GenericJson out = GenericJson::object();
    for (auto [key, value] : {std::pair{R_PROGRAM, program ? program : &NONE},
                              std::pair{R_STORAGE, storage ? storage : &EMPTY},
                              std::pair{R_OWNER, owner ? owner : &NONE}}) {
        auto g = value->to_generic();
        if (!g) return err(g.error());
        out.insert(std::string(key), std::move(*g));
    }
    return out;
}

Result<GenericJson> settlement_policy(const Json& contracts, std::string_view address) {
    const Json* record = contracts.get(address);
    const Json* policy = record && record->is_object() ? record->get(R_ASSET_POLICY) : nullptr;
    if (!policy) return err(E_NO_ASSET_POLICY);
    auto g = policy->to_generic();
    if (!g) return err(g.error());
    return std::move(*g);
}

}  // namespace

void register_call_engine(CallEngine engine) { registered_engine.store(engine); }

CallEngine call_engine() { return registered_engine.load(); }

Result<ContractCallOutcome> execute_call_writes(const Json& contracts, std::string_view address,
                                                std::string_view function, const Json& args, std::string_view caller,
                                                i128 block_height, const Json& gas_limit, bool send_enabled) {
    const json::Object* registry = contracts.as_object();
    if (!registry || !tavro::is_address(address)) return err(E_REGISTRY);
    const i128* gas = gas_limit.as_int();
    if (!gas || *gas < 1 || *gas > MAX_CALL_GAS) return err(E_GAS_BUDGET);
    // The called program is checked here and every program the VM reaches in the loader, each by
    // its full text through the process-wide verdicts: a program is verified once, and a call no
    // longer walks every deployed program (which cost each call time in proportion to the chain's
    // contract count). Programs enter the registry only through deployment, which verifies them
    // with the same verifier, so one that is never run cannot change a call's outcome.
    if (const Json* record = contracts.get(address)) {
        const Json* program = record->is_object() ? record->get(R_PROGRAM) : nullptr;
        if (!program) return err(E_REGISTRY);
        if (auto v = tavro::verify_program_once(*program); !v)
            return as_reject(std::string(E_PROGRAM_PREFIX) + v.error().message);
    }

    auto args_g = generic(args);
    if (!args_g) return err(args_g.error());
    GenericJson request = GenericJson::object();
    request.insert(std::string(Q_ADDRESS), std::string(address));
    request.insert(std::string(Q_FUNCTION), std::string(function));
    request.insert(std::string(Q_ARGS), std::move(*args_g));
    request.insert(std::string(Q_CALLER), std::string(caller));
    auto height_g = generic(Json(block_height));
    if (!height_g) return err(height_g.error());
    request.insert(std::string(Q_BLOCK_HEIGHT), std::move(*height_g));
    request.insert(std::string(Q_GAS_LIMIT), uint64_t(*gas));

    const CallEngine engine = call_engine();
    if (!engine) return err(E_NO_ENGINE);
    const Lookup loader = [&](std::string_view a) { return load_record(contracts, a); };
    const Lookup settlement = [&](std::string_view a) { return settlement_policy(contracts, a); };
    auto answer_g = engine(request, loader, settlement, send_enabled);
    if (!answer_g) return err(answer_g.error());
    auto answer = Json::from_generic(*answer_g);
    if (!answer) return err(answer.error());

    json::Object* fields = answer->as_object_mut();
    if (!fields) return err(E_MALFORMED_RESULT);
    auto writes = fields->find(A_WRITES);
    if (writes == fields->end() || !writes->second.is_object()) return err(E_MALFORMED_RESULT);
    const Json* gas_used = answer->get(A_GAS_USED);
    if (!gas_used || !gas_used->is_int()) return err(E_MALFORMED_RESULT);

    ContractCallOutcome out;
    out.gas_used = *gas_used->as_int();
    for (auto& [a, storage] : *writes->second.as_object_mut()) out.writes.emplace(a, std::move(storage));
    if (const Json* rv = answer->get(A_RETURN_VALUE)) out.return_value = *rv;
    if (const Json* events = answer->get(A_EVENTS); events && events->is_list()) out.events = *events->as_list();
    return out;
}

void apply_writes(Json& contracts, Writes writes) {
    if (!contracts.is_object()) return;
    for (auto& [address, storage] : writes) {
        Json* record = contracts.get_mut(address);
        if (record && record->is_object()) record->set(std::string(R_STORAGE), std::move(storage));
    }
}

Result<void> validate_asset_policy(const Json& policy, const Json& program, std::string_view contract_address) {
    const Json* accept = policy.is_object() ? policy.get(P_ACCEPT_FROM) : nullptr;
    if (!accept || !accept->is_list()) return err(E_ASSET_POLICY);
    const Json* layout = program.is_object() ? program.get(PROGRAM_STATE) : nullptr;
    if (!layout || !layout->is_object()) return err(E_ASSET_POLICY);
    if (!policy.key_set_eq({P_ASSET, P_ACCEPT_FROM})) return err(E_ASSET_POLICY);
    if (!tavro::identifier(*policy.get(P_ASSET))) return err(E_ASSET_POLICY);
    const json::List& senders = *accept->as_list();
    if (senders.size() > MAX_ACCEPT_FROM) return err(E_ASSET_POLICY);
    const auto& fields = *layout->as_object();
    const bool holds_resource = std::any_of(fields.begin(), fields.end(), [](const auto& field) {
        const Json* type = field.second.is_object() ? field.second.get(STATE_TYPE) : nullptr;
        return type && type->is_str() && *type->as_str() == TYPE_RESOURCE;
    });
    if (!holds_resource) return err(E_ASSET_POLICY);
    std::set<std::string_view> seen;
    for (const Json& entry : senders) {
        const std::string* a = entry.as_str();
        if (!a || !tavro::is_address(*a) || *a == contract_address || !seen.insert(*a).second)
            return err(E_ASSET_POLICY);
    }
    return {};
}

Result<AtomicCallResult> execute_atomic_call(const Json& contracts, std::string_view address,
                                             std::string_view function, const Json& args, std::string_view caller,
                                             i128 block_height, const Json& gas_limit, bool send_enabled) {
    auto outcome =
        execute_call_writes(contracts, address, function, args, caller, block_height, gas_limit, send_enabled);
    if (!outcome) return err(outcome.error());
    AtomicCallResult out{contracts, std::move(outcome->return_value), outcome->gas_used, std::move(outcome->events)};
    apply_writes(out.contracts, std::move(outcome->writes));
    return out;
}

}  // namespace kelvarin_core::contract
