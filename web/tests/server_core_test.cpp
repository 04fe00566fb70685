#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelvarin_ui/httpx.hpp"
#include "kelvarin_ui/server_core.hpp"
#include "support/flood.hpp"

namespace h = kelvarin_ui::httpx;
namespace t = kelvarin_node::testing;
using namespace std::chrono_literals;

namespace {

// The web server on the core with the given limits; the handler can be held on a gate.
class Served {
public:
    explicit Served(h::Limits limits) {
        auto s = h::Server::bind("127.0.0.1", 0);
        EXPECT_TRUE(s.has_value());
        port = s->local_port();
        auto handler = std::make_shared<const h::Handler>([this](const h::Request& r) {
            while (r.path == "/hold" && !release.load()) {
                holding = true;
                std::this_thread::sleep_for(5ms);
            }
            return h::Response::make(200, "text/plain", "ok " + r.method + " " + std::to_string(r.body.size()));
        });
        loop = std::thread([this, srv = std::make_shared<h::Server>(std::move(*s)), handler, limits] {
            srv->serve_until(stop, handler, "policy", limits, &stats);
        });
    }
    ~Served() {
        release = true;
        stop = true;
        loop.join();
    }
    uint16_t port = 0;
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    h::CoreStats stats;

private:
    std::atomic<bool> stop{false};
    std::thread loop;
};

// Waits until `done` holds or the deadline passes; the result of the last check.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = 10'000ms) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

h::Limits small_limits() {
    h::Limits l;
    l.workers = 4;
    l.max_conn_per_ip = 64;
    l.idle_timeout = 3000ms;
    l.request_deadline = 4000ms;
    return l;
}

bool soak() { return std::getenv("KELVARIN_SOAK") != nullptr; }

}  // namespace

TEST(FindHeadEnd, finds_the_blank_line_across_calls) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"GET / HTTP/1.0\r\n\r\n", 18}, {"GET /\n\n", 7},     {"\r\n", 2},
        {"GET / HTTP/1.0\r\nA: b\r\n", std::string::npos}, {"GET / HTTP/1.0\r\n  \r\nrest", 20},
    };
    for (const auto& [bytes, end] : cases) {
        size_t scanned = 0;
        EXPECT_EQ(h::find_head_end(bytes, scanned), end) << bytes;
    }
    std::string grow = "GET / HTTP/1.0\r\nA: b\r\n";
    size_t scanned = 0;
    EXPECT_EQ(h::find_head_end(grow, scanned), std::string::npos);
    grow += "\r\n";
    EXPECT_EQ(h::find_head_end(grow, scanned), grow.size());
}

// Idle sockets, slow senders and connections that only declare a huge body, all from one address,
// leave another client answered within a second, cost no thread and reserve no body memory.
TEST(ServerCore, flood_from_one_address_leaves_others_answered) {
    const size_t idle = soak() ? 512 : 96, slow = 20;
    const auto interval = soak() ? 20'000ms : 1000ms;
    h::Limits limits = small_limits();
    limits.max_conn_per_ip = soak() ? 1024 : 256;
    limits.idle_timeout = soak() ? 60'000ms : 10'000ms;
    limits.request_deadline = soak() ? 60'000ms : 10'000ms;
    Served served(limits);
    ASSERT_TRUE(t::timed_request(served.port, "GET /warm HTTP/1.0\r\n\r\n").has_value());
    const size_t threads_before = t::thread_count();
    const size_t rss_before = t::resident_kb();
    t::Flood big({.port = served.port, .source = "127.0.0.3", .big_body = 8, .declared = 64'000'000});
    t::Flood flood({.port = served.port, .idle = idle, .slow = slow, .interval = interval});
    ASSERT_TRUE(eventually([&] { return served.stats.open.load() >= idle + slow + 8; }));
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        auto got = t::timed_request(served.port, "GET /x HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(got.has_value());
        EXPECT_NE(got->answer.find("200 OK"), std::string::npos) << got->answer;
        EXPECT_LT(got->seconds, 1.0);
        slowest = std::max(slowest, got->seconds);
    }
    std::printf("flood %zu idle + %zu slow + 8 declared bodies: slowest answer %.4f s, rss +%zu kB, threads %zu -> %zu\n",
                idle, slow, slowest, t::resident_kb() - std::min(rss_before, t::resident_kb()), threads_before,
                t::thread_count());
    // Everything still open: nothing was answered or cut while the flood held.
    EXPECT_EQ(flood.still_open(), idle + slow);
    EXPECT_LT(t::resident_kb(), rss_before + 16 * 1024);
    // Threads: the test's own trickle thread plus nothing from the server.
    EXPECT_LE(t::thread_count(), threads_before + 2);
}

