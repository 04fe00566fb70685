/*
 * Implements a small blocking HTTP/1.1 client over plain TCP or TLS. Client::request() parses the
 * URL, opens a Conn, writes the whole request, reads the head with read_head() and then the body
 * by chunked, length or close framing. Sockets are non-blocking underneath: when an operation
 * cannot proceed, Conn::wait() polls until the connection's deadline, so one time budget covers
 * connecting, the handshake, writing and reading. Each request uses a new connection, which the
 * Conn destructor closes, while the TLS context belongs to the Client and is shared by its
 * requests.
 */
#include "zavelo_vozudida/http.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "kelvarin_core/openssl_errors.hpp"
#include "text.hpp"

namespace zavelo_vozudida::http {
namespace {

// Gives poll() its timeout. Past the deadline it returns 0, so poll() checks once without
// blocking, where a negative value would make it wait forever. The upper clamp keeps the number
// within int.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Decides how the certificate is matched: against an IP address, or against a host name that is
// also sent as SNI.
bool is_ip_literal(const std::string& h) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// With a CA file, that file is the source of trusted roots; without one the system's default paths
// are used. SSL_VERIFY_PEER makes the handshake fail on a certificate chain that does not verify.
// A null result surfaces later, when Conn::open() refuses a TLS URL without a context.
SSL_CTX* make_ctx(const std::string* ca_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (ca_file) SSL_CTX_load_verify_locations(ctx, ca_file->c_str(), nullptr);
    else SSL_CTX_set_default_verify_paths(ctx);
    return ctx;
}

}  // namespace

// Splits a URL into the TLS flag, host, port and request target. Schemes match in lower case only,
// and the WebSocket schemes map onto the same TLS choice as their HTTP counterparts.
Result<Url> Url::parse(std::string_view text) {
    Url u;
    std::string_view rest;
    if (text.starts_with("https://") || text.starts_with("wss://")) {
        u.tls = true;
        rest = text.substr(text.find("://") + 3);
    } else if (text.starts_with("http://") || text.starts_with("ws://")) {
        rest = text.substr(text.find("://") + 3);
    } else {
        return std::unexpected("unsupported URL: " + std::string(text));
    }
    // A query may follow the host directly, so the authority ends at the first slash or question
    // mark.
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // A request target has to begin with a slash: host?x=1 gives /?x=1.
    if (u.target.starts_with('?')) u.target = "/" + u.target;
    if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("credentials in URL are not supported"));
    // Default for the scheme; an explicit port replaces it below.
    u.port = u.tls ? 443 : 80;
    std::string_view host = authority;
    // IPv6 literals contain colons themselves, so the brackets are taken off before looking for a
    // port. Client::request() puts them back for the Host header.
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("bad IPv6 host"));
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (after.starts_with(':')) {
            uint16_t p = 0;
            auto [e, ec] = std::from_chars(after.data() + 1, after.data() + after.size(), p);
            if (ec != std::errc() || e != after.data() + after.size()) return std::unexpected(std::string("bad port"));
            u.port = p;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        uint16_t p = 0;
        auto [e, ec] = std::from_chars(host.data() + colon + 1, host.data() + host.size(), p);
        // The number must fill the rest of the authority and fit 16 bits: 8443 passes, while
        // 70000, 80x and an empty port are refused.
        if (ec != std::errc() || e != host.data() + host.size()) return std::unexpected(std::string("bad port"));
        u.port = p;
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::unexpected(std::string("URL without host"));
    u.host = std::string(host);
    return u;
}

