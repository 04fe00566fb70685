// The benchmark's pure pieces: rounding, percentiles, the report's shape, the batch builder and
// how batches are cut for signing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvarin_core/tavro/verify_program.hpp"
#include "kelvarin_node/bench.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/wallet.hpp"

namespace b = kelvarin_node::bench;
using kelvarin_core::json::GenericJson;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

namespace {

// Returns the member names in iteration order, unsorted, so a comparison with a list also checks
// their order. The argument must be a JSON object, because the result of as_object() is
// dereferenced without a check.
std::vector<std::string> keys_of(const GenericJson& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : *v.as_object()) out.push_back(k);
    return out;
}

TEST(BenchReport, round3_rounds_halves_away_from_zero) {
    // 0.0125 is a tie at the third decimal: 12.5 thousandths goes to 13, where rounding half to
    // even would give 12. The negative twin must move away from zero as well, and 1.2344999 lies
    // just under a tie and must go down.
    const std::pair<double, double> cases[] = {
        {0.0125, 0.013}, {2.0004, 2.0}, {-0.0125, -0.013}, {0.0, 0.0}, {1.2344999, 1.234}, {0.8 * 1000, 800.0}};
    for (auto [in, want] : cases) EXPECT_DOUBLE_EQ(b::round3(in), want) << in;
    // A whole result still prints with its decimal point, which is why the report tests below
    // compare text such as "800.0".
    EXPECT_EQ(GenericJson(b::round3(2.0004)).dump(), "2.0");
    // JSON has no literal for NaN or infinity, so number() has to turn both into null to keep the
    // report parseable.
    EXPECT_EQ(b::number(std::nan("")).dump(), "null");
    EXPECT_EQ(b::number(std::numeric_limits<double>::infinity()).dump(), "null");
}

TEST(BenchReport, nearest_rank_percentiles_in_milliseconds) {
    // No samples give null rather than 0, which would read as an instant commit.
    EXPECT_TRUE(b::percentile_ms({}, 0.5).is_null());
    const std::vector<double> one_block(40, 0.8);
    EXPECT_EQ(b::percentile_ms(one_block, 0.5).dump(), "800.0");
    EXPECT_EQ(b::percentile_ms(one_block, 0.95).dump(), "800.0");
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i) twenty.push_back(i);  // unsorted on purpose
    // Samples are in seconds and results in milliseconds. Rank 0.5 * 20 = 10 picks the sample 10
    // and gives 10000.0; an interpolated median would give 10500. Rank 0.95 * 20 = 19 gives
    // 19000.0. The descending input makes the result depend on sorting first.
    EXPECT_EQ(b::percentile_ms(twenty, 0.5).dump(), "10000.0");
    EXPECT_EQ(b::percentile_ms(twenty, 0.95).dump(), "19000.0");
    EXPECT_EQ(b::percentile_ms({0.25}, 0.0).dump(), "250.0");  // rank below the first clamps to it
}

TEST(BenchReport, virtual_count_truncates_and_saturates) {
    // 1.999 * 10 is 19.99, and the unfinished twentieth transaction is not counted.
    EXPECT_EQ(b::virtual_count(1.999, 10), 19);
    EXPECT_EQ(b::virtual_count(std::nan(""), 10), 0);
    // The product overflows a double to infinity. Converting an out-of-range or NaN double to an
    // integer is undefined in C++, so these cases must be settled before any cast.
    EXPECT_EQ(b::virtual_count(1e300, 1e300), std::numeric_limits<i128>::max());
    EXPECT_EQ(b::virtual_count(-1e300, 1e300), std::numeric_limits<i128>::min());
}

