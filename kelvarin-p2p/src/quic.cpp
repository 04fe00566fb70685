// QUIC endpoints: one UDP socket and one thread each, serving every connection on that socket
// (a listener's many, a dial's one). ngtcp2 runs the protocol and GnuTLS the TLS 1.3 handshake;
// all ngtcp2 and GnuTLS state of an endpoint sits behind the endpoint's mutex.
//
// Above each connection the libp2p connection logic runs unchanged: it reads and writes Yamux
// frames, which this file turns into QUIC stream operations and back (a SYN opens a stream, data
// and FIN go onto it, a window update gives the peer more credit, RST resets it; acknowledged
// bytes come back as send window). Yamux itself never reaches the wire.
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

namespace kelvarin_p2p::quic {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr size_t CID_LEN = 18;
constexpr size_t MAX_DATAGRAM = 1500;
// Credit a peer starts with: per stream as Yamux's initial window, for the connection as much
// as the connection logic holds for all streams at most.
constexpr uint64_t STREAM_WINDOW = libp2p::YAMUX_WINDOW;
constexpr uint64_t CONN_WINDOW = libp2p::MAX_HELD_BYTES + libp2p::YAMUX_WINDOW;
constexpr uint64_t IDLE_TIMEOUT_S = 60, KEEP_ALIVE_S = 15;
// Connections one listener serves at once, handshaking or not.
constexpr size_t MAX_CONNECTIONS = 1024;

constexpr uint8_t Y_DATA = 0, Y_WINDOW = 1, Y_PING = 2, Y_GO_AWAY = 3;
constexpr uint16_t Y_SYN = 1, Y_ACK = 2, Y_FIN = 4, Y_RST = 8;

ngtcp2_tstamp now_ns() {
    return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

ngtcp2_cid random_cid() {
    ngtcp2_cid c{};
    c.datalen = CID_LEN;
    random_bytes(std::span<uint8_t>(c.data, CID_LEN));
    return c;
}

// A stream as both layers know it.
struct QStream {
    int64_t qid = 0;
    uint32_t yid = 0;
    std::deque<Bytes> chunks;  // queued bytes from `base` on, kept until acknowledged
    uint64_t base = 0;         // stream offset of chunks.front()
    uint64_t queued = 0;       // stream offset after the last queued byte
    uint64_t sent = 0;         // bytes handed to ngtcp2
    bool fin_queued = false, fin_sent = false;
    bool write_shut = false;   // the peer asked us to stop or the stream was reset
    bool blocked = false;      // flow control held it in this write round
    bool fin_seen = false;     // the peer's FIN was passed up
};

struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Credentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

class Endpoint;

struct QConn {
    Endpoint* ep = nullptr;
    bool server = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage remote_addr{};
    socklen_t remote_len = 0;
    std::optional<PeerId> expected;
    PeerId remote;
    bool verified = false;
    bool established = false;  // handshake done and the peer authenticated
    bool delivered = false;    // handed to its owner
    bool closing = false;      // the owner let go: send a close and drop it
    bool dead = false;         // gone: readers and writers fail
    std::string error;
    std::vector<std::string> cids;
    std::map<int64_t, QStream> streams;
    std::map<uint32_t, int64_t> by_yid;
    Bytes inbox;  // Yamux frames for the connection logic
    size_t inbox_pos = 0;
    Bytes partial;  // an incomplete frame written from above
    std::condition_variable cv;

    ~QConn() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
    }
    void up(uint8_t type, uint16_t flags, uint32_t yid, ByteView data = {}, uint32_t length = 0) {
        const uint32_t len = type == Y_DATA ? uint32_t(data.size()) : length;
        const uint8_t h[12] = {0,
                               type,
                               uint8_t(flags >> 8),
                               uint8_t(flags),
                               uint8_t(yid >> 24),
                               uint8_t(yid >> 16),
                               uint8_t(yid >> 8),
                               uint8_t(yid),
                               uint8_t(len >> 24),
                               uint8_t(len >> 16),
                               uint8_t(len >> 8),
                               uint8_t(len)};
        inbox.insert(inbox.end(), h, h + 12);
        inbox.insert(inbox.end(), data.begin(), data.end());
        cv.notify_all();
    }
    void fail(std::string why) {
        if (error.empty()) error = std::move(why);
        dead = true;
        cv.notify_all();
    }
};

// The peer's QUIC stream id as the Yamux id the connection logic expects: the dialler's streams
// odd, the listener's even.
uint32_t yamux_id(int64_t qid) {
    const uint64_t n = uint64_t(qid) >> 2;
    return (qid & 1) == 0 ? uint32_t(2 * n + 1) : uint32_t(2 * n + 2);
}

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(int fd, bool server, Keypair local, std::shared_ptr<Credentials> creds)
        : fd_(fd), server_(server), local_(std::move(local)), creds_(std::move(creds)) {
        efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        local_len_ = sizeof local_addr_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_addr_), &local_len_);
    }
    ~Endpoint() {
        ::close(fd_);
        if (efd_ >= 0) ::close(efd_);
    }

    OnLink on_link;
    size_t max_pending = 64;
    std::chrono::milliseconds handshake_timeout{10000};

    void wake() {
        const uint64_t one = 1;
        (void)!::write(efd_, &one, sizeof one);
    }
    void close() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        wake();
    }
    std::mutex& mu() { return mu_; }

    // Starts a client connection to `to`; runs under no lock.
    Result<std::shared_ptr<QConn>> connect(const sockaddr_storage& to, socklen_t len, const std::optional<PeerId>& expected);
    void run();

    // For the path object above a connection.
    Result<void> write_frames(QConn& qc, ByteView frames);
    std::string remote_ip(const QConn& qc) const;
    const Keypair& local() const { return local_; }

