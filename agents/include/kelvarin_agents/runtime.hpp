#pragma once
// The agent task runtime: one worker thread per agent turning instructions into checked plans,
// holding value-moving steps for the owner's approval and executing each step on the chain
// exactly once; every change of a task is saved before it is audited.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvarin_agents/chain.hpp"
#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/keystore.hpp"
#include "kelvarin_agents/llm.hpp"
#include "kelvarin_agents/llm_access.hpp"
#include "kelvarin_agents/model.hpp"
#include "kelvarin_agents/store.hpp"

namespace kelvarin_kwp::commerce {
class CommerceEngine;
struct CommerceTask;
}
namespace kelvarin_kwp::marketplace {
class Marketplace;
struct ListingInput;
struct ServiceListing;
}
namespace kelvarin_kwp::agents::developer {
struct DraftRecord;
struct DeploymentVerification;
}

namespace kelvarin_kwp::runtime {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;
namespace fs = std::filesystem;

inline constexpr size_t CHANNEL_CAPACITY = 32;
inline constexpr std::string_view PAUSE_RESTART = "interrupted by restart; reconciled against chain";
inline constexpr std::string_view PAUSE_GLOBAL_STOP = "global emergency stop";
inline constexpr std::string_view PAUSE_AGENT_STOPPED = "agent stopped";
inline constexpr std::string_view RUNTIME_ERROR_PREFIX = "runtime error: ";

enum class AgentCmdKind : uint8_t { Wake, Approve, Resume };
struct AgentCmd {
    AgentCmdKind kind = AgentCmdKind::Wake;
    std::string task_id;
};

// A bounded queue of commands: senders wait while it is full, the worker waits while it is
// empty, and closing it lets the worker drain what is queued and end.
class CommandChannel {
public:
    explicit CommandChannel(size_t capacity) : capacity_(capacity) {}
    bool send(AgentCmd cmd);  // false when closed
    std::optional<AgentCmd> recv();
    void close();

private:
    std::mutex mu_;
    std::condition_variable not_full_, not_empty_;
    std::deque<AgentCmd> q_;
    size_t capacity_;
    bool closed_ = false;
};

struct AgentHandle {
    AgentHandle(model::AgentRecord r, store::AgentStore s, std::shared_ptr<CommandChannel> c)
        : record(std::move(r)), store(std::move(s)), tx(std::move(c)) {}
    model::AgentRecord copy_record() const {
        std::shared_lock g(record_mu);
        return record;
    }
    model::AgentStatus status() const {
        std::shared_lock g(record_mu);
        return record.status;
    }

    mutable std::shared_mutex record_mu;
    model::AgentRecord record;
    store::AgentStore store;
    std::shared_ptr<CommandChannel> tx;
    // Every load-change-save of this agent's tasks.json holds it, so the worker and task
    // submission never overwrite each other's change.
    mutable std::mutex tasks_mu;
    // The same for memory.json, written by remember steps and by the coordinator.
    mutable std::mutex memory_mu;
};
using SharedHandle = std::shared_ptr<AgentHandle>;

struct Shared {
    std::shared_ptr<store::RuntimeStore> store;
    std::shared_ptr<chain::ChainClient> chain;
    std::shared_ptr<llm::ProviderRegistry> providers;
    std::shared_ptr<model::AgentKindRegistry> kinds;
    std::shared_ptr<keystore::Keystore> keystore;
    std::shared_ptr<llm_access::LlmAccessManager> llm_access;
    llm::LlmBudget budget;

    store::RuntimeConfig config() const {
        std::shared_lock g(config_mu);
        return config_;
    }
    // Replaces the settings and saves runtime.json while holding the write lock.
    Result<void> update_config(const std::function<void(store::RuntimeConfig&)>& change);

    // One lock per sending account, held from reading its next nonce until the transaction is
    // on the chain: the owner's own operations and the transfers its agents sign for it take
    // nonces of the same account and would otherwise refuse each other.
    std::mutex& sender_lock(std::string_view address) const;

