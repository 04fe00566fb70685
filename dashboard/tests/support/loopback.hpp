#pragma once
// Loopback HTTP for the server tests: a raw client that sends exactly the headers it is given,
// and a fake peer (bridge relay, model server) that answers every request from a callback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dash_test {

struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

inline int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
}

inline HttpAnswer raw_exchange(uint16_t port, const std::string& request) {
    HttpAnswer r;
    const int fd = connect_loopback(port);
    if (fd < 0) return r;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string text = read_all(fd);
    ::close(fd);
    const auto blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return r;
    r.head = text.substr(0, blank);
    r.body = text.substr(blank + 4);
    if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

inline HttpAnswer http_get(uint16_t port, const std::string& target, const std::string& method = "GET") {
    return raw_exchange(port, method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// A POST with the dashboard's required same-origin headers unless `headers` is given.
inline HttpAnswer http_post(uint16_t port, const std::string& path, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (headers.empty())
        headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                   {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                   {"Content-Type", "application/json"},
                   {"Content-Length", std::to_string(body.size())}};
    std::string req = "POST " + path + " HTTP/1.0\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    return raw_exchange(port, req + "\r\n" + body);
}

// Answers each request with respond(request text); keeps every request it saw.
class FakePeer {
public:
    using Respond = std::function<std::string(const std::string&)>;
    explicit FakePeer(Respond respond) : respond_(std::move(respond)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        loop_ = std::thread([this] { accept_loop(); });
    }
    ~FakePeer() {
        stop_ = true;
        loop_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

    // A whole HTTP/1.1 answer with the given status and body.
    static std::string answer(int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: application/json\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::thread([this, c] { serve(c); }).detach();
        }
    }
    void serve(int c) {
        std::string req;
        char buf[8192];
        size_t want = std::string::npos;
        while (want == std::string::npos || req.size() < want) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
            const auto blank = req.find("\r\n\r\n");
            if (want == std::string::npos && blank != std::string::npos) {
                size_t length = 0;
                const auto at = req.find("Content-Length: ");
                if (at != std::string::npos && at < blank) length = std::stoul(req.substr(at + 16));
                want = blank + 4 + length;
            }
        }
        {
            std::lock_guard lock(mu_);
            seen_.push_back(req);
        }
        const std::string out = respond_(req);
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    Respond respond_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
};

}  // namespace dash_test
