// Relay and hole-punch messages and reservation vouchers as peers send them: decoding never
// crashes, a decoded message encodes to bytes that decode to the same message, and a connection
// handed any message on a relay or hole-punch stream answers without harm.
#include <cstdint>
#include <cstdlib>

#include "circuit_wire.hpp"
#include "kelvarin_p2p/circuit.hpp"

namespace c = kelvarin_p2p::circuit;
using kelvarin_p2p::Bytes;
using kelvarin_p2p::ByteView;

namespace {

// A connection that only records what the stream side asks of it.
struct Host final : c::StreamHost {
    size_t calls = 0;
    Bytes scratch;
    uint32_t open(std::string_view, Bytes, uint64_t, std::shared_ptr<c::PipeEnd>) override { return ++calls; }
    void write(uint32_t, ByteView, bool) override { ++calls; }
    void reset(uint32_t) override { ++calls; }
    void bind(uint32_t, std::shared_ptr<c::PipeEnd>, c::Limit, ByteView) override { ++calls; }
    void to_swarm(std::string_view, Bytes) override { ++calls; }
    std::vector<kelvarin_p2p::Multiaddr> own_addrs() override { return {}; }
    std::string remote_ip() override { return "127.0.0.1"; }
    Bytes take_scratch(uint32_t) override { return std::move(scratch); }
    void keep_scratch(uint32_t, Bytes b) override { scratch = std::move(b); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView bytes(data, size);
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
    // The same bytes as a message on each kind of stream, in both directions: a hole punch's
    // CONNECT kept for the SYNC that follows, and every answer a relay or client may give.
    Host host;
    for (std::string_view protocol : {c::HOP, c::STOP, c::DCUTR})
        for (bool outbound : {false, true})
            for (uint64_t tag : {uint64_t(0), uint64_t(7)}) {
                c::on_stream_message(host, protocol, 1, outbound, tag, bytes);
                if (protocol == c::DCUTR && !outbound)
                    c::on_stream_message(host, protocol, 1, outbound, tag, c::encode_punch(c::PUNCH_SYNC, {}));
            }
    return 0;
}
