// Peer certificates as a QUIC handshake delivers them: checking never crashes, and whatever is
// taken names a peer whose id round-trips through its text.
#include <cstdint>
#include <cstdlib>

#include "kelvarin_p2p/quic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto id = kelvarin_p2p::quic::verify_certificate(kelvarin_p2p::ByteView(data, size));
    if (id) {
        auto again = kelvarin_p2p::PeerId::parse(id->to_string());
        if (!again || !(*again == *id)) std::abort();
    }
    return 0;
}