TEST(ServerCore, declared_body_over_the_cap_is_refused_unread_with_413) {
    h::Limits limits = small_limits();
    limits.max_body = 1000;
    Served served(limits);
    auto got = t::timed_request(served.port, "POST /p HTTP/1.0\r\nContent-Length: 1001\r\n\r\n");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->answer.rfind("HTTP/1.0 413 Request Entity Too Large\r\n", 0), 0u) << got->answer;
    EXPECT_TRUE(got->answer.ends_with(h::kBodyTooLarge));
    auto fits = t::timed_request(served.port, "POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(fits.has_value());
    EXPECT_TRUE(fits->answer.ends_with("ok POST 3")) << fits->answer;
    // Only the methods whose body is read look at the length at all.
    auto get = t::timed_request(served.port, "GET /p HTTP/1.0\r\nContent-Length: 5000\r\n\r\n");
    ASSERT_TRUE(get.has_value());
    EXPECT_TRUE(get->answer.ends_with("ok GET 0")) << get->answer;
}

TEST(ServerCore, idle_and_slow_connections_are_closed_at_their_deadlines) {
    h::Limits limits = small_limits();
    limits.idle_timeout = 1000ms;
    limits.request_deadline = 1500ms;
    Served served(limits);
    t::Flood idle({.port = served.port, .idle = 3});
    t::Flood slow({.port = served.port, .source = "127.0.0.4", .slow = 3, .interval = 200ms});
    ASSERT_TRUE(eventually([&] { return served.stats.open.load() >= 6; }, 5000ms));
    // The slow senders keep sending, yet the whole head must arrive within its deadline.
    EXPECT_TRUE(eventually([&] { return idle.still_open() == 0 && slow.still_open() == 0; }, 8000ms));
    EXPECT_GE(served.stats.timed_out.load(), 6u);
}

TEST(ServerCore, over_the_address_cap_and_when_busy_the_answer_is_503_with_a_body) {
    h::Limits limits = small_limits();
    limits.max_conn_per_ip = 2;
    limits.idle_timeout = 20'000ms;
    limits.workers = 1;
    limits.queue = 1;
    Served served(limits);
    t::Flood two({.port = served.port, .idle = 2});
    ASSERT_TRUE(eventually([&] { return served.stats.open.load() >= 2; }));
    auto third = t::timed_request(served.port, "GET / HTTP/1.0\r\n\r\n", "127.0.0.1");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->answer.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << third->answer;
    EXPECT_TRUE(third->answer.ends_with(h::kTooManyFromAddress));

    // One worker held, one request queued: the next complete request is told the server is busy.
    std::thread held([&] { (void)t::timed_request(served.port, "GET /hold HTTP/1.0\r\n\r\n", "127.0.0.5"); });
    ASSERT_TRUE(eventually([&] { return served.holding.load(); }));
    const size_t open_before = served.stats.open.load();
    std::thread queued([&] { (void)t::timed_request(served.port, "GET /q HTTP/1.0\r\n\r\n", "127.0.0.6"); });
    ASSERT_TRUE(eventually([&] { return served.stats.open.load() > open_before; }));
    std::this_thread::sleep_for(100ms);
    auto busy = t::timed_request(served.port, "GET /b HTTP/1.0\r\n\r\n", "127.0.0.7");
    served.release = true;
    held.join();
    queued.join();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->answer.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << busy->answer;
    EXPECT_TRUE(busy->answer.ends_with(h::kBusy));
}

