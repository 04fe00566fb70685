// Relay and hole-punch messages and reservation vouchers as peers send them: decoding never
// crashes, and a decoded message encodes to bytes that decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "kelvarin_p2p/circuit.hpp"

namespace c = kelvarin_p2p::circuit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kelvarin_p2p::ByteView bytes(data, size);
    for (auto kind : {c::Kind::Hop, c::Kind::Stop}) {
        auto m = c::decode(kind, bytes);
        if (!m) continue;
        auto again = c::decode(kind, c::encode(kind, *m));
        if (!again || again->type != m->type || again->status != m->status || again->peer != m->peer ||
            again->peer_addrs != m->peer_addrs || again->reservation.has_value() != m->reservation.has_value())
            std::abort();
        if (m->reservation && (again->reservation->expire != m->reservation->expire ||
                               again->reservation->addrs != m->reservation->addrs))
            std::abort();
    }
    if (auto p = c::decode_punch(bytes)) {
        auto again = c::decode_punch(c::encode_punch(p->first, p->second));
        if (!again || *again != *p) std::abort();
    }
    (void)c::open_voucher(bytes);
    return 0;
}
