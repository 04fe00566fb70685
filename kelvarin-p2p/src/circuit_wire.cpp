/*
 * Translates between the protobuf messages on relay and hole-punch streams and the JSON documents
 * exchanged with the swarm. on_stream_message answers what it can at once and passes the rest on,
 * naming the stream where a decision is needed; on_swarm_frame carries the decision back to that
 * stream, or opens a new one. The tag given when a stream is opened ties the reply to its request:
 * a start time for a hole punch, 0 for a reservation, a token for a connect. Circuits get their
 * bytes through parked pipes, which the documents name by id.
 */
#include "circuit_wire.hpp"

#include <chrono>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_p2p/protobuf.hpp"

namespace kelvarin_p2p::circuit {

using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

namespace {

uint64_t now_ms() {
    // A steady clock, so a change of the wall time cannot distort a round trip. The value is
    // useful only as a difference within this process.
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

Bytes text(const Json& j) {
    const std::string s = j.canonical();
    return Bytes(s.begin(), s.end());
}

int64_t int_of(const Json& doc, std::string_view key, int64_t fallback = 0) {
    const Json* v = doc.get(std::string(key));
    // A missing key and a value of another type both give the fallback, so callers cannot tell
    // either from a real 0.
    return v && v->is_int() ? *v->as_int() : fallback;
}

std::string str_of(const Json& doc, std::string_view key) {
    const Json* v = doc.get(std::string(key));
    return v && v->is_str() ? *v->as_str() : std::string();
}

std::vector<Multiaddr> addrs_of(const Json& doc) {
    std::vector<Multiaddr> out;
    // Entries that are not strings or do not parse are skipped, and a missing list gives an empty
    // result, so one bad address does not lose the others.
    if (const Json* l = doc.get("addrs"); l && l->is_list())
        for (const auto& a : *l->as_list())
            if (a.is_str())
                if (auto m = Multiaddr::parse(*a.as_str())) out.push_back(*m);
    return out;
}

Json addr_list(const std::vector<Multiaddr>& addrs) {
    List l;
    for (const auto& a : addrs) l.emplace_back(a.to_string());
    return Json(std::move(l));
}

Limit limit_of(const Json& doc) {
    return Limit{uint32_t(int_of(doc, "duration")), uint64_t(int_of(doc, "data"))};
}

// Answers leave the stream open: the asker closes it once read, and our side follows. Some peers
// drop data that arrives in the same frame as the close.
void status_reply(StreamHost& h, Kind kind, uint32_t id, uint64_t status) {
    Message m;
    m.type = kind == Kind::Hop ? HOP_STATUS : STOP_STATUS;
    m.status = status;
    h.write(id, pb::length_prefixed(encode(kind, m)), false);
}

}  // namespace

void on_stream_message(StreamHost& h, std::string_view protocol, uint32_t id, bool outbound, uint64_t tag,
                       ByteView message) {
    if (protocol == DCUTR) {
        auto punch = decode_punch(message);
        if (!punch) return h.reset(id);
        if (outbound) {
            // Their addresses came back: our SYNC goes out and we dial after half the round trip,
            // when their dial, started on our SYNC, is under way too.
            if (punch->first != PUNCH_CONNECT) return h.reset(id);
            // The tag is the time at which on_swarm_frame opened the stream. Opened at 1000 and
            // answered at 1080, the round trip is 80 ms and the dial is delayed by 40.
            const uint64_t rtt = now_ms() - tag;
            h.write(id, pb::length_prefixed(encode_punch(PUNCH_SYNC, {})), false);
            h.write(id, {}, true);
            h.to_swarm(DCUTR, text(Json(Object{{"type", Json("dial")},
                                               {"addrs", addr_list(punch->second)},
                                               {"delay_ms", Json(int64_t(rtt / 2))}})));
            return;
        }
        if (punch->first == PUNCH_CONNECT) {
            // The SYNC comes in a later call and its addresses are not read, so the whole CONNECT
            // is kept with the stream until then.
            h.keep_scratch(id, Bytes(message.begin(), message.end()));
            h.write(id, pb::length_prefixed(encode_punch(PUNCH_CONNECT, h.own_addrs())), false);
        } else if (punch->first == PUNCH_SYNC) {
            // Scratch that does not decode, as when it is empty, leads to no dial, though the
            // stream is still closed. Otherwise the delay is 0: the SYNC has already spent half a
            // round trip on its way, which is the time the other side waits.
            auto theirs = decode_punch(h.take_scratch(id));
            h.write(id, {}, true);
            if (theirs)
                h.to_swarm(DCUTR, text(Json(Object{{"type", Json("dial")},
                                                   {"addrs", addr_list(theirs->second)},
                                                   {"delay_ms", Json(int64_t(0))}})));
        }
        return;
    }
    // Whatever is neither DCUTR nor HOP is handled as Stop.
    const Kind kind = protocol == HOP ? Kind::Hop : Kind::Stop;
    auto m = decode(kind, message);
    if (!m) return status_reply(h, kind, id, MALFORMED_MESSAGE);
    if (kind == Kind::Hop && !outbound) {
        // A client asks us, the relay.
        if (m->type == HOP_RESERVE) {
            // Nothing is answered here. The swarm decides, and its "reserve_answer" must bring
            // back the same stream id for the reply to reach this client.
            h.to_swarm(HOP, text(Json(Object{
                                {"type", Json("reserve")}, {"stream", Json(int64_t(id))}, {"ip", Json(h.remote_ip())}})));
        } else if (m->type == HOP_CONNECT && m->peer) {
            h.to_swarm(HOP, text(Json(Object{{"type", Json("connect")},
                                             {"stream", Json(int64_t(id))},
                                             {"peer", Json(m->peer->to_string())},
                                             {"ip", Json(h.remote_ip())}})));
        } else {
            // A connect gets this far only when it names no peer, which makes it malformed; other
            // types are unexpected on a stream the client opened.
            status_reply(h, kind, id, m->type == HOP_CONNECT ? MALFORMED_MESSAGE : UNEXPECTED_MESSAGE);
        }
        return;
    }
    if (kind == Kind::Stop && !outbound) {
        // A relay brings us a circuit.
        if (m->type != STOP_CONNECT || !m->peer) return status_reply(h, kind, id, MALFORMED_MESSAGE);
        h.to_swarm(STOP, text(Json(Object{{"type", Json("incoming")},
                                          {"stream", Json(int64_t(id))},
                                          {"peer", Json(m->peer->to_string())}})));
        return;
    }
    // The answer to our reservation or connect.
    if (m->type != (kind == Kind::Hop ? HOP_STATUS : STOP_STATUS)) return h.reset(id);
    const uint64_t status = m->status.value_or(0);
    // Reservations are opened with tag 0, so a Hop connect needs a token other than 0, or its
    // answer would be reported as a reservation.
    if (kind == Kind::Hop && tag == 0) {
        Object out{{"type", Json("reserved")}, {"status", Json(int64_t(status))}};
        if (m->reservation) {
            // JSON integers are signed here, and without the cap an expiry above INT64_MAX would
            // turn negative.
            out.emplace("expire", Json(int64_t(std::min<uint64_t>(m->reservation->expire, INT64_MAX))));
            out.emplace("addrs", addr_list(m->reservation->addrs));
            out.emplace("voucher", Json(kelvarin_core::hex::encode(m->reservation->voucher)));
        }
        h.to_swarm(HOP, text(Json(std::move(out))));
        h.write(id, {}, true);
        return;
    }
    // The relay enforces its own limits; we keep none of our own on the circuit.
    if (status == OK) h.bind(id, nullptr, Limit{});
    else h.write(id, {}, true);
    h.to_swarm(protocol, text(Json(Object{{"type", Json("connected")},
                                          {"token", Json(int64_t(tag))},
                                          {"status", Json(int64_t(status))}})));
}

void on_swarm_frame(StreamHost& h, std::string_view protocol, ByteView body) {
    auto doc = Json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!doc || !doc->is_object()) return;
    const std::string type = str_of(*doc, "type");
    const uint32_t stream = uint32_t(int_of(*doc, "stream"));
    if (protocol == DCUTR) {
        // The current time goes in as the tag, from which the reply's handler works out the round
        // trip.
        if (type == "start")
            h.open(DCUTR, pb::length_prefixed(encode_punch(PUNCH_CONNECT, addrs_of(*doc))), now_ms(), nullptr);
        return;
    }
    const Kind kind = protocol == HOP ? Kind::Hop : Kind::Stop;
    if (type == "reserve") {
        Message m;
        m.type = HOP_RESERVE;
        h.open(HOP, pb::length_prefixed(encode(Kind::Hop, m)), 0, nullptr);
    } else if (type == "connect") {
        auto peer = PeerId::parse(str_of(*doc, "peer"));
        // Taken before the peer is checked, so that a document with a bad peer does not leave its
        // pipe parked; the reference is released on return.
        auto pipe = take_pipe(uint64_t(int_of(*doc, "pipe")));
        if (!peer || !pipe) return;
        Message m;
        m.type = kind == Kind::Hop ? HOP_CONNECT : STOP_CONNECT;
        m.peer = *peer;
        const Limit limit = limit_of(*doc);
        // Two zeros mean no limit, and the field is then left out of the message.
        if (limit.duration || limit.data) m.limit = limit;
        h.open(protocol, pb::length_prefixed(encode(kind, m)), uint64_t(int_of(*doc, "token")), std::move(pipe));
    } else if (type == "reserve_answer") {
        Message m;
        m.type = HOP_STATUS;
        m.status = uint64_t(int_of(*doc, "status"));
        // Only a granted reservation carries its expiry, addresses, voucher and limit; a refusal
        // is sent as the bare status.
        if (m.status == OK) {
            Reservation r;
            r.expire = uint64_t(int_of(*doc, "expire"));
            r.addrs = addrs_of(*doc);
            if (auto v = kelvarin_core::hex::decode(str_of(*doc, "voucher"))) r.voucher = std::move(*v);
            m.reservation = std::move(r);
            m.limit = limit_of(*doc);
        }
        h.write(stream, pb::length_prefixed(encode(Kind::Hop, m)), false);
    } else if (type == "connect_answer" || type == "accept") {
        const uint64_t status = uint64_t(int_of(*doc, "status"));
        auto pipe = take_pipe(uint64_t(int_of(*doc, "pipe")));
        // The pipe has left the map by now, so a refusal releases it too. An OK whose pipe id is
        // unknown or already taken goes out as CONNECTION_FAILED, while other statuses pass
        // through unchanged.
        if (status != OK || !pipe) return status_reply(h, kind, stream, status == OK ? CONNECTION_FAILED : status);
        Message m;
        m.type = kind == Kind::Hop ? HOP_STATUS : STOP_STATUS;
        m.status = OK;
        const Limit limit = limit_of(*doc);
        if (limit.duration || limit.data) m.limit = limit;
        // The answer is handed to bind together with the pipe instead of being written separately,
        // which leaves its order against the circuit's own bytes to bind.
        h.bind(stream, std::move(pipe), limit, pb::length_prefixed(encode(kind, m)));
    }
}

}  // namespace kelvarin_p2p::circuit
