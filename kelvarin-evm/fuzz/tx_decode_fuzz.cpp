// Raw Ethereum transactions (RLP, legacy and typed envelopes, signatures) as a peer or a client
// sends them: decoding never crashes, and an accepted transaction's request builds.
#include <cstdint>
#include <span>

#include "kelvarin_evm/tx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> raw(data, size);
    if (auto tx = kelvarin_evm::decode_signed(raw, kelvarin_evm::EVM_CHAIN_ID))
        (void)kelvarin_evm::TxRequest::from_signed(*tx);
    (void)kelvarin_evm::rlp_decode_exact(raw);
    return 0;
}
