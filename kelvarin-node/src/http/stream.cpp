#include "kelvarin_node/http/stream.hpp"

#include <utility>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kelvarin_node/http/utf8.hpp"
#include "kelvarin_node/os_error.hpp"
#include "kelvarin_node/utf8.hpp"

namespace kelvarin_node::http {
namespace {

// Socket timeouts beyond a day are taken as a day: timeval cannot hold every double.
constexpr double kMaxTimeoutSec = 86400.0;

// OpenSSL writes to its socket with write(2), which raises SIGPIPE on a connection the peer has
// reset; a node must survive a peer that disappears, so the signal is ignored process-wide.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

timeval to_timeval(std::chrono::duration<double> d) {
    double s = std::clamp(d.count(), 0.001, kMaxTimeoutSec);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(s);
    tv.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(tv.tv_sec)) * 1e6);
    return tv;
}

bool is_ip_literal(std::string_view host) {
    std::string h(host);
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The text of a failed SSL_read or SSL_write; `end` is set when it was a clean end of stream.
IoError ssl_io_error(SSL* ssl, int ret, int saved_errno, bool& end) {
    end = false;
    int e = SSL_get_error(ssl, ret);
    switch (e) {
        case SSL_ERROR_ZERO_RETURN:
            end = true;
            return {};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // A blocking socket only asks again when its timeout expired.
            ERR_clear_error();
            return {os_error_text(saved_errno != 0 ? saved_errno : EAGAIN)};
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() != 0) return {tls::take_ssl_errors()};
            if (saved_errno == 0) {
                end = true;
                return {};
            }
            return {os_error_text(saved_errno)};
        default:
            return {tls::take_ssl_errors()};
    }
}

}  // namespace

std::string io_reject(const IoError& e) { return std::string(kIoPrefix) + e.text; }

struct Stream::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    Kind kind = Kind::Plain;
};

void Stream::ConnFree::operator()(Conn* c) const {
    if (c->ssl != nullptr) SSL_free(c->ssl);
    if (c->fd >= 0) ::close(c->fd);
    delete c;
}

Stream Stream::plain(int fd) {
    ignore_sigpipe();
    return Stream(std::unique_ptr<Conn, ConnFree>(new Conn{fd, nullptr, Kind::Plain}));
}

kelvarin_core::Result<Stream> Stream::tls_server(int fd, const tls::ServerConfig& config) {
    ignore_sigpipe();
    std::unique_ptr<Conn, ConnFree> c(new Conn{fd, nullptr, Kind::TlsServer});
    ERR_clear_error();
    c->ssl = SSL_new(config.ctx());
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) return kelvarin_core::err(tls::take_ssl_errors());
    SSL_set_accept_state(c->ssl);
    return Stream(std::move(c));
}

kelvarin_core::Result<Stream> Stream::tls_client(int fd, const tls::ClientConfig& config, std::string_view host) {
    ignore_sigpipe();
    std::unique_ptr<Conn, ConnFree> c(new Conn{fd, nullptr, Kind::TlsClient});
    ERR_clear_error();
    c->ssl = SSL_new(config.ctx());
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) return kelvarin_core::err(tls::take_ssl_errors());
    std::string h(host);
    if (is_ip_literal(host)) {
        // An IP literal must appear as an IP address name in the server's certificate.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), h.c_str()) != 1)
            return kelvarin_core::err(tls::take_ssl_errors());
    } else {
        if (SSL_set1_host(c->ssl, h.c_str()) != 1 || SSL_set_tlsext_host_name(c->ssl, h.c_str()) != 1)
            return kelvarin_core::err(tls::take_ssl_errors());
    }
    SSL_set_connect_state(c->ssl);
    return Stream(std::move(c));
}

Stream::Kind Stream::kind() const { return conn_->kind; }
int Stream::fd() const { return conn_->fd; }

int Stream::release_plain_socket() {
    if (conn_->ssl != nullptr) return -1;
    return std::exchange(conn_->fd, -1);
}

IoResult<size_t> Stream::read(char* buf, size_t len) {
    if (conn_->ssl == nullptr) {
        for (;;) {
            ssize_t n = ::recv(conn_->fd, buf, len, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            return std::unexpected(IoError{os_error_text(errno)});
        }
    }
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(conn_->ssl, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    int saved = errno;
    bool end = false;
    IoError e = ssl_io_error(conn_->ssl, n, saved, end);
    if (end) return size_t{0};
    return std::unexpected(std::move(e));
}

IoResult<void> Stream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t chunk = std::min<size_t>(bytes.size(), 1 << 30);
        size_t written = 0;
        if (conn_->ssl == nullptr) {
            ssize_t n = ::send(conn_->fd, bytes.data(), chunk, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(IoError{os_error_text(errno)});
            }
            written = static_cast<size_t>(n);
        } else {
            ERR_clear_error();
            errno = 0;
            int n = SSL_write(conn_->ssl, bytes.data(), static_cast<int>(chunk));
            if (n <= 0) {
                int saved = errno;
                bool end = false;
                IoError e = ssl_io_error(conn_->ssl, n, saved, end);
                if (end) return std::unexpected(IoError{std::string(kShortWrite)});
                return std::unexpected(std::move(e));
            }
            written = static_cast<size_t>(n);
        }
        if (written == 0) return std::unexpected(IoError{std::string(kShortWrite)});
        bytes.remove_prefix(written);
    }
    return {};
}

