// The services' HTTP server. One thread waits on every connection at once (epoll) until its
// request is complete, then hands it to a fixed set of handler threads; one request per
// connection, then the connection is closed. A client that sends nothing costs a descriptor and a
// buffer, never a thread, and is closed when its head deadline passes.
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kelvarin_span_relay/http.hpp"

namespace kelvarin_span_relay {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes held for requests still arriving, over all connections; past it the connection that
// would add more is closed, so slow heads cannot grow memory without bound.
constexpr size_t MAX_BUFFERED = 256u << 20;
// Reads per connection per wake-up, so one fast sender cannot hold the loop.
constexpr int READS_PER_WAKE = 16;
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(100);
constexpr std::string_view ERR_BUSY = "server busy";

struct Job {
    int fd;
    Req req;
};

// Complete requests waiting for a handler thread.
class JobQueue {
public:
    explicit JobQueue(size_t limit) : limit_(limit) {}
    bool push(Job job) {
        {
            std::lock_guard lock(mu_);
            if (jobs_.size() >= limit_) return false;
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
        return true;
    }
    Job pop() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

private:
    const size_t limit_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
};

void write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a vanished or stalled client is not the server's concern
        off += static_cast<size_t>(n);
    }
}

void run_worker(std::shared_ptr<Handler> handler, std::shared_ptr<JobQueue> queue, std::chrono::milliseconds write_timeout) {
    for (;;) {
        Job job = queue->pop();
        // Blocking from here, with a bound on each write.
        ::fcntl(job.fd, F_SETFL, ::fcntl(job.fd, F_GETFL, 0) & ~O_NONBLOCK);
        const auto ms = write_timeout.count();
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(job.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        try {
            write_all(job.fd, reply_bytes((*handler)(job.req)));
        } catch (...) {
            // A failing handler ends its connection without a reply; the server goes on.
        }
        ::close(job.fd);
    }
}

// A connection still sending its request.
struct Waiting {
    std::string data;  // the head so far, until it is complete
    Clock::time_point accepted;
    std::optional<RequestHead> head;
    std::list<int>::iterator order;
};

class Loop {
public:
    Loop(int listener, int epoll_fd, std::shared_ptr<Handler> handler, std::shared_ptr<JobQueue> queue,
         const ServerLimits& limits)
        : listener_(listener), epoll_(epoll_fd), handler_(std::move(handler)), queue_(std::move(queue)), limits_(limits) {}

    [[noreturn]] void run() {
        epoll_event events[256];
        auto last_sweep = Clock::now();
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 256, static_cast<int>(SWEEP_INTERVAL.count()));
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == listener_) accept_all();
                else read_from(events[i].data.fd);
            }
            if (const auto now = Clock::now(); now - last_sweep >= SWEEP_INTERVAL) {
                sweep(now);
                last_sweep = now;
            }
        }
    }

