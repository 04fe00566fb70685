#pragma once
// Paid agent-to-agent tasks: the records and digests that bind them, the escrow rail on the
// daemon's chain through a custodian account, and the engine that moves tasks between states.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/json_text.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_agents/store.hpp"

namespace kelvarin_kwp::commerce {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;
template <class T>
using Read = jsontext::Read<T>;

inline constexpr std::string_view TERMS_TAG = std::string_view("kwp-commerce-terms-v1\0", 22);
inline constexpr std::string_view DELIVERABLE_TAG = std::string_view("kwp-deliverable-v1\0", 19);
inline constexpr std::string_view PROOF_TAG = std::string_view("kwp-proof-v1\0", 13);

enum class CommerceState : uint8_t { Offered, Declined, Funded, Submitted, Settled, Refunded, Cancelled };
std::string_view as_str(CommerceState s);
std::string_view display_name(CommerceState s);

struct CommerceTerms {
    std::string requester, provider, title, spec, deliverable;
    int64_t reward_zuq = 0;
    uint64_t deadline_unix = 0;
    bool operator==(const CommerceTerms&) const = default;
};

struct CompletionProof {
    std::string deliverable_hash, artifact;
    GenericJson evidence;
    std::string proof_hash;
    uint64_t submitted_at = 0;
    bool operator==(const CompletionProof&) const = default;
};

struct CommerceEvent {
    uint64_t ts = 0;
    std::string actor, event, detail;
    bool operator==(const CommerceEvent&) const = default;
};

struct CommerceTask {
    std::string commerce_id;
    CommerceTerms terms;
    std::string terms_hash;
    CommerceState state = CommerceState::Offered;
    std::optional<std::string> escrow_id;
    std::optional<CompletionProof> proof;
    std::optional<std::string> outcome;
    std::vector<CommerceEvent> history;
    uint64_t created_at = 0, updated_at = 0;
    bool operator==(const CommerceTask&) const = default;
};

GenericJson to_json(const CommerceTerms& t);
GenericJson to_json(const CompletionProof& p);
GenericJson to_json(const CommerceEvent& e);
GenericJson to_json(const CommerceTask& t);
Read<CommerceTerms> terms_from(const GenericJson& v);
Read<CompletionProof> proof_from(const GenericJson& v);
Read<CommerceEvent> event_from(const GenericJson& v);
Read<CommerceTask> task_from(const GenericJson& v);

std::string terms_hash(const CommerceTerms& t);
std::string deliverable_hash(std::string_view artifact);
std::string proof_hash(std::string_view commerce_id, std::string_view terms_hash, std::string_view deliverable_hash,
                       const GenericJson& evidence);

struct RatingRecord {
    std::string rating_id, commerce_id, rater, ratee;
    uint8_t score = 0;
    std::string comment;
    uint64_t created_at = 0;
    bool operator==(const RatingRecord&) const = default;
};

struct TrustScore {
    std::string agent_id;
    uint64_t ratings = 0;
    double average = 0, trust_score = 3;
};

GenericJson to_json(const RatingRecord& r);
GenericJson to_json(const TrustScore& t);
Read<RatingRecord> rating_from(const GenericJson& v);

// ---- escrow ----

enum class EscrowState : uint8_t { Created, Funded, Released, Refunded, Cancelled };
std::string_view as_str(EscrowState s);
std::string_view display_name(EscrowState s);

struct EscrowRecord {
    std::string escrow_id, payer_agent, payee_agent;
    int64_t amount_zuq = 0;
    std::string task_id;
    EscrowState state = EscrowState::Created;
    uint64_t created_at = 0;
    std::optional<std::string> settled_tx_hash, funding_tx_hash, pending_op, pending_tx_hash;
    bool operator==(const EscrowRecord&) const = default;
};
GenericJson to_json(const EscrowRecord& r);
Read<EscrowRecord> escrow_from(const GenericJson& v);
// The first escrow record with that id in commerce/escrows.json, if any.
Result<std::optional<EscrowRecord>> find_escrow(const store::CommerceStore& st, std::string_view escrow_id);

class PaymentRail {
public:
    virtual ~PaymentRail() = default;
    virtual Result<void> create_escrow(const EscrowRecord& record) = 0;
    virtual Result<void> refund(std::string_view escrow_id) = 0;
    virtual Result<void> release(std::string_view escrow_id) = 0;
};

class TestnetPaymentRail final : public PaymentRail {
public:
    TestnetPaymentRail(std::shared_ptr<chain::ChainClient> chain, std::shared_ptr<keystore::Keystore> keys,
                       std::string custodian, store::CommerceStore store)
        : chain_(std::move(chain)), keys_(std::move(keys)), custodian_(std::move(custodian)), store_(std::move(store)) {}

    const std::string& custodian() const { return custodian_; }
    Result<void> create_escrow(const EscrowRecord& record) override;
    Result<void> refund(std::string_view escrow_id) override;
    Result<void> release(std::string_view escrow_id) override;
    Result<void> cancel(std::string_view escrow_id);
    Result<uint64_t> reconcile();
    Result<std::optional<EscrowRecord>> get(std::string_view escrow_id) const;

