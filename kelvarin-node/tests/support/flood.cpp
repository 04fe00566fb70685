#include "support/flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kelvarin_node::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The body length a complete response announces, when its head has arrived.
std::optional<size_t> complete_length(const std::string& got) {
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string head = got.substr(0, end);
    for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("content-length:");
    if (at == std::string::npos) return std::nullopt;
    return end + 4 + size_t(std::strtoull(head.c_str() + at + 15, nullptr, 10));
}

std::string proc_field(pid_t pid, const std::string& name) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return {};
}

}  // namespace

int connect_from(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<Timed> timed_request(uint16_t port, const std::string& request, const std::string& source,
                                   std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    const int fd = connect_from(source, port);
    if (fd < 0) return std::nullopt;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        if (auto want = complete_length(got); want && got.size() >= *want) break;
    }
    ::close(fd);
    if (got.empty()) return std::nullopt;
    return Timed{got, std::chrono::duration<double>(Clock::now() - start).count()};
}

Flood::Flood(Plan plan) : plan_(std::move(plan)) {
    for (size_t i = 0; i < plan_.idle; ++i)
        if (int fd = connect_from(plan_.source, plan_.port); fd >= 0) fds_.push_back(fd);
    const std::string big = "POST " + plan_.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(plan_.declared) + "\r\n\r\n";
    for (size_t i = 0; i < plan_.big_body; ++i) {
        if (int fd = connect_from(plan_.source, plan_.port); fd >= 0) {
            (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
    }
    for (size_t i = 0; i < plan_.slow; ++i)
        if (int fd = connect_from(plan_.source, plan_.port); fd >= 0) slow_fds_.push_back(fd);
    if (!slow_fds_.empty()) {
        trickle_ = std::thread([this] {
            const std::string head =
                plan_.trickle.empty() ? "GET " + plan_.target + " HTTP/1.1\r\nX-Slow: " : plan_.trickle;
            for (size_t at = 0; !stop_.load(); ++at) {
                const char byte = at < head.size() ? head[at] : 'a';
                for (int fd : slow_fds_) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (auto waited = std::chrono::milliseconds(0); waited < plan_.interval && !stop_.load();
                     waited += std::chrono::milliseconds(20))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
}

Flood::~Flood() {
    stop_ = true;
    if (trickle_.joinable()) trickle_.join();
    for (int fd : fds_) ::close(fd);
    for (int fd : slow_fds_) ::close(fd);
}

size_t Flood::still_open() {
    size_t open = 0;
    auto check = [&](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) {
            ++open;
            return;
        }
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) ++open;  // an answer waiting is not a close
    };
    for (int fd : fds_) check(fd);
    for (int fd : slow_fds_) check(fd);
    return open;
}

size_t resident_kb(pid_t pid) { return size_t(std::strtoull(proc_field(pid, "VmRSS").c_str(), nullptr, 10)); }
size_t thread_count(pid_t pid) { return size_t(std::strtoull(proc_field(pid, "Threads").c_str(), nullptr, 10)); }

}  // namespace kelvarin_node::testing
