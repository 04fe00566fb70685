// The Ethereum side of raw EVM transactions, so that wallets' hashes and addresses find them.
#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_explorer/rows.hpp"

#ifdef KELVARIN_WITH_EVM
#include "kelvarin_evm/tx.hpp"
#endif

namespace kelvarin_explorer {

namespace {

std::string hex_0x(std::span<const uint8_t> bytes) { return "0x" + kelvarin_core::hex::encode(bytes); }

}  // namespace

std::optional<EvmIdentity> evm_identity(const kelvarin_core::json::Json& tx) {
    const kelvarin_core::json::Json* kind = tx.get("kind");
    if (!kind || !kind->is_str() || (*kind->as_str() != "evm_raw_transfer" && *kind->as_str() != "evm_raw_contract"))
        return std::nullopt;
    const kelvarin_core::json::Json* raw = tx.get("raw");
    if (!raw || !raw->is_str() || !raw->as_str()->starts_with("0x")) return std::nullopt;
    const auto bytes = kelvarin_core::hex::decode(std::string_view(*raw->as_str()).substr(2));
    if (!bytes || bytes->empty()) return std::nullopt;
    EvmIdentity id;
    // The transaction hash Ethereum tools know: Keccak-256 of the signed envelope as sent.
    id.hash = hex_0x(kelvarin_core::evm::keccak256(*bytes));
#ifdef KELVARIN_WITH_EVM
    // Legacy and EIP-1559 envelopes alike; a block only holds ones that decoded when applied.
    if (auto decoded = kelvarin_evm::decode_signed(*bytes, kelvarin_core::evm::EVM_CHAIN_ID)) {
        id.from = hex_0x(decoded->from);
        if (decoded->to) id.to = hex_0x(*decoded->to);
        return id;
    }
#endif
    if (auto recovered = kelvarin_core::evm::recover_eip1559(*bytes)) {
        id.from = recovered->sender;
        if (recovered->tx.to) id.to = hex_0x(*recovered->tx.to);
    }
    return id;
}

std::string lower_evm(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return lower;
}

bool is_evm_hash(std::string_view t) {
    if (t.size() != 66 || t.substr(0, 2) != "0x") return false;
    for (char c : t.substr(2))
        if (kelvarin_core::hex::digit_value(c) < 0) return false;
    return true;
}

}  // namespace kelvarin_explorer
