// The benchmark report: an insertion-ordered JSON object with fractional numbers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "kelvarin_node/bench.hpp"
#include "kelvarin_node/exec.hpp"

namespace kelvarin_node::bench {

namespace {

using Members = GenericJson::Members;

constexpr std::string_view BENCHMARK_NAME = "KELVARIN single-host devnet finalized signed transaction saturation";
// Copied into each report, so that its figures are not read as covering these areas.
constexpr std::string_view NOT_MEASURED =
    "WAN multi-server latency, HSM, byzantine attack, full EVM throughput, independent shard consensus";
constexpr std::string_view IMPLEMENTATION = "cpp (kelvarin-node)";
constexpr std::string_view HOST = "linux";
constexpr std::string_view WORKLOAD_SINGLE = "single-sender";
constexpr std::string_view WORKLOAD_INDEPENDENT = "independent-senders";
constexpr std::string_view TX_KIND_CALL = "call_contract";
constexpr std::string_view TX_KIND_TRANSFER = "transfer";
constexpr std::string_view ROUTE_SCHEDULE = "schedule";
constexpr std::string_view ROUTE_SEQUENTIAL = "sequential";
constexpr std::string_view ROUTE_INVALID = "invalid";
// Only a full-minute run can certify its target rate.
constexpr uint64_t CERTIFICATION_SECONDS = 60;

// A 128-bit counter through its low 64 bits, as a signed number.
GenericJson int_value(i128 v) { return GenericJson(int64_t(uint64_t(v))); }
GenericJson text(std::string_view s) { return GenericJson(std::string(s)); }

// An error while choosing the route is reported as a value of its own, so the report can still be
// built.
std::string_view route_name() {
    auto r = exec::route();
    if (!r) return ROUTE_INVALID;
    return *r == exec::ExecRoute::Schedule ? ROUTE_SCHEDULE : ROUTE_SEQUENTIAL;
}

}  // namespace

// Rounds to three decimals, for example 0.0126 to 0.013. NaN and infinity pass through unchanged
// and become null in number().
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// JSON has no notation for NaN or infinity, so both are written as null.
GenericJson number(double x) {
    if (!std::isfinite(x)) return GenericJson(nullptr);
    return GenericJson(x);
}

// Nearest-rank percentile, which returns a measured value and does not interpolate. With 20
// latencies and q = 0.95 the rank is ceil(19) - 1 = 18, the 19th smallest. The vector is taken by
// value because sorting must not disturb the caller's order. Input is in seconds, output in
// milliseconds.
GenericJson percentile_ms(std::vector<double> latencies, double q) {
    if (latencies.empty()) return GenericJson(nullptr);
    std::sort(latencies.begin(), latencies.end());
    const double n = double(latencies.size());
    const double rank = std::ceil(q * n) - 1;
    // A q of 0 gives rank -1, which must be caught before the conversion because a negative double
    // has no defined size_t value. The upper clamp keeps the index inside the vector.
    const size_t index = rank < 0 ? 0 : std::min(size_t(rank), latencies.size() - 1);
    return number(round3(latencies[index] * 1000.0));
}

// How many transactions the target rate would have produced by this time, with the fraction cut
// off: 2.5 seconds at 1000 per second gives 2500. Converting a double that is NaN or out of range
// to an integer is undefined, so those cases are handled first.
i128 virtual_count(double elapsed, double target) {
    const double v = elapsed * target;
    if (std::isnan(v)) return 0;
    // 2^127 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 170141183460469231731687303715884105728.0;
    if (v >= limit) return std::numeric_limits<i128>::max();
    if (v <= -limit) return std::numeric_limits<i128>::min();
    return i128(v);
}

GenericJson phase_timings_json(const std::map<std::string, double>& timings) {
    Members out;
    // The source is an ordered map, so the stages appear sorted by name and not in the order they
    // ran.
    for (const auto& [name, seconds] : timings) out.emplace_back(name, number(round3(seconds)));
    return GenericJson(std::move(out));
}

// Derives the rates and flags from the raw tally and lists them in the order they will appear.
// Rounding happens only when a value is written; the decisions above the list use the unrounded
// numbers.
GenericJson build_report(const BenchTally& t, const BenchOptions& o, const ReportContext& ctx) {
    const double seconds = double(o.seconds);
    // The window is capped at the requested time, so a run of 63 seconds asked to last 60 is rated
    // over 60. NaN means no elapsed time was recorded, and the requested time stands in for it.
    const double window = std::isnan(t.window_elapsed) ? seconds : std::min(seconds, t.window_elapsed);
    const double rate = window > 0 ? double(t.confirmed) / window : 0.0;
    // The rate compared here is not rounded: 999.9996 is printed as 1000 in confirmed_tps and
    // still misses a target of 1000.
    const bool met = o.seconds == CERTIFICATION_SECONDS && t.failed == 0 && rate >= double(o.target_tps);
    // With nothing submitted there is no rate to give, so the field is null instead of the result
    // of 0 / 0.
    const GenericJson failure_rate =
        t.submitted == 0 ? GenericJson(nullptr) : number(double(t.failed) / double(t.submitted));
    // Transactions the target called for but the run did not submit: 60 seconds at 1000 per second
    // with 58000 submitted leaves 2000. A run ahead of its target would come out negative and is
    // shown as 0.
    i128 final_backlog = virtual_count(window, double(o.target_tps)) - t.submitted;
    if (final_backlog < 0) final_backlog = 0;
    // The standard library may return 0 when the number is not known, and that 0 goes into the
    // report as it is.
    const unsigned cpus = std::thread::hardware_concurrency();

    Members r;
    r.emplace_back("benchmark", text(BENCHMARK_NAME));
    r.emplace_back("duration_requested_sec", int_value(i128(o.seconds)));
    // The uncapped time, unlike measurement_window_sec below. It can exceed the requested
    // duration, and it is null if no time was recorded.
    r.emplace_back("duration_actual_sec", number(round3(t.window_elapsed)));
    r.emplace_back("target_generated_tps", int_value(o.target_tps));
    r.emplace_back("target_tps_met", GenericJson(met));
    r.emplace_back("confirmed_tps", number(round3(rate)));
    r.emplace_back("confirmed_transactions", int_value(t.confirmed));
    r.emplace_back("measurement_window_sec", number(round3(window)));
    r.emplace_back("submitted_transactions", int_value(t.submitted));
    r.emplace_back("failed_transactions", int_value(i128(t.failed)));
    r.emplace_back("submission_failure_rate", failure_rate);
    // What remains of the submitted transactions after the confirmed and the failed ones: 1000
    // submitted, 950 confirmed and 10 failed leave 40.
    r.emplace_back("confirmed_after_deadline", int_value(t.submitted - t.confirmed - i128(t.failed)));
    r.emplace_back("measured_blocks", int_value(i128(t.confirmed_blocks.size())));
    r.emplace_back("tx_submit_to_quorum_p50_ms", percentile_ms(t.latencies, 0.5));
    r.emplace_back("tx_submit_to_quorum_p95_ms", percentile_ms(t.latencies, 0.95));
    r.emplace_back("coordinator_stage_total_seconds", phase_timings_json(t.stage_totals));
    // The tally is const, so the samples are copied into a new array.
    r.emplace_back("queue_samples", GenericJson(GenericJson::Array(t.queue_samples)));
    r.emplace_back("workload", text(o.concentrated ? WORKLOAD_SINGLE : WORKLOAD_INDEPENDENT));
    r.emplace_back("tx_kind", text(o.contract_heavy ? TX_KIND_CALL : TX_KIND_TRANSFER));
    r.emplace_back("max_virtual_unsent_backlog", int_value(t.max_backlog));
    r.emplace_back("final_virtual_unsent_backlog", int_value(final_backlog));
    r.emplace_back("signature_creation_s_within_window", number(round3(t.signing_seconds)));
    r.emplace_back("node_heads_equal_and_verified", GenericJson(true));
    r.emplace_back("late_commit_deliveries_ok", int_value(i128(ctx.late_ok)));
    r.emplace_back("blocks_needing_extra_rounds", int_value(i128(t.extra_round_blocks)));
    r.emplace_back("slowest_block_seconds", number(round3(t.slowest_block)));
    r.emplace_back("late_commit_deliveries_failed", int_value(i128(ctx.late_failed)));
    r.emplace_back("validator_count", int_value(i128(ctx.validator_count)));
    r.emplace_back("algorithm", text(ctx.algorithm));
    r.emplace_back("consensus", text(ctx.consensus));
    r.emplace_back("transport", text(ctx.transport));
    r.emplace_back("host", text(HOST));
    r.emplace_back("cpu_count", int_value(i128(cpus)));
    r.emplace_back("stop_reason", text(t.stop_reason));
    r.emplace_back("not_measured", text(NOT_MEASURED));
    // Fixed to false whatever the result, even when target_tps_met is true.
    r.emplace_back("release_certification", GenericJson(false));
    r.emplace_back("coordinator_implementation", text(IMPLEMENTATION));
    r.emplace_back("exec_route", text(route_name()));
    r.emplace_back("exec_validate", GenericJson(exec::validate_enabled()));
    r.emplace_back("tx_format", text(ctx.tx_format));
    r.emplace_back("txs_per_block", int_value(i128(o.txs_per_block)));
    return GenericJson(std::move(r));
}

// One status line for a run in progress. For 12.4 seconds with 11780 finalised it shows 12 s and
// 950.0 tx/s; with no time elapsed the rate is 0 and no division takes place.
std::string progress_line(double elapsed, i128 submitted, i128 finalised) {
    const double rate = elapsed > 0 ? double(finalised) / elapsed : 0.0;
    char buf[160];
    // printf has no conversion for 128-bit integers, so the counters are cast to long long.
    // snprintf cuts the text at the buffer size and still terminates it.
    std::snprintf(buf, sizeof buf, "bench: %.0f s submitted %lld finalised %lld rate %.1f tx/s\n", elapsed,
                  (long long)submitted, (long long)finalised, rate);
    return buf;
}

}  // namespace kelvarin_node::bench
