/*
 * Reads and writes protobuf's wire format directly, without schemas: Writer appends fields to a
 * buffer, and Reader steps through a byte view one field at a time. Both rest on the varint pair,
 * which also carries keys and lengths. Decoded fields are views into the input, so the input must
 * outlive them.
 */
#include "kelvarin_p2p/protobuf.hpp"

namespace kelvarin_p2p::pb {

void put_uvarint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// For AC 02, 0x2c plus 2 << 7 gives 300 with 2 bytes used. None means the input ended, or ten
// bytes passed, with the continuation bit still set.
std::optional<std::pair<uint64_t, size_t>> get_uvarint(ByteView in) {
    uint64_t v = 0;
    for (size_t i = 0; i < in.size() && i < 10; ++i) {
        v |= uint64_t(in[i] & 0x7f) << (7 * i);
        if (!(in[i] & 0x80)) return std::pair{v, i + 1};
    }
    return std::nullopt;
}

void Writer::varint_field(uint32_t field, uint64_t v) {
    put_uvarint(out, uint64_t(field) << 3);
    put_uvarint(out, v);
}

void Writer::bytes_field(uint32_t field, ByteView b) {
    put_uvarint(out, (uint64_t(field) << 3) | 2);
    put_uvarint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

std::optional<Field> Reader::next() {
    if (!ok || pos >= in.size()) return std::nullopt;
    const size_t start = pos;
    auto key = get_uvarint(in.subspan(pos));
    if (!key) {
        ok = false;
        return std::nullopt;
    }
    pos += key->second;
    Field f;
    f.number = uint32_t(key->first >> 3);
    f.wire_type = uint32_t(key->first & 7);
    switch (f.wire_type) {
    case 0: {
        auto v = get_uvarint(in.subspan(pos));
        if (!v) break;
        pos += v->second;
        f.varint = v->first;
        f.raw = in.subspan(start, pos - start);
        return f;
    }
    case 1:
        if (in.size() - pos < 8) break;
        pos += 8;
        f.raw = in.subspan(start, pos - start);
        return f;
    case 5:
        if (in.size() - pos < 4) break;
        pos += 4;
        f.raw = in.subspan(start, pos - start);
        return f;
    case 2: {
        auto n = get_uvarint(in.subspan(pos));
        if (!n) break;
        pos += n->second;
        // Subtracting keeps a huge declared length from wrapping the sum; pos never exceeds
        // in.size() here.
        if (in.size() - pos < n->first) break;
        f.bytes = in.subspan(pos, size_t(n->first));
        pos += size_t(n->first);
        f.raw = in.subspan(start, pos - start);
        return f;
    }
    default:
        break;
    }
    // Clearing ok makes the failure stick, and lets callers tell malformed input from a normal
    // end.
    ok = false;
    return std::nullopt;
}

Bytes length_prefixed(ByteView message) {
    Bytes out;
    out.reserve(message.size() + 5);
    put_uvarint(out, message.size());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace kelvarin_p2p::pb