private:
    Result<void> setup(QConn& qc, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                       uint32_t version);
    void on_datagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len);
    void flush(QConn& qc);
    void send_close(QConn& qc);
    void drop(const std::shared_ptr<QConn>& qc);
    void send_to(const QConn& qc, const uint8_t* data, size_t len);
    ngtcp2_path path_of(QConn& qc) {
        ngtcp2_path p{};
        p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_);
        p.local.addrlen = local_len_;
        p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&qc.remote_addr);
        p.remote.addrlen = qc.remote_len;
        return p;
    }
    void apply_frame(QConn& qc, uint8_t type, uint16_t flags, uint32_t yid, ByteView data, uint32_t length);

    static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                                   void* user, void*);
    static int on_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*);
    static int on_stream_open(ngtcp2_conn*, int64_t sid, void* user);
    static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* user, void*);
    static int on_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*);
    static int on_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*);
    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
    static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(std::span<uint8_t>(dest, len)); }
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QConn*>(ref->user_data)->conn; }

    int fd_, efd_ = -1;
    bool server_;
    Keypair local_;
    std::shared_ptr<Credentials> creds_;
    sockaddr_storage local_addr_{};
    socklen_t local_len_ = 0;
    std::mutex mu_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<QConn>> conns_;
    std::map<std::string, std::shared_ptr<QConn>> by_cid_;
    std::vector<std::shared_ptr<QConn>> ready_;  // authenticated, to hand out after the lock

};

// The connection logic's view of one QUIC connection.
class QuicPath final : public libp2p::FramePath {
public:
    QuicPath(std::shared_ptr<Endpoint> ep, std::shared_ptr<QConn> qc) : ep_(std::move(ep)), qc_(std::move(qc)) {}
    ~QuicPath() override { shutdown(); }
    const PeerId& remote() const override { return qc_->remote; }
    std::string remote_ip() const override { return ep_->remote_ip(*qc_); }
    Result<void> write(ByteView frames) override {
        std::lock_guard wl(write_mu_);
        auto r = ep_->write_frames(*qc_, frames);
        ep_->wake();
        return r;
    }
    Result<void> read_exact(uint8_t* out, size_t n) override {
        std::unique_lock lk(ep_->mu());
        qc_->cv.wait(lk, [&] { return qc_->dead || qc_->closing || qc_->inbox.size() - qc_->inbox_pos >= n; });
        if (qc_->inbox.size() - qc_->inbox_pos < n)
            return err(qc_->error.empty() ? std::string("quic: connection closed") : "quic: " + qc_->error);
        std::memcpy(out, qc_->inbox.data() + qc_->inbox_pos, n);
        qc_->inbox_pos += n;
        if (qc_->inbox_pos == qc_->inbox.size()) {
            qc_->inbox.clear();
            qc_->inbox_pos = 0;
        } else if (qc_->inbox_pos > 64 * 1024) {
            qc_->inbox.erase(qc_->inbox.begin(), qc_->inbox.begin() + long(qc_->inbox_pos));
            qc_->inbox_pos = 0;
        }
        return {};
    }
    void shutdown() override {
        {
            std::lock_guard lk(ep_->mu());
            qc_->closing = true;
            qc_->cv.notify_all();
        }
        ep_->wake();
    }

private:
    std::shared_ptr<Endpoint> ep_;
    std::shared_ptr<QConn> qc_;
    std::mutex write_mu_;
};

