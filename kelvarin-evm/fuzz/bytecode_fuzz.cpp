// Arbitrary contract code run by the interpreter: the first bytes pick the call data, the rest
// is the code of the called contract, which may call itself and create children. Execution
// never crashes, never touches freed or returned memory, and never spends more than the limit.
#include <cstdint>
#include <cstdlib>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_evm/exec.hpp"

namespace {

using namespace kelvarin_evm;

class OneContract : public StateSource {
public:
    Address caller{}, contract{};
    Bytes code;

    std::expected<std::optional<SourceAccount>, DbFault> account(const Address& a) const override {
        if (a == caller) return SourceAccount{U256::from_u64(1'000'000'000), 0, {}, EMPTY_CODE_HASH};
        if (a == contract && !code.empty())
            return SourceAccount{U256::from_u64(1000), 1, code, kelvarin_core::evm::keccak256(code)};
        return std::optional<SourceAccount>{};
    }
    std::expected<U256, DbFault> storage(const Address& a, const U256& slot) const override {
        return a == contract && slot.be[31] == 1 ? U256::from_u64(7) : U256{};
    }
    std::expected<bool, DbFault> has_storage(const Address& a) const override { return a == contract; }
    std::optional<Hash> block_hash(uint64_t) const override { return Hash{}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t calldata = std::min<size_t>(data[0], size - 1);
    OneContract source;
    source.caller[19] = 0xca;
    source.contract[19] = 0xcc;
    source.code.assign(data + 1 + calldata, data + size);
    BlockInfo block;
    block.chain_id = EVM_CHAIN_ID;
    block.number = 10;
    block.gas_limit = 30'000'000;
    TxRequest tx;
    tx.caller = source.caller;
    tx.to = source.contract;
    tx.data.assign(data + 1, data + 1 + calldata);
    tx.gas_limit = 300'000;
    tx.priority_fee = 0;
    tx.chain_id = EVM_CHAIN_ID;
    tx.tx_type = 2;
    auto out = transact(source, block, tx);
    if (out && out->gas_used > tx.gas_limit) std::abort();
    return 0;
}
