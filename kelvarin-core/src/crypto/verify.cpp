// Verification: the result cache, text decoding, size limits and the choice of algorithm.
#include "crypto/verify_cache.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::crypto {
namespace {

constexpr size_t ED25519_KEY_BYTES = 32;
constexpr size_t ED25519_SIGNATURE_BYTES = 64;
constexpr size_t ECDSA_KEY_BYTES = 33;
constexpr size_t ECDSA_SIGNATURE_BYTES = 64;

using Check = bool (*)(ByteView, ByteView, ByteView);

// The algorithm's check when the decoded sizes are within its limits; nullptr otherwise.
Check check_for(std::string_view algorithm, size_t key_bytes, size_t sig_bytes) {
    if (algorithm == ML_DSA_65 || algorithm == SLH_DSA_SHA2_128S) {
        if (key_bytes > MAX_PQ_PUBLIC_KEY_BYTES || sig_bytes > MAX_PQ_SIGNATURE_BYTES) return nullptr;
        return algorithm == ML_DSA_65 ? verify_ml_dsa : verify_slh_dsa;
    }
    if (algorithm == ED25519_DEMO)
        return key_bytes == ED25519_KEY_BYTES && sig_bytes == ED25519_SIGNATURE_BYTES ? verify_ed25519 : nullptr;
    if (algorithm == ECDSA_SECP256K1)
        return key_bytes == ECDSA_KEY_BYTES && sig_bytes == ECDSA_SIGNATURE_BYTES ? verify_ecdsa : nullptr;
    return nullptr;
}

}  // namespace

namespace {

// Decodes the texts within their size limits and runs the algorithm's check.
bool check_texts(std::string_view algorithm, std::string_view public_key_hex, ByteView message,
                 std::string_view signature_hex) {
    // Size limits on the text lengths first, so oversized texts are never decoded.
    if (public_key_hex.size() / 2 > MAX_PQ_PUBLIC_KEY_BYTES || signature_hex.size() / 2 > MAX_PQ_SIGNATURE_BYTES)
        return false;
    auto public_key = hex::decode(public_key_hex);
    auto signature = hex::decode(signature_hex);
    if (!public_key || !signature) return false;
    Check check = check_for(algorithm, public_key->size(), signature->size());
    if (!check) return false;
    count_check();
    return check(*public_key, message, *signature);
}

}  // namespace

bool verify(std::string_view algorithm, std::string_view public_key_hex, ByteView message,
            std::string_view signature_hex) {
    if (message.size() > MAX_VERIFY_MESSAGE_BYTES) return false;
    // Keyed by the texts as received, so a hit costs at most four digests and no decoding.
    const ResultKey key = memoized_result_key(algorithm, public_key_hex, signature_hex, message);
    if (result_cache_contains(key)) return true;
    if (!check_texts(algorithm, public_key_hex, message, signature_hex)) return false;
    result_cache_insert(key);
    return true;
}

bool verify_uncached(std::string_view algorithm, std::string_view public_key_hex, ByteView message,
                     std::string_view signature_hex) {
    if (message.size() > MAX_VERIFY_MESSAGE_BYTES) return false;
    return check_texts(algorithm, public_key_hex, message, signature_hex);
}

}  // namespace kelvarin_core::crypto
