// A js-libp2p node joins a validator's gossip plane as an outside peer: it identifies the plane,
// pings it, receives the signed envelope of a transaction submitted to the node, and an envelope
// it publishes itself reaches the node's pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kelvarin_core/tx.hpp"
#include "support/devnet.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/test_support.hpp"

namespace {

namespace t = kelvarin_node::testing;
using kelvarin_core::json::Json;

// Starts nodes 0..count-1 with their planes on ports base+n (and any further plane settings).
bool start_planes(t::Devnet& net, int count, uint16_t base, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    for (int n = 0; n < count; ++n) {
        ::setenv("ZAVELO_P2P", "1", 1);
        ::setenv("ZAVELO_P2P_LISTEN", ("/ip4/127.0.0.1/tcp/" + std::to_string(base + n)).c_str(), 1);
        for (const auto& [k, v] : extra) ::setenv(k.c_str(), v.c_str(), 1);
        const bool started = net.start(n);
        ::unsetenv("ZAVELO_P2P");
        ::unsetenv("ZAVELO_P2P_LISTEN");
        for (const auto& [k, v] : extra) ::unsetenv(k.c_str());
        if (!started) return false;
    }
    return true;
}

// A js-libp2p node on `transport` ("tcp" or "quic") dials a plane listening on that transport
// alone and exchanges envelopes with it.
void exchange_envelopes_with_a_plane(const std::string& transport) {
    t::DevnetOptions options;
    options.nodes = 4;
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t p2p_port = t::reserved_port_block(7000, 400, 2);
    const std::string plane = transport == "quic" ? "/ip4/127.0.0.1/udp/" + std::to_string(p2p_port) + "/quic-v1"
                                                  : "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port);
    ASSERT_TRUE(start_planes(net, 1, p2p_port, {{"ZAVELO_P2P_LISTEN", plane}})) << net.logs();

    auto faucet = *kelvarin_node::sjson::load_file(net.home() / "wallets" / "faucet.json");
    auto tx = kelvarin_core::core::create_signed_tx(faucet, t::TEST_RECIPIENT, 10, 1, "transfer", Json::object());
    auto tx2 = kelvarin_core::core::create_signed_tx(faucet, t::TEST_RECIPIENT, 11, 2, "transfer", Json::object());
    ASSERT_TRUE(tx && tx2);
    Json request(kelvarin_core::json::Object{{"plane", Json(plane)},
                                             {"transport", Json(transport)},
                                             {"http_port", Json(int64_t(net.port(0)))},
                                             {"tx", *tx},
                                             {"tx2_text", Json(tx2->canonical())}});
    auto run = t::run({"node", "kelvarin-node/tests/peers/libp2p_gossip_peer.mjs"}, {{"DEBUG", std::getenv("PEER_DEBUG") ? std::getenv("PEER_DEBUG") : ""}}, request.canonical());
    if (std::getenv("PEER_DEBUG")) fprintf(stderr, "%s\n", run.err.c_str());
    ASSERT_EQ(run.status, 0) << run.err << "\n" << net.logs();
    const std::string* out = &run.out;
    auto r = Json::parse(*out);
    ASSERT_TRUE(r && r->is_object()) << *out;
    ASSERT_EQ(r->get("error"), nullptr) << *out << "\n" << net.logs();
    EXPECT_EQ(*r->get("protocol_version"), Json("/zavelo/pub/0.1.0")) << *out;
    EXPECT_NE(r->get("ping_ms"), nullptr) << *out;  // an answered ping; a failed one is an error
    // The plane took part in the topic's mesh.
    const Json* mesh = r->get("mesh");
    ASSERT_TRUE(mesh && mesh->is_list()) << *out;
    EXPECT_EQ(mesh->as_list()->size(), 1u) << *out;
    if (mesh->as_list()->size() == 1) {
        EXPECT_EQ(mesh->as_list()->front(), *r->get("remote_peer"));
    }
    // The envelope carries the submitted transaction, signed by the plane whose gossip message
    // was strictly signed by the same peer.
    const Json* env = r->get("envelope");
    ASSERT_TRUE(env && env->is_object()) << *out;
    EXPECT_EQ(*env->get("topic"), Json("tx"));
    EXPECT_EQ(*env->get("peer"), *r->get("remote_peer"));
    EXPECT_EQ(*r->get("message_from"), *r->get("remote_peer"));
    EXPECT_EQ(*r->get("message_signed"), Json(true));
    const std::string tx_text = tx->canonical();
    EXPECT_EQ(*env->get("payload"), Json(kelvarin_core::hex::encode(std::string_view(tx_text))));
    // The js peer's own envelope reached the node's pool next to the submitted transaction.
    EXPECT_EQ(*r->get("pool"), Json(int64_t(2))) << *out << "\n" << net.logs();
}

TEST(P2pLibp2pPeer, js_libp2p_node_identifies_pings_and_exchanges_envelopes_with_a_plane) {
    exchange_envelopes_with_a_plane("tcp");
}

// The same over QUIC v1, with js-libp2p's @chainsafe/libp2p-quic transport.
TEST(P2pLibp2pPeer, js_libp2p_node_exchanges_envelopes_with_a_plane_over_quic) { exchange_envelopes_with_a_plane("quic"); }

}  // namespace