    mutable std::shared_mutex config_mu;
    store::RuntimeConfig config_;

private:
    mutable std::mutex senders_mu_;
    mutable std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> senders_;
};
using SharedState = std::shared_ptr<Shared>;

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    static Result<std::shared_ptr<Runtime>> open_with_providers(const fs::path& data_dir, std::string_view passphrase,
                                                                std::shared_ptr<chain::ChainClient> chain,
                                                                std::shared_ptr<llm::ProviderRegistry> providers,
                                                                llm::LlmBudget budget);
    // Closes every agent's channel and waits for its worker to finish its current command.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const SharedState& shared() const { return shared_; }
    // The one commerce engine, made at opening and reconciled with its escrows there.
    const std::shared_ptr<commerce::CommerceEngine>& commerce() const { return commerce_; }
    const std::shared_ptr<marketplace::Marketplace>& marketplace() const { return marketplace_; }
    // A copy of the settings, taken under their read lock.
    store::RuntimeConfig config() const { return shared_->config(); }

    Result<SharedHandle> handle(std::string_view agent_id) const;
    std::vector<model::AgentRecord> list_agents() const;
    Result<model::AgentRecord> get_agent(std::string_view agent_id) const;
    Result<std::vector<model::TaskRecord>> list_tasks(std::string_view agent_id) const;
    Result<model::TaskRecord> get_task(std::string_view agent_id, std::string_view task_id) const;
    Result<model::TaskRecord> submit_task(std::string_view agent_id, std::string_view instruction,
                                          std::optional<std::string> client_idempotency_key);
    Result<model::AgentRecord> set_status(std::string_view agent_id, model::AgentStatus status, std::string_view event);
    std::optional<std::vector<std::string>> allowed_actions_for(std::string_view kind) const;
    // Commands to an agent's worker; an unknown agent is NotFound.
    Result<void> approve(std::string_view agent_id, std::string_view task_id);
    Result<void> resume_task(std::string_view agent_id, std::string_view task_id);
    // A new agent: its kind checked, its key made in the vault, its record written and audited,
    // its worker started. It begins stopped.
    Result<model::AgentRecord> create_agent(std::string_view owner, std::string_view kind, std::string_view label,
                                            std::string_view algorithm);
    // Registers an agent whose agent.json was written at run time and starts its worker.
    Result<SharedHandle> register_agent(const model::AgentRecord& record);

    Result<GenericJson> agent_summary(std::string_view agent_id) const;
    // The developer pipeline for a developer-kind agent: a new draft, whatever its end.
    Result<agents::developer::DraftRecord> develop_contract(std::string_view agent_id, std::string_view spec,
                                                            std::optional<uint64_t> max_attempts);
    // A pending task whose one step deploys a ready draft once the owner approves it.
    Result<model::TaskRecord> submit_deploy_task(std::string_view agent_id, std::string_view draft_id);
    Result<agents::developer::DeploymentVerification> verify_deployment(std::string_view agent_id,
                                                                        std::string_view draft_id) const;
    // Reads the task until it is final or waits for approval, or the wait is over.
    Result<model::TaskRecord> wait_task(std::string_view agent_id, std::string_view task_id,
                                        std::chrono::milliseconds wait) const;
    Result<void> record_memory(std::string_view agent_id, std::string_view key, std::string_view value);
    Result<model::AgentMessage> send_message(std::string_view from, std::string_view to, model::AgentMessageKind kind,
                                             GenericJson payload);

    // Model-access settings of one agent and its usage report.
    Result<llm_access::AgentLlmConfig> agent_llm_config(std::string_view agent_id) const;
    Result<llm_access::AgentLlmConfig> set_agent_llm_config(std::string_view agent_id, std::string_view mode,
                                                            std::optional<std::string> provider,
                                                            std::optional<std::string> model);
    Result<GenericJson> usage_report(std::string_view agent_id) const;

