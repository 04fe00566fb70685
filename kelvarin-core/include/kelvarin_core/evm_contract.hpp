#pragma once
// The EVM subledger on the chain: the mode switch, the block context, the state maps and their
// write-back, the JSON state source, "evm_raw_contract"/"evm_raw_transfer" and the protocol's own
// EVM calls.
//
// The interpreter lives in kelvarin_evm, which links this library; this library uses only its
// types (header-only) and reaches its decoder and `transact` through the engine a program
// registers with `register_evm_engine` (as the VM is registered with `register_call_engine`).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/evm_block.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_evm/exec.hpp"
#include "kelvarin_evm/state.hpp"
#include "kelvarin_evm/tx.hpp"

namespace kelvarin_core::evm_contract {

using Address = kelvarin_evm::Address;
using Hash = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;
using kelvarin_evm::U256;

inline constexpr uint64_t EVM_CHAIN_ID = 913702;
inline constexpr uint64_t EVM_TX_GAS_CAP = 16777216;
inline constexpr std::string_view KIND_CONTRACT = "evm_raw_contract";
inline constexpr std::string_view KIND_TRANSFER = "evm_raw_transfer";

inline constexpr std::string_view K_EVM_BALANCES = "evm_balances";
inline constexpr std::string_view K_EVM_NONCES = "evm_nonces";
inline constexpr std::string_view K_EVM_CODES = "evm_codes";
inline constexpr std::string_view K_EVM_CODE_HASH = "evm_code_hash";
inline constexpr std::string_view K_EVM_STORAGE = "evm_storage";

inline constexpr std::string_view E_UNKNOWN_MODE = "unknown evm mode";
inline constexpr std::string_view E_BLOCK_HASH = "malformed block hash";
inline constexpr std::string_view E_BALANCE_BOUNDS = "EVM balance exceeds protocol bounds";
inline constexpr std::string_view E_MALFORMED_STORAGE = "malformed EVM storage";
inline constexpr std::string_view E_MALFORMED_ACCOUNT = "malformed EVM account";
inline constexpr std::string_view E_MISSING_CODE = "missing EVM code";
inline constexpr std::string_view E_MALFORMED_CODE = "malformed EVM code";
inline constexpr std::string_view E_CODE_HASH_MISMATCH = "EVM code hash mismatch";
inline constexpr std::string_view E_MALFORMED_WORD = "malformed EVM word";
inline constexpr std::string_view E_NEEDS_CONTEXT = "evm_raw_contract requires an EVM block context";
inline constexpr std::string_view E_ZERO_SENDER = "zero address sender forbidden in research subledger";
inline constexpr std::string_view E_ZERO_TARGET = "zero address call target forbidden in research subledger";
inline constexpr std::string_view E_TX_GAS_CAP = "EVM gas limit exceeds per-tx cap";
inline constexpr std::string_view E_BLOCK_GAS = "EVM block gas limit exceeded";
inline constexpr std::string_view E_FEE_CAP = "fee cap below base fee";
inline constexpr std::string_view E_UPFRONT_BOUNDS = "EVM amount/up-front fee exceeds protocol bounds";
inline constexpr std::string_view E_CONTRACT_FUNDS = "insufficient EVM subledger funds for value + gas_limit*max_fee";
inline constexpr std::string_view E_VALUE_CREATED = "EVM accounting inconsistent (value created)";
inline constexpr std::string_view E_FEE_ACCOUNTING = "EVM accounting inconsistent (fee)";
inline constexpr std::string_view E_TRANSFER_TO_CONTRACT = "evm_raw_transfer to a contract account; use evm_raw_contract";
inline constexpr std::string_view E_INTERNAL_FAILED = "internal EVM call did not succeed";

// ---- mode and block context ----

// true for "evm-cancun-v1"; false when absent or not an object; "unknown evm mode" otherwise.
Result<bool> evm_enabled(const json::Json& doc);

struct EvmBlockCtx {
    std::vector<json::Json> receipts;
    uint64_t number = 0;
    Hash parent_hash{};
    std::map<uint64_t, Hash> block_hashes;  // the newest 256 heights, the genesis being 0
    uint64_t cumulative_gas_used = 0;
    // Read-only calls and estimates stop with "execution deadline passed" once it has passed.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    static Result<EvmBlockCtx> from_chain(const json::Json& chain);
    Hash prevrandao() const;
    // The environment with the protocol base fee 1; executions get a copy with base fee 0.
    BlockInfo block_context() const;
};

Address coinbase();
// 64 hex digits (either case, no prefix) as 32 bytes; anything else is "malformed block hash".
Result<Hash> hash32(std::string_view text);

// ---- state maps ----

std::string hex_addr(const Address& a);
std::string hex_b256(const Hash& h);
std::string hex_u256(const U256& v);
// "evm_balances"[address text], 0 when anything is missing or not an integer.
json::i128 map_int(const json::Json& state, std::string_view address);
// The object under `name`, inserted empty when absent; refused on a non-object state or member.
Result<json::Object*> map_mut(json::Json& state, std::string_view name);
Result<json::i128> u256_to_amount(const U256& v);
// Writes one executed account's end state, with `balance` as its stored balance.
Result<void> write_back(json::Json& state, const Address& address, const kelvarin_evm::AccountChange& change,
                        json::i128 balance);
// True when writing back `changes` cannot fail part-way (maps and storage entries are objects).
Result<void> check_writable(const json::Json& state, const std::map<Address, kelvarin_evm::AccountChange>& changes);

// ---- state source ----

class JsonSource : public kelvarin_evm::StateSource {
public:
    JsonSource(const json::Json& state, const std::map<uint64_t, Hash>& block_hashes)
        : state_(state), block_hashes_(block_hashes) {}
    std::expected<std::optional<kelvarin_evm::SourceAccount>, kelvarin_evm::DbFault> account(
        const Address& address) const override;
    std::expected<U256, kelvarin_evm::DbFault> storage(const Address& address, const U256& slot) const override;
    std::expected<bool, kelvarin_evm::DbFault> has_storage(const Address& address) const override;
    std::optional<Hash> block_hash(uint64_t height) const override;

private:
    const json::Json& state_;
    const std::map<uint64_t, Hash>& block_hashes_;
};

// ---- the registered engine ----

struct EvmEngine {
    const char* name;
    std::expected<kelvarin_evm::SignedTx, std::string> (*decode)(std::span<const uint8_t> raw, uint64_t chain_id);
    std::expected<kelvarin_evm::Outcome, kelvarin_evm::ExecError> (*transact)(const kelvarin_evm::StateSource& source,
                                                                            const BlockInfo& block,
                                                                            const kelvarin_evm::TxRequest& request);
};
// Programs that link kelvarin_evm register its engine before applying EVM transactions;
// without one, EVM transactions on an EVM chain are refused as not available in this build.
void register_evm_engine(const EvmEngine* engine);
const EvmEngine* evm_engine();

// ---- chain transactions ----

// Takes "evm_raw_contract"/"evm_raw_transfer" on a state with "evm_mode"; false when not its kind.
Result<bool> dispatch(json::Json& state, const json::Json& tx, EvmBlockCtx* ctx, json::i128 height);
Result<Bytes> parse_raw(const json::Json& tx, std::string_view kind);
Result<void> apply_contract(json::Json& state, const json::Json& tx, EvmBlockCtx& ctx);
Result<void> apply_transfer_flagged(json::Json& state, const json::Json& tx, EvmBlockCtx* ctx, json::i128 height);
json::Json receipt(const kelvarin_evm::SignedTx& tx, std::string_view kind, bool success, uint64_t gas_used,
                   uint64_t cumulative_gas_used, unsigned __int128 effective_gas_price, unsigned __int128 fee,
                   unsigned __int128 burned, const std::optional<Address>& contract_address,
                   const std::vector<kelvarin_evm::LogEntry>& logs);

// ---- protocol calls ----

struct CallResult {
    Bytes output;
    std::optional<std::string> halt_reason;
    uint64_t gas_used = 0;
    bool success = false;
    bool reverted = false;
};

Result<CallResult> call_readonly(const json::Json& state, const EvmBlockCtx& ctx, const Address& caller,
                                 const std::optional<Address>& to, std::span<const uint8_t> data, const U256& value,
                                 uint64_t gas_limit);
Result<CallResult> internal_call(json::Json& state, const EvmBlockCtx& ctx, const Address& caller, const Address& to,
                                 std::span<const uint8_t> data, uint64_t gas_limit);
Result<uint64_t> estimate_gas(const json::Json& state, const EvmBlockCtx& ctx, const Address& caller,
                              const std::optional<Address>& to, std::span<const uint8_t> data, const U256& value,
                              uint64_t cap);

}  // namespace kelvarin_core::evm_contract