namespace {

TEST(P2pLibp2pPeer, js_kademlia_client_finds_the_four_devnet_nodes_through_one_bootnode) {
    t::DevnetOptions options;
    options.nodes = 4;
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t p2p_base = t::reserved_port_block(7000, 400, 4);
    ASSERT_TRUE(start_planes(net, 4, p2p_base)) << net.logs();
    // The nodes of one home find each other through their seed files first.
    ASSERT_TRUE(t::wait_for_mesh(net, 3)) << net.logs();

    Json request(kelvarin_core::json::Object{{"bootnode", Json("/ip4/127.0.0.1/tcp/" + std::to_string(p2p_base))}});
    auto run = t::run({"node", "kelvarin-node/tests/peers/libp2p_kad_peer.mjs"}, {}, request.canonical());
    ASSERT_EQ(run.status, 0) << run.err << "\n" << net.logs();
    auto r = Json::parse(run.out);
    ASSERT_TRUE(r && r->is_object()) << run.out;
    ASSERT_EQ(r->get("error"), nullptr) << run.out;
    const Json* found = r->get("found");
    ASSERT_TRUE(found && found->is_object()) << run.out;
    // Every plane port shows up under some peer: the bootnode and the three it told us about.
    std::set<std::string> ports;
    for (const auto& [peer, addrs] : *found->as_object())
        for (const auto& a : *addrs.as_list())
            for (int n = 0; n < 4; ++n)
                if (*a.as_str() == "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_base + n)) ports.insert(peer);
    EXPECT_EQ(found->as_object()->size(), 4u) << run.out;
    EXPECT_EQ(ports.size(), 4u) << run.out;
    // The planes keep a record put through them, and hand it to another client.
    ASSERT_TRUE(r->get("stored_on") && r->get("stored_on")->is_list()) << run.out;
    EXPECT_GE(r->get("stored_on")->as_list()->size(), 1u) << run.out;
    ASSERT_NE(r->get("value_read"), nullptr) << run.out;
    EXPECT_EQ(*r->get("value_read"), Json("kept by the planes")) << run.out;
}

}  // namespace

namespace {

size_t pending_count(const t::Devnet& net, int n) {
    auto r = t::run({"curl", "-s", "http://127.0.0.1:" + std::to_string(net.port(n)) + "/pending"});
    auto j = Json::parse(r.out);
    if (!j || !j->get("pending") || !j->get("pending")->is_list()) return 0;
    return j->get("pending")->as_list()->size();
}

// Dandelion on: consecutive transfers all reach every pool, nobody is counted a replayer and no
// peer is lost. Long (stems wait for embargo timers), so it runs only with
// KELVARIN_P2P_DANDELION_RUN=1 (ZAVELO_P2P_WIRE=own in the environment runs it on the own wire).
TEST(P2pLibp2pPeer, dandelion_transfers_reach_every_pool_without_replays) {
    if (!std::getenv("KELVARIN_P2P_DANDELION_RUN")) GTEST_SKIP() << "set KELVARIN_P2P_DANDELION_RUN=1";
    t::DevnetOptions options;
    options.nodes = 4;
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t p2p_base = t::reserved_port_block(7000, 400, 4);
    ASSERT_TRUE(start_planes(net, 4, p2p_base, {{"ZAVELO_P2P_DANDELION", "1"}})) << net.logs();
    auto status = [&] { return kelvarin_node::sjson::load_file(net.home() / "p2p_status.json"); };
    ASSERT_TRUE(t::wait_for_mesh(net, 3)) << net.logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto faucet = *kelvarin_node::sjson::load_file(net.home() / "wallets" / "faucet.json");
    constexpr int TRANSFERS = 24;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= TRANSFERS; ++i) {
        auto tx = kelvarin_core::core::create_signed_tx(faucet, t::TEST_RECIPIENT, 10 + i, uint64_t(i), "transfer", Json::object());
        ASSERT_TRUE(tx);
        auto r = t::run({"curl", "-s", "-X", "POST", "--data-binary", "@-", "http://127.0.0.1:" + std::to_string(net.port(0)) + "/submit"},
                        {}, tx->canonical());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Embargo timers end within 60 s, so by 90 s every stem has been fluffed by someone.
    std::vector<size_t> pools(4);
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
        bool all = true;
        for (int n = 0; n < 4; ++n) all = (pools[size_t(n)] = pending_count(net, n)) == TRANSFERS && all;
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int n = 0; n < 4; ++n) EXPECT_EQ(pools[size_t(n)], size_t(TRANSFERS)) << "node " << n << " after " << secs << " s";
    auto s = status();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->get("peers_connected"), Json(int64_t(3))) << s->canonical();
    EXPECT_EQ(*s->get("dropped_replay"), Json(int64_t(0))) << s->canonical();
    std::printf("dandelion: pools %zu %zu %zu %zu of %d after %.1f s; %s\n", pools[0], pools[1], pools[2], pools[3],
                TRANSFERS, secs, s->canonical().c_str());
}

}  // namespace

