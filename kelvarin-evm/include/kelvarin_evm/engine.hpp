#pragma once
// This library's decoder and interpreter as the chain library's EVM engine. Programs that link
// kelvarin_evm call `kelvarin_core::evm_contract::register_evm_engine(&kelvarin_evm::engine())`
// once at start-up.
#include "kelvarin_core/evm_contract.hpp"

namespace kelvarin_evm {

inline constexpr const char* ENGINE_NAME = "kelvarin-evm";

const kelvarin_core::evm_contract::EvmEngine& engine();

// Registers `engine()` for the life of the object (tests), restoring none afterwards.
struct ScopedEngine {
    ScopedEngine() { kelvarin_core::evm_contract::register_evm_engine(&engine()); }
    ~ScopedEngine() { kelvarin_core::evm_contract::register_evm_engine(nullptr); }
    ScopedEngine(const ScopedEngine&) = delete;
    ScopedEngine& operator=(const ScopedEngine&) = delete;
};

}  // namespace kelvarin_evm
