// The owner's own chain operations for an agent: the grant that lets the agent's key spend
// for the owner, and funds paid to the agent's address (what it offers as a requester).
#include <mutex>

#include "kelvarin_agents/convert.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "try.hpp"

namespace kelvarin_kwp::runtime {

namespace {

constexpr std::string_view E_OWNER_MODE = "owner chain operations need mode testnet_write";
constexpr std::string_view E_OWNER_KEY = "the owner key of this agent is not in this daemon's key vault: ";
constexpr std::string_view E_NOT_POSITIVE = "amount must be positive";
// Blocks a grant stays valid for when the request names no expiry.
constexpr int64_t DEFAULT_GRANT_BLOCKS = 100000;

}  // namespace

namespace detail {

// Signs `kind` from the agent's owner with the owner's vault key and puts it on the chain.
Result<GenericJson> owner_submit(const Shared& s, const model::AgentRecord& agent, std::string_view recipient,
                                 int64_t amount, std::string_view kind, const kelvarin_core::json::Json& payload) {
    // One copy of the config serves both checks, which come before the lock and the unlock, so a
    // stopped daemon or one in another mode never touches the owner's key.
    const auto cfg = s.config();
    if (cfg.global_emergency_stop) return error::fail(KwpError::emergency_stopped());
    if (cfg.mode != "testnet_write") return error::fail(KwpError::denied(std::string(E_OWNER_MODE)));
    // Held from the nonce read to the end of the submit, so two submissions for one owner in this
    // process cannot sign with the same nonce.
    std::lock_guard g(s.sender_lock(agent.owner));
    auto key = s.keystore->unlock(agent.owner);
    if (!key) {
        // Only an absent key gets the message naming the owner; other unlock errors pass through
        // unchanged.
        if (key.error().kind() == error::KwpErrorKind::NotFound)
            return error::fail(KwpError::not_found(std::string(E_OWNER_KEY) + agent.owner));
        return error::fail(key.error());
    }
    uint64_t nonce = 0;
    KWP_TRY(nonce, s.chain->nonce(agent.owner));
    kelvarin_core::json::Json tx;
    KWP_TRY(tx, key->sign_tx_v2(recipient, amount, int64_t(nonce), kind, payload, std::nullopt, true));
    // A transaction that fails simulation returns here and is never submitted.
    KWP_CHECK(s.chain->simulate(tx));
    chain::SubmitOutcome out;
    KWP_TRY(out, s.chain->submit(tx));
    return obj({{"tx_hash", out.tx_hash}, {"block_hash", out.block_hash}, {"height", out.height}});
}

}  // namespace detail

// Hands out one mutex per address, made on first use. The inner guard covers only the map lookup;
// the caller locks the returned mutex itself. The unique_ptr keeps the mutex at a fixed address
// when the map changes.
std::mutex& Shared::sender_lock(std::string_view address) const {
    std::lock_guard g(senders_mu_);
    auto it = senders_.find(address);
    if (it == senders_.end()) it = senders_.emplace(std::string(address), std::make_unique<std::mutex>()).first;
    return *it->second;
}

Result<GenericJson> Runtime::owner_grant(std::string_view agent_id, const OwnerGrant& grant) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    const model::AgentRecord agent = h->copy_record();
    int64_t expires = 0;
    // A height given by the caller is used as it stands; only the default needs a chain query.
    if (grant.expires_height) {
        expires = *grant.expires_height;
    } else {
        uint64_t height = 0;
        KWP_TRY(height, shared_->chain->height());
        // At chain height 2500 the default expiry is 102500.
        expires = int64_t(height) + DEFAULT_GRANT_BLOCKS;
    }
    using kelvarin_core::json::Json;
    Json recipients = Json::list();
    for (const auto& r : grant.allow_recipients) recipients.as_list_mut()->push_back(Json(r));
    Json payload = convert::core_obj({{"algorithm", Json(agent.algorithm)},
                                      {"public_key", Json(agent.public_key)},
                                      {"max_transfer", Json(grant.max_transfer)},
                                      {"expires_height", Json(expires)},
                                      {"allow_recipients", std::move(recipients)}});
    // An absent total limit leaves the key out of the payload, while the audit details below
    // record it as null.
    if (grant.max_total) payload.set("max_total", Json(*grant.max_total));
    GenericJson out;
    // The owner is its own recipient with amount 0, so the terms travel in the payload and no
    // funds are transferred.
    KWP_TRY(out, detail::owner_submit(*shared_, agent, agent.owner, 0, "grant_agent", payload));
    GenericJson details = obj({{"owner", agent.owner},
                               {"max_transfer", grant.max_transfer},
                               {"expires_height", expires},
                               {"max_total", grant.max_total ? GenericJson(*grant.max_total) : GenericJson(nullptr)},
                               {"tx_hash", *out.get("tx_hash")}});
    // Logged after the submit because the entry needs the transaction hash; an error here does not
    // undo the grant.
    KWP_CHECK(h->store.audit("grant_submitted", details));
    details.insert("height", *out.get("height"));
    return details;
}

Result<GenericJson> Runtime::owner_fund(std::string_view agent_id, int64_t amount) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    // Zero and negative amounts stop before anything is signed, but an unknown agent is reported
    // first.
    if (amount <= 0) return error::fail(KwpError::invalid(std::string(E_NOT_POSITIVE)));
    const model::AgentRecord agent = h->copy_record();
    GenericJson out;
    // The agent's id doubles as its chain address, here as recipient and below for the balance
    // query.
    KWP_TRY(out, detail::owner_submit(*shared_, agent, agent.agent_id, amount, "transfer",
                                      kelvarin_core::json::Json::object()));
    KWP_CHECK(h->store.audit("agent_funded", obj({{"owner", agent.owner}, {"amount", amount}, {"tx_hash", *out.get("tx_hash")}})));
    int64_t balance = 0;
    // Queried after the submit and the audit entry, so an error here reports a failed query, not a
    // failed transfer.
    KWP_TRY(balance, shared_->chain->balance(agent.agent_id));
    out.insert("amount", amount);
    out.insert("balance", balance);
    return out;
}

}  // namespace kelvarin_kwp::runtime
