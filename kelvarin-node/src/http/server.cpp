#include "kelvarin_node/http/server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <vector>
#include <functional>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "kelvarin_ui/server_core.hpp"

namespace kelvarin_node::http {
namespace {

constexpr int kStopPollMs = 50;
constexpr auto kRetryPause = std::chrono::milliseconds(10);
// After refusing an oversized body, unread request bytes are drained for a short while so the
// kernel does not answer them with a reset that would destroy the refusal in flight.
constexpr size_t kRefusalDrainBytes = 1 << 20;
constexpr double kRefusalDrainSec = 1.0;

// Head and body leave in one write, so a kept connection never waits on a delayed acknowledgement.
IoResult<void> write_response(Stream& s, const Response& r) {
    std::string bytes = response_head(r.status, r.body.size());
    bytes += r.body;
    if (auto ok = s.write_all(bytes); !ok) return ok;
    return s.flush();
}

// Sockets refused by the accept loop: their answer is written at once, then one thread drains
// and closes them, so the refusal is not destroyed by a reset and the accept loop never waits.
class Lingerer {
public:
    static Lingerer& instance() {
        static Lingerer* l = new Lingerer();  // lives as long as the process, like its thread
        return *l;
    }
    void add(int fd) {
        std::lock_guard lock(mu_);
        if (entries_.size() >= kMaxLingering) {
            ::close(fd);
            return;
        }
        entries_.push_back({fd, std::chrono::steady_clock::now() + kLingerTime, 0});
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                entries_.pop_back();
                ::close(fd);
            }
        }
    }

private:
    struct Entry {
        int fd;
        std::chrono::steady_clock::time_point until;
        size_t drained;
    };
    static constexpr size_t kMaxLingering = 256;
    static constexpr auto kLingerTime = std::chrono::milliseconds(1000);

    void run() {
        for (;;) {
            std::vector<pollfd> fds;
            {
                std::lock_guard lock(mu_);
                for (const auto& e : entries_) fds.push_back({e.fd, POLLIN, 0});
            }
            if (fds.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
                continue;
            }
            (void)::poll(fds.data(), fds.size(), kStopPollMs);
            std::lock_guard lock(mu_);
            const auto now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < entries_.size();) {
                Entry& e = entries_[i];
                bool done = now >= e.until;
                char sink[4096];
                for (;;) {
                    const ssize_t n = ::recv(e.fd, sink, sizeof sink, MSG_DONTWAIT);
                    if (n > 0) {
                        e.drained += size_t(n);
                        if (e.drained > kRefusalDrainBytes) done = true;
                        else continue;
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        done = true;
                    }
                    break;
                }
                if (done) {
                    ::close(e.fd);
                    entries_[i] = entries_.back();
                    entries_.pop_back();
                } else {
                    ++i;
                }
            }
        }
    }

    std::mutex mu_;
    std::vector<Entry> entries_;
    bool started_ = false;
};

// After a refusal on a served connection, unread request bytes are drained so the kernel does not
// answer them with a reset that destroys the refusal in flight. A plain socket goes to the
// lingerer, so the connection's thread and request slot are free at once; a TLS one is drained
// here, since only this thread can read through its TLS state.
void drain_after_refusal(BufferedReader& reader) {
    Stream& s = reader.stream();
    (void)::shutdown(s.fd(), SHUT_WR);
    if (const int fd = s.release_plain_socket(); fd >= 0) {
        Lingerer::instance().add(fd);
        return;
    }
    s.set_timeouts(std::chrono::duration<double>(kRefusalDrainSec), std::chrono::duration<double>(kRefusalDrainSec));
    char sink[4096];
    size_t total = 0;
    while (total < kRefusalDrainBytes) {
        auto n = s.read(sink, sizeof sink);
        if (!n || *n == 0) break;
        total += *n;
    }
}

// The request loop of a connection that holds its slot.
IoResult<void> serve_requests(BufferedReader& reader, const std::string& peer, const Handler& handler,
                              guard::RequestGuard& guard) {
    const auto idle = std::chrono::duration<double>(guard.idle_timeout_sec());
    // The body cap holds whether or not the guard's checks are switched on.
    const uint64_t max_body = guard.max_message_bytes();
    for (;;) {
        // Between requests a connection may idle for the idle timeout; from a request's first
        // byte, the whole request must arrive within the request deadline.
        reader.set_deadline(std::nullopt);
        reader.stream().set_timeouts(idle, idle);
        auto ready = reader.wait_for_bytes();
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return {};
        const double deadline_sec = std::max(guard.settings().request_deadline_sec, guard.idle_timeout_sec());
        reader.set_deadline(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(deadline_sec)),
                            idle);
        ReadOutcome outcome = read_request(reader, peer, max_body);
        reader.set_deadline(std::nullopt);
        reader.stream().set_timeouts(idle, idle);
        if (auto* end = std::get_if<ConnectionEnds>(&outcome)) {
            if (end->error) return std::unexpected(*end->error);
            return {};
        }
        if (std::get_if<BodyTooLarge>(&outcome) != nullptr) {
            auto refused = write_response(reader.stream(), Response::error(409, guard::kBodyTooLarge));
            if (refused) drain_after_refusal(reader);
            return refused;
        }
        auto& raw = std::get<RawRequest>(outcome);
        const bool keep_alive = raw.keep_alive;
        Request req{std::move(raw.method), std::move(raw.path), std::move(raw.body), std::move(raw.peer)};
        Response resp = handler(req);
        if (auto ok = write_response(reader.stream(), resp); !ok) return ok;
        if (!keep_alive) return {};
    }
}

