#pragma once
// The two process-wide verification caches: remembered successes and decoded ML-DSA-65 keys.
#include <array>
#include <memory>

#include "kelvarin_core/crypto.hpp"
#include "pq/ml_dsa65.hpp"

namespace kelvarin_core::crypto {

// SHA3-256 of the algorithm name, public key text, signature text and message, in that order.
using ResultKey = std::array<uint8_t, 128>;
ResultKey result_key(std::string_view algorithm, std::string_view public_key_hex, std::string_view signature_hex,
                     ByteView message);
// The same key, taken from a memo of recent exact inputs when they are there.
ResultKey memoized_result_key(std::string_view algorithm, std::string_view public_key_hex,
                              std::string_view signature_hex, ByteView message);

// Both take the result cache's lock only for the lookup or the insert.
bool result_cache_contains(const ResultKey& key);
void result_cache_insert(const ResultKey& key);
void count_check();

// The verifying key of a raw 1952-byte ML-DSA-65 key, from the key cache or decoded (without
// the lock) and then cached; nullptr when it does not decode.
std::shared_ptr<const pq::ml_dsa65::ExpandedPublicKey> ml_dsa_verifying_key(ByteView raw_public_key);

// The verifying key already decoded from this exact public-key document (PEM bytes), or nullptr;
// a hit spares the document's base64 and DER decoding, which costs more than the key lookup.
std::shared_ptr<const pq::ml_dsa65::ExpandedPublicKey> ml_dsa_document_key(ByteView pem_public_key);
// Remembers the verifying key decoded from a well-formed document.
void remember_ml_dsa_document_key(ByteView pem_public_key,
                                  std::shared_ptr<const pq::ml_dsa65::ExpandedPublicKey> key);

}  // namespace kelvarin_core::crypto
