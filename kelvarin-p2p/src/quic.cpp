// QUIC endpoints: one UDP socket and one thread each, serving every connection on that socket
// (a listener's many, a dial's one). ngtcp2 runs the protocol and GnuTLS the TLS 1.3 handshake;
// all ngtcp2 and GnuTLS state of an endpoint sits behind the endpoint's mutex.
//
// Above each connection the libp2p connection logic runs unchanged on Yamux frames, which
// quic_streams.cpp turns into QUIC stream operations and back; Yamux itself never reaches the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kelvarin_p2p/libp2p_conn.hpp"
#include "kelvarin_p2p/quic.hpp"
#include "quic_endpoint.hpp"

namespace kelvarin_p2p::quic {
namespace detail {

// Last gate before a connection counts as usable: the protocol must be libp2p's and verify_peer
// must already have set verified. A failure return surfaces as an error from the ngtcp2 call that
// processed the packet, and the text left in qc->error is what the owner gets to see. Success
// wakes the wait in dial.
int Endpoint::on_handshake_completed(ngtcp2_conn*, void* user) {
    auto* qc = static_cast<QConn*>(user);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(qc->tls, &proto) != 0 || as_text(ByteView(proto.data, proto.size)) != ALPN) {
        qc->error = "tls: the peer does not speak libp2p";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!qc->verified) {
        qc->error = "tls: the peer presented no identity";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    qc->established = true;
    qc->cv.notify_all();
    return 0;
}

// Gives ngtcp2 another ID under which the peer may address this connection. It has to enter
// by_cid_ too, or on_datagram could not route packets that use it; the copy in qc->cids lets drop
// remove it again.
int Endpoint::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
    auto* qc = static_cast<QConn*>(user);
    cid->datalen = len;
    random_bytes(std::span<uint8_t>(cid->data, len));
    random_bytes(std::span<uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    Endpoint* ep = qc->ep;
    // The callback receives a raw pointer while by_cid_ holds shared ones, so the owner is looked
    // up here. This is why a connection joins conns_ before its first packet is processed.
    for (auto& c : ep->conns_)
        if (c.get() == qc) {
            ep->by_cid_[cid_key(*cid)] = c;
            qc->cids.push_back(cid_key(*cid));
        }
    return 0;
}

// The key stays behind in qc->cids; when drop later erases it from by_cid_, the erase simply finds
// nothing.
int Endpoint::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* qc = static_cast<QConn*>(user);
    qc->ep->by_cid_.erase(cid_key(*cid));
    return 0;
}

// Runs inside the handshake when the peer's certificate arrives; a refusal aborts it.
int verify_peer(gnutls_session_t s) {
    // The session pointer is the connection reference that setup stored, and its user_data leads
    // back to the QConn.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    auto* qc = static_cast<QConn*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    // The peer's identity sits inside a single self-signed certificate, so there is no chain to
    // accept.
    if (!certs || n != 1) {
        qc->error = "tls: the peer must present exactly one certificate";
        return -1;
    }
    auto id = verify_certificate(ByteView(certs[0].data, certs[0].size));
    if (!id) {
        qc->error = id.error().message;
        return -1;
    }
    // Set when a dialler asked for a particular peer. Connections accepted by a listener leave it
    // empty and take whatever identity the certificate proves.
    if (qc->expected && *qc->expected != *id) {
        qc->error = "tls: peer id mismatch: expected " + qc->expected->to_string() + ", got " + id->to_string();
        return -1;
    }
    qc->remote = *id;
    qc->verified = true;
    return 0;
}

Result<std::shared_ptr<Credentials>> make_credentials(const Keypair& local) {
    auto cert = make_certificate(local);
    if (!cert) return std::unexpected(cert.error());
    auto c = std::make_shared<Credentials>();
    if (gnutls_certificate_allocate_credentials(&c->cred) < 0) return err("tls: no memory");
    const gnutls_datum_t cd{cert->cert_der.data(), unsigned(cert->cert_der.size())};
    const gnutls_datum_t kd{cert->key_der.data(), unsigned(cert->key_der.size())};
    if (int rc = gnutls_certificate_set_x509_key_mem(c->cred, &cd, &kd, GNUTLS_X509_FMT_DER); rc < 0)
        return err(std::string("tls: ") + gnutls_strerror(rc));
    gnutls_certificate_set_verify_function(c->cred, &verify_peer);
    return c;
}

// ---- Connections ----

Result<void> Endpoint::setup(QConn& qc, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                             uint32_t version) {
    // The ngtcp2 connection is created first, then the TLS session, and the last lines tie each to
    // the other. When a step fails, whatever exists already stays in qc for its destructor to
    // free, so callers just drop the connection.
    ngtcp2_callbacks cb{};
    if (server_) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    // This and the callbacks below receive the QConn as their user pointer. They run inside ngtcp2
    // calls made with the endpoint's mutex held, so they touch shared state without locking and
    // must not lock it themselves.
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stop_sending;
    cb.handshake_completed = on_handshake_completed;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.handshake_timeout = ngtcp2_duration(handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = libp2p::MAX_STREAMS;
    // Yamux streams carry data both ways, so the peer gets no allowance for one-way streams.
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
    params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
    params.initial_max_data = CONN_WINDOW;
    params.max_idle_timeout = IDLE_TIMEOUT_S * NGTCP2_SECONDS;
    // Present on the server side alone. The client compares this value with the destination ID of
    // its first packet, and the handshake fails if they differ.
    if (odcid) params.original_dcid = *odcid;

    const ngtcp2_path path = path_of(qc);
    // Here dcid names the peer and scid names this side. The address of qc becomes the callbacks'
    // user pointer, so the object must stay where it is for as long as the connection exists.
    int rc = server_ ? ngtcp2_conn_server_new(&qc.conn, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, &qc)
                     : ngtcp2_conn_client_new(&qc.conn, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, &qc);
    if (rc != 0) return err(std::string("quic: ") + ngtcp2_strerror(rc));
    ngtcp2_conn_set_keep_alive_timeout(qc.conn, KEEP_ALIVE_S * NGTCP2_SECONDS);

    // QUIC leaves out TLS's EndOfEarlyData message, hence the extra flag.
    if (gnutls_init(&qc.tls, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) < 0)
        return err("tls: no session");
    if (gnutls_priority_set_direct(qc.tls, PRIORITY, nullptr) < 0) return err("tls: priorities refused");
    if ((server_ ? ngtcp2_crypto_gnutls_configure_server_session(qc.tls)
                 : ngtcp2_crypto_gnutls_configure_client_session(qc.tls)) != 0)
        return err("tls: quic setup failed");
    gnutls_credentials_set(qc.tls, GNUTLS_CRD_CERTIFICATE, creds_->cred);
    // A TLS client sends its certificate just when asked, and without one verify_peer would refuse
    // it.
    if (server_) gnutls_certificate_server_set_request(qc.tls, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())), unsigned(ALPN.size())};
    gnutls_alpn_set_protocols(qc.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // The ngtcp2 crypto helpers get from a TLS session to its connection through this reference.
    // It lives inside qc and so shares its lifetime.
    qc.ref.get_conn = get_conn;
    qc.ref.user_data = &qc;
    gnutls_session_set_ptr(qc.tls, &qc.ref);
    ngtcp2_conn_set_tls_native_handle(qc.conn, qc.tls);
    return {};
}

// Registers the connection under its own ID, sets it up and sends the first packet. dial calls
// this before starting the thread, because run on a client endpoint ends as soon as it finds
// conns_ empty.
Result<std::shared_ptr<QConn>> Endpoint::connect(const sockaddr_storage& to, socklen_t len,
                                                 const std::optional<PeerId>& expected) {
    auto qc = std::make_shared<QConn>();
    qc->ep = this;
    qc->remote_addr = to;
    qc->remote_len = len;
    qc->expected = expected;
    std::lock_guard lk(mu_);
    // A client does not yet know the server's ID, so it starts with a random dcid that the
    // server's reply replaces. The scid is the one replies will carry, so that is the one entered
    // in by_cid_.
    const ngtcp2_cid dcid = random_cid(), scid = random_cid();
    conns_.push_back(qc);
    by_cid_[cid_key(scid)] = qc;
    qc->cids.push_back(cid_key(scid));
    if (auto r = setup(*qc, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1); !r) {
        drop(qc);
        return std::unexpected(r.error());
    }
    flush(*qc);
    return qc;
}

// The result is ignored on purpose: to QUIC, a datagram the socket did not take is a lost packet,
// and its loss recovery handles those.
void Endpoint::send_to(const QConn& qc, const uint8_t* data, size_t len) {
    (void)::sendto(fd_, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&qc.remote_addr), qc.remote_len);
}