// Bytes held for unfinished requests are bounded over all connections: the connection that would
// pass the bound is closed, the one already held and new requests are not.
TEST(ServerCore, bytes_held_for_unfinished_heads_are_bounded_over_all_connections) {
    h::Limits limits = small_limits();
    limits.max_buffered = 48 * 1024;
    limits.idle_timeout = limits.request_deadline = 20'000ms;
    Served served(limits);
    const std::string part = "GET / HTTP/1.0\r\nX-Fill: " + std::string(32 * 1024, 'a');
    auto closed = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    };
    const int first = t::connect_from("127.0.0.1", served.port);
    ASSERT_GE(first, 0);
    ASSERT_EQ(::send(first, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    ASSERT_TRUE(eventually([&] { return served.stats.open.load() == 1; }));
    // Held, not closed: under the bound alone.
    EXPECT_FALSE(eventually([&] { return closed(first); }, 300ms));
    const int second = t::connect_from("127.0.0.1", served.port);
    ASSERT_GE(second, 0);
    ASSERT_EQ(::send(second, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    EXPECT_TRUE(eventually([&] { return closed(second); }));
    EXPECT_FALSE(closed(first));
    auto other = t::timed_request(served.port, "GET /x HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->answer.ends_with("ok GET 0")) << other->answer;
    ::close(first);
    ::close(second);
}

// A program that keeps its connections: requests on one socket, pipelined ones included, are
// answered in order.
TEST(ServerCore, kept_connections_serve_requests_in_order) {
    h::Program p;
    p.frame = [](std::string_view head, const std::string&) {
        const size_t sp = head.find(' ');
        if (sp == std::string_view::npos) return h::Frame::close();
        return h::Frame::body(0, std::string(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1)));
    };
    p.respond = [](std::any& parsed, std::string) {
        const auto path = std::any_cast<std::string>(parsed);
        h::Reply r;
        r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
        r.keep_open = true;
        return r;
    };
    auto listener = kelvarin_node::http::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    std::atomic<bool> stop{false};
    std::thread loop([&] { h::run_core(listener->fd(), small_limits(), p, stop); });
    const int fd = t::connect_from("127.0.0.1", listener->local_port());
    ASSERT_GE(fd, 0);
    std::string got;
    auto read_until = [&](size_t want) {
        char buf[4096];
        while (got.size() < want) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
    };
    const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/a";
    (void)::send(fd, "GET /a HTTP/1.1\r\n\r\n", 19, MSG_NOSIGNAL);
    read_until(one.size());
    EXPECT_EQ(got, one);
    got.clear();
    const std::string both = "GET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n";
    (void)::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
    read_until(2 * one.size());
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/bHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/c");
    ::close(fd);
    stop = true;
    loop.join();
}

namespace {

// A toy transport for the whole-connection mode: the client must say "HI\n" before its request.
struct Greeting {
    int fd;
    std::string got;
};

h::Transport greeting_transport() {
    h::Transport tr;
    tr.open = [](int fd) { return std::make_shared<Greeting>(Greeting{fd, {}}); };
    tr.handshake = [](void* session) {
        auto& g = *static_cast<Greeting*>(session);
        char c;
        while (g.got.size() < 3) {
            const ssize_t n = ::recv(g.fd, &c, 1, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return h::Transport::Step::WantRead;
            if (n <= 0) return h::Transport::Step::Failed;
            g.got.push_back(c);
            if (std::string_view("HI\n").substr(0, g.got.size()) != g.got) return h::Transport::Step::Failed;
        }
        return h::Transport::Step::Done;
    };
    tr.send_now = [](void* session, std::string_view bytes) {
        (void)::send(static_cast<Greeting*>(session)->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    return tr;
}

// Sends `bytes` and reads until the server closes or `timeout` passes.
std::string exchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout = 10'000ms) {
    const int fd = t::connect_from("127.0.0.1", port);
    if (fd < 0) return "connect failed";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
            got += "<open>";
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    ::close(fd);
    return got;
}

}  // namespace

// A program that serves whole connections behind its own transport: the handshake runs on the
// poller within its deadline and holds no worker; a connection whose first request byte is here
// waits briefly for the one worker, then is told the server is busy through the transport.
TEST(ServerCore, whole_connections_shake_hands_on_the_poller_and_wait_briefly_for_a_worker) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);

    h::Limits limits;
    limits.workers = 1;
    limits.slot_wait = 400ms;
    limits.handshake_deadline = 500ms;
    limits.idle_timeout = 5000ms;
    std::atomic<bool> release{false}, holding{false}, stop{false};
    h::Program program;
    program.transport = greeting_transport();
    program.refusal = [](h::Refusal why) { return why == h::Refusal::Busy ? std::string("busy\n") : "cap\n"; };
    program.serve_connection = [&](int fd, const std::string&, std::shared_ptr<void> session) {
        EXPECT_EQ(static_cast<Greeting*>(session.get())->got, "HI\n");
        std::string line;
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
        while (line == "hold" && !release.load()) {
            holding = true;
            std::this_thread::sleep_for(5ms);
        }
        const std::string answer = "ok " + line + "\n";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    };
    h::CoreStats stats;
    std::thread loop([&] { h::run_core(lfd, limits, program, stop, &stats); });

    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    } alone[] = {
        {"greeted request is served", "HI\nping\n", "ok ping\n"},
        {"a wrong greeting is closed without a word", "HO\nping\n", ""},
        {"an unfinished greeting is closed at the handshake deadline, well before the idle timeout", "H", ""},
    };
    for (const auto& c : alone) EXPECT_EQ(exchange(port, c.bytes, 3000ms), c.answer) << c.name;

    // The one worker is held: a greeted request waits for it, then hears "busy" through the
    // transport; a greeted connection that sent nothing more is not refused; one that waits while
    // the worker frees up is served.
    std::thread held([&] { EXPECT_EQ(exchange(port, "HI\nhold\n"), "ok hold\n"); });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(port, "HI\nping\n"), "busy\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    EXPECT_EQ(exchange(port, "HI\n", 800ms), "<open>");
    std::thread later([&] { EXPECT_EQ(exchange(port, "HI\nlater\n"), "ok later\n"); });
    std::this_thread::sleep_for(100ms);
    release = true;
    held.join();
    later.join();
    EXPECT_EQ(stats.in_service.load(), 0u);
    stop = true;
    loop.join();
    ::close(lfd);
}
