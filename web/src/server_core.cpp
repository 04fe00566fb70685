// The poller and worker pool behind every HTTP server of the project.
#include "kelvarin_ui/server_core.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvarin_ui::httpx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;
// One connection's read per wake-up, so one fast sender cannot starve the others.
constexpr size_t kReadPerWake = 1 << 20;
constexpr int kPollMs = 100;
constexpr size_t kFileChunk = 65536;
// After a refusal, unread request bytes are drained for a moment so the kernel does not answer
// them with a reset that would destroy the refusal in flight.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 1 << 20;
constexpr size_t kMaxLingering = 256;
// Descriptors kept free for the program's own files and clients.
constexpr size_t kReservedDescriptors = 64;

// Handshaking: the transport's handshake is under way. SlotWait: a whole-connection program's
// connection whose first byte arrived, waiting for a free worker.
enum class State { Handshaking, Waiting, Reading, SlotWait, Lingering };

struct Conn {
    int fd = -1;
    std::string peer;
    State state = State::Waiting;
    std::string buf;
    size_t scanned = 0;
    size_t head_end = std::string::npos;
    uint64_t body_length = 0;
    std::any parsed;
    bool at_once = false;
    Clock::time_point since;       // accepted, or handed back for its next request
    Clock::time_point first_byte;  // the request's first byte arrived
    Clock::time_point deadline;
    size_t drained = 0;
    bool listed = false;  // in the poller's oldest-first list of connections awaiting a request
    std::list<int>::iterator order;
    std::shared_ptr<void> session;  // the transport's, when there is one
    bool secured = false;           // the transport's handshake is done
};

void set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    (void)::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

bool is_blank_line(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
    return true;
}

size_t descriptor_budget(size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
    // A server holds many sockets by design; take what the hard limit allows.
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
        (void)::getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur == RLIM_INFINITY) return wanted;
    const size_t usable = rl.rlim_cur > kReservedDescriptors * 2 ? size_t(rl.rlim_cur) - kReservedDescriptors
                                                                 : size_t(rl.rlim_cur) / 2;
    return std::min(wanted, usable);
}

// Writes all of `bytes` on a blocking socket before `until`; false on failure or when time ran out.
bool write_until(int fd, std::string_view bytes, Clock::time_point until) {
    while (!bytes.empty()) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval tv{time_t(us / 1'000'000), suseconds_t(us % 1'000'000)};
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

class Core {
public:
    Core(const Limits& limits, const Program& program, CoreStats* stats)
        : limits_(limits), program_(program), stats_(stats ? stats : &own_stats_) {
        limits_.max_connections = descriptor_budget(std::max<size_t>(limits_.max_connections, 1));
        limits_.workers = std::max<size_t>(limits_.workers, 1);
    }

    void run(int listen_fd, const std::atomic<bool>& stop) {
        listen_fd_ = listen_fd;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_ < 0 || wake_ < 0) return cleanup();
        set_blocking(listen_fd_, false);
        watch(listen_fd_, EPOLLIN);
        watch(wake_, EPOLLIN);
        std::vector<std::thread> workers;
        for (size_t i = 0; i < limits_.workers; ++i) {
            try {
                workers.emplace_back([this] { work(); });
            } catch (...) {
                break;  // fewer workers than asked still serve
            }
        }
        std::vector<epoll_event> events(256);
        auto next_sweep = Clock::now();
        while (!stop.load() && !workers.empty()) {
            const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), kPollMs);
            for (int i = 0; i < n; ++i) {
                const int fd = events[size_t(i)].data.fd;
                if (fd == listen_fd_) accept_all();
                else if (fd == wake_) take_returned();
                else if (auto it = conns_.find(fd); it != conns_.end()) on_readable(*it->second);
            }
            const auto now = Clock::now();
            if (now >= next_sweep) {
                sweep(now);
                next_sweep = now + std::chrono::milliseconds(kPollMs);
            }
        }
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers) t.join();
        take_returned();
        while (!conns_.empty()) close_conn(*conns_.begin()->second);
        cleanup();
    }

