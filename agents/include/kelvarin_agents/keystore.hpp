#pragma once
// Signing keys: made as wallet documents, kept encrypted one file per key under one
// passphrase, and unlocked for one signing step at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/secret.hpp"

namespace kelvarin_kwp::keystore {

using error::KwpError;
using error::Result;
using kelvarin_core::json::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view ALG_ML_DSA_65 = "ML-DSA-65";
inline constexpr std::string_view ALG_ED25519_DEMO = "ed25519-demo";
inline constexpr std::string_view VAULT_SUFFIX = ".vault.json";
inline constexpr std::string_view KEYGEN_CHECK_MESSAGE = "kwp keygen check";
inline constexpr std::string_view E_UNLOCK_FAILED = "keystore unlock failed (wrong passphrase or corrupt vault)";
inline constexpr std::string_view E_NO_VAULT = "no key vault for agent ";
inline constexpr std::string_view E_BAD_SALT = "bad vault salt";
inline constexpr std::string_view E_BAD_NONCE = "bad vault nonce";
inline constexpr std::string_view E_BAD_CIPHERTEXT = "bad vault ciphertext";
inline constexpr std::string_view E_NOT_UTF8 = "vault plaintext not utf8";
inline constexpr std::string_view E_ENCRYPTION = "key encryption failed";
inline constexpr std::string_view E_GENERATED_NO_PRIVATE = "generated wallet missing private key";
inline constexpr std::string_view E_WALLET_MISSING = "wallet missing ";
inline constexpr std::string_view E_SELF_SIGN = "generated ML-DSA key cannot sign: ";
inline constexpr std::string_view E_SELF_VERIFY = "generated ML-DSA key failed self-verification";
inline constexpr std::string_view E_WRONG_PASSPHRASE = "the key vault passphrase (KWP_KEYSTORE_PASSPHRASE) opens none of the key vaults in ";
inline constexpr size_t PASSPHRASE_PROBES = 3;
inline constexpr std::string_view E_NO_RANDOMNESS = "operating system random source failed";

// A fresh wallet document {"address", "algorithm", "private_key", "public_key"}.
Result<Json> new_wallet(std::string_view algorithm);

struct PublicWallet {
    std::string algorithm, public_key, address;
    static Result<PublicWallet> from_core_wallet(const Json& wallet);
    bool operator==(const PublicWallet&) const = default;
};

// An unlocked key; its private key text is wiped when the handle is dropped.
class SignerHandle {
public:
    SignerHandle(Json wallet, std::string address) : wallet_(std::move(wallet)), address_(std::move(address)) {}
    ~SignerHandle();
    SignerHandle(SignerHandle&&) = default;
    SignerHandle& operator=(SignerHandle&&) = default;
    SignerHandle(const SignerHandle&) = delete;
    SignerHandle& operator=(const SignerHandle&) = delete;

    const Json& wallet() const { return wallet_; }
    const std::string& address() const { return address_; }

    Result<Json> sign_tx_v2(std::string_view recipient, int64_t amount, int64_t nonce, std::string_view kind,
                            const Json& policy, std::optional<std::string_view> sender, bool include_public_key) const;
    Result<std::string> sign_message(std::string_view message) const;

private:
    Json wallet_;
    std::string address_;
};

class Keystore {
public:
    static Result<Keystore> open(const fs::path& dir, std::string_view passphrase);
    const fs::path& dir() const { return dir_; }

    Result<PublicWallet> create_key(std::string_view algorithm) const;
    Result<SignerHandle> unlock(std::string_view name) const;
    // Tries up to PASSPHRASE_PROBES stored vaults (in name order) until one opens; refused
    // with `Denied` when vaults exist and none of those tried opens. An empty vault passes.
    Result<void> check_passphrase() const;

private:
    Keystore(fs::path dir, std::string_view passphrase);
    fs::path dir_;
    // Shared read-only by every caller; wiped when the last holder lets go.
    std::shared_ptr<const kelvarin_core::Secret> passphrase_;
};

}  // namespace kelvarin_kwp::keystore