// Resolves the host, tries its addresses in turn until one connects, and completes the TLS
// handshake if the URL asks for it. All addresses share the one deadline. On failure the text
// describes the last address tried.
Result<std::unique_ptr<Conn>> Conn::open(const Url& url, SSL_CTX* tls_ctx, Clock::time_point deadline) {
    // Acts on the whole process. OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that
    // has hung up would otherwise end the program with a signal instead of an error code.
    std::signal(SIGPIPE, SIG_IGN);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(url.port);
    if (int rc = getaddrinfo(url.host.c_str(), service.c_str(), &hints, &res); rc != 0)
        return std::unexpected("dns error: " + std::string(gai_strerror(rc)));
    std::string last = "no address";
    int fd = -1;
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) continue;
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        // A non-blocking connect usually reports EINPROGRESS. The socket becomes writable once the
        // attempt is over, whether it worked or not, so SO_ERROR has to be read for the actual
        // outcome.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            rc = ::poll(&p, 1, remaining_ms(deadline));
            if (rc == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                // Copied into errno because the failure branch below builds its message from
                // there.
                if (err != 0) errno = err;
            } else {
                if (rc == 0) errno = ETIMEDOUT;
                rc = -1;
            }
        }
        if (rc == 0) {
            fd = s;
        } else {
            last = std::strerror(errno);
            ::close(s);
        }
    }
    freeaddrinfo(res);
    if (fd < 0) return std::unexpected("connect failed: " + last);
    int one = 1;
    // Sends small writes at once instead of letting the kernel hold them back to merge them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (url.tls) {
        if (tls_ctx == nullptr) {
            ::close(fd);
            return std::unexpected(std::string("no TLS context"));
        }
        // SSL_get_error() and the error text draw on a per-thread queue, so entries left by
        // earlier calls must go first or they would be blamed on this connection.
        ERR_clear_error();
        ssl = SSL_new(tls_ctx);
        bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
        if (ok && is_ip_literal(url.host)) {
            // Verifying the chain alone would accept a valid certificate issued for another host.
            // These calls bind the check to the requested address or name, and the name is also
            // sent so that a server with several certificates can pick the right one.
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
        } else if (ok) {
            ok = SSL_set1_host(ssl, url.host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1;
        }
        if (!ok) {
            std::string e = kelvarin_core::take_openssl_errors("TLS setup failed");
            // No Conn owns the two handles yet, so they are released by hand; SSL_free() accepts
            // null in case SSL_new() failed.
            SSL_free(ssl);
            ::close(fd);
            return std::unexpected(e);
        }
        SSL_set_connect_state(ssl);
    }
    // From here on the Conn owns both the socket and the TLS object, and the error returns below
    // release them through its destructor.
    std::unique_ptr<Conn> c(new Conn(fd, ssl));
    c->deadline_ = deadline;
    if (ssl != nullptr) {
        for (;;) {
            ERR_clear_error();
            int rc = SSL_do_handshake(ssl);
            if (rc == 1) break;
            int err = SSL_get_error(ssl, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                // The handshake may need to read or write at any step, so the wait follows the
                // direction OpenSSL asked for and then repeats the call.
                if (auto w = c->wait(err == SSL_ERROR_WANT_WRITE); !w) return std::unexpected(w.error());
                continue;
            }
            // Asked first because a certificate problem explains the failure better than the
            // general handshake error.
            long vr = SSL_get_verify_result(ssl);
            if (vr != X509_V_OK) return std::unexpected("tls: certificate verify failed: " + std::string(X509_verify_cert_error_string(vr)));
            return std::unexpected("tls: " + kelvarin_core::take_openssl_errors("handshake failed"));
        }
    }
    return c;
}

Conn::~Conn() {
    if (ssl_ != nullptr) {
        // Sends the closing notice without waiting for the peer's. It must precede SSL_free(), and
        // the socket is closed last because SSL_set_fd() leaves it to the caller.
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
}

// Blocks until the socket is ready or deadline_ passes. Error and hang-up states count as ready
// too; the next read or write then reports them.
Result<void> Conn::wait(bool for_write) {
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int rc = ::poll(&p, 1, remaining_ms(deadline_));
        if (rc > 0) return {};
        if (rc == 0) return std::unexpected(std::string("operation timed out"));
        // After a signal the loop computes the remaining time anew, so interruptions do not extend
        // the deadline.
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
}

bool Conn::wait_readable(int ms) {
    // OpenSSL may already hold decrypted bytes from an earlier record. poll() cannot see those,
    // and without this check the caller would wait for data it already has.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Returns success only once every byte has been accepted; after an error some of them may already
// have gone out.
Result<void> Conn::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            // The cap of 1 MiB keeps the length within int. After a wait the loop repeats the call
            // with the same pointer and length, as OpenSSL requires for a pending write.
            int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (auto w = wait(err == SSL_ERROR_WANT_WRITE); !w) return w;
                continue;
            }
            return std::unexpected("tls write: " + kelvarin_core::take_openssl_errors("failed"));
        }
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto w = wait(true); !w) return w;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
}

