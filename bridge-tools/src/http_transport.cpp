// Sockets and TLS of the bridge's HTTP client: resolve, connect with a time-out, one request,
// one response, close. TLS trusts only the built-in public roots (plus test anchors).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "kelvarin_bridge_tools/transport.hpp"
#include "public_roots.hpp"

namespace kelvarin_bridge_tools::transport {

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string ssl_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "TLS failure";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Loads every certificate of a PEM text into the store; returns how many it took.
size_t add_pem(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    size_t count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++count;
        X509_free(cert);
    }
    ERR_clear_error();  // the end of the text reads as a "no start line" error
    BIO_free(bio);
    return count;
}

// The built-in roots, parsed once and shared read-only by every request.
X509_STORE* builtin_store(size_t* count = nullptr) {
    static size_t loaded = 0;
    static X509_STORE* store = [] {
        X509_STORE* s = X509_STORE_new();
        loaded = add_pem(s, detail::PUBLIC_ROOTS_PEM);
        return s;
    }();
    if (count) *count = loaded;
    return store;
}

std::once_flag g_init;

void init_once() {
    std::call_once(g_init, [] {
        OPENSSL_init_ssl(0, nullptr);
        // A peer closing mid-write must surface as a write failure, not end the process.
        struct sigaction current{};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    });
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63) return false;
            label = 0;
            continue;
        }
        const char c = host[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
        ++label;
    }
    return true;
}

TextResult<int> connect_with_timeout(const addrinfo* ai, int timeout_ms) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return std::unexpected(os_text(errno));
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_text(e));
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        do rc = ::poll(&p, 1, timeout_ms);
        while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            ::close(fd);
            return std::unexpected(os_text(ETIMEDOUT));
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (rc < 0) err = errno;
        else getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return std::unexpected(os_text(err));
        }
    }
    fcntl(fd, F_SETFL, flags);
    return fd;
}

class SocketStream final : public ByteStream {
public:
    explicit SocketStream(int fd) : fd_(fd) {}
    TextResult<size_t> read(uint8_t* buffer, size_t capacity) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, capacity, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return std::unexpected(os_text(errno));
        }
    }

private:
    int fd_;
};

class TlsStream final : public ByteStream {
public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    TextResult<size_t> read(uint8_t* buffer, size_t capacity) override {
        size_t got = 0;
        errno = 0;
        if (SSL_read_ex(ssl_, buffer, capacity, &got) == 1) return got;
        const int err = SSL_get_error(ssl_, 0);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return size_t{0};
        if (err == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(os_text(errno));
        return std::unexpected(ssl_text());
    }

private:
    SSL* ssl_;
};

TextResult<void> write_all(int fd, ByteView bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

TextResult<Response> tls_exchange(int fd, const ParsedUrl& url, ByteView request, const std::string& extra_roots) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected(std::string(ERR_TLS_SETUP) + ssl_text());
    if (extra_roots.empty()) {
        SSL_CTX_set1_cert_store(ctx.get(), builtin_store());
    } else {
        X509_STORE* store = X509_STORE_new();
        add_pem(store, detail::PUBLIC_ROOTS_PEM);
        add_pem(store, extra_roots);
        SSL_CTX_set_cert_store(ctx.get(), store);  // the context takes ownership
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Bodies are framed by length or chunking, so a missing close_notify loses nothing.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return std::unexpected(std::string(ERR_TLS_SETUP) + ssl_text());
    const bool ip = is_ip_literal(url.host);
    if (ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), url.host.c_str()) != 1)
            return std::unexpected(std::string(ERR_TLS_SETUP) + ssl_text());
    } else {
        if (SSL_set_tlsext_host_name(ssl.get(), url.host.c_str()) != 1 || SSL_set1_host(ssl.get(), url.host.c_str()) != 1)
            return std::unexpected(std::string(ERR_TLS_SETUP) + ssl_text());
    }
    SSL_set_fd(ssl.get(), fd);
    errno = 0;
    if (SSL_connect(ssl.get()) != 1) {
        const long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return std::unexpected(std::string(ERR_WRITE) + "certificate verify failed: " +
                                   X509_verify_cert_error_string(verify));
        }
        const int e = errno;
        const std::string text = ERR_peek_error() != 0 ? ssl_text() : e != 0 ? os_text(e) : "TLS handshake failed";
        return std::unexpected(std::string(ERR_WRITE) + text);
    }
    size_t written = 0;
    while (written < request.size()) {
        size_t n = 0;
        errno = 0;
        if (SSL_write_ex(ssl.get(), request.data() + written, request.size() - written, &n) != 1) {
            const int e = errno;
            return std::unexpected(std::string(ERR_WRITE) + (ERR_peek_error() != 0 ? ssl_text() : os_text(e)));
        }
        written += n;
    }
    TlsStream stream(ssl.get());
    auto response = read_response(stream);
    if (response) SSL_shutdown(ssl.get());
    return response;
}

}  // namespace

size_t builtin_root_count() {
    size_t count = 0;
    builtin_store(&count);
    return count;
}

HttpTransport HttpTransport::make(std::string extra_root_pem) {
    init_once();
    return HttpTransport(std::move(extra_root_pem));
}

TextResult<Response> HttpTransport::post(std::string_view url_text, ByteView body, uint64_t timeout_secs) {
    auto url = parse_url(url_text);
    if (!url) return std::unexpected(url.error());
    const Bytes request = request_bytes(*url, body);
    const uint64_t secs = std::min<uint64_t>(timeout_secs == 0 ? 1 : timeout_secs, 86400);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(url->port);
    const int gai = ::getaddrinfo(url->host.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) return std::unexpected(std::string(ERR_RESOLVE) + (gai == EAI_SYSTEM ? os_text(errno) : gai_strerror(gai)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

    Fd sock;
    std::string pending = std::string(ERR_NO_ADDRESS);
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        auto fd = connect_with_timeout(ai, static_cast<int>(secs * 1000));
        if (fd) {
            sock.fd = *fd;
            break;
        }
        pending = std::string(ERR_CONNECT) + fd.error();
    }
    if (sock.fd < 0) return std::unexpected(pending);

    timeval tv{};
    tv.tv_sec = static_cast<time_t>(secs);
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    if (!url->tls) {
        if (auto w = write_all(sock.fd, request); !w) return std::unexpected(std::string(ERR_WRITE) + w.error());
        SocketStream stream(sock.fd);
        return read_response(stream);
    }
    if (!is_ip_literal(url->host) && !is_dns_name(url->host)) return std::unexpected(std::string(ERR_SERVER_NAME));
    return tls_exchange(sock.fd, *url, request, extra_root_pem_);
}

}  // namespace kelvarin_bridge_tools::transport
