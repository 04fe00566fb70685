// A devnet whose chain has outgrown the 8 MB whole-chain answer: a validator far behind is brought
// forward by `sync` through block pages, and the benchmark still prepares and runs, twice.
#include <gtest/gtest.h>

#include "kelvarin_core/store.hpp"
#include "kelvarin_node/coordinator/helpers.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/node/node.hpp"
#include "support/devnet.hpp"
#include "support/node_fixture.hpp"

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

// Grows the chain of the running validators `to` by full certified blocks until its canonical
// text passes `bytes`, posting each block to their /commit; returns the height reached.
i128 grow_past(const t::Devnet& net, const std::vector<int>& to, size_t bytes) {
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node0");
    if (!chain) throw std::runtime_error(chain.error().message);
    const Json faucet = t::load(net.home() / "wallets" / "faucet.json");
    std::vector<Json> validators;
    for (int n = 0; n < t::Devnet::NODES; ++n)
        validators.push_back(t::load(net.home() / ("node" + std::to_string(n)) / "validator.json"));
    const std::string genesis = *chain->get("genesis")->get("hash")->as_str();
    kelvarin_node::http::Client client;
    size_t blocks_bytes = 0;
    i128 nonce = 1;
    while (blocks_bytes <= bytes) {
        const List txs = t::transfers(faucet, nonce, TRANSFERS_PER_BLOCK);
        nonce += TRANSFERS_PER_BLOCK;
        const Json proposal = t::proposal_of(*chain, txs);
        const Json block = t::bft_certified(proposal, validators, genesis);
        if (auto r = kelvarin_node::exec::commit(*chain, block); !r) throw std::runtime_error(r.error().message);
        blocks_bytes += block.canonical().size();
        const std::string body = t::commit_request(genesis, block).canonical();
        for (int n : to) {
            auto r = client.request("127.0.0.1", net.port(n), "/commit", body);
            if (!r) throw std::runtime_error("commit refused: " + r.error().message);
        }
    }
    return i128(kelvarin_node::coordinator::chain_height(*chain));
}

}  // namespace

TEST(LongChain, validator_far_behind_catches_up_through_pages_and_bench_runs_twice) {
    t::DevnetOptions options;
    options.consensus = "bft-lab";
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(net.start(n)) << net.logs();
    const i128 height = grow_past(net, {0, 1, 2}, kelvarin_node::node::SYNC_CAP_BYTES);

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