// Seconds as a duration the core can hold; beyond a day is taken as a day.
std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(int64_t(std::clamp(seconds, 0.001, 86400.0) * 1000));
}

// A connection the core admitted: its handshake is done and its first request byte is here.
// It holds one of the request slots until it ends.
void serve_admitted(Stream stream, const std::string& peer, const Handler& handler, guard::RequestGuard& guard,
                    Semaphore& slots) {
    if (!slots.try_acquire()) (void)slots.acquire_for(std::chrono::milliseconds(1000));
    struct Release {
        Semaphore& s;
        ~Release() { s.release(); }
    } release{slots};
    const auto idle = std::chrono::duration<double>(guard.idle_timeout_sec());
    stream.set_timeouts(idle, idle);
    BufferedReader reader(std::move(stream));
    (void)serve_requests(reader, peer, handler, guard);
}

}  // namespace

bool Semaphore::try_acquire() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
}

bool Semaphore::acquire_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!freed_.wait_for(lock, wait, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
}

void Semaphore::release() {
    {
        std::lock_guard lock(mu_);
        ++free_;
    }
    freed_.notify_one();
}

size_t Semaphore::available() const {
    std::lock_guard lock(mu_);
    return free_;
}

SlotGuard::~SlotGuard() {
    if (slots_) slots_->release();
    guard_->release_conn(peer_);
}

Server::Server(TcpListener listener, SharedHandler handler, SharedGuard guard, SharedServerTls tls)
    : handler_(std::move(handler)),
      guard_(std::move(guard)),
      slots_(std::make_shared<Semaphore>(kMaxConnectionThreads)),
      tls_(std::move(tls)),
      listener_(std::move(listener)) {}

void Server::serve_forever() {
    static const std::atomic<bool> never{false};
    for (;;) {
        serve_until(never);  // returns only when the core could not start (no poller or no worker)
        std::this_thread::sleep_for(kRetryPause);
    }
}

void Server::serve_until(const std::atomic<bool>& stop) {
    namespace core = kelvarin_ui::httpx;
    const guard::GuardSettings& settings = guard_->settings();
    core::Limits limits;
    // One worker per request slot; each serves a whole connection, as a connection thread would.
    limits.workers = kMaxConnectionThreads;
    limits.max_connections = 1 << 16;  // lowered to the descriptor limit by the core
    limits.max_pending = kMaxPendingConnections;
    limits.idle_timeout = millis(settings.idle_timeout_sec);
    limits.slot_wait = millis(settings.slot_wait_sec);
    limits.handshake_deadline = millis(settings.handshake_timeout_sec);

    core::Program program;
    program.take_address = [guard = guard_](const std::string& peer) { return guard->acquire_conn(peer); };
    program.give_address = [guard = guard_](const std::string& peer) { guard->release_conn(peer); };
    program.refusal = [](core::Refusal why) {
        Response r = why == core::Refusal::TooManyFromAddress ? Response::error(429, kTooManyConnections)
                     : why == core::Refusal::Busy             ? Response::error(503, kServerBusy)
                                                              : Response::error(409, guard::kBodyTooLarge);
        return response_head(r.status, r.body.size()) + r.body;
    };
    program.serve_connection = [handler = handler_, guard = guard_, slots = slots_](
                                   int fd, const std::string& peer, std::shared_ptr<void> session) {
        Stream stream = session ? std::static_pointer_cast<TlsAccept>(session)->into_stream() : Stream::plain(fd);
        serve_admitted(std::move(stream), peer, *handler, *guard, *slots);
    };
    if (tls_ != nullptr) {
        core::Transport transport;
        transport.open = [tls = tls_](int fd) -> std::shared_ptr<void> { return TlsAccept::start(fd, *tls); };
        transport.handshake = [](void* session) {
            switch (static_cast<TlsAccept*>(session)->step()) {
                case TlsAccept::Step::Done: return core::Transport::Step::Done;
                case TlsAccept::Step::WantRead: return core::Transport::Step::WantRead;
                case TlsAccept::Step::WantWrite: return core::Transport::Step::WantWrite;
                case TlsAccept::Step::Failed: break;
            }
            return core::Transport::Step::Failed;
        };
        transport.has_pending = [](void* session) { return static_cast<TlsAccept*>(session)->pending(); };
        transport.send_now = [](void* session, std::string_view bytes) {
            static_cast<TlsAccept*>(session)->send_now(bytes);
        };
        program.transport = std::move(transport);
    }
    core::run_core(listener_.fd(), limits, program, stop);
}

IoResult<void> handle_connection(int socket, const std::string& peer, const Handler& handler,
                                 guard::RequestGuard& guard, const tls::ServerConfig* tls) {
    std::optional<Stream> stream;
    if (tls != nullptr) {
        auto s = Stream::tls_server(socket, *tls);
        if (!s) return std::unexpected(IoError{s.error().message});
        stream.emplace(std::move(*s));
    } else {
        stream.emplace(Stream::plain(socket));
    }
    const auto idle = std::chrono::duration<double>(guard.idle_timeout_sec());
    stream->set_timeouts(idle, idle);
    const auto handshake = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(guard.settings().handshake_timeout_sec));
    if (auto shook = stream->finish_handshake(std::chrono::steady_clock::now() + handshake); !shook) return shook;
    BufferedReader reader(std::move(*stream));
    return serve_requests(reader, peer, handler, guard);
}

}  // namespace kelvarin_node::http
