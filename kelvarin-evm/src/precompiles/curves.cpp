// Placeholder until the curve arithmetic lands: every call fails cleanly with its
// Cancun gas price, so an interpreter can already route to it.
#include "kelvarin_evm/curves.hpp"

namespace kelvarin_evm::curves {
namespace {
PrecompileResult unavailable(std::uint64_t gas) {
    PrecompileResult r;
    r.gas = gas;
    r.error = "precompile not available";
    return r;
}
}  // namespace

PrecompileResult bn254_add(std::span<const std::uint8_t>) { return unavailable(150); }
PrecompileResult bn254_mul(std::span<const std::uint8_t>) { return unavailable(6000); }
PrecompileResult bn254_pairing(std::span<const std::uint8_t> input) {
    return unavailable(45000 + 34000 * (input.size() / 192));
}
PrecompileResult kzg_point_evaluation(std::span<const std::uint8_t>) { return unavailable(50000); }

}  // namespace kelvarin_evm::curves
