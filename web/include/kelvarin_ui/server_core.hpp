#pragma once
// The connection core of the project's HTTP servers. One poller thread accepts connections and
// reads request heads and bodies from all of them without blocking; a fixed pool of workers runs
// the program's handler on complete requests only. A slow, idle or hostile client therefore costs
// the bytes it actually sent, never a thread. Framing and answers stay the program's: the core
// only finds where a head ends, asks the program how long the body is, and writes what it gets.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace kelvarin_ui::httpx {

// Every bound of one server; each program sets its own.
struct Limits {
    size_t workers = 16;                 // handler threads, started once
    size_t queue = 256;                  // complete requests waiting for a worker
    size_t max_connections = 2048;       // open sockets in all states (lowered to the descriptor limit)
    size_t max_conn_per_ip = 64;         // open sockets per client address
    size_t max_head_bytes = 1 << 20;     // request line and headers together
    uint64_t max_body = 64'000'000;      // the largest body read; a longer declared one is refused unread
    std::vector<std::string> body_methods{"POST", "PUT", "PATCH"};  // the methods whose body is read
    std::chrono::milliseconds idle_timeout{10'000};      // waiting for a request's first byte
    std::chrono::milliseconds request_deadline{15'000};  // first byte to last body byte
    std::chrono::milliseconds write_deadline{30'000};    // a whole response
    // Connection start to the end of the request head; zero leaves the head to `request_deadline`.
    std::chrono::milliseconds head_deadline{0};
    // At `max_connections`, the connection that has waited longest for its request is closed to
    // make room, instead of the new one being refused: a server whose callers all share one
    // address cannot be held shut by old idle sockets.
    bool close_oldest_when_full = false;
    // Bytes held for requests still arriving, over all connections; past it the connection that
    // would add more is closed. Zero: no bound beyond the per-connection ones.
    uint64_t max_buffered = 0;
    // With a program that serves whole connections (`Program::serve_connection`): how long a
    // connection whose first request byte has arrived waits for a free worker before it is
    // refused as busy, and how many connections may be open without holding a worker (zero: no
    // bound beyond `max_connections`).
    std::chrono::milliseconds slot_wait{2'000};
    size_t max_pending = 0;
    // With a transport: connection start to the end of its handshake.
    std::chrono::milliseconds handshake_deadline{3'000};
};

// Why the core refuses a connection or request on its own.
enum class Refusal { TooManyFromAddress, Busy, BodyTooLarge };

// The program's reading of one request head.
struct Frame {
    enum class Kind { Close, Body, Refuse };
    Kind kind = Kind::Close;
    uint64_t body_length = 0;  // Body: bytes that follow the head
    std::string refusal;       // Refuse: the bytes sent before the connection closes
    std::any parsed;           // Body: handed to the responder with the body
    // Body: answered on the poller thread itself once the body is in, so it answers even while
    // every worker is taken. Only for answers that never wait; the reply goes out without
    // waiting (what does not fit is dropped) and the connection then ends.
    bool at_once = false;
    static Frame close() { return {}; }
    static Frame body(uint64_t length, std::any parsed, bool at_once = false) {
        return Frame{Kind::Body, length, {}, std::move(parsed), at_once};
    }
    static Frame refuse(std::string bytes) { return Frame{Kind::Refuse, 0, std::move(bytes), {}}; }
};

// What a worker writes back: the bytes in one write, then the file if any.
struct Reply {
    std::string bytes;
    std::optional<std::filesystem::path> file;
    bool keep_open = false;  // wait for the next request on this connection
    bool answered = true;    // false: close without writing anything
};

// A per-connection layer under HTTP (such as TLS) that the program brings: the core runs its
// handshake on the poller without blocking, and hands the finished session to the program's
// `serve_connection` (a transport is only for programs that serve whole connections). The core
// knows nothing of what the session is.
struct Transport {
    enum class Step { Done, WantRead, WantWrite, Failed };
    // The session of a freshly accepted socket; empty: the connection is closed. The session
    // never owns the socket.
    std::function<std::shared_ptr<void>(int fd)> open;
    // One non-blocking handshake step; Done once the peer is fully accepted.
    std::function<Step(void* session)> handshake;
    // Whether the session already holds bytes of the peer's first request.
    std::function<bool(void* session)> has_pending;
    // Sends a refusal through the session without waiting; what does not fit is dropped.
    std::function<void(void* session, std::string_view bytes)> send_now;
};

struct Program {
    // Called on the poller thread with the head (request line to blank line, both included);
    // must be quick and must not block.
    std::function<Frame(std::string_view head, const std::string& peer)> frame;
    // Called on a worker with what `frame` parsed and the body.
    std::function<Reply(std::any& parsed, std::string body)> respond;
    // The complete answer the core sends for its own refusals before closing.
    std::function<std::string(Refusal)> refusal;
    // Where a head ends in the bytes so far, as `find_head_end` below; empty: `find_head_end`.
    std::function<size_t(std::string_view bytes, size_t& scanned)> head_end;

    // Instead of `frame` and `respond`: a worker takes each connection as soon as its first
    // request byte arrives and serves it until it ends, reading and writing the socket itself
    // (blocking) and closing it. `workers` then bounds the connections in service at once.
    std::function<void(int fd, const std::string& peer, std::shared_ptr<void> session)> serve_connection;
    std::optional<Transport> transport;
    // The program's own per-address count in place of the core's `max_conn_per_ip`: taken at
    // accept, given back once the connection ends.
    std::function<bool(const std::string& peer)> take_address;
    std::function<void(const std::string& peer)> give_address;
};

// Counters for tests and status pages.
struct CoreStats {
    std::atomic<size_t> open{0};
    std::atomic<size_t> refused{0};
    std::atomic<size_t> timed_out{0};
    std::atomic<size_t> handled{0};
    std::atomic<size_t> in_service{0};  // connections a worker is serving (`serve_connection`)
};

// Runs the poller on the calling thread over an already listening socket until `stop` is set
// (checked at least every 100 ms); the workers are joined and every connection closed on return.
// The listener stays the caller's.
void run_core(int listen_fd, const Limits& limits, const Program& program, const std::atomic<bool>& stop,
              CoreStats* stats = nullptr);

// The index just past the blank line that ends a head in `bytes`, a lone first line that is blank
// counting as a whole head; npos while more bytes are needed. `scanned` keeps the place between calls.
size_t find_head_end(std::string_view bytes, size_t& scanned);

// A peer's IP address as text, without the port (empty for other families).
std::string peer_text(const sockaddr_storage& ss);

}  // namespace kelvarin_ui::httpx
