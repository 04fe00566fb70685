// A validator stopped at height 20 while the devnet goes on past height 300 with full blocks of
// 100 transfers: one `sync` brings it back, and so does its gossip plane by itself once the next
// block is announced. The catch-up times are written as test properties (and to standard output).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/devnet.hpp"
#include "support/grower.hpp"

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
namespace t = kelvarin_node::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FULL_BLOCK = 100;
constexpr int STOPPED_AT = 20;
// KELVARIN_CATCHUP_HEIGHT moves the devnet's final height (for a quicker look).
constexpr i128 DEFAULT_HEIGHT = 300;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void note(const std::string& key, double value) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    std::printf("SOAK %s=%.4f\n", key.c_str(), value);
    std::fflush(stdout);
}

i128 final_height() {
    const char* v = std::getenv("KELVARIN_CATCHUP_HEIGHT");
    const i128 h = v ? i128(std::atoll(v)) : DEFAULT_HEIGHT;
    return h > STOPPED_AT ? h : DEFAULT_HEIGHT;
}

bool caught_up(const t::Devnet& net, int node, i128 height) {
    const auto heads = net.heads();
    return int(heads.size()) > node && heads[size_t(node)].first == height &&
           heads[size_t(node)].second == heads[0].second;
}

}  // namespace

TEST(CatchUp, validator_stopped_at_20_rejoins_a_chain_of_full_blocks_by_sync_and_by_gossip) {
    t::DevnetOptions options;
    options.consensus = "bft-lab";
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t p2p_base = t::reserved_port_block(8000, 250, 8);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(t::start_with_plane(net, n, p2p_base)) << net.logs();
    ASSERT_TRUE(net.start(3)) << net.logs();
    t::Grower grow(net);
    grow.blocks(STOPPED_AT, FULL_BLOCK, {0, 1, 2, 3});

    // The straggler's home as it stood when it stopped, for the second way back.
    net.kill_node(3);
    const auto node_dir = net.home() / "node3";
    const auto saved = net.home() / "node3.stopped";
    std::filesystem::copy(node_dir, saved, std::filesystem::copy_options::recursive);

    const i128 target = final_height();
    while (grow.height() < target) grow.block(FULL_BLOCK, {0, 1, 2});

    ASSERT_TRUE(net.start(3)) << net.logs();
    const auto sync_start = Clock::now();
    auto synced = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port",
                               std::to_string(net.port(3))});
    note("sync_s_gap_" + std::to_string(int64_t(target - STOPPED_AT)), seconds_since(sync_start));
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_TRUE(caught_up(net, 3, target)) << synced.out;

    // Back to height 20, now with the gossip plane: the next block's announcement is all it hears.
    net.kill_node(3);
    std::filesystem::remove_all(node_dir);
    std::filesystem::rename(saved, node_dir);
    ASSERT_TRUE(t::start_with_plane(net, 3, p2p_base)) << net.logs();
    ASSERT_TRUE(t::wait_for_mesh(net, 3)) << net.logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // through a status tick and a seed pass
    ASSERT_EQ(net.heads()[3].first, STOPPED_AT);
    grow.block(FULL_BLOCK, {0, 1, 2});
    const auto announced = Clock::now();
    bool done = false;
    while (!done && Clock::now() - announced < std::chrono::seconds(300)) {
        done = caught_up(net, 3, grow.height());
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    note("gossip_catch_up_s_gap_" + std::to_string(int64_t(grow.height() - STOPPED_AT)), seconds_since(announced));
    EXPECT_TRUE(done) << net.logs();
}