// ---- Callbacks (all run on the endpoint's thread or a writer, under the endpoint's mutex) ----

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

int Endpoint::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
    auto* qc = static_cast<QConn*>(user);
    cid->datalen = len;
    random_bytes(std::span<uint8_t>(cid->data, len));
    random_bytes(std::span<uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    Endpoint* ep = qc->ep;
    for (auto& c : ep->conns_)
        if (c.get() == qc) {
            ep->by_cid_[cid_key(*cid)] = c;
            qc->cids.push_back(cid_key(*cid));
        }
    return 0;
}

int Endpoint::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* qc = static_cast<QConn*>(user);
    qc->ep->by_cid_.erase(cid_key(*cid));
    return 0;
}

// Runs inside the handshake when the peer's certificate arrives; a refusal aborts it.
int verify_peer(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    auto* qc = static_cast<QConn*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n != 1) {
        qc->error = "tls: the peer must present exactly one certificate";
        return -1;
    }
    auto id = verify_certificate(ByteView(certs[0].data, certs[0].size));
    if (!id) {
        qc->error = id.error().message;
        return -1;
    }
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
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
    params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
    params.initial_max_data = CONN_WINDOW;
    params.max_idle_timeout = IDLE_TIMEOUT_S * NGTCP2_SECONDS;
    if (odcid) params.original_dcid = *odcid;

    const ngtcp2_path path = path_of(qc);
    int rc = server_ ? ngtcp2_conn_server_new(&qc.conn, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, &qc)
                     : ngtcp2_conn_client_new(&qc.conn, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, &qc);
    if (rc != 0) return err(std::string("quic: ") + ngtcp2_strerror(rc));
    ngtcp2_conn_set_keep_alive_timeout(qc.conn, KEEP_ALIVE_S * NGTCP2_SECONDS);

    if (gnutls_init(&qc.tls, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) < 0)
        return err("tls: no session");
    if (gnutls_priority_set_direct(qc.tls, PRIORITY, nullptr) < 0) return err("tls: priorities refused");
    if ((server_ ? ngtcp2_crypto_gnutls_configure_server_session(qc.tls)
                 : ngtcp2_crypto_gnutls_configure_client_session(qc.tls)) != 0)
        return err("tls: quic setup failed");
    gnutls_credentials_set(qc.tls, GNUTLS_CRD_CERTIFICATE, creds_->cred);
    if (server_) gnutls_certificate_server_set_request(qc.tls, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())), unsigned(ALPN.size())};
    gnutls_alpn_set_protocols(qc.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    qc.ref.get_conn = get_conn;
    qc.ref.user_data = &qc;
    gnutls_session_set_ptr(qc.tls, &qc.ref);
    ngtcp2_conn_set_tls_native_handle(qc.conn, qc.tls);
    return {};
}

Result<std::shared_ptr<QConn>> Endpoint::connect(const sockaddr_storage& to, socklen_t len,
                                                 const std::optional<PeerId>& expected) {
    auto qc = std::make_shared<QConn>();
    qc->ep = this;
    qc->remote_addr = to;
    qc->remote_len = len;
    qc->expected = expected;
    std::lock_guard lk(mu_);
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

void Endpoint::send_to(const QConn& qc, const uint8_t* data, size_t len) {
    (void)::sendto(fd_, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&qc.remote_addr), qc.remote_len);
}

void Endpoint::drop(const std::shared_ptr<QConn>& qc) {
    for (const auto& k : qc->cids) by_cid_.erase(k);
    qc->cids.clear();
    std::erase(conns_, qc);
    qc->fail(qc->error.empty() ? "connection closed" : qc->error);
}

