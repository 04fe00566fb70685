// The read API on four validator stores at height 1000: the first overview after a new block
// re-verifies only that block, and a route that needs no chain work stays fast at any height.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kelvarin_core/store.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned NODES = 4;

// An ASSERT inside f returns from f alone: the failure is recorded, but the time is still returned
// and the test goes on.
double ms_of(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void note(const std::string& key, double value) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    std::printf("SOAK %s=%.3f\n", key.c_str(), value);
}

}  // namespace

TEST(DashboardSoak, overview_after_a_block_at_height_1000_and_constant_routes_stay_fast) {
    TempHome home;
    auto t = chain_of(1000);
    for (unsigned i = 0; i < NODES; ++i) {
        fs::create_directories(home.node(i));
        auto store = kelvarin_core::store::NodeStore::open(home.node(i) / kelvarin_core::store::STORE_FILE_NAME);
        ASSERT_TRUE(store && store->import_chain(t.chain));
    }
    kelvarin_dashboard::Dashboard d;
    d.cache = std::make_shared<kelvarin_dashboard::VerifiedCache>(home.path(), genesis_hash(t.chain), NODES);
    d.validator_count = NODES;
    // The whole-chain replay happens in this call, which keeps it out of the after_block samples
    // below.
    note("first_overview_ms_whole_verification", ms_of([&] { ASSERT_TRUE(d.api("/api/overview", {})); }));

    std::vector<double> after_block, constant;
    for (int round = 0; round < 5; ++round) {
        // append_block takes the state on both sides of the new block, so the earlier chain has to
        // be kept before grow moves t.chain forward.
        const Json before = t.chain;
        grow(t, 1);
        // All four stores receive the block before the clock starts, so the timed overview finds
        // them in agreement.
        for (unsigned i = 0; i < NODES; ++i) {
            auto store = kelvarin_core::store::NodeStore::open(home.node(i) / kelvarin_core::store::STORE_FILE_NAME);
            ASSERT_TRUE(store);
            ASSERT_TRUE(store->append_block(t.chain.get("blocks")->as_list()->back(), *before.get("state"),
                                            *t.chain.get("state")));
        }
        after_block.push_back(ms_of([&] {
            auto ov = d.api("/api/overview", {});
            ASSERT_TRUE(ov);
        }));
        for (int k = 0; k < 20; ++k) constant.push_back(ms_of([&] { ASSERT_TRUE(d.api("/api/interop", {})); }));
    }
    std::sort(after_block.begin(), after_block.end());
    std::sort(constant.begin(), constant.end());
    // The middle sample keeps one slow call from deciding the result. With 5 overview samples this
    // is index 2, the third fastest; the 100 constant-route samples use index 50, the upper of the
    // two middle ones.
    const double overview_ms = after_block[after_block.size() / 2];
    const double constant_ms = constant[constant.size() / 2];
    note("overview_ms_after_block_median", overview_ms);
    note("constant_route_ms_median", constant_ms);
    EXPECT_LT(overview_ms, 100);
    EXPECT_LT(constant_ms, 2);
    // The count covers six overview calls, the first one and one after each of the five blocks.
    EXPECT_EQ(d.cache->whole_verifications(), 1u);  // agreeing validators: one replay for all
}
