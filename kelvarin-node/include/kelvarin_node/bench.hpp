#pragma once
// The devnet benchmark: funded fresh senders, an open-loop load of signed transactions finalised
// block by block through the coordinator, and a report of throughput, latency and agreement.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"

namespace kelvarin_node::bench {

using kelvarin_core::Result;
using kelvarin_core::json::GenericJson;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;

inline constexpr const char* ENV_TX_FORMAT = "ZAVELO_BENCH_TX_FORMAT";
inline constexpr const char* ENV_PIPELINE = "ZAVELO_BENCH_PIPELINE";

inline constexpr std::string_view E_DURATION = "duration must be 3..300 seconds; official certification uses 60";
inline constexpr std::string_view E_BLOCK_SIZE = "block size must be 1..100";
inline constexpr std::string_view E_NO_NODES = "network has no validators to benchmark";
inline constexpr std::string_view E_START_CHAIN = "invalid start chain";
inline constexpr std::string_view E_FAUCET = "insufficient testnet faucet to pre-fund benchmark";
inline constexpr std::string_view E_PREFUND = "sender pre-funding did not finalize";
inline constexpr std::string_view E_DEPLOY = "contract deployment did not finalize";
inline constexpr std::string_view E_INITIAL_HEADS = "prefunding caused divergent initial validator heads";
inline constexpr std::string_view E_DIVERGED = "validator states diverged";
inline constexpr std::string_view E_CONFIRMED_BATCH = "confirmed batch differs from verified block";
inline constexpr std::string_view E_WORKER_PANICKED = "batch signing worker panicked";
inline constexpr std::string_view E_SPAWN = "failed to spawn thread";
inline constexpr std::string_view STOP_DURATION = "duration_elapsed";
inline constexpr std::string_view STOP_CONSENSUS = "consensus_error:";
inline constexpr std::string_view STOP_NO_QUORUM = "consensus_error:RuntimeError";

inline constexpr uint64_t MIN_SECONDS = 3;
inline constexpr uint64_t MAX_SECONDS = 300;
inline constexpr uint64_t MAX_TXS_PER_BLOCK = 100;

struct BenchOptions {
    uint64_t seconds = 10;
    i128 target_tps = 1000;
    uint64_t txs_per_block = 40;
    bool concentrated = false;
    bool contract_heavy = false;
};

// The two programs of the contract-heavy workload, as the deployment parses them: "Two" keeps
// two counters, "Vault" moves a fixed resource supply between two balances.
inline constexpr std::string_view TWO_PROGRAM = R"({"code_hash":"c8bef3feb71ef2f82e3202747a64a479a3495dfb2d05f9f194f228688a8e8b51","events":{},"functions":{"incx":{"code":[["LOAD_STATE","x"],["LOAD_ARG","n"],["ADD"],["STORE_STATE","x"],["LOAD_STATE","x"],["RETURN"]],"effects":{"events":[],"reads":["x"],"writes":["x"]},"mode":"write","params":{"n":"u64"},"return_type":"u64","visibility":"public"},"incy":{"code":[["LOAD_STATE","y"],["LOAD_ARG","n"],["ADD"],["STORE_STATE","y"],["LOAD_STATE","y"],["RETURN"]],"effects":{"events":[],"reads":["y"],"writes":["y"]},"mode":"write","params":{"n":"u64"},"return_type":"u64","visibility":"public"}},"invariants":[],"name":"Two","state":{"x":{"initial":0,"type":"u64"},"y":{"initial":0,"type":"u64"}},"version":2})";
inline constexpr std::string_view VAULT_PROGRAM = R"({"code_hash":"15e3a16053f7ffa43197740ac0db2c75739895d5ed357d70f926e12725bb8b32","events":{},"functions":{"lock":{"code":[["LOAD_ARG","n"],["TAKE_RESOURCE","free","ticket"],["PUT_RESOURCE","ticket","locked"],["LOAD_RESOURCE_BALANCE","locked"],["RETURN"]],"effects":{"events":[],"reads":["free","locked"],"writes":["free","locked"]},"mode":"write","params":{"n":"u64"},"return_type":"u64","visibility":"public"},"unlock":{"code":[["LOAD_ARG","n"],["TAKE_RESOURCE","locked","ticket"],["PUT_RESOURCE","ticket","free"],["LOAD_RESOURCE_BALANCE","free"],["RETURN"]],"effects":{"events":[],"reads":["free","locked"],"writes":["free","locked"]},"mode":"write","params":{"n":"u64"},"return_type":"u64","visibility":"public"}},"invariants":[[["LOAD_RESOURCE_BALANCE","free"],["LOAD_RESOURCE_BALANCE","locked"],["ADD"],["PUSH_UINT",100000],["EQ"],["REQUIRE"]]],"name":"Vault","state":{"free":{"initial":100000,"type":"resource"},"locked":{"initial":0,"type":"resource"}},"version":3})";

// One transaction to sign.
struct SignJob {
    Json policy;
    i128 nonce = 0;
    i128 amount = 0;
    std::string_view kind;
    size_t sender = 0;
    std::string recipient;
    bool include_public_key = false;
};

// What the batch builder reads and advances; owned by the run's thread alone.
struct BenchWorkload {
    bool concentrated = false;
    bool contract_heavy = false;
    bool slim = false;
    std::vector<i128> nonces;
    std::vector<bool> key_sent;
    i128 call_counter = 0;
    std::string two_address;
    std::string vault_address;
    std::vector<std::string> sender_addresses;
};

// The next `count` jobs; nonces, key flags and the call counter advance at once.
std::vector<SignJob> make_jobs(BenchWorkload& workload, size_t count);
Result<Json> sign_one(const std::vector<Json>& wallets, const SignJob& job, bool slim);
// A "deploy_contract" of amount 0 from the wallet; under V2 without the public key.
Result<Json> sign_as(const Json& wallet, std::string_view recipient, i128 nonce, const Json& policy, bool slim);
// In job order; parallel from 8 jobs on (at most 16 contiguous chunks); the first error wins.
Result<List> sign_jobs(const std::vector<Json>& wallets, const std::vector<SignJob>& jobs, bool slim);
// How sign_jobs cuts a batch: the sizes of the chunks, one per worker (empty: sequential).
std::vector<size_t> signing_chunks(size_t jobs, unsigned parallelism);

// One batch as one block: BFT when the consensus is "bft-lab", single-round otherwise.
Result<Json> submit(coordinator::Coordinator& c, const List& batch, std::string_view consensus,
                    coordinator::PhaseTimings& timings);

struct ConfirmedBlock {
    i128 height = 0;
    std::string hash;
    List transactions;
};

// The timed run's record.
struct BenchTally {
    i128 submitted = 0;
    i128 confirmed = 0;
    uint64_t failed = 0;
    std::vector<ConfirmedBlock> confirmed_blocks;
    std::vector<double> latencies;
    std::map<std::string, double> stage_totals;
    std::vector<GenericJson> queue_samples;
    i128 max_backlog = 0;
    uint64_t extra_round_blocks = 0;
    double slowest_block = 0;
    double signing_seconds = 0;
    std::string stop_reason{STOP_DURATION};
    double window_elapsed = 0;
};

// What the report needs besides the tally.
struct ReportContext {
    std::string algorithm;
    std::string consensus;
    std::string transport;
    uint64_t validator_count = 0;
    uint64_t late_ok = 0;
    uint64_t late_failed = 0;
    // The signing format of the measured transactions: "slim-v2" or "v1".
    std::string tx_format = "v1";
};

// x rounded to 3 decimals, halves away from zero.
double round3(double x);
// A float as the report writes it: non-finite values become null.
GenericJson number(double x);
// Nearest-rank percentile of the latencies in milliseconds (round3), null when there are none.
GenericJson percentile_ms(std::vector<double> latencies, double q);
// elapsed * target truncated toward zero, saturating, NaN giving 0.
i128 virtual_count(double elapsed, double target);
// Phase name -> seconds (round3), members in name order.
GenericJson phase_timings_json(const std::map<std::string, double>& timings);

GenericJson build_report(const BenchTally& tally, const BenchOptions& options, const ReportContext& context);
// The once-a-second progress line of a run: seconds elapsed, transactions submitted and
// finalised so far, and the finalised rate since the start.
std::string progress_line(double elapsed, i128 submitted, i128 finalised);

// The whole benchmark against the devnet of `home`: the report, or the message that ended it.
Result<GenericJson> run_bench(const std::filesystem::path& home, const BenchOptions& options);

}  // namespace kelvarin_node::bench
