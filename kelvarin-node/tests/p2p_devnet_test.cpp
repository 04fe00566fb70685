// Real validator processes with their gossip planes on: transactions spread between pools and
// a block announcement makes a lagging node fetch the longer chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/devnet.hpp"

namespace {

namespace t = kelvarin_node::testing;
using kelvarin_core::json::Json;
using namespace std::chrono_literals;

constexpr int NODES = 7;

using t::start_with_plane;
using t::wait_for_mesh;

size_t pool_size(kelvarin_node::http::Client& client, uint16_t port) {
    auto r = client.request("127.0.0.1", port, "/pending", std::nullopt);
    if (!r) return 0;
    const Json* p = r->get("pending");
    return p && p->is_list() ? p->as_list()->size() : 0;
}

TEST(P2pDevnet, transactions_reach_every_pool_and_announcements_catch_up_lagging_nodes) {
    t::DevnetOptions options;
    options.nodes = NODES;
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t p2p_base = t::reserved_port_block(8000, 250, 8);

    // Five of seven validators: enough for a quorum, two left to lag behind.
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(start_with_plane(net, n, p2p_base)) << net.logs();
    ASSERT_TRUE(wait_for_mesh(net, 4)) << net.logs();
    std::this_thread::sleep_for(2500ms);  // every node through a status tick and a seed pass

    auto faucet = *kelvarin_node::sjson::load_file(net.home() / "wallets" / "faucet.json");
    auto tx = kelvarin_core::core::create_signed_tx(faucet, t::TEST_RECIPIENT, 10, 1, "transfer", Json::object());
    ASSERT_TRUE(tx);
    kelvarin_node::http::Client client;
    ASSERT_TRUE(client.request("127.0.0.1", net.port(0), "/submit", tx->canonical()));
    for (int n = 1; n < 5; ++n) {
        size_t got = 0;
        for (int i = 0; i < 300 && got == 0; ++i) {
            got = pool_size(client, net.port(n));
            if (got == 0) std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(got, 1u) << "node " << n << "\n" << net.logs();
    }

    // A block on the five; nodes 5 and 6 come up behind it.
    auto sent = net.send(3);
    ASSERT_EQ(sent.status, 0) << sent.err;
    for (int n : {5, 6}) ASSERT_TRUE(start_with_plane(net, n, p2p_base)) << net.logs();
    ASSERT_TRUE(wait_for_mesh(net, 6)) << net.logs();
    std::this_thread::sleep_for(2500ms);
    auto heads = net.heads();
    ASSERT_EQ(heads.size(), size_t(NODES));
    ASSERT_EQ(heads[6].first, 0);

    // Node 5 adopts the chain over HTTP and announces it; node 6 hears only the announcement and
    // fetches the chain itself.
    auto synced = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port", std::to_string(net.port(5))});
    ASSERT_EQ(synced.status, 0) << synced.err;
    bool caught_up = false;
    for (int i = 0; i < 300 && !caught_up; ++i) {
        heads = net.heads();
        caught_up = heads.size() == size_t(NODES) && heads[6].first == 1 && heads[6].second == heads[0].second;
        if (!caught_up) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(caught_up) << net.logs();
    auto status = kelvarin_node::sjson::load_file(net.home() / "p2p_status.json");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status->get("mode"), Json("highspeed"));
    EXPECT_EQ(*status->get("enabled"), Json(true));
}

}  // namespace
