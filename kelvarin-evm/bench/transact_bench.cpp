// One EVM execution end to end: a plain value call, and a call into a storage-writing loop.
#include <benchmark/benchmark.h>

#include "../tests/support/evm_fixture.hpp"

using namespace evm_test;

static void BM_TransactValueCall(benchmark::State& state) {
    MemSource s;
    s.accounts[CALLER].balance = u(1'000'000);
    TxRequest r = call_to(addr(0x55), {}, 21000);
    r.value = u(1);
    for (auto _ : state) benchmark::DoNotOptimize(transact(s, block(), r));
}
BENCHMARK(BM_TransactValueCall);

// 100 rounds of: slot[i] = i (JUMPDEST DUP1 DUP1 SSTORE PUSH1 1 ADD DUP1 PUSH1 100 GT PUSH1 2 JUMPI).
static void BM_TransactStorageLoop(benchmark::State& state) {
    MemSource s = with_code(hex("60005b80805560010180606411600257"));
    for (auto _ : state) benchmark::DoNotOptimize(transact(s, block(), call_to(CONTRACT, {}, 5'000'000)));
}
BENCHMARK(BM_TransactStorageLoop);
