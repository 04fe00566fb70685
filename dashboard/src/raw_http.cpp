#include "raw_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

#include "kelvarin_core/utf8.hpp"

namespace kelvarin_dashboard::rawhttp {

namespace {

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<uint16_t, std::monostate> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::unexpected(std::monostate{});
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::monostate{});
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535) return std::unexpected(std::monostate{});
    return uint16_t(v);
}

std::expected<Endpoint, UrlError> parse_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::unexpected(UrlError::Scheme);
    std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find('/'));
    Endpoint e;
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        e.host = std::string(authority.substr(0, colon));
        auto port = parse_port(authority.substr(colon + 1));
        if (!port) return std::unexpected(UrlError::Port);
        e.port = *port;
    } else {
        e.host = std::string(authority);
    }
    in_addr a{};
    if (::inet_pton(AF_INET, e.host.c_str(), &a) != 1) return std::unexpected(UrlError::Addr);
    return e;
}

std::expected<std::string, IoError> exchange(const Endpoint& to, std::string_view request, int io_timeout_sec,
                                             size_t max_bytes) {
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::unexpected(IoError{Stage::Connect, os_text(errno)});
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    ::inet_pton(AF_INET, to.host.c_str(), &addr.sin_addr);
    const int flags = ::fcntl(s.fd, F_GETFL, 0);
    ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(IoError{Stage::Connect, os_text(errno)});
        pollfd p{s.fd, POLLOUT, 0};
        int rc;
        while ((rc = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
        }
        if (rc == 0) return std::unexpected(IoError{Stage::Connect, os_text(ETIMEDOUT)});
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (rc < 0 || err != 0) return std::unexpected(IoError{Stage::Connect, os_text(rc < 0 ? errno : err)});
    }
    ::fcntl(s.fd, F_SETFL, flags);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(io_timeout_sec);
    // Every wait gets only what is left of the exchange's time.
    auto bound_next_wait = [&]() {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeval tv{time_t(left.count() / 1'000'000), suseconds_t(left.count() % 1'000'000)};
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    };

    size_t sent = 0;
    while (sent < request.size()) {
        if (!bound_next_wait()) return std::unexpected(IoError{Stage::Write, os_text(ETIMEDOUT)});
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError{Stage::Write, os_text(errno)});
        }
        sent += size_t(n);
    }
    std::string in;
    char buf[16384];
    for (;;) {
        if (!bound_next_wait()) return std::unexpected(IoError{Stage::Read, os_text(ETIMEDOUT)});
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            in.append(buf, size_t(n));
            if (max_bytes > 0 && in.size() > max_bytes)
                return std::unexpected(IoError{Stage::Read, "answer larger than " + std::to_string(max_bytes) + " bytes"});
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(IoError{Stage::Read, os_text(errno)});
    }
    return kelvarin_core::utf8::lossy(in);
}

std::expected<Answer, std::monostate> split_answer(const std::string& text) {
    const auto blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return std::unexpected(std::monostate{});
    const std::string_view head(text.data(), blank);
    Answer a;
    a.body = text.substr(blank + 4);
    size_t i = 0;
    int word = 0;
    while (i < head.size()) {
        while (i < head.size() && is_ws(head[i])) ++i;
        const size_t start = i;
        while (i < head.size() && !is_ws(head[i])) ++i;
        if (start == i) break;
        if (++word == 2) {
            const std::string_view w = head.substr(start, i - start);
            if (auto p = parse_port(w)) a.status = *p;
            break;
        }
    }
    return a;
}

}  // namespace kelvarin_dashboard::rawhttp
