// The canonical RLP reader on arbitrary bytes: it never crashes, and since it accepts only the
// canonical encoding, whatever it accepts encodes back to exactly the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelvarin_core/evm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (auto item = kelvarin_core::evm::rlp_decode_exact_checked(bytes)) {
        const auto back = kelvarin_core::evm::rlp_encode(*item);
        if (!std::equal(back.begin(), back.end(), bytes.begin(), bytes.end())) std::abort();
    }
    (void)kelvarin_core::evm::rlp_parse(bytes, 0, 0);
    return 0;
}