TEST(BenchReport, empty_run_has_nulls_and_keys_in_order) {
    b::BenchTally t;
    t.window_elapsed = 10.0004;
    b::BenchOptions o;
    const auto r = b::build_report(t, o, b::ReportContext{"ML-DSA-65", "single-round", "loopback-http", 4, 0, 0});
    const std::vector<std::string> expected = {
        "benchmark", "duration_requested_sec", "duration_actual_sec", "target_generated_tps", "target_tps_met",
        "confirmed_tps", "confirmed_transactions", "measurement_window_sec", "submitted_transactions",
        "failed_transactions", "submission_failure_rate", "confirmed_after_deadline", "measured_blocks",
        "tx_submit_to_quorum_p50_ms", "tx_submit_to_quorum_p95_ms", "coordinator_stage_total_seconds",
        "queue_samples", "workload", "tx_kind", "max_virtual_unsent_backlog", "final_virtual_unsent_backlog",
        "signature_creation_s_within_window", "node_heads_equal_and_verified", "late_commit_deliveries_ok",
        "blocks_needing_extra_rounds", "slowest_block_seconds", "late_commit_deliveries_failed", "validator_count",
        "algorithm", "consensus", "transport", "host", "cpu_count", "stop_reason", "not_measured",
        "release_certification", "coordinator_implementation", "exec_route", "exec_validate", "tx_format",
        "txs_per_block"};
    EXPECT_EQ(keys_of(r), expected);
    // With nothing submitted the rate has no denominator and the percentiles have no samples, so
    // both are null, while plain counts and the throughput stay zero.
    EXPECT_TRUE(r.get("submission_failure_rate")->is_null());
    EXPECT_TRUE(r.get("tx_submit_to_quorum_p50_ms")->is_null());
    EXPECT_EQ(r.get("confirmed_tps")->dump(), "0.0");
    EXPECT_EQ(r.get("measured_blocks")->dump(), "0");
    EXPECT_EQ(r.get("measurement_window_sec")->dump(), "10.0");  // the requested duration caps the window
    EXPECT_EQ(r.get("duration_actual_sec")->dump(), "10.0");
    EXPECT_EQ(r.get("coordinator_stage_total_seconds")->dump(), "{}");
    // Nothing was submitted, so the whole virtual load is still unsent: 10000 over the ten-second
    // window, or 1000 a second.
    EXPECT_EQ(r.get("final_virtual_unsent_backlog")->dump(), "10000");
    EXPECT_EQ(r.get("stop_reason")->dump(), "\"duration_elapsed\"");
}

TEST(BenchReport, target_is_met_only_by_a_clean_sixty_second_run) {
    struct Case {
        uint64_t seconds;
        uint64_t failed;
        bool met;
    };
    // Every case confirms exactly 1000 transactions per requested second, so throughput cannot
    // explain the differing verdicts: the first run is too short, and the last has failures and an
    // error as its stop reason.
    for (auto c : {Case{10, 0, false}, Case{60, 0, true}, Case{60, 40, false}}) {
        b::BenchOptions o;
        o.seconds = c.seconds;
        b::BenchTally t;
        // The run overshoots by half a second. Confirmed throughput must still come out as 1000.0,
        // so it is divided by the requested time: 60000 / 60 is 1000, while 60000 / 60.5 would be
        // about 991.7.
        t.window_elapsed = double(c.seconds) + 0.5;
        t.confirmed = i128(c.seconds) * 1000;
        t.failed = c.failed;
        t.submitted = t.confirmed + i128(c.failed);
        t.stop_reason = c.failed ? "consensus_error:x" : "duration_elapsed";
        // The stages are listed here in reverse name order, but the report must print them sorted
        // by name and rounded to three decimals.
        t.stage_totals = {{"verified_peer_sync", 0.0125}, {"leader_and_votes", 2.0004}};
        const auto r = b::build_report(t, o, {});
        EXPECT_EQ(*r.get("target_tps_met"), GenericJson(c.met)) << c.seconds << " " << c.failed;
        EXPECT_EQ(r.get("confirmed_tps")->dump(), "1000.0");
        // The failed batch is neither confirmed nor late.
        EXPECT_EQ(r.get("confirmed_after_deadline")->dump(), "0");
        EXPECT_EQ(r.get("coordinator_stage_total_seconds")->dump(),
                  "{\"leader_and_votes\":2.0,\"verified_peer_sync\":0.013}");
    }
}

