/*
 * Creates signing keys, stores each in its own passphrase-encrypted vault file and hands out
 * handles that sign with them. create_key takes a wallet from new_wallet, seals the private key
 * under a key derived from the passphrase and a random salt, and writes the file under the
 * wallet's address. unlock reverses this and returns a SignerHandle, whose destructor wipes the
 * private key. Both directions depend on the same cost constant and the same field names. open
 * does not test the passphrase; check_passphrase does that separately.
 */
#include "kelvarin_agents/keystore.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kelvarin_agents/json_text.hpp"
#include "kelvarin_agents/store.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/secret_box.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_kwp::keystore {

namespace {

namespace box = kelvarin_core::secret_box;
using kelvarin_core::Secret;
using kelvarin_core::json::GenericJson;

constexpr size_t SEED_BYTES = 32;
// Applies to new vaults only; unlock uses the salt at whatever length the file holds.
constexpr size_t SALT_BYTES = 16;
// Not recorded in the vault file, and unlock derives with this same constant, so changing it would
// leave existing vaults impossible to open.
constexpr box::ScryptCost VAULT_COST{32768, 8, 1};

// Covers the whole capacity, because a string that was shortened can keep old bytes beyond its
// size. Cleansing comes first, as clear alone only resets the length; OPENSSL_cleanse is not
// optimised away like a plain memset may be.
void wipe(std::string& s) {
    if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

std::string unsupported(std::string_view algorithm) {
    return "key generation for algorithm \"" + std::string(algorithm) + "\" is not available (supported: " +
           std::string(ALG_ML_DSA_65) + ", " + std::string(ALG_ED25519_DEMO) + ")";
}

struct VaultFile {
    std::string algorithm, public_key, address, salt_hex, nonce_hex, ciphertext_hex;
};

jsontext::Read<VaultFile> vault_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"algorithm", "public_key", "address", "salt_hex", "nonce_hex", "ciphertext_hex"};
    // All six fields are required, which is what allows the loop below to dereference each slot
    // without a null check.
    auto f = jsontext::collect(v, names, "struct VaultFile", {0, 1, 2, 3, 4, 5});
    if (!f) return std::unexpected(f.error());
    std::string* out[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    VaultFile vf;
    // The order must match `names`, since slot i is stored through out[i]. Swapping two entries
    // would still compile but would mix up the fields.
    out[0] = &vf.algorithm, out[1] = &vf.public_key, out[2] = &vf.address;
    out[3] = &vf.salt_hex, out[4] = &vf.nonce_hex, out[5] = &vf.ciphertext_hex;
    for (size_t i = 0; i < 6; ++i) {
        auto s = jsontext::read_string(*f->at[i]);
        if (!s) return std::unexpected(s.error());
        *out[i] = std::move(*s);
    }
    return vf;
}

}  // namespace

Result<Json> new_wallet(std::string_view algorithm) {
    if (algorithm != ALG_ML_DSA_65 && algorithm != ALG_ED25519_DEMO)
        return error::fail(KwpError::not_enabled(unsupported(algorithm)));
    std::array<uint8_t, SEED_BYTES> seed{};
    if (!box::random_bytes(seed)) return error::fail(KwpError::io(std::string(E_NO_RANDOMNESS)));
    auto pair = kelvarin_core::crypto::keypair_from_seed(algorithm, seed);
    // Runs before the result is examined, so the seed is erased whether or not key generation
    // succeeded.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!pair) return error::fail(KwpError::chain_rejected(pair.error().message));
    // A fresh ML-DSA pair has to sign a test message and verify it before it is returned, so a
    // pair that does not work together never reaches a vault. The other algorithm skips this step.
    if (algorithm == ALG_ML_DSA_65) {
        const auto msg = kelvarin_core::crypto::as_bytes(KEYGEN_CHECK_MESSAGE);
        auto sig = kelvarin_core::crypto::sign(algorithm, pair->private_key, msg);
        if (!sig) {
            wipe(pair->private_key);
            return error::fail(KwpError::io(std::string(E_SELF_SIGN) + sig.error().message));
        }
        if (!kelvarin_core::crypto::verify(algorithm, pair->public_key, msg, *sig)) {
            wipe(pair->private_key);
            return error::fail(KwpError::io(std::string(E_SELF_VERIFY)));
        }
    }
    auto address = kelvarin_core::crypto::address(algorithm, pair->public_key);
    if (!address) {
        wipe(pair->private_key);
        return error::fail(KwpError::chain_rejected(address.error().message));
    }
    Json w = Json::object();
    w.set("address", *address);
    w.set("algorithm", std::string(algorithm));
    w.set("private_key", std::move(pair->private_key));
    w.set("public_key", std::move(pair->public_key));
    // A move may leave characters behind in the source, for instance in a short string's inline
    // buffer, so the old string is wiped as well.
    wipe(pair->private_key);
    return w;
}

