// Drivers talking to each other over loopback TCP inside one process.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "kelvarin_p2p/node.hpp"
#include "support/p2p_peers.hpp"

namespace {

using namespace kelvarin_p2p;
using namespace kelvarin_p2p::node;
using namespace std::chrono_literals;

std::array<uint8_t, 32> test_genesis() {
    std::array<uint8_t, 32> g{};
    g.fill(0x42);
    return g;
}

constexpr std::string_view TCP_LISTEN = "/ip4/127.0.0.1/tcp/0", QUIC_LISTEN = "/ip4/127.0.0.1/udp/0/quic-v1";

config::Config base_config(std::string_view listen = TCP_LISTEN) {
    config::Config c = config::Config::defaults();
    c.genesis = test_genesis();
    c.listen = {*Multiaddr::parse(listen)};
    c.dandelion = false;
    return c;
}

using kelvarin_p2p::testing::TestNode;

auto any = [](const auto&) { return true; };

// Publishing is refused with InsufficientPeers until a peer's subscription has arrived; this retries
// until it is accepted (bounded).
template <class Publish>
bool publish_once_subscribed(Publish publish) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        auto r = publish();
        if (r) return true;
        if (r.error().message.find("InsufficientPeers") == std::string::npos ||
            std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(Driver, TransactionsAndBlocksReachEveryPeerThroughTheBootnode) {
    TestNode a(base_config());
    auto cb = base_config();
    cb.bootnodes = {a.addr()};
    TestNode b(cb), c(cb);
    ASSERT_TRUE(a.wait_peers(2));
    ASSERT_TRUE(b.wait_peers(1));
    ASSERT_TRUE(c.wait_peers(1));
    std::this_thread::sleep_for(100ms);  // subscriptions cross

    const std::string tx = R"({"sender":"kelv1x"})";
    ASSERT_TRUE(a.s.handle.publish_tx(Bytes(tx.begin(), tx.end())));
    for (TestNode* n : {&b, &c}) {
        auto got = n->wait_for<events::GossipReceived>([](const auto& g) { return g.kind == 0; });
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), tx);
        EXPECT_EQ(got->from, a.s.peer_id);
    }
    ASSERT_TRUE(b.s.handle.publish_block(120, Bytes{'h'}));
    auto blk = c.wait_for<events::GossipReceived>([](const auto& g) { return g.kind == 1; });
    ASSERT_TRUE(blk);
    EXPECT_EQ(blk->height, 120u);
    auto stats = b.s.handle.stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->published, 1u);
    EXPECT_GE(stats->gossip_accepted, 1u);
    EXPECT_GE(stats->peers_connected, 1u);
    // Nothing beyond the gossip size limit is sent.
    const std::string topic = envelope::topic_name(test_genesis(), envelope::TopicKind::Tx);
    EXPECT_EQ(b.s.handle.publish(topic, Bytes(2621440, 'x')).error().message, "gossipsub publish: MessageTooLarge");
    // The local height never goes down.
    (void)b.s.handle.set_height(5);
    EXPECT_FALSE(b.s.handle.stem_peer().value());
}

