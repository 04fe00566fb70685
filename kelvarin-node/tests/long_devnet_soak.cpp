// A devnet driven past height 1000, as one left running for days under load would be: memory and
// time per block stay flat, a validator far behind catches up with one sync, a client looping
// GET /chain does not slow block production, `send` resumes quickly, and the benchmark runs
// three times in a row. Numbers are written as test properties (and to standard output).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/tls/tls_config.hpp"
#include "support/devnet.hpp"
#include "support/grower.hpp"

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
namespace t = kelvarin_node::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FULL_BLOCK = 100;
constexpr int LIGHT_BLOCK = 5;

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void note(const std::string& key, double value) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    std::printf("SOAK %s=%.4f\n", key.c_str(), value);
    std::fflush(stdout);
}

void expect_same_heads(const t::Devnet& net) {
    const auto heads = net.heads();
    for (const auto& [h, hash] : heads) {
        EXPECT_EQ(h, heads.front().first) << hash;
        EXPECT_EQ(hash, heads.front().second);
    }
}

}  // namespace

TEST(LongDevnet, past_height_1000_cost_and_memory_stay_flat_and_stragglers_catch_up) {
    t::DevnetOptions options;
    options.consensus = "bft-lab";
    options.secure = true;
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    t::Grower grow(net);
    const std::vector<int> all{0, 1, 2, 3}, three{0, 1, 2};

    const double early = grow.blocks(20, FULL_BLOCK, all);
    note("accept_s_per_full_block_height_20", early);
    net.kill_node(3);  // a validator stopped at height 20

    grow.blocks(140, FULL_BLOCK, three);
    const long rss = rss_kib(net.pid(0));
    note("node_rss_mib_after_160_full_blocks", double(rss) / 1024);
    EXPECT_LT(rss, 150 * 1024);

    // A client of its own looping GET /chain on one validator, against the same client looping
    // GET /status (a constant route) and against no client, in alternating rounds so that the
    // machine's own drift falls on all three alike. It asks 200 times a second: the request guard
    // answers an address faster than 300 a second with 429, and on a loopback devnet that address
    // is the coordinator's too. A refused /chain must cost the node no more than a constant route.
    std::vector<double> quiet, on_status, on_chain;
    auto with_looper = [&](const std::string& path, std::vector<double>& out) {
        auto tls = kelvarin_node::tls::client_config(net.home());
        kelvarin_node::http::Client own(tls ? *tls : nullptr);
        std::atomic<int> requests{0};
        {
            std::jthread looper([&](std::stop_token stop) {
                auto next = Clock::now();
                while (!stop.stop_requested()) {
                    (void)own.request("127.0.0.1", net.port(0), path, std::nullopt);
                    ++requests;
                    next += std::chrono::milliseconds(5);
                    std::this_thread::sleep_until(next);
                }
            });
            out.push_back(grow.blocks(3, FULL_BLOCK, three));
        }
        return requests.load();
    };
    int chain_requests = 0, status_requests = 0;
    // The three take turns in a rotating order, so that none always follows the same one.
    for (int round = 0; round < 6; ++round)
        for (int k = 0; k < 3; ++k) switch ((round + k) % 3) {
                case 0: quiet.push_back(grow.blocks(3, FULL_BLOCK, three)); break;
                case 1: status_requests += with_looper("/status", on_status); break;
                default: chain_requests += with_looper("/chain", on_chain); break;
            }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double quiet_s = median(quiet), status_s = median(on_status), chain_s = median(on_chain);
    note("accept_s_per_full_block_quiet_median", quiet_s);
    note("accept_s_per_full_block_status_looper_median", status_s);
    note("accept_s_per_full_block_chain_looper_median", chain_s);
    note("status_looper_requests", status_requests);
    note("chain_looper_requests", chain_requests);
    EXPECT_LT(chain_s, status_s * 1.1) << "a refused /chain costs more than a constant route";

    grow.blocks(86, FULL_BLOCK, three);  // height 300 of full blocks
    const double mid = grow.blocks(10, FULL_BLOCK, three);
    note("accept_s_per_full_block_height_310", mid);

    // The straggler rejoins with one sync.
    ASSERT_TRUE(net.start(3)) << net.logs();
    const auto sync_start = Clock::now();
    auto synced = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port",
                               std::to_string(net.port(3))});
    note("sync_s_from_20_to_310", seconds_since(sync_start));
    ASSERT_EQ(synced.status, 0) << synced.err;
    expect_same_heads(net);

    // On to height 1000 and past it with lighter blocks, then full ones again.
    while (grow.height() < 995) grow.block(LIGHT_BLOCK, all);
    const double late = grow.blocks(10, FULL_BLOCK, all);
    note("accept_s_per_full_block_height_1005", late);
    EXPECT_LT(late, early * 1.3 + 0.05);
    note("node_rss_mib_at_1005", double(rss_kib(net.pid(0))) / 1024);

    // send: the first one verifies the chain from its genesis and stores the head, the next one
    // resumes from it.
    const auto first_send = Clock::now();
    auto sent = net.command({"send", "--to", t::TEST_RECIPIENT, "--amount", "1", "--nonce",
                             std::to_string(int64_t(grow.next_nonce()))});
    note("send_s_first_at_1005", seconds_since(first_send));
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto second_send = Clock::now();
    auto again = net.command({"send", "--to", t::TEST_RECIPIENT, "--amount", "1", "--nonce",
                              std::to_string(int64_t(grow.next_nonce() + 1))});
    const double send_s = seconds_since(second_send);
    note("send_s_resumed_at_1006", send_s);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_LT(send_s, 0.5);
    expect_same_heads(net);

    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto bench = net.command({"bench", "--seconds", "10", "--target-tps", "50", "--txs-per-block", "20"});
        note("bench_run_" + std::to_string(run) + "_s", seconds_since(start));
        ASSERT_EQ(bench.status, 0) << "run " << run << ": " << bench.err;
        EXPECT_NE(bench.out.find("\"node_heads_equal_and_verified\":true"), std::string::npos) << bench.out;
        EXPECT_EQ(bench.out.find("\"confirmed_transactions\":0,"), std::string::npos) << bench.out;
        const auto c = bench.out.find("\"confirmed_tps\":");
        if (c != std::string::npos) note("bench_run_" + std::to_string(run) + "_confirmed_tps", std::stod(bench.out.substr(c + 16)));
    }
    expect_same_heads(net);
}
