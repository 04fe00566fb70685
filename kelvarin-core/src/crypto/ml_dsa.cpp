// ML-DSA-65 (FIPS 204, pure, empty context) around the internal functions.
#include <openssl/crypto.h>

#include "crypto/algorithms.hpp"
#include "crypto/key_documents.hpp"
#include "crypto/verify_cache.hpp"
#include "pq/ml_dsa65.hpp"

namespace kelvarin_core::crypto {
namespace {

namespace mldsa = pq::ml_dsa65;

constexpr std::string_view INVALID_ML_DSA_PRIVATE_KEY = "invalid ML-DSA private key";
// Deterministic signing: rnd is all zero.
constexpr std::array<uint8_t, 32> ZERO_RND{};

}  // namespace

Result<Bytes> sign_ml_dsa(ByteView pem_private_key, ByteView message) {
    auto key = parse_ml_dsa_private_key(pem_private_key);
    if (!key) return err(INVALID_ML_DSA_PRIVATE_KEY);
    std::array<uint8_t, mldsa::SECRET_KEY_BYTES> sk;
    if (key->seed) {
        auto pair = mldsa::keygen_internal(*key->seed);
        sk = pair.sk;
        OPENSSL_cleanse(pair.sk.data(), pair.sk.size());
        OPENSSL_cleanse(key->seed->data(), key->seed->size());
    } else {
        std::copy(key->expanded.begin(), key->expanded.end(), sk.begin());
        OPENSSL_cleanse(key->expanded.data(), key->expanded.size());
    }
    Bytes sig = mldsa::sign_internal(sk, pure_message(message), ZERO_RND);
    OPENSSL_cleanse(sk.data(), sk.size());
    if (sig.size() != mldsa::SIGNATURE_BYTES) return err(INVALID_ML_DSA_PRIVATE_KEY);
    return sig;
}

bool verify_ml_dsa(ByteView pem_public_key, ByteView message, ByteView signature) {
    if (signature.size() != mldsa::SIGNATURE_BYTES) return false;
    auto key = ml_dsa_document_key(pem_public_key);
    if (!key) {
        auto raw = spki_raw(ML_DSA_65, pem_public_key);
        if (!raw || raw->size() != mldsa::PUBLIC_KEY_BYTES) return false;
        key = ml_dsa_verifying_key(*raw);
        if (!key) return false;
        remember_ml_dsa_document_key(pem_public_key, key);
    }
    return mldsa::verify_internal(*key, pure_message(message), signature);
}

}  // namespace kelvarin_core::crypto