// Copies just the three public fields, leaving the private key behind. The first field that is
// missing or not a string is named in the error.
Result<PublicWallet> PublicWallet::from_core_wallet(const Json& wallet) {
    PublicWallet p;
    for (auto [key, out] : {std::pair{"algorithm", &p.algorithm}, std::pair{"public_key", &p.public_key},
                            std::pair{"address", &p.address}}) {
        const Json* v = wallet.get(key);
        if (!v || !v->is_str()) return error::fail(KwpError::invalid(std::string(E_WALLET_MISSING) + key));
        *out = *v->as_str();
    }
    return p;
}

SignerHandle::~SignerHandle() {
    // A wallet without this member, or with a non-string there, is simply left alone.
    if (Json* pk = wallet_.get_mut("private_key"))
        if (std::string* s = pk->as_str_mut()) wipe(*s);
}

Result<Json> SignerHandle::sign_tx_v2(std::string_view recipient, int64_t amount, int64_t nonce, std::string_view kind,
                                      const Json& policy, std::optional<std::string_view> sender,
                                      bool include_public_key) const {
    // Without an explicit sender the handle's own address is used. A handle built with an empty
    // address, as in create_key, would pass that empty text on.
    auto tx = kelvarin_core::core::create_signed_tx_v2(wallet_, recipient, amount, nonce, kind, policy,
                                                       sender ? sender : std::optional<std::string_view>(address_),
                                                       nullptr, include_public_key);
    if (!tx) return error::fail(KwpError::chain_rejected(tx.error().message));
    return std::move(*tx);
}

Result<std::string> SignerHandle::sign_message(std::string_view message) const {
    const Json* alg = wallet_.get("algorithm");
    if (!alg || !alg->is_str()) return error::fail(KwpError::invalid(std::string(E_WALLET_MISSING) + "algorithm"));
    const Json* pk = wallet_.get("private_key");
    if (!pk || !pk->is_str()) return error::fail(KwpError::invalid(std::string(E_WALLET_MISSING) + "private_key"));
    auto sig = kelvarin_core::crypto::sign(*alg->as_str(), *pk->as_str(), kelvarin_core::crypto::as_bytes(message));
    if (!sig) return error::fail(KwpError::chain_rejected(sig.error().message));
    return std::move(*sig);
}

// The passphrase sits in one shared constant Secret, so copies of a Keystore refer to the same
// object instead of duplicating it.
Keystore::Keystore(fs::path dir, std::string_view passphrase)
    : dir_(std::move(dir)), passphrase_(std::make_shared<const Secret>(passphrase)) {}

Result<Keystore> Keystore::open(const fs::path& dir, std::string_view passphrase) {
    std::error_code ec;
    // An existing directory is not an error, so opening the same store repeatedly works.
    fs::create_directories(dir, ec);
    if (ec) return error::fail(KwpError::from_io(ec));
    return Keystore(dir, passphrase);
}

Result<PublicWallet> Keystore::create_key(std::string_view algorithm) const {
    auto wallet = new_wallet(algorithm);
    if (!wallet) return error::fail(wallet.error());
    SignerHandle holder(std::move(*wallet), {});  // wipes the private key on every way out
    auto pub = PublicWallet::from_core_wallet(holder.wallet());
    if (!pub) return error::fail(pub.error());
    // Points into the wallet owned by `holder`, so it is valid only while the holder lives; seal
    // below reads through it.
    const Json* pk = holder.wallet().get("private_key");
    if (!pk || !pk->is_str()) return error::fail(KwpError::invalid(std::string(E_GENERATED_NO_PRIVATE)));
    // The address names the file, so it must be one plain name like any other identifier.
    if (!store::is_plain_component(pub->address))
        return error::fail(KwpError::invalid("key address is not a plain file name: " + pub->address));

    // Drawn anew for each vault, so two keys under one passphrase are still sealed with different
    // derived keys.
    std::array<uint8_t, SALT_BYTES> salt{};
    std::array<uint8_t, box::NONCE_BYTES> nonce{};
    if (!box::random_bytes(salt) || !box::random_bytes(nonce)) return error::fail(KwpError::io(std::string(E_NO_RANDOMNESS)));
    Secret key;
    std::vector<uint8_t> sealed;
    // seal runs only if the derivation succeeded. The address passed here must be the one stored
    // in the file, because unlock passes the stored address to open.
    if (!box::derive_key(passphrase_->view(), salt, VAULT_COST, key) ||
        !box::seal(key, nonce, pub->address, *pk->as_str(), sealed))
        return error::fail(KwpError::io(std::string(E_ENCRYPTION)));

    GenericJson file = GenericJson::object();
    file.insert("algorithm", pub->algorithm);
    file.insert("public_key", pub->public_key);
    file.insert("address", pub->address);
    file.insert("salt_hex", kelvarin_core::hex::encode(std::span<const uint8_t>(salt)));
    file.insert("nonce_hex", kelvarin_core::hex::encode(std::span<const uint8_t>(nonce)));
    file.insert("ciphertext_hex", kelvarin_core::hex::encode(std::span<const uint8_t>(sealed)));
    // Written 0600 from the moment the temporary file exists, never readable by others.
    auto w = kelvarin_core::store::save_bytes_atomic(dir_ / (pub->address + std::string(VAULT_SUFFIX)),
                                                     jsontext::pretty(file), true);
    if (!w) return error::fail(KwpError::io(w.error().message));
    return std::move(*pub);
}

