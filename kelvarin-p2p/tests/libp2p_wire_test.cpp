/*
 * Exercises the peer-to-peer wire from a raw socket up to a running node. Some tests join two
 * upgraded connections over a socketpair; others start a node on a loopback port and act as its
 * peers. What they exchange are frames: one byte giving the length of the protocol name, the name,
 * then the body. A connection is made in a fixed order: connect, upgrade, move the link into a
 * Side, start it, exchange frames. Where a test must know that the node handled earlier frames, it
 * sends a find-node request behind them and waits for the answer.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <random>
#include <thread>

#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/channel.hpp"
#include "kelvarin_p2p/circuit.hpp"
#include "kelvarin_p2p/behaviour.hpp"
#include "kelvarin_p2p/envelope.hpp"
#include "kelvarin_p2p/libp2p_conn.hpp"
#include "kelvarin_p2p/multiaddr.hpp"
#include "kelvarin_p2p/node.hpp"
#include "kelvarin_p2p/noise.hpp"
#include "kelvarin_p2p/protobuf.hpp"
#include "kelvarin_p2p/quic.hpp"
#include "kelvarin_p2p/swarm.hpp"
#include "support/p2p_peers.hpp"

namespace kelvarin_p2p {
namespace {

using namespace std::chrono_literals;

using kelvarin_p2p::testing::frame;
using kelvarin_p2p::testing::Side;

// Both pointers are null when either upgrade failed, so callers assert `p.a && p.b` before they
// touch a link.
struct Pair {
    std::unique_ptr<Side> a, b;
};

// `b_relay_only`: b is the connection of a node that keeps to relays.
Pair connect_pair(const Keypair& ka, const Keypair& kb, bool b_relay_only = false) {
    int fds[2];
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // that returns void.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The accepting end runs on its own thread because the handshake needs both ends at once: two
    // upgrades in sequence on one thread would leave the first waiting for a peer that has not
    // begun. The lambda refers to locals of this function, so `fb.get()` has to come before any
    // return.
    auto fb = std::async(std::launch::async,
                         [&] { return libp2p::upgrade(fds[1], kb, false, std::nullopt, 5s, b_relay_only); });
    // Only a, the dialling end, names the peer it expects; b passes nullopt and learns from the
    // handshake who called.
    auto a = libp2p::upgrade(fds[0], ka, true, kb.peer_id(), 5s);
    auto b = fb.get();
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
    if (!a || !b) return {};
    Pair p{std::make_unique<Side>(), std::make_unique<Side>()};
    p.a->link = std::move(*a);
    p.b->link = std::move(*b);
    p.a->start();
    p.b->start();
    return p;
}

TEST(Libp2pWire, UpgradeAuthenticatesBothSidesAndCarriesGossipAndIdentify) {
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    auto p = connect_pair(ka, kb);
    ASSERT_TRUE(p.a && p.b);
    EXPECT_EQ(p.a->link->remote(), kb.peer_id());
    EXPECT_EQ(p.b->link->remote(), ka.peer_id());

    // Subscriptions, then a large message that needs Yamux window updates on the way.
    Bytes subs{1, 1, 0, 3, 'a', 'b', 'c'};
    ASSERT_TRUE(p.a->link->send_frame(frame(behaviour::GOSSIP_PROTOCOL, subs)));
    const Bytes msg = testing::gossip_message_body(ka, Bytes(1'000'000, 0x5a));
    // The payload is nearly four times Yamux's initial window of 256 KiB (1,000,000 / 262,144 is
    // about 3.8). It is sent from a second thread, so that a send waiting for more window cannot
    // hold up the reads below that let b take the data.
    auto sent = std::async(std::launch::async, [&] { return p.a->link->send_frame(frame(behaviour::GOSSIP_PROTOCOL, msg)); });
    auto got = p.b->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame(behaviour::GOSSIP_PROTOCOL, subs));
    got = p.b->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame(behaviour::GOSSIP_PROTOCOL, msg));
    EXPECT_TRUE(sent.get());

    // Identify: each side's greeting is what the other learns about it.
    using kelvarin_core::json::Json;
    using kelvarin_core::json::Object;
    auto greet = [](const Keypair& k) {
        return Json(Object{{"protocol_version", Json(std::string(behaviour::IDENTIFY_VERSION))},
                           {"agent_version", Json("t")},
                           {"public_key", Json("")},
                           {"listen_addrs", Json(kelvarin_core::json::List{Json("/ip4/127.0.0.1/tcp/4001")})}})
            .canonical();
    };
    ASSERT_TRUE(p.b->link->send_frame(frame(behaviour::IDENTIFY_PROTOCOL, as_bytes(greet(kb)))));
    ASSERT_TRUE(p.a->link->send_frame(frame(behaviour::IDENTIFY_PROTOCOL, as_bytes(greet(ka)))));
    auto id = p.a->next();
    ASSERT_TRUE(id);
    // Cuts the frame's head off: byte 0 holds the length n of the protocol name, the name fills
    // bytes 1 to n, and the body starts at 1 + n. For a name of 5 characters the body would start
    // at index 6.
    auto text = std::string(as_text(*id).substr(1 + id->at(0)));
    auto doc = Json::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->get("protocol_version"), Json(std::string(behaviour::IDENTIFY_VERSION)));

    // A new address of b reaches a as an identify push.
    auto moved = Json(Object{{"protocol_version", Json(std::string(behaviour::IDENTIFY_VERSION))},
                             {"agent_version", Json("t")},
                             {"public_key", Json("")},
                             {"listen_addrs", Json(kelvarin_core::json::List{Json("/ip4/127.0.0.1/tcp/4002")})}})
                     .canonical();
    ASSERT_TRUE(p.b->link->send_frame(frame(behaviour::IDENTIFY_PROTOCOL, as_bytes(moved))));
    auto pushed = p.a->next();
    ASSERT_TRUE(pushed);
    auto pushed_doc = Json::parse(std::string(as_text(*pushed).substr(1 + pushed->at(0))));
    ASSERT_TRUE(pushed_doc);
    EXPECT_EQ(*pushed_doc->get("listen_addrs"), Json(kelvarin_core::json::List{Json("/ip4/127.0.0.1/tcp/4002")}));
}

// A hole punch asked of a peer: an ordinary node answers with its addresses and both sides are
// told whom to dial; a relay-only node refuses the protocol, and the asker learns that.
TEST(Libp2pWire, HolePunchIsAnsweredUnlessThePeerKeepsToRelays) {
    using kelvarin_core::json::Json;
    using kelvarin_core::json::List;
    using kelvarin_core::json::Object;
    // Reads past frames of other protocols, such as the identify greeting that reaches a first,
    // and past a punch body that does not parse. Nullopt means that the side has no more frames to
    // give.
    auto next_punch = [](Side& side) -> std::optional<Json> {
        while (auto f = side.next())
            if (as_text(*f).substr(1, f->at(0)) == circuit::DCUTR)
                if (auto doc = Json::parse(as_text(*f).substr(1 + f->at(0)))) return *doc;
        return std::nullopt;
    };
    auto addrs = [](std::string_view a) { return Json(List{Json(std::string(a))}); };
    for (bool relay_only : {false, true}) {
        SCOPED_TRACE(relay_only ? "relay-only peer" : "ordinary peer");
        auto p = connect_pair(Keypair::generate(), Keypair::generate(), relay_only);
        ASSERT_TRUE(p.a && p.b);
        const std::string b_addr = "/ip4/127.0.0.1/tcp/4001", a_addr = "/ip4/127.0.0.1/tcp/4002";
        // b's own greeting goes out before a asks for the punch, since b's side of the wire
        // answers with the addresses that greeting listed. The check on a's "dial" below expects
        // exactly `b_addr`.
        ASSERT_TRUE(p.b->link->send_frame(frame(
            behaviour::IDENTIFY_PROTOCOL, as_bytes(Json(Object{{"protocol_version", Json(std::string(behaviour::IDENTIFY_VERSION))},
                                                               {"agent_version", Json("t")},
                                                               {"listen_addrs", addrs(b_addr)}})
                                                          .canonical()))));
        ASSERT_TRUE(p.a->link->send_frame(
            frame(circuit::DCUTR, as_bytes(Json(Object{{"type", Json("start")}, {"addrs", addrs(a_addr)}}).canonical()))));
        auto at_a = next_punch(*p.a);
        ASSERT_TRUE(at_a && at_a->is_object());
        if (relay_only) {
            // The refusal comes to a as an ordinary punch frame with its own type, so the asker
            // does not have to wait for a timeout. Nothing is read at b in this case.
            EXPECT_EQ(*at_a->get("type"), Json("refused"));
            continue;
        }
        EXPECT_EQ(*at_a->get("type"), Json("dial"));
        EXPECT_EQ(*at_a->get("addrs"), addrs(b_addr));
        // b is told to dial too, with the address a put in its "start" message. Each side thus
        // ends up holding the other's address and not its own.
        auto at_b = next_punch(*p.b);
        ASSERT_TRUE(at_b && at_b->is_object());
        EXPECT_EQ(*at_b->get("type"), Json("dial"));
        EXPECT_EQ(*at_b->get("addrs"), addrs(a_addr));
    }
}

TEST(Libp2pWire, UpgradeRefusesAnUnexpectedPeer) {
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto fb = std::async(std::launch::async, [&] { return libp2p::upgrade(fds[1], kb, false, std::nullopt, 2s); });
    // a expects the id of a freshly generated key, which kb cannot prove, so the dialling end has
    // to fail. b accepts any peer and its result is dropped; waiting for it just ends the thread
    // before `fds` and `kb` go away.
    auto a = libp2p::upgrade(fds[0], ka, true, Keypair::generate().peer_id(), 2s);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message.find("peer id mismatch"), std::string::npos);
    (void)fb.get();
}

// Connects to `t`, from the loopback address `source` when given.
int tcp_connect(const TcpTarget& t, const char* source = nullptr) {
    // Returns a connected descriptor that the caller then hands on, or -1 when the bind or the
    // connect fails, in which case the socket is already closed. `t.host` has to be a dotted IPv4
    // address, because inet_pton resolves no names.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(t.port);
    inet_pton(AF_INET, t.host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Libp2pWire, AFifthConnectionFromOnePeerIsRefused) {
    config::Config c = config::Config::defaults();
    // Port 0 has the kernel choose a free port, so tests do not collide. The real port has to be
    // read back from `listen_addrs` below.
    c.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    c.dandelion = false;
    auto spawned = node::spawn(c);
    ASSERT_TRUE(spawned) << spawned.error().message;
    // Stops the node on each way out of the test, including the early return of a failed ASSERT.
    // It refers to `*spawned` and is declared after it, so it is destroyed first, while the handle
    // and the task still exist.
    struct Stop {
        node::Spawned& s;
        ~Stop() {
            (void)s.handle.shutdown();
            if (s.task.joinable()) s.task.join();
        }
    } stop{*spawned};
    std::optional<TcpTarget> target;
    // Polls because the listen address may not be known as soon as spawn returns: at most 1000
    // rounds of 10 ms, so about ten seconds before the assertion below gives up.
    for (int i = 0; i < 1000 && !target; ++i) {
        auto l = spawned->handle.listen_addrs();
        if (l && !l->empty()) target = tcp_target(l->front());
        if (!target) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(target);
    const Keypair client = Keypair::generate();
    std::vector<std::unique_ptr<Side>> sides;
    for (int i = 0; i < 5; ++i) {
        int fd = tcp_connect(*target);
        ASSERT_GE(fd, 0);
        // The same client key is used for all five connections, which makes them count as one
        // peer. The upgrade is expected to succeed for the fifth as well; the refusal shows itself
        // afterwards, as a connection that closes without an answer.
        auto link = libp2p::upgrade(fd, client, true, spawned->peer_id, 5s);
        ASSERT_TRUE(link) << link.error().message;
        sides.push_back(std::make_unique<Side>());
        sides.back()->link = std::move(*link);
        sides.back()->start();
        // A find-node request answered on this connection shows the node took it; one at a
        // time, so which connection is the fifth is certain.
        ASSERT_TRUE(sides.back()->link->send_frame(frame(behaviour::KAD_PROTOCOL, as_bytes(R"({"type":"find_node"})"))));
        bool answered = false;
        // Ends in one of two ways: with the find-node answer, or when `next` has nothing more to
        // give, which is what the fifth connection should come to. `answered` therefore has to be
        // true for i = 0 to 3 and false for i = 4.
        while (auto f = sides.back()->next())
            if (as_text(*f).substr(1, f->at(0)) == behaviour::KAD_PROTOCOL) {
                answered = true;
                break;
            }
        EXPECT_EQ(answered, i < 4) << "connection " << i;
    }
    // The fifth was closed; the first four stay up.
    EXPECT_TRUE(sides[4]->frames->closed());
    // Checked after the fifth was turned away, so the test also shows that refusing one connection
    // does not cost the peer the ones it already had.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(sides[size_t(i)]->frames->closed()) << i;
    sides.clear();
}

// Control messages (subscription, graft) as a gossipsub peer sends them, and whether a frame the
// node sent us is a prune.
Bytes subscribe_frame(const std::string& topic) {
    // The topic length is written as two bytes, high byte first, so a topic may have at most
    // 65,535 bytes. For "abc" the body is 1, 1, 0, 3, 'a', 'b', 'c', the same bytes the first test
    // writes out by hand.
    Bytes b{1, 1, uint8_t(topic.size() >> 8), uint8_t(topic.size())};
    b.insert(b.end(), topic.begin(), topic.end());
    return frame(behaviour::GOSSIP_PROTOCOL, b);
}
// Nests two protobuf messages: the topic is field 1 of the graft, and the graft is field 3 of the
// control message. The leading 3 marks the body as control, which `is_prune` looks for. For "abc"
// the body is 3, 0x1a, 5, 0x0a, 3, 'a', 'b', 'c': each tag is the field number shifted left by
// three, plus 2 for a length-delimited value.
Bytes graft_frame(const std::string& topic) {
    pb::Writer g;
    g.string_field(1, topic);
    pb::Writer c;
    c.bytes_field(3, g.out);
    Bytes b{3};
    b.insert(b.end(), c.out.begin(), c.out.end());
    return frame(behaviour::GOSSIP_PROTOCOL, b);
}
// Expects a whole frame with at least its length byte, not a bare body. A prune is field 4 of the
// same control message in which a graft is field 3. The topic inside is not compared, so a prune
// for any topic counts.
bool is_prune(const Bytes& f) {
    const auto proto = as_text(f).substr(1, f.at(0));
    const ByteView body = ByteView(f).subspan(1 + f.at(0));
    if (proto != behaviour::GOSSIP_PROTOCOL || body.empty() || body[0] != 3) return false;
    // Skips the leading 3, which is not part of the protobuf message. The loop looks at all
    // fields, because one control message can carry other entries ahead of a prune.
    pb::Reader r{body.subspan(1)};
    while (auto field = r.next())
        if (field->number == 4) return true;
    return false;
}

TEST(Libp2pWire, MeshTakesGraftsUpToItsHighDegreeAndPrunesBeyond) {
    config::Config c = config::Config::defaults();
    c.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    c.dandelion = false;
    auto spawned = node::spawn(c);
    ASSERT_TRUE(spawned) << spawned.error().message;
    struct Stop {
        node::Spawned& s;
        ~Stop() {
            (void)s.handle.shutdown();
            if (s.task.joinable()) s.task.join();
        }
    } stop{*spawned};
    std::optional<TcpTarget> target;
    for (int i = 0; i < 1000 && !target; ++i) {
        auto l = spawned->handle.listen_addrs();
        if (l && !l->empty()) target = tcp_target(l->front());
        if (!target) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(target);
    const std::string topic = envelope::topic_name(c.genesis, envelope::TopicKind::Tx);
    // Taken from the default configuration instead of being written as a number, so the test
    // follows a change of the default. It relies on the node having been started with that same
    // default.
    const size_t high = behaviour::GossipConfig{}.mesh_n_high;
    std::vector<std::unique_ptr<Side>> peers;
    // Keeps each frame read from each peer, so that a prune which arrives ahead of the find-node
    // answer is still there for the checks at the end.
    std::vector<std::vector<Bytes>> got(high + 1);
    // Runs to `high` inclusive, which makes high + 1 peers: the first `high` fill the mesh and the
    // one at index `high` is the one to be pruned. They join one after another, since the order
    // decides who is beyond the limit.
    for (size_t i = 0; i <= high; ++i) {
        // Each from its own address, so no peer's score suffers from sharing one.
        const std::string source = "127.0.0." + std::to_string(2 + i);
        int fd = tcp_connect(*target, source.c_str());
        ASSERT_GE(fd, 0);
        auto link = libp2p::upgrade(fd, Keypair::generate(), true, spawned->peer_id, 5s);
        ASSERT_TRUE(link) << link.error().message;
        peers.push_back(std::make_unique<Side>());
        peers.back()->link = std::move(*link);
        peers.back()->start();
        auto& l = *peers.back()->link;
        ASSERT_TRUE(l.send_frame(subscribe_frame(topic)));
        ASSERT_TRUE(l.send_frame(graft_frame(topic)));
        // Frames of one connection are handled in order: the find-node answer comes after the
        // node dealt with the graft.
        ASSERT_TRUE(l.send_frame(frame(behaviour::KAD_PROTOCOL, as_bytes(R"({"type":"find_node"})"))));
        bool answered = false;
        while (!answered) {
            auto f = peers.back()->next();
            ASSERT_TRUE(f) << "peer " << i;
            answered = as_text(*f).substr(1, f->at(0)) == behaviour::KAD_PROTOCOL;
            got[i].push_back(*f);
        }
    }
    // Gossip frames may trail the find-node answer (they wait for the gossip stream's
    // protocol confirmation), so the last peer waits for its prune, and the others are given
    // a moment for a prune that should not come.
    while (!std::any_of(got[high].begin(), got[high].end(), is_prune)) {
        auto f = peers[high]->next();
        if (!f) break;
        got[high].push_back(*f);
    }
    EXPECT_TRUE(std::any_of(got[high].begin(), got[high].end(), is_prune)) << "the peer beyond the high degree kept";
    // Every peer but the last must keep its place. The 100 ms start afresh after each frame, so a
    // peer is given up only after a quiet spell of that length, and its earlier frames are checked
    // together with the late ones.
    for (size_t i = 0; i < high; ++i) {
        while (auto f = peers[i]->frames->recv_until(std::chrono::steady_clock::now() + 100ms)) got[i].push_back(*f);
        for (const auto& f : got[i]) EXPECT_FALSE(is_prune(f)) << "peer " << i << " pruned";
    }
    peers.clear();
}

// A plane on a loopback port, stopped when the test ends.
struct ServedPlane {
    // The configuration is kept as a member because `topic()` needs the genesis the plane was
    // started with; a topic named from another genesis would not be the plane's, and the peers
    // would join a mesh it does not have.
    config::Config config;
    std::optional<node::Spawned> s;
    std::optional<TcpTarget> target;
    ServedPlane() {
        config = config::Config::defaults();
        config.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
        config.dandelion = false;
        auto spawned = node::spawn(config);
        EXPECT_TRUE(spawned) << spawned.error().message;
        // A constructor cannot use ASSERT, so a failed spawn leaves `s` and `target` empty. Tests
        // assert `plane.target` first, which covers both a failed spawn and a plane that never
        // reported a listen address.
        if (!spawned) return;
        s = std::move(*spawned);
        for (int i = 0; i < 1000 && !target; ++i) {
            auto l = s->handle.listen_addrs();
            if (l && !l->empty()) target = tcp_target(l->front());
            if (!target) std::this_thread::sleep_for(10ms);
        }
    }
    ~ServedPlane() {
        // Nothing was started if `s` is empty. Otherwise the shutdown is asked for before the
        // join, since the join waits for the task to end.
        if (!s) return;
        (void)s->handle.shutdown();
        if (s->task.joinable()) s->task.join();
    }
    std::string topic() const { return envelope::topic_name(config.genesis, envelope::TopicKind::Tx); }
};

// A gossip peer that dialled the plane from `source`, subscribed and grafted; returns once the
// plane has handled both (a find-node answer behind them on the same connection).
std::unique_ptr<Side> grafted_peer(const ServedPlane& plane, const char* source) {
    // Each call makes a new key, so peers made here never count as several connections of one
    // peer, even when they share a source address. A null result means that the connect or the
    // upgrade failed, and callers assert on it.
    int fd = tcp_connect(*plane.target, source);
    EXPECT_GE(fd, 0) << source;
    if (fd < 0) return nullptr;
    auto link = libp2p::upgrade(fd, Keypair::generate(), true, plane.s->peer_id, 5s);
    EXPECT_TRUE(link) << link.error().message;
    if (!link) return nullptr;
    auto side = std::make_unique<Side>();
    side->link = std::move(*link);
    side->start();
    auto& l = *side->link;
    EXPECT_TRUE(l.send_frame(subscribe_frame(plane.topic())));
    EXPECT_TRUE(l.send_frame(graft_frame(plane.topic())));
    EXPECT_TRUE(l.send_frame(frame(behaviour::KAD_PROTOCOL, as_bytes(R"({"type":"find_node"})"))));
    // Nothing has been read at this point. Whatever the plane sends, the find-node answer
    // included, stays in the side's `frames` until a caller such as `pruned_within` reads through
    // it.
    return side;
}

// Whether `peer` receives a prune within `limit`.
bool pruned_within(Side& peer, std::chrono::milliseconds limit) {
    // The deadline is fixed once for the whole search, so a steady flow of other frames cannot
    // stretch the wait beyond `limit`. Frames read on the way are used up: a later call on the
    // same peer sees only what came after them.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto f = peer.frames->recv_until(deadline))
        if (is_prune(*f)) return true;
    return false;
}

TEST(Libp2pWire, PeersCrowdingOneAddressLoseTheirMeshPlaces) {
    ServedPlane plane;
    ASSERT_TRUE(plane.target);
    const double threshold = behaviour::PeerScoreParams{}.ip_colocation_factor_threshold;
    // One peer more than the threshold shares 127.0.0.1; one peer comes from elsewhere.
    std::vector<std::unique_ptr<Side>> crowd;
    // The bound is inclusive, which gives one peer more than the threshold: with a threshold of 3,
    // i would run from 0 to 3 and make four peers. Each has its own key, so what they share is the
    // address and not the identity.
    for (int i = 0; i <= int(threshold); ++i) {
        crowd.push_back(grafted_peer(plane, "127.0.0.1"));
        ASSERT_TRUE(crowd.back());
    }
    auto apart = grafted_peer(plane, "127.0.0.77");
    ASSERT_TRUE(apart);
    // Each crowded peer scores below zero, so the heartbeat prunes it (or its graft was refused).
    for (size_t i = 0; i < crowd.size(); ++i) EXPECT_TRUE(pruned_within(*crowd[i], 5s)) << "crowded peer " << i;
    // Checked after the crowd, so it covers the time spent there as well: a prune sent to this
    // peer meanwhile would be waiting among its unread frames.
    EXPECT_FALSE(pruned_within(*apart, 1500ms)) << "the peer from its own address was pruned";
}

TEST(Libp2pWire, MeshKeepsPeersItDialledUpToTheOutboundMinimum) {
    ServedPlane plane;
    ASSERT_TRUE(plane.target);
    const auto g = behaviour::GossipConfig{};
    // The mesh fills to its high degree with peers that dialled in.
    std::vector<std::unique_ptr<Side>> inbound;
    for (size_t i = 0; i < g.mesh_n_high; ++i) {
        const std::string source = "127.0.1." + std::to_string(2 + i);
        inbound.push_back(grafted_peer(plane, source.c_str()));
        ASSERT_TRUE(inbound.back());
    }
    // Then the plane dials peers that only subscribe.
    const size_t dialled_count = g.mesh_outbound_min;
    std::vector<Keypair> keys;
    std::vector<int> listeners;
    std::vector<std::future<Result<std::unique_ptr<transport::Link>>>> accepted;
    for (size_t i = 0; i < dialled_count; ++i) {
        const std::string host = "127.0.2." + std::to_string(2 + i);
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero for the kernel to choose. getsockname then overwrites `a` with
        // the real one, which goes into the address the plane is told to dial.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        socklen_t alen = sizeof a;
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(lfd, 4), 0);
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
        keys.push_back(Keypair::generate());
        listeners.push_back(lfd);
        // The descriptor and the key are captured by value, because `lfd` ends with this round of
        // the loop and `keys` may move its elements when it grows, while the thread is still
        // waiting in accept.
        accepted.push_back(std::async(std::launch::async, [lfd, k = keys.back()] {
            int fd = ::accept(lfd, nullptr, nullptr);
            return libp2p::upgrade(fd, k, false, std::nullopt, 5s);
        }));
        // The address ends in the peer id of the key that the accepting thread proves in its
        // handshake, so the plane's dial finds the identity it was told to expect.
        auto addr = Multiaddr::parse("/ip4/" + host + "/tcp/" + std::to_string(ntohs(a.sin_port)) + "/p2p/" +
                                     keys.back().peer_id().to_string());
        ASSERT_TRUE(addr);
        ASSERT_TRUE(plane.s->handle.dial(*addr));
    }
    std::vector<std::unique_ptr<Side>> dialled;
    // Waits for the plane's dial to be accepted and upgraded. The peer then only subscribes and
    // sends no graft, so a place in the mesh can come about only if the plane grafts it by itself.
    for (auto& f : accepted) {
        auto link = f.get();
        ASSERT_TRUE(link) << link.error().message;
        dialled.push_back(std::make_unique<Side>());
        dialled.back()->link = std::move(*link);
        dialled.back()->start();
        ASSERT_TRUE(dialled.back()->link->send_frame(subscribe_frame(plane.topic())));
    }
    // Closes the listening sockets only once all dials are in; the accepted connections have
    // descriptors of their own and stay open.
    for (int fd : listeners) ::close(fd);
    // The heartbeat grafts each dialled peer although the mesh is full, and when it trims the
    // mesh back to its degree the dialled peers stay.
    auto is_graft = [](const Bytes& f) {
        const ByteView body = ByteView(f).subspan(1 + f.at(0));
        if (as_text(f).substr(1, f.at(0)) != behaviour::GOSSIP_PROTOCOL || body.empty() || body[0] != 3) return false;
        pb::Reader r{body.subspan(1)};
        while (auto field = r.next())
            if (field->number == 3) return true;
        return false;
    };
    for (size_t i = 0; i < dialled.size(); ++i) {
        // A prune met while still looking for the graft is remembered, as it would be gone from
        // the channel by the time `pruned_within` runs.
        bool grafted = false, pruned = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!grafted)
            if (auto f = dialled[i]->frames->recv_until(deadline)) {
                grafted = is_graft(*f);
                pruned = pruned || is_prune(*f);
            } else {
                break;
            }
        EXPECT_TRUE(grafted) << "dialled peer " << i;
        // Goes on watching for three seconds after the graft, so that a heartbeat which trims the
        // overfull mesh has time to show whom it lets go.
        EXPECT_FALSE(pruned || pruned_within(*dialled[i], 3s)) << "dialled peer " << i;
    }
    size_t pruned_inbound = 0;
    for (auto& p : inbound) pruned_inbound += pruned_within(*p, 100ms) ? 1 : 0;
    // A lower bound. Trimming a mesh of `mesh_n_high` inbound peers down to `mesh_n` removes the
    // difference, and the dialled peers that keep their places can only push out more inbound
    // ones.
    EXPECT_GE(pruned_inbound, g.mesh_n_high - g.mesh_n) << "the mesh was not trimmed";
}

TEST(Libp2pWire, AMeshPeerThatStopsReadingIsDroppedFromTheMesh) {
    ServedPlane plane;
    ASSERT_TRUE(plane.target);
    // The slow peer joins the mesh, then stops reading until the end: its reader holds after
    // each frame while `paused` is set.
    int fd = tcp_connect(*plane.target, "127.0.3.2");
    ASSERT_GE(fd, 0);
    auto link = libp2p::upgrade(fd, Keypair::generate(), true, plane.s->peer_id, 5s);
    ASSERT_TRUE(link) << link.error().message;
    auto frames = std::make_shared<Channel<Bytes>>();
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false;
    // The thread holds a plain pointer to the link, so the link has to outlive it; `resume` below
    // joins it first. A frame is passed on before the pause is looked at, so a reader already
    // waiting in `recv_frame` when the pause begins still delivers one more frame before it holds.
    std::thread reader([&, l = link->get()] {
        while (auto got = l->recv_frame()) {
            frames->send(std::move(*got));
            std::unique_lock lk(mu);
            // The condition is tested under the lock, so a spurious wake-up does not end the
            // pause, and an unpaused reader goes straight on.
            cv.wait(lk, [&] { return !paused; });
        }
        frames->close();
    });
    struct Resume {
        std::unique_ptr<transport::Link>& link;
        std::thread& reader;
        std::mutex& mu;
        std::condition_variable& cv;
        bool& paused;
        // The order matters. The pause is lifted and announced first, because a reader held in its
        // wait would never return; the link is shut down next, so that `recv_frame` stops
        // blocking; only then can the join finish. It runs before `mu`, `cv` and `link` are
        // destroyed, as it is declared after them.
        ~Resume() {
            {
                std::lock_guard lk(mu);
                paused = false;
            }
            cv.notify_all();
            link->shutdown();
            reader.join();
        }
    } resume{*link, reader, mu, cv, paused};
    ASSERT_TRUE((*link)->send_frame(subscribe_frame(plane.topic())));
    ASSERT_TRUE((*link)->send_frame(graft_frame(plane.topic())));
    ASSERT_TRUE((*link)->send_frame(frame(behaviour::KAD_PROTOCOL, as_bytes(R"({"type":"find_node"})"))));
    // The find-node answer has to be in before the pause, as it shows that the node handled the
    // graft sent ahead of it. Pausing earlier would leave open whether the slow peer had joined
    // the mesh at all.
    for (bool answered = false; !answered;) {
        auto f = frames->recv_until(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(f);
        answered = as_text(*f).substr(1, f->at(0)) == behaviour::KAD_PROTOCOL;
    }
    {
        std::lock_guard lk(mu);
        paused = true;
    }
    // A feeder in the mesh too sends strictly signed messages, which the plane forwards at once.
    auto feeder = grafted_peer(plane, "127.0.3.3");
    ASSERT_TRUE(feeder);
    // Each by its own author, so every one reaches the driver (which bans an author after a few).
    const Bytes data(1'000'000, 0x33);
    // Forty messages of 1,000,000 bytes make 40 MB, meant to be far more than the connection and
    // its queues hold for a peer that has stopped reading.
    constexpr uint64_t SENT = 40;
    for (uint64_t seq = 1; seq <= SENT; ++seq)
        ASSERT_TRUE(feeder->link->send_frame(frame(
            behaviour::GOSSIP_PROTOCOL, testing::signed_gossip_message_body(Keypair::generate(), plane.topic(), seq, data))));
    // Once the plane has taken them all (its driver refuses each: they are no envelopes), read
    // again. What it could not hand over was dropped and counted; the next heartbeat scores the
    // peer below zero and prunes it. The prune arrives behind whatever was queued.
    const auto taken_by = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto stats = plane.s->handle.stats();
        ASSERT_TRUE(stats);
        uint64_t refused = 0;
        // Adds up the rejects for all reasons, since the test cares how many messages the driver
        // has seen and not why it refused them. The reader stays paused until the sum reaches 40;
        // resuming earlier could let the slow peer catch up before anything was dropped.
        for (const auto& [reason, n] : stats->rejects) refused += n;
        if (refused >= SENT) break;
        ASSERT_LT(std::chrono::steady_clock::now(), taken_by) << refused << " of " << SENT << " taken";
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard lk(mu);
        paused = false;
    }
    cv.notify_all();
    size_t messages = 0;
    bool pruned = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pruned)
        if (auto f = frames->recv_until(deadline)) {
            pruned = is_prune(*f);
            // Only a frame longer than the payload can contain one, so this counts forwarded
            // messages and leaves out control frames and the like.
            messages += f->size() > data.size() ? 1 : 0;
        } else {
            break;
        }
    EXPECT_TRUE(pruned) << "after " << messages << " messages";
    // Fewer than 40 arrived although the plane took all 40, so the difference was dropped.
    // Counting stops at the prune, which is queued behind the messages that did get through.
    EXPECT_LT(messages, SENT) << "nothing was dropped";
    EXPECT_FALSE(pruned_within(*feeder, 500ms)) << "the feeder was pruned";
}

TEST(Libp2pWire, AutonatDialsBackOnlyTheAskersHostWithinItsRateLimit) {
    config::Config c = config::Config::defaults();
    c.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    c.dandelion = false;
    auto spawned = node::spawn(c);
    ASSERT_TRUE(spawned) << spawned.error().message;
    struct Stop {
        node::Spawned& s;
        ~Stop() {
            (void)s.handle.shutdown();
            if (s.task.joinable()) s.task.join();
        }
    } stop{*spawned};
    std::optional<TcpTarget> target;
    for (int i = 0; i < 1000 && !target; ++i) {
        auto l = spawned->handle.listen_addrs();
        if (l && !l->empty()) target = tcp_target(l->front());
        if (!target) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(target);
    // The asker listens, and upgrades the node's dial-back with its own identity.
    const Keypair asker = Keypair::generate();
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t alen = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 8), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    const std::string open_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(a.sin_port));
    // Takes each dial-back in turn until accept fails, which happens once the listener is shut
    // down. The upgraded link is dropped at once, as the node's report to the asker is what the
    // test looks at.
    std::thread acceptor([lfd, asker] {
        for (;;) {
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            (void)libp2p::upgrade(fd, asker, false, std::nullopt, 5s);
        }
    });
    struct Close {
        int fd;
        std::thread& t;
        ~Close() {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            // On Linux, shutting down a listening socket wakes a thread blocked in accept, so the
            // acceptor returns and this join can finish.
            t.join();
        }
    } close_listener{lfd, acceptor};

    int fd = tcp_connect(*target);
    ASSERT_GE(fd, 0);
    auto link = libp2p::upgrade(fd, asker, true, spawned->peer_id, 5s);
    ASSERT_TRUE(link) << link.error().message;
    Side side;
    side.link = std::move(*link);
    side.start();
    using kelvarin_core::json::Json;
    auto send = [&](const std::string& addr) {
        Json req(kelvarin_core::json::Object{{"type", Json("dial_request")}, {"addrs", Json(kelvarin_core::json::List{Json(addr)})}});
        return bool(side.link->send_frame(frame(libp2p::AUTONAT, as_bytes(req.canonical()))));
    };
    // Skips frames of other protocols and bodies that do not parse. Answers carry nothing here to
    // match them to a request, so `ask` relies on having a single request open at a time.
    auto answer = [&]() -> std::optional<Json> {
        while (auto f = side.next())
            if (as_text(*f).substr(1, f->at(0)) == libp2p::AUTONAT)
                if (auto j = Json::parse(as_text(*f).substr(1 + f->at(0)))) return *j;
        return std::nullopt;
    };
    auto ask = [&](const std::string& addr) -> std::optional<Json> {
        if (!send(addr)) return std::nullopt;
        return answer();
    };
    // The asker listens on QUIC too.
    std::vector<std::thread> quic_threads;
    // Port 0 again lets the kernel choose, and the real port is read from the listener. The link
    // callback drops each connection, as finishing the handshake is enough here. The last callback
    // gives each piece of work the listener hands out a thread of its own, kept in `quic_threads`
    // to be joined.
    auto quic_listener = quic::Listener::open(
        quic::UdpTarget{"127.0.0.1", 0, false}, asker, [](std::unique_ptr<transport::Link>) {}, 8, 5s,
        [&](std::function<void()> f) { quic_threads.emplace_back(std::move(f)); });
    ASSERT_TRUE(quic_listener) << quic_listener.error().message;
    // Closes the listener before joining, so that its threads have a reason to end. Declared after
    // both the listener and the vector, it is destroyed before them.
    struct CloseQuic {
        std::shared_ptr<quic::Listener> l;
        std::vector<std::thread>& threads;
        ~CloseQuic() {
            l->close();
            for (auto& t : threads) t.join();
        }
    } close_quic{*quic_listener, quic_threads};
    const std::string quic_addr = "/ip4/127.0.0.1/udp/" + std::to_string((*quic_listener)->port()) + "/quic-v1";
    struct Case {
        std::string addr;
        int64_t status;
    };
    // Reached over TCP and over QUIC; refused for another host; a closed port.
    const std::string closed_addr = "/ip4/127.0.0.1/tcp/1";
    for (const Case& k : {Case{open_addr, 0}, Case{quic_addr, 0}, Case{"/ip4/127.0.0.2/tcp/4001", 101}, Case{closed_addr, 100}}) {
        auto r = ask(k.addr);
        ASSERT_TRUE(r) << k.addr;
        EXPECT_EQ(*r->get("status"), Json(k.status)) << k.addr << " " << r->canonical();
        if (k.status == 0) EXPECT_EQ(*r->get("addr"), Json(k.addr));
    }
    // Four asked at once: at most three dial-backs a second for one peer, the rest refused.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send(closed_addr));
    int refused = 0;
    for (int i = 0; i < 4; ++i) {
        auto r = answer();
        ASSERT_TRUE(r) << i;
        refused += *r->get("status") == Json(int64_t(101));
    }
    // Three of the four fit under the limit, which leaves at least one refusal. There can be more,
    // when dial-backs from the cases above still fall within the same second, so the count is not
    // compared for equality.
    EXPECT_GE(refused, 1);
}

// Negotiates Noise and Yamux by hand and then stays silent: a peer that never answers.
std::unique_ptr<noise::Session> silent_peer(int fd, const Keypair& k, const PeerId& remote) {
    // Sends the multistream header and the protocol choice together without waiting in between; a
    // listener that agrees echoes both, so the answer is as long as what was sent. With the
    // standard ids that is 20 bytes for /multistream/1.0.0 and 8 for /noise, 28 in all, which fits
    // the 64 bytes of `sink`.
    Bytes hello = libp2p::multistream_message(libp2p::MULTISTREAM);
    Bytes p = libp2p::multistream_message(noise::PROTOCOL_ID);
    hello.insert(hello.end(), p.begin(), p.end());
    uint8_t sink[64];
    if (!transport::write_all(fd, hello) || !transport::read_exact(fd, sink, hello.size())) return nullptr;
    auto session = noise::handshake(fd, k, true, remote);
    if (!session) return nullptr;
    // The same exchange again for Yamux, now inside the encrypted session: 20 + 14 = 34 bytes with
    // /yamux/1.0.0. Only the length of the reply is checked. After this nobody reads from the
    // session, so pings go unanswered while the caller holds it.
    Bytes mux = libp2p::multistream_message(libp2p::MULTISTREAM);
    Bytes y = libp2p::multistream_message(libp2p::YAMUX);
    mux.insert(mux.end(), y.begin(), y.end());
    if (!(*session)->write(mux) || !(*session)->read_exact(sink, mux.size())) return nullptr;
    return std::move(*session);
}

TEST(Libp2pWire, APeerThatLeavesPingsUnansweredIsDisconnected) {
    const Keypair kp = Keypair::generate();
    config::Config c = config::Config::defaults();
    auto b = behaviour::Behaviour::new_(kp, behaviour::RelayClient{kp.peer_id()}, c);
    ASSERT_TRUE(b);
    b->ping_interval = 1s;  // short, so the test is
    b->ping_timeout = 1s;
    // Events from the connections are only queued here. The loop below hands them to the swarm, so
    // `process`, `tick` and `next_event` are all called from the test's own thread.
    auto raw = std::make_shared<Channel<swarm::RawEvent>>();
    swarm::Swarm sw(kp, *b, [raw](swarm::RawEvent e) { raw->send(std::move(e)); }, std::nullopt, 5s);
    ASSERT_TRUE(sw.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    auto target = tcp_target(sw.listeners().front());
    ASSERT_TRUE(target);

    // One silent peer and one whose wire answers pings.
    const Keypair quiet = Keypair::generate(), lively = Keypair::generate();
    auto silent = silent_peer(tcp_connect(*target), quiet, kp.peer_id());
    ASSERT_TRUE(silent);
    auto link = libp2p::upgrade(tcp_connect(*target), lively, true, kp.peer_id(), 5s);
    ASSERT_TRUE(link);
    Side answering;
    answering.link = std::move(*link);
    answering.start();

    std::set<PeerId> up, closed;
    // With a ping each second and one second to answer, the silent peer should be gone after a few
    // seconds; twenty leave room for a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !closed.contains(quiet.peer_id())) {
        // Waits at most 50 ms for an event, so that `tick` is still called when the wire is quiet.
        // A peer that says nothing causes no event of its own, and its ping timeout can be noticed
        // only as time is passed in.
        if (auto e = raw->recv_until(std::chrono::steady_clock::now() + 50ms)) sw.process(std::move(*e));
        sw.tick(std::chrono::steady_clock::now());
        // Takes out all events that are ready before the loop condition looks at `closed` again,
        // so that a close reported in this round ends the loop.
        while (auto ev = sw.next_event()) {
            if (auto* est = std::get_if<swarm::event::ConnectionEstablished>(&*ev)) up.insert(est->peer);
            if (auto* cl = std::get_if<swarm::event::ConnectionClosed>(&*ev)) closed.insert(cl->peer);
        }
    }
    EXPECT_TRUE(up.contains(quiet.peer_id()));
    EXPECT_TRUE(up.contains(lively.peer_id()));
    EXPECT_TRUE(closed.contains(quiet.peer_id())) << "the silent peer is still connected";
    // The lively peer lived through the same intervals and timeouts, which shows that the other
    // one was dropped for its silence and not by a rule that hits all connections.
    EXPECT_FALSE(closed.contains(lively.peer_id()));
    EXPECT_TRUE(sw.is_connected(lively.peer_id()));
}

// Random bytes from an authenticated peer (below Yamux) and random protobuf and multiaddr bytes
// end in a closed connection or a refusal, never in a crash or a hang.
TEST(Libp2pWire, RandomInputIsRefusedWithoutHarm) {
    // A fixed seed gives the same sequence of bytes on each run, so a failing input can be
    // produced again. The keys further down are still new each time.
    std::mt19937_64 rng(7);
    auto random_bytes_of = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    };
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 63, so empty input is tried as well.
        Bytes b = random_bytes_of(rng() % 64);
        pb::Reader r{b};
        size_t fields = 0;
        while (r.next()) ++fields;
        // A protobuf field takes at least one byte, so a reader that moves forward with each field
        // cannot find more fields than there are bytes.
        EXPECT_LE(fields, b.size());
        (void)Multiaddr::from_bytes(b);
    }
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    for (int round = 0; round < 20; ++round) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto server = std::async(std::launch::async, [&] {
            Side s;
            auto l = libp2p::upgrade(fds[1], kb, false, std::nullopt, 5s);
            if (!l) {
                // ASSERT cannot be used in a lambda that returns a value, so the failure is
                // recorded by hand and false returned, which the `server.get()` check reports with
                // its round.
                ADD_FAILURE() << l.error().message;
                return false;
            }
            s.link = std::move(*l);
            s.start();
            // Whatever arrives, the connection ends when the garbage stops making sense.
            while (s.next()) {
            }
            return s.frames->closed();
        });
        // Our side negotiates by hand, then sends noise-sealed garbage where Yamux frames belong.
        Bytes hello = libp2p::multistream_message(libp2p::MULTISTREAM);
        Bytes p = libp2p::multistream_message(noise::PROTOCOL_ID);
        hello.insert(hello.end(), p.begin(), p.end());
        ASSERT_TRUE(transport::write_all(fds[0], hello));
        uint8_t sink[64];
        ASSERT_TRUE(transport::read_exact(fds[0], sink, hello.size()));
        auto session = noise::handshake(fds[0], ka, true, kb.peer_id());
        ASSERT_TRUE(session) << session.error().message;
        Bytes mux = libp2p::multistream_message(libp2p::MULTISTREAM);
        Bytes y = libp2p::multistream_message(libp2p::YAMUX);
        mux.insert(mux.end(), y.begin(), y.end());
        ASSERT_TRUE((*session)->write(mux));
        // The echo has to be read in full before the garbage goes out, as it shows that the server
        // chose Yamux and will treat the next bytes as Yamux frames.
        ASSERT_TRUE((*session)->read_exact(sink, mux.size()));  // the same two lines back
        // Between 12 and 4107 bytes. A Yamux header is 12 bytes long, so the server always has at
        // least one full header to judge.
        Bytes garbage = random_bytes_of(12 + rng() % 4096);
        // Without this, a random first byte would fail the version check in all but one case of
        // 256, and the fields behind it would hardly be tried. Odd rounds keep the random byte and
        // so test that check.
        if (round % 2 == 0) garbage[0] = 0;  // a valid version byte, so the rest is parsed further
        (void)(*session)->write(garbage);
        (*session)->shutdown();
        // Waits for the server thread, which returns once its frames have ended. The session is
        // released only afterwards, so it is the garbage and the shutdown that end the connection
        // on the server's side.
        EXPECT_TRUE(server.get()) << "round " << round;
        session->reset();
    }
}

TEST(Libp2pWire, MultiaddrBytesRoundTrip) {
    const std::string id = Keypair::generate().peer_id().to_string();
    for (std::string text : std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/udp/9/quic-v1", "/dns4/a.example/tcp/1/p2p/" + id,
                             "/ip4/10.0.0.1/tcp/4001/p2p/" + id + "/p2p-circuit"}) {
        auto m = Multiaddr::parse(text);
        ASSERT_TRUE(m) << text;
        auto b = m->to_bytes();
        ASSERT_TRUE(b) << text;
        auto back = Multiaddr::from_bytes(*b);
        ASSERT_TRUE(back) << text;
        // Compares with the text the case started from, so the parser, the binary form and the
        // printer have to agree on one spelling of each address.
        EXPECT_EQ(back->to_string(), text);
    }
    // /ip4/127.0.0.1/tcp/4001 in its binary form.
    EXPECT_EQ(*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->to_bytes(), (Bytes{0x04, 127, 0, 0, 1, 0x06, 0x0f, 0xa1}));
    // Three kinds of broken input: an IPv4 part with two of its four address bytes, a protocol
    // code of 65535 that names no known protocol, and a p2p part (0xa5 0x03 is the varint for 421)
    // that announces 16 bytes and then ends.
    for (Bytes bad : {Bytes{0x04, 127, 0}, Bytes{0xff, 0xff, 0x03}, Bytes{0xa5, 0x03, 0x10}})
        EXPECT_FALSE(Multiaddr::from_bytes(bad));
}

}  // namespace
}  // namespace kelvarin_p2p
