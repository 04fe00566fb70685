#pragma once
// The block environment one EVM execution sees.
#include <array>
#include <cstdint>

namespace kelvarin_core::evm_contract {

inline constexpr uint64_t EVM_TIME_ORIGIN = 1767225600;  // 2026-01-01 00:00:00 UTC
inline constexpr uint64_t EVM_BLOCK_GAS_LIMIT = 30000000;

struct BlockInfo {
    std::array<uint8_t, 32> prevrandao{};
    uint64_t chain_id = 0;
    uint64_t number = 0;
    uint64_t timestamp = 0;
    uint64_t gas_limit = 0;
    uint64_t basefee = 0;
    std::array<uint8_t, 20> coinbase{};
};

}  // namespace kelvarin_core::evm_contract
