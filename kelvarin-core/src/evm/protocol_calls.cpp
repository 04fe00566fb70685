// EVM code run on behalf of the system itself: read-only calls, internal calls that keep their
// account changes (no fee, no receipt), and gas estimation by bisection.
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::evm_contract {

namespace {

constexpr uint64_t MIN_GAS = 21000;
// The engine's text for an execution stopped at its deadline.
constexpr std::string_view E_DEADLINE_PASSED = "execution deadline passed";


Result<kelvarin_evm::Outcome> run(const json::Json& state, const EvmBlockCtx& ctx, const Address& caller,
                                  const std::optional<Address>& to, std::span<const uint8_t> data, const U256& value,
                                  uint64_t gas_limit) {
    const EvmEngine* engine = evm_engine();
    if (!engine) return err("EVM engine not available in this build");
    const JsonSource source(state, ctx.block_hashes);
    auto acc = source.account(caller);
    if (!acc) return err(acc.error().message);

    BlockInfo block = ctx.block_context();
    block.basefee = 0;
    kelvarin_evm::TxRequest request;
    request.caller = caller;
    request.to = to;
    request.value = value;
    request.data.assign(data.begin(), data.end());
    request.gas_limit = gas_limit;
    request.gas_price = 0;
    request.priority_fee = 0;
    request.nonce = *acc ? (*acc)->nonce : 0;
    request.chain_id = EVM_CHAIN_ID;
    request.tx_type = 2;
    request.protocol_call = true;
    request.deadline = ctx.deadline;
    auto outcome = engine->transact(source, block, request);
    if (!outcome) return err(outcome.error().message);
    return std::move(*outcome);
}

CallResult result_of(kelvarin_evm::Outcome& o) {
    CallResult r;
    r.output = std::move(o.output);
    if (o.status.kind == kelvarin_evm::ExecStatus::Halt) r.halt_reason = o.status.halt_reason;
    r.gas_used = o.gas_used;
    r.success = o.status.kind == kelvarin_evm::ExecStatus::Success;
    r.reverted = o.status.kind == kelvarin_evm::ExecStatus::Revert;
    return r;
}

}  // namespace

Result<CallResult> call_readonly(const json::Json& state, const EvmBlockCtx& ctx, const Address& caller,
                                 const std::optional<Address>& to, std::span<const uint8_t> data, const U256& value,
                                 uint64_t gas_limit) {
    auto o = run(state, ctx, caller, to, data, value, gas_limit);
    if (!o) return std::unexpected(o.error());
    return result_of(*o);
}

Result<CallResult> internal_call(json::Json& state, const EvmBlockCtx& ctx, const Address& caller, const Address& to,
                                 std::span<const uint8_t> data, uint64_t gas_limit) {
    auto o = run(state, ctx, caller, to, data, U256{}, gas_limit);
    if (!o) return std::unexpected(o.error());
    if (o->status.kind != kelvarin_evm::ExecStatus::Success) return err(E_INTERNAL_FAILED);
    // Every bound and map shape is checked before the first write, so a refusal writes nothing.
    std::map<Address, json::i128> balances;
    for (const auto& [addr, c] : o->changes) {
        if (c.destroyed) continue;
        auto amount = u256_to_amount(c.balance);
        if (!amount) return std::unexpected(amount.error());
        balances[addr] = *amount;
    }
    if (auto w = check_writable(state, o->changes); !w) return std::unexpected(w.error());
    for (const auto& [addr, c] : o->changes)
        if (auto w = write_back(state, addr, c, c.destroyed ? 0 : balances[addr]); !w) return std::unexpected(w.error());
    return result_of(*o);
}

Result<uint64_t> estimate_gas(const json::Json& state, const EvmBlockCtx& ctx, const Address& caller,
                              const std::optional<Address>& to, std::span<const uint8_t> data, const U256& value,
                              uint64_t cap) {
    auto first = call_readonly(state, ctx, caller, to, data, value, cap);
    if (!first) return std::unexpected(first.error());
    if (first->reverted) return err("execution reverted: 0x" + hex::encode(first->output));
    if (!first->success) return err("execution failed: " + first->halt_reason.value_or(""));
    if (cap <= MIN_GAS) return cap;
    uint64_t lo = MIN_GAS, hi = cap;
    while (lo < hi) {
        if (ctx.deadline && std::chrono::steady_clock::now() > *ctx.deadline) return err(E_DEADLINE_PASSED);
        const uint64_t mid = lo + (hi - lo) / 2;
        auto r = call_readonly(state, ctx, caller, to, data, value, mid);
        if (r && r->success)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

}  // namespace kelvarin_core::evm_contract