// Takes the connection out of routing and wakes its readers with an error; a QuicPath may still
// hold the object afterwards. Callers pass a shared_ptr of their own, not a reference into conns_,
// since the erase would shift that element while qc still refers to it.
void Endpoint::drop(const std::shared_ptr<QConn>& qc) {
    for (const auto& k : qc->cids) by_cid_.erase(k);
    qc->cids.clear();
    std::erase(conns_, qc);
    qc->fail(qc->error.empty() ? "connection closed" : qc->error);
}

void Endpoint::send_close(QConn& qc) {
    // In the closing or draining period a close was already sent or received, so there is no new
    // one to write.
    if (!qc.conn || ngtcp2_conn_is_in_closing_period(qc.conn) || ngtcp2_conn_is_in_draining_period(qc.conn)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    uint8_t buf[MAX_DATAGRAM];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(qc.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
    if (n > 0) send_to(qc, buf, size_t(n));
}

// Gives an empty string when the address is neither IPv4 nor IPv6.
std::string Endpoint::remote_ip(const QConn& qc) const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (qc.remote_addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&qc.remote_addr)->sin_addr, buf, sizeof buf);
    else if (qc.remote_addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&qc.remote_addr)->sin6_addr, buf, sizeof buf);
    return buf;
}

// ---- The endpoint's thread ----