// Builds a workload in its starting state: nonces at 0, so the first job of a sender carries nonce
// 1, and no key sent yet. Addresses differ only in their last character, counted up from 'a', so
// up to 26 senders get a letter.
b::BenchWorkload workload(size_t senders, bool concentrated, bool slim) {
    b::BenchWorkload w;
    w.concentrated = concentrated;
    w.slim = slim;
    w.nonces.assign(senders, 0);
    w.key_sent.assign(senders, false);
    for (size_t i = 0; i < senders; ++i) w.sender_addresses.push_back("kelv1" + std::string(39, '0') + char('a' + i));
    return w;
}

TEST(BenchWorkload, independent_senders_pay_themselves_and_send_their_key_once) {
    auto w = workload(3, false, true);
    // Both blocks use the same workload, because make_jobs advances its nonces and its record of
    // sent keys. The first block gives nonce 1 with the key, the second nonce 2 without it.
    for (int block = 1; block <= 2; ++block) {
        auto jobs = b::make_jobs(w, 3);
        ASSERT_EQ(jobs.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(jobs[i].sender, i);
            EXPECT_EQ(jobs[i].nonce, block);
            EXPECT_EQ(jobs[i].recipient, w.sender_addresses[i]);
            EXPECT_EQ(jobs[i].amount, 1);
            EXPECT_EQ(jobs[i].kind, "transfer");
            EXPECT_EQ(jobs[i].include_public_key, block == 1);
        }
    }
}

TEST(BenchWorkload, concentrated_uses_one_sender_with_consecutive_nonces) {
    for (bool slim : {true, false}) {
        auto w = workload(1, true, slim);
        auto jobs = b::make_jobs(w, 5);
        for (size_t i = 0; i < jobs.size(); ++i) {
            EXPECT_EQ(jobs[i].sender, 0u);
            EXPECT_EQ(jobs[i].nonce, i128(i + 1));
            // The sent-key record has to change within a batch, not just between batches: of five
            // slim jobs from one sender only the first carries the key. Without slim the flag
            // stays false even there.
            EXPECT_EQ(jobs[i].include_public_key, slim && i == 0);
        }
    }
}

TEST(BenchWorkload, contract_calls_cycle_through_incx_incy_lock) {
    auto w = workload(1, true, false);
    w.contract_heavy = true;
    w.two_address = "two";
    w.vault_address = "vault";
    auto jobs = b::make_jobs(w, 10);
    // With i as the zero-based job index, incx and incy expect i % 9 + 1 and lock expects i % 5 +
    // 1. So lock gets 3, 1 and 4 at indexes 2, 5 and 8, and incx is back at 1 at index 9.
    const std::pair<const char*, int> want[] = {{"incx", 1}, {"incy", 2}, {"lock", 3}, {"incx", 4}, {"incy", 5},
                                                {"lock", 1}, {"incx", 7}, {"incy", 8}, {"lock", 4}, {"incx", 1}};
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(*jobs[i].policy.get("function"), Json(want[i].first)) << i;
        EXPECT_EQ(*jobs[i].policy.get("args")->get("n"), Json(want[i].second)) << i;
        EXPECT_EQ(*jobs[i].policy.get("gas_limit"), Json(2048));
        // The std::string wrapper makes this a comparison of text; two const char pointers would
        // be compared by address.
        EXPECT_EQ(jobs[i].recipient, std::string(want[i].first) == "lock" ? "vault" : "two");
        EXPECT_EQ(jobs[i].kind, "call_contract");
        EXPECT_EQ(jobs[i].amount, 0);
    }
    EXPECT_EQ(w.call_counter, 10);
}