// Returns as soon as some bytes are there, which can be fewer than len. A result of 0 means the
// peer has ended the stream; timeouts and failures are errors.
Result<size_t> Conn::read_some(char* buf, size_t len) {
    for (;;) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 20)));
            if (n > 0) return static_cast<size_t>(n);
            int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (auto w = wait(err == SSL_ERROR_WANT_WRITE); !w) return std::unexpected(w.error());
                continue;
            }
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};  // closed without notify
            return std::unexpected("tls read: " + kelvarin_core::take_openssl_errors("failed"));
        }
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto w = wait(false); !w) return std::unexpected(w.error());
            continue;
        }
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
    }
}

// Compares names without regard to ASCII case and returns the first match, so later repeats of a
// header are not seen.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (text::ascii_lower(h.name) == text::ascii_lower(name)) return h.value;
    return std::nullopt;
}

// Reads up to the blank line that ends the head. rest works both ways: bytes already received go
// in, and whatever was read beyond the head comes out, so the body reader must start with it.
Result<Response> read_head(Conn& c, std::string& rest) {
    std::string buf = std::move(rest);
    rest.clear();
    size_t end;
    char chunk[8192];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so a peer that never ends its head cannot make the buffer grow
        // without limit; the buffer can pass the mark by at most one chunk.
        if (buf.size() > 64 * 1024) return std::unexpected(std::string("response head too large"));
        auto n = c.read_some(chunk, sizeof chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(std::string("connection closed before the response head"));
        buf.append(chunk, *n);
    }
    rest = buf.substr(end + 4);
    std::string_view head(buf.data(), end);
    Response r;
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // The fixed offsets below need this check. In HTTP/1.1 200 OK the version takes 8 characters,
    // the status sits at 9 to 11 and the reason starts at 13; a line that ends after the status
    // gets an empty reason.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::unexpected(std::string("malformed status line"));
    auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, r.status);
    if (ec != std::errc()) return std::unexpected(std::string("malformed status line"));
    r.reason = status_line.size() > 13 ? std::string(status_line.substr(13)) : std::string();
    // The head excludes the final blank line, so a response without headers has no line break left
    // and the loop below does not run.
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            r.headers.push_back({std::string(line.substr(0, colon)), text::trim(line.substr(colon + 1))});
        pos = e + 2;
    }
    return r;
}

Client::Client() : ctx_(make_ctx(nullptr)) {}
Client::Client(const std::string& ca_file) : ctx_(make_ctx(&ca_file)) {}
Client::~Client() { SSL_CTX_free(ctx_); }

