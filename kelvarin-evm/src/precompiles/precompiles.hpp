#pragma once
// The precompiled contracts of Cancun at 0x01 to 0x0a.
#include <cstdint>
#include <span>
#include <string>

#include "kelvarin_evm/tx.hpp"

namespace kelvarin_evm::precompiles {

struct Result {
    enum Kind { Ok, OutOfGas, Failed } kind = Ok;
    uint64_t gas = 0;  // charged when Ok
    Bytes output;
};

// The precompile's number (1 to 10) when the address is one, else 0.
unsigned index_of(const Address& a);
Result run(unsigned index, std::span<const uint8_t> input, uint64_t gas_limit);

// Exposed for the known-answer tests.
Result ecrecover(std::span<const uint8_t> input, uint64_t gas_limit);
Result sha256(std::span<const uint8_t> input, uint64_t gas_limit);
Result ripemd160(std::span<const uint8_t> input, uint64_t gas_limit);
Result identity(std::span<const uint8_t> input, uint64_t gas_limit);
Result modexp(std::span<const uint8_t> input, uint64_t gas_limit);
Result blake2f(std::span<const uint8_t> input, uint64_t gas_limit);

}  // namespace kelvarin_evm::precompiles
