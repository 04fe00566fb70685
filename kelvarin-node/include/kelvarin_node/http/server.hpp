#pragma once
// The node's HTTP/1.1 server: persistent connections, optional mutual TLS, on the project's server
// core. The core's poller counts a connection against the request guard's per-address cap from its
// accept, runs its TLS handshake without blocking within a short deadline, and once its first
// request starts to arrive gives it (after a brief wait) to one of 24 workers, which serves the
// connection until it ends. A client that cannot be served is told so with a JSON error rather
// than a silently closed socket.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kelvarin_core/reject.hpp"
#include "kelvarin_node/http/guard.hpp"
#include "kelvarin_node/http/request.hpp"
#include "kelvarin_node/tls/tls_config.hpp"

namespace kelvarin_node::http {

inline constexpr size_t kMaxConnectionThreads = 24;
// Connections accepted but not yet holding a request slot (in their handshake, before their first
// request byte, or waiting for a slot).
inline constexpr size_t kMaxPendingConnections = 128;
inline constexpr std::string_view kServerBusy = "server busy, try again";
inline constexpr std::string_view kTooManyConnections = "too many connections from peer";

// The request handler: called concurrently from every connection thread, so it must be safe for
// that. Routes, JSON parsing, rate limits and error texts are its business, not the server's.
using Handler = std::function<Response(const Request&)>;
using SharedHandler = std::shared_ptr<const Handler>;
using SharedGuard = std::shared_ptr<guard::RequestGuard>;
using SharedServerTls = std::shared_ptr<const tls::ServerConfig>;

// A bound, listening TCP socket (owned).
class TcpListener {
public:
    // Binds (host, port): an IPv4 or IPv6 literal without brackets, or a name that is resolved;
    // the addresses are tried in turn. Port 0 asks for an ephemeral port.
    // Failure: "cannot bind " + host + ":" + port + ": " + the error of the last attempt.
    static kelvarin_core::Result<TcpListener> bind(const std::string& host, uint16_t port);
    explicit TcpListener(int fd) : fd_(fd) {}
    TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TcpListener& operator=(TcpListener&& o) noexcept;
    TcpListener(const TcpListener&) = delete;
    ~TcpListener();
    int fd() const { return fd_; }
    uint16_t local_port() const;

private:
    int fd_ = -1;
};

// The count of free connection slots.
class Semaphore {
public:
    explicit Semaphore(size_t free) : free_(free) {}
    bool try_acquire();
    // Waits up to `wait` for a free slot.
    bool acquire_for(std::chrono::milliseconds wait);
    void release();
    size_t available() const;

private:
    mutable std::mutex mu_;
    std::condition_variable freed_;
    size_t free_;
};

// One connection thread's claim on a server slot and its peer's per-address count; both are
// given back exactly once when the claim is dropped.
class SlotGuard {
public:
    SlotGuard(std::string peer, std::shared_ptr<Semaphore> slots, SharedGuard guard)
        : peer_(std::move(peer)), slots_(std::move(slots)), guard_(std::move(guard)) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard();

private:
    std::string peer_;
    std::shared_ptr<Semaphore> slots_;
    SharedGuard guard_;
};

class Server {
public:
    // Does not bind: takes a bound listener. `tls` absent means plain TCP.
    Server(TcpListener listener, SharedHandler handler, SharedGuard guard, SharedServerTls tls = nullptr);

    // Serves on the caller's thread; never returns.
    [[noreturn]] void serve_forever();
    // The same, ending once `stop` is set (checked at least every 100 ms), after the connections
    // being served have ended.
    void serve_until(const std::atomic<bool>& stop);

    uint16_t local_port() const { return listener_.local_port(); }
    // Connections holding a request slot.
    size_t active_connections() const { return kMaxConnectionThreads - slots_->available(); }

private:
    SharedHandler handler_;
    SharedGuard guard_;
    std::shared_ptr<Semaphore> slots_;
    SharedServerTls tls_;
    TcpListener listener_;
};

// Serves one accepted connection on the calling thread until it ends; takes ownership of the
// socket. Under TLS the handshake must finish within the guard's handshake deadline.
IoResult<void> handle_connection(int socket, const std::string& peer, const Handler& handler,
                                 guard::RequestGuard& guard, const tls::ServerConfig* tls);

}  // namespace kelvarin_node::http
