#include "kelvarin_agents/http_client.hpp"
#include "kelvarin_core/openssl_errors.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kelvarin_kwp::http {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::string_view E_TIMED_OUT = "operation timed out";

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Waits until the socket is ready for `events`; false when the deadline passed first.
bool wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            ms = int(std::min<long long>(left, 1 << 30));
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// One open connection; the socket is non-blocking and every wait honours the deadline.
class Conn {
public:
    Conn(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
    ~Conn() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    std::expected<void, std::string> start_tls(SSL_CTX* ctx, const std::string& host) {
        ssl_ = SSL_new(ctx);
        if (!ssl_) return std::unexpected(kelvarin_core::take_openssl_errors("tls setup failed"));
        SSL_set_fd(ssl_, fd_);
        in_addr a4{};
        in6_addr a6{};
        const bool literal = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, host.c_str());
            if (SSL_set1_host(ssl_, host.c_str()) != 1) return std::unexpected(kelvarin_core::take_openssl_errors("tls setup failed"));
        }
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            if (r == 1) return {};
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_))
                    return std::unexpected(std::string(E_TIMED_OUT));
                continue;
            }
            long v = SSL_get_verify_result(ssl_);
            if (v != X509_V_OK)
                return std::unexpected("tls handshake failed: certificate verify failed: " +
                                       std::string(X509_verify_cert_error_string(v)));
            return std::unexpected("tls handshake failed: " + kelvarin_core::take_openssl_errors("connection closed"));
        }
    }

    std::expected<void, std::string> send_all(std::string_view data) {
        size_t done = 0;
        while (done < data.size()) {
            const size_t chunk = std::min<size_t>(data.size() - done, 1 << 20);
            if (ssl_) {
                ERR_clear_error();
                int r = SSL_write(ssl_, data.data() + done, int(chunk));
                if (r > 0) {
                    done += size_t(r);
                    continue;
                }
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    if (!wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_))
                        return std::unexpected(std::string(E_TIMED_OUT));
                    continue;
                }
                return std::unexpected("tls write failed: " + kelvarin_core::take_openssl_errors("connection closed"));
            }
            ssize_t n = ::send(fd_, data.data() + done, chunk, MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(fd_, POLLOUT, deadline_)) return std::unexpected(std::string(E_TIMED_OUT));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return std::unexpected("send failed: " + std::string(std::strerror(errno)));
            }
        }
        return {};
    }

    // Appends what arrives to `buf`; 0 at the end of the stream.
    std::expected<size_t, std::string> read_some(std::string& buf) {
        char tmp[16384];
        for (;;) {
            if (ssl_) {
                ERR_clear_error();
                int r = SSL_read(ssl_, tmp, sizeof tmp);
                if (r > 0) {
                    buf.append(tmp, size_t(r));
                    return size_t(r);
                }
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    if (!wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_))
                        return std::unexpected(std::string(E_TIMED_OUT));
                    continue;
                }
                // A peer that closes without a TLS close_notify: the body's framing decides.
                if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
                    if (ERR_peek_error() == 0) return 0;
                }
                return std::unexpected("tls read failed: " + kelvarin_core::take_openssl_errors("connection closed"));
            }
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n > 0) {
                buf.append(tmp, size_t(n));
                return size_t(n);
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for(fd_, POLLIN, deadline_)) return std::unexpected(std::string(E_TIMED_OUT));
                continue;
            }
            return std::unexpected("recv failed: " + std::string(std::strerror(errno)));
        }
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    Deadline deadline_;
};

std::expected<std::unique_ptr<Conn>, std::string> dial(const Url& url, const Deadline& deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(url.port);
    int g = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list);
    if (g != 0) return std::unexpected("dns lookup of " + url.host + " failed: " + ::gai_strerror(g));
    std::string last = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            if (!wait_for(fd, POLLOUT, deadline)) {
                ::close(fd);
                ::freeaddrinfo(list);
                return std::unexpected(std::string(E_TIMED_OUT));
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::freeaddrinfo(list);
            return std::make_unique<Conn>(fd, deadline);
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return std::unexpected("connect to " + url.host + ":" + port + " failed: " + last);
}

struct Head {
    uint16_t status = 0;
    std::optional<uint64_t> content_length;
    bool chunked = false;
};

std::expected<Head, std::string> parse_head(std::string_view head) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
        return std::unexpected(std::string("malformed status line"));
    Head h;
    auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, h.status);
    if (ec != std::errc() || p != line.data() + 12 || h.status < 100 || h.status > 999)
        return std::unexpected(std::string("malformed status line"));
    size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view field = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim(field.substr(0, colon)), value = trim(field.substr(colon + 1));
        if (ieq(name, "content-length")) {
            uint64_t n = 0;
            auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec2 != std::errc() || q != value.data() + value.size())
                return std::unexpected(std::string("invalid content-length"));
            h.content_length = n;
        } else if (ieq(name, "transfer-encoding")) {
            h.chunked = value.size() >= 7 && ieq(value.substr(value.size() - 7), "chunked");
        }
    }
    return h;
}

// Reads until `buf` holds at least `n` bytes; false at the end of the stream.
std::expected<bool, std::string> fill(Conn& c, std::string& buf, size_t n) {
    while (buf.size() < n) {
        auto r = c.read_some(buf);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return false;
    }
    return true;
}

