/*
 * Creates and reads node identities: an Ed25519 key pair, the protobuf form of its public key, and
 * the peer id that wraps this form as a multihash. A peer id follows from the key bytes alone, so
 * both ends of a connection derive the same one. Ids that arrive as text or bytes have their
 * multihash checked before a PeerId is made from them, and the accessors later read code and
 * digest out of those stored bytes again.
 */
#include "kelvarin_p2p/identity.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_p2p {
namespace {

constexpr uint64_t MH_IDENTITY = 0x00;
constexpr uint64_t MH_SHA2_256 = 0x12;
// Keys up to this size are inlined into the peer id; ours (36 bytes) always are.
constexpr size_t MAX_INLINE_KEY_BYTES = 42;

// Seven bits a byte, lowest group first, over at most nine bytes; 0xac 0x02 gives 300. Returns the
// value and the position after it, or none when the bytes run out or the ninth still announces
// another.
std::optional<std::pair<uint64_t, size_t>> read_varint(ByteView b, size_t pos) {
    uint64_t v = 0;
    for (int shift = 0; pos < b.size() && shift < 63; shift += 7, ++pos) {
        v |= uint64_t(b[pos] & 0x7f) << shift;
        if ((b[pos] & 0x80) == 0) return std::pair{v, pos + 1};
    }
    return std::nullopt;
}

}  // namespace

// Inlines the key behind a code byte and a length byte. One byte is a valid varint only below 128,
// so this is for short keys such as the 36-byte protobuf, which gives a 38-byte id.
PeerId PeerId::from_public_key(ByteView key) {
    PeerId p;
    p.bytes_.resize(2 + key.size());
    p.bytes_[0] = uint8_t(MH_IDENTITY);
    p.bytes_[1] = uint8_t(key.size());
    std::copy(key.begin(), key.end(), p.bytes_.begin() + 2);
    return p;
}

Result<PeerId> PeerId::from_bytes(ByteView mh) {
    auto code = read_varint(mh, 0);
    if (!code) return err("invalid multihash: bad code");
    auto len = read_varint(mh, code->second);
    if (!len) return err("invalid multihash: bad length");
    // The digest has to fill the rest exactly, so both cut-off ids and trailing bytes are refused.
    // The subtraction cannot wrap, as read_varint returns no position past the end.
    if (mh.size() - len->second != len->first) return err("invalid multihash: length mismatch");
    if (code->first == MH_IDENTITY) {
        if (len->first > MAX_INLINE_KEY_BYTES) return err("invalid multihash: identity digest too long");
    } else if (code->first == MH_SHA2_256) {
        if (len->first != 32) return err("invalid multihash: sha2-256 digest must be 32 bytes");
    } else {
        return err("unsupported multihash code");
    }
    PeerId p;
    p.bytes_.assign(mh.begin(), mh.end());
    return p;
}

Result<PeerId> PeerId::parse(std::string_view text) {
    auto raw = kelvarin_bridge_tools::base58::b58decode(text);
    if (!raw) return err("base58 decode error: " + raw.error().message);
    return from_bytes(*raw);
}

std::string PeerId::to_string() const { return kelvarin_bridge_tools::base58::b58encode(bytes_); }

uint64_t PeerId::code() const {
    auto c = read_varint(bytes_, 0);
    // An id without readable bytes also gives 0, the same value as an inlined key.
    return c ? c->first : 0;
}

ByteView PeerId::digest() const {
    auto c = read_varint(bytes_, 0);
    if (!c) return {};
    auto l = read_varint(bytes_, c->second);
    if (!l) return {};
    return ByteView(bytes_).subspan(l->second);
}

// Orders by code, then digest length, then digest bytes, so a shorter digest sorts before a longer
// one of the same code whatever its content.
std::strong_ordering PeerId::operator<=>(const PeerId& o) const {
    if (auto c = code() <=> o.code(); c != 0) return c;
    auto a = digest(), b = o.digest();
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

size_t PeerIdHash::operator()(const PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(as_text(p.bytes()));
}

void random_bytes(std::span<uint8_t> out) {
    if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();  // no entropy: nothing safe to do
}

Keypair Keypair::generate() {
    std::array<uint8_t, 32> seed{};
    random_bytes(seed);
    auto k = from_seed(seed);
    std::fill(seed.begin(), seed.end(), 0);
    // Taken without a check: from_seed fails on a seed of the wrong length, and this one is always
    // 32 bytes.
    return *k;
}

Result<Keypair> Keypair::from_seed(ByteView seed) {
    auto pub = kelvarin_core::crypto::ed25519_public_key(seed);
    if (!pub) return err("Ed25519 seed must be 32 bytes");
    Keypair k;
    std::copy(seed.begin(), seed.end(), k.seed_.begin());
    k.public_ = *pub;
    return k;
}

// Four header bytes, the last being the key length 0x20 = 32, then the raw key.
// decode_protobuf_public_key compares the same four bytes, so the two must change together.
Bytes Keypair::public_protobuf() const {
    Bytes out(ED25519_PROTOBUF_KEY_BYTES);
    out[0] = 0x08, out[1] = 0x01, out[2] = 0x12, out[3] = 0x20;
    std::copy(public_.begin(), public_.end(), out.begin() + 4);
    return out;
}

PeerId Keypair::peer_id() const { return PeerId::from_public_key(public_protobuf()); }

Result<Bytes> Keypair::sign(ByteView message) const {
    // The signing call takes the seed as hex and returns hex, so the signature is turned back into
    // raw bytes below.
    auto sig = kelvarin_core::crypto::sign(kelvarin_core::crypto::ED25519_DEMO, kelvarin_core::hex::encode(seed_), message);
    if (!sig) return std::unexpected(sig.error());
    auto raw = kelvarin_core::hex::decode(*sig);
    if (!raw) return err("signature is not hex");
    return *raw;
}

std::optional<std::array<uint8_t, 32>> decode_protobuf_public_key(ByteView b) {
    // Exactly one encoding is accepted, since the peer id is built from these bytes and a second
    // spelling of the same key would give a second id.
    if (b.size() != ED25519_PROTOBUF_KEY_BYTES || b[0] != 0x08 || b[1] != 0x01 || b[2] != 0x12 || b[3] != 0x20)
        return std::nullopt;
    std::array<uint8_t, 32> k{};
    std::copy(b.begin() + 4, b.end(), k.begin());
    return k;
}

bool verify_ed25519(const std::array<uint8_t, 32>& key, ByteView message, ByteView signature) {
    return kelvarin_core::crypto::verify_ed25519(key, message, signature);
}

}  // namespace kelvarin_p2p
