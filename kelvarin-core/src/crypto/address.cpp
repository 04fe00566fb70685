// Chain addresses: "kelv1" and 20 bytes of SHA3-256 over the algorithm name and key bytes.
#include <algorithm>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "crypto/exact_memo.hpp"
#include "crypto/key_documents.hpp"

namespace kelvarin_core::crypto {
namespace {

constexpr std::string_view ADDRESS_PREFIX = "kelv1";
constexpr size_t ADDRESS_HASH_BYTES = 20;

constexpr std::string_view UNSUPPORTED_ALGORITHM = "unsupported signature algorithm";
constexpr std::string_view INVALID_KEY_LENGTH = "invalid public key length";
constexpr std::string_view INVALID_ED25519_KEY_LENGTH = "invalid Ed25519 public key length";
constexpr std::string_view INVALID_ECDSA_KEY_ENCODING = "invalid ECDSA public key encoding";
constexpr std::string_view INVALID_PQ_KEY_ENCODING = "invalid PQ public key encoding";

// The begin line must be followed directly by a line feed; the end line may be followed by white space.
constexpr std::string_view PQ_KEY_HEAD = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view PQ_KEY_TAIL = "-----END PUBLIC KEY-----";

bool known(std::string_view algorithm) {
    return algorithm == ML_DSA_65 || algorithm == SLH_DSA_SHA2_128S || algorithm == ED25519_DEMO ||
           algorithm == ECDSA_SECP256K1;
}

bool starts_with(ByteView b, std::string_view s) {
    return b.size() >= s.size() && std::equal(s.begin(), s.end(), b.begin());
}

bool ends_with(ByteView b, std::string_view s) {
    return b.size() >= s.size() && std::equal(s.begin(), s.end(), b.end() - s.size());
}

Result<std::string> derive_address(std::string_view algorithm, std::string_view public_key_hex) {
    if (!known(algorithm)) return err(UNSUPPORTED_ALGORITHM);
    if (public_key_hex.size() / 2 > MAX_ADDRESS_KEY_BYTES) return err(INVALID_KEY_LENGTH);
    auto key = hex::decode(public_key_hex);
    if (!key || key->empty()) return err(INVALID_KEY_LENGTH);

    if (algorithm == ED25519_DEMO) {
        if (key->size() != 32) return err(INVALID_ED25519_KEY_LENGTH);
    } else if (algorithm == ECDSA_SECP256K1) {
        // Only the encoding is checked; whether the point is on the curve is left to `verify`.
        if (key->size() != 33 || ((*key)[0] != 0x02 && (*key)[0] != 0x03)) return err(INVALID_ECDSA_KEY_ENCODING);
    } else if (!starts_with(*key, PQ_KEY_HEAD) || !ends_with(trim_ascii_end(*key), PQ_KEY_TAIL)) {
        return err(INVALID_PQ_KEY_ENCODING);
    }

    // The PEM text is hashed exactly as received, so its line breaks are part of the address.
    Bytes preimage(algorithm.begin(), algorithm.end());
    preimage.push_back(':');
    preimage.insert(preimage.end(), key->begin(), key->end());
    const auto digest = json::sha3_256(preimage);
    return std::string(ADDRESS_PREFIX) + hex::encode(ByteView(digest).first(ADDRESS_HASH_BYTES));
}

// Senders recur from transaction to transaction, and a post-quantum key is kilobytes of hex
// to decode and hash; derived addresses are remembered by the exact texts. A block carries up
// to a hundred senders, so the memo holds several blocks' worth.
ExactMemo<2, std::string, 1024>& address_memo() {
    static ExactMemo<2, std::string, 1024> memo;
    return memo;
}

}  // namespace

Result<std::string> address(std::string_view algorithm, std::string_view public_key_hex) {
    if (auto hit = address_memo().find({algorithm, public_key_hex})) return std::move(*hit);
    auto derived = derive_address(algorithm, public_key_hex);
    if (derived) address_memo().store({algorithm, public_key_hex}, *derived);
    return derived;
}

Result<std::string> address_uncached(std::string_view algorithm, std::string_view public_key_hex) {
    return derive_address(algorithm, public_key_hex);
}

}  // namespace kelvarin_core::crypto
