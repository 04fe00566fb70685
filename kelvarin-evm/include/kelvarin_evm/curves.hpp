#pragma once
// The elliptic-curve precompiled contracts of the EVM (Cancun): alt_bn128 addition,
// scalar multiplication and pairing check (0x06, 0x07, 0x08) and the EIP-4844 KZG point
// evaluation over BLS12-381 (0x0a). Each is a pure function of its input bytes; the
// interpreter charges `gas` first and, when `ok` is false, consumes all the call's gas.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvarin_evm::curves {

struct PrecompileResult {
    bool ok = false;
    std::uint64_t gas = 0;              // what the call costs, known before the work is done
    std::vector<std::uint8_t> output;   // the return data when ok
    std::string error;                  // why it failed when not ok
};

PrecompileResult bn254_add(std::span<const std::uint8_t> input);
PrecompileResult bn254_mul(std::span<const std::uint8_t> input);
PrecompileResult bn254_pairing(std::span<const std::uint8_t> input);
PrecompileResult kzg_point_evaluation(std::span<const std::uint8_t> input);

}  // namespace kelvarin_evm::curves
