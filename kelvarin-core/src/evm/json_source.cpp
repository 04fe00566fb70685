// The EVM subledger of the state document as the interpreter's read-only state source.
#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::evm_contract {

namespace {

using kelvarin_evm::DbFault;

const json::Json* entry(const json::Json& state, std::string_view map, std::string_view key) {
    const json::Json* m = state.get(map);
    return m && m->is_object() ? m->get(key) : nullptr;
}

std::unexpected<DbFault> fault(std::string_view text) { return std::unexpected(DbFault{std::string(text)}); }

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::expected<std::optional<kelvarin_evm::SourceAccount>, DbFault> JsonSource::account(const Address& address) const {
    const std::string key = hex_addr(address);
    if (!state_.is_object()) return std::optional<kelvarin_evm::SourceAccount>{};
    const json::Json* b = entry(state_, K_EVM_BALANCES, key);
    const json::Json* n = entry(state_, K_EVM_NONCES, key);
    const json::i128 balance = b && b->is_int() ? *b->as_int() : 0;
    const json::i128 nonce = n && n->is_int() ? *n->as_int() : 0;
    if (nonce < 0 || nonce > json::i128(UINT64_MAX) || balance < 0) return fault(E_MALFORMED_ACCOUNT);

    kelvarin_evm::SourceAccount acc;
    const json::Json* h = entry(state_, K_EVM_CODE_HASH, key);
    if (h && h->is_str()) {
        const json::Json* code = entry(state_, K_EVM_CODES, *h->as_str());
        if (!code || !code->is_str()) return fault(E_MISSING_CODE);
        const std::string& text = *code->as_str();
        if (text.size() < 2 || text[0] != '0' || text[1] != 'x' || text.size() % 2 != 0 ||
            !is_hex(std::string_view(text).substr(2)))
            return fault(E_MALFORMED_CODE);
        auto bytes = hex::decode(std::string_view(text).substr(2));
        if (!bytes) return fault(E_MALFORMED_CODE);
        const Hash digest = evm::keccak256(*bytes);
        if (hex_b256(digest) != *h->as_str()) return fault(E_CODE_HASH_MISMATCH);
        acc.code = std::move(*bytes);
        acc.code_hash = digest;
    }
    if (balance == 0 && nonce == 0 && acc.code.empty()) return std::optional<kelvarin_evm::SourceAccount>{};
    auto unsigned_balance = static_cast<unsigned __int128>(balance);
    for (size_t i = 0; i < 16; ++i) acc.balance.be[31 - i] = uint8_t(unsigned_balance >> (8 * i));
    acc.nonce = uint64_t(nonce);
    return std::optional<kelvarin_evm::SourceAccount>(std::move(acc));
}

std::expected<U256, DbFault> JsonSource::storage(const Address& address, const U256& slot) const {
    if (!state_.is_object()) return U256{};
    const json::Json* o = entry(state_, K_EVM_STORAGE, hex_addr(address));
    if (!o || !o->is_object()) return U256{};
    const json::Json* v = o->get(hex_u256(slot));
    if (!v) return U256{};
    if (!v->is_str()) return fault(E_MALFORMED_STORAGE);
    const std::string& text = *v->as_str();
    if (text.size() != 66 || text[0] != '0' || text[1] != 'x' || !is_hex(std::string_view(text).substr(2)))
        return fault(E_MALFORMED_WORD);
    auto bytes = hex::decode(std::string_view(text).substr(2));
    if (!bytes || bytes->size() != 32) return fault(E_MALFORMED_WORD);
    U256 out;
    std::copy(bytes->begin(), bytes->end(), out.be.begin());
    return out;
}

std::expected<bool, DbFault> JsonSource::has_storage(const Address& address) const {
    if (!state_.is_object()) return false;
    // Zero slots are erased on write-back, so any entry is a nonzero one.
    const json::Json* o = entry(state_, K_EVM_STORAGE, hex_addr(address));
    // As `storage` reads it: an entry that is not an object holds no slots.
    return o && o->is_object() && !o->as_object()->empty();
}

std::optional<Hash> JsonSource::block_hash(uint64_t height) const {
    auto it = block_hashes_.find(height);
    if (it == block_hashes_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kelvarin_core::evm_contract
