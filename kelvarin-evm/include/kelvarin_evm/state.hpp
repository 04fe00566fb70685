#pragma once
// The read-only view of the EVM subledger that executions read through, and the adapter that
// answers the interpreter's database questions from it.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_evm/tx.hpp"

namespace kelvarin_evm {

using Hash = std::array<uint8_t, 32>;

// Keccak-256 of the empty byte string.
inline constexpr Hash EMPTY_CODE_HASH = {0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d,
                                         0xb2, 0xdc, 0xc7, 0x03, 0xc0, 0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82,
                                         0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70};

struct DbFault {
    std::string message;
    const std::string& display() const { return message; }
};

struct SourceAccount {
    U256 balance;
    uint64_t nonce = 0;
    Bytes code;
    Hash code_hash = EMPTY_CODE_HASH;
};

class StateSource {
public:
    virtual ~StateSource() = default;
    virtual std::expected<std::optional<SourceAccount>, DbFault> account(const Address& address) const = 0;
    virtual std::expected<U256, DbFault> storage(const Address& address, const U256& slot) const = 0;
    // True when any slot of the account is nonzero; a creation onto such an address collides.
    virtual std::expected<bool, DbFault> has_storage(const Address& address) const = 0;
    virtual std::optional<Hash> block_hash(uint64_t height) const = 0;
};

// Code with its jump destinations found once, when the account is delivered.
struct Bytecode {
    Bytes code;
    std::vector<bool> jumpdests;

    explicit Bytecode(Bytes c);
    bool is_jumpdest(uint64_t pc) const { return pc < jumpdests.size() && jumpdests[pc]; }
};

struct DbAccount {
    U256 balance;
    uint64_t nonce = 0;
    Hash code_hash = EMPTY_CODE_HASH;
    std::shared_ptr<const Bytecode> code;
};

std::shared_ptr<const Bytecode> empty_bytecode();
std::string hex_hash(const Hash& h);

template <class Source>
class SrcDb {
public:
    explicit SrcDb(const Source& source) : source_(source) {}

    std::expected<std::optional<DbAccount>, DbFault> basic(const Address& address) const {
        auto acc = source_.account(address);
        if (!acc) return std::unexpected(acc.error());
        if (!*acc) return std::optional<DbAccount>{};
        SourceAccount& a = **acc;
        DbAccount out{a.balance, a.nonce, a.code_hash,
                      a.code.empty() ? empty_bytecode() : std::make_shared<const Bytecode>(std::move(a.code))};
        return std::optional<DbAccount>(std::move(out));
    }
    std::expected<std::shared_ptr<const Bytecode>, DbFault> code_by_hash(const Hash& hash) const {
        return std::unexpected(DbFault{"code_by_hash not available for " + hex_hash(hash)});
    }
    std::expected<U256, DbFault> storage(const Address& address, const U256& slot) const {
        return source_.storage(address, slot);
    }
    std::expected<bool, DbFault> has_storage(const Address& address) const { return source_.has_storage(address); }
    Hash block_hash(const U256& number) const {
        for (size_t i = 0; i < 24; ++i)
            if (number.be[i] != 0) return Hash{};
        uint64_t n = 0;
        for (size_t i = 24; i < 32; ++i) n = (n << 8) | number.be[i];
        auto h = source_.block_hash(n);
        return h ? *h : Hash{};
    }
    const Source& source() const { return source_; }

private:
    const Source& source_;
};

}  // namespace kelvarin_evm
