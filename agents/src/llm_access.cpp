/*
 * Decides which language-model provider an agent's call uses, and keeps owners' own keys and their
 * daily use of the operator's key on disk. resolve() reads the agent's config and returns a
 * provider together with the mode and owner. For operator mode the caller then runs precheck()
 * before the call and charge() after it; both let the other modes through untouched. Records are
 * JSON files read afresh on each use, with no cache to go stale. Changes to an owner's files
 * happen under a per-owner mutex, taken only after user_dir() has accepted the id.
 */
#include "kelvarin_agents/llm_access.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/keccak.hpp"
#include "kelvarin_core/secret_box.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_core/utf8.hpp"
#include "try.hpp"

namespace kelvarin_kwp::llm_access {

namespace {

namespace box = kelvarin_core::secret_box;
using jsontext::Fields;
using jsontext::Read;
using kelvarin_core::Secret;

// Indexed by the numeric value of AccessMode, in both directions, so the order here must match the
// enum. The same words are stored in agent config files, so renaming one makes existing files with
// that mode fail to load.
constexpr std::string_view MODE_NAMES[] = {"inherit", "byok", "operator", "local"};
constexpr size_t SALT_BYTES = 16;
// The cost is not stored with an entry. register_key() and open_byok() must therefore use the same
// values, and changing them would leave existing entries impossible to open.
constexpr box::ScryptCost BYOK_COST{32768, 8, 1};

// A missing key and an explicit null both mean "not set"; a value of another type than string is
// an error.
Read<std::optional<std::string>> optional_text(const GenericJson* v) {
    if (!v || v->is_null()) return std::optional<std::string>();
    auto s = jsontext::read_string(*v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

GenericJson optional_json(const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(); }

// Reads a record file; `absent` when it does not exist.
template <class T, class F>
Result<T> load(const fs::path& path, T absent, F&& decode) {
    // A missing file and a bad one are kept apart. Only the missing one yields `absent`; a read
    // failure or malformed JSON is returned as an error, so a damaged policy file is not silently
    // replaced by defaults.
    auto text = store::read_text(path);
    if (!text) return error::fail(text.error());
    if (!*text) return absent;
    auto r = jsontext::parse_with<T>(**text, decode);
    if (!r) return error::fail(KwpError::from_json(r.error()));
    return std::move(*r);
}

// Binds a sealed key to its owner and provider: an entry copied into another owner's file no
// longer opens, because this text differs. For owner "al" and provider "openai" it is the prefix
// followed by "al|openai". The separator is unambiguous because user_dir() allows no "|" in an
// owner id.
std::string aad(std::string_view owner, std::string_view provider) {
    return std::string(BYOK_AAD_PREFIX) + std::string(owner) + "|" + std::string(provider);
}

// Whole days since the Unix epoch, by integer division, so the daily counters roll over at
// midnight UTC and not local time.
uint64_t today() { return model::now_unix() / store::SECONDS_PER_DAY; }

}  // namespace

std::string_view as_str(AccessMode m) { return MODE_NAMES[size_t(m)]; }

// The match is exact and case-sensitive. The list in the error text is written by hand and has to
// follow MODE_NAMES.
Result<AccessMode> parse_access_mode(std::string_view text) {
    for (size_t i = 0; i < std::size(MODE_NAMES); ++i)
        if (text == MODE_NAMES[i]) return AccessMode(i);
    return error::fail(
        KwpError::invalid("unknown llm access mode: " + std::string(text) + " (inherit|byok|operator|local)"));
}

// Shared by register_key() and open_byok(), so storing and using a key are refused in the same
// words.
std::string byok_only_openai_text(std::string_view provider) {
    return "BYOK is implemented for provider 'openai' (got '" + std::string(provider) + "')";
}

// ---- records ----

GenericJson to_json(const AgentLlmConfig& c) {
    GenericJson o = GenericJson::object();
    o.insert("mode", std::string(as_str(c.mode)));
    o.insert("provider", optional_json(c.provider));
    o.insert("model", optional_json(c.model));
    return o;
}

// No key is required here, unlike in the other records. An absent mode keeps the default of
// AgentLlmConfig, and absent provider or model stay unset.
Read<AgentLlmConfig> agent_llm_config_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"mode", "provider", "model"};
    Fields f;
    // Positions in f.at follow the order of names, so a new field belongs at the end or the
    // indexes below must move too.
    KWP_TRY(f, jsontext::collect(v, names, "struct AgentLlmConfig", {}));
    AgentLlmConfig c;
    if (f.at[0]) {
        size_t i = 0;
        KWP_TRY(i, jsontext::read_variant(*f.at[0], MODE_NAMES, "AccessMode"));
        c.mode = AccessMode(i);
    }
    KWP_TRY(c.provider, optional_text(f.at[1]));
    KWP_TRY(c.model, optional_text(f.at[2]));
    return c;
}

GenericJson to_json(const OperatorPolicy& p) {
    GenericJson o = GenericJson::object();
    o.insert("enabled", p.enabled);
    o.insert("max_calls_per_day", p.max_calls_per_day);
    o.insert("max_tokens_per_day", p.max_tokens_per_day);
    o.insert("max_cost_micros_per_day", p.max_cost_micros_per_day);
    return o;
}

Read<OperatorPolicy> operator_policy_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"enabled", "max_calls_per_day", "max_tokens_per_day",
                                          "max_cost_micros_per_day"};
    Fields f;
    // The last argument lists the required positions. The reads below dereference f.at without a
    // null test, so an index may be read that way only if it is listed here.
    KWP_TRY(f, jsontext::collect(v, names, "struct OperatorPolicy", {0, 1, 2, 3}));
    OperatorPolicy p;
    KWP_TRY(p.enabled, jsontext::read_bool(*f.at[0]));
    KWP_TRY(p.max_calls_per_day, jsontext::read_u64(*f.at[1]));
    KWP_TRY(p.max_tokens_per_day, jsontext::read_u64(*f.at[2]));
    KWP_TRY(p.max_cost_micros_per_day, jsontext::read_u64(*f.at[3]));
    return p;
}

