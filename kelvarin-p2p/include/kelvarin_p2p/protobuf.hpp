#pragma once
// The little of protobuf and unsigned varints that the libp2p wire messages need: a writer that
// appends fields in the order it is called, and a reader that walks fields one at a time.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvarin_p2p/identity.hpp"

namespace kelvarin_p2p::pb {

void put_uvarint(Bytes& out, uint64_t v);
// The value and the bytes it took; none when the input ends early or the varint is too long.
std::optional<std::pair<uint64_t, size_t>> get_uvarint(ByteView in);

struct Writer {
    Bytes out;
    void varint_field(uint32_t field, uint64_t v);
    void bytes_field(uint32_t field, ByteView b);
    void string_field(uint32_t field, std::string_view s) { bytes_field(field, as_bytes(s)); }
};

struct Field {
    uint32_t number = 0;
    uint32_t wire_type = 0;  // 0 varint, 2 length-delimited; others are skipped by the reader
    uint64_t varint = 0;
    ByteView bytes;
    ByteView raw;  // the whole field as it stood, key included
};

// Walks the fields of one message. `next` gives none at the end; `ok` turns false on bad input.
struct Reader {
    ByteView in;
    size_t pos = 0;
    bool ok = true;
    std::optional<Field> next();
};

// A uvarint length prefix followed by the message.
Bytes length_prefixed(ByteView message);

}  // namespace kelvarin_p2p::pb
