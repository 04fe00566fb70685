#pragma once
// KZG opening check over BLS12-381, with the setup point [tau]G2 as a parameter so that
// tests can use a setup whose secret they know.
#include <cstdint>
#include <span>
#include <string>

namespace kelvarin_evm::curves::detail {

// Empty when `proof` (48 bytes, compressed G1) shows that the polynomial committed to by
// `commitment` (48 bytes) takes the value `y` at `z` (32-byte big-endian scalars below
// BLS_MODULUS); else why not. `tau_g2` is [tau]G2 in the 192-byte uncompressed encoding.
std::string verify_kzg_proof(std::span<const std::uint8_t> commitment, std::span<const std::uint8_t> z,
                             std::span<const std::uint8_t> y, std::span<const std::uint8_t> proof,
                             std::span<const std::uint8_t> tau_g2);

}  // namespace kelvarin_evm::curves::detail