    // Owner operations on the chain for one agent, signed with the agent owner's key, which must
    // be in this daemon's vault (the daemon's own owner key is): a grant of the agent's key to
    // spend for the owner, and a payment from the owner to the agent's own address. Both need
    // mode "testnet_write" and no global emergency stop; each answers the transaction's outcome.
    struct OwnerGrant {
        int64_t max_transfer = 0;
        std::optional<int64_t> expires_height, max_total;
        std::vector<std::string> allow_recipients;
    };
    Result<GenericJson> owner_grant(std::string_view agent_id, const OwnerGrant& grant);
    Result<GenericJson> owner_fund(std::string_view agent_id, int64_t amount);

    // The agent's local limits in capability.json: each replaces its one field, keeps the other,
    // saves the record and audits "capability_updated" with the changed field.
    Result<store::KwpCapability> set_daily_cap(std::string_view agent_id, std::optional<int64_t> cap);
    Result<store::KwpCapability> set_local_revocation(std::string_view agent_id, bool revoked);

    // The commerce engine and the marketplace, reached through the runtime that owns them.
    Result<commerce::CommerceTask> commerce_offer(std::string requester, std::string provider, std::string title,
                                                  std::string spec, std::string deliverable, int64_t reward_zuq,
                                                  uint64_t deadline_unix);
    Result<commerce::CommerceTask> commerce_submit_work(std::string_view commerce_id, std::string_view agent,
                                                        std::string_view artifact, GenericJson evidence);
    Result<marketplace::ServiceListing> marketplace_publish(std::string_view agent_id,
                                                            const marketplace::ListingInput& input);
    Result<commerce::CommerceTask> marketplace_order(std::string_view listing_id, std::string_view requester,
                                                     std::string_view spec, uint64_t deadline_unix);
    // Unlisting answers the changed listing; deleting answers nothing.
    Result<std::optional<marketplace::ServiceListing>> marketplace_remove(std::string_view listing_id,
                                                                         std::string_view agent_id, bool delete_it);

private:
    explicit Runtime(SharedState shared) : shared_(std::move(shared)) {}
    Result<void> restore_agent(const std::string& agent_id);
    SharedHandle start_worker(model::AgentRecord record, store::AgentStore store);
    Result<store::KwpCapability> change_capability(std::string_view agent_id,
                                                   const std::function<GenericJson(store::KwpCapability&)>& change);

    SharedState shared_;
    std::shared_ptr<commerce::CommerceEngine> commerce_;
    std::shared_ptr<marketplace::Marketplace> marketplace_;
    mutable std::shared_mutex agents_mu_;
    std::map<std::string, SharedHandle, std::less<>> agents_;
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
};

// ---- task persistence and the task machine ----

Result<void> save_task(const AgentHandle& h, const model::TaskRecord& task);
Result<void> complete_step(const AgentHandle& h, model::TaskRecord& task, uint64_t index, GenericJson result);
std::vector<model::StepRecord> build_step_records(const std::vector<model::PlannedAction>& steps,
                                                  std::string_view agent_id, std::string_view task_id);

Result<void> run_task(const SharedState& shared, const SharedHandle& handle, std::string_view task_id);
// One value-moving step; true when it stopped the task (denied, awaiting approval, failed).
Result<bool> execute_write_step(const SharedState& shared, const AgentHandle& handle, const model::AgentRecord& agent,
                                model::TaskRecord& task, uint64_t index, const model::PlannedAction& action,
                                const store::RuntimeConfig& config);
void process_queue(const SharedState& shared, const SharedHandle& handle);
void worker_loop(SharedState shared, SharedHandle handle);

// An ordered JSON object from its members.
GenericJson obj(std::initializer_list<std::pair<std::string, GenericJson>> members);

}  // namespace kelvarin_kwp::runtime
