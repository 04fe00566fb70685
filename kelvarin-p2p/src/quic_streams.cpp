// The stream side of a QUIC connection: the Yamux frames the connection logic writes become
// QUIC stream operations (a SYN opens a stream, data and FIN go onto it, a window update gives
// the peer more credit, RST resets it), and QUIC's stream events come back up as frames
// (acknowledged bytes return as send window). Everything here runs under the endpoint's mutex.
#include <ngtcp2/ngtcp2.h>

#include "quic_endpoint.hpp"

namespace kelvarin_p2p::quic::detail {

int Endpoint::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                                  void* user, void*) {
    auto* qc = static_cast<QConn*>(user);
    auto it = qc->streams.find(sid);
    if (it == qc->streams.end()) return 0;
    const uint32_t yid = it->second.yid;
    // Frames above hold at most one window each.
    for (size_t at = 0; at < len;) {
        const size_t n = std::min<size_t>(len - at, STREAM_WINDOW);
        const bool last = at + n == len;
        qc->up(Y_DATA, last && (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? Y_FIN : 0, yid, ByteView(data + at, n));
        at += n;
    }
    if (len == 0 && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) qc->up(Y_DATA, Y_FIN, yid);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second.fin_seen = true;
    return 0;
}

int Endpoint::on_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*) {
    auto* qc = static_cast<QConn*>(user);
    auto it = qc->streams.find(sid);
    if (it == qc->streams.end()) return 0;
    QStream& s = it->second;
    const uint64_t acked_to = offset + len;
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= acked_to && s.base + s.chunks.front().size() <= s.sent) {
        s.base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    // Acknowledged bytes are the send window the connection logic waits for.
    if (len > 0) qc->up(Y_WINDOW, 0, s.yid, {}, uint32_t(std::min<uint64_t>(len, UINT32_MAX)));
    return 0;
}

int Endpoint::on_stream_open(ngtcp2_conn*, int64_t sid, void* user) {
    auto* qc = static_cast<QConn*>(user);
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    QStream s;
    s.qid = sid;
    s.yid = yamux_id(sid);
    qc->by_yid[s.yid] = sid;
    qc->streams[sid] = std::move(s);
    qc->up(Y_WINDOW, Y_SYN, yamux_id(sid));
    return 0;
}

int Endpoint::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t code, void* user, void*) {
    auto* qc = static_cast<QConn*>(user);
    auto it = qc->streams.find(sid);
    if (it == qc->streams.end()) return 0;
    if (!it->second.fin_seen || ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && code != 0))
        qc->up(Y_WINDOW, Y_RST, it->second.yid);
    qc->by_yid.erase(it->second.yid);
    qc->streams.erase(it);
    // The peer may open one more stream for each of its own that ended.
    if (!ngtcp2_conn_is_local_stream(conn, sid)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
}

int Endpoint::on_stream_reset(ngtcp2_conn* conn, int64_t sid, uint64_t, uint64_t, void* user, void*) {
    auto* qc = static_cast<QConn*>(user);
    auto it = qc->streams.find(sid);
    if (it == qc->streams.end()) return 0;
    qc->up(Y_WINDOW, Y_RST, it->second.yid);
    it->second.write_shut = true;
    it->second.fin_seen = true;  // the reset was passed up already
    (void)ngtcp2_conn_shutdown_stream(conn, sid, 0);
    return 0;
}

int Endpoint::on_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
    // The peer reads no more; what it still sends is read on.
    auto* qc = static_cast<QConn*>(user);
    if (auto it = qc->streams.find(sid); it != qc->streams.end()) it->second.write_shut = true;
    return 0;
}