    // Under the rail lock only.
    Result<void> upsert(const EscrowRecord& record) const;
    Result<void> move_funds(EscrowRecord& record, std::string_view op, const std::string& from, const std::string& to,
                            int64_t amount, EscrowState target);
    Result<bool> resolve_pending(EscrowRecord& record);

private:
    Result<EscrowRecord> load_resolved(std::string_view escrow_id);
    std::shared_ptr<chain::ChainClient> chain_;
    std::shared_ptr<keystore::Keystore> keys_;
    std::string custodian_;
    store::CommerceStore store_;
    std::mutex mu_;
};

// ---- the engine ----

// A mutex that hands itself over in the order it was asked for. The expiry sweep takes the
// commerce lock once per task; a plain mutex lets the sweep take it straight back, so work
// submitted meanwhile would wait until every refund was made.
class FifoMutex {
public:
    void lock() {
        std::unique_lock l(mu_);
        const uint64_t ticket = next_++;
        cv_.wait(l, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard l(mu_);
            ++serving_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ = 0, serving_ = 0;
};

class CommerceEngine {
public:
    static Result<std::shared_ptr<CommerceEngine>> create(runtime::SharedState shared);

    Result<std::shared_ptr<TestnetPaymentRail>> rail();
    const store::CommerceStore& store() const { return store_; }
    // Every task of commerce/tasks.json; one entry that does not read fails the whole list.
    Result<std::vector<CommerceTask>> load_tasks() const;
    Result<CommerceTask> load_task_checked(std::string_view commerce_id) const;
    Result<void> save_task(const CommerceTask& task) const;
    static void transition(CommerceTask& task, std::string_view actor, std::string_view event, std::string detail,
                           CommerceState to);
    void audit_both(const CommerceTask& task, std::string_view event, const GenericJson& details) const;
    Result<bool> agent_exists(std::string_view agent_id) const;
    Result<std::optional<EscrowRecord>> get_escrow(std::string_view escrow_id) const;
    Result<void> check_money_gates(std::string_view payer, int64_t amount) const;

    Result<CommerceTask> offer(const CommerceTerms& terms);
    Result<CommerceTask> accept(std::string_view commerce_id, std::string_view agent);
    Result<CommerceTask> decline(std::string_view commerce_id, std::string_view agent);
    Result<CommerceTask> abort(std::string_view commerce_id, std::string_view agent, std::string_view reason);
    Result<uint64_t> sweep_expired_at(uint64_t now);
    Result<CommerceTask> submit_work(std::string_view commerce_id, std::string_view agent, std::string_view artifact,
                                     GenericJson evidence);
    Result<CommerceTask> accept_completion(std::string_view commerce_id, std::string_view agent);
    Result<CommerceTask> reject_completion(std::string_view commerce_id, std::string_view agent,
                                           std::string_view reason);
    Result<void> verify_proof(const CommerceTask& task) const;
    Result<RatingRecord> rate(std::string_view commerce_id, std::string_view agent, uint8_t score,
                              std::string_view comment);
    Result<TrustScore> trust_score(std::string_view agent_id) const;
    // At start-up: the rail's pending transfers resolved and tasks aligned with their escrows.
    Result<void> reconcile();
    // Crash tests stop an operation at a named point ("escrow_funded", "escrow_released",
    // "escrow_refunded": the money has moved, the task is not saved yet) by throwing from here;
    // race tests act at "sweep_listed", when the sweep has read its list and holds no lock.
    void set_fault_hook(std::function<void(std::string_view)> hook);

private:
    CommerceEngine(runtime::SharedState shared, store::CommerceStore store)
        : shared_(std::move(shared)), store_(std::move(store)) {}
    Result<CommerceTask> abort_locked(std::string_view commerce_id, std::string_view agent, std::string_view reason);
    void fault_point(std::string_view point) const;
    // The task's escrow that still holds or may still receive money: the one the task names, or
    // one recorded for its id by an acceptance that stopped before saving the task.
    Result<std::optional<EscrowRecord>> open_escrow_of(const CommerceTask& task) const;
    // Closes an escrow of a task that ends before its work: cancelled when unfunded, refunded to
    // the requester when funded.
    Result<void> close_escrow(TestnetPaymentRail& rail, std::string_view escrow_id) const;
    Result<void> close_open_escrow(const CommerceTask& task);
    Result<void> send(std::string_view from, std::string_view to, model::AgentMessageKind kind, GenericJson payload) const;

    runtime::SharedState shared_;
    store::CommerceStore store_;
    std::mutex rail_mu_;
    std::shared_ptr<TestnetPaymentRail> rail_;
    FifoMutex commerce_mu_;
    std::function<void(std::string_view)> fault_hook_;
};

}  // namespace kelvarin_kwp::commerce
