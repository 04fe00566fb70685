/*
 * Lets a test execute a piece of bytecode in one call, against accounts held in ordinary maps. run
 * places the code at CONTRACT, funds CALLER, and passes the source with a fixed block and a
 * matching request to transact, handing back its outcome or error. The source's methods only read,
 * so changes from a run stay in the outcome until a test applies them. Tests needing other
 * accounts can fill a MemSource themselves and reuse the block and request builders.
 */
#pragma once
// An in-memory state source and helpers that run hand-assembled bytecode through `transact`.
#include <map>
#include <optional>
#include <string>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_evm/exec.hpp"

namespace evm_test {

using namespace kelvarin_evm;

// The input must be valid hex, because the decoded result is dereferenced without a check.
inline Bytes hex(std::string_view h) {
    if (h.starts_with("0x")) h.remove_prefix(2);
    return *kelvarin_core::hex::decode(h);
}
inline std::string to_hex(std::span<const uint8_t> b) { return kelvarin_core::hex::encode(b); }
// addr(0xca, 0x11) is nineteen bytes of 11 followed by ca.
inline Address addr(uint8_t last, uint8_t fill = 0) {
    Address a{};
    a.fill(fill);
    a[19] = last;
    return a;
}
inline U256 u(uint64_t x) { return U256::from_u64(x); }
// Right-aligns up to 32 bytes: "01ff" lands in bytes 30 and 31, with zeros before it.
inline U256 word(std::string_view h) {
    Bytes b = hex(h);
    U256 out;
    std::copy(b.begin(), b.end(), out.be.begin() + (32 - b.size()));
    return out;
}

struct MemAccount {
    U256 balance;
    uint64_t nonce = 0;
    Bytes code;
    std::map<U256, U256> storage;
};

class MemSource : public StateSource {
public:
    std::map<Address, MemAccount> accounts;
    std::map<uint64_t, Hash> hashes;
    std::optional<Address> broken;  // reading this account fails

    // Keeps three results apart: a fault for the broken address, an empty optional for an unknown
    // account, and the account itself.
    std::expected<std::optional<SourceAccount>, DbFault> account(const Address& a) const override {
        if (broken && *broken == a) return std::unexpected(DbFault{"EVM code hash mismatch"});
        auto it = accounts.find(a);
        if (it == accounts.end()) return std::optional<SourceAccount>{};
        SourceAccount s{it->second.balance, it->second.nonce, it->second.code, EMPTY_CODE_HASH};
        if (!s.code.empty()) s.code_hash = kelvarin_core::evm::keccak256(s.code);
        return std::optional<SourceAccount>(s);
    }
    std::expected<U256, DbFault> storage(const Address& a, const U256& slot) const override {
        auto it = accounts.find(a);
        if (it == accounts.end()) return U256{};
        auto s = it->second.storage.find(slot);
        return s == it->second.storage.end() ? U256{} : s->second;
    }
    std::expected<bool, DbFault> has_storage(const Address& a) const override {
        auto it = accounts.find(a);
        if (it == accounts.end()) return false;
        // Slots stored with an explicit zero do not count as storage.
        for (const auto& [k, v] : it->second.storage)
            if (!v.is_zero()) return true;
        return false;
    }
    std::optional<Hash> block_hash(uint64_t h) const override {
        auto it = hashes.find(h);
        if (it == hashes.end()) return std::nullopt;
        return it->second;
    }
};

inline const Address CALLER = addr(0xca, 0x11);
inline const Address CONTRACT = addr(0xcc, 0x22);

inline BlockInfo block() {
    BlockInfo b;
    // The same id as in call_to; change both together.
    b.chain_id = 913702;
    b.number = 10;
    b.timestamp = 10 + 1767225600;
    b.gas_limit = 30000000;
    // A zero base fee goes with the zero gas price in call_to.
    b.basefee = 0;
    b.coinbase = addr(0xcb, 0x33);
    b.prevrandao[0] = 0x77;
    return b;
}

inline TxRequest call_to(const Address& to, Bytes data = {}, uint64_t gas = 1000000) {
    TxRequest r;
    r.caller = CALLER;
    r.to = to;
    r.data = std::move(data);
    r.gas_limit = gas;
    r.gas_price = 0;
    r.priority_fee = 0;
    r.chain_id = 913702;
    r.tx_type = 2;
    return r;
}

// A source with a funded caller and `code` at CONTRACT.
inline MemSource with_code(const Bytes& code) {
    MemSource s;
    s.accounts[CALLER].balance = u(1'000'000'000);
    s.accounts[CONTRACT].code = code;
    return s;
}

// Runs `code` at CONTRACT with the given call data.
inline std::expected<Outcome, ExecError> run(const Bytes& code, Bytes data = {}, uint64_t gas = 1000000) {
    MemSource s = with_code(code);
    return transact(s, block(), call_to(CONTRACT, std::move(data), gas));
}

}  // namespace evm_test
