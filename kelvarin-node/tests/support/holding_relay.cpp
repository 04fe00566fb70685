#include "support/holding_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kelvarin_node::testing {

namespace {

constexpr int POLL_MS = 20;

sockaddr_in address(const std::string& host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

HoldingRelay::HoldingRelay(const std::string& listen_host, uint16_t port, const std::string& target_host,
                           std::string held)
    : target_host_(target_host), port_(port), held_text_(std::move(held)) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(listen_host, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    listener_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

HoldingRelay::~HoldingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    if (listener_ >= 0) ::close(listener_);
}

void HoldingRelay::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0) continue;
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard lock(mu_);
        threads_.emplace_back([this, client] { pump(client); });
    }
}

void HoldingRelay::pump(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = address(target_host_, port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    bool holding = false;
    char buf[65536];
    while (!stop_) {
        pollfd p[2] = {{client, short(holding ? 0 : POLLIN), 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, POLL_MS) <= 0) continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (std::string_view(buf, size_t(n)).starts_with(held_text_)) {
                holding = true;  // from here on nothing of this connection reaches the validator
                ++held_;
                continue;
            }
            if (!send_all(server, buf, size_t(n))) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(client, buf, size_t(n))) break;
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace kelvarin_node::testing