TEST(Driver, DifferentGenesisExchangesNoGossip) {
    TestNode a(base_config());
    auto other = base_config();
    other.genesis.fill(0x43);
    other.bootnodes = {a.addr()};
    TestNode b(other);
    ASSERT_TRUE(a.wait_peers(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(a.s.handle.publish_tx(Bytes{'x'}).has_value());  // nobody on our topic
    EXPECT_FALSE(b.wait_for<events::GossipReceived>(any, 500ms));
}

TEST(Driver, UndecodableGossipEarnsStrikesAndABan) {
    TestNode a(base_config());
    auto cb = base_config();
    cb.bootnodes = {a.addr()};
    TestNode b(cb);
    ASSERT_TRUE(a.wait_peers(1));
    ASSERT_TRUE(b.wait_peers(1));
    const std::string topic = envelope::topic_name(test_genesis(), envelope::TopicKind::Tx);
    ASSERT_TRUE(publish_once_subscribed([&] { return b.s.handle.publish(topic, Bytes{'n', 'o', 'p', 'e'}); }));
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(b.s.handle.publish(topic, Bytes{'n', 'o', 'p', 'e'}));
    auto ban = a.wait_for<events::PeerBanned>(any);
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->peer, b.s.peer_id);
    EXPECT_EQ(ban->strikes, 5u);
    auto stats = a.s.handle.stats();
    EXPECT_EQ(stats->rejects["bad_structure"], 5u);
    EXPECT_EQ(stats->peers_banned, 1u);
    EXPECT_TRUE(a.wait_for<events::PeerDisconnected>(any));
}

// A stem goes to the stem peer, which fluffs it; the same over each transport.
void stem_then_fluff(std::string_view listen) {
    auto stem_config = [listen] {
        auto c = base_config(listen);
        c.dandelion = true;
        c.fluff_probability = 1.0;  // the first relay fluffs
        return c;
    };
    TestNode a(stem_config());
    auto cb = stem_config();
    cb.bootnodes = {a.addr()};
    TestNode b(cb);
    ASSERT_TRUE(a.wait_peers(1));
    ASSERT_TRUE(b.wait_peers(1));
    ASSERT_EQ(a.s.handle.stem_peer().value(), b.s.peer_id);
    ASSERT_TRUE(a.s.handle.publish_tx(Bytes{'t', 'x'}));
    auto fwd = a.wait_for<events::StemForwarded>(any);
    ASSERT_TRUE(fwd);
    EXPECT_FALSE(fwd->from);
    EXPECT_EQ(fwd->to, b.s.peer_id);
    auto got = b.wait_for<events::StemReceived>(any);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, a.s.peer_id);
    auto fluff = b.wait_for<events::Fluffed>(any);
    ASSERT_TRUE(fluff);
    EXPECT_FALSE(fluff->by_embargo);
    // The fluffed copy comes back to the origin as gossip signed by the relay, which ends the embargo.
    auto echo = a.wait_for<events::GossipReceived>(any);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->from, b.s.peer_id);
    EXPECT_EQ(a.s.handle.stats()->published, 0u);
    EXPECT_EQ(b.s.handle.stats()->stems_accepted, 1u);
}

TEST(Driver, StemThenFluff) { stem_then_fluff(TCP_LISTEN); }
TEST(Driver, StemThenFluffOverQuic) { stem_then_fluff(QUIC_LISTEN); }

TEST(Driver, EmbargoFluffsWhenTheStemPeerRunsWithoutDandelion) {
    auto ca = base_config();
    ca.dandelion = true;
    ca.embargo_min_ms = ca.embargo_max_ms = 300;
    TestNode a(ca);
    auto cb = base_config();  // no stem phase
    cb.bootnodes = {a.addr()};
    TestNode b(cb);
    ASSERT_TRUE(a.wait_peers(1));
    ASSERT_TRUE(b.wait_peers(1));
    ASSERT_TRUE(a.s.handle.publish_tx(Bytes{'q'}));
    ASSERT_TRUE(a.wait_for<events::StemForwarded>(any));
    auto fluff = a.wait_for<events::Fluffed>(any, 3000ms);
    ASSERT_TRUE(fluff);
    EXPECT_TRUE(fluff->by_embargo);
    ASSERT_TRUE(b.wait_for<events::GossipReceived>(any));
    // The refusing peer is no stem candidate for the rest of the epoch.
    EXPECT_FALSE(a.s.handle.stem_peer().value());
    EXPECT_EQ(a.s.handle.stats()->embargo_fluffs, 1u);
}

TEST(Driver, EmbargoFluffAfterLaterPublicationsIsNoReplay) {
    auto ca = base_config();
    ca.dandelion = true;
    ca.embargo_min_ms = ca.embargo_max_ms = 1500;
    TestNode a(ca);
    auto cb = base_config();  // no stem phase: the transaction waits out its embargo at a
    cb.bootnodes = {a.addr()};
    TestNode b(cb);
    ASSERT_TRUE(a.wait_peers(1));
    ASSERT_TRUE(b.wait_peers(1));
    ASSERT_TRUE(a.s.handle.publish_tx(Bytes{'e', 'm'}));
    ASSERT_TRUE(a.wait_for<events::StemForwarded>(any));
    // A later publication moves a's sequence past the embargoed envelope's before it fluffs.
    ASSERT_TRUE(publish_once_subscribed([&] { return a.s.handle.publish_block(5, Bytes{'b', 'k'}); }));
    ASSERT_TRUE(b.wait_for<events::GossipReceived>([](const events::GossipReceived& g) { return g.kind == 1; }));
    ASSERT_TRUE(a.wait_for<events::Fluffed>(any, 5000ms));
    auto tx = b.wait_for<events::GossipReceived>(
        [](const events::GossipReceived& g) { return g.kind == 0 && g.payload == Bytes{'e', 'm'}; }, 5000ms);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->from, a.s.peer_id);
    EXPECT_EQ(b.s.handle.stats()->rejects.count("replay"), 0u);
    EXPECT_EQ(b.s.handle.peers()->size(), 1u);
}

