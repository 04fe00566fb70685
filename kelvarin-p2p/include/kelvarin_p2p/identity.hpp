#pragma once
// Plane identities: Ed25519 key pairs, their protobuf public-key encoding and peer ids.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/reject.hpp"

namespace kelvarin_p2p {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using kelvarin_core::Result;
using kelvarin_core::err;

inline ByteView as_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string_view as_text(ByteView b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

// Protobuf public key: field 1 (key type, 1 = Ed25519), field 2 (32 key bytes): 36 bytes.
inline constexpr size_t ED25519_PROTOBUF_KEY_BYTES = 36;

// A peer id: the multihash bytes of the protobuf public key (identity hash for keys this small).
class PeerId {
public:
    PeerId() = default;
    // From protobuf public-key bytes.
    static PeerId from_public_key(ByteView protobuf_key);
    // From the base58 text; errors carry the parser's reason.
    static Result<PeerId> parse(std::string_view text);
    // From multihash bytes (identity or sha2-256).
    static Result<PeerId> from_bytes(ByteView multihash);

    const Bytes& bytes() const { return bytes_; }
    std::string to_string() const;
    // The multihash parts: code, digest length and digest, the order peers are ranked by on ties.
    uint64_t code() const;
    ByteView digest() const;

    bool operator==(const PeerId& o) const { return bytes_ == o.bytes_; }
    std::strong_ordering operator<=>(const PeerId& o) const;
    bool empty() const { return bytes_.empty(); }

private:
    Bytes bytes_;
};

struct PeerIdHash {
    size_t operator()(const PeerId& p) const noexcept;
};

// An Ed25519 identity key pair.
class Keypair {
public:
    static Keypair generate();
    static Result<Keypair> from_seed(ByteView seed);

    const std::array<uint8_t, 32>& public_raw() const { return public_; }
    // The 36-byte protobuf encoding.
    Bytes public_protobuf() const;
    PeerId peer_id() const;
    Result<Bytes> sign(ByteView message) const;

private:
    std::array<uint8_t, 32> seed_{};
    std::array<uint8_t, 32> public_{};
};

// The raw 32-byte Ed25519 key of a protobuf public key, or none for any other type or shape.
std::optional<std::array<uint8_t, 32>> decode_protobuf_public_key(ByteView bytes);
bool verify_ed25519(const std::array<uint8_t, 32>& key, ByteView message, ByteView signature);

// Cryptographically random bytes.
void random_bytes(std::span<uint8_t> out);

}  // namespace kelvarin_p2p
