#pragma once
// A data directory, an in-process chain whose genesis funds one owner, and a runtime over both
// with the mock model; helpers to add agents, grant them and wait for their tasks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_core/tx.hpp"

namespace kwp_test {

using namespace kelvarin_kwp::runtime;
namespace model = kelvarin_kwp::model;
namespace store = kelvarin_kwp::store;
namespace llm = kelvarin_kwp::llm;
namespace keystore = kelvarin_kwp::keystore;
namespace chain = kelvarin_kwp::chain;
using kelvarin_core::json::Json;
using model::TaskState;

inline constexpr std::string_view PASS = "daemon-pass";
inline const std::string STRANGER = "kelv1" + std::string(40, 'c');

// An instruction tail that makes the mock model plan one transfer.
inline std::string transfer_plan(const std::string& to, int amount) {
    return R"(PLAN: {"rationale":"pay","steps":[{"action":"transfer","recipient":")" + to + R"(","amount":)" +
           std::to_string(amount) + "}]}";
}

inline std::shared_ptr<llm::ProviderRegistry> mock_registry() {
    return std::make_shared<llm::ProviderRegistry>(
        std::vector<llm::SharedProvider>{std::make_shared<const llm::MockProvider>("mock-1"),
                                         std::make_shared<const llm::OllamaProvider>(
                                             "llama3.1", "http://127.0.0.1:9",
                                             *kelvarin_kwp::http::Client::make(std::chrono::seconds(2)))});
}

class RuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kwp-rt-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        owner = *keystore::new_wallet("ed25519-demo");
        std::vector<Json> validators;
        for (int i = 0; i < 4; ++i) validators.push_back(*keystore::new_wallet("ed25519-demo"));
        chain_client = *chain::LocalChainClient::create(owner, validators, 1000000);
        open();
    }
    void TearDown() override {
        rt.reset();
        std::filesystem::remove_all(root);
    }
    void open() {
        rt.reset();
        auto r = Runtime::open_with_providers(root, PASS, chain_client, mock_registry(), llm::LlmBudget{});
        ASSERT_TRUE(r) << r.error().to_string();
        rt = *r;
    }
    std::string owner_addr() const { return *owner.get("address")->as_str(); }
    // Starts over on a chain whose genesis owner is a key of the runtime's own vault, as the
    // daemon's is, so that the owner operations can sign.
    void use_vault_owner() {
        auto key = rt->shared()->keystore->create_key("ed25519-demo");
        ASSERT_TRUE(key);
        owner = rt->shared()->keystore->unlock(key->address)->wallet();
        std::vector<Json> validators;
        for (int i = 0; i < 4; ++i) validators.push_back(*keystore::new_wallet("ed25519-demo"));
        chain_client = *chain::LocalChainClient::create(owner, validators, 1000000);
        open();
    }

    // A running generic agent of the owner, its key in the daemon's vault.
    model::AgentRecord make_agent(std::string kind = "generic") {
        auto key = *rt->shared()->keystore->create_key("ed25519-demo");
        model::AgentRecord r{key.address, owner_addr(), kind, "test", key.algorithm, key.public_key,
                             model::AgentStatus::Running, model::now_unix()};
        EXPECT_TRUE(rt->shared()->store->agent_store(r.agent_id)->save_agent(r));
        EXPECT_TRUE(rt->register_agent(r));
        return r;
    }
    // The owner grants the agent's key transfers of up to `max_transfer`.
    void grant(const model::AgentRecord& a, int64_t max_transfer) {
        Json policy = Json::object();
        policy.set("algorithm", a.algorithm);
        policy.set("public_key", a.public_key);
        policy.set("max_transfer", Json(max_transfer));
        policy.set("expires_height", Json(1000));
        policy.set("allow_recipients", Json::list());
        auto nonce = *chain_client->nonce(owner_addr());
        auto tx = kelvarin_core::core::create_signed_tx_v2(owner, owner_addr(), 0, nonce, "grant_agent", policy,
                                                           std::nullopt, nullptr, nonce == 1);
        ASSERT_TRUE(tx) << tx.error().message;
        auto out = chain_client->submit(*tx);
        ASSERT_TRUE(out) << out.error().to_string();
    }
    // The owner pays `amount` to an address on the in-process chain.
    void fund(const std::string& address, int64_t amount) {
        auto nonce = *chain_client->nonce(owner_addr());
        auto tx = kelvarin_core::core::create_signed_tx_v2(owner, address, amount, nonce, "transfer", Json::object(),
                                                           std::nullopt, nullptr, nonce == 1);
        ASSERT_TRUE(tx) << tx.error().message;
        auto out = chain_client->submit(*tx);
        ASSERT_TRUE(out) << out.error().to_string();
    }
    void set_mode(std::string mode) {
        ASSERT_TRUE(rt->shared()->update_config([&](store::RuntimeConfig& c) { c.mode = mode; }));
    }
    // Waits until the task leaves the states a worker is still working through.
    // `leaving`: a state the task is known to be about to leave (a command is on its way).
    model::TaskRecord settle(const std::string& agent, const std::string& task_id,
                             std::optional<TaskState> leaving = std::nullopt) {
        for (int i = 0; i < 400; ++i) {
            auto t = rt->get_task(agent, task_id);
            if (t && t->state != leaving && t->state != TaskState::Pending && t->state != TaskState::Planning &&
                t->state != TaskState::PolicyCheck && t->state != TaskState::Executing &&
                t->state != TaskState::Verifying)
                return *t;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "task did not settle";
        return *rt->get_task(agent, task_id);
    }
    model::TaskRecord run(const model::AgentRecord& a, const std::string& instruction) {
        auto t = rt->submit_task(a.agent_id, instruction, std::nullopt);
        EXPECT_TRUE(t) << t.error().to_string();
        return settle(a.agent_id, t->task_id);
    }
    // A payment of `amount` to STRANGER is denied for `reason` and STRANGER still holds `balance`.
    void expect_refused_payment(const model::AgentRecord& a, int amount, std::string reason, int64_t balance) {
        auto t = run(a, "send " + std::to_string(amount) + " zuq to " + STRANGER + " " + transfer_plan(STRANGER, amount));
        EXPECT_EQ(t.state, TaskState::Denied);
        EXPECT_EQ(t.deny_reason, std::optional<std::string>(reason));
        EXPECT_EQ(*chain_client->balance(STRANGER), balance);
    }
    std::vector<std::string> events(const model::AgentRecord& a) {
        std::vector<std::string> out;
        auto st = rt->shared()->store->agent_store(a.agent_id);
        auto entries = st->read_audit(1000);
        for (const auto& e : *entries) out.push_back(e.event);
        return out;
    }

    // The newest audit event once it is `event`: a task is saved before its entry is written,
    // so a reader that saw the task may still be ahead of the log.
    std::string last_event(const model::AgentRecord& a, std::string_view event) {
        std::string last;
        for (int i = 0; i < 200; ++i) {
            auto ev = events(a);
            last = ev.empty() ? "" : ev.back();
            if (last == event) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return last;
    }

    std::filesystem::path root;
    Json owner;
    std::shared_ptr<chain::LocalChainClient> chain_client;
    std::shared_ptr<Runtime> rt;
};

}  // namespace kwp_test