private:
    void cleanup() {
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        epoll_ = wake_ = -1;
    }

    void watch(int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    // ---- per-address counts: shared with the workers, which close kept connections ----
    bool take_address(const std::string& peer) {
        if (program_.take_address) return program_.take_address(peer);
        std::lock_guard lock(addr_mu_);
        size_t& n = per_address_[peer];
        if (n >= limits_.max_conn_per_ip) {
            if (n == 0) per_address_.erase(peer);
            return false;
        }
        ++n;
        return true;
    }
    void give_address(const std::string& peer) {
        if (program_.give_address) return program_.give_address(peer);
        std::lock_guard lock(addr_mu_);
        auto it = per_address_.find(peer);
        if (it == per_address_.end()) return;
        if (--it->second == 0) per_address_.erase(it);
    }

    void accept_all() {
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && limits_.close_oldest_when_full && !awaiting_.empty()) {
                    close_oldest();  // the oldest waiting client gives way to the new one
                    continue;
                }
                return;  // EAGAIN, or out of descriptors: the next wake-up tries again
            }
            const int one = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (stats_->open.load() >= limits_.max_connections) {
                if (limits_.close_oldest_when_full && !awaiting_.empty()) {
                    close_oldest();
                } else {
                    ++stats_->refused;
                    ::close(fd);
                    continue;
                }
            }
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->peer = peer_text(ss);
            c->secured = !program_.transport;
            ++stats_->open;
            Conn& conn = *c;
            conns_.emplace(fd, std::move(c));
            watch(fd, EPOLLIN | EPOLLRDHUP);
            if (!take_address(conn.peer)) {
                conn.peer.clear();  // holds no count
                refuse(conn, Refusal::TooManyFromAddress);
                continue;
            }
            if (limits_.max_pending != 0 && pending() > limits_.max_pending) {
                refuse(conn, Refusal::Busy);
                continue;
            }
            conn.since = Clock::now();
            conn.deadline = conn.since + limits_.idle_timeout;
            enlist(conn);
            if (program_.transport) {
                try {
                    conn.session = program_.transport->open(fd);
                } catch (...) {
                    conn.session.reset();
                }
                if (!conn.session) {
                    close_conn(conn);
                    continue;
                }
                conn.state = State::Handshaking;
                conn.deadline = conn.since + limits_.handshake_deadline;
            }
        }
    }

    // Open connections that no worker is serving and that are not being let go, this one included.
    size_t pending() const {
        const size_t open = stats_->open.load(), other = stats_->in_service.load() + lingering_;
        return open > other ? open - other : 0;
    }

    void handshake(Conn& c) {
        Transport::Step step = Transport::Step::Failed;
        try {
            step = program_.transport->handshake(c.session.get());
        } catch (...) {
        }
        if (step == Transport::Step::Failed) return close_conn(c);
        if (step == Transport::Step::WantRead || step == Transport::Step::WantWrite) {
            epoll_event ev{};
            ev.events = step == Transport::Step::WantRead ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
            ev.data.fd = c.fd;
            (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
            return;
        }
        c.secured = true;
        c.state = State::Waiting;
        c.since = Clock::now();
        c.deadline = c.since + limits_.idle_timeout;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = c.fd;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        bool ready = false;
        if (program_.transport->has_pending) {
            try {
                ready = program_.transport->has_pending(c.session.get());
            } catch (...) {
            }
        }
        if (ready && program_.serve_connection) want_worker(c);
    }

    // A whole-connection program's connection whose first request byte is here.
    void want_worker(Conn& c) {
        {
            std::lock_guard lock(mu_);
            if (busy_ < limits_.workers && !stopping_) return hand_over(c);
        }
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        delist(c);
        c.state = State::SlotWait;
        c.deadline = Clock::now() + limits_.slot_wait;
        slot_waiters_.push_back(c.fd);
    }

    // Called with `mu_` held: the connection leaves the poller for a worker.
    void hand_over(Conn& c) {
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        delist(c);
        release_buffer(c);
        ++busy_;
        ++stats_->in_service;
        auto node = conns_.extract(c.fd);
        jobs_.push_back(std::move(node.mapped()));
        cv_.notify_one();
    }

    // Gives freed workers to the connections that waited longest.
    void promote_waiters() {
        std::lock_guard lock(mu_);
        while (!slot_waiters_.empty() && busy_ < limits_.workers && !stopping_) {
            const int fd = slot_waiters_.front();
            slot_waiters_.pop_front();
            auto it = conns_.find(fd);
            if (it == conns_.end() || it->second->state != State::SlotWait) continue;
            hand_over(*it->second);
        }
    }

    void enlist(Conn& c) {
        awaiting_.push_back(c.fd);
        c.order = std::prev(awaiting_.end());
        c.listed = true;
    }
    void delist(Conn& c) {
        if (!c.listed) return;
        awaiting_.erase(c.order);
        c.listed = false;
    }
    void close_oldest() {
        auto it = conns_.find(awaiting_.front());
        ++stats_->refused;
        close_conn(*it->second);
    }
    // Gives back the bytes a connection holds for its request to the shared budget.
    void release_buffer(Conn& c) {
        buffered_ -= std::min<uint64_t>(buffered_, c.buf.size());
        c.buf.clear();
        c.buf.shrink_to_fit();
    }

    void close_conn(Conn& c) {
        const int fd = c.fd;
        delist(c);
        release_buffer(c);
        c.session.reset();
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (c.state != State::Lingering && !c.peer.empty()) give_address(c.peer);
        if (c.state == State::Lingering) --lingering_;
        ::close(fd);
        --stats_->open;
        conns_.erase(fd);  // destroys `c`
    }

    // Sends the refusal and drains for a moment; the address count is given back at once.
    void refuse(Conn& c, Refusal why) {
        ++stats_->refused;
        send_and_linger(c, program_.refusal ? program_.refusal(why) : std::string());
    }

    void send_and_linger(Conn& c, const std::string& bytes) {
        // A fresh socket's send buffer takes a short answer whole; what does not fit is dropped.
        // Before its transport's handshake is done, nothing can be said to the peer.
        if (!bytes.empty() && c.secured) {
            if (c.session && program_.transport->send_now) {
                try {
                    program_.transport->send_now(c.session.get(), bytes);
                } catch (...) {
                }
            } else if (!c.session) {
                (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        if (c.state == State::SlotWait) watch(c.fd, EPOLLIN | EPOLLRDHUP);  // to drain while lingering
        if (!c.peer.empty()) give_address(c.peer);
        c.peer.clear();
        if (lingering_ >= kMaxLingering) return close_conn(c);
        (void)::shutdown(c.fd, SHUT_WR);
        delist(c);
        release_buffer(c);
        c.state = State::Lingering;
        ++lingering_;
        c.deadline = Clock::now() + kLinger;
    }

    void on_readable(Conn& c) {
        if (c.state == State::Handshaking) return handshake(c);
        if (program_.serve_connection && c.state == State::Waiting) {
            // The worker reads the request itself; here only its first byte is awaited.
            char one;
            ssize_t n;
            do n = ::recv(c.fd, &one, 1, MSG_PEEK);
            while (n < 0 && errno == EINTR);
            if (n > 0) return want_worker(c);
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return close_conn(c);
            return;
        }
        char chunk[kReadChunk];
        size_t got_now = 0;
        bool ended = false;
        while (got_now < kReadPerWake) {
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 || c.state != State::Reading) {
                if (n <= 0) return close_conn(c);
            }
            if (n == 0) {
                ended = true;  // a client may half-close after its request: answer what is complete
                break;
            }
            got_now += size_t(n);
            if (c.state == State::Lingering) {
                c.drained += size_t(n);
                if (c.drained > kLingerBytes) return close_conn(c);
                continue;
            }
            if (c.state == State::Waiting) {
                c.state = State::Reading;
                c.first_byte = Clock::now();
                c.deadline = head_deadline(c);
            }
            if (limits_.max_buffered != 0 && buffered_ + size_t(n) > limits_.max_buffered) return close_conn(c);
            buffered_ += size_t(n);
            c.buf.append(chunk, size_t(n));
            if (c.head_end == std::string::npos && c.buf.size() > limits_.max_head_bytes + kReadChunk) break;
        }
        if (c.state != State::Reading) return;
        const int fd = c.fd;
        advance(c);
        if (!ended) return;
        // Still waiting for bytes that can no longer come: nothing to answer.
        auto it = conns_.find(fd);
        if (it != conns_.end() && it->second.get() == &c && c.state == State::Reading) close_conn(c);
    }

    // The deadline of a connection still reading its head.
    Clock::time_point head_deadline(const Conn& c) const {
        auto until = c.first_byte + limits_.request_deadline;
        if (limits_.head_deadline.count() > 0) until = std::min(until, c.since + limits_.head_deadline);
        return until;
    }

    // Moves a reading connection on as far as its buffered bytes allow.
    void advance(Conn& c) {
        if (c.head_end == std::string::npos) {
            c.head_end = program_.head_end ? program_.head_end(c.buf, c.scanned) : find_head_end(c.buf, c.scanned);
            if (c.head_end == std::string::npos) {
                if (c.buf.size() > limits_.max_head_bytes) return close_conn(c);
                return;
            }
            if (c.head_end > limits_.max_head_bytes) return close_conn(c);
            Frame f;
            try {
                f = program_.frame(std::string_view(c.buf).substr(0, c.head_end), c.peer);
            } catch (...) {
                f = Frame::close();
            }
            if (f.kind == Frame::Kind::Close) return close_conn(c);
            if (f.kind == Frame::Kind::Refuse) return send_and_linger(c, f.refusal);
            if (f.body_length > limits_.max_body) return refuse(c, Refusal::BodyTooLarge);
            c.body_length = f.body_length;
            c.parsed = std::move(f.parsed);
            c.at_once = f.at_once;
            c.deadline = c.first_byte + limits_.request_deadline;
        }
        if (c.buf.size() - c.head_end < c.body_length) return;
        dispatch(c);
    }

    void dispatch(Conn& c) {
        if (c.at_once) return answer_at_once(c);
        {
            std::lock_guard lock(mu_);
            if (jobs_.size() >= limits_.queue) {
                // fallthrough to the refusal below, outside the lock
            } else {
                (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                delist(c);
                buffered_ -= std::min<uint64_t>(buffered_, c.buf.size());
                auto node = conns_.extract(c.fd);
                jobs_.push_back(std::move(node.mapped()));
                cv_.notify_one();
                return;
            }
        }
        refuse(c, Refusal::Busy);
    }

    // Runs the responder here on the poller thread and sends its answer without waiting.
    void answer_at_once(Conn& c) {
        Reply reply;
        try {
            reply = program_.respond(c.parsed, c.buf.substr(c.head_end, size_t(c.body_length)));
        } catch (...) {
            reply.answered = false;
        }
        c.parsed.reset();
        ++stats_->handled;
        if (!reply.answered) return close_conn(c);
        send_and_linger(c, reply.bytes);
    }

    void work() {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                c = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (program_.serve_connection) serve_whole(std::move(c));
            else serve_one(std::move(c));
        }
    }

    // The program owns the socket from here and closes it when it is done.
    void serve_whole(std::unique_ptr<Conn> c) {
        set_blocking(c->fd, true);
        try {
            program_.serve_connection(c->fd, c->peer, std::move(c->session));
        } catch (...) {
            // a failing program loses its own connection only
        }
        ++stats_->handled;
        --stats_->in_service;
        give_address(c->peer);
        --stats_->open;
        {
            std::lock_guard lock(mu_);
            --busy_;
        }
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void serve_one(std::unique_ptr<Conn> c) {
        std::string body = c->buf.substr(c->head_end, size_t(c->body_length));
        std::string rest = c->buf.substr(c->head_end + size_t(c->body_length));
        c->buf.clear();
        c->buf.shrink_to_fit();
        Reply reply;
        try {
            reply = program_.respond(c->parsed, std::move(body));
        } catch (...) {
            reply.answered = false;  // a failing handler loses its own connection only
        }
        c->parsed.reset();
        ++stats_->handled;
        bool ok = reply.answered;
        if (ok) {
            set_blocking(c->fd, true);
            const auto until = Clock::now() + limits_.write_deadline;
            ok = write_until(c->fd, reply.bytes, until);
            if (ok && reply.file) {
                std::ifstream in(*reply.file, std::ios::binary);
                std::string chunk(kFileChunk, '\0');
                while (ok && in) {
                    in.read(chunk.data(), std::streamsize(chunk.size()));
                    const auto n = in.gcount();
                    if (n <= 0) break;
                    ok = write_until(c->fd, std::string_view(chunk.data(), size_t(n)), until);
                }
            }
            set_blocking(c->fd, false);
        }
        if (ok && reply.keep_open) {
            c->buf = std::move(rest);
            c->scanned = 0;
            c->head_end = std::string::npos;
            c->body_length = 0;
            c->state = c->buf.empty() ? State::Waiting : State::Reading;
            std::lock_guard lock(mu_);
            if (!stopping_) {
                returned_.push_back(std::move(c));
                const uint64_t one = 1;
                (void)!::write(wake_, &one, sizeof one);
                return;
            }
        }
        give_address(c->peer);
        ::close(c->fd);
        --stats_->open;
    }

    void take_returned() {
        uint64_t sink;
        while (::read(wake_, &sink, sizeof sink) > 0) {
        }
        promote_waiters();
        std::vector<std::unique_ptr<Conn>> back;
        {
            std::lock_guard lock(mu_);
            back.swap(returned_);
        }
        const auto now = Clock::now();
        for (auto& c : back) {
            Conn& conn = *c;
            conn.since = conn.first_byte = now;
            conn.at_once = false;
            conn.deadline = conn.state == State::Waiting ? now + limits_.idle_timeout : head_deadline(conn);
            buffered_ += conn.buf.size();
            conns_.emplace(conn.fd, std::move(c));
            enlist(conn);
            watch(conn.fd, EPOLLIN | EPOLLRDHUP);
            if (conn.state == State::Reading) advance(conn);  // a pipelined request already here
        }
    }

    void sweep(Clock::time_point now) {
        std::vector<Conn*> late;
        for (auto& [fd, c] : conns_)
            if (c->deadline <= now) late.push_back(c.get());
        for (Conn* c : late) {
            if (c->state == State::SlotWait) {
                refuse(*c, Refusal::Busy);  // no worker freed up in time
                continue;
            }
            if (c->state != State::Lingering) ++stats_->timed_out;
            close_conn(*c);
        }
        promote_waiters();
    }

    Limits limits_;
    const Program& program_;
    CoreStats own_stats_;
    CoreStats* stats_;
    int listen_fd_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    size_t lingering_ = 0;
    uint64_t buffered_ = 0;                                 // bytes of requests still arriving
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;  // the poller's alone
    std::list<int> awaiting_;                               // connections awaiting a request, oldest first

    std::mutex addr_mu_;
    std::unordered_map<std::string, size_t> per_address_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::deque<std::unique_ptr<Conn>> jobs_;
    size_t busy_ = 0;              // workers serving a whole connection
    std::deque<int> slot_waiters_;  // the poller's alone, oldest first
    std::vector<std::unique_ptr<Conn>> returned_;
};

}  // namespace

size_t find_head_end(std::string_view bytes, size_t& scanned) {
    while (true) {
        const size_t nl = bytes.find('\n', scanned);
        if (nl == std::string_view::npos) return std::string_view::npos;
        const std::string_view line = bytes.substr(scanned, nl + 1 - scanned);
        scanned = nl + 1;
        if (is_blank_line(line)) return scanned;
    }
}

std::string peer_text(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

void run_core(int listen_fd, const Limits& limits, const Program& program, const std::atomic<bool>& stop,
              CoreStats* stats) {
    Core core(limits, program, stats);
    core.run(listen_fd, stop);
}

}  // namespace kelvarin_ui::httpx
