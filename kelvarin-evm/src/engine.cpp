/*
 * Publishes one engine table, built on first use, that pairs the transaction decoder with
 * `transact` under the engine's name for callers.
 */
#include "kelvarin_evm/engine.hpp"

#include "kelvarin_evm/exec.hpp"
#include "kelvarin_evm/tx.hpp"

namespace kelvarin_evm {

namespace {
std::expected<SignedTx, std::string> decode(std::span<const uint8_t> raw, uint64_t chain_id) {
    return decode_signed(raw, chain_id);
}
}  // namespace

const kelvarin_core::evm_contract::EvmEngine& engine() {
    static const kelvarin_core::evm_contract::EvmEngine e{ENGINE_NAME, &decode, &transact};
    return e;
}

}  // namespace kelvarin_evm
