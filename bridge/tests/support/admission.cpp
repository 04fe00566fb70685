/*
 * Runs a server inside the test process and measures how it answers /health while idle clients
 * occupy it. The port from serve_in_background goes to health_under_idle_connections, which opens
 * silent sockets, times the probes and then counts the sockets still open. Both send their
 * requests through exchange. Server and clients share one process, so thread counts and open
 * descriptors cover both sides.
 */
#include "support/admission.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace bridge_admission {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Binding to port 0 makes the kernel pick an unused port; getsockname reads back which one, and it
// is returned in host byte order, as loopback expects.
uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

long thread_count() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::string exchange(uint16_t port, const std::string& bytes, int timeout_ms, bool end_sending) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // A refused connection gives the same empty string as a silent server, so the start-up
        // wait can simply retry on empty.
        return {};
    }
    for (size_t off = 0; off < bytes.size();) {
        // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would kill the test process.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    if (end_sending) ::shutdown(fd, SHUT_WR);
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        // Recomputed each round so that a slow trickle of bytes cannot stretch the limit: with
        // 2000 ms allowed and 1500 gone, poll waits at most 500.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

uint16_t serve_in_background(kelvarin_span_relay::Handler handler, kelvarin_span_relay::ServerLimits limits) {
    const uint16_t port = free_port();
    // Captured by value because this function returns while the detached thread is still using
    // them.
    std::thread([port, handler = std::move(handler), limits] {
        kelvarin_span_relay::serve("127.0.0.1:" + std::to_string(port), handler, limits);
    }).detach();
    // Generous: the machine may be busy.
    for (int i = 0; i < 500 && exchange(port, "GET /health HTTP/1.1\r\n\r\n", 2000).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return port;
}

size_t idle_connection_count() {
    if (const char* n = std::getenv("BRIDGE_IDLE_CONNECTIONS")) return std::strtoul(n, nullptr, 10);
    return 400;
}

Flood health_under_idle_connections(uint16_t port, size_t connections, int probes) {
    Flood f;
    f.threads_before = thread_count();
    std::vector<int> idle;
    const sockaddr_in a = loopback(port);
    for (size_t i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            break;
        }
        idle.push_back(fd);
    }
    f.held = idle.size();
    // Let the server take them all in before it is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < probes; ++i) {
        const auto start = Clock::now();
        // exchange reads until the server closes, so the time includes that close; a connection
        // kept open would count as the full 5000 ms.
        const std::string reply = exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5000);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        f.slowest_health_ms = std::max(f.slowest_health_ms, ms);
        f.all_answered = f.all_answered && reply.starts_with("HTTP/1.1 200 OK\r\n");
    }
    f.threads_during = thread_count();
    // Still connected: none of the idle ones was closed for the probes' sake.
    size_t open = 0;
    for (int fd : idle) {
        // A quiet open socket has nothing to report, so poll gives 0; one closed by the server
        // turns readable and recv returns 0, which leaves it uncounted.
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) == 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) < 0) ++open;
    }
    f.held = std::min(f.held, open);
    for (int fd : idle) ::close(fd);
    return f;
}

}  // namespace bridge_admission
