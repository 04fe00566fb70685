#pragma once
// Where each agent's model calls go (inherit, byok, operator, local), the operator's policy
// and per-owner ledger for lending the daemon's own hosted-API account, and each owner's vault
// of their own API keys, encrypted under the daemon passphrase and shown only by fingerprint.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/llm.hpp"
#include "kelvarin_agents/model.hpp"
#include "kelvarin_agents/store.hpp"
#include "kelvarin_core/secret.hpp"

namespace kelvarin_kwp::llm_access {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;
namespace fs = std::filesystem;

inline constexpr std::string_view USERS_DIR = "users";
inline constexpr std::string_view LLM_CONFIG_FILE = "llm.json";
inline constexpr std::string_view OPERATOR_POLICY_FILE = "operator_policy.json";
inline constexpr std::string_view OPERATOR_USAGE_FILE = "operator_usage.json";
inline constexpr std::string_view BYOK_FILE = "llm_keys.json";
inline constexpr std::string_view FINGERPRINT_TAG = std::string_view("kwp-byok-fingerprint-v1\0", 24);
inline constexpr std::string_view BYOK_AAD_PREFIX = "kwp-byok-v1|";
inline constexpr size_t MAX_OWNER_ID_BYTES = 128;

inline constexpr std::string_view E_INVALID_OWNER = "invalid owner id: ";
inline constexpr std::string_view E_EMPTY_KEY = "api key must not be empty";
inline constexpr std::string_view E_ENCRYPTION = "byok key encryption failed";
inline constexpr std::string_view E_OWNER_MISMATCH = "byok vault owner mismatch";
inline constexpr std::string_view E_OPERATOR_DISABLED_RESOLVE = "operator-provided API is disabled by the operator policy";
inline constexpr std::string_view E_OPERATOR_DISABLED = "operator-provided API is disabled";
inline constexpr std::string_view E_OPERATOR_UNAVAILABLE =
    "operator-provided API is unavailable (no operator key configured on this daemon)";
inline constexpr std::string_view E_OPERATOR_NO_SWITCH = "operator provider cannot switch models";
inline constexpr std::string_view E_LOCAL_MISSING = "local llm provider (ollama) is not registered";
inline constexpr std::string_view E_LOCAL_NO_SWITCH = "ollama provider cannot switch models";
inline constexpr std::string_view E_BAD_SALT = "bad byok salt";
inline constexpr std::string_view E_BAD_NONCE = "bad byok nonce";
inline constexpr std::string_view E_BAD_CIPHERTEXT = "bad byok ciphertext";
inline constexpr std::string_view E_DECRYPT =
    "byok key decryption failed (wrong passphrase, corrupt vault, or key registered to a different owner)";
inline constexpr std::string_view E_NOT_UTF8 = "byok key plaintext not utf8";
inline constexpr std::string_view DEFAULT_MODE_TEXT = "byok or local (operator API is opt-in and capped)";

enum class AccessMode : uint8_t { Inherit, Byok, Operator, Local };
std::string_view as_str(AccessMode m);
Result<AccessMode> parse_access_mode(std::string_view text);
// "BYOK is implemented for provider 'openai' (got '<provider>')"
std::string byok_only_openai_text(std::string_view provider);

struct AgentLlmConfig {
    AccessMode mode = AccessMode::Inherit;
    std::optional<std::string> provider, model;
    bool operator==(const AgentLlmConfig&) const = default;
};
GenericJson to_json(const AgentLlmConfig& c);
jsontext::Read<AgentLlmConfig> agent_llm_config_from(const GenericJson& v);

struct OperatorPolicy {
    bool enabled = true;
    uint64_t max_calls_per_day = 50, max_tokens_per_day = 50000, max_cost_micros_per_day = 200000;
    bool operator==(const OperatorPolicy&) const = default;
};
GenericJson to_json(const OperatorPolicy& p);
jsontext::Read<OperatorPolicy> operator_policy_from(const GenericJson& v);

struct ByokEntry {
    std::string provider, fingerprint, salt_hex, nonce_hex, ciphertext_hex;
    uint64_t created_at = 0;
    bool operator==(const ByokEntry&) const = default;
};
struct ByokFile {
    std::string owner;
    std::vector<ByokEntry> entries;
    bool operator==(const ByokFile&) const = default;
};
GenericJson to_json(const ByokFile& f);
jsontext::Read<ByokFile> byok_file_from(const GenericJson& v);

// SHA3-256 over the fingerprint tag and the key bytes, in hex.
std::string key_fingerprint_of(std::string_view api_key);

struct ResolvedLlm {
    llm::SharedProvider provider;
    AccessMode mode = AccessMode::Inherit;
    std::string owner;
};

struct CallUsage {
    uint64_t tokens_in = 0, tokens_out = 0, cost_micros = 0;
};

class LlmAccessManager {
public:
    LlmAccessManager(fs::path data_dir, std::string_view passphrase, std::shared_ptr<llm::ProviderRegistry> registry);

    const fs::path& data_dir() const { return data_dir_; }
    const std::shared_ptr<llm::ProviderRegistry>& registry() const { return registry_; }

    // ---- per-agent setting ----
    Result<AgentLlmConfig> agent_config(const fs::path& agent_dir) const;
    Result<void> save_agent_config(const fs::path& agent_dir, const AgentLlmConfig& c) const;
    Result<ResolvedLlm> resolve(const fs::path& agent_dir, const model::AgentRecord& agent) const;

    // ---- operator policy, caps and ledger ----
    Result<OperatorPolicy> operator_policy() const;
    Result<void> set_operator_policy(const OperatorPolicy& p) const;
    Result<store::UsageCounters> operator_usage(std::string_view owner) const;
    Result<void> precheck(const ResolvedLlm& r) const;
    Result<void> charge(const ResolvedLlm& r, const CallUsage& usage) const;
    Result<GenericJson> user_access_view(std::string_view owner) const;

    // ---- owners' key vaults ----
    Result<fs::path> user_dir(std::string_view owner) const;
    Result<std::string> register_key(std::string_view owner, std::string_view provider, std::string_view api_key) const;
    Result<bool> remove_key(std::string_view owner, std::string_view provider) const;
    Result<std::optional<std::string>> key_fingerprint(std::string_view owner, std::string_view provider) const;
    Result<ByokFile> load_byok(std::string_view owner) const;
    Result<void> save_byok(std::string_view owner, const ByokFile& f) const;

private:
    // Serialises the read-change-write steps on one owner's files, so that concurrent charges
    // or key changes of one owner never lose each other's update.
    std::mutex& owner_lock(std::string_view owner) const;
    Result<llm::SharedProvider> with_override(llm::SharedProvider p, const AgentLlmConfig& c,
                                              std::string_view failure) const;
    Result<llm::SharedProvider> open_byok(const AgentLlmConfig& c, std::string_view owner) const;

    fs::path data_dir_;
    std::shared_ptr<const kelvarin_core::Secret> passphrase_;
    std::shared_ptr<llm::ProviderRegistry> registry_;
    mutable std::mutex locks_mu_;
    mutable std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> owner_locks_;
};

}  // namespace kelvarin_kwp::llm_access