namespace {

// Two nodes whose only link is QUIC: the first also listens on TCP, which gives it a seed file and
// so its peer id; the second listens on QUIC alone and has the first's QUIC address as its
// bootnode, which keeps it out of seeding. A transfer submitted to the second reaches the first.
TEST(P2pLibp2pPeer, two_nodes_connect_and_gossip_over_quic) {
    t::DevnetOptions options;
    options.nodes = 4;  // two of them run
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const uint16_t base = t::reserved_port_block(7000, 400, 3);
    const std::string quic0 = "/ip4/127.0.0.1/udp/" + std::to_string(base) + "/quic-v1";
    const std::string listen0 = quic0 + ",/ip4/127.0.0.1/tcp/" + std::to_string(base + 2);
    ASSERT_TRUE(start_planes(net, 1, base, {{"ZAVELO_P2P_LISTEN", listen0}})) << net.logs();
    std::string peer0;
    for (int i = 0; i < 300 && peer0.empty(); ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(net.home() / "p2p-seeds", ec)) {
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (auto at = text.find("/p2p/"); at != std::string::npos) peer0 = text.substr(at);
        }
        if (peer0.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(peer0.empty()) << net.logs();
    ::setenv("ZAVELO_P2P_BOOTNODES", (quic0 + peer0).c_str(), 1);
    ::setenv("ZAVELO_P2P", "1", 1);
    ::setenv("ZAVELO_P2P_LISTEN", ("/ip4/127.0.0.1/udp/" + std::to_string(base + 1) + "/quic-v1").c_str(), 1);
    const bool started = net.start(1);
    ::unsetenv("ZAVELO_P2P_BOOTNODES");
    ::unsetenv("ZAVELO_P2P");
    ::unsetenv("ZAVELO_P2P_LISTEN");
    ASSERT_TRUE(started) << net.logs();
    ASSERT_TRUE(t::wait_for_mesh(net, 1)) << net.logs();

    auto faucet = *kelvarin_node::sjson::load_file(net.home() / "wallets" / "faucet.json");
    auto tx = kelvarin_core::core::create_signed_tx(faucet, t::TEST_RECIPIENT, 10, 1, "transfer", Json::object());
    ASSERT_TRUE(tx);
    auto r = t::run({"curl", "-s", "-X", "POST", "--data-binary", "@-", "http://127.0.0.1:" + std::to_string(net.port(1)) + "/submit"},
                    {}, tx->canonical());
    ASSERT_EQ(r.status, 0) << r.err;
    bool reached = false;
    for (int i = 0; i < 200 && !reached; ++i) {
        reached = pending_count(net, 0) == 1;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reached) << net.logs();
    auto status = kelvarin_node::sjson::load_file(net.home() / "p2p_status.json");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status->get("peers_connected"), Json(int64_t(1))) << status->canonical();
}

}  // namespace
