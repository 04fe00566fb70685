// A contract call against a transfer in the same state, with 1 to 10,000 deployed programs: the
// programs are verified once per process and a call checks only what it runs, so its cost does not
// grow with their number. Both kinds verify a fresh signature each time.
// Report: kelvarin_engine_contract_call_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_core/tavro_effects.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_engine/full_vm.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;

namespace {

constexpr int TXS = 400;

Json wallet(uint8_t tag) {
    std::vector<uint8_t> seed(32, tag);
    auto kp = crypto::keypair_from_seed(crypto::ED25519_DEMO, seed);
    Json w = Json::object();
    w.set("algorithm", std::string(crypto::ED25519_DEMO));
    w.set("public_key", kp->public_key);
    w.set("private_key", kp->private_key);
    w.set("address", *crypto::address(crypto::ED25519_DEMO, kp->public_key));
    return w;
}

Json identity(const Json& w) {
    Json id = Json::object();
    id.set("algorithm", *w.get("algorithm"));
    id.set("public_key", *w.get("public_key"));
    return id;
}

// A version 2 counter named `name` (so every program differs): `bump` adds 1 to `count`.
Json counter(const std::string& name) {
    Json code = *Json::parse(
        R"([["LOAD_STATE","count"],["PUSH_UINT",1],["ADD"],["STORE_STATE","count"],["LOAD_STATE","count"],["RETURN"]])");
    Json fn = Json::object();
    fn.set("visibility", "public");
    fn.set("params", Json::object());
    fn.set("code", code);
    fn.set("return_type", "u64");
    fn.set("mode", "write");
    fn.set("effects", tavro::analyze_effects(code).to_json());
    Json p = *Json::parse(R"({"version":2,"state":{"count":{"type":"u64","initial":0}},
        "events":{},"invariants":[],"functions":{}})");
    p.set("name", name);
    p.get_mut("functions")->set("bump", fn);
    p.set("code_hash", json::digest(p));
    return p;
}

struct Fixture {
    Json state;
    std::string genesis;
    std::string owner;
    std::string target;
    std::vector<Json> transfers, calls;
};

// A genesis state holding `n` distinct counters, and signed transfers and calls by its funder.
const Fixture& fixture(int n) {
    static std::map<int, Fixture> made;
    if (auto it = made.find(n); it != made.end()) return it->second;
    Fixture f;
    const Json alice = wallet(1);
    f.owner = *alice.get("address")->as_str();
    std::vector<Json> validators{identity(wallet(200)), identity(wallet(201)), identity(wallet(202)),
                                 identity(wallet(203))};
    auto chain = core::make_genesis_ext(f.owner, validators, 1'000'000'000, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt);
    f.state = *chain->get("state");
    f.genesis = *chain->get("genesis")->get("hash")->as_str();
    Json contracts = Json::object();
    for (int i = 0; i < n; ++i) {
        Json record = Json::object();
        record.set("owner", f.owner);
        record.set("program", counter("Counter" + std::to_string(i)));
        record.set("storage", *Json::parse(R"({"count":0})"));
        const std::string address = *tavro::derived_address(f.owner, 1'000'000 + i);
        if (i == n / 2) f.target = address;
        contracts.set(address, std::move(record));
    }
    f.state.set("contracts", std::move(contracts));
    const std::string bob = *wallet(2).get("address")->as_str();
    for (int k = 0; k < TXS; ++k) {
        // The amount differs per state, so that no transfer's signature is already in the cache.
        f.transfers.push_back(*core::create_signed_tx(alice, bob, n, k + 1, "transfer", Json::object()));
        f.calls.push_back(*core::create_signed_tx(alice, f.target, 0, k + 1, "call_contract",
                                                  *Json::parse(R"({"function":"bump","args":{},"gas_limit":50})")));
    }
    return made.emplace(n, std::move(f)).first->second;
}

void run(benchmark::State& st, bool call) {
    contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement);
    const Fixture& f = fixture(int(st.range(0)));
    Json state = f.state;
    // Settles the verdicts the way a running node already has them from deployment.
    (void)core::apply_tx(state, call ? f.calls[0] : f.transfers[0], 5, f.genesis);
    size_t k = 1;
    for (auto _ : st) {
        if (k == f.calls.size()) {
            st.PauseTiming();
            state = f.state;
            (void)core::apply_tx(state, call ? f.calls[0] : f.transfers[0], 5, f.genesis);
            k = 1;
            st.ResumeTiming();
        }
        auto r = core::apply_tx(state, call ? f.calls[k] : f.transfers[k], 5, f.genesis);
        if (!r) st.SkipWithError(r.error().message.c_str());
        ++k;
    }
    st.counters["programs"] = double(st.range(0));
}

void BM_Transfer(benchmark::State& st) { run(st, false); }
void BM_ContractCall(benchmark::State& st) { run(st, true); }

BENCHMARK(BM_Transfer)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_ContractCall)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
