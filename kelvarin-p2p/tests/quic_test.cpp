#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/behaviour.hpp"
#include "kelvarin_p2p/channel.hpp"
#include "kelvarin_p2p/quic.hpp"

namespace kelvarin_p2p {
namespace {

using namespace std::chrono_literals;

Bytes frame(std::string_view protocol, ByteView body) {
    Bytes f{uint8_t(protocol.size())};
    f.insert(f.end(), protocol.begin(), protocol.end());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Threads the transport starts, joined when the test ends.
struct Threads {
    std::mutex mu;
    std::vector<std::thread> all;
    quic::Spawn spawn() {
        return [this](std::function<void()> f) {
            std::lock_guard lk(mu);
            all.emplace_back(std::move(f));
        };
    }
    ~Threads() {
        for (auto& t : all) t.join();
    }
};

// One end of a connection with its reader running, as the swarm runs it.
struct Side {
    std::unique_ptr<transport::Link> link;
    std::shared_ptr<Channel<Bytes>> frames = std::make_shared<Channel<Bytes>>();
    std::thread reader;
    void start() {
        reader = std::thread([l = link.get(), f = frames] {
            while (auto got = l->recv_frame()) f->send(std::move(*got));
            f->close();
        });
    }
    std::optional<Bytes> next() { return frames->recv_until(std::chrono::steady_clock::now() + 10s); }
    ~Side() {
        if (link) link->shutdown();
        if (reader.joinable()) reader.join();
    }
};

// A listener on a loopback port and whatever connections reach it.
struct Served {
    std::shared_ptr<Channel<std::unique_ptr<transport::Link>>> accepted =
        std::make_shared<Channel<std::unique_ptr<transport::Link>>>();
    std::shared_ptr<quic::Listener> listener;
    Served(const Keypair& k, Threads& t) {
        auto l = quic::Listener::open(
            quic::UdpTarget{"127.0.0.1", 0, false}, k,
            [a = accepted](std::unique_ptr<transport::Link> link) { a->send(std::move(link)); }, 16, 5s, t.spawn());
        EXPECT_TRUE(l) << (l ? "" : l.error().message);
        if (l) listener = *l;
    }
    ~Served() {
        if (listener) listener->close();
    }
    quic::UdpTarget at() const { return {"127.0.0.1", listener->port(), false}; }
};

TEST(QuicTransport, DialAuthenticatesBothSidesAndCarriesGossipAndIdentify) {
    Threads threads;
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    {
        Served server(kb, threads);
        ASSERT_TRUE(server.listener);
        auto dialled = quic::dial(server.at(), ka, kb.peer_id(), 5s, threads.spawn());
        ASSERT_TRUE(dialled) << dialled.error().message;
        auto accepted = server.accepted->recv_until(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(accepted);
        Side a, b;
        a.link = std::move(*dialled);
        b.link = std::move(*accepted);
        a.start();
        b.start();
        EXPECT_EQ(a.link->remote(), kb.peer_id());
        EXPECT_EQ(b.link->remote(), ka.peer_id());

        // Subscriptions, then a message larger than a stream's initial credit.
        Bytes subs{1, 1, 0, 3, 'a', 'b', 'c'};
        ASSERT_TRUE(a.link->send_frame(frame(behaviour::GOSSIP_PROTOCOL, subs)));
        Bytes msg{2};
        auto put16 = [&](ByteView v) {
            msg.push_back(uint8_t(v.size() >> 8));
            msg.push_back(uint8_t(v.size()));
            msg.insert(msg.end(), v.begin(), v.end());
        };
        put16(as_bytes("abc"));
        put16(ka.peer_id().bytes());
        for (int i = 0; i < 8; ++i) msg.push_back(uint8_t(i));
        Bytes data(1'000'000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        for (int i = 3; i >= 0; --i) msg.push_back(uint8_t(data.size() >> (8 * i)));
        msg.insert(msg.end(), data.begin(), data.end());
        put16(ka.public_protobuf());
        put16(Bytes(64, 7));
        auto sent = std::async(std::launch::async, [&] { return a.link->send_frame(frame(behaviour::GOSSIP_PROTOCOL, msg)); });
        auto got = b.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, frame(behaviour::GOSSIP_PROTOCOL, subs));
        got = b.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, frame(behaviour::GOSSIP_PROTOCOL, msg));
        EXPECT_TRUE(sent.get());

        // Identify both ways.
        using kelvarin_core::json::Json;
        using kelvarin_core::json::Object;
        const auto greet = Json(Object{{"protocol_version", Json(std::string(behaviour::IDENTIFY_VERSION))},
                                       {"agent_version", Json("t")},
                                       {"public_key", Json("")},
                                       {"listen_addrs", Json(kelvarin_core::json::List{Json("/ip4/127.0.0.1/udp/4001/quic-v1")})}})
                               .canonical();
        ASSERT_TRUE(b.link->send_frame(frame(behaviour::IDENTIFY_PROTOCOL, as_bytes(greet))));
        ASSERT_TRUE(a.link->send_frame(frame(behaviour::IDENTIFY_PROTOCOL, as_bytes(greet))));
        for (Side* s : {&a, &b}) {
            auto id = s->next();
            ASSERT_TRUE(id);
            auto doc = Json::parse(std::string(as_text(*id).substr(1 + id->at(0))));
            ASSERT_TRUE(doc);
            EXPECT_EQ(*doc->get("protocol_version"), Json(std::string(behaviour::IDENTIFY_VERSION)));
            EXPECT_EQ(*doc->get("listen_addrs"),
                      Json(kelvarin_core::json::List{Json("/ip4/127.0.0.1/udp/4001/quic-v1")}));
        }

        // Closing one end ends the other's reader.
        a.link->shutdown();
        while (b.next()) {
        }
        EXPECT_TRUE(b.frames->closed());
    }
}

}  // namespace
}  // namespace kelvarin_p2p
