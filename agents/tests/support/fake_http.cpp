#include "support/fake_http.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kwp_test {

FakeHttpServer::FakeHttpServer(std::vector<std::string> replies, int delay_ms)
    : replies_(std::move(replies)), delay_ms_(delay_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;  // the system picks a free port
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("fake server cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::vector<SeenRequest> FakeHttpServer::seen() const {
    std::lock_guard g(mu_);
    return seen_;
}

std::string FakeHttpServer::json_reply(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

void FakeHttpServer::run() {
    size_t served = 0;
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string buf;
        char tmp[4096];
        size_t head_end = std::string::npos, want = 0;
        for (;;) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, size_t(n));
            if (head_end == std::string::npos && (head_end = buf.find("\r\n\r\n")) != std::string::npos) {
                size_t cl = buf.find("Content-Length: ");
                want = cl == std::string::npos || cl > head_end ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            }
            if (head_end != std::string::npos && buf.size() >= head_end + 4 + want) break;
        }
        {
            std::lock_guard g(mu_);
            if (head_end != std::string::npos) seen_.push_back({buf.substr(0, head_end), buf.substr(head_end + 4)});
        }
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        const std::string& reply = replies_[std::min(served, replies_.size() - 1)];
        ++served;
        size_t done = 0;
        while (done < reply.size()) {
            ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }
}

}  // namespace kwp_test
