/*
 * Runs the QUIC transport against itself over loopback, checks its certificates one by one, and
 * then joins whole nodes over QUIC alone. In the transport tests a dial reaches a listener, whose
 * callback puts the accepted link into a channel, and the test takes it out there to hold both
 * ends. Certificates come from the library itself and from the openssl command line, so that the
 * check is not only measured against its own output. Destruction order matters: the thread holder
 * is declared first in a test, so it joins only after the listener and links declared later are
 * gone.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <future>
#include <stdexcept>
#include <thread>

#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/behaviour.hpp"
#include "kelvarin_p2p/channel.hpp"
#include "kelvarin_p2p/node.hpp"
#include "kelvarin_p2p/libp2p_conn.hpp"
#include "kelvarin_p2p/quic.hpp"
#include "support/p2p_peers.hpp"

namespace kelvarin_p2p {
namespace {

using namespace std::chrono_literals;

using testing::frame;
using testing::Side;
using testing::TestNode;

// Threads the transport starts, joined when the test ends.
struct Threads {
    // Guards the list, because the function that spawn() returns may be called from several
    // threads at once.
    std::mutex mu;
    std::vector<std::thread> all;
    // The returned function keeps a pointer to this object, so the object must outlive whatever
    // was given the function.
    quic::Spawn spawn() {
        return [this](std::function<void()> f) {
            std::lock_guard lk(mu);
            all.emplace_back(std::move(f));
        };
    }
    // A join blocks until the thread's function returns, so the listener and links that keep
    // threads busy must have ended before this runs.
    ~Threads() {
        for (auto& t : all) t.join();
    }
};

// A listener on a loopback port and whatever connections reach it.
struct Served {
    // Shared rather than owned outright: the listener's callback holds its own reference, so a
    // link that arrives while this object is being destroyed still has a channel to go to.
    std::shared_ptr<Channel<std::unique_ptr<transport::Link>>> accepted =
        std::make_shared<Channel<std::unique_ptr<transport::Link>>>();
    std::shared_ptr<quic::Listener> listener;
    // Port 0 lets the system choose a free port, which at() reads back. A constructor cannot use
    // the ASSERT macros, so a failed open is only recorded here and leaves `listener` null; each
    // test checks that before going on.
    Served(const Keypair& k, Threads& t) {
        auto l = quic::Listener::open(
            quic::UdpTarget{"127.0.0.1", 0, false}, k,
            [a = accepted](std::unique_ptr<transport::Link> link) { a->send(std::move(link)); }, 16, 5s, t.spawn());
        EXPECT_TRUE(l) << (l ? "" : l.error().message);
        if (l) listener = *l;
    }
    // The pointer is null when opening failed, and there is nothing to close then.
    ~Served() {
        if (listener) listener->close();
    }
    // Dereferences the listener, so call it only once the test has asserted that there is one.
    quic::UdpTarget at() const { return {"127.0.0.1", listener->port(), false}; }
};

TEST(QuicTransport, DialAuthenticatesBothSidesAndCarriesGossipAndIdentify) {
    Threads threads;
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    {
        Served server(kb, threads);
        ASSERT_TRUE(server.listener);
        // The dial leaves from the address it is told to bind.
        auto dialled = quic::dial(server.at(), ka, kb.peer_id(), 5s, threads.spawn(), "127.0.0.9");
        ASSERT_TRUE(dialled) << dialled.error().message;
        // The dialling side can finish before the listener has handed its link over, so the test
        // waits for it instead of expecting it to be there already.
        auto accepted = server.accepted->recv_until(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(accepted);
        EXPECT_EQ((*accepted)->remote_ip(), "127.0.0.9");
        Side a, b;
        a.link = std::move(*dialled);
        b.link = std::move(*accepted);
        a.start();
        b.start();
        // The dialler was told which id to expect, but the listener was not: it can have learned
        // ka's id only from the handshake.
        EXPECT_EQ(a.link->remote(), kb.peer_id());
        EXPECT_EQ(b.link->remote(), ka.peer_id());

        // Subscriptions, then a message larger than a stream's initial credit.
        Bytes subs{1, 1, 0, 3, 'a', 'b', 'c'};
        ASSERT_TRUE(a.link->send_frame(frame(behaviour::GOSSIP_PROTOCOL, subs)));
        Bytes data(1'000'000);
        // 7 is odd, so each full run of 256 bytes holds every value once: index 36 gives 252, and
        // index 37 gives 259, stored as 3.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);  // misordered bytes would show
        const Bytes msg = testing::gossip_message_body(ka, data);
        // Sent from another thread, so a send that has to wait for credit cannot hold up the reads
        // below. The lambda borrows `a` and `msg`; the future of std::async waits in its
        // destructor, so they stay valid even if an assertion leaves the test early.
        auto sent = std::async(std::launch::async, [&] { return a.link->send_frame(frame(behaviour::GOSSIP_PROTOCOL, msg)); });
        auto got = b.next();
        ASSERT_TRUE(got);
        // The frames must come out in the order they were sent: the small one first, then the
        // large one.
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
            ASSERT_TRUE(id) << (s == &a ? "a" : "b");
            // A frame is one length byte, the protocol name, then the body. With a 10-byte name
            // the first byte is 10 and the body starts at offset 11.
            auto doc = Json::parse(std::string(as_text(*id).substr(1 + id->at(0))));
            ASSERT_TRUE(doc);
            EXPECT_EQ(*doc->get("protocol_version"), Json(std::string(behaviour::IDENTIFY_VERSION)));
            EXPECT_EQ(*doc->get("listen_addrs"),
                      Json(kelvarin_core::json::List{Json("/ip4/127.0.0.1/udp/4001/quic-v1")}));
        }

        // Streams come and go far beyond the number open at once: each ended stream gives the
        // peer its credit back.
        for (int i = 0; i < int(libp2p::MAX_STREAMS) + 50; ++i) {
            // Each request is read and answered before the next one goes out, so few streams are
            // open at a time. If ended streams kept their credit, the loop would stall before its
            // last 50 rounds, and the index in the failure text would show where.
            ASSERT_TRUE(a.link->send_frame(frame(behaviour::KAD_PROTOCOL, as_bytes(R"({"type":"find_node"})"))));
            auto asked = b.next();
            ASSERT_TRUE(asked) << "request " << i;
            ASSERT_EQ(as_text(*asked).substr(1, asked->at(0)), behaviour::KAD_PROTOCOL);
            ASSERT_TRUE(b.link->send_frame(frame(behaviour::KAD_PROTOCOL, as_bytes(R"({"peers":[],"type":"nodes"})"))));
            auto answer = a.next();
            ASSERT_TRUE(answer) << "answer " << i;
            ASSERT_NE(as_text(*answer).find("nodes"), std::string_view::npos);
        }

        // Closing one end ends the other's reader.
        a.link->shutdown();
        // Empties what b had already received. The check on closed() then shows that the channel
        // has really ended, rather than having nothing to give just now.
        while (b.next()) {
        }
        EXPECT_TRUE(b.frames->closed());
    }
}

TEST(QuicTransport, DialRefusesAnUnexpectedPeer) {
    Threads threads;
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    Served server(kb, threads);
    ASSERT_TRUE(server.listener);
    // The expected id belongs to a fresh key that nobody holds here, while the listener proves kb,
    // so the handshake has to fail on identity and not on reachability.
    auto dialled = quic::dial(server.at(), ka, Keypair::generate().peer_id(), 5s, threads.spawn());
    ASSERT_FALSE(dialled);
    EXPECT_NE(dialled.error().message.find("peer id mismatch"), std::string::npos) << dialled.error().message;
    // Nothing answering: the dial ends by its deadline.
    server.listener->close();
    // This time the expected id is the right one, so only the closed listener can make the dial
    // fail.
    auto none = quic::dial(server.at(), ka, kb.peer_id(), 300ms, threads.spawn());
    EXPECT_FALSE(none);
}

TEST(QuicTransport, RandomDatagramsLeaveTheListenerServing) {
    Threads threads;
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    Served server(kb, threads);
    ASSERT_TRUE(server.listener);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.listener->port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A fixed seed sends the same datagrams on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 1400, so no datagram is empty.
        Bytes d(1 + rng() % 1400);
        for (auto& b : d) b = uint8_t(rng());
        // Half look like version-1 long-header packets, so they reach the packet parser.
        if (i % 2 == 0 && d.size() > 6) {
            // Sets the top two bits, which mark a long header, and keeps the six random ones: 0x15
            // becomes 0xd5. Bytes 1 to 4 then spell version 1, and byte 5 is the length of the
            // destination connection id, 8 to 20, where 20 is the most that version 1 allows. The
            // size check above keeps these writes inside the buffer.
            d[0] = uint8_t(0xc0 | (d[0] & 0x3f));
            d[1] = d[2] = d[3] = 0;
            d[4] = 1;
            d[5] = uint8_t(8 + rng() % 13);
        }
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    auto dialled = quic::dial(server.at(), ka, kb.peer_id(), 5s, threads.spawn());
    ASSERT_TRUE(dialled) << dialled.error().message;
    auto accepted = server.accepted->recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(accepted);
    // Shows that the link handed over is the real dialler's and not something made from the random
    // datagrams.
    EXPECT_EQ((*accepted)->remote(), ka.peer_id());
}

// ---- Certificates, checked against ones the openssl command line makes ----

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        // The process id keeps test runs side by side apart, and the random number separates
        // directories within one run.
        dir = std::filesystem::temp_directory_path() /
              ("kelvarin-quic-cert-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
        std::filesystem::create_directories(dir);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

// True only when the command exits with 0. Its output is discarded, so callers learn of a failure
// through the result alone.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives empty bytes, not an error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Two lowercase digits per byte, high half first, so 0x3a becomes "3a".
std::string hex(ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// DER of an OCTET STRING or SEQUENCE of fewer than 128 bytes' content.
Bytes der(uint8_t tag, ByteView content) {
    // The length fits one byte only in DER's short form, hence the limit of 127. Three bytes under
    // tag 0x04 become 04 03 and then the three. When values are nested, the two header bytes of
    // each inner one count towards the outer limit.
    Bytes out{tag, uint8_t(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A self-signed certificate made by openssl whose identity extension names `key_owner` and
// carries `signer`'s signature over the certificate's public key; none when `with_extension` is off.
Bytes openssl_certificate(const Scratch& s, const std::string& name, const Keypair& key_owner, const Keypair& signer,
                          bool with_extension) {
    const std::string key = s.path(name + ".key"), spki = s.path(name + ".spki"), cert = s.path(name + ".der");
    // The second command writes the public key in DER, the same encoding that the certificate will
    // carry. A failed command yields an empty result, which the test reports before checking the
    // certificate.
    if (!sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key) ||
        !sh("openssl pkey -in " + key + " -pubout -outform DER -out " + spki))
        return {};
    std::string ext;
    if (with_extension) {
        // The signed message is the fixed prefix followed by the public key, which ties the
        // identity to this one certificate key.
        Bytes msg(quic::CERT_SIGN_PREFIX.begin(), quic::CERT_SIGN_PREFIX.end());
        const Bytes pub = read_file(spki);
        msg.insert(msg.end(), pub.begin(), pub.end());
        auto sig = signer.sign(msg);
        if (!sig) return {};
        // The owner's key goes in whoever signed, so passing two different keypairs gives a
        // well-formed extension with a signature that does not match.
        Bytes inner = der(0x04, key_owner.public_protobuf());
        const Bytes sig_der = der(0x04, *sig);
        inner.insert(inner.end(), sig_der.begin(), sig_der.end());
        // The DER: form hands openssl the raw extension value in hex, so it needs no knowledge of
        // this extension.
        ext = " -addext " + std::string(quic::CERT_EXTENSION_OID) + "=DER:" + hex(der(0x30, inner));
    }
    if (!sh("openssl req -x509 -new -key " + key + " -subj /CN=peer -days 30 -outform DER -out " + cert + ext)) return {};
    return read_file(cert);
}

TEST(QuicTransport, CertificateCheckTakesGenuineIdentitiesAndRefusesForgedOnes) {
    if (!sh("openssl version")) GTEST_SKIP() << "openssl is not installed";
    Scratch s;
    const Keypair alice = Keypair::generate(), mallory = Keypair::generate();
    auto own = quic::make_certificate(alice);
    ASSERT_TRUE(own) << own.error().message;
    Bytes resigned = own->cert_der;
    // The signature is the last field of an X.509 certificate, so this flip leaves the structure
    // and the identity extension intact.
    resigned.back() ^= 0x01;  // the certificate's own signature no longer verifies

    struct Case {
        const char* name;
        Bytes cert;
        std::optional<PeerId> peer;  // none: refused
        // A part of the expected error text, so that a certificate refused for some other cause
        // still fails the test. Empty where the certificate is accepted.
        const char* reason;
    };
    const Case cases[] = {
        {"made here", own->cert_der, alice.peer_id(), ""},
        {"made by openssl", openssl_certificate(s, "genuine", alice, alice, true), alice.peer_id(), ""},
        {"identity key signed by another key", openssl_certificate(s, "forged", alice, mallory, true), std::nullopt,
         "identity signature invalid"},
        {"without the extension", openssl_certificate(s, "plain", alice, alice, false), std::nullopt,
         "no identity extension"},
        {"broken certificate signature", resigned, std::nullopt, "not validly self-signed"},
        {"truncated", Bytes(own->cert_der.begin(), own->cert_der.begin() + 40), std::nullopt, "tls certificate"},
    };
    for (const auto& c : cases) {
        // An empty certificate means that an openssl step failed; without this stop it would look
        // like a certificate under test.
        ASSERT_FALSE(c.cert.empty()) << c.name;
        auto got = quic::verify_certificate(c.cert);
        if (c.peer) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, *c.peer) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_NE(got.error().message.find(c.reason), std::string::npos) << c.name << ": " << got.error().message;
        }
    }
}

TEST(QuicTransport, AnyChangedByteOfACertificateGetsItRefused) {
    // Every byte is under the certificate's own signature or part of it, or frames the two: a
    // change anywhere must be refused, and never crash the parser.
    const Keypair alice = Keypair::generate();
    auto own = quic::make_certificate(alice);
    ASSERT_TRUE(own) << own.error().message;
    // The untouched certificate must pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(quic::verify_certificate(own->cert_der));
    std::mt19937 rng(11);
    for (size_t at = 0; at < own->cert_der.size(); ++at) {
        Bytes changed = own->cert_der;
        // The mask is 1 to 255 and never 0, so the byte does change.
        changed[at] ^= uint8_t(1 + rng() % 255);
        auto got = quic::verify_certificate(changed);
        EXPECT_FALSE(got) << "byte " << at << " changed and still taken";
    }
    for (int i = 0; i < 500; ++i) {
        // The length runs from 0 to one less than the full size, so the cut is a strict prefix and
        // may be empty.
        Bytes cut(own->cert_der.begin(), own->cert_der.begin() + long(rng() % own->cert_der.size()));
        EXPECT_FALSE(quic::verify_certificate(cut)) << "cut to " << cut.size();
    }
}

// ---- Planes over QUIC ----

config::Config quic_plane() {
    config::Config c = config::Config::defaults();
    c.genesis.fill(0x42);
    // QUIC is the only listen address, so nothing here can connect over TCP unnoticed. Port 0 lets
    // several nodes share one machine.
    c.listen = {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")};
    c.dandelion = false;
    return c;
}

TEST(QuicTransport, PlanesOnQuicAloneFindEachOtherAndGossip) {
    TestNode a(quic_plane());
    // The first node has to be running before the others are configured, since its port is known
    // only then.
    const Multiaddr at = a.addr();
    ASSERT_TRUE(at.has("quic-v1")) << at.to_string();
    auto cb = quic_plane();
    // b and c are told of a alone, so a second peer on either side can only have been found
    // through discovery.
    cb.bootnodes = {at};
    TestNode b(cb), c(cb);
    ASSERT_TRUE(a.wait_peers(2));
    // b and c learn of each other from a (identify and Kademlia over QUIC) and connect directly.
    ASSERT_TRUE(b.wait_peers(2)) << "b never reached c";
    ASSERT_TRUE(c.wait_peers(2)) << "c never reached b";
    std::this_thread::sleep_for(200ms);  // subscriptions cross

    const std::string tx = R"({"sender":"kelv1q"})";
    ASSERT_TRUE(a.s.handle.publish_tx(Bytes(tx.begin(), tx.end())));
    for (TestNode* n : {&b, &c}) {
        // The transaction arrives as kind 0 and the block further down as kind 1, so each wait
        // passes over the other sort of gossip.
        auto got = n->wait_for<node::events::GossipReceived>([](const auto& g) { return g.kind == 0; });
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), tx);
        EXPECT_EQ(got->from, a.s.peer_id);
    }
    // Published by b and awaited at c, so gossip is also checked between the two nodes that were
    // never given each other's address.
    ASSERT_TRUE(b.s.handle.publish_block(7, Bytes{'h'}));
    auto blk = c.wait_for<node::events::GossipReceived>([](const auto& g) { return g.kind == 1; });
    ASSERT_TRUE(blk);
    EXPECT_EQ(blk->height, 7u);
}

}  // namespace
}  // namespace kelvarin_p2p
