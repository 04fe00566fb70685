#pragma once
// Test helpers shared by the plane's tests: the swarm's tagged frames, one end of a connection
// with its reader running, and a driver started on its own thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelvarin_p2p/channel.hpp"
#include "kelvarin_p2p/node.hpp"
#include "kelvarin_p2p/protobuf.hpp"
#include "kelvarin_p2p/secure_channel.hpp"

namespace kelvarin_p2p::testing {

// A swarm frame: a length byte, the protocol name, the body.
inline Bytes frame(std::string_view protocol, ByteView body) {
    Bytes f{uint8_t(protocol.size())};
    f.insert(f.end(), protocol.begin(), protocol.end());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The swarm's body of a gossip message by `author` (the signature is filler unless given: links
// carry it without checking).
inline Bytes gossip_message_body(const Keypair& author, ByteView data, std::string_view topic = "abc",
                                 uint64_t seqno = 0x0001020304050607, ByteView sig = {}) {
    Bytes msg{2};
    auto put16 = [&](ByteView v) {
        msg.push_back(uint8_t(v.size() >> 8));
        msg.push_back(uint8_t(v.size()));
        msg.insert(msg.end(), v.begin(), v.end());
    };
    put16(ByteView(reinterpret_cast<const uint8_t*>(topic.data()), topic.size()));
    put16(author.peer_id().bytes());
    for (int i = 7; i >= 0; --i) msg.push_back(uint8_t(seqno >> (8 * i)));
    for (int i = 3; i >= 0; --i) msg.push_back(uint8_t(data.size() >> (8 * i)));
    msg.insert(msg.end(), data.begin(), data.end());
    put16(author.public_protobuf());
    const Bytes filler(64, 7);
    put16(sig.empty() ? ByteView(filler) : sig);
    return msg;
}

// The same, strictly signed as gossipsub peers sign: the prefix and the message's protobuf fields.
inline Bytes signed_gossip_message_body(const Keypair& author, std::string_view topic, uint64_t seqno, ByteView data) {
    const std::string_view prefix = "libp2p-pubsub:";
    Bytes seq(8);
    for (int i = 0; i < 8; ++i) seq[size_t(i)] = uint8_t(seqno >> (8 * (7 - i)));
    pb::Writer w;
    w.out.assign(prefix.begin(), prefix.end());
    w.bytes_field(1, author.peer_id().bytes());
    w.bytes_field(2, data);
    w.bytes_field(3, seq);
    w.string_field(4, topic);
    auto sig = author.sign(w.out);
    return gossip_message_body(author, data, topic, seqno, sig ? ByteView(*sig) : ByteView());
}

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
    std::optional<Bytes> next() {
        return frames->recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    ~Side() {
        if (link) link->shutdown();
        if (reader.joinable()) reader.join();
    }
};

// A driver on its own thread, shut down when the object goes.
struct TestNode {
    node::Spawned s;
    std::vector<node::NodeEvent> seen;

    explicit TestNode(config::Config c) {
        auto r = node::spawn(std::move(c));
        if (!r) throw std::runtime_error("spawn failed: " + r.error().message);
        s = std::move(*r);
    }
    ~TestNode() {
        (void)s.handle.shutdown();
        if (s.task.joinable()) s.task.join();
    }
    // The first listen address with the node's peer id.
    Multiaddr addr() {
        for (int i = 0; i < 1000; ++i) {
            auto l = s.handle.listen_addrs();
            if (l && !l->empty()) return l->front().with(p2p_part(s.peer_id));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Multiaddr();
    }
    // Waits (bounded) for an event the predicate accepts; every event is also kept in `seen`.
    template <class T>
    std::optional<T> wait_for(std::function<bool(const T&)> pred,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        for (const auto& e : seen)
            if (auto* t = std::get_if<T>(&e); t && pred(*t)) return *t;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = s.events->recv_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
            if (!e) continue;
            seen.push_back(*e);
            if (auto* t = std::get_if<T>(&*e); t && pred(*t)) return *t;
        }
        return std::nullopt;
    }
    bool wait_peers(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            auto p = s.handle.peers();
            if (p && p->size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

}  // namespace kelvarin_p2p::testing