namespace {

// The hex fields are only read as strings here and decoded in open_byok(). An entry with bad hex
// therefore still loads, and can be replaced or removed.
Read<ByokEntry> byok_entry_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"provider", "fingerprint", "salt_hex", "nonce_hex", "ciphertext_hex",
                                          "created_at"};
    Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct ByokEntry", {0, 1, 2, 3, 4, 5}));
    ByokEntry e;
    KWP_TRY(e.provider, jsontext::read_string(*f.at[0]));
    KWP_TRY(e.fingerprint, jsontext::read_string(*f.at[1]));
    KWP_TRY(e.salt_hex, jsontext::read_string(*f.at[2]));
    KWP_TRY(e.nonce_hex, jsontext::read_string(*f.at[3]));
    KWP_TRY(e.ciphertext_hex, jsontext::read_string(*f.at[4]));
    KWP_TRY(e.created_at, jsontext::read_u64(*f.at[5]));
    return e;
}

}  // namespace

GenericJson to_json(const ByokFile& file) {
    GenericJson::Array entries;
    for (const auto& e : file.entries) {
        GenericJson o = GenericJson::object();
        o.insert("provider", e.provider);
        o.insert("fingerprint", e.fingerprint);
        o.insert("salt_hex", e.salt_hex);
        o.insert("nonce_hex", e.nonce_hex);
        o.insert("ciphertext_hex", e.ciphertext_hex);
        o.insert("created_at", e.created_at);
        entries.push_back(std::move(o));
    }
    GenericJson o = GenericJson::object();
    o.insert("owner", file.owner);
    o.insert("entries", GenericJson(std::move(entries)));
    return o;
}

// Both keys are required, and one malformed entry makes the whole file fail to load instead of
// being skipped.
Read<ByokFile> byok_file_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"owner", "entries"};
    Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct ByokFile", {0, 1}));
    ByokFile file;
    KWP_TRY(file.owner, jsontext::read_string(*f.at[0]));
    KWP_TRY(file.entries, model::list_from<ByokEntry>(*f.at[1], byok_entry_from));
    return file;
}

