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
#include "../../kelvarin-core/tests/support/contract_fixture.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;

namespace {

constexpr int TXS = 400;

using contract_fixture::counter;
using contract_fixture::identity;
using contract_fixture::wallet;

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
