// Gossip envelopes and multiaddresses as peers send them: decoding never crashes, and a decoded
// envelope encodes to bytes that decode to the same envelope.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvarin_p2p/envelope.hpp"
#include "kelvarin_p2p/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto e = kelvarin_p2p::envelope::decode(bytes)) {
        (void)e->peer_id();
        (void)e->payload_bytes();
        auto again = kelvarin_p2p::envelope::decode(kelvarin_p2p::envelope::encode(*e));
        if (!again || !(*again == *e)) std::abort();
    }
    (void)kelvarin_p2p::Multiaddr::parse(bytes);
    return 0;
}
