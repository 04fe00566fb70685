// A devnet driven past height 1000, as one left running for days under load would be: memory and
// time per block stay flat, a validator far behind catches up with one sync, a client looping
// GET /chain does not slow block production, `send` resumes quickly, and the benchmark runs
// three times in a row. Numbers are written as test properties (and to standard output).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kelvarin_core/store.hpp"
#include "kelvarin_node/coordinator/helpers.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/tls/tls_config.hpp"
#include "support/devnet.hpp"
#include "support/node_fixture.hpp"

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
namespace t = kelvarin_node::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FULL_BLOCK = 100;
constexpr int LIGHT_BLOCK = 5;

Json parse(const std::string& text) {
    auto v = Json::parse(text);
    return v ? *v : Json();
}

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

// Certified blocks made in this process and posted to the running validators' /commit.
class Grower {
public:
    explicit Grower(const t::Devnet& net) : net_(net) {
        auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node0");
        if (!chain) throw std::runtime_error(chain.error().message);
        chain_ = std::move(*chain);
        faucet_ = t::load(net.home() / "wallets" / "faucet.json");
        for (int n = 0; n < t::Devnet::NODES; ++n)
            validators_.push_back(t::load(net.home() / ("node" + std::to_string(n)) / "validator.json"));
        genesis_ = *chain_.get("genesis")->get("hash")->as_str();
        auto tls = kelvarin_node::tls::client_config(net.home());
        client_ = std::make_shared<kelvarin_node::http::Client>(tls ? *tls : nullptr);
        nonce_ = 1;
    }

    i128 height() const { return i128(kelvarin_node::coordinator::chain_height(chain_)); }
    kelvarin_node::http::Client& client() { return *client_; }

    // One block of `txs` transfers to every node of `to`; the time the nodes took to accept it.
    double block(int txs, const std::vector<int>& to) {
        const List batch = t::transfers(faucet_, nonce_, txs);
        nonce_ += txs;
        const Json block = t::bft_certified(t::proposal_of(chain_, batch), validators_, genesis_);
        if (auto r = kelvarin_node::exec::commit(chain_, block); !r) throw std::runtime_error(r.error().message);
        kelvarin_node::exec::retire_blocks(chain_, kelvarin_node::node::RECENT_BLOCKS);
        const std::string body = t::commit_request(genesis_, block).canonical();
        const auto start = Clock::now();
        std::vector<std::thread> posts;
        std::atomic<int> refused{0};
        for (int n : to)
            posts.emplace_back([&, n] {
                if (!client_->request("127.0.0.1", net_.port(n), "/commit", body)) ++refused;
            });
        for (auto& p : posts) p.join();
        if (refused) throw std::runtime_error("a node refused a block");
        return seconds_since(start);
    }

    // Mean acceptance time of `count` blocks.
    double blocks(int count, int txs, const std::vector<int>& to) {
        double total = 0;
        for (int i = 0; i < count; ++i) total += block(txs, to);
        return count ? total / count : 0;
    }

    // Transfers signed afresh by the test have used these faucet nonces.
    i128 next_nonce() const { return nonce_; }

private:
    const t::Devnet& net_;
    Json chain_, faucet_;
    std::vector<Json> validators_;
    std::string genesis_;
    std::shared_ptr<kelvarin_node::http::Client> client_;
    i128 nonce_;
};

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
    Grower grow(net);
    const std::vector<int> all{0, 1, 2, 3}, three{0, 1, 2};

    const double early = grow.blocks(20, FULL_BLOCK, all);
    note("accept_s_per_full_block_height_20", early);
    net.kill_node(3);  // a validator stopped at height 20

    grow.blocks(140, FULL_BLOCK, three);
    const long rss = rss_kib(net.pid(0));
    note("node_rss_mib_after_160_full_blocks", double(rss) / 1024);
    EXPECT_LT(rss, 150 * 1024);

    // A client looping GET /chain on one validator.
    const double quiet = grow.blocks(10, FULL_BLOCK, three);
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::thread looper([&] {
        while (!stop) {
            (void)grow.client().request("127.0.0.1", net.port(0), "/chain", std::nullopt);
            ++asked;
        }
    });
    const double loud = grow.blocks(10, FULL_BLOCK, three);
    stop = true;
    looper.join();
    note("accept_s_per_full_block_quiet", quiet);
    note("accept_s_per_full_block_with_chain_looper", loud);
    note("chain_looper_requests", asked.load());
    EXPECT_LT(loud, quiet * 1.5) << "a looping /chain client slows block acceptance";

    grow.blocks(120, FULL_BLOCK, three);  // height 300 of full blocks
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