// Returns any complete response, whatever its status; errors are kept for bad input, transport
// failures and broken framing. The timeout becomes one deadline, not a fresh allowance per step.
Result<Response> Client::request(std::string_view method, std::string_view url_text, const std::vector<Header>& headers,
                                 std::optional<std::string_view> body, std::chrono::milliseconds timeout) const {
    auto url = Url::parse(url_text);
    if (!url) return std::unexpected(url.error());
    // A line break inside a header (from a setting or a peer) would smuggle further headers.
    for (const auto& h : headers)
        if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
            return std::unexpected("invalid header " + h.name);
    // A space or line break would end the target early and change the meaning of the request line.
    if (url->target.find_first_of(" \r\n") != std::string::npos) return std::unexpected(std::string("invalid request target"));
    auto deadline = Clock::now() + timeout;
    auto conn = Conn::open(*url, ctx_, deadline);
    if (!conn) return std::unexpected(conn.error());
    Conn& c = **conn;
    std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    // The port is named only when it differs from the scheme's default: with TLS, 8443 is appended
    // and 443 is not.
    if ((url->tls && url->port != 443) || (!url->tls && url->port != 80)) host += ":" + std::to_string(url->port);
    std::string req = std::string(method) + " " + url->target + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\nConnection: close\r\nAccept: */*\r\n";
    for (const auto& h : headers) req += h.name + ": " + h.value + "\r\n";
    // Added here from the actual size, so callers must not pass a Content-Length of their own.
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n";
    if (body) req += *body;
    if (auto w = c.write_all(req); !w) return std::unexpected(w.error());
    std::string rest;
    auto head = read_head(c, rest);
    if (!head) return std::unexpected(head.error());
    Response r = std::move(*head);
    char chunk[16384];
    // Appends the next bytes to rest. True means more data arrived and false means the peer
    // closed, which each framing below judges differently. The size limit applies to rest as a
    // whole, chunk framing included.
    auto read_more = [&]() -> Result<bool> {
        auto n = c.read_some(chunk, sizeof chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return false;
        rest.append(chunk, *n);
        if (rest.size() > kMaxResponseBytes) return std::unexpected(std::string("response too large"));
        return true;
    };
    auto te = r.header("transfer-encoding");
    auto cl = r.header("content-length");
    // These answers have no body even when a Content-Length is present, so waiting for one would
    // end in a false truncation error.
    if (method == "HEAD" || r.status == 204 || r.status == 304) return r;
    // Tested before Content-Length, so chunked framing wins when both headers are present.
    if (te && text::ascii_lower(*te).find("chunked") != std::string::npos) {
        size_t pos = 0;
        // Walks the chunks with pos while rest keeps growing. For a chunk of 5 bytes, "hello", the
        // size line ends at 1, the data starts at 3, and 3 + 5 + 2 = 10 bytes must be there before
        // it is copied; pos then moves to 10.
        for (;;) {
            size_t eol;
            while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
                auto more = read_more();
                if (!more) return std::unexpected(more.error());
                if (!*more) return std::unexpected(std::string("truncated chunked body"));
            }
            size_t size = 0;
            auto [p, ec] = std::from_chars(rest.data() + pos, rest.data() + eol, size, 16);
            // Bounding the size here also keeps the sum pos + size + 2 below from overflowing.
            if (ec != std::errc() || size > kMaxResponseBytes) return std::unexpected(std::string("bad chunk size"));
            pos = eol + 2;
            // A zero size ends the body. Trailers are left unread, which does no harm because the
            // connection is not used again.
            if (size == 0) break;
            while (rest.size() < pos + size + 2) {
                auto more = read_more();
                if (!more) return std::unexpected(more.error());
                if (!*more) return std::unexpected(std::string("truncated chunked body"));
            }
            r.body.append(rest, pos, size);
            pos += size + 2;
        }
        return r;
    }
    if (cl) {
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (ec != std::errc() || n > kMaxResponseBytes) return std::unexpected(std::string("bad content length"));
        // rest may already hold part or all of the body from the read that completed the head.
        // Bytes beyond the announced length are dropped.
        while (rest.size() < n) {
            auto more = read_more();
            if (!more) return std::unexpected(more.error());
            if (!*more) return std::unexpected(std::string("truncated body"));
        }
        r.body = rest.substr(0, n);
        return r;
    }
    // Without either header the body runs until the peer closes, which the Connection: close
    // request header asks for, so here the end of the stream is a normal finish.
    for (;;) {
        auto more = read_more();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    r.body = std::move(rest);
    return r;
}

// Covers a fixed set of statuses; any other gives an empty text, which callers must be ready for.
std::string_view reason_phrase(uint16_t s) {
    switch (s) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace zavelo_vozudida::http
