/*
 * Encodes and decodes the circuit relay messages, the signed reservation vouchers and the
 * hole-punch messages, and makes the local socket pairs that circuits run over. The decoders take
 * fields in whatever order they arrive, skip the ones they do not know and refuse malformed bytes.
 * Pipe ends are handed over by number: park_pipe stores an end under a fresh id, take_pipe gives
 * it out once, and drop_parked clears what is left under a holder, all on one map guarded by one
 * mutex.
 */
#include "kelvarin_p2p/circuit.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "kelvarin_p2p/protobuf.hpp"

namespace kelvarin_p2p::circuit {

namespace {

// Field numbers differ between the two messages: hop has the reservation at 3.
struct Fields {
    uint32_t peer, reservation, limit, status;
};
// A 0 means the message has no such field. Stop carries no reservation, so its limit and status
// sit one number lower than in Hop, and both encode and decode test for the 0 before they handle a
// reservation.
constexpr Fields fields(Kind k) { return k == Kind::Hop ? Fields{2, 3, 4, 5} : Fields{2, 0, 3, 4}; }

void put_addrs(pb::Writer& w, uint32_t field, const std::vector<Multiaddr>& addrs) {
    // An address that cannot be turned into bytes is left out without an error, so the list on the
    // wire may be shorter than the one given.
    for (const auto& a : addrs)
        if (auto b = a.to_bytes()) w.bytes_field(field, *b);
}

// What the voucher's signature covers: domain, payload type and payload, each length-prefixed.
Bytes signed_part(ByteView payload) {
    // The prefixes fix where each part ends, so bytes cannot shift from one part to the next under
    // the same signature. make_voucher and open_voucher both build their input here, and a change
    // breaks vouchers exchanged with peers that do not share it.
    Bytes out;
    pb::put_uvarint(out, VOUCHER_DOMAIN.size());
    out.insert(out.end(), VOUCHER_DOMAIN.begin(), VOUCHER_DOMAIN.end());
    pb::put_uvarint(out, sizeof VOUCHER_CODEC);
    out.insert(out.end(), std::begin(VOUCHER_CODEC), std::end(VOUCHER_CODEC));
    pb::put_uvarint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

Bytes encode(Kind kind, const Message& m) {
    const Fields f = fields(kind);
    pb::Writer w;
    w.varint_field(1, m.type);
    if (m.peer) {
        pb::Writer p;
        p.bytes_field(1, m.peer->bytes());
        put_addrs(p, 2, m.peer_addrs);
        w.bytes_field(f.peer, p.out);
    }
    // A reservation set on a Stop message is dropped silently, as that kind has no number to write
    // it under.
    if (m.reservation && f.reservation) {
        pb::Writer r;
        r.varint_field(1, m.reservation->expire);
        put_addrs(r, 2, m.reservation->addrs);
        if (!m.reservation->voucher.empty()) r.bytes_field(3, m.reservation->voucher);
        w.bytes_field(f.reservation, r.out);
    }
    if (m.limit) {
        pb::Writer l;
        if (m.limit->duration) l.varint_field(1, m.limit->duration);
        if (m.limit->data) l.varint_field(2, m.limit->data);
        w.bytes_field(f.limit, l.out);
    }
    if (m.status) w.varint_field(f.status, *m.status);
    return std::move(w.out);
}

std::optional<Message> decode(Kind kind, ByteView bytes) {
    const Fields f = fields(kind);
    Message m;
    // Records that field 1 was seen, because the value in m.type alone cannot tell a missing type
    // from one that was sent.
    bool typed = false;
    pb::Reader r{bytes};
    while (auto x = r.next()) {
        if (x->number == 1 && x->wire_type == 0) {
            m.type = x->varint;
            typed = true;
        } else if (x->number == f.status && x->wire_type == 0) {
            m.status = x->varint;
        } else if (x->number == f.peer && x->wire_type == 2) {
            // A repeated peer field does not start afresh: the last id wins and the addresses add
            // up, to 32 at most. A bad id refuses the whole message, while a bad address is only
            // skipped.
            pb::Reader p{x->bytes};
            while (auto y = p.next()) {
                if (y->wire_type != 2) continue;
                if (y->number == 1) {
                    auto id = PeerId::from_bytes(y->bytes);
                    if (!id) return std::nullopt;
                    m.peer = *id;
                } else if (y->number == 2 && m.peer_addrs.size() < 32) {
                    if (auto a = Multiaddr::from_bytes(y->bytes)) m.peer_addrs.push_back(*a);
                }
            }
            if (!p.ok || !m.peer) return std::nullopt;
        } else if (f.reservation && x->number == f.reservation && x->wire_type == 2) {
            Reservation res;
            pb::Reader p{x->bytes};
            while (auto y = p.next()) {
                if (y->number == 1 && y->wire_type == 0) res.expire = y->varint;
                if (y->number == 2 && y->wire_type == 2 && res.addrs.size() < 32)
                    if (auto a = Multiaddr::from_bytes(y->bytes)) res.addrs.push_back(*a);
                if (y->number == 3 && y->wire_type == 2) res.voucher.assign(y->bytes.begin(), y->bytes.end());
            }
            if (!p.ok) return std::nullopt;
            m.reservation = std::move(res);
        } else if (x->number == f.limit && x->wire_type == 2) {
            Limit l;
            pb::Reader p{x->bytes};
            while (auto y = p.next()) {
                // Capped before the narrowing, since a plain cast would wrap: 4294967296 would
                // become 0, but here it becomes 4294967295.
                if (y->number == 1 && y->wire_type == 0) l.duration = uint32_t(std::min<uint64_t>(y->varint, UINT32_MAX));
                if (y->number == 2 && y->wire_type == 0) l.data = y->varint;
            }
            if (!p.ok) return std::nullopt;
            m.limit = l;
        }
    }
    if (!r.ok || !typed) return std::nullopt;
    return m;
}

Result<Bytes> make_voucher(const Keypair& relay, const PeerId& peer, uint64_t expire) {
    pb::Writer v;
    v.bytes_field(1, relay.peer_id().bytes());
    v.bytes_field(2, peer.bytes());
    v.varint_field(3, expire);
    // The payload is signed and then stored byte for byte, so a reader checks the signature over
    // the bytes it received and need not encode the fields again.
    auto sig = relay.sign(signed_part(v.out));
    if (!sig) return std::unexpected(sig.error());
    pb::Writer env;
    env.bytes_field(1, relay.public_protobuf());
    env.bytes_field(2, ByteView(VOUCHER_CODEC, sizeof VOUCHER_CODEC));
    env.bytes_field(3, v.out);
    env.bytes_field(5, *sig);
    return std::move(env.out);
}

// Checks the payload type, then the signature, and reads the payload only after both hold. The
// expiry and the peer are returned without being compared with a clock or with the caller's own
// id, so those comparisons belong to the caller.
Result<Voucher> open_voucher(ByteView envelope) {
    // These are views into the envelope, so its bytes must outlive them. A field that never
    // arrives leaves its view empty, and an empty type fails the comparison below.
    ByteView key, type, payload, sig;
    pb::Reader r{envelope};
    while (auto f = r.next()) {
        if (f->wire_type != 2) continue;
        if (f->number == 1) key = f->bytes;
        if (f->number == 2) type = f->bytes;
        if (f->number == 3) payload = f->bytes;
        if (f->number == 5) sig = f->bytes;
    }
    if (!r.ok || !std::equal(type.begin(), type.end(), std::begin(VOUCHER_CODEC), std::end(VOUCHER_CODEC)))
        return err("voucher: not a reservation voucher");
    auto raw = decode_protobuf_public_key(key);
    if (!raw || !verify_ed25519(*raw, signed_part(payload), sig)) return err("voucher: bad signature");
    Voucher v;
    pb::Reader p{payload};
    while (auto f = p.next()) {
        if (f->number == 1 && f->wire_type == 2)
            if (auto id = PeerId::from_bytes(f->bytes)) v.relay = *id;
        if (f->number == 2 && f->wire_type == 2)
            if (auto id = PeerId::from_bytes(f->bytes)) v.peer = *id;
        if (f->number == 3 && f->wire_type == 0) v.expire = f->varint;
    }
    if (!p.ok || v.relay.empty() || v.peer.empty()) return err("voucher: malformed");
    // A valid signature shows only that the key's owner signed. This ties that key to the relay
    // named in the payload, so one peer cannot issue vouchers in another's name.
    if (v.relay != PeerId::from_public_key(key)) return err("voucher: signed by another peer than the relay");
    return v;
}

Bytes encode_punch(uint64_t type, const std::vector<Multiaddr>& addrs) {
    pb::Writer w;
    w.varint_field(1, type);
    put_addrs(w, 2, addrs);
    return std::move(w.out);
}

std::optional<std::pair<uint64_t, std::vector<Multiaddr>>> decode_punch(ByteView bytes) {
    std::pair<uint64_t, std::vector<Multiaddr>> out{0, {}};
    bool typed = false;
    pb::Reader r{bytes};
    while (auto f = r.next()) {
        if (f->number == 1 && f->wire_type == 0) {
            out.first = f->varint;
            typed = true;
        }
        // The size grows only when an address parses, so unreadable ones do not count towards the
        // 32.
        if (f->number == 2 && f->wire_type == 2 && out.second.size() < 32)
            if (auto a = Multiaddr::from_bytes(f->bytes)) out.second.push_back(*a);
    }
    if (!r.ok || !typed) return std::nullopt;
    return out;
}

PipeEnd::~PipeEnd() {
    // The object owns its descriptor, which closes with the last shared pointer to it. A negative
    // value means there is nothing to close.
    if (fd >= 0) ::close(fd);
}

Result<std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>>> make_pipe() {
    int fds[2];
    // Close-on-exec keeps a child program from inheriting an end and holding the circuit open
    // after both owners have let go.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return err(std::strerror(errno));
    return std::pair{std::make_shared<PipeEnd>(fds[0]), std::make_shared<PipeEnd>(fds[1])};
}

namespace {
struct Parked {
    std::shared_ptr<PipeEnd> end;
    uint64_t holder;
};
std::mutex g_parked_mu;
std::map<uint64_t, Parked> g_parked;
// Ids start at 1, so 0 never names a parked pipe. A swarm document without a "pipe" key reads as 0
// and therefore finds nothing in take_pipe.
uint64_t g_next_parked = 1;
}  // namespace

uint64_t park_pipe(std::shared_ptr<PipeEnd> end, uint64_t holder) {
    std::lock_guard lk(g_parked_mu);
    const uint64_t id = g_next_parked++;
    g_parked[id] = Parked{std::move(end), holder};
    return id;
}

std::shared_ptr<PipeEnd> take_pipe(uint64_t id) {
    std::lock_guard lk(g_parked_mu);
    auto it = g_parked.find(id);
    if (it == g_parked.end()) return nullptr;
    // The entry leaves the map as it is handed over, so a second call with the same id gets null
    // and two takers cannot share one end.
    auto end = std::move(it->second.end);
    g_parked.erase(it);
    return end;
}

void drop_parked(uint64_t holder) {
    std::vector<std::shared_ptr<PipeEnd>> dropped;  // closed outside the lock
    // Must stay declared after the vector: locals are destroyed in reverse order, so the mutex is
    // released first and the ends close afterwards.
    std::lock_guard lk(g_parked_mu);
    for (auto it = g_parked.begin(); it != g_parked.end();) {
        if (it->second.holder == holder) {
            dropped.push_back(std::move(it->second.end));
            it = g_parked.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kelvarin_p2p::circuit