// Records go to the socket inside SSL_write already, and plain TCP has no user-space buffer.
IoResult<void> Stream::flush() { return {}; }

IoResult<void> Stream::finish_handshake(std::chrono::steady_clock::time_point deadline) {
    if (conn_->ssl == nullptr || conn_->kind != Kind::TlsServer) return {};
    // Non-blocking for the handshake alone, so a client that trickles its hello cannot stretch
    // the deadline one read timeout at a time.
    const int flags = ::fcntl(conn_->fd, F_GETFL, 0);
    (void)::fcntl(conn_->fd, F_SETFL, flags | O_NONBLOCK);
    IoResult<void> out;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_do_handshake(conn_->ssl);
        if (rc == 1) break;
        const int e = SSL_get_error(conn_->ssl, rc);
        short want = 0;
        if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        if (want == 0) {
            const int saved = errno;
            out = std::unexpected(IoError{ERR_peek_error() != 0 ? tls::take_ssl_errors()
                                                                 : os_error_text(saved != 0 ? saved : ECONNRESET)});
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out = std::unexpected(IoError{std::string(kHandshakeTimedOut)});
            break;
        }
        pollfd p{conn_->fd, want, 0};
        const int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
        if (n < 0 && errno != EINTR) {
            out = std::unexpected(IoError{os_error_text(errno)});
            break;
        }
    }
    (void)::fcntl(conn_->fd, F_SETFL, flags);
    if (!out) return out;
    X509* peer = SSL_get1_peer_certificate(conn_->ssl);
    const bool verified = peer != nullptr && SSL_get_verify_result(conn_->ssl) == X509_V_OK;
    if (peer != nullptr) X509_free(peer);
    if (!verified) return std::unexpected(IoError{std::string(kNoClientCertificate)});
    return {};
}

void Stream::set_timeouts(std::chrono::duration<double> read_timeout, std::chrono::duration<double> write_timeout) {
    timeval rt = to_timeval(read_timeout), wt = to_timeval(write_timeout);
    (void)::setsockopt(conn_->fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    (void)::setsockopt(conn_->fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    int one = 1;
    (void)::setsockopt(conn_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::unique_ptr<TlsAccept> TlsAccept::start(int fd, const tls::ServerConfig& config) {
    ignore_sigpipe();
    ERR_clear_error();
    SSL* ssl = SSL_new(config.ctx());
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsAccept>(new TlsAccept(fd, ssl));
}

TlsAccept::~TlsAccept() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // the socket is not the TLS state's to close
}

TlsAccept::Step TlsAccept::step() {
    if (ssl_ == nullptr) return Step::Failed;
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        X509* peer = SSL_get1_peer_certificate(ssl_);
        const bool verified = peer != nullptr && SSL_get_verify_result(ssl_) == X509_V_OK;
        if (peer != nullptr) X509_free(peer);
        return verified ? Step::Done : Step::Failed;
    }
    const int e = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return Step::WantRead;
    if (e == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
    return Step::Failed;
}

bool TlsAccept::pending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

void TlsAccept::send_now(std::string_view bytes) {
    if (ssl_ == nullptr || bytes.empty()) return;
    ERR_clear_error();
    (void)SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
    ERR_clear_error();
}

Stream TlsAccept::into_stream() {
    return Stream(std::unique_ptr<Stream::Conn, Stream::ConnFree>(
        new Stream::Conn{fd_, std::exchange(ssl_, nullptr), Stream::Kind::TlsServer}));
}

BufferedReader::BufferedReader(Stream stream) : stream_(std::move(stream)), buf_(kReadBufferBytes) {}

IoResult<size_t> BufferedReader::fill() {
    pos_ = 0;
    end_ = 0;
    if (deadline_) {
        // Each read may wait only for what is left of the request's time.
        auto left = std::chrono::duration<double>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(IoError{std::string(kDeadlinePassed)});
        if (per_read_.count() > 0) left = std::min(left, per_read_);
        const timeval tv = to_timeval(left);
        (void)::setsockopt(stream_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    auto n = stream_.read(buf_.data(), buf_.size());
    if (!n) return n;
    end_ = *n;
    return n;
}

IoResult<bool> BufferedReader::wait_for_bytes() {
    if (pos_ < end_) return true;
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

IoResult<LineResult> BufferedReader::read_line() {
    std::string raw;
    for (;;) {
        if (pos_ == end_) {
            auto n = fill();
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                if (raw.empty()) return LineResult{EndOfStream{}};
                break;
            }
        }
        const char* start = buf_.data() + pos_;
        const void* lf = std::memchr(start, '\n', end_ - pos_);
        size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : end_ - pos_;
        if (raw.size() + take > kMaxLineBytes) return std::unexpected(IoError{std::string(kLineTooLong)});
        raw.append(start, take);
        pos_ += take;
        if (lf) break;
    }
    std::string line = utf8::lossy(raw);
    line.resize(trim_end_ws(line).size());
    return LineResult{std::move(line)};
}

IoResult<bool> BufferedReader::read_exact(uint64_t n, std::string& out) {
    while (n > 0) {
        if (pos_ == end_) {
            auto got = fill();
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return false;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
        out.append(buf_.data() + pos_, take);
        pos_ += take;
        n -= take;
    }
    return true;
}

}  // namespace kelvarin_node::http