void Endpoint::on_datagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
    // The caller holds the mutex. The packet goes to the connection its destination ID names, or
    // on a listener may start a new one.
    ngtcp2_version_cid vc{};
    // Short-header packets do not state how long their ID is, so the decoder has to be told. This
    // works because random_cid makes IDs of exactly CID_LEN bytes.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
    std::shared_ptr<QConn> qc;
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) qc = it->second;
    if (!qc) {
        // A dialling endpoint accepts no incoming connections, and a stopping listener takes no
        // more.
        if (!server_ || stopping_) return;
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        // Both limits are checked before the newcomer is added. With max_pending at 64, a first
        // packet gets in while 63 handshakes are open and is dropped without reply at 64. A client
        // that retransmits may find room later.
        size_t handshaking = 0;
        for (auto& c : conns_) handshaking += c->established ? 0 : 1;
        if (handshaking >= max_pending || conns_.size() >= MAX_CONNECTIONS) return;
        qc = std::make_shared<QConn>();
        qc->ep = this;
        qc->server = true;
        qc->remote_addr = from;
        qc->remote_len = from_len;
        const ngtcp2_cid scid = random_cid();
        conns_.push_back(qc);
        // Until the client has seen the server's chosen ID it keeps addressing the one it made up,
        // so both must lead to this connection.
        by_cid_[cid_key(hd.dcid)] = qc;
        by_cid_[cid_key(scid)] = qc;
        qc->cids = {cid_key(hd.dcid), cid_key(scid)};
        // The roles swap: the ID the client sent as its source becomes the destination here, and
        // the one it invented is passed as the original.
        if (auto r = setup(*qc, hd.scid, scid, &hd.dcid, hd.version); !r) {
            drop(qc);
            return;
        }
    }
    if (qc->dead) return;
    ngtcp2_path path = path_of(*qc);
    ngtcp2_pkt_info pi{};
    // The read below can complete the handshake through on_handshake_completed. Comparing before
    // and after queues the connection just for the datagram that did it.
    const bool was = qc->established;
    int rc = ngtcp2_conn_read_pkt(qc->conn, &path, &pi, data, len, now_ns());
    if (rc != 0) {
        // These three codes mean the connection is already ending or should go quietly, so no
        // close is sent. For other errors the peer gets one with a code derived from rc.
        if (rc != NGTCP2_ERR_DRAINING && rc != NGTCP2_ERR_DROP_CONN && rc != NGTCP2_ERR_CLOSING) {
            // A reason set by a callback, such as a peer ID mismatch, says more than ngtcp2's
            // general text and is kept.
            if (qc->error.empty()) qc->error = ngtcp2_strerror(rc);
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rc, nullptr, 0);
            uint8_t buf[MAX_DATAGRAM];
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            auto n = ngtcp2_conn_write_connection_close(qc->conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
            if (n > 0) send_to(*qc, buf, size_t(n));
        }
        drop(qc);
        return;
    }
    if (!was && qc->established && server_) ready_.push_back(qc);
    flush(*qc);
}

