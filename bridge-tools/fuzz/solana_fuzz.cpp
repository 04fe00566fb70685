// Solana wire data the bridge reads from a Solana node: transactions (short vectors, accounts,
// instructions), the bridge program's config and burn records. Decoding never crashes.
#include <cstdint>
#include <span>

#include "kelvarin_bridge_tools/solana.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    namespace sol = kelvarin_bridge_tools::solana;
    (void)sol::parse_transaction(bytes);
    (void)sol::decode_config(bytes);
    (void)sol::decode_burn_record(bytes);
    (void)sol::read_shortvec(bytes, 0);
    return 0;
}
