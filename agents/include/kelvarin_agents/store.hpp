#pragma once
// The daemon's data directory: record files read whole and replaced atomically, and each
// agent's hash-chained audit log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/model.hpp"

namespace kelvarin_kwp::store {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;
namespace fs = std::filesystem;

inline constexpr std::string_view AGENTS_DIR = "agents";
inline constexpr std::string_view KEYS_DIR = "keys";
inline constexpr std::string_view COMMERCE_DIR = "commerce";
inline constexpr std::string_view MARKETPLACE_DIR = "marketplace";
inline constexpr std::string_view RUNTIME_FILE = "runtime.json";
inline constexpr std::string_view AGENT_FILE = "agent.json";
inline constexpr std::string_view INBOX_FILE = "inbox.json";
inline constexpr std::string_view TASKS_FILE = "tasks.json";
inline constexpr std::string_view USAGE_FILE = "usage.json";
inline constexpr std::string_view MEMORY_FILE = "memory.json";
inline constexpr std::string_view CAPABILITY_FILE = "capability.json";
inline constexpr std::string_view AUDIT_FILE = "audit.jsonl";
inline constexpr std::string_view ESCROWS_FILE = "escrows.json";
inline constexpr std::string_view RATINGS_FILE = "ratings.json";
inline constexpr std::string_view CUSTODIAN_FILE = "custodian.json";
inline constexpr std::string_view LISTINGS_FILE = "listings.json";
inline constexpr std::string_view AUDIT_GENESIS = "GENESIS";
inline constexpr std::string_view BAD_AGENT_ID = "agent id must be one plain path component: ";
inline constexpr uint64_t SECONDS_PER_DAY = 86400;

struct RuntimeConfig {
    std::string mode = "read_only";
    bool global_emergency_stop = false;
    std::string llm_provider = "mock";
    bool operator==(const RuntimeConfig&) const = default;
};

struct UsageCounters {
    uint64_t day = 0, llm_calls = 0, llm_tokens_in = 0, llm_tokens_out = 0, llm_cost_micros = 0;
    int64_t zuq_spent = 0;
    bool operator==(const UsageCounters&) const = default;
};

struct KwpCapability {
    std::optional<int64_t> daily_spend_cap;
    bool locally_revoked = false;
    bool operator==(const KwpCapability&) const = default;
};

struct AuditEntry {
    uint64_t seq = 0, ts = 0;
    std::string agent_id, event;
    GenericJson details;
    std::string prev_hash, hash;
};

GenericJson to_json(const RuntimeConfig& c);
GenericJson to_json(const UsageCounters& u);
GenericJson to_json(const KwpCapability& c);
GenericJson to_json(const AuditEntry& e);  // all seven members
jsontext::Read<RuntimeConfig> runtime_config_from(const GenericJson& v);
jsontext::Read<UsageCounters> usage_counters_from(const GenericJson& v);
jsontext::Read<KwpCapability> capability_from(const GenericJson& v);
jsontext::Read<AuditEntry> audit_entry_from(const GenericJson& v);

// The compact text of the first six members, and its SHA3-256 in hex.
std::string audit_hashed_text(const AuditEntry& e);
std::string audit_hash(const AuditEntry& e);
// Recomputes every hash and link of a log's text; the 1-based line of the first fault.
std::optional<size_t> verify_audit_chain(std::string_view log_text);
// The first fault of a log: its 1-based line and the sequence number the entry there should
// have had (the previous entry's plus one).
struct AuditFault {
    size_t line = 0;
    uint64_t seq = 0;
};
std::optional<AuditFault> audit_chain_fault(std::string_view log_text);
// The newest entries of a log together with the verdict on the whole chain; lines that do not
// read as entries are left out of `entries` and reported through the verdict.
struct AuditReport {
    std::vector<AuditEntry> entries;
    bool chain_ok = true;
    std::optional<uint64_t> first_bad_seq;
};
inline constexpr std::string_view AUDIT_REPAIRED_EVENT = "audit_repaired";

std::string step_idempotency_key(std::string_view agent_id, std::string_view task_id, uint64_t index,
                                 const model::PlannedAction& action);

// Replaces a file's bytes through a fresh temporary file and a rename.
Result<void> atomic_write(const fs::path& path, std::string_view bytes);
// The file's text, or nothing when the file is absent.
Result<std::optional<std::string>> read_text(const fs::path& path);
// An optional JSON record file, kept with repeated members for the typed readers.
Result<std::optional<GenericJson>> read_json(const fs::path& path);
Result<void> write_pretty(const fs::path& path, const GenericJson& v);
// One lock per file path for the whole process: a load, change and save of one file (an
// audit log, an inbox, a drafts file) holds it so that concurrent writers never drop a change.
std::mutex& file_lock(const fs::path& path);

class AgentStore {
public:
    static Result<AgentStore> open(const fs::path& data_dir, std::string_view agent_id);

