#pragma once
// Signing, verification and address derivation for the four signature algorithms.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/lru_cache.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::crypto {

inline constexpr std::string_view ML_DSA_65 = "ML-DSA-65";
inline constexpr std::string_view SLH_DSA_SHA2_128S = "SLH-DSA-SHA2-128s";
inline constexpr std::string_view ED25519_DEMO = "ed25519-demo";
inline constexpr std::string_view ECDSA_SECP256K1 = "ECDSA-secp256k1";

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// `verify` returns false for longer messages before hashing them.
inline constexpr size_t MAX_VERIFY_MESSAGE_BYTES = 2'000'000;
// Decoded size bounds of post-quantum public keys (PEM text) and signatures in `verify`.
inline constexpr size_t MAX_PQ_PUBLIC_KEY_BYTES = 8192;
inline constexpr size_t MAX_PQ_SIGNATURE_BYTES = 30000;
// Decoded public key bound of `address`.
inline constexpr size_t MAX_ADDRESS_KEY_BYTES = 8192;

// Signature text (lower-case hex) of `message` under the private key text, or a Reject.
Result<std::string> sign(std::string_view algorithm, std::string_view private_key_hex, ByteView message);
// True when the signature text is valid; never fails.
bool verify(std::string_view algorithm, std::string_view public_key_hex, ByteView message,
            std::string_view signature_hex);
// `verify` without the result cache, for a signature checked once over a large message (a
// proposer's authorisation of a whole block): a cache key would hash the message once more.
bool verify_uncached(std::string_view algorithm, std::string_view public_key_hex, ByteView message,
                     std::string_view signature_hex);
// "kelv1" + first 20 bytes of SHA3-256(algorithm ":" key bytes), or a Reject.
Result<std::string> address(std::string_view algorithm, std::string_view public_key_hex);

std::optional<std::array<uint8_t, 33>> ecdsa_public_key(ByteView secret);
std::optional<Bytes> pem_decode(ByteView text, std::string_view label);
std::optional<Bytes> spki_raw(std::string_view algorithm, ByteView pem);

struct Tlv {
    ByteView content;
    uint8_t tag = 0;
    size_t next = 0;  // offset just past the element
};
std::optional<Tlv> read_tlv(ByteView bytes, size_t len, size_t offset);
bool alg_content_matches(ByteView bytes);
ByteView trim_ascii_end(ByteView bytes);

bool verify_ml_dsa(ByteView pem_public_key, ByteView message, ByteView signature);
bool verify_slh_dsa(ByteView pem_public_key, ByteView message, ByteView signature);
bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature);
bool verify_ecdsa(ByteView public_key, ByteView message, ByteView signature);

// ---- Key texts from raw keys (the encodings `sign`, `verify` and `address` accept) ----

// One DER element, its length in the shortest form.
Bytes der_tlv(uint8_t tag, ByteView contents);
// PEM text: base64 with "=" padding in lines of 64, every line ending in one line feed.
std::string pem_encode(std::string_view label, ByteView der);
// PEM SubjectPublicKeyInfo of a 1952-byte ML-DSA-65 key; nullopt for another size.
std::optional<std::string> ml_dsa_public_key_pem(ByteView public_key);
// PEM PKCS #8 of an ML-DSA-65 seed in the seed-only form (54 DER bytes); nullopt unless 32 bytes.
std::optional<std::string> ml_dsa_private_key_pem_from_seed(ByteView seed);
// PEM SubjectPublicKeyInfo of a 32-byte SLH-DSA-SHA2-128s key; nullopt for another size.
std::optional<std::string> slh_dsa_public_key_pem(ByteView public_key);
// PEM PKCS #8 of a 64-byte SLH-DSA-SHA2-128s private key (SK.seed, SK.prf, PK.seed, PK.root).
std::optional<std::string> slh_dsa_private_key_pem(ByteView private_key);
// Ed25519 public key of a 32-byte seed; nullopt unless 32 bytes.
std::optional<std::array<uint8_t, 32>> ed25519_public_key(ByteView seed);

// Key pair texts (lower-case hex, as the chain carries them) of one algorithm.
struct KeyPair {
    std::string public_key;
    std::string private_key;
};
// Deterministic key pair from seed material: ML-DSA-65 the 32-byte seed xi; SLH-DSA-SHA2-128s
// 48 bytes SK.seed || SK.prf || PK.seed; ed25519-demo the 32-byte seed; ECDSA-secp256k1 the
// 32-byte secret scalar. Randomness is the caller's business.
Result<KeyPair> keypair_from_seed(std::string_view algorithm, ByteView seed);

// ---- The process-wide verification caches ----

inline constexpr size_t VERIFY_CACHE_CAPACITY = 4096;

// Counters since start (or the last clear) and current sizes.
struct VerifyCacheStats {
    uint64_t result_hits = 0;    // `verify` answered from the result cache
    uint64_t result_misses = 0;  // `verify` looked up and did not find its inputs
    uint64_t checks = 0;         // algorithm checks `verify` ran after decoding and size limits
    uint64_t key_hits = 0;       // ML-DSA-65 verifying keys taken from the key cache
    uint64_t key_misses = 0;     // ML-DSA-65 verifying keys decoded
    size_t result_entries = 0;
    size_t key_entries = 0;
};
VerifyCacheStats verify_cache_stats();
// Empties both caches and the memo of their keys, and zeroes the counters (tests and benchmarks).
void clear_verify_caches();

}  // namespace kelvarin_core::crypto