// SHA3-256 over a fixed tag and the key, as 64 hex digits. The result depends on nothing else, so
// the same key has the same fingerprint under every owner. The tag keeps it different from a plain
// hash of the key.
std::string key_fingerprint_of(std::string_view api_key) {
    std::string input(FINGERPRINT_TAG);
    input.append(api_key);
    auto d = kelvarin_core::keccak::sha3_256({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    // The joined buffer contains the key in clear, so it is wiped once the digest is taken.
    OPENSSL_cleanse(input.data(), input.size());
    return kelvarin_core::hex::encode(std::span<const uint8_t>(d.data(), d.size()));
}

// ---- manager ----

LlmAccessManager::LlmAccessManager(fs::path data_dir, std::string_view passphrase,
                                   std::shared_ptr<llm::ProviderRegistry> registry)
    : data_dir_(std::move(data_dir)),
      passphrase_(std::make_shared<const Secret>(passphrase)),
      registry_(std::move(registry)) {}

// locks_mu_ guards only the table and is released on return; the caller then locks the owner's
// mutex. The reference stays valid while other owners are added because each mutex sits on the
// heap behind a unique_ptr. These mutexes are not recursive, so code that holds one must not call
// something that takes it again.
std::mutex& LlmAccessManager::owner_lock(std::string_view owner) const {
    std::lock_guard g(locks_mu_);
    auto it = owner_locks_.find(owner);
    if (it == owner_locks_.end()) it = owner_locks_.emplace(std::string(owner), std::make_unique<std::mutex>()).first;
    return *it->second;
}

// An agent without a config file gets the defaults of AgentLlmConfig.
Result<AgentLlmConfig> LlmAccessManager::agent_config(const fs::path& agent_dir) const {
    return load<AgentLlmConfig>(agent_dir / LLM_CONFIG_FILE, AgentLlmConfig{}, agent_llm_config_from);
}

Result<void> LlmAccessManager::save_agent_config(const fs::path& agent_dir, const AgentLlmConfig& c) const {
    return store::write_pretty(agent_dir / LLM_CONFIG_FILE, to_json(c));
}

// Read from disk on each call, so a policy saved by set_operator_policy() takes effect at the next
// resolve() or precheck() without a restart.
Result<OperatorPolicy> LlmAccessManager::operator_policy() const {
    return load<OperatorPolicy>(data_dir_ / OPERATOR_POLICY_FILE, OperatorPolicy{}, operator_policy_from);
}

Result<void> LlmAccessManager::set_operator_policy(const OperatorPolicy& p) const {
    return store::write_pretty(data_dir_ / OPERATOR_POLICY_FILE, to_json(p));
}

// The owner id becomes a directory name, so it is limited to ASCII letters, digits, "-" and "_".
// With "." and "/" refused, an id such as "../bob" fails instead of naming a path outside
// USERS_DIR. Empty and overlong ids fail as well.
Result<fs::path> LlmAccessManager::user_dir(std::string_view owner) const {
    bool ok = !owner.empty() && owner.size() <= MAX_OWNER_ID_BYTES;
    for (char c : owner)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!ok) return error::fail(KwpError::invalid(std::string(E_INVALID_OWNER) + std::string(owner)));
    return data_dir_ / USERS_DIR / std::string(owner);
}

Result<ByokFile> LlmAccessManager::load_byok(std::string_view owner) const {
    fs::path dir;
    KWP_TRY(dir, user_dir(owner));
    ByokFile file;
    KWP_TRY(file, load<ByokFile>(dir / BYOK_FILE, ByokFile{}, byok_file_from));
    // A missing file loads with an empty owner and passes. A file that names someone else, for
    // instance after a directory was copied or renamed, is denied.
    if (!file.owner.empty() && file.owner != owner) return error::fail(KwpError::denied(std::string(E_OWNER_MISMATCH)));
    return file;
}

// Replaces the whole file, so callers that change entries hold the owner's lock from load_byok()
// until this returns.
Result<void> LlmAccessManager::save_byok(std::string_view owner, const ByokFile& f) const {
    fs::path dir;
    KWP_TRY(dir, user_dir(owner));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return error::fail(KwpError::from_io(ec));
    const fs::path path = dir / BYOK_FILE;
    // Private from the moment the temporary file exists, not only after the rename.
    auto w = kelvarin_core::store::save_bytes_atomic(path, jsontext::pretty(to_json(f)), true);
    if (!w) return error::fail(KwpError::io(w.error().message));
    ::chmod(path.c_str(), 0600);
    return {};
}

// Seals the key and stores it as the owner's entry for this provider, replacing an earlier one,
// and returns the fingerprint. The slow key derivation is done before the owner's lock is taken,
// so it does not hold up other requests for the same owner.
Result<std::string> LlmAccessManager::register_key(std::string_view owner, std::string_view provider,
                                                   std::string_view api_key) const {
    if (provider != llm::PROVIDER_OPENAI) return error::fail(KwpError::not_enabled(byok_only_openai_text(provider)));
    if (kelvarin_core::utf8::trim_space(api_key).empty()) return error::fail(KwpError::invalid(std::string(E_EMPTY_KEY)));
    // Both are drawn anew for each registration, so registering the same key twice gives different
    // ciphertexts. They are stored in clear beside the ciphertext because open_byok() needs them
    // to open it.
    std::array<uint8_t, SALT_BYTES> salt{};
    std::array<uint8_t, box::NONCE_BYTES> nonce{};
    if (!box::random_bytes(salt) || !box::random_bytes(nonce))
        return error::fail(KwpError::io(std::string(E_ENCRYPTION)));
    // The sealing key comes from the daemon's passphrase and this entry's salt and is not stored.
    // A daemon started with another passphrase cannot open entries made under this one.
    Secret key;
    std::vector<uint8_t> sealed;
    if (!box::derive_key(passphrase_->view(), salt, BYOK_COST, key) ||
        !box::seal(key, nonce, aad(owner, provider), api_key, sealed))
        return error::fail(KwpError::io(std::string(E_ENCRYPTION)));
    std::string fingerprint = key_fingerprint_of(api_key);

    // Only well-formed owner ids get a lock, so requests cannot grow the lock table at will.
    if (auto dir = user_dir(owner); !dir) return error::fail(dir.error());
    // Held across load, change and save. Without it, two registrations at once could both start
    // from the same file, and the later save would drop the other's change.
    std::lock_guard g(owner_lock(owner));
    ByokFile file;
    KWP_TRY(file, load_byok(owner));
    // A first registration starts from an empty record; setting the owner gives load_byok()
    // something to compare next time.
    file.owner = std::string(owner);
    // Keeps one entry per provider. The lookups take the first match, so an old entry left in
    // front would hide the new one.
    std::erase_if(file.entries, [&](const ByokEntry& e) { return e.provider == provider; });
    file.entries.push_back({std::string(provider), fingerprint,
                            kelvarin_core::hex::encode(std::span<const uint8_t>(salt)),
                            kelvarin_core::hex::encode(std::span<const uint8_t>(nonce)),
                            kelvarin_core::hex::encode(std::span<const uint8_t>(sealed)), model::now_unix()});
    auto saved = save_byok(owner, file);
    if (!saved) return error::fail(saved.error());
    return fingerprint;
}

Result<bool> LlmAccessManager::remove_key(std::string_view owner, std::string_view provider) const {
    // As in register_key(), the id is checked before owner_lock(), which would otherwise add a
    // mutex for a malformed one.
    if (auto dir = user_dir(owner); !dir) return error::fail(dir.error());
    std::lock_guard g(owner_lock(owner));
    ByokFile file;
    KWP_TRY(file, load_byok(owner));
    size_t removed = std::erase_if(file.entries, [&](const ByokEntry& e) { return e.provider == provider; });
    // False means that no entry matched, and the file is not rewritten. Removing the last entry
    // leaves a file with an empty list.
    if (removed == 0) return false;
    auto saved = save_byok(owner, file);
    if (!saved) return error::fail(saved.error());
    return true;
}

Result<std::optional<std::string>> LlmAccessManager::key_fingerprint(std::string_view owner,
                                                                    std::string_view provider) const {
    // Answers from the stored fingerprint, so neither the passphrase nor the slow key derivation
    // is needed. An owner without an entry gives an empty optional, not an error.
    ByokFile file;
    KWP_TRY(file, load_byok(owner));
    for (const auto& e : file.entries)
        if (e.provider == provider) return std::optional<std::string>(e.fingerprint);
    return std::optional<std::string>();
}

// ---- resolution ----

Result<llm::SharedProvider> LlmAccessManager::with_override(llm::SharedProvider p, const AgentLlmConfig& c,
                                                            std::string_view failure) const {
    // Without an override, or with one equal to the present model, the registered provider itself
    // is returned and no new one is built.
    if (!c.model || *c.model == p->model()) return p;
    auto other = p->with_model(*c.model);
    // A null from with_model() means the provider cannot change model; the caller supplies the
    // text because the reason differs by mode.
    if (!other) return error::fail(KwpError::not_enabled(std::string(failure)));
    return other;
}

// Looks up the owner's sealed key, opens it and builds a provider around it. The provider is
// handed to the caller and not added to the registry, so one owner's key cannot be picked up
// through another agent's inherit mode.
Result<llm::SharedProvider> LlmAccessManager::open_byok(const AgentLlmConfig& c, std::string_view owner) const {
    const std::string provider = c.provider.value_or(std::string(llm::PROVIDER_OPENAI));
    if (provider != llm::PROVIDER_OPENAI) return error::fail(KwpError::not_enabled(byok_only_openai_text(provider)));
    ByokFile file;
    KWP_TRY(file, load_byok(owner));
    auto it = std::find_if(file.entries.begin(), file.entries.end(),
                           [](const ByokEntry& e) { return e.provider == llm::PROVIDER_OPENAI; });
    if (it == file.entries.end())
        return error::fail(KwpError::not_found("no BYOK key registered for owner " + std::string(owner) +
                                               " / provider " + provider));
    // Each field is decoded with its own error, so a damaged record can be told from a wrong
    // passphrase, which shows up only when the ciphertext is opened.
    auto salt = kelvarin_core::hex::decode(it->salt_hex);
    if (!salt) return error::fail(KwpError::invalid(std::string(E_BAD_SALT)));
    auto nonce = kelvarin_core::hex::decode(it->nonce_hex);
    // Only a 12-byte nonce can have come from this vault; never go on with another size.
    if (!nonce || nonce->size() != box::NONCE_BYTES) return error::fail(KwpError::invalid(std::string(E_BAD_NONCE)));
    auto sealed = kelvarin_core::hex::decode(it->ciphertext_hex);
    if (!sealed) return error::fail(KwpError::invalid(std::string(E_BAD_CIPHERTEXT)));
    // Opening repeats the derivation of register_key() with the stored salt and rebuilds the same
    // owner and provider text. A wrong passphrase, an altered ciphertext and an entry from another
    // owner all end in the same denied error.
    Secret key, plain;
    if (!box::derive_key(passphrase_->view(), *salt, BYOK_COST, key) ||
        !box::open(key, *nonce, aad(owner, provider), *sealed, plain))
        return error::fail(KwpError::denied(std::string(E_DECRYPT)));
    if (!kelvarin_core::utf8::valid(plain.view())) return error::fail(KwpError::invalid(std::string(E_NOT_UTF8)));

    // The agent's own model wins, then the environment variable if it is valid UTF-8, then the
    // default, as in OpenAiProvider::from_env().
    std::string model;
    if (c.model) {
        model = *c.model;
    } else if (const char* env = std::getenv(std::string(llm::ENV_LLM_MODEL).c_str());
               env && kelvarin_core::utf8::valid(env)) {
        model = env;
    } else {
        model = std::string(llm::DEFAULT_OPENAI_MODEL);
    }
    auto made = llm::OpenAiProvider::make(std::move(model), std::string(plain.view()));
    if (!made) return error::fail(made.error());
    return llm::SharedProvider(std::move(*made));
}

// Picks the provider for the agent's mode. A mode that cannot be served returns an error and does
// not fall back to another, so a missing personal key never moves the cost to the operator.
Result<ResolvedLlm> LlmAccessManager::resolve(const fs::path& agent_dir, const model::AgentRecord& agent) const {
    AgentLlmConfig c;
    KWP_TRY(c, agent_config(agent_dir));
    ResolvedLlm out;
    out.mode = c.mode;
    out.owner = agent.owner;
    switch (c.mode) {
        // Follows the registry's current provider as it is; the provider and model in the agent's
        // config have no effect in this mode.
        case AccessMode::Inherit:
            KWP_TRY(out.provider, registry_->current());
            break;
        case AccessMode::Operator: {
            OperatorPolicy p;
            KWP_TRY(p, operator_policy());
            // The policy is tested before the registry, so a disabled operator mode is reported as
            // disabled even when no operator key is loaded.
            if (!p.enabled) return error::fail(KwpError::not_enabled(std::string(E_OPERATOR_DISABLED_RESOLVE)));
            // Asks for this provider by name, so switching the registry's current provider does
            // not affect operator mode. The local case below does the same.
            auto openai = registry_->get(llm::PROVIDER_OPENAI);
            if (!openai) return error::fail(KwpError::not_enabled(std::string(E_OPERATOR_UNAVAILABLE)));
            KWP_TRY(out.provider, with_override(std::move(openai), c, E_OPERATOR_NO_SWITCH));
            break;
        }
        case AccessMode::Local: {
            auto ollama = registry_->get(llm::PROVIDER_OLLAMA);
            if (!ollama) return error::fail(KwpError::not_enabled(std::string(E_LOCAL_MISSING)));
            KWP_TRY(out.provider, with_override(std::move(ollama), c, E_LOCAL_NO_SWITCH));
            break;
        }
        case AccessMode::Byok:
            KWP_TRY(out.provider, open_byok(c, agent.owner));
            break;
    }
    return out;
}

// ---- operator caps and ledger ----

Result<store::UsageCounters> LlmAccessManager::operator_usage(std::string_view owner) const {
    // Takes no lock itself, because charge() calls it while holding the owner's mutex and locking
    // again would deadlock.
    fs::path dir;
    KWP_TRY(dir, user_dir(owner));
    store::UsageCounters u;
    KWP_TRY(u, load<store::UsageCounters>(dir / OPERATOR_USAGE_FILE, store::UsageCounters{},
                                          store::usage_counters_from));
    const uint64_t day = today();
    // Counters from another day are dropped in memory only; the file changes at the next charge().
    // A record for day 20000 read on day 20001 comes back as zeros with day 20001.
    if (u.day != day) u = store::UsageCounters{};
    u.day = day;
    return u;
}

// Reads the policy again, so an operator who disables the mode after resolve() still stops the
// call. It reserves nothing; the counters move only in charge().
Result<void> LlmAccessManager::precheck(const ResolvedLlm& r) const {
    if (r.mode != AccessMode::Operator) return {};
    OperatorPolicy p;
    KWP_TRY(p, operator_policy());
    if (!p.enabled) return error::fail(KwpError::not_enabled(std::string(E_OPERATOR_DISABLED)));
    store::UsageCounters u;
    KWP_TRY(u, operator_usage(r.owner));
    return llm::LlmBudget{p.max_calls_per_day, p.max_tokens_per_day, p.max_cost_micros_per_day}.check_before(u);
}

Result<void> LlmAccessManager::charge(const ResolvedLlm& r, const CallUsage& usage) const {
    if (r.mode != AccessMode::Operator) return {};
    fs::path dir;
    KWP_TRY(dir, user_dir(r.owner));
    // Covers reading, adding and writing, so two calls that finish together are both counted. The
    // counters belong to the day on which the charge is made, so a call that runs past midnight
    // falls on the new day.
    std::lock_guard g(owner_lock(r.owner));
    store::UsageCounters u;
    KWP_TRY(u, operator_usage(r.owner));
    // One call is counted per charge, whatever its size: 4 calls and 1000 input tokens become 5
    // and 1200 after a call that read 200.
    u.llm_calls += 1;
    u.llm_tokens_in += usage.tokens_in;
    u.llm_tokens_out += usage.tokens_out;
    u.llm_cost_micros += usage.cost_micros;
    return store::write_pretty(dir / OPERATOR_USAGE_FILE, store::to_json(u));
}

// Gathers an owner's options for display without changing a file. The key itself is not opened;
// only its fingerprint appears. A malformed owner id fails in operator_usage().
Result<GenericJson> LlmAccessManager::user_access_view(std::string_view owner) const {
    OperatorPolicy p;
    KWP_TRY(p, operator_policy());
    store::UsageCounters u;
    KWP_TRY(u, operator_usage(owner));
    std::optional<std::string> fp;
    KWP_TRY(fp, key_fingerprint(owner, llm::PROVIDER_OPENAI));

    GenericJson openai = GenericJson::object();
    openai.insert("registered", fp.has_value());
    openai.insert("fingerprint", optional_json(fp));
    GenericJson byok = GenericJson::object();
    byok.insert("openai", std::move(openai));

    GenericJson policy = GenericJson::object();
    policy.insert("max_calls_per_day", p.max_calls_per_day);
    policy.insert("max_tokens_per_day", p.max_tokens_per_day);
    policy.insert("max_cost_micros_per_day", p.max_cost_micros_per_day);
    GenericJson op = GenericJson::object();
    // Two separate conditions: the policy switch, and whether this daemon has the operator's
    // provider registered. resolve() needs both.
    op.insert("enabled", p.enabled);
    op.insert("available_on_this_daemon", registry_->get(llm::PROVIDER_OPENAI) != nullptr);
    op.insert("policy", std::move(policy));
    op.insert("usage_today", store::to_json(u));

    GenericJson local = GenericJson::object();
    // Means that the provider is registered, not that the local server answers; no request is sent
    // to find out.
    local.insert("available", registry_->get(llm::PROVIDER_OLLAMA) != nullptr);
    local.insert("provider", std::string(llm::PROVIDER_OLLAMA));

    GenericJson view = GenericJson::object();
    view.insert("owner", std::string(owner));
    view.insert("default_mode", std::string(DEFAULT_MODE_TEXT));
    view.insert("byok", std::move(byok));
    view.insert("operator", std::move(op));
    view.insert("local", std::move(local));
    return view;
}

}  // namespace kelvarin_kwp::llm_access
