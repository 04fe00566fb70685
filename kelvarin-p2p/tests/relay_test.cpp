// Circuit relay v2, hole punching and AutoNAT probing between swarms inside one process, over
// loopback TCP; and the relay's messages and vouchers on their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "kelvarin_p2p/channel.hpp"
#include "kelvarin_p2p/circuit.hpp"
#include "kelvarin_p2p/privacy_light.hpp"
#include "kelvarin_p2p/swarm.hpp"

namespace kelvarin_p2p {
namespace {

using namespace std::chrono_literals;
namespace ev = swarm::event;

config::Config test_config(config::Mode mode) {
    config::Config c = config::Config::defaults();
    c.genesis.fill(0x42);
    c.mode = mode;
    return c;
}

// One swarm driven by its own thread, as the driver drives it; tests reach it under the lock.
struct Host {
    Keypair key = Keypair::generate();
    std::shared_ptr<Channel<swarm::RawEvent>> raw = std::make_shared<Channel<swarm::RawEvent>>();
    std::mutex mu;
    std::unique_ptr<swarm::Swarm> sw;
    std::vector<swarm::SwarmEvent> seen;
    std::atomic<bool> stop{false};
    std::thread thread;

    Host(config::Mode mode, std::optional<privacy_light::RelayOnlyPolicy> policy,
         const std::function<void(behaviour::Behaviour&)>& adjust = {}) {
        auto b = behaviour::Behaviour::new_(key, behaviour::RelayClient{key.peer_id()}, test_config(mode));
        if (adjust) adjust(*b);
        sw = std::make_unique<swarm::Swarm>(key, std::move(*b), [r = raw](swarm::RawEvent e) { r->send(std::move(e)); },
                                            std::move(policy), 5000ms);
        thread = std::thread([this] {
            while (!stop) {
                auto e = raw->recv_until(std::chrono::steady_clock::now() + 20ms);
                std::lock_guard lk(mu);
                if (e) sw->process(std::move(*e));
                sw->tick(std::chrono::steady_clock::now());
                while (auto out = sw->next_event()) seen.push_back(std::move(*out));
            }
        });
    }
    ~Host() {
        stop = true;
        thread.join();
        raw->close();
        std::lock_guard lk(mu);
        sw.reset();
    }
    template <class F>
    auto with(F f) {
        std::lock_guard lk(mu);
        return f(*sw);
    }
    // Waits (bounded) until `pred` holds over the swarm and what it reported.
    bool wait(const std::function<bool(swarm::Swarm&, const std::vector<swarm::SwarmEvent>&)>& pred,
              std::chrono::milliseconds limit = 20000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (with([&](swarm::Swarm& s) { return pred(s, seen); })) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    Multiaddr listen() {
        EXPECT_TRUE(with([](swarm::Swarm& s) { return s.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")); }));
        Multiaddr a;
        wait([&](swarm::Swarm& s, const auto&) {
            if (s.listeners().empty()) return false;
            a = s.listeners().front();
            return true;
        });
        return a;
    }
    PeerId id() const { return key.peer_id(); }
};

size_t connections_to(const std::vector<swarm::SwarmEvent>& seen, const PeerId& peer) {
    size_t most = 0;
    for (const auto& e : seen)
        if (auto* c = std::get_if<ev::ConnectionEstablished>(&e); c && c->peer == peer) most = std::max(most, c->num_established);
    return most;
}

TEST(Relay, ACircuitThroughARelayIsPunchedIntoADirectConnection) {
    Host relay(config::Mode::Highspeed, std::nullopt);
    Host b(config::Mode::Highspeed, std::nullopt);
    Host a(config::Mode::Highspeed, std::nullopt);
    const Multiaddr relay_addr = relay.listen().with(p2p_part(relay.id()));
    b.listen();
    // B listens through the relay: the reservation turns into a listen address.
    const Multiaddr via = relay_addr.with(Protocol{"p2p-circuit", ""});
    ASSERT_TRUE(b.with([&](swarm::Swarm& s) { return s.listen_on(via); }));
    ASSERT_TRUE(b.wait([&](swarm::Swarm&, const auto& seen) {
        for (const auto& e : seen)
            if (auto* l = std::get_if<ev::NewListenAddr>(&e); l && l->address == via) return true;
        return false;
    }));
    // A reaches B over the circuit; B, the side that was reached, starts the hole punch, and A
    // ends with a second, direct connection to B.
    ASSERT_TRUE(a.with([&](swarm::Swarm& s) { return s.dial(via.with(p2p_part(b.id()))); }));
    ASSERT_TRUE(a.wait([&](swarm::Swarm&, const auto& seen) { return connections_to(seen, b.id()) >= 1; }));
    EXPECT_TRUE(a.wait([&](swarm::Swarm&, const auto& seen) { return connections_to(seen, b.id()) >= 2; }));
    // The relay keeps the reservation while B stays connected, and drops it with B.
    b.with([&](swarm::Swarm& s) {
        s.disconnect_peer(relay.id());
        return 0;
    });
    EXPECT_TRUE(b.wait([&](swarm::Swarm& s, const auto& seen) {
        for (const auto& e : seen)
            if (auto* l = std::get_if<ev::ListenerClosed>(&e); l && !l->addresses.empty() && l->addresses[0] == via)
                return s.listeners().size() == 1;
        return false;
    }));
}

std::string dial_failures(Host& h) {
    return h.with([&](swarm::Swarm&) {
        std::string out;
        for (const auto& e : h.seen)
            if (auto* f = std::get_if<ev::DialFailure>(&e)) out += f->address.to_string() + ": " + f->error + "; ";
        return out;
    });
}

// A circuit's slot is given back when the circuit ends: one peer opens more circuits one after
// another than it may hold at once.
TEST(Relay, EndedCircuitsGiveTheirSlotBack) {
    Host relay(config::Mode::Highspeed, std::nullopt);
    Host b(config::Mode::Highspeed, std::nullopt);
    Host a(config::Mode::Highspeed, std::nullopt);
    const Multiaddr via = relay.listen().with(p2p_part(relay.id())).with(Protocol{"p2p-circuit", ""});
    ASSERT_TRUE(b.with([&](swarm::Swarm& s) { return s.listen_on(via); }));
    ASSERT_TRUE(b.wait([&](swarm::Swarm& s, const auto&) { return !s.listeners().empty(); }));
    const size_t per_peer = behaviour::RelayServerConfig{}.max_circuits_per_peer;
    for (size_t i = 0; i < per_peer + 2; ++i) {
        ASSERT_TRUE(a.with([&](swarm::Swarm& s) { return s.dial(via.with(p2p_part(b.id()))); }));
        ASSERT_TRUE(a.wait([&](swarm::Swarm& s, const auto&) { return s.is_connected(b.id()); }))
            << "circuit " << i << ": " << dial_failures(a);
        a.with([&](swarm::Swarm& s) {
            s.disconnect_peer(b.id());
            return 0;
        });
        ASSERT_TRUE(a.wait([&](swarm::Swarm& s, const auto&) { return !s.is_connected(b.id()); })) << "circuit " << i;
    }
}

size_t open_fds() {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// A circuit dial whose relay connection is already closing: the pipe end meant for that
// connection is never taken, and must be let go with the connection rather than kept open.
TEST(Relay, PipeEndsAConnectionNeverTookAreClosedWithIt) {
    Host relay(config::Mode::Highspeed, std::nullopt);
    Host a(config::Mode::Highspeed, std::nullopt);
    const Multiaddr relay_addr = relay.listen().with(p2p_part(relay.id()));
    const size_t before = open_fds();
    ASSERT_TRUE(a.with([&](swarm::Swarm& s) { return s.dial(relay_addr); }));
    ASSERT_TRUE(a.wait([&](swarm::Swarm& s, const auto&) { return s.is_connected(relay.id()); }));
    const Multiaddr via = relay_addr.with(Protocol{"p2p-circuit", ""}).with(p2p_part(Keypair::generate().peer_id()));
    ASSERT_TRUE(a.with([&](swarm::Swarm& s) {
        s.disconnect_peer(relay.id());
        return s.dial(via);
    }));
    ASSERT_TRUE(a.wait([&](swarm::Swarm& s, const auto& seen) {
        for (const auto& e : seen)
            if (auto* f = std::get_if<ev::DialFailure>(&e); f && f->address == via) return !s.is_connected(relay.id());
        return false;
    }));
    // Both ends of the connection and both ends of the circuit's pipe are closed again.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (open_fds() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_LE(open_fds(), before);
}

// Peer ids cost nothing to make: the relay also counts requests by the address they come from.
// Here every peer is on 127.0.0.1, and the relay takes two reservations and one circuit from it.
TEST(Relay, RequestsAreLimitedPerAddressAsWellAsPerPeer) {
    Host relay(config::Mode::Highspeed, std::nullopt, [](behaviour::Behaviour& b) {
        b.relay_server.reservation_rate_per_ip = {2, 3600s};
        b.relay_server.circuit_rate_per_ip = {1, 3600s};
    });
    const Multiaddr via = relay.listen().with(p2p_part(relay.id())).with(Protocol{"p2p-circuit", ""});
    Host b1(config::Mode::Highspeed, std::nullopt), b2(config::Mode::Highspeed, std::nullopt),
        b3(config::Mode::Highspeed, std::nullopt);
    auto listening = [&](Host& h) {
        return h.wait([&](swarm::Swarm&, const auto& seen) {
            for (const auto& e : seen) {
                if (auto* l = std::get_if<ev::NewListenAddr>(&e); l && l->address == via) return true;
                if (auto* c = std::get_if<ev::ListenerClosed>(&e); c && !c->addresses.empty() && c->addresses[0] == via)
                    return false;
            }
            return false;
        }, 10000ms);
    };
    for (Host* h : {&b1, &b2}) {
        ASSERT_TRUE(h->with([&](swarm::Swarm& s) { return s.listen_on(via); }));
        ASSERT_TRUE(listening(*h));
    }
    ASSERT_TRUE(b3.with([&](swarm::Swarm& s) { return s.listen_on(via); }));
    EXPECT_TRUE(b3.wait([&](swarm::Swarm&, const auto& seen) {
        for (const auto& e : seen)
            if (auto* c = std::get_if<ev::ListenerClosed>(&e); c && !c->addresses.empty() && c->addresses[0] == via)
                return true;
        return false;
    }));
    // One circuit from this address; the next, from another peer, is refused for its rate.
    Host a1(config::Mode::Highspeed, std::nullopt), a2(config::Mode::Highspeed, std::nullopt);
    const Multiaddr to_b1 = via.with(p2p_part(b1.id()));
    ASSERT_TRUE(a1.with([&](swarm::Swarm& s) { return s.dial(to_b1); }));
    EXPECT_TRUE(a1.wait([&](swarm::Swarm& s, const auto&) { return s.is_connected(b1.id()); }));
    ASSERT_TRUE(a2.with([&](swarm::Swarm& s) { return s.dial(to_b1); }));
    EXPECT_TRUE(a2.wait([&](swarm::Swarm&, const auto& seen) {
        for (const auto& e : seen)
            if (auto* f = std::get_if<ev::DialFailure>(&e); f && f->address == to_b1)
                return f->error.find("status 201") != std::string::npos;  // resource limit exceeded
        return false;
    }));
}

// A refused address is not shut out for good: its rate gives it one more request each period.
TEST(Relay, AnAddressOverItsRateIsServedAgainOnceTheRateRefills) {
    constexpr auto period = 2s;
    Host relay(config::Mode::Highspeed, std::nullopt,
               [&](behaviour::Behaviour& b) { b.relay_server.reservation_rate_per_ip = {1, period}; });
    const Multiaddr relay_addr = relay.listen().with(p2p_part(relay.id()));
    const Multiaddr via = relay_addr.with(Protocol{"p2p-circuit", ""});
    Host b1(config::Mode::Highspeed, std::nullopt), b2(config::Mode::Highspeed, std::nullopt);
    // Both connected first, so that b2 asks right after b1, well within one period.
    for (Host* h : {&b1, &b2}) {
        ASSERT_TRUE(h->with([&](swarm::Swarm& s) { return s.dial(relay_addr); }));
        ASSERT_TRUE(h->wait([&](swarm::Swarm& s, const auto&) { return s.is_connected(relay.id()); }));
    }
    auto closes = [&](const std::vector<swarm::SwarmEvent>& seen) {
        return size_t(std::count_if(seen.begin(), seen.end(), [&](const auto& e) {
            auto* c = std::get_if<ev::ListenerClosed>(&e);
            return c && !c->addresses.empty() && c->addresses[0] == via;
        }));
    };
    const auto first_asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(b1.with([&](swarm::Swarm& s) { return s.listen_on(via); }));
    ASSERT_TRUE(b1.wait([&](swarm::Swarm& s, const auto&) { return !s.listeners().empty(); }));
    ASSERT_TRUE(b2.with([&](swarm::Swarm& s) { return s.listen_on(via); }));
    ASSERT_TRUE(b2.wait([&](swarm::Swarm&, const auto& seen) { return closes(seen) == 1; }));
    // Asked again until served: within the deadline, and not before the period has passed.
    ASSERT_TRUE(b2.wait([&](swarm::Swarm& s, const auto&) {
        if (!s.listeners().empty()) return true;
        (void)s.listen_on(via);
        return false;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - first_asked, period);
}

TEST(Relay, RefusedCircuitsFailTheDial) {
    Host relay(config::Mode::Highspeed, std::nullopt);
    Host a(config::Mode::Highspeed, std::nullopt);
    Host stranger(config::Mode::Highspeed, std::nullopt);
    const Multiaddr relay_addr = relay.listen().with(p2p_part(relay.id()));
    const Multiaddr to_stranger = relay_addr.with(Protocol{"p2p-circuit", ""}).with(p2p_part(stranger.id()));
    ASSERT_TRUE(a.with([&](swarm::Swarm& s) { return s.dial(to_stranger); }));
    ASSERT_TRUE(a.wait([&](swarm::Swarm&, const auto& seen) {
        for (const auto& e : seen)
            if (auto* f = std::get_if<ev::DialFailure>(&e); f && f->address == to_stranger)
                return f->error.find("status 204") != std::string::npos;  // no reservation
        return false;
    }));
    // Malformed circuit addresses are refused before anything is dialed: no target, a circuit
    // inside a circuit, a relay without its peer id.
    const std::string target = "/p2p/" + stranger.id().to_string();
    for (const std::string& bad : {relay_addr.to_string() + "/p2p-circuit",
                                   relay_addr.to_string() + "/p2p-circuit" + target + "/p2p-circuit",
                                   std::string("/ip4/127.0.0.1/tcp/1/p2p-circuit") + target}) {
        auto m = Multiaddr::parse(bad);
        ASSERT_TRUE(m) << bad;
        EXPECT_FALSE(a.with([&](swarm::Swarm& s) { return s.dial(*m); })) << bad;
    }
}

// AutoNAT probing: a node probes a connected peer and learns it is reachable; a relay-only node,
// with the same short timers, never asks anyone to dial it.
TEST(Relay, AutonatProbesFindReachabilityButARelayOnlyNodeNeverProbes) {
    Host server(config::Mode::Highspeed, std::nullopt);
    const Multiaddr server_addr = server.listen().with(p2p_part(server.id()));
    auto quick = [](behaviour::Behaviour& b) { b.autonat.boot_delay = b.autonat.retry_interval = 1s; };
    Host open(config::Mode::Highspeed, std::nullopt, quick);
    open.listen();
    config::Config pc = test_config(config::Mode::Privacy);
    pc.bootnodes = {server_addr};
    Host relay_only(config::Mode::Privacy, *privacy_light::RelayOnlyPolicy::from_config(pc), quick);
    for (Host* h : {&open, &relay_only}) ASSERT_TRUE(h->with([&](swarm::Swarm& s) { return s.dial(server_addr); }));
    ASSERT_TRUE(open.wait([](swarm::Swarm& s, const auto&) { return s.nat_status() == "public"; }));
    EXPECT_GE(open.with([](swarm::Swarm& s) { return s.autonat_probes(); }), 1u);
    ASSERT_TRUE(relay_only.wait([&](swarm::Swarm& s, const auto&) { return s.is_connected(server.id()); }));
    EXPECT_EQ(relay_only.with([](swarm::Swarm& s) { return s.autonat_probes(); }), 0u);
    EXPECT_EQ(relay_only.with([](swarm::Swarm& s) { return s.nat_status(); }), "unknown");
}

TEST(Relay, VouchersAreCheckedAgainstTheRelaysKey) {
    const Keypair relay = Keypair::generate(), peer = Keypair::generate();
    auto v = circuit::make_voucher(relay, peer.peer_id(), 1234567);
    ASSERT_TRUE(v);
    auto opened = circuit::open_voucher(*v);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->relay, relay.peer_id());
    EXPECT_EQ(opened->peer, peer.peer_id());
    EXPECT_EQ(opened->expire, 1234567u);
    // Any flipped byte of the envelope is refused.
    for (size_t i = 0; i < v->size(); ++i) {
        Bytes bad = *v;
        bad[i] ^= 0x01;
        auto o = circuit::open_voucher(bad);
        EXPECT_FALSE(o && o->relay == relay.peer_id() && o->peer == peer.peer_id() && o->expire == 1234567u) << i;
    }
}

TEST(Relay, MessagesRoundTripAndRandomInputIsRefusedWithoutHarm) {
    circuit::Message m;
    m.type = circuit::HOP_STATUS;
    m.status = circuit::OK;
    m.peer = Keypair::generate().peer_id();
    m.peer_addrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")};
    m.reservation = circuit::Reservation{99, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4002")}, Bytes{1, 2, 3}};
    m.limit = circuit::Limit{120, 131072};
    for (auto kind : {circuit::Kind::Hop, circuit::Kind::Stop}) {
        auto back = circuit::decode(kind, circuit::encode(kind, m));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, m.type);
        EXPECT_EQ(back->status, m.status);
        EXPECT_EQ(back->peer, m.peer);
        EXPECT_EQ(back->peer_addrs, m.peer_addrs);
        EXPECT_EQ(back->limit->duration, 120u);
        EXPECT_EQ(back->limit->data, 131072u);
        EXPECT_EQ(back->reservation.has_value(), kind == circuit::Kind::Hop);  // stop messages carry none
    }
    auto punch = circuit::decode_punch(circuit::encode_punch(circuit::PUNCH_CONNECT, m.peer_addrs));
    ASSERT_TRUE(punch);
    EXPECT_EQ(punch->second, m.peer_addrs);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        Bytes junk(rng() % 64);
        for (auto& b : junk) b = uint8_t(rng());
        (void)circuit::decode(circuit::Kind::Hop, junk);
        (void)circuit::decode(circuit::Kind::Stop, junk);
        (void)circuit::decode_punch(junk);
        (void)circuit::open_voucher(junk);
    }
}

}  // namespace
}  // namespace kelvarin_p2p
