// Privacy mode against an outside relay: a node whose plane runs relay-only reserves a slot on a
// js-libp2p circuit relay v2 server, a js-libp2p client reaches it over a circuit through that
// relay and identifies it there, the node refuses the client's own reservation request, and it
// never asks anyone for an AutoNAT dial-back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_p2p/circuit.hpp"
#include "kelvarin_p2p/identity.hpp"
#include "support/devnet.hpp"
#include "support/test_support.hpp"

namespace {

namespace t = kelvarin_node::testing;
using kelvarin_core::json::Json;

// Starts node 0 with these plane settings in its environment.
bool start_plane(t::Devnet& net, const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const bool started = net.start(0);
    for (const auto& [k, v] : env) ::unsetenv(k.c_str());
    return started;
}

TEST(P2pRelayPeer, privacy_node_is_reached_over_a_js_relay_and_refuses_reservations) {
    t::DevnetOptions options;
    options.nodes = 4;
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t relay_port = t::reserved_port_block(7000, 400, 2);
    // The relay's identity is fixed here so the node can name it as its bootnode before it runs.
    std::array<uint8_t, 32> seed{};
    kelvarin_p2p::random_bytes(seed);
    auto relay_key = kelvarin_p2p::Keypair::from_seed(seed);
    ASSERT_TRUE(relay_key);
    const std::string relay_addr =
        "/ip4/127.0.0.1/tcp/" + std::to_string(relay_port) + "/p2p/" + relay_key->peer_id().to_string();

    ASSERT_TRUE(start_plane(net, {{"ZAVELO_P2P", "1"},
                                  {"ZAVELO_P2P_MODE", "privacy"},
                                  {"ZAVELO_P2P_LISTEN", "/p2p-circuit"},
                                  {"ZAVELO_P2P_BOOTNODES", relay_addr}}))
        << net.logs();

    Json request(kelvarin_core::json::Object{{"relay_port", Json(int64_t(relay_port))},
                                             {"relay_seed", Json(kelvarin_core::hex::encode(seed))}});
    auto run = t::run({"node", "kelvarin-node/tests/peers/libp2p_relay_peer.mjs"}, {}, request.canonical());
    ASSERT_EQ(run.status, 0) << run.err << "\n" << net.logs();
    auto r = Json::parse(run.out);
    ASSERT_TRUE(r && r->is_object()) << run.out << run.err;
    ASSERT_EQ(r->get("error"), nullptr) << run.out << "\n" << net.logs();
    // Reached over the circuit, as the node that reserved, and it speaks the plane's identify.
    EXPECT_EQ(*r->get("circuit_remote"), *r->get("reserved_by")) << run.out;
    EXPECT_NE(r->get("circuit_addr")->as_str()->find("/p2p-circuit"), std::string::npos) << run.out;
    EXPECT_EQ(*r->get("protocol_version"), Json("/zavelo/pub/0.1.0")) << run.out;
    // A privacy node relays for nobody, and never probes its reachability.
    EXPECT_EQ(*r->get("reserve_status"), Json(int64_t(kelvarin_p2p::circuit::RESERVATION_REFUSED))) << run.out;
    EXPECT_EQ(*r->get("autonat_requests"), Json(int64_t(0))) << run.out;
}

// The plane as a relay for outside peers: a js-libp2p node reserves a slot on it, and another
// reaches that node over a circuit through the plane.
TEST(P2pRelayPeer, js_libp2p_nodes_reach_each_other_through_a_plane_relay) {
    t::DevnetOptions options;
    options.nodes = 4;
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t p2p_port = t::reserved_port_block(7000, 400, 2);
    const std::string plane = "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port);
    ASSERT_TRUE(start_plane(net, {{"ZAVELO_P2P", "1"}, {"ZAVELO_P2P_LISTEN", plane}})) << net.logs();
    Json request(kelvarin_core::json::Object{{"plane_relay", Json(plane)}});
    auto run = t::run({"node", "kelvarin-node/tests/peers/libp2p_relay_peer.mjs"}, {}, request.canonical());
    ASSERT_EQ(run.status, 0) << run.err << "\n" << net.logs();
    auto r = Json::parse(run.out);
    ASSERT_TRUE(r && r->is_object()) << run.out << run.err;
    ASSERT_EQ(r->get("error"), nullptr) << run.out << "\n" << net.logs();
    const std::string via = plane + "/p2p/" + *r->get("plane_peer")->as_str() + "/p2p-circuit";
    EXPECT_EQ(r->get("listen_addr")->as_str()->rfind(via, 0), 0u) << run.out;
    EXPECT_EQ(*r->get("circuit_remote"), *r->get("behind_peer")) << run.out;
    EXPECT_EQ(*r->get("agent_version"), Json("relay-test-peer")) << run.out;
}

}  // namespace
