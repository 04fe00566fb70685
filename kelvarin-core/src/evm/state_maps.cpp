// The five EVM maps of the state document and the write-back of one executed account.
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::evm_contract {

namespace {

constexpr std::string_view MAPS[] = {K_EVM_BALANCES, K_EVM_NONCES, K_EVM_CODES, K_EVM_CODE_HASH, K_EVM_STORAGE};

void erase(json::Object& m, std::string_view key) {
    if (auto it = m.find(key); it != m.end()) m.erase(it);
}

}  // namespace

std::string hex_addr(const Address& a) { return "0x" + hex::encode(a); }
std::string hex_b256(const Hash& h) { return "0x" + hex::encode(h); }
std::string hex_u256(const U256& v) { return "0x" + hex::encode(v.be); }

json::i128 map_int(const json::Json& state, std::string_view address) {
    const json::Json* m = state.is_object() ? state.get(K_EVM_BALANCES) : nullptr;
    const json::Json* v = m && m->is_object() ? m->get(address) : nullptr;
    const json::i128* n = v ? v->as_int() : nullptr;
    return n ? *n : 0;
}

Result<json::Object*> map_mut(json::Json& state, std::string_view name) {
    if (!state.is_object()) return err(E_MALFORMED_STORAGE);
    json::Json* m = state.get_mut(name);
    if (!m) {
        state.set(std::string(name), json::Json::object());
        m = state.get_mut(name);
    }
    if (!m->is_object()) return err(E_MALFORMED_STORAGE);
    return m->as_object_mut();
}

Result<json::i128> u256_to_amount(const U256& v) {
    for (size_t i = 0; i < 24; ++i)
        if (v.be[i] != 0) return err(E_BALANCE_BOUNDS);
    if (v.be[24] & 0x80) return err(E_BALANCE_BOUNDS);
    json::i128 out = 0;
    for (size_t i = 24; i < 32; ++i) out = (out << 8) | v.be[i];
    return out;
}

Result<void> check_writable(const json::Json& state, const std::map<Address, kelvarin_evm::AccountChange>& changes) {
    if (!state.is_object()) return err(E_MALFORMED_STORAGE);
    for (std::string_view name : MAPS)
        if (const json::Json* m = state.get(name); m && !m->is_object()) return err(E_MALFORMED_STORAGE);
    const json::Json* storage = state.get(K_EVM_STORAGE);
    for (const auto& [addr, c] : changes) {
        if (c.storage.empty() || c.destroyed || !storage) continue;
        const json::Json* o = storage->get(hex_addr(addr));
        if (o && !o->is_object() && !c.created) return err(E_MALFORMED_STORAGE);
    }
    return {};
}

Result<void> write_back(json::Json& state, const Address& address, const kelvarin_evm::AccountChange& c,
                        json::i128 balance) {
    const std::string a = hex_addr(address);
    if (c.destroyed || (balance == 0 && c.nonce == 0 && c.code.empty())) {
        for (std::string_view name : {K_EVM_BALANCES, K_EVM_NONCES, K_EVM_CODE_HASH, K_EVM_STORAGE}) {
            auto m = map_mut(state, name);
            if (!m) return std::unexpected(m.error());
            erase(**m, a);
        }
        return {};
    }
    auto balances = map_mut(state, K_EVM_BALANCES);
    if (!balances) return std::unexpected(balances.error());
    (**balances)[a] = json::Json(balance);

    auto nonces = map_mut(state, K_EVM_NONCES);
    if (!nonces) return std::unexpected(nonces.error());
    if (c.nonce != 0)
        (**nonces)[a] = json::Json(static_cast<unsigned long long>(c.nonce));
    else
        erase(**nonces, a);

    if (!c.code.empty()) {
        const std::string h = hex_b256(c.code_hash);
        auto codes = map_mut(state, K_EVM_CODES);
        if (!codes) return std::unexpected(codes.error());
        if (!(*codes)->contains(h)) (**codes)[h] = json::Json("0x" + hex::encode(c.code));
        auto hashes = map_mut(state, K_EVM_CODE_HASH);
        if (!hashes) return std::unexpected(hashes.error());
        (**hashes)[a] = json::Json(h);
    } else {
        auto hashes = map_mut(state, K_EVM_CODE_HASH);
        if (!hashes) return std::unexpected(hashes.error());
        erase(**hashes, a);
    }

    auto storage = map_mut(state, K_EVM_STORAGE);
    if (!storage) return std::unexpected(storage.error());
    if (c.created) erase(**storage, a);
    if (!c.storage.empty()) {
        auto it = (*storage)->find(a);
        if (it == (*storage)->end()) it = (*storage)->emplace(a, json::Json::object()).first;
        json::Json& o = it->second;
        if (!o.is_object()) return err(E_MALFORMED_STORAGE);
        json::Object& slots = *o.as_object_mut();
        for (const auto& [slot, value] : c.storage) {
            if (value.is_zero())
                erase(slots, hex_u256(slot));
            else
                slots[hex_u256(slot)] = json::Json(hex_u256(value));
        }
        if (slots.empty()) erase(**storage, a);
    }
    return {};
}

}  // namespace kelvarin_core::evm_contract
