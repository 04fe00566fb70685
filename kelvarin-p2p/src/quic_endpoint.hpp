#pragma once
// The inside of the QUIC transport, shared by its files: an endpoint (one UDP socket, its thread
// and connections), a connection with its streams, and the path the libp2p connection logic
// reads and writes Yamux frames through.
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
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

namespace kelvarin_p2p::quic::detail {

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

inline ngtcp2_tstamp now_ns() {
    return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

inline std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

inline ngtcp2_cid random_cid() {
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
inline uint32_t yamux_id(int64_t qid) {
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

Result<std::shared_ptr<Credentials>> make_credentials(const Keypair& local);
int bound_udp_socket(bool v6, const std::string& host, uint16_t port, std::string& error);

}  // namespace kelvarin_p2p::quic::detail
