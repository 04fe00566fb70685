// Block executor: classes, segments, report, caps, serial guard and fallbacks.
#include <gtest/gtest.h>

#include <thread>

#include "exec_fixture.hpp"
#include "kelvarin_exec/engine.hpp"
#include "kelvarin_exec/sharded.hpp"
#include "kelvarin_exec/waves.hpp"

namespace {

using namespace exec_test;
using namespace kelvarin_exec::engine;
namespace sharded = kelvarin_exec::sharded;
namespace waves = kelvarin_exec::waves;

constexpr std::string_view ED = kelvarin_core::crypto::ED25519_DEMO;
const std::string GH(64, 'a');
constexpr i128 MAX = 9223372036854775807;

// A funded wallet in shard `shard` of 4 and plain addresses by shard.
struct Fixture {
    Json state;
    std::vector<Json> by_shard;  // one wallet per shard 0..3
    Fixture() {
        state = genesis_state(wallet(ED, 40));
        by_shard.resize(4);
        size_t found = 0;
        for (uint16_t seed = 41; found < 4; ++seed) {
            Json w = wallet(ED, seed);
            size_t s = *sharded::partition(addr(w), 4);
            if (by_shard[s].is_null()) {
                by_shard[s] = w;
                set_balance(state, addr(w), 1000);
                ++found;
            }
        }
    }
    static std::string address_in(size_t shard, uint64_t skip = 0) {
        for (uint64_t n = 1;; ++n)
            if (*sharded::partition(plain_address(n), 4) == shard && skip-- == 0) return plain_address(n);
    }
    Json pay(size_t from_shard, const std::string& to, i128 amount, i128 nonce = 1) const {
        return tx(by_shard[from_shard], to, amount, nonce);
    }
};

std::vector<std::pair<std::string, size_t>> shape(const ExecInfo& info) {
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto& s : info.segments) out.emplace_back(s.kind, s.len);
    return out;
}

TEST(Engine, EmptyBlockGivesTheStateAndAnEmptyReport) {
    Fixture f;
    auto r = execute_block(f.state, {}, 1, GH, 4, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, f.state);
    EXPECT_TRUE(r->info.segments.empty());
    EXPECT_FALSE(r->info.fell_back);
    EXPECT_EQ(r->info.tx_count + r->info.wave_txs + r->info.cross_txs + r->info.barrier_txs + r->info.waves, 0u);
}

TEST(Engine, InOrderPaysOnlyForBlocksOfNativeTransfers) {
    const Json w = wallet(ED, 40);
    const Json transfer = tx(w, plain_address(1), 1, 1);
    const Json agent = tx(w, plain_address(1), 1, 1, "agent_transfer");
    const Json stake = tx(w, plain_address(1), 1, 1, "stake");
    Json kindless = transfer;
    kindless.as_object_mut()->erase("kind");
    struct Row {
        const char* name;
        List txs;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"empty block", {}, true},
        {"transfers", {transfer, transfer}, true},
        {"agent transfers beside transfers", {transfer, agent}, true},
        {"one other kind", {transfer, stake, transfer}, false},
        {"a transaction without a kind", {kindless}, false},
        {"not a transaction", {Json(i128(1))}, false},
    };
    for (const Row& row : rows) EXPECT_EQ(in_order_pays(row.txs), row.expected) << row.name;
}

TEST(Engine, CapsAndShardCounts) {
    Fixture f;
    const List hundred_and_one(101, Json::object());
    EXPECT_EQ(execute_block(f.state, hundred_and_one, 1, GH, 0, 4).error().message, "block transaction cap exceeded");
    for (size_t bad : {0, 1025}) EXPECT_EQ(execute_block(f.state, {}, 1, GH, bad, 4).error().message, "invalid shard count");
    for (size_t ok : {1, 1024}) EXPECT_TRUE(execute_block(f.state, {}, 1, GH, ok, 4).has_value());

    List hundred;
    for (i128 n = 1; n <= 100; ++n) hundred.push_back(f.pay(0, Fixture::address_in(1), 1, n));
    auto r = execute_block(f.state, hundred, 1, GH, 4, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->info.cross_txs, 100u);
    EXPECT_EQ(r->state, *waves::execute_block_sequential(f.state, hundred, 1, GH));
    // With one shard nothing is cross.
    auto one = execute_block(f.state, hundred, 1, GH, 1, 4);
    EXPECT_EQ(one->info.cross_txs, 0u);
    EXPECT_EQ(one->state, r->state);
}

