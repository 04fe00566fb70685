// A devnet whose chain has outgrown the 8 MB whole-chain answer: a validator far behind is brought
// forward by `sync` through block pages, and the benchmark still prepares and runs, twice.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/node/node.hpp"
#include "support/devnet.hpp"
#include "support/grower.hpp"

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
namespace t = kelvarin_node::testing;

namespace {

constexpr int TRANSFERS_PER_BLOCK = 100;

Json parse(const std::string& text) {
    auto v = Json::parse(text);
    return v ? *v : Json();
}

// Grows the running validators `to` by full blocks until the blocks' text passes `bytes`.
i128 grow_past(t::Grower& grow, const std::vector<int>& to, size_t bytes) {
    while (grow.blocks_bytes() <= bytes) grow.block(TRANSFERS_PER_BLOCK, to);
    return grow.height();
}

}  // namespace

TEST(LongChain, validator_far_behind_catches_up_through_pages_and_bench_runs_twice) {
    t::DevnetOptions options;
    options.consensus = "bft-lab";
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(net.start(n)) << net.logs();
    t::Grower grow(net);
    const i128 height = grow_past(grow, {0, 1, 2}, kelvarin_node::node::SYNC_CAP_BYTES);

    // The whole-chain answer is refused now; nothing below relies on it.
    kelvarin_node::http::Client client;
    auto whole = client.request("127.0.0.1", net.port(0), "/chain", std::nullopt);
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().message.find("chain exceeds prototype sync cap"), std::string::npos)
        << whole.error().message;

    // The fourth validator never saw a block; one sync brings it to the same head.
    ASSERT_TRUE(net.start(3)) << net.logs();
    auto synced = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port",
                               std::to_string(net.port(3))});
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(*parse(synced.out).get("height"), Json(height)) << synced.out;
    const auto heads = net.heads();
    for (const auto& [h, hash] : heads) {
        EXPECT_EQ(h, height) << hash;
        EXPECT_EQ(hash, heads.front().second);
    }
    // A second sync finds nothing to do and answers the target's status.
    auto again = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port",
                              std::to_string(net.port(3))});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(*parse(again.out).get("height"), Json(height));
    // The benchmark prepares from pages on a chain past the bound, and again on the chain it grew.
    for (int run = 0; run < 2; ++run) {
        auto bench = net.command({"bench", "--seconds", "3", "--target-tps", "20", "--txs-per-block", "5"});
        ASSERT_EQ(bench.status, 0) << "run " << run << ": " << bench.err;
        // The report holds fractional numbers, which the strict reader refuses: read as text.
        EXPECT_NE(bench.out.find("\"node_heads_equal_and_verified\":true"), std::string::npos) << bench.out;
        EXPECT_EQ(bench.out.find("\"confirmed_transactions\":0,"), std::string::npos) << bench.out;
    }
}

TEST(LongChain, validator_behind_a_chain_past_the_bound_catches_up_through_the_gossip_plane) {
    t::DevnetOptions options;
    options.consensus = "bft-lab";
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t p2p_base = t::reserved_port_block(8000, 250, 8);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(t::start_with_plane(net, n, p2p_base)) << net.logs();
    t::Grower grow(net);
    grow_past(grow, {0, 1, 2}, kelvarin_node::node::SYNC_CAP_BYTES);

    // The fourth validator joins far behind; the next block's announcement is all it hears.
    ASSERT_TRUE(t::start_with_plane(net, 3, p2p_base)) << net.logs();
    ASSERT_TRUE(t::wait_for_mesh(net, 3)) << net.logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // through a status tick and a seed pass
    grow.block(1, {0, 1, 2});
    const auto announced = std::chrono::steady_clock::now();
    bool caught_up = false;
    while (!caught_up && std::chrono::steady_clock::now() - announced < std::chrono::seconds(120)) {
        const auto heads = net.heads();
        caught_up = heads.size() == 4 && heads[3].first == grow.height() && heads[3].second == heads[0].second;
        if (!caught_up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(caught_up) << net.logs();
    RecordProperty("catch_up_seconds",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - announced).count()));
}