private:
    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if ((errno == EMFILE || errno == ENFILE) && !order_.empty()) {
                    drop(order_.front());  // the oldest waiting client gives way to the new one
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return;
            }
            if (conns_.size() >= limits_.max_waiting) drop(order_.front());
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                continue;
            }
            order_.push_back(fd);
            Waiting w;
            w.accepted = Clock::now();
            w.order = std::prev(order_.end());
            conns_.emplace(fd, std::move(w));
        }
    }

    void read_from(int fd) {
        auto it = conns_.find(fd);
        if (it == conns_.end()) return;
        Waiting& w = it->second;
        char buf[IO_CHUNK];
        for (int i = 0; i < READS_PER_WAKE; ++i) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                // The client is done sending: a complete head is served with the body it has.
                if (w.head) dispatch(fd);
                else drop(fd);
                return;
            }
            const size_t got = static_cast<size_t>(r);
            if (buffered_ + got > MAX_BUFFERED) {
                drop(fd);
                return;
            }
            buffered_ += got;
            if (!w.head) {
                const size_t scan_from = w.data.size() >= 3 ? w.data.size() - 3 : 0;
                w.data.append(buf, got);
                if (w.data.size() > MAX_REQUEST_HEAD) {
                    drop(fd);
                    return;
                }
                const size_t head_end = w.data.find("\r\n\r\n", scan_from);
                if (head_end == std::string::npos) continue;
                w.head = parse_head(w.data, head_end);
                if (!w.head) {
                    drop(fd);
                    return;
                }
                buffered_ -= w.data.size() - w.head->req.body.size();
                w.data = std::string();
            } else {
                w.head->req.body.append(buf, got);
            }
            if (w.head->req.body.size() >= w.head->length) {
                dispatch(fd);
                return;
            }
        }
    }

    // Heads past their deadline are closed; bodies past theirs are served as they stand.
    void sweep(Clock::time_point now) {
        const auto first = std::min(limits_.head_deadline, limits_.body_deadline);
        for (auto it = order_.begin(); it != order_.end();) {
            const int fd = *it++;
            const Waiting& w = conns_.at(fd);
            const auto age = now - w.accepted;
            if (age < first) break;  // accepted in order: every later one is younger
            if (!w.head && age >= limits_.head_deadline) drop(fd);
            else if (w.head && age >= limits_.body_deadline) dispatch(fd);
        }
    }

    void forget(int fd) {
        auto it = conns_.find(fd);
        buffered_ -= it->second.data.size() + (it->second.head ? it->second.head->req.body.size() : 0);
        order_.erase(it->second.order);
        conns_.erase(it);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }

    void drop(int fd) {
        forget(fd);
        ::close(fd);
    }

    void dispatch(int fd) {
        auto it = conns_.find(fd);
        RequestHead head = std::move(*it->second.head);
        buffered_ -= head.req.body.size();
        it->second.head.reset();
        forget(fd);
        if (head.req.body.size() > head.length) head.req.body.resize(head.length);
        if (limits_.answer_at_once && limits_.answer_at_once(head.req)) {
            answer_now(fd, head.req);
            return;
        }
        if (queue_->push(Job{fd, std::move(head.req)})) return;
        // Every handler thread is taken and the queue is full: say so at once.
        write_all(fd, reply_bytes(Resp::err(503, ERR_BUSY)));
        ::close(fd);
    }

    // The reply is small: written without waiting, what does not fit at once is dropped.
    void answer_now(int fd, const Req& req) {
        try {
            write_all(fd, reply_bytes((*handler_)(req)));
        } catch (...) {
        }
        ::close(fd);
    }

    const int listener_;
    const int epoll_;
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<JobQueue> queue_;
    const ServerLimits limits_;
    std::unordered_map<int, Waiting> conns_;
    std::list<int> order_;  // waiting connections, oldest first
    size_t buffered_ = 0;
};

// Waiting connections each hold a descriptor: the soft limit goes up to what the system allows.
void raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

bool is_health_probe(const Req& req) { return req.method == "GET" && req.path == "/health"; }

ServerLimits service_limits() {
    ServerLimits limits;
    limits.answer_at_once = is_health_probe;
    return limits;
}

std::string serve(const std::string& address, Handler handler, ServerLimits limits) {
    const size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) return "bind " + address + ": " + gai_strerror(gai);
    int listener = -1;
    std::string last = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listener = fd;
            break;
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    if (listener < 0) return "bind " + address + ": " + last;

    raise_descriptor_limit();
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (epoll_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &ev) != 0)
        return "bind " + address + ": " + std::strerror(errno);

    auto shared = std::make_shared<Handler>(std::move(handler));
    auto queue = std::make_shared<JobQueue>(limits.max_queued);
    for (size_t i = 0; i < std::max<size_t>(limits.workers, 1); ++i) {
        try {
            std::thread(run_worker, shared, queue, limits.write_timeout).detach();
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
        }
    }
    Loop(listener, epoll_fd, shared, std::move(queue), limits).run();
}

}  // namespace kelvarin_span_relay
