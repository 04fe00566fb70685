#include "ledger/pending_kinds.hpp"

#include <string>

#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/modules.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/stark_v2.hpp"
#include "kelvarin_core/starkx.hpp"
#include "kelvarin_core/tx.hpp"
#include "ledger/contract_kinds.hpp"

namespace kelvarin_core::core {

namespace {

constexpr std::string_view NOT_AVAILABLE = "transaction kind not available in this build: ";
constexpr std::string_view EVM_RAW_TRANSFER = "evm_raw_transfer";
constexpr std::string_view EVM_RAW_CONTRACT = "evm_raw_contract";
constexpr std::string_view DEPLOY_CONTRACT = "deploy_contract";
constexpr std::string_view CALL_CONTRACT = "call_contract";
constexpr std::string_view AGENT_CALL_CONTRACT = "agent_call_contract";
constexpr std::string_view E_CHAIN_OR_KIND = "invalid chain or tx kind";

std::unexpected<Reject> not_available(std::string_view kind) {
    return err(std::string(NOT_AVAILABLE) + std::string(kind));
}

}  // namespace

Result<void> route_module_kind(Json& state, const Json& tx, std::string_view kind, i128 height,
                               std::string_view genesis_hash, evm_contract::EvmBlockCtx* ctx) {
    if (staking::is_staking_kind(kind)) return staking::apply_staking(state, tx, height, genesis_hash);
    if (amm::is_amm_kind(kind)) return amm::apply_amm(state, tx, height, genesis_hash);
    if (bridge::is_bridge_kind(kind)) return bridge::apply_bridge(state, tx, height, genesis_hash);
    if (kind == "stark_deposit" || kind == "stark_spend" || kind == "stark_withdraw") return stark::apply_stark(state, tx);
    if (kind == "stark_v2_deposit" || kind == "stark_v2_transfer" || kind == "stark_v2_withdraw")
        return stark_v2::apply_stark_v2(state, tx);
    if (kind.starts_with("starkx_")) return starkx::apply_starkx(state, tx, height, ctx);
    return not_available(kind);
}

Result<void> route_admin_kind(Json& state, const Json& tx, std::string_view kind, i128 height, std::string_view sender,
                              std::string_view recipient, std::string_view signer_address, std::string_view algorithm,
                              std::string_view public_key, const Json& payload, bool send_enabled) {
    if (kind == DEPLOY_CONTRACT) return apply_deploy_contract(state, tx, sender, algorithm, payload, send_enabled);
    if (kind != CALL_CONTRACT && kind != AGENT_CALL_CONTRACT) return err(E_CHAIN_OR_KIND);
    // Calls need the VM, which only the programs that link it register.
    if (!contract::call_engine()) return not_available(kind);
    return apply_contract_call(state, height, sender, recipient, signer_address, algorithm, public_key, payload,
                               send_enabled, kind == AGENT_CALL_CONTRACT);
}

Result<EvmRoute> route_evm(Json& state, const Json& tx, i128 height, evm_contract::EvmBlockCtx* ctx) {
    const Json* kind = tx.is_object() ? tx.get(TX_KIND) : nullptr;
    const std::string* k = kind ? kind->as_str() : nullptr;
    if (!k || (*k != EVM_RAW_TRANSFER && *k != EVM_RAW_CONTRACT)) return EvmRoute::NotEvm;
    auto handled = evm_contract::dispatch(state, tx, ctx, height);
    if (!handled) return err(handled.error());
    return *handled ? EvmRoute::Handled : EvmRoute::NotEvm;
}

Result<void> route_evm_raw(Json& state, const Json& tx, i128 height) { return evm::apply_evm_raw(state, tx, height); }

}  // namespace kelvarin_core::core