void Endpoint::send_close(QConn& qc) {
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

std::string Endpoint::remote_ip(const QConn& qc) const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (qc.remote_addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&qc.remote_addr)->sin_addr, buf, sizeof buf);
    else if (qc.remote_addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&qc.remote_addr)->sin6_addr, buf, sizeof buf);
    return buf;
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

// ---- The endpoint's thread ----

void Endpoint::on_datagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
    std::shared_ptr<QConn> qc;
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) qc = it->second;
    if (!qc) {
        if (!server_ || stopping_) return;
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, data, len) != 0) return;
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
        by_cid_[cid_key(hd.dcid)] = qc;
        by_cid_[cid_key(scid)] = qc;
        qc->cids = {cid_key(hd.dcid), cid_key(scid)};
        if (auto r = setup(*qc, hd.scid, scid, &hd.dcid, hd.version); !r) {
            drop(qc);
            return;
        }
    }
    if (qc->dead) return;
    ngtcp2_path path = path_of(*qc);
    ngtcp2_pkt_info pi{};
    const bool was = qc->established;
    int rc = ngtcp2_conn_read_pkt(qc->conn, &path, &pi, data, len, now_ns());
    if (rc != 0) {
        if (rc != NGTCP2_ERR_DRAINING && rc != NGTCP2_ERR_DROP_CONN && rc != NGTCP2_ERR_CLOSING) {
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

void Endpoint::run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        int timeout_ms = 1000;
        {
            std::lock_guard lk(mu_);
            if (stopping_ && conns_.empty()) break;
            if (!server_ && conns_.empty()) break;
            const ngtcp2_tstamp now = now_ns();
            for (auto& c : conns_) {
                if (!c->conn) continue;
                const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(c->conn);
                const int ms = e <= now ? 0 : int(std::min<uint64_t>((e - now) / 1000000 + 1, 1000));
                timeout_ms = std::min(timeout_ms, ms);
            }
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        (void)::poll(p, 2, timeout_ms);
        if (p[1].revents & POLLIN) {
            uint64_t v = 0;
            (void)!::read(efd_, &v, sizeof v);
        }
        std::vector<std::shared_ptr<QConn>> handed;
        {
            std::lock_guard lk(mu_);
            if (p[0].revents & POLLIN) {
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
            for (auto c : std::vector(conns_)) {
                if (stopping_) c->closing = true;
                if (c->closing || c->dead) {
                    if (!c->dead) send_close(*c);
                    drop(c);
                    continue;
                }
                if (ngtcp2_conn_get_expiry(c->conn) <= now) {
                    if (int rc = ngtcp2_conn_handle_expiry(c->conn, now); rc != 0) {
                        c->error = rc == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(rc);
                        drop(c);
                        continue;
                    }
                }
                flush(*c);
                if (c->dead) drop(c);
            }
            for (auto& c : ready_)
                if (!c->dead && !c->closing && !c->delivered) {
                    c->delivered = true;
                    handed.push_back(c);
                }
            ready_.clear();
        }
        for (auto& c : handed)
            if (on_link) on_link(libp2p::over_path(std::make_unique<QuicPath>(shared_from_this(), c), false, local_));
    }
}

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
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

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
    ep->on_link = std::move(on_link);
    ep->max_pending = max_pending;
    ep->handshake_timeout = handshake_timeout;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto l = std::make_shared<Listener>();
    l->stop_ = [ep] { ep->close(); };
    l->port_ = ntohs(at.v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    spawn([ep] { ep->run(); });
    return l;
}

Listener::~Listener() { close(); }

void Listener::close() {
    if (stop_) stop_();
}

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
        const bool done = (*qc)->cv.wait_for(lk, timeout, [&] { return (*qc)->established || (*qc)->dead; });
        if (!done || !(*qc)->established) {
            std::string why = (*qc)->error.empty() ? std::string(done ? "connection closed" : "handshake timed out")
                                                   : (*qc)->error;
            (*qc)->closing = true;
            lk.unlock();
            ep->wake();
            return err("quic: " + why);
        }
    }
    return libp2p::over_path(std::make_unique<QuicPath>(ep, *qc), true, local);
}

}  // namespace kelvarin_p2p::quic
