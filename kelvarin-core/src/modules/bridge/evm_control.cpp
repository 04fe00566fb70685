// Proof that the holder of an EVM key agrees to a native account moving that key's balance.
#include <algorithm>
#include <cstring>

#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"

namespace kelvarin_core::bridge {

namespace {

constexpr std::string_view PERSONAL_PREFIX = "\x19" "Ethereum Signed Message:\n";
constexpr size_t SIGNATURE_BYTES = 65;

}  // namespace

std::string evm_control_message(std::string_view purpose, std::string_view native_address,
                                std::string_view genesis_hash) {
    std::string m(purpose);
    m += "\nkelvarin address: ";
    m += native_address;
    m += "\ngenesis: ";
    m += genesis_hash;
    return m;
}

Result<void> check_evm_control(const json::Json& signature, std::string_view lower_evm_address,
                               std::string_view purpose, std::string_view native_address,
                               std::string_view genesis_hash) {
    const std::string* text = signature.as_str();
    if (!text || text->size() != 2 + 2 * SIGNATURE_BYTES || !text->starts_with("0x")) return err(E_EVM_CONTROL);
    auto bytes = hex::decode(std::string_view(*text).substr(2));
    if (!bytes || bytes->size() != SIGNATURE_BYTES) return err(E_EVM_CONTROL);
    const uint8_t v = (*bytes)[64];
    if (v != 0 && v != 1 && v != 27 && v != 28) return err(E_EVM_CONTROL);
    std::array<uint8_t, 32> r, s;
    std::memcpy(r.data(), bytes->data(), 32);
    std::memcpy(s.data(), bytes->data() + 32, 32);
    // High-s twins of a valid signature are refused, as Ethereum does since Homestead.
    const bool zero = std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
    if (zero || s > evm::SECP256K1_HALF_N) return err(E_EVM_CONTROL);
    const std::string message = evm_control_message(purpose, native_address, genesis_hash);
    std::string prefixed(PERSONAL_PREFIX);
    prefixed += std::to_string(message.size());
    prefixed += message;
    const auto digest = evm::keccak256(std::span(reinterpret_cast<const uint8_t*>(prefixed.data()), prefixed.size()));
    auto signer = evm::recover_address(digest, v == 1 || v == 28, r, s);
    if (!signer) return err(E_EVM_CONTROL);
    if ("0x" + hex::encode(*signer) != lower_evm_address) return err(E_EVM_CONTROL);
    return {};
}

std::string gateway_evm_address(std::string_view name) {
    json::Json doc = json::Json::object();
    doc.set("bridge", json::Json(std::string(name)));
    return "0x" + json::digest(doc).substr(0, 40);
}

}  // namespace kelvarin_core::bridge