TEST(BenchSigning, batches_are_cut_into_contiguous_chunks) {
    using V = std::vector<size_t>;
    // An empty result means no split, and the batch is signed on the calling thread. Fewer than
    // eight jobs or a single worker lead there.
    EXPECT_EQ(b::signing_chunks(7, 64), V{});
    EXPECT_EQ(b::signing_chunks(8, 1), V{});
    EXPECT_EQ(b::signing_chunks(8, 2), (V{4, 4}));
    // The chunk size is the job count divided by the workers, rounded up, and the last chunk takes
    // the rest: 40 / 3 gives 14, 14 and 12.
    EXPECT_EQ(b::signing_chunks(40, 3), (V{14, 14, 12}));
    V hundred(14, 7);
    hundred.push_back(2);
    EXPECT_EQ(b::signing_chunks(100, 16), hundred);
    // 64 workers cut the batch exactly as 16 do, fourteen chunks of 7 and one of 2, so the worker
    // count is capped.
    EXPECT_EQ(b::signing_chunks(100, 64), hundred);
}

TEST(BenchSigning, signed_batch_keeps_job_order_and_the_first_error_wins) {
    std::vector<Json> wallets;
    for (int i = 0; i < 12; ++i) wallets.push_back(*kelvarin_node::wallet::new_wallet("ed25519-demo"));
    auto w = workload(12, false, false);
    for (size_t i = 0; i < 12; ++i) w.sender_addresses[i] = *wallets[i].get("address")->as_str();
    // 12 jobs are signed by workers, 7 on the calling thread.
    for (size_t count : {size_t(12), size_t(7)}) {
        // make_jobs changes the workload it is given, so each count starts from a fresh copy.
        auto ww = w;
        auto jobs = b::make_jobs(ww, count);
        auto good = b::sign_jobs(wallets, jobs, false);
        ASSERT_TRUE(good) << good.error().message;
        ASSERT_EQ(good->size(), count);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(*(*good)[i].get("sender"), *wallets[i].get("address"));

        auto broken = wallets;
        // Jobs 3 and 5 are broken in different ways, so the error tells which job it came from.
        // Both indexes lie within the smaller batch of 7 too.
        broken[3].set("private_key", Json("00"));
        broken[5].set("algorithm", Json("no-such-algorithm"));
        // Signing job 3 alone supplies the expected error, so the test fixes no message text.
        // First means lowest in job order, whichever worker fails earliest.
        auto first = b::sign_one(broken, jobs[3], false);
        ASSERT_FALSE(first);
        auto bad = b::sign_jobs(broken, jobs, false);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), first.error()) << count;
    }
}

TEST(BenchContracts, both_programs_pass_the_deployment_verifier) {
    for (std::string_view text : {b::TWO_PROGRAM, b::VAULT_PROGRAM}) {
        // The texts pass the strict parser under the network limits before the verifier sees them.
        auto program = kelvarin_node::sjson::parse_strict(text, kelvarin_node::sjson::NETWORK_LIMITS);
        ASSERT_TRUE(program) << program.error();
        auto verified = kelvarin_core::tavro::verify_program(*program);
        EXPECT_TRUE(verified) << verified.error().message;
        // Any changed member no longer matches the stated code hash.
        Json tampered = *program;
        tampered.set("name", Json("Other"));
        EXPECT_FALSE(kelvarin_core::tavro::verify_program(tampered));
    }
}

TEST(BenchContracts, deployments_are_signed_without_amount_and_v2_leaves_the_key_out) {
    const Json wallet = *kelvarin_node::wallet::new_wallet("ed25519-demo");
    const std::string self = *wallet.get("address")->as_str();
    Json policy = Json::object();
    // An empty program is enough, since signing carries the policy through unchanged and does not
    // verify the program.
    policy.set("program", Json::object());
    for (bool slim : {false, true}) {
        auto tx = b::sign_as(wallet, self, 7, policy, slim);
        ASSERT_TRUE(tx) << tx.error().message;
        EXPECT_EQ(*tx->get("kind"), Json("deploy_contract"));
        EXPECT_EQ(*tx->get("amount"), Json(0));
        EXPECT_EQ(*tx->get("nonce"), Json(7));
        EXPECT_EQ(*tx->get("recipient"), Json(self));
        EXPECT_EQ(*tx->get("policy"), policy);
        // get() returns null for an absent member, so the slim form must omit the key altogether,
        // not leave it empty.
        EXPECT_EQ(tx->get("auth")->get("public_key") != nullptr, !slim) << slim;
    }
}

}  // namespace
