#include "kelvarin_p2p/swarm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <openssl/sha.h>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/libp2p_conn.hpp"
#include "kelvarin_p2p/protobuf.hpp"
#include "kelvarin_p2p/quic.hpp"

namespace kelvarin_p2p::swarm {

using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

// A peer that does not read gets its connection closed rather than growing our memory.
constexpr size_t MAX_QUEUED_BYTES = 64 * 1024 * 1024;
// Beyond this much waiting for a peer, messages we forward to it are dropped and it counts as slow.
constexpr size_t SLOW_PEER_QUEUED_BYTES = 16 * 1024 * 1024;
constexpr std::string_view GOSSIP_SIGN_PREFIX = "libp2p-pubsub:";
constexpr size_t MAX_KAD_PEERS = 20;
// How often connections are checked for a due or overdue ping.
constexpr std::chrono::seconds PING_CHECK{1};
// Bounds of the record store other peers can fill.
constexpr size_t MAX_RECORDS = 1024, MAX_RECORD_BYTES = 64 * 1024;
constexpr uint8_t GOSSIP_SUBSCRIPTIONS = 1, GOSSIP_MESSAGE = 2, GOSSIP_CONTROL = 3;
constexpr uint8_t STEM_REQ = 0, STEM_RESP = 1;

struct Conn {
    uint64_t id = 0;
    bool outbound = false;
    Multiaddr remote_addr;
    std::unique_ptr<transport::Link> sc;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> outq;
    size_t queued = 0;
    bool closing = false;

    const PeerId& peer() const { return sc->remote(); }
    void enqueue(Bytes frame) {
        std::lock_guard lk(mu);
        if (closing) return;
        if (queued + frame.size() > MAX_QUEUED_BYTES) {
            closing = true;
            sc->shutdown();
        } else {
            queued += frame.size();
            outq.push_back(std::move(frame));
        }
        cv.notify_one();
    }
    size_t queued_bytes() {
        std::lock_guard lk(mu);
        return queued;
    }
    void close() {
        std::lock_guard lk(mu);
        closing = true;
        sc->shutdown();
        cv.notify_one();
    }
};

struct Listener {
    uint64_t id = 0;
    int fd = -1;
    std::vector<Multiaddr> addrs;
    std::atomic<bool> closed{false};
    std::shared_ptr<quic::Listener> quic;  // a UDP listener instead of the socket
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// The threads of one swarm (accept, dial, handshake, read, write). The swarm's end waits for
// them, so none is still inside the crypto library when its owner, or the process, goes away.
struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;

    void start(std::function<void()> work, const std::shared_ptr<Workers>& self) {
        {
            std::lock_guard lk(mu);
            ++running;
        }
        std::thread([self, work = std::move(work)]() mutable {
            {
                auto w = std::move(work);  // captures end before the count drops
                w();
            }
            std::lock_guard lk(self->mu);
            if (--self->running == 0) self->cv.notify_all();
        }).detach();
    }
    // False when threads were still running at the deadline.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(mu);
        return cv.wait_until(lk, deadline, [&] { return running == 0; });
    }
};

