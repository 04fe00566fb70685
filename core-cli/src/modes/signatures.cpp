// sign, sigcheck and slh-keygen.
#include <openssl/crypto.h>

#include <array>
#include <optional>
#include <vector>

#include "../modes.hpp"
#include "../request.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core_cli::modes {
namespace {

namespace crypto = kelvarin_core::crypto;
namespace hex = kelvarin_core::hex;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view K_MESSAGE_HEX = "message_hex";
inline constexpr std::string_view K_ALGORITHM = "algorithm";
inline constexpr std::string_view K_PRIVATE_KEY = "private_key";
inline constexpr std::string_view K_PUBLIC_KEY = "public_key";
inline constexpr std::string_view K_SIGNATURE = "signature";
inline constexpr std::string_view K_VALID = "valid";
inline constexpr std::string_view K_SK_SEED = "sk_seed";
inline constexpr std::string_view K_SK_PRF = "sk_prf";
inline constexpr std::string_view K_PK_SEED = "pk_seed";
inline constexpr std::string_view K_SECRET_KEY = "secret_key";

inline constexpr size_t SLH_N = 16;

// The message to sign or check: a missing member is the empty message; a text that does not
// decode is no message at all, so that nothing is ever signed or accepted in its place.
std::optional<Bytes> message_of(const Json& req) {
    const Json* v = req.get(K_MESSAGE_HEX);
    if (!v || !v->is_str()) return Bytes{};
    return hex::decode(*v->as_str());
}

}  // namespace

Result<Json> sign(const Args& args) {
    auto req = read_input(args);
    if (!req) return kelvarin_core::err(req.error());
    auto message = message_of(*req);
    if (!message) return kelvarin_core::err(E_BAD_SIGN_HEX);
    std::string key = request::text(*req, K_PRIVATE_KEY);
    auto signature = crypto::sign(request::text(*req, K_ALGORITHM), key, *message);
    OPENSSL_cleanse(key.data(), key.size());
    if (!signature) return kelvarin_core::err(signature.error());
    return obj({{K_SIGNATURE, Json(std::move(*signature))}});
}

Result<Json> sigcheck(const Args& args) {
    auto req = read_input(args);
    if (!req) return kelvarin_core::err(req.error());
    auto message = message_of(*req);
    const bool valid = message && crypto::verify(request::text(*req, K_ALGORITHM), request::text(*req, K_PUBLIC_KEY),
                                                 *message, request::text(*req, K_SIGNATURE));
    return obj({{K_VALID, Json(valid)}});
}

Result<Json> slh_keygen(const Args& args) {
    auto req = read_input(args);
    if (!req) return kelvarin_core::err(req.error());
    // SK.seed || SK.prf || PK.seed, decoded in that order so the first bad text is the one named.
    Bytes seeds;
    bool short_seed = false;
    for (auto key : {K_SK_SEED, K_SK_PRF, K_PK_SEED}) {
        auto bytes = hex::decode(request::text(*req, key));
        if (!bytes) {
            OPENSSL_cleanse(seeds.data(), seeds.size());
            return kelvarin_core::err(E_BAD_SLH_HEX);
        }
        short_seed = short_seed || bytes->size() != SLH_N;
        seeds.insert(seeds.end(), bytes->begin(), bytes->end());
        OPENSSL_cleanse(bytes->data(), bytes->size());
    }
    // Key generation is defined for 16-byte seeds only; any other length would give a key of
    // another parameter set or none at all.
    if (short_seed) {
        OPENSSL_cleanse(seeds.data(), seeds.size());
        return kelvarin_core::err(E_SLH_SEED_LENGTH);
    }
    auto pair = crypto::keypair_from_seed(crypto::SLH_DSA_SHA2_128S, seeds);
    std::optional<Bytes> pem = pair ? hex::decode(pair->public_key) : std::nullopt;
    std::optional<Bytes> raw_pk = pem ? crypto::spki_raw(crypto::SLH_DSA_SHA2_128S, *pem) : std::nullopt;
    if (pair) OPENSSL_cleanse(pair->private_key.data(), pair->private_key.size());
    if (!raw_pk || raw_pk->size() != 2 * SLH_N) {
        OPENSSL_cleanse(seeds.data(), seeds.size());
        return kelvarin_core::err(pair ? std::string(E_SLH_KEYGEN) : pair.error().message);
    }
    // The standard encodings: PK = PK.seed || PK.root, SK = SK.seed || SK.prf || PK.seed || PK.root.
    Bytes secret = seeds;
    secret.insert(secret.end(), raw_pk->begin() + SLH_N, raw_pk->end());
    Json out = obj({{K_PUBLIC_KEY, Json(hex::encode(*raw_pk))}, {K_SECRET_KEY, Json(hex::encode(secret))}});
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(seeds.data(), seeds.size());
    return out;
}

}  // namespace kelvarin_core_cli::modes