// Tries vaults until one opens, which proves the passphrase. It fails only if at least one vault
// was denied and none of those tried opened; a store with no vaults passes, as there is nothing to
// contradict the passphrase.
Result<void> Keystore::check_passphrase() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        // The strict size test skips a file whose name is the suffix alone, which would give an
        // empty key name.
        if (file.size() > VAULT_SUFFIX.size() && file.ends_with(VAULT_SUFFIX))
            names.push_back(file.substr(0, file.size() - VAULT_SUFFIX.size()));
    }
    // Directory order is unspecified; sorting makes the choice of probed vaults repeatable.
    std::sort(names.begin(), names.end());
    size_t denied = 0;
    for (const auto& name : names) {
        // Each probe costs a full key derivation, so the denials are capped. Malformed files do
        // not use up a probe.
        if (denied == PASSPHRASE_PROBES) break;
        auto h = unlock(name);
        if (h) return {};
        // Only an authentication failure speaks of the passphrase; a malformed file does not.
        if (h.error().kind() == error::KwpErrorKind::Denied) ++denied;
    }
    if (denied == 0) return {};
    return error::fail(KwpError::denied(std::string(E_WRONG_PASSPHRASE) + dir_.string() + " (" +
                                        std::string(E_UNLOCK_FAILED) + ")"));
}

Result<SignerHandle> Keystore::unlock(std::string_view name) const {
    const std::string not_found = std::string(E_NO_VAULT) + std::string(name);
    // The name becomes part of a path, so anything but a plain component is turned away before the
    // disk is touched, with the same error as an absent vault.
    if (!store::is_plain_component(name)) return error::fail(KwpError::not_found(not_found));
    auto text = store::read_text(dir_ / (std::string(name) + std::string(VAULT_SUFFIX)));
    // Covers both a failed read and an empty optional, and must precede the double dereference
    // below.
    if (!text || !*text) return error::fail(KwpError::not_found(not_found));
    auto vf = jsontext::parse_with<VaultFile>(**text, vault_from);
    if (!vf) return error::fail(KwpError::from_json(vf.error()));

    auto salt = kelvarin_core::hex::decode(vf->salt_hex);
    if (!salt) return error::fail(KwpError::invalid(std::string(E_BAD_SALT)));
    auto nonce = kelvarin_core::hex::decode(vf->nonce_hex);
    // A nonce of another length cannot have come from this vault.
    if (!nonce || nonce->size() != box::NONCE_BYTES) return error::fail(KwpError::invalid(std::string(E_BAD_NONCE)));
    auto sealed = kelvarin_core::hex::decode(vf->ciphertext_hex);
    if (!sealed) return error::fail(KwpError::invalid(std::string(E_BAD_CIPHERTEXT)));

    Secret key, plain;
    // Failed derivation and failed decryption share one Denied error. check_passphrase counts that
    // kind as a sign of a wrong passphrase, so file format errors above must keep other kinds.
    if (!box::derive_key(passphrase_->view(), *salt, VAULT_COST, key) ||
        !box::open(key, *nonce, vf->address, *sealed, plain))
        return error::fail(KwpError::denied(std::string(E_UNLOCK_FAILED)));
    if (!kelvarin_core::utf8::valid(plain.view())) return error::fail(KwpError::invalid(std::string(E_NOT_UTF8)));

    Json w = Json::object();
    w.set("address", vf->address);
    w.set("algorithm", vf->algorithm);
    // Copied out because the wallet needs its own string; from here on the handle's destructor is
    // responsible for wiping that one.
    w.set("private_key", std::string(plain.view()));
    w.set("public_key", vf->public_key);
    return SignerHandle(std::move(w), vf->address);
}

}  // namespace kelvarin_kwp::keystore