    const fs::path& dir() const { return dir_; }
    const std::string& agent_id() const { return agent_id_; }

    Result<std::optional<model::AgentRecord>> load_agent() const;
    Result<void> save_agent(const model::AgentRecord& r) const;
    Result<std::vector<model::AgentMessage>> load_inbox() const;
    Result<void> save_inbox(const std::vector<model::AgentMessage>& list) const;
    Result<std::vector<model::TaskRecord>> load_tasks() const;
    Result<void> save_tasks(const std::vector<model::TaskRecord>& list) const;
    Result<UsageCounters> load_usage() const;  // counters of today: another day's read as zero
    Result<void> save_usage(const UsageCounters& u) const;
    // Load, change and save of usage.json under the file's lock, so that concurrent charges
    // (model calls of parallel runs, spends) are all counted; returns the saved counters.
    Result<UsageCounters> charge_usage(const std::function<void(UsageCounters&)>& change) const;
    Result<std::map<std::string, std::string>> load_memory() const;
    Result<void> save_memory(const std::map<std::string, std::string>& m) const;
    Result<KwpCapability> load_capability() const;
    Result<void> save_capability(const KwpCapability& c) const;

    // Appends must not overlap for one agent: a per-agent lock is held from reading the
    // chain's end until the data sync.
    Result<AuditEntry> audit(std::string_view event, GenericJson details) const;
    Result<std::vector<AuditEntry>> read_audit(size_t limit) const;
    Result<AuditReport> read_audit_verified(size_t limit) const;
    // A crash in the middle of an append leaves a last line without its line feed, which
    // would refuse every later append: such a tail is cut off and an "audit_repaired" entry
    // records how many bytes went. Returns that count (0 when nothing was cut).
    Result<uint64_t> repair_audit_tail() const;

private:
    AgentStore(fs::path dir, std::string id) : dir_(std::move(dir)), agent_id_(std::move(id)) {}
    fs::path dir_;
    std::string agent_id_;
};

class RuntimeStore {
public:
    static Result<RuntimeStore> open(const fs::path& data_dir);
    const fs::path& root() const { return root_; }
    Result<RuntimeConfig> config() const;
    Result<void> save_config(const RuntimeConfig& c) const;
    Result<AgentStore> agent_store(std::string_view agent_id) const { return AgentStore::open(root_, agent_id); }
    Result<std::vector<std::string>> list_agent_ids() const;
    fs::path keys_dir() const { return root_ / KEYS_DIR; }

private:
    explicit RuntimeStore(fs::path root) : root_(std::move(root)) {}
    fs::path root_;
};

// The commerce records belong to the commerce engine; this store keeps their lists as read.
class CommerceStore {
public:
    static Result<CommerceStore> open(const fs::path& data_dir);
    const fs::path& dir() const { return dir_; }
    Result<std::vector<GenericJson>> load_tasks() const;
    Result<void> save_tasks(const std::vector<GenericJson>& l) const;
    Result<std::vector<GenericJson>> load_escrows() const;
    Result<void> save_escrows(const std::vector<GenericJson>& l) const;
    Result<std::vector<GenericJson>> load_ratings() const;
    Result<void> save_ratings(const std::vector<GenericJson>& l) const;
    Result<std::optional<std::string>> load_custodian() const;
    Result<void> save_custodian(std::string_view address) const;

private:
    explicit CommerceStore(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
};

class MarketplaceStore {
public:
    static Result<MarketplaceStore> open(const fs::path& data_dir);
    const fs::path& dir() const { return dir_; }
    Result<std::vector<GenericJson>> load_listings() const;
    Result<void> save_listings(const std::vector<GenericJson>& l) const;

private:
    explicit MarketplaceStore(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
};

// One daemon per data directory: an exclusive lock on a lock file in it, held for the life of
// the holder. Taking it creates the directory and the lock file when missing and changes
// nothing else; a held lock is refused with a text naming the lock file.
inline constexpr std::string_view LOCK_FILE = "kwp-agentd.lock";
class DataDirLock {
public:
    static Result<DataDirLock> acquire(const fs::path& data_dir);
    DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DataDirLock& operator=(DataDirLock&&) = delete;
    DataDirLock(const DataDirLock&) = delete;
    ~DataDirLock();

private:
    explicit DataDirLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The one-component rule for identifiers that name a folder or file.
bool is_plain_component(std::string_view name);

}  // namespace kelvarin_kwp::store