std::expected<std::string, std::string> read_body(Conn& c, std::string buf, const Head& h) {
    const std::string eof = "connection closed before the body ended";
    const std::string too_large = "response body too large";
    if (h.chunked) {
        std::string body;
        size_t pos = 0;
        for (;;) {
            size_t eol;
            while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
                if (buf.size() - pos > 1024) return std::unexpected(std::string("malformed chunk size"));
                auto r = c.read_some(buf);
                if (!r) return std::unexpected(r.error());
                if (*r == 0) return std::unexpected(eof);
            }
            std::string_view size_text = std::string_view(buf).substr(pos, eol - pos);
            size_text = size_text.substr(0, size_text.find(';'));
            size_text = trim(size_text);
            uint64_t size = 0;
            auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
            if (ec != std::errc() || p != size_text.data() + size_text.size() || size_text.empty())
                return std::unexpected(std::string("malformed chunk size"));
            pos = eol + 2;
            if (size == 0) return body;  // trailers are not needed
            if (size > MAX_RESPONSE_BYTES || body.size() + size > MAX_RESPONSE_BYTES) return std::unexpected(too_large);
            auto ok = fill(c, buf, pos + size_t(size) + 2);
            if (!ok) return std::unexpected(ok.error());
            if (!*ok) return std::unexpected(eof);
            body.append(buf, pos, size_t(size));
            pos += size_t(size) + 2;
            buf.erase(0, pos);
            pos = 0;
        }
    }
    if (h.content_length) {
        if (*h.content_length > MAX_RESPONSE_BYTES) return std::unexpected(too_large);
        auto ok = fill(c, buf, size_t(*h.content_length));
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return std::unexpected(eof);
        buf.resize(size_t(*h.content_length));
        return buf;
    }
    for (;;) {
        if (buf.size() > MAX_RESPONSE_BYTES) return std::unexpected(too_large);
        auto r = c.read_some(buf);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return buf;
    }
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
    Url u;
    std::string_view rest;
    if (text.starts_with("https://")) {
        u.tls = true;
        u.port = 443;
        rest = text.substr(8);
    } else if (text.starts_with("http://")) {
        u.port = 80;
        rest = text.substr(7);
    } else {
        return std::unexpected("invalid url: scheme must be http or https");
    }
    size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    path = path.substr(0, path.find('#'));
    if (path.empty() || path.front() != '/') u.target = "/" + std::string(path);
    else u.target = std::string(path);
    if (authority.find('@') != std::string_view::npos) return std::unexpected("invalid url: user info is not supported");
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid url: unclosed IPv6 literal");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid url: bad authority");
            port = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("invalid url: empty host");
    for (char c : host)
        if (c <= ' ' || c == 0x7f || c == '%' || c == '\\') return std::unexpected("invalid url: bad host");
    if (!port.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
            return std::unexpected("invalid url: invalid port number");
        u.port = uint16_t(v);
    }
    for (char c : u.target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::unexpected("invalid url: bad path");
    u.host = std::string(host);
    return u;
}

std::string_view reason_phrase(uint16_t s) {
    switch (s) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

struct Client::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

Client::Client(std::optional<std::chrono::milliseconds> timeout, std::unique_ptr<Tls> tls)
    : timeout_(timeout), tls_(std::move(tls)) {}
Client::~Client() = default;

std::expected<std::shared_ptr<const Client>, std::string> Client::make(std::optional<std::chrono::milliseconds> timeout) {
    auto tls = std::make_unique<Tls>();
    tls->ctx = SSL_CTX_new(TLS_client_method());
    if (!tls->ctx) return std::unexpected(kelvarin_core::take_openssl_errors("tls context failed"));
    SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
    // Servers are checked against the system's trusted roots; nothing turns this off.
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(tls->ctx) != 1) return std::unexpected(kelvarin_core::take_openssl_errors("no trusted roots"));
    return std::shared_ptr<const Client>(new Client(timeout, std::move(tls)));
}

std::expected<Reply, std::string> Client::post(std::string_view url_text,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               std::string_view body) const {
    auto url = parse_url(url_text);
    if (!url) return std::unexpected(url.error());
    Deadline deadline;
    if (timeout_) deadline = Clock::now() + *timeout_;

    auto conn = dial(*url, deadline);
    if (!conn) return std::unexpected(conn.error());
    if (url->tls) {
        auto t = (*conn)->start_tls(tls_->ctx, url->host);
        if (!t) return std::unexpected(t.error());
    }
    std::string host_header = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if ((url->tls && url->port != 443) || (!url->tls && url->port != 80)) host_header += ":" + std::to_string(url->port);
    std::string req = "POST " + url->target + " HTTP/1.1\r\nHost: " + host_header +
                      "\r\nConnection: close\r\nAccept: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n";
    for (const auto& [k, v] : headers) {
        // A line break in a header would let a setting smuggle in further headers.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
            return std::unexpected("invalid header " + k);
        req += k + ": " + v + "\r\n";
    }
    req += "\r\n";
    req.append(body);
    auto sent = (*conn)->send_all(req);
    // The request may hold a credential: wipe our copy.
    OPENSSL_cleanse(req.data(), req.size());
    if (!sent) return std::unexpected(sent.error());

    std::string buf;
    for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > MAX_HEAD_BYTES) return std::unexpected(std::string("response head too large"));
            auto r = (*conn)->read_some(buf);
            if (!r) return std::unexpected(r.error());
            if (*r == 0) return std::unexpected(std::string("connection closed before the response arrived"));
        }
        auto head = parse_head(std::string_view(buf).substr(0, end));
        if (!head) return std::unexpected(head.error());
        buf.erase(0, end + 4);
        if (head->status >= 100 && head->status < 200) continue;  // interim replies
        Reply reply;
        reply.status = head->status;
        if (head->status >= 200 && head->status <= 299) reply.body = read_body(**conn, std::move(buf), *head);
        else reply.body = std::string();
        return reply;
    }
}

}  // namespace kelvarin_kwp::http