// Each round works out the nearest timer, sleeps until a packet, a wake or that timer, and then
// serves all connections under the mutex. Newly accepted links are handed out after it is
// released.
void Endpoint::run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        int timeout_ms = 1000;
        {
            std::lock_guard lk(mu_);
            // Stopping alone does not end the loop: one more pass is needed to send the closes and
            // empty conns_.
            if (stopping_ && conns_.empty()) break;
            if (!server_ && conns_.empty()) break;
            const ngtcp2_tstamp now = now_ns();
            for (auto& c : conns_) {
                if (!c->conn) continue;
                const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(c->conn);
                // Rounds up so that poll does not wake just short of the deadline: 2,500,000 ns
                // left gives 2 + 1 = 3 ms. A deadline already past gives 0, and the wait is capped
                // at one second.
                const int ms = e <= now ? 0 : int(std::min<uint64_t>((e - now) / 1000000 + 1, 1000));
                timeout_ms = std::min(timeout_ms, ms);
            }
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        (void)::poll(p, 2, timeout_ms);
        // Reading resets the eventfd's counter; otherwise it would stay readable and each later
        // poll would return at once.
        if (p[1].revents & POLLIN) {
            uint64_t v = 0;
            (void)!::read(efd_, &v, sizeof v);
        }
        std::vector<std::shared_ptr<QConn>> handed;
        {
            std::lock_guard lk(mu_);
            if (p[0].revents & POLLIN) {
                // The cap keeps a busy socket from starving timers and closes. Datagrams left over
                // keep the socket readable, so the next poll returns immediately.
                for (int i = 0; i < 256; ++i) {
                    sockaddr_storage from{};
                    socklen_t from_len = sizeof from;
                    auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                        &from_len);
                    if (n <= 0) break;
                    on_datagram(buf.data(), size_t(n), from, from_len);
                }
            }
            const ngtcp2_tstamp now = now_ns();
            // Iterates over a copy because drop erases from conns_.
            for (auto c : std::vector(conns_)) {
                if (stopping_) c->closing = true;
                if (c->closing || c->dead) {
                    if (!c->dead) send_close(*c);
                    drop(c);
                    continue;
                }
                // Due timers run before the flush, so packets they call for, such as
                // retransmissions, leave in this same round.
                if (ngtcp2_conn_get_expiry(c->conn) <= now) {
                    if (int rc = ngtcp2_conn_handle_expiry(c->conn, now); rc != 0) {
                        c->error = rc == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(rc);
                        drop(c);
                        continue;
                    }
                }
                // Runs without a new packet too, since a writer's wake may be the reason for this
                // round.
                flush(*c);
                if (c->dead) drop(c);
            }
            // A connection queued earlier in the round may have died since, so it is checked again
            // here.
            for (auto& c : ready_)
                if (!c->dead && !c->closing && !c->delivered) {
                    c->delivered = true;
                    handed.push_back(c);
                }
            ready_.clear();
        }
        // Must run without the mutex: destroying a QuicPath calls shutdown, which locks it, so an
        // owner that rejects the link at once would deadlock. The path's shared pointer also keeps
        // the endpoint alive while the link exists.
        for (auto& c : handed)
            if (on_link) on_link(libp2p::over_path(std::make_unique<QuicPath>(shared_from_this(), c), false, local_));
    }
}

