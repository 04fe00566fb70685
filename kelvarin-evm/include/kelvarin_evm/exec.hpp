#pragma once
// One EVM transaction executed against a read-only state source under Cancun rules; what it
// changed comes back as a change set, nothing is written anywhere.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvarin_core/evm_block.hpp"
#include "kelvarin_evm/state.hpp"
#include "kelvarin_evm/tx.hpp"

namespace kelvarin_evm {

using kelvarin_core::evm_contract::BlockInfo;

struct ExecStatus {
    enum Kind { Success, Revert, Halt } kind = Success;
    std::string halt_reason;  // for Halt
    bool operator==(const ExecStatus&) const = default;
};

struct LogEntry {
    Address address{};
    std::vector<Hash> topics;
    Bytes data;
    bool operator==(const LogEntry&) const = default;
};

struct AccountChange {
    U256 balance;
    uint64_t nonce = 0;
    Bytes code;
    Hash code_hash = EMPTY_CODE_HASH;
    std::map<U256, U256> storage;
    bool created = false;
    bool destroyed = false;
};

struct Outcome {
    ExecStatus status;
    uint64_t gas_used = 0;
    Bytes output;
    std::vector<LogEntry> logs;
    std::map<Address, AccountChange> changes;
    std::optional<Address> created;
};

struct ExecError {
    enum Kind { Invalid, Fatal } kind = Fatal;
    std::string message;
};

std::expected<Outcome, ExecError> transact(const StateSource& source, const BlockInfo& block,
                                           const TxRequest& request);

// The EIP-55 mixed-case form of an address, with "0x".
std::string checksum_address(const Address& a);

}  // namespace kelvarin_evm