TEST(Engine, SegmentsOfWaveCrossWave) {
    Fixture f;
    const List txs = {f.pay(0, Fixture::address_in(0), 5), f.pay(0, Fixture::address_in(1), 5, 2),
                      f.pay(1, Fixture::address_in(2), 5), f.pay(2, Fixture::address_in(2), 5)};
    auto r = execute_block(f.state, txs, 1, GH, 4, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(shape(r->info), (std::vector<std::pair<std::string, size_t>>{{"wave", 1}, {"cross", 2}, {"wave", 1}}));
    EXPECT_EQ(r->info.cross_txs, 2u);
    EXPECT_EQ(r->info.receipts_settled, 2u);
    EXPECT_EQ(r->info.wave_txs, 2u);
    EXPECT_EQ(r->info.waves, 2u);
    EXPECT_EQ(r->state, *waves::execute_block_sequential(f.state, txs, 1, GH));
}

TEST(Engine, SelfTransfersAndUppercaseRecipientsAreNotCross) {
    Fixture f;
    const std::string upper = "kelv1" + std::string(39, '0') + "A";
    EXPECT_EQ(classify(f.pay(0, addr(f.by_shard[0]), 1), f.state, 4), Class::Wave);
    EXPECT_EQ(classify(f.pay(0, upper, 1), f.state, 4), Class::Wave);
    EXPECT_EQ(classify(f.pay(0, Fixture::address_in(3), 1), f.state, 4), Class::Cross);
    EXPECT_EQ(classify(tx(f.by_shard[0], addr(f.by_shard[0]), 5, 1, "stake"), f.state, 4), Class::Barrier);
}

TEST(Engine, SerialGuardRunsTheBlockInOrder) {
    Fixture f;
    f.state.set("xshard_consumed", Json::object());
    auto empty = execute_block(f.state, {}, 1, GH, 4, 4);
    EXPECT_EQ(shape(empty->info), (std::vector<std::pair<std::string, size_t>>{{"serial-guard", 0}}));
    const List txs = {f.pay(0, Fixture::address_in(1), 5)};
    auto r = execute_block(f.state, txs, 1, GH, 4, 4);
    EXPECT_EQ(shape(r->info), (std::vector<std::pair<std::string, size_t>>{{"serial-guard", 1}}));
    EXPECT_FALSE(r->info.fell_back);
    EXPECT_EQ(r->state, *waves::execute_block_sequential(f.state, txs, 1, GH));
}

TEST(Engine, RefusalsKeepTheirMessages) {
    Fixture f;
    const std::string far = Fixture::address_in(2);
    struct Case {
        const char* name;
        i128 recipient_balance;
        List txs;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"barrier refused", 0, {f.pay(0, Fixture::address_in(0), 1), tx(f.by_shard[0], addr(f.by_shard[0]), 5000, 2, "stake")},
         "invalid stake amount or insufficient balance"},
        {"credit above the limit", MAX - 5, {f.pay(0, far, 6)}, "recipient balance overflow"},
        {"credit exactly at the limit", MAX - 5, {f.pay(0, far, 5)}, ""},
        {"cross debit refused", 0, {f.pay(0, far, 5000)}, "insufficient funds"},
    };
    for (const auto& c : cases) {
        Json state = f.state;
        if (c.recipient_balance) set_balance(state, far, c.recipient_balance);
        auto r = execute_block(state, c.txs, 1, GH, 4, 4);
        auto seq = waves::execute_block_sequential(state, c.txs, 1, GH);
        if (c.message.empty()) {
            ASSERT_TRUE(r.has_value()) << c.name;
            EXPECT_EQ(r->state, *seq);
            EXPECT_FALSE(r->info.fell_back);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message, c.message) << c.name;
            EXPECT_EQ(seq.error().message, c.message) << c.name;
        }
    }
}

// An analysis error sends the whole block to in-order execution before any segment runs.
TEST(Engine, AnalysisErrorFallsBack) {
    Fixture f;
    f.state.set("contracts", Json::list());
    Json policy = Json::object();
    policy.set("function", "f");
    const List txs = {f.pay(0, Fixture::address_in(0), 1), f.pay(1, Fixture::address_in(1), 1),
                      tx(f.by_shard[2], Fixture::address_in(3), 0, 1, "call_contract", policy)};
    auto r = execute_block(f.state, txs, 1, GH, 4, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, waves::execute_block_sequential(f.state, txs, 1, GH).error().message);
}

TEST(Engine, SequentialFallbackKeepsTheReportSoFar) {
    Fixture f;
    ExecInfo report;
    report.segments = {{"wave", 1, 1, false}, {"cross", 2, std::nullopt, std::nullopt}};
    report.wave_txs = 1;
    report.cross_txs = 2;
    const List txs = {f.pay(0, Fixture::address_in(0), 5), f.pay(0, Fixture::address_in(1), 5, 2),
                      f.pay(1, Fixture::address_in(2), 5)};
    auto r = sequential_fallback(f.state, txs, 1, GH, report, "some reason");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->info.fell_back);
    EXPECT_EQ(r->info.fallback_reason, "some reason");
    EXPECT_EQ(r->info.segments, report.segments);
    EXPECT_EQ(r->info.cross_txs, 2u);
    EXPECT_EQ(r->state, *waves::execute_block_sequential(f.state, txs, 1, GH));
}

// A sender's shard holds only part of the fee pool; the executor must still see the limit.
TEST(Engine, FeePoolLimitInACrossSegment) {
    Fixture f;
    f.state.set("fee_pool", MAX - 1);
    const List txs = {f.pay(1, Fixture::address_in(2), 5), f.pay(2, Fixture::address_in(3), 5)};
    auto seq = waves::execute_block_sequential(f.state, txs, 1, GH);
    ASSERT_EQ(seq.error().message, "fee pool overflow");
    auto r = execute_block(f.state, txs, 1, GH, 4, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "fee pool overflow");
}

}  // namespace

// Calls on several threads at once share the process's helper threads one call at a time; the
// others run on threads of their own, and every call still gives the in-order result.
TEST(Engine, ConcurrentCallsAgreeWithInOrderExecution) {
    Fixture f;
    List txs;
    for (size_t s = 0; s < 4; ++s) txs.push_back(f.pay(s, Fixture::address_in(s, s), 7));
    txs.push_back(f.pay(0, Fixture::address_in(3), 5, 2));
    const Json expected = *waves::execute_block_sequential(f.state, txs, 1, GH);
    std::vector<std::thread> callers;
    std::vector<int> agreed(8, 0);
    for (size_t c = 0; c < agreed.size(); ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                auto r = execute_block(f.state, txs, 1, GH, 4, 1 + c % 4);
                if (r && r->state == expected) ++agreed[c];
            }
        });
    for (auto& t : callers) t.join();
    for (int n : agreed) EXPECT_EQ(n, 20);
}