// Returns -1 and fills error on failure; otherwise the caller owns the descriptor. Port 0 lets the
// kernel choose a free one.
int bound_udp_socket(bool v6, const std::string& host, uint16_t port, std::string& error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!transport::socket_address(host, port, v6, ss, len)) {
        error = "bad address " + host;
        return -1;
    }
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // The text is taken before close, which may overwrite errno.
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace detail

using namespace detail;

// ---- Public ----

Result<std::shared_ptr<Listener>> Listener::open(const UdpTarget& at, const Keypair& local, OnLink on_link,
                                                 size_t max_pending, std::chrono::milliseconds handshake_timeout,
                                                 const Spawn& spawn) {
    auto creds = make_credentials(local);
    if (!creds) return std::unexpected(creds.error());
    std::string error;
    int fd = bound_udp_socket(at.v6, at.host, at.port, error);
    if (fd < 0) return err(error);
    auto ep = std::make_shared<Endpoint>(fd, true, local, std::move(*creds));
    // These must be set before the thread is spawned, because run reads them and on_link is read
    // without the lock.
    ep->on_link = std::move(on_link);
    ep->max_pending = max_pending;
    ep->handshake_timeout = handshake_timeout;
    // Asks the socket for its real port, which matters when the caller requested port 0.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto l = std::make_shared<Listener>();
    // This closure and the thread's both own the endpoint, so its socket stays open until the
    // thread has ended and the listener is gone.
    l->stop_ = [ep] { ep->close(); };
    l->port_ = ntohs(at.v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    spawn([ep] { ep->run(); });
    return l;
}

Listener::~Listener() { close(); }

// Just sets the stop flag and wakes the thread, so it returns before the connections are closed.
// Links already handed out are closed too. A repeated call, as from the destructor, sets the same
// flag again.
void Listener::close() {
    if (stop_) stop_();
}

// Blocks until the handshake finishes, fails or times out. The connection gets an endpoint of its
// own, whose thread ends when the connection does.
Result<std::unique_ptr<transport::Link>> dial(const UdpTarget& to, const Keypair& local,
                                              const std::optional<PeerId>& expected, std::chrono::milliseconds timeout,
                                              const Spawn& spawn, const std::optional<std::string>& bind_ip) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!transport::socket_address(to.host, to.port, to.v6, ss, len)) return err("quic: bad address " + to.host);
    auto creds = make_credentials(local);
    if (!creds) return std::unexpected(creds.error());
    std::string error;
    int fd = bound_udp_socket(to.v6, bind_ip ? *bind_ip : std::string(to.v6 ? "::" : "0.0.0.0"), 0, error);
    if (fd < 0) return err(error);
    auto ep = std::make_shared<Endpoint>(fd, false, local, std::move(*creds));
    ep->handshake_timeout = timeout;
    auto qc = ep->connect(ss, len, expected);
    if (!qc) return std::unexpected(qc.error());
    spawn([ep] { ep->run(); });
    {
        std::unique_lock lk(ep->mu());
        // Waiting releases the mutex, which the endpoint's thread needs to carry out the
        // handshake.
        const bool done = (*qc)->cv.wait_for(lk, timeout, [&] { return (*qc)->established || (*qc)->dead; });
        // Not done means the timeout passed; done without established means the connection died.
        // Marking it closing and waking the thread makes run send a close if the connection is
        // still alive, drop it and exit.
        if (!done || !(*qc)->established) {
            std::string why = (*qc)->error.empty() ? std::string(done ? "connection closed" : "handshake timed out")
                                                   : (*qc)->error;
            (*qc)->closing = true;
            lk.unlock();
            ep->wake();
            return err("quic: " + why);
        }
    }
    // From here the path owns the connection, and destroying it starts the close.
    return libp2p::over_path(std::make_unique<QuicPath>(ep, *qc), true, local);
}

}  // namespace kelvarin_p2p::quic