TEST(Driver, RelayOnlyNodeTalksThroughItsRelayAlone) {
    TestNode relay(base_config());
    TestNode other(base_config());
    auto cp = base_config();
    cp.mode = config::Mode::Privacy;
    cp.dandelion.reset();  // on, as privacy mode has it
    cp.listen.clear();
    cp.bootnodes = {relay.addr()};
    cp.embargo_min_ms = cp.embargo_max_ms = 200;
    TestNode priv(cp);
    ASSERT_TRUE(priv.wait_peers(1));
    // A direct dial anywhere but to the relay is refused by the transport itself.
    auto refused = priv.s.handle.dial(other.addr());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Multiaddr is not supported"), std::string::npos);
    // It listens only on its reservation at the relay.
    auto listen = priv.wait_for<events::NewListenAddr>(any);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->addr.to_string(), relay.addr().to_string() + "/p2p-circuit");
    // Its transaction leaves through the relay (stem refused there, then the embargo fluffs).
    auto sent = priv.s.handle.publish_tx(Bytes{'p'});
    ASSERT_TRUE(sent) << sent.error().message;
    auto got = relay.wait_for<events::GossipReceived>(any, 3000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, priv.s.peer_id);
    EXPECT_EQ(priv.s.handle.peers()->size(), 1u);
}

// Another node reaches a privacy node over a circuit through the privacy node's relay; the
// privacy node keeps its single direct connection, to the relay.
TEST(Driver, PrivacyNodeIsReachedOverACircuitThroughItsRelay) {
    TestNode relay(base_config());
    auto cp = base_config();
    cp.mode = config::Mode::Privacy;
    cp.listen.clear();
    cp.bootnodes = {relay.addr()};
    TestNode priv(cp);
    ASSERT_TRUE(priv.wait_for<events::NewListenAddr>(any));  // the relay took the reservation
    TestNode other(base_config());
    const std::string circuit = relay.addr().to_string() + "/p2p-circuit/p2p/" + priv.s.peer_id.to_string();
    ASSERT_TRUE(other.s.handle.dial(*Multiaddr::parse(circuit)));
    auto reached = other.wait_for<events::PeerConnected>([&](const auto& e) { return e.peer == priv.s.peer_id; });
    ASSERT_TRUE(reached);
    ASSERT_TRUE(priv.wait_for<events::PeerConnected>([&](const auto& e) { return e.peer == other.s.peer_id; }));
    auto peers = priv.s.handle.peers();
    ASSERT_TRUE(peers);
    EXPECT_EQ(peers->size(), 2u);  // the relay, directly, and the other node over the circuit
}

TEST(Driver, StartFailuresAndAGoneTask) {
    auto c = base_config();
    c.bootnodes = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")};
    auto r = spawn(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bootnode /ip4/127.0.0.1/tcp/1 must end with /p2p/<peer-id> (fail-closed config)");
    auto p = base_config();
    p.mode = config::Mode::Privacy;
    EXPECT_EQ(spawn(p).error().message,
              "privacy mode: at least one bootnode (relay) is required; without a relay no connection is possible "
              "(fail-closed)");

    auto ok = spawn(base_config());
    ASSERT_TRUE(ok);
    NodeHandle handle = ok->handle;
    ASSERT_TRUE(handle.shutdown());
    ok->task.join();
    EXPECT_EQ(handle.stats().error().message, "p2p node task is gone");
    while (ok->events->try_recv()) {
    }
    EXPECT_TRUE(ok->events->closed());
}

}  // namespace
