// Appending to an agent's audit log, and submitting a task (which appends one entry), must not
// grow with the log: both run at 100k entries beside a reference that reads the whole log the
// way every append once did.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvarin_agents/keystore.hpp"
#include "kelvarin_agents/llm.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_agents/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvarin_kwp;
using kelvarin_core::json::GenericJson;
using kelvarin_core::json::Json;

fs::path scratch() {
    char tmpl[] = "/tmp/kwp-audit-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return tmpl;
}

// A sound chain of `n` entries written in one go (appending them one by one would sync n times).
void write_log(const fs::path& path, std::string_view agent_id, int64_t n) {
    std::ofstream out(path, std::ios::binary);
    std::string prev(store::AUDIT_GENESIS);
    for (int64_t i = 1; i <= n; ++i) {
        store::AuditEntry e;
        e.seq = uint64_t(i);
        e.ts = 1700000000;
        e.agent_id = std::string(agent_id);
        e.event = "task_submitted";
        GenericJson d = GenericJson::object();
        d.insert("task_id", "task-" + std::to_string(i));
        e.details = std::move(d);
        e.prev_hash = prev;
        e.hash = store::audit_hash(e);
        prev = e.hash;
        out << store::to_json(e).dump() << '\n';
    }
}

void BM_AuditAppend(benchmark::State& s) {
    const fs::path root = scratch();
    auto st = *store::AgentStore::open(root, "kelv1bench");
    write_log(st.dir() / store::AUDIT_FILE, "kelv1bench", s.range(0));
    for (auto _ : s) benchmark::DoNotOptimize(st.audit("bench", GenericJson::object()));
    fs::remove_all(root);
}
BENCHMARK(BM_AuditAppend)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

// The reference: what finding the chain's end cost when the whole log was read for it.
void BM_ReferenceWholeLogRead(benchmark::State& s) {
    const fs::path root = scratch();
    auto st = *store::AgentStore::open(root, "kelv1bench");
    write_log(st.dir() / store::AUDIT_FILE, "kelv1bench", s.range(0));
    for (auto _ : s) benchmark::DoNotOptimize(store::read_text(st.dir() / store::AUDIT_FILE));
    fs::remove_all(root);
}
BENCHMARK(BM_ReferenceWholeLogRead)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(50);

// A task submitted to a stopped agent (so no worker runs it) whose log holds `n` entries.
void BM_SubmitTask(benchmark::State& s) {
    const fs::path root = scratch();
    Json owner = *keystore::new_wallet("ed25519-demo");
    std::vector<Json> validators;
    for (int i = 0; i < 4; ++i) validators.push_back(*keystore::new_wallet("ed25519-demo"));
    std::shared_ptr<chain::ChainClient> chain = *chain::LocalChainClient::create(owner, validators, 1000000);
    auto rt = *runtime::Runtime::open_with_providers(root.string(), "bench-pass", chain, llm::ProviderRegistry::make(),
                                                     llm::LlmBudget{});
    auto key = *rt->shared()->keystore->create_key("ed25519-demo");
    model::AgentRecord a{key.address, *owner.get("address")->as_str(), "generic", "bench", key.algorithm,
                         key.public_key, model::AgentStatus::Stopped, model::now_unix()};
    auto st = *rt->shared()->store->agent_store(a.agent_id);
    (void)st.save_agent(a);
    write_log(st.dir() / store::AUDIT_FILE, a.agent_id, s.range(0));
    (void)rt->register_agent(a);
    int64_t i = 0;
    for (auto _ : s) benchmark::DoNotOptimize(rt->submit_task(a.agent_id, "look " + std::to_string(i++), std::nullopt));
    rt.reset();
    fs::remove_all(root);
}
BENCHMARK(BM_SubmitTask)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