namespace {

std::atomic<uint64_t> g_next_conn{1};

// ---- Byte writing and reading ----
struct Writer {
    Bytes out;
    void u8(uint8_t v) { out.push_back(v); }
    void u64(uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    }
    void bytes16(ByteView b) {
        out.push_back(uint8_t(b.size() >> 8));
        out.push_back(uint8_t(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    void bytes32(ByteView b) {
        for (int i = 3; i >= 0; --i) out.push_back(uint8_t(b.size() >> (8 * i)));
        out.insert(out.end(), b.begin(), b.end());
    }
};

struct Reader {
    ByteView in;
    size_t pos = 0;
    bool ok = true;
    bool need(size_t n) {
        if (!ok || in.size() - pos < n) ok = false;
        return ok;
    }
    uint8_t u8() { return need(1) ? in[pos++] : 0; }
    uint64_t u64() {
        if (!need(8)) return 0;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | in[pos++];
        return v;
    }
    Bytes take(size_t n) {
        if (!need(n)) return {};
        Bytes b(in.begin() + long(pos), in.begin() + long(pos + n));
        pos += n;
        return b;
    }
    Bytes bytes16() {
        if (!need(2)) return {};
        size_t n = (size_t(in[pos]) << 8) | in[pos + 1];
        pos += 2;
        return take(n);
    }
    Bytes bytes32() {
        if (!need(4)) return {};
        size_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | in[pos++];
        return take(n);
    }
    bool done() const { return ok && pos == in.size(); }
};

// What a gossip author signs: the prefix and the message's author, data, 8-byte sequence number
// and topic in their protobuf form, as every gossipsub peer builds it.
Bytes gossip_signing_bytes(const std::string& topic, ByteView from, uint64_t seqno, ByteView data) {
    Bytes seq(8);
    for (int i = 0; i < 8; ++i) seq[size_t(i)] = uint8_t(seqno >> (8 * (7 - i)));
    pb::Writer w;
    w.out.assign(GOSSIP_SIGN_PREFIX.begin(), GOSSIP_SIGN_PREFIX.end());
    w.bytes_field(1, from);
    w.bytes_field(2, data);
    w.bytes_field(3, seq);
    w.string_field(4, topic);
    return std::move(w.out);
}

// The wire a swarm's connections speak, and whether they keep to relays.
struct LinkKind {
    Wire wire;
    bool relay_only;
};

// Runs the chosen wire's handshake on a connected socket.
Result<std::unique_ptr<transport::Link>> upgrade(LinkKind kind, int fd, const Keypair& kp, bool initiator,
                                                 const std::optional<PeerId>& expected,
                                                 std::chrono::milliseconds timeout) {
    if (kind.wire == Wire::Libp2p) return libp2p::upgrade(fd, kp, initiator, expected, timeout, kind.relay_only);
    auto sc = transport::handshake(fd, kp, initiator, expected, timeout);
    if (!sc) return std::unexpected(sc.error());
    return std::unique_ptr<transport::Link>(std::move(*sc));
}

std::string find_node_request() { return Json(Object{{"type", Json("find_node")}}).canonical(); }

// Author and 8-byte sequence number, the id gossipsub peers give a strictly signed message, in hex.
std::string message_id(ByteView from, uint64_t seqno) {
    Bytes id(from.begin(), from.end());
    for (int i = 7; i >= 0; --i) id.push_back(uint8_t(seqno >> (8 * i)));
    return kelvarin_core::hex::encode(id);
}

int connect_with_timeout(const TcpTarget& t, std::chrono::milliseconds timeout, std::string& error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    transport::socket_address(t.host, t.port, t.v6, ss, len);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, int(timeout.count()));
        if (rc == 0) {
            error = "connect timed out";
            ::close(fd);
            return -1;
        }
        int so = 0;
        socklen_t sl = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
        rc = so == 0 ? 0 : -1;
        errno = so;
    }
    if (rc != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void reader_loop(std::shared_ptr<Conn> c, Post post) {
    for (;;) {
        auto frame = c->sc->recv_frame();
        if (!frame) break;
        post(RawFrame{c->id, std::move(*frame)});
    }
    c->close();
    post(RawClosed{c->id});
}

void writer_loop(std::shared_ptr<Conn> c) {
    for (;;) {
        Bytes frame;
        {
            std::unique_lock lk(c->mu);
            c->cv.wait(lk, [&] { return c->closing || !c->outq.empty(); });
            if (c->closing) return;
            frame = std::move(c->outq.front());
            c->outq.pop_front();
            c->queued -= frame.size();
        }
        if (!c->sc->send_frame(frame)) {
            c->close();
            return;
        }
    }
}

std::shared_ptr<Conn> make_conn(std::unique_ptr<transport::Link> sc, bool outbound, Multiaddr addr) {
    auto c = std::make_shared<Conn>();
    c->id = g_next_conn++;
    c->outbound = outbound;
    c->remote_addr = std::move(addr);
    c->sc = std::move(sc);
    return c;
}

std::vector<std::string> interface_ipv4() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {"127.0.0.1"};
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        out.emplace_back(buf);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

Swarm::Swarm(Keypair keypair, behaviour::Behaviour behaviour, Post post,
             std::optional<privacy_light::RelayOnlyPolicy> policy, std::chrono::milliseconds dial_timeout, Wire wire)
    : wire_(wire),
      keypair_(std::move(keypair)),
      local_(keypair_.peer_id()),
      behaviour_(std::move(behaviour)),
      post_(std::move(post)),
      policy_(std::move(policy)),
      dial_timeout_(dial_timeout),
      pending_in_(std::make_shared<std::atomic<size_t>>(0)),
      workers_(std::make_shared<Workers>()),
      last_decay_(std::chrono::steady_clock::now()),
      last_heartbeat_(last_decay_),
      last_ping_check_(last_decay_) {
    std::array<uint8_t, 8> r{};
    random_bytes(r);
    next_seqno_ = 0;
    for (uint8_t b : r) next_seqno_ = (next_seqno_ << 8) | b;
    next_seqno_ >>= 1;  // room to count up
}

Swarm::~Swarm() {
    for (auto& [id, l] : listeners_) {
        l->closed = true;
        if (l->quic) l->quic->close();
        if (l->fd >= 0) ::shutdown(l->fd, SHUT_RDWR);
    }
    for (auto& [id, c] : conns_) {
        c->close();
        circuit::drop_parked(id);
    }
    // Closed sockets end the readers, writers and accept loops at once; a dial or handshake in
    // progress ends by its own timeout at the latest.
    (void)workers_->wait_until(std::chrono::steady_clock::now() + dial_timeout_ + std::chrono::seconds(1));
}

// ---- Transport ----

Result<void> Swarm::listen_on(const Multiaddr& addr) {
    if (policy_) {
        if (policy_->classify_listen(addr) != privacy_light::Decision::Allowed)
            return err(privacy_light::address_not_supported(addr));
        return listen_circuit(addr);
    }
    if (addr.has("p2p-circuit")) return listen_circuit(addr);
    if (auto q = quic::quic_target(addr); q && addr.parts().size() == 3 && wire_ == Wire::Libp2p) return listen_quic(*q);
    auto target = tcp_target(addr);
    if (!target || addr.parts().size() != 2) return err(privacy_light::address_not_supported(addr));
    int fd = ::socket(target->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    transport::socket_address(target->host, target->port, target->v6, ss, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        return err(e);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const uint16_t port = ntohs(target->v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    auto l = std::make_shared<Listener>();
    l->id = next_listener_++;
    l->fd = fd;
    std::vector<std::string> hosts{target->host};
    if (!target->v6 && target->host == "0.0.0.0") hosts = interface_ipv4();
    for (const auto& h : hosts) {
        auto a = Multiaddr::parse("/" + std::string(target->v6 ? "ip6" : "ip4") + "/" + h + "/tcp/" + std::to_string(port));
        if (a) {
            l->addrs.push_back(*a);
            emit(event::NewListenAddr{*a});
        }
    }
    listeners_[l->id] = l;
    push_identify();
    workers_->start([l, post = post_, kp = keypair_, pending = pending_in_, limit = behaviour_.limits.max_pending_incoming,
                 timeout = dial_timeout_, workers = workers_, wire = LinkKind{wire_, policy_.has_value()}] {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            int cfd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (cfd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                    if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                if (!l->closed) post(RawListenerClosed{l->id});
                return;
            }
            if (l->closed) {
                ::close(cfd);
                return;
            }
            if (pending->load() >= limit) {
                ::close(cfd);
                continue;
            }
            ++*pending;
            int one = 1;
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            workers->start([cfd, post, kp, pending, timeout, wire] {
                auto sc = upgrade(wire, cfd, kp, false, std::nullopt, timeout);
                --*pending;
                if (!sc) {
                    post(RawInboundFailed{});
                    return;
                }
                post(RawEstablished{make_conn(std::move(*sc), false, Multiaddr())});
            }, workers);
        }
    }, workers_);
    return {};
}

Result<void> Swarm::listen_quic(const quic::UdpTarget& at) {
    auto workers = workers_;
    auto q = quic::Listener::open(
        at, keypair_,
        [post = post_](std::unique_ptr<transport::Link> link) {
            post(RawEstablished{make_conn(std::move(link), false, Multiaddr())});
        },
        behaviour_.limits.max_pending_incoming, dial_timeout_,
        [workers](std::function<void()> f) { workers->start(std::move(f), workers); });
    if (!q) return std::unexpected(q.error());
    auto l = std::make_shared<Listener>();
    l->id = next_listener_++;
    l->quic = *q;
    const char* ip = at.v6 ? "ip6" : "ip4";
    std::vector<std::string> hosts{at.host};
    if (!at.v6 && at.host == "0.0.0.0") hosts = interface_ipv4();
    for (const auto& h : hosts)
        if (auto a = Multiaddr::parse("/" + std::string(ip) + "/" + h + "/udp/" + std::to_string((*q)->port()) + "/quic-v1")) {
            l->addrs.push_back(*a);
            emit(event::NewListenAddr{*a});
        }
    listeners_[l->id] = l;
    push_identify();
    return {};
}

Result<void> Swarm::dial(const Multiaddr& addr) {
    if (policy_ && policy_->classify_dial(addr) != privacy_light::Decision::Allowed)
        return err(privacy_light::address_not_supported(addr));
    if (addr.has("p2p-circuit")) return dial_circuit(addr);
    auto target = tcp_target(addr);
    auto udp = wire_ == Wire::Libp2p ? quic::quic_target(addr) : std::nullopt;
    if (!target && !udp) return err(privacy_light::address_not_supported(addr));
    auto expected = addr.trailing_peer();
    if (expected && *expected == local_) return err("dial to the local peer");
    if (pending_out_ >= behaviour_.limits.max_pending_outgoing) return err("pending outgoing connection limit reached");
    ++pending_out_;
    if (udp) {
        auto bind = udp->v6 ? quic_bind_.v6 : quic_bind_.v4;
        workers_->start([addr, t = *udp, expected, post = post_, kp = keypair_, timeout = dial_timeout_, workers = workers_,
                         bind] {
            auto link = quic::dial(t, kp, expected, timeout,
                                   [workers](std::function<void()> f) { workers->start(std::move(f), workers); }, bind);
            if (!link) {
                post(RawDialFailed{addr, link.error().message});
                return;
            }
            post(RawEstablished{make_conn(std::move(*link), true, addr)});
        }, workers_);
        return {};
    }
    workers_->start([addr, t = *target, expected, post = post_, kp = keypair_, timeout = dial_timeout_, wire = LinkKind{wire_, policy_.has_value()}] {
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        int fd = connect_with_timeout(t, timeout, error);
        if (fd < 0) {
            post(RawDialFailed{addr, error});
            return;
        }
        auto left = std::max(std::chrono::milliseconds(1),
                             timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start));
        auto sc = upgrade(wire, fd, kp, true, expected, left);
        if (!sc) {
            post(RawDialFailed{addr, sc.error().message});
            return;
        }
        post(RawEstablished{make_conn(std::move(*sc), true, addr)});
    }, workers_);
    return {};
}

Result<void> Swarm::dial_peer(const PeerId& peer) {
    auto it = table_.find(peer);
    if (it == table_.end()) return err("no addresses for peer " + peer.to_string());
    // TCP first, QUIC v1 where the wire speaks it; the old draft QUIC is not dialled.
    for (const bool udp : {false, true})
        for (const auto& a : it->second) {
            if (a.has("quic") || a.has("quic-v1") != udp || (udp && wire_ != Wire::Libp2p)) continue;
            if (policy_ && policy_->classify_dial(a.with(p2p_part(peer))) != privacy_light::Decision::Allowed) continue;
            return dial(a.with(p2p_part(peer)));
        }
    return err("no dialable address for peer " + peer.to_string());
}

void Swarm::disconnect_peer(const PeerId& peer) {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    for (uint64_t id : it->second)
        if (auto c = conns_.find(id); c != conns_.end()) c->second->close();
}

bool Swarm::is_connected(const PeerId& peer) const { return by_peer_.contains(peer); }

std::vector<Multiaddr> Swarm::listeners() const {
    std::vector<Multiaddr> out;
    for (const auto& [id, l] : listeners_)
        for (const auto& a : l->addrs) out.push_back(a);
    for (const auto& r : reservations_) out.push_back(r);
    return out;
}

void Swarm::add_external_address(const Multiaddr& addr) {
    if (std::find(external_.begin(), external_.end(), addr) == external_.end()) {
        external_.push_back(addr);
        push_identify();
    }
}

const PeerId& Swarm::conn_peer(const std::shared_ptr<Conn>& c) { return c->peer(); }
uint64_t Swarm::conn_id(const std::shared_ptr<Conn>& c) { return c->id; }
bool Swarm::relayed(const std::shared_ptr<Conn>& c) { return c->remote_addr.has("p2p-circuit"); }
bool Swarm::relayed_inbound(const std::shared_ptr<Conn>& c) { return !c->outbound && c->remote_addr.has("p2p-circuit"); }

void Swarm::upgrade_pipe(std::shared_ptr<circuit::PipeEnd> end, bool initiator, const PeerId& expected,
                         const Multiaddr& addr) {
    const int fd = std::exchange(end->fd, -1);  // the upgraded connection owns it from here
    workers_->start([fd, initiator, expected, addr, post = post_, kp = keypair_, timeout = dial_timeout_,
                     wire = LinkKind{wire_, policy_.has_value()}] {
        auto sc = upgrade(wire, fd, kp, initiator, expected, timeout);
        if (!sc) {
            if (initiator) post(RawDialFailed{addr, sc.error().message});
            else post(RawInboundFailed{});
            return;
        }
        post(RawEstablished{make_conn(std::move(*sc), initiator, addr)});
    }, workers_);
}

std::shared_ptr<Conn> Swarm::conn_for(const PeerId& peer) const {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end() || it->second.empty()) return nullptr;
    auto c = conns_.find(it->second.front());
    return c == conns_.end() ? nullptr : c->second;
}

void Swarm::send_frame(const std::shared_ptr<Conn>& c, std::string_view protocol, ByteView body) {
    Bytes frame;
    frame.reserve(1 + protocol.size() + body.size());
    frame.push_back(uint8_t(protocol.size()));
    frame.insert(frame.end(), protocol.begin(), protocol.end());
    frame.insert(frame.end(), body.begin(), body.end());
    c->enqueue(std::move(frame));
}

std::vector<Multiaddr> Swarm::advertised_addrs() const {
    auto out = listeners();
    for (const auto& e : external_)
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    return out;
}

void Swarm::greet(const std::shared_ptr<Conn>& c) {
    Writer subs;
    subs.u8(GOSSIP_SUBSCRIPTIONS);
    for (const auto& t : behaviour_.topics) {
        subs.u8(1);
        subs.bytes16(as_bytes(t));
    }
    send_frame(c, behaviour::GOSSIP_PROTOCOL, subs.out);
    send_frame(c, behaviour::IDENTIFY_PROTOCOL, as_bytes(identify_text()));
}

std::string Swarm::identify_text() const {
    List addrs;
    for (const auto& a : advertised_addrs()) addrs.emplace_back(a.to_string());
    Object id{{"protocol_version", Json(behaviour_.identify_version)},
              {"agent_version", Json(behaviour::AGENT_VERSION)},
              {"public_key", Json(kelvarin_core::hex::encode(keypair_.public_protobuf()))},
              {"listen_addrs", Json(std::move(addrs))}};
    return Json(std::move(id)).canonical();
}

// Connected peers hear of our new addresses at once (an identify push on libp2p's wire).
void Swarm::push_identify() {
    const std::string text = identify_text();
    for (const auto& [peer, ids] : by_peer_)
        if (auto c = conn_for(peer)) send_frame(c, behaviour::IDENTIFY_PROTOCOL, as_bytes(text));
}

// ---- Gossip ----

double Swarm::peer_score(const PeerId& peer) const {
    const auto& params = behaviour_.score;
    double s = 0;
    if (auto a = app_score_.find(peer); a != app_score_.end()) s += params.app_specific_weight * a->second;
    if (auto p = penalty_.find(peer); p != penalty_.end() && p->second > params.behaviour_penalty_threshold) {
        const double excess = p->second - params.behaviour_penalty_threshold;
        s += params.behaviour_penalty_weight * excess * excess;
    }
    // Many identities from one address are likely one operator: each of them pays for the
    // surplus over the threshold, squared.
    if (const std::string ip = peer_ip(peer); !ip.empty()) {
        size_t sharing = 0;
        for (const auto& [other, ids] : by_peer_) sharing += peer_ip(other) == ip ? 1 : 0;
        const double surplus = double(sharing) - params.ip_colocation_factor_threshold;
        if (surplus > 0) s += params.ip_colocation_factor_weight * surplus * surplus;
    }
    if (auto p = slow_.find(peer); p != slow_.end() && p->second > params.slow_peer_threshold) {
        const double excess = p->second - params.slow_peer_threshold;
        s += params.slow_peer_weight * excess * excess;
    }
    return s;
}

bool Swarm::is_outbound(const PeerId& peer) const {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return false;
    for (uint64_t id : it->second)
        if (auto c = conns_.find(id); c != conns_.end() && c->second->outbound) return true;
    return false;
}

std::string Swarm::peer_ip(const PeerId& peer) const {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end() || it->second.empty()) return {};
    auto c = conns_.find(it->second.front());
    return c == conns_.end() ? std::string() : c->second->sc->remote_ip();
}

void Swarm::set_application_score(const PeerId& peer, double score) { app_score_[peer] = score; }

Result<std::string> Swarm::publish(const std::string& topic, ByteView data) {
    const uint64_t seqno = next_seqno_++;
    const Bytes from = local_.bytes();
    auto sig = keypair_.sign(gossip_signing_bytes(topic, from, seqno, data));
    if (!sig) return err("SigningError: " + sig.error().message);
    Writer w;
    w.u8(GOSSIP_MESSAGE);
    w.bytes16(as_bytes(topic));
    w.bytes16(from);
    w.u64(seqno);
    w.bytes32(data);
    w.bytes16(keypair_.public_protobuf());
    w.bytes16(*sig);
    if (w.out.size() > behaviour_.gossip.max_transmit_size) return err("MessageTooLarge");
    std::vector<std::shared_ptr<Conn>> targets;
    for (const auto& [peer, topics] : peer_topics_) {
        if (!topics.contains(topic) || peer_score(peer) < behaviour_.thresholds.publish_threshold) continue;
        if (auto c = conn_for(peer)) targets.push_back(c);
    }
    if (targets.empty()) return err("InsufficientPeers");
    const std::string id = message_id(from, seqno);
    seen_[id] = std::chrono::steady_clock::now();
    for (const auto& c : targets) send_frame(c, behaviour::GOSSIP_PROTOCOL, w.out);
    remember(id, topic, w.out);
    return id;
}

void Swarm::report_validation(const std::string& /*message_id*/, const PeerId& /*source*/, Acceptance /*outcome*/) {
    // Messages are forwarded on arrival; without per-topic scoring an outcome changes no score.
}

void Swarm::on_gossip(const std::shared_ptr<Conn>& c, ByteView body) {
    const PeerId& from_peer = c->peer();
    if (peer_score(from_peer) < behaviour_.thresholds.graylist_threshold) return;
    Reader r{body};
    const uint8_t type = r.u8();
    if (type == GOSSIP_SUBSCRIPTIONS) {
        auto& topics = peer_topics_[from_peer];
        while (r.ok && r.pos < body.size()) {
            const bool sub = r.u8() != 0;
            Bytes t = r.bytes16();
            if (!r.ok) break;
            const std::string topic(as_text(t));
            if (sub) {
                topics.insert(topic);
                // A new topic peer joins our mesh at once while it has room, so the first
                // messages do not wait for a heartbeat.
                const bool ours = std::find(behaviour_.topics.begin(), behaviour_.topics.end(), topic) != behaviour_.topics.end();
                if (ours && mesh_[topic].size() < behaviour_.gossip.mesh_n && peer_score(from_peer) >= 0 &&
                    !backing_off(from_peer, topic, std::chrono::steady_clock::now()))
                    graft(from_peer, topic);
            } else {
                topics.erase(topic);
                if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(from_peer);
            }
        }
        return;
    }
    if (type == GOSSIP_CONTROL) {
        on_control(c, body.subspan(1));
        return;
    }
    if (type != GOSSIP_MESSAGE) return;
    if (body.size() > behaviour_.gossip.max_transmit_size) return;
    Bytes topic = r.bytes16(), from = r.bytes16();
    const uint64_t seqno = r.u64();
    Bytes data = r.bytes32(), key = r.bytes16(), sig = r.bytes16();
    if (!r.done()) {
        penalty_[from_peer] += 1;
        return;
    }
    const std::string topic_text(as_text(topic));
    if (std::find(behaviour_.topics.begin(), behaviour_.topics.end(), topic_text) == behaviour_.topics.end()) return;
    // Strict validation: author, sequence number, key and signature are all required and checked.
    auto author = PeerId::from_bytes(from);
    auto raw_key = decode_protobuf_public_key(key);
    if (!author || !raw_key || PeerId::from_public_key(key) != *author ||
        !verify_ed25519(*raw_key, gossip_signing_bytes(topic_text, from, seqno, data), sig)) {
        penalty_[from_peer] += 1;
        return;
    }
    const std::string id = message_id(from, seqno);
    if (seen_.contains(id)) return;
    seen_[id] = std::chrono::steady_clock::now();
    if (*author == local_) return;
    remember(id, topic_text, Bytes(body.begin(), body.end()));
    // Forwarded at once to the topic's mesh, before the application's verdict.
    for (const auto& peer : mesh_[topic_text]) {
        if (peer == from_peer || peer == *author) continue;
        if (peer_score(peer) < behaviour_.thresholds.gossip_threshold) continue;
        auto target = conn_for(peer);
        if (!target) continue;
        if (target->queued_bytes() > SLOW_PEER_QUEUED_BYTES) {
            slow_this_beat_.insert(peer);
            continue;
        }
        send_frame(target, behaviour::GOSSIP_PROTOCOL, body);
    }
    emit(event::Gossip{from_peer, id, GossipMessage{*author, std::move(data), seqno, topic_text}});
}

// ---- Peer table ----

void Swarm::kad_add_address(const PeerId& peer, const Multiaddr& addr) {
    if (peer == local_) return;
    auto [it, is_new] = table_.try_emplace(peer);
    auto& list = it->second;
    if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);
    emit(event::RoutingUpdated{peer, list, is_new});
}

std::vector<Multiaddr> Swarm::known_addresses(const PeerId& peer) const {
    auto it = table_.find(peer);
    return it == table_.end() ? std::vector<Multiaddr>{} : it->second;
}

Result<void> Swarm::kad_bootstrap() {
    if (table_.empty()) return err("NoKnownPeers");
    // Asked before any connection is up, the query goes out with the first one.
    bootstrap_pending_ = by_peer_.empty();
    for (const auto& [peer, ids] : by_peer_)
        if (auto c = conn_for(peer)) send_frame(c, behaviour::KAD_PROTOCOL, as_bytes(find_node_request()));
    return {};
}

void Swarm::on_identify(const std::shared_ptr<Conn>& c, ByteView body) {
    auto doc = Json::parse(as_text(body));
    if (!doc || !doc->is_object()) return;
    const Json* key = doc->get("public_key");
    auto key_bytes = key && key->is_str() ? kelvarin_core::hex::decode(*key->as_str()) : std::nullopt;
    if (!key_bytes || PeerId::from_public_key(*key_bytes) != c->peer()) return;
    event::IdentifyReceived ev{c->peer(), {}, ""};
    if (const Json* v = doc->get("protocol_version"); v && v->is_str()) ev.protocol_version = *v->as_str();
    if (const Json* l = doc->get("listen_addrs"); l && l->is_list())
        for (const auto& a : *l->as_list())
            if (a.is_str())
                if (auto m = Multiaddr::parse(*a.as_str()); m && !m->has("p2p")) ev.listen_addrs.push_back(*m);
    emit(std::move(ev));
}

void Swarm::on_kad(const std::shared_ptr<Conn>& c, ByteView body) {
    auto doc = Json::parse(as_text(body));
    if (!doc || !doc->is_object()) return;
    const Json* type = doc->get("type");
    const Json* key = doc->get("key");
    if (type && *type == Json("put_value")) {
        // The in-memory record store: bounded in count and size; a full store keeps what it has
        // and still takes new values for keys it holds.
        const Json* record = doc->get("record");
        if (!key || !key->is_str() || !record || !record->is_str() || record->as_str()->size() > 2 * MAX_RECORD_BYTES)
            return;
        if (records_.size() >= MAX_RECORDS && !records_.contains(*key->as_str())) return;
        records_[*key->as_str()] = *record->as_str();
        return;
    }
    if (type && (*type == Json("find_node") || *type == Json("get_value"))) {
        // The known peers closest to the key in Kademlia's metric: XOR of the SHA-256 images.
        auto key_bytes = key && key->is_str() ? kelvarin_core::hex::decode(*key->as_str()) : std::nullopt;
        if (!key_bytes) key_bytes = c->peer().bytes();
        std::array<uint8_t, 32> target{};
        SHA256(key_bytes->data(), key_bytes->size(), target.data());
        std::vector<std::pair<std::array<uint8_t, 32>, const PeerId*>> ranked;
        for (const auto& [peer, addrs] : table_) {
            std::array<uint8_t, 32> d{};
            SHA256(peer.bytes().data(), peer.bytes().size(), d.data());
            for (size_t i = 0; i < d.size(); ++i) d[i] ^= target[i];
            ranked.emplace_back(d, &peer);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        List peers;
        for (const auto& [distance, peer_ptr] : ranked) {
            const PeerId& peer = *peer_ptr;
            const auto& addrs = table_.at(peer);
            if (peers.size() >= MAX_KAD_PEERS) break;
            if (peer == c->peer()) continue;
            List a;
            for (const auto& m : addrs) a.emplace_back(m.to_string());
            peers.emplace_back(Object{{"id", Json(peer.to_string())}, {"addrs", Json(std::move(a))}});
        }
        Object answer{{"type", Json(*type == Json("find_node") ? "nodes" : "value")}, {"peers", Json(std::move(peers))}};
        if (*type == Json("get_value") && key && key->is_str()) {
            answer.emplace("key", *key);
            if (auto r = records_.find(*key->as_str()); r != records_.end()) answer.emplace("record", Json(r->second));
        }
        send_frame(c, behaviour::KAD_PROTOCOL, as_bytes(Json(std::move(answer)).canonical()));
        return;
    }
    if (type && *type == Json("nodes")) {
        const Json* peers = doc->get("peers");
        if (!peers || !peers->is_list()) return;
        size_t n = 0;
        for (const auto& p : *peers->as_list()) {
            if (++n > MAX_KAD_PEERS) break;
            const Json* id = p.get("id");
            const Json* addrs = p.get("addrs");
            if (!id || !id->is_str() || !addrs || !addrs->is_list()) continue;
            auto peer = PeerId::parse(*id->as_str());
            if (!peer) continue;
            for (const auto& a : *addrs->as_list())
                if (a.is_str())
                    if (auto m = Multiaddr::parse(*a.as_str()); m && !m->has("p2p")) kad_add_address(*peer, *m);
        }
    }
}

// ---- Stem ----

uint64_t Swarm::send_stem_request(const PeerId& peer, ByteView request) {
    const uint64_t id = next_request_++;
    auto c = conn_for(peer);
    if (!c) {
        emit(event::StemOutboundFailure{peer, id, "DialFailure"});
        return id;
    }
    Writer w;
    w.u8(STEM_REQ);
    w.u64(id);
    w.out.insert(w.out.end(), request.begin(), request.end());
    send_frame(c, behaviour::STEM_PROTOCOL, w.out);
    stems_[id] = PendingStem{peer, c->id, std::chrono::steady_clock::now() + behaviour_.stem.request_timeout};
    return id;
}

void Swarm::send_stem_response(uint64_t conn_id, uint64_t request_id, uint8_t reply) {
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return;
    Writer w;
    w.u8(STEM_RESP);
    w.u64(request_id);
    w.u8(reply);
    send_frame(it->second, behaviour::STEM_PROTOCOL, w.out);
}

void Swarm::on_stem(const std::shared_ptr<Conn>& c, ByteView body) {
    Reader r{body};
    const uint8_t kind = r.u8();
    const uint64_t id = r.u64();
    if (!r.ok) return;
    Bytes rest(body.begin() + long(r.pos), body.end());
    if (kind == STEM_REQ) {
        emit(event::StemRequest{c->peer(), c->id, id, std::move(rest)});
    } else if (kind == STEM_RESP) {
        auto it = stems_.find(id);
        if (it == stems_.end() || it->second.peer != c->peer()) return;
        stems_.erase(it);
        emit(event::StemResponse{c->peer(), id, std::move(rest)});
    }
}

// ---- AutoNAT ----

namespace {
constexpr int AUTONAT_OK = 0, AUTONAT_DIAL_ERROR = 100, AUTONAT_DIAL_REFUSED = 101, AUTONAT_BAD_REQUEST = 200;
constexpr std::chrono::seconds AUTONAT_THROTTLE_PERIOD{1};
}  // namespace

void Swarm::answer_autonat(const std::shared_ptr<Conn>& c, int64_t stream, int status, std::string_view text,
                           const std::optional<Multiaddr>& addr) {
    Object out{{"type", Json("dial_response")},
               {"stream", Json(stream)},
               {"status", Json(int64_t(status))},
               {"text", Json(std::string(text))}};
    if (addr) out.emplace("addr", Json(addr->to_string()));
    send_frame(c, libp2p::AUTONAT, as_bytes(Json(std::move(out)).canonical()));
}

void Swarm::on_autonat(const std::shared_ptr<Conn>& c, ByteView body) {
    auto doc = Json::parse(as_text(body));
    if (doc && doc->is_object() && doc->get("type") && *doc->get("type") == Json("dial_response"))
        return on_autonat_answer(c, body);
    if (!doc || !doc->is_object() || !doc->get("type") || !(*doc->get("type") == Json("dial"))) return;
    const auto now = std::chrono::steady_clock::now();
    const auto& cfg = behaviour_.autonat;
    const Json* sid = doc->get("stream");
    const int64_t stream = sid && sid->is_int() ? *sid->as_int() : -1;
    auto expire = [&](std::deque<Instant>& q) {
        while (!q.empty() && now - q.front() >= AUTONAT_THROTTLE_PERIOD) q.pop_front();
    };
    expire(autonat_recent_);
    auto& mine = autonat_by_peer_[c->peer()];
    expire(mine);
    if (autonat_recent_.size() >= cfg.throttle_clients_global_max || mine.size() >= cfg.throttle_clients_peer_max)
        return answer_autonat(c, stream, AUTONAT_DIAL_REFUSED, "dial refused: too many requests", std::nullopt);
    const Json* peer = doc->get("peer");
    if (!peer || !peer->is_str() || *peer->as_str() != c->peer().to_string())
        return answer_autonat(c, stream, AUTONAT_BAD_REQUEST, "bad request: the peer must be the requester", std::nullopt);
    // A relay-only node dials nobody but its relays.
    if (policy_) return answer_autonat(c, stream, AUTONAT_DIAL_REFUSED, "dial refused: relay-only node", std::nullopt);
    // Only addresses on the host the request came from: nobody makes us dial a third party.
    const Json* observed = doc->get("observed");
    std::vector<std::pair<Multiaddr, TcpTarget>> targets;
    if (const Json* l = doc->get("addrs"); l && l->is_list() && observed && observed->is_str())
        for (const auto& a : *l->as_list()) {
            if (targets.size() >= cfg.max_peer_addresses) break;
            if (!a.is_str()) continue;
            auto m = Multiaddr::parse(*a.as_str());
            if (!m) continue;
            auto t = tcp_target(*m);
            if (auto q = wire_ == Wire::Libp2p ? quic::quic_target(*m) : std::nullopt; q && !t)
                t = TcpTarget{q->host, q->port, q->v6};  // dialled back over QUIC below
            if (t && t->host == *observed->as_str() && t->port != 0) targets.emplace_back(*m, *t);
        }
    if (targets.empty()) return answer_autonat(c, stream, AUTONAT_DIAL_REFUSED, "dial refused: no address to dial back", std::nullopt);
    autonat_recent_.push_back(now);
    mine.push_back(now);
    workers_->start([targets, id = c->id, stream, expected = c->peer(), post = post_, kp = keypair_, timeout = dial_timeout_,
                     wire = LinkKind{wire_, policy_.has_value()}, workers = workers_] {
        std::string error = "no address answered";
        for (const auto& [addr, t] : targets) {
            Result<std::unique_ptr<transport::Link>> link = err(error);
            if (addr.has("quic-v1")) {
                link = quic::dial(quic::UdpTarget{t.host, t.port, t.v6}, kp, expected, timeout,
                                  [workers](std::function<void()> f) { workers->start(std::move(f), workers); });
            } else {
                int fd = connect_with_timeout(t, timeout, error);
                if (fd < 0) continue;
                link = upgrade(wire, fd, kp, true, expected, timeout);
            }
            if (!link) {
                error = link.error().message;
                continue;
            }
            (*link)->shutdown();
            post(RawDialBack{id, stream, addr, ""});
            return;
        }
        post(RawDialBack{id, stream, std::nullopt, error});
    }, workers_);
}

// ---- Events ----

void Swarm::on_frame(const std::shared_ptr<Conn>& c, ByteView plaintext) {
    if (plaintext.empty() || plaintext.size() < 1 + size_t(plaintext[0])) return;
    const std::string_view protocol = as_text(plaintext.subspan(1, plaintext[0]));
    const ByteView body = plaintext.subspan(1 + plaintext[0]);
    if (protocol == behaviour::GOSSIP_PROTOCOL)
        on_gossip(c, body);
    else if (protocol == behaviour::IDENTIFY_PROTOCOL)
        on_identify(c, body);
    else if (protocol == behaviour::KAD_PROTOCOL)
        on_kad(c, body);
    else if (protocol == behaviour::STEM_PROTOCOL)
        on_stem(c, body);
    else if (protocol == libp2p::AUTONAT)
        on_autonat(c, body);
    else if (protocol == circuit::HOP || protocol == circuit::STOP || protocol == circuit::DCUTR)
        on_relay(c, protocol, body);
}

void Swarm::process(RawEvent raw) {
    if (auto* e = std::get_if<RawEstablished>(&raw)) {
        auto c = std::move(e->conn);
        if (c->outbound && pending_out_ > 0) --pending_out_;
        size_t in = 0, out = 0;
        for (const auto& [id, other] : conns_) (other->outbound ? out : in)++;
        auto& ids = by_peer_[c->peer()];
        const auto& lim = behaviour_.limits;
        if (ids.size() >= lim.max_established_per_peer || (c->outbound ? out >= lim.max_established_outgoing
                                                                         : in >= lim.max_established_incoming)) {
            if (ids.empty()) by_peer_.erase(c->peer());
            c->close();
            return;  // the connection never existed for the owner
        }
        ids.push_back(c->id);
        conns_[c->id] = c;
        workers_->start([c, post = post_] { reader_loop(c, post); }, workers_);
        workers_->start([c] { writer_loop(c); }, workers_);
        if (ids.size() == 1) greet(c);
        if (bootstrap_pending_) {
            bootstrap_pending_ = false;
            send_frame(c, behaviour::KAD_PROTOCOL, as_bytes(find_node_request()));
        }
        emit(event::ConnectionEstablished{c->peer(), c->id, ids.size()});
        relay_connected(c);
    } else if (auto* f = std::get_if<RawDialFailed>(&raw)) {
        if (pending_out_ > 0) --pending_out_;
        emit(event::DialFailure{f->addr, f->error});
    } else if (auto* fr = std::get_if<RawFrame>(&raw)) {
        auto it = conns_.find(fr->conn_id);
        if (it != conns_.end()) on_frame(it->second, fr->plaintext);
    } else if (auto* cl = std::get_if<RawClosed>(&raw)) {
        auto it = conns_.find(cl->conn_id);
        if (it == conns_.end()) return;
        const PeerId peer = it->second->peer();
        conns_.erase(it);
        circuit::drop_parked(cl->conn_id);  // pipe ends handed to it that it never took
        auto& ids = by_peer_[peer];
        std::erase(ids, cl->conn_id);
        const size_t left = ids.size();
        if (left == 0) {
            by_peer_.erase(peer);
            peer_topics_.erase(peer);
            for (auto& [topic, members] : mesh_) members.erase(peer);
        }
        for (auto s = stems_.begin(); s != stems_.end();) {
            if (s->second.conn_id == cl->conn_id) {
                emit(event::StemOutboundFailure{s->second.peer, s->first, "ConnectionClosed"});
                s = stems_.erase(s);
            } else {
                ++s;
            }
        }
        emit(event::ConnectionClosed{peer, cl->conn_id, left});
        relay_closed(peer, left);
    } else if (auto* db = std::get_if<RawDialBack>(&raw)) {
        auto it = conns_.find(db->conn_id);
        if (it == conns_.end()) return;
        if (db->reached)
            answer_autonat(it->second, db->stream, AUTONAT_OK, "OK", db->reached);
        else
            answer_autonat(it->second, db->stream, AUTONAT_DIAL_ERROR, "dial error: " + db->error, std::nullopt);
    } else if (auto* lc = std::get_if<RawListenerClosed>(&raw)) {
        auto it = listeners_.find(lc->listener_id);
        if (it == listeners_.end()) return;
        emit(event::ListenerClosed{it->second->addrs});
        listeners_.erase(it);
    }
}

void Swarm::tick(Instant now) {
    // Liveness: each connection is asked to ping its peer when due and to give up on a peer
    // whose answer is overdue; the wire below keeps the times.
    if (wire_ == Wire::Libp2p && now - last_ping_check_ >= PING_CHECK) {
        last_ping_check_ = now;
        Bytes body;
        for (auto v : {uint32_t(behaviour_.ping_interval.count()), uint32_t(behaviour_.ping_timeout.count())})
            for (int i = 3; i >= 0; --i) body.push_back(uint8_t(v >> (8 * i)));
        for (const auto& [id, c] : conns_) send_frame(c, libp2p::PING, body);
    }
    relay_tick(now);
    for (auto s = stems_.begin(); s != stems_.end();) {
        if (s->second.deadline <= now) {
            emit(event::StemOutboundFailure{s->second.peer, s->first, "Timeout"});
            s = stems_.erase(s);
        } else {
            ++s;
        }
    }
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > behaviour_.gossip.duplicate_cache_time; });
    // Configured below 100 ms, the heartbeat still runs at that pace.
    const auto beat = std::max<std::chrono::milliseconds>(behaviour_.gossip.heartbeat, std::chrono::milliseconds(100));
    if (now - last_heartbeat_ >= beat) {
        last_heartbeat_ = now;
        heartbeat(now);
    }
    while (now - last_decay_ >= behaviour_.score.decay_interval) {
        last_decay_ += behaviour_.score.decay_interval;
        for (auto& [peer, p] : penalty_) {
            p *= behaviour_.score.behaviour_penalty_decay;
            if (p < behaviour_.score.decay_to_zero) p = 0;
        }
        for (auto& [peer, p] : slow_) {
            p *= behaviour_.score.slow_peer_decay;
            if (p < behaviour_.score.decay_to_zero) p = 0;
        }
    }
}

std::optional<SwarmEvent> Swarm::next_event() {
    if (pending_.empty()) return std::nullopt;
    SwarmEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
}

}  // namespace kelvarin_p2p::swarm