// Sends what the connection has: stream data of every stream with some, then acknowledgements
// and control frames. Stream data stays ours until acknowledged.
void Endpoint::flush(QConn& qc) {
    if (qc.dead || !qc.conn) return;
    for (auto& [id, s] : qc.streams) s.blocked = false;
    uint8_t buf[MAX_DATAGRAM];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (int packets = 0; packets < 4096; ++packets) {
        QStream* s = nullptr;
        for (auto& [id, st] : qc.streams)
            if (!st.blocked && !st.write_shut && (st.sent < st.queued || (st.fin_queued && !st.fin_sent))) {
                s = &st;
                break;
            }
        ngtcp2_vec vec[8];
        size_t nvec = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t sid = -1;
        if (s) {
            sid = s->qid;
            uint64_t off = s->base;
            for (auto& c : s->chunks) {
                const uint64_t end = off + c.size();
                if (end > s->sent && nvec < 8) {
                    const size_t skip = size_t(s->sent > off ? s->sent - off : 0);
                    vec[nvec].base = c.data() + skip;
                    vec[nvec].len = c.size() - skip;
                    ++nvec;
                }
                off = end;
            }
            bool all = true;
            uint64_t covered = s->sent;
            for (size_t i = 0; i < nvec; ++i) covered += vec[i].len;
            all = covered == s->queued;
            if (s->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_writev_stream(qc.conn, &ps.path, &pi, buf, sizeof buf, &accepted, flags, sid, vec, nvec,
                                           now_ns());
        if (s && accepted >= 0) {
            s->sent += uint64_t(accepted);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                      n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                s->blocked = true;
                if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->write_shut = true;
                continue;
            }
            qc.fail(std::string("quic: ") + ngtcp2_strerror(int(n)));
            return;
        }
        if (n == 0) return;
        send_to(qc, buf, size_t(n));
    }
}

// ---- Frames from the connection logic ----

void Endpoint::apply_frame(QConn& qc, uint8_t type, uint16_t flags, uint32_t yid, ByteView data, uint32_t length) {
    if (type == Y_GO_AWAY) {
        qc.closing = true;
        return;
    }
    if (type != Y_DATA && type != Y_WINDOW) return;  // pings: QUIC keeps its own liveness
    if (flags & Y_SYN) {
        int64_t sid = -1;
        if (ngtcp2_conn_open_bidi_stream(qc.conn, &sid, nullptr) != 0) {
            qc.up(Y_WINDOW, Y_RST, yid);  // the peer allows no more streams now
            return;
        }
        QStream s;
        s.qid = sid;
        s.yid = yid;
        qc.streams[sid] = std::move(s);
        qc.by_yid[yid] = sid;
        qc.up(Y_WINDOW, Y_ACK, yid);
    }
    auto m = qc.by_yid.find(yid);
    if (m == qc.by_yid.end()) return;
    auto it = qc.streams.find(m->second);
    if (it == qc.streams.end()) return;
    QStream& s = it->second;
    if (flags & Y_RST) {
        (void)ngtcp2_conn_shutdown_stream(qc.conn, s.qid, 0);
        s.write_shut = true;
        s.fin_seen = true;  // nothing more goes up for it
        return;
    }
    if (type == Y_DATA) {
        if (!data.empty() && !s.fin_queued && !s.write_shut) {
            s.chunks.emplace_back(data.begin(), data.end());
            s.queued += data.size();
        }
        if (flags & Y_FIN) s.fin_queued = true;
    } else if (length > 0) {
        // The connection logic took these bytes: the peer may send as many more.
        (void)ngtcp2_conn_extend_max_stream_offset(qc.conn, s.qid, length);
        ngtcp2_conn_extend_max_offset(qc.conn, length);
    }
}

Result<void> Endpoint::write_frames(QConn& qc, ByteView frames) {
    std::lock_guard lk(mu_);
    if (qc.dead || qc.closing) return err(qc.error.empty() ? std::string("quic: connection closed") : "quic: " + qc.error);
    qc.partial.insert(qc.partial.end(), frames.begin(), frames.end());
    size_t at = 0;
    while (qc.partial.size() - at >= 12) {
        const uint8_t* h = qc.partial.data() + at;
        const uint8_t type = h[1];
        const uint16_t flags = uint16_t((h[2] << 8) | h[3]);
        const uint32_t yid = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
        const uint32_t length = (uint32_t(h[8]) << 24) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 8) | h[11];
        const size_t body = type == Y_DATA ? length : 0;
        if (qc.partial.size() - at - 12 < body) break;
        apply_frame(qc, type, flags, yid, ByteView(h + 12, body), length);
        at += 12 + body;
    }
    qc.partial.erase(qc.partial.begin(), qc.partial.begin() + long(at));
    flush(qc);
    return {};
}

}  // namespace kelvarin_p2p::quic::detail
