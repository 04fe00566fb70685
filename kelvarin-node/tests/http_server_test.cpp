#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/http/server.hpp"
#include "support/flood.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace http = kelvarin_node::http;
using kelvarin_test::body_of;
using kelvarin_test::RawConn;
using kelvarin_test::status_of;
using kelvarin_test::TestServer;

// A server whose handler is the echo handler bound to the server's own guard.
struct EchoServer {
    explicit EchoServer(kelvarin_node::guard::GuardSettings s = kelvarin_test::test_guard_settings())
        : guard(std::make_shared<kelvarin_node::guard::RequestGuard>(s)),
          server(kelvarin_test::echo_handler(guard), s) {}
    std::shared_ptr<kelvarin_node::guard::RequestGuard> guard;  // the handler's rate limiter
    TestServer server;
};

bool serves_ping(uint16_t port) {
    http::Client c;
    auto r = c.request("127.0.0.1", port, "/ping", std::nullopt);
    return r.has_value() && r->canonical() == R"({"pong":true})";
}

TEST(HttpServer, ClientRoundTripsGetAndPostOnOneKeptConnection) {
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto handler = std::make_shared<const http::Handler>([&](const http::Request& r) {
        {
            std::lock_guard l(mu);
            threads.insert(std::this_thread::get_id());  // one thread per connection
        }
        if (r.method == "GET" && r.path == "/ping") return http::Response::ok(R"({"pong":true})");
        if (r.method == "POST" && r.path == "/echo") return http::Response::ok(r.body);
        return http::Response::error(404, "not found");
    });
    TestServer srv(handler, kelvarin_test::test_guard_settings());
    http::Client client;
    auto g = client.request("127.0.0.1", srv.port(), "/ping", std::nullopt);
    ASSERT_TRUE(g.has_value()) << g.error().message;
    EXPECT_EQ(g->canonical(), R"({"pong":true})");
    auto p = client.request("127.0.0.1", srv.port(), "/echo", std::string_view(R"({"b":[1,2],"a":"x"})"));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->canonical(), R"({"a":"x","b":[1,2]})");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.request("127.0.0.1", srv.port(), "/ping", std::nullopt));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(srv.active(), 1u);

    auto missing = client.request("127.0.0.1", srv.port(), "/nope", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "peer " + std::to_string(srv.port()) + R"( rejected /nope: HTTP 404, {"error":"not found"})");
}

TEST(HttpServer, UnknownRouteGetsTheNotFoundBodyWithTheFourHeaders) {
    EchoServer s;
    RawConn c(s.server.port());
    ASSERT_TRUE(c.send("GET /unknown HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nContent-Length: 21\r\n\r\n"
                  R"({"error":"not found"})");
}

TEST(HttpServer, HandlerStatusIsSentWithItsReasonPhrase) {
    auto handler = std::make_shared<const http::Handler>(
        [](const http::Request&) { return http::Response{R"({"tea":1})", 418}; });
    TestServer srv(handler, kelvarin_test::test_guard_settings());
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->starts_with("HTTP/1.1 418 Error\r\n")) << *r;
}

TEST(HttpServer, SixthRequestOfABurstOfFiveIsRateLimited) {
    auto settings = kelvarin_test::test_guard_settings();
    settings.burst = 5;
    settings.rate_per_sec = 0;
    EchoServer s(settings);
    http::Client client;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.request("127.0.0.1", s.server.port(), "/ping", std::nullopt)) << i;
    auto sixth = client.request("127.0.0.1", s.server.port(), "/ping", std::nullopt);
    ASSERT_FALSE(sixth.has_value());
    EXPECT_EQ(sixth.error().message, "peer " + std::to_string(s.server.port()) +
                                         R"( rejected /ping: HTTP 429, {"error":"rate limit exceeded for peer"})");
}

// Beyond the 24 request slots a connection waits briefly for one; if none frees up it is told the
// server is busy, never closed silently.
TEST(HttpServer, ConnectionBeyondTwentyFourWaitsForASlotThenGetsABusyAnswer) {
    auto settings = kelvarin_test::test_guard_settings();
    settings.slot_wait_sec = 1.0;
    EchoServer s(settings);
    std::vector<std::unique_ptr<RawConn>> held;
    for (size_t i = 0; i < http::kMaxConnectionThreads; ++i) {
        held.push_back(std::make_unique<RawConn>(s.server.port()));
        ASSERT_TRUE(held.back()->send("GET /ping HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(held.back()->read_response().has_value()) << i;  // served and kept open
    }
    EXPECT_EQ(s.server.active(), 24u);
    RawConn extra(s.server.port());
    ASSERT_TRUE(extra.connected());
    extra.send("GET /ping HTTP/1.1\r\n\r\n");
    auto busy = extra.read_to_close();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(status_of(*busy), 503) << *busy;
    EXPECT_EQ(body_of(*busy), R"({"error":"server busy, try again"})");

    // A connection that arrives while all slots are taken is served as soon as one frees up.
    RawConn waiting(s.server.port());
    ASSERT_TRUE(waiting.send("GET /ping HTTP/1.1\r\n\r\n"));
    held.pop_back();
    auto served = waiting.read_response();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(body_of(*served), R"({"pong":true})");
}

TEST(HttpServer, PerAddressCapAnswersTheConnectionBeyondItWith429) {
    auto settings = kelvarin_test::test_guard_settings();
    settings.max_conn_per_ip = 2;
    EchoServer s(settings);
    RawConn a(s.server.port()), b(s.server.port());
    for (RawConn* c : {&a, &b}) {
        ASSERT_TRUE(c->send("GET /ping HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(c->read_response().has_value());
    }
    RawConn third(s.server.port());
    ASSERT_TRUE(third.send("GET /ping HTTP/1.1\r\n\r\n"));
    auto refused = third.read_to_close();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(status_of(*refused), 429) << *refused;
    EXPECT_EQ(body_of(*refused), R"({"error":"too many connections from peer"})");
    EXPECT_EQ(s.server.active(), 2u);
}

// A burst of concurrent clients from one address: every one gets an HTTP answer, served or refused
// with a JSON error, and none sees a silently closed connection.
TEST(HttpServer, EveryClientOfABurstGetsAnHttpAnswer) {
    const size_t clients = 99;
    EchoServer s;
    std::vector<std::string> answers(clients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            RawConn c(s.server.port(), std::chrono::seconds(20));
            if (!c.send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")) return;
            answers[i] = c.read_to_close().value_or("");
        });
    for (auto& t : threads) t.join();
    size_t served = 0;
    for (const auto& a : answers) {
        const int status = status_of(a);
        EXPECT_TRUE(status == 200 || status == 429 || status == 503) << "[" << a << "]";
        if (status != 200) {
            EXPECT_NE(body_of(a).find("\"error\""), std::string::npos) << a;
        }
        served += status == 200;
    }
    EXPECT_GE(served, size_t(32));  // at least the per-address cap's worth is served
    std::printf("burst of %zu concurrent clients: %zu served, %zu refused with a JSON error\n", clients, served,
                clients - served);
}

// Slow senders are cut at the request deadline, however steadily they trickle.
TEST(HttpServer, TrickledRequestIsCutAtTheRequestDeadline) {
    auto settings = kelvarin_test::test_guard_settings();
    settings.idle_timeout_sec = 1.0;
    settings.request_deadline_sec = 1.5;
    EchoServer s(settings);
    kelvarin_node::testing::Flood slow({.port = s.server.port(), .slow = 3, .interval = std::chrono::milliseconds(300)});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500 && s.server.active() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(s.server.active(), 3u);
    ASSERT_TRUE(s.server.wait_active_at_most(0, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(serves_ping(s.server.port()));
}

TEST(HttpServer, IdleClientIsDroppedAfterTheIdleTimeout) {
    auto settings = kelvarin_test::test_guard_settings();
    settings.idle_timeout_sec = 1;
    EchoServer s(settings);
    RawConn silent(s.server.port(), std::chrono::seconds(20));
    RawConn half(s.server.port(), std::chrono::seconds(20));
    ASSERT_TRUE(half.send("GET /ping HTTP/1.1\r\nHost:"));  // stalls inside the headers
    EXPECT_TRUE(silent.closed_without_bytes());
    EXPECT_TRUE(half.closed_without_bytes());
    EXPECT_TRUE(s.server.wait_active_at_most(0));
}

TEST(HttpServer, AnnouncedHugeBodyIsRefusedWithoutReadingEvenWithTheGuardOff) {
    for (bool enabled : {true, false}) {
        auto settings = kelvarin_test::test_guard_settings();
        settings.enabled = enabled;
        settings.max_message_bytes = 1000;
        EchoServer s(settings);
        for (const char* length : {"9223372036854775808", "1001"}) {
            RawConn c(s.server.port());
            ASSERT_TRUE(c.send(std::string("POST /echo HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n{}"));
            auto all = c.read_to_close();
            ASSERT_TRUE(all.has_value());
            EXPECT_EQ(status_of(*all), 409) << *all;
            EXPECT_EQ(body_of(*all), R"({"error":"request body too large"})");
        }
        RawConn fits(s.server.port());
        ASSERT_TRUE(fits.send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')));
        auto r = fits.read_response();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(status_of(*r), 200);
    }
}

// Each case is sent on its own connection; the responses that come back before the server
// closes it (or the client stops waiting) are compared, then a clean client must still be served.
TEST(HttpServer, MalformedAndUnusualRequestsGetTheirAnswerOrAClosedConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> bodies;  // expected response bodies, in order
    } cases[] = {
        {"one word request line", "GARBAGE\r\n\r\n", {R"({"error":"not found"})"}},
        {"blank request line ends quietly", "\r\nGET /ping HTTP/1.1\r\n\r\n", {}},
        {"two content lengths, the last counts",
         "POST /echo HTTP/1.1\r\nContent-Length: 50\r\nContent-Length: 2\r\n\r\nhi",
         {R"({"body":"hi","method":"POST","path":"/echo","peer":"127.0.0.1"})"}},
        {"negative content length gives an empty body", "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
         {R"({"body":"","method":"POST","path":"/echo","peer":"127.0.0.1"})"}},
        {"chunked body is not decoded: the chunk lines become requests",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         {R"({"body":"","method":"POST","path":"/echo","peer":"127.0.0.1"})", R"({"error":"not found"})"}},
        {"body cut short gets no response", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {}},
        {"eof inside headers gets no response", "GET /ping HTTP/1.1\r\nHost: x\r\n", {}},
        {"pipelined requests are answered in order",
         "GET /ping HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nzGET /x HTTP/1.1\r\n\r\n",
         {R"({"pong":true})", R"({"body":"z","method":"POST","path":"/echo","peer":"127.0.0.1"})",
          R"({"error":"not found"})"}},
        {"HTTP/1.0 without keep-alive closes after one response",
         "GET /ping HTTP/1.0\r\n\r\nGET /ping HTTP/1.0\r\n\r\n", {R"({"pong":true})"}},
        {"HTTP/1.0 with keep-alive in any case stays open",
         "GET /ping HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\nGET /ping HTTP/1.0\r\n\r\n",
         {R"({"pong":true})", R"({"pong":true})"}},
        {"keep-alive and close together close", "GET /ping HTTP/1.1\r\nconnection: keep-alive, close\r\n\r\nGET /ping HTTP/1.1\r\n\r\n",
         {R"({"pong":true})"}},
        {"request line too long ends the connection", std::string(70000, 'A') + "\r\n\r\n", {}},
        {"header line too long ends the connection", "GET /ping HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n", {}},
        {"lower-case method is passed on as sent", "get /ping HTTP/1.1\r\n\r\n", {R"({"error":"not found"})"}},
        {"invalid UTF-8 in the path is replaced", "POST /echo\xff HTTP/1.1\r\n\r\n", {R"({"error":"not found"})"}},
    };
    EchoServer s;
    for (const auto& c : cases) {
        RawConn conn(s.server.port());
        ASSERT_TRUE(conn.send(c.bytes)) << c.name;
        conn.shutdown_write();
        auto all = conn.read_to_close();
        ASSERT_TRUE(all.has_value()) << c.name << ": connection neither answered nor closed";
        std::vector<std::string> bodies;
        std::string_view rest = *all;
        while (!rest.empty()) {
            size_t head_end = rest.find("\r\n\r\n");
            ASSERT_NE(head_end, std::string_view::npos) << c.name;
            size_t cl = rest.find("Content-Length: ");
            size_t len = std::stoul(std::string(rest.substr(cl + 16, head_end - cl - 16)));
            bodies.emplace_back(rest.substr(head_end + 4, len));
            rest.remove_prefix(head_end + 4 + len);
        }
        EXPECT_EQ(bodies, c.bodies) << c.name;
        EXPECT_TRUE(serves_ping(s.server.port())) << "after " << c.name;
    }
}

TEST(HttpServer, RandomGarbageNeverStopsTheServer) {
    EchoServer s;
    std::mt19937_64 rng(20240611);
    const std::vector<std::string> pieces = {"GET ", "POST ", "/echo", "/ping", " HTTP/1.1", " HTTP/1.0", "\r\n",
                                             "\n", "Content-Length: ", "Connection: close", "99", "-1", ":", " ",
                                             "\r\n\r\n", "{", "\"", "\xff", std::string(1, '\0')};
    for (int round = 0; round < 150; ++round) {
        std::string bytes;
        int parts = static_cast<int>(rng() % 40);
        for (int i = 0; i < parts; ++i) {
            if (rng() % 3 == 0) {
                size_t n = rng() % 64;
                for (size_t k = 0; k < n; ++k) bytes.push_back(static_cast<char>(rng() & 0xff));
            } else {
                bytes += pieces[rng() % pieces.size()];
            }
        }
        RawConn conn(s.server.port());
        ASSERT_TRUE(conn.connected());
        conn.send(bytes);
        conn.shutdown_write();
        auto all = conn.read_to_close();
        ASSERT_TRUE(all.has_value()) << "round " << round;
        if (!all->empty()) {
            EXPECT_TRUE(all->starts_with("HTTP/1.1 ")) << "round " << round;
        }
    }
    EXPECT_TRUE(serves_ping(s.server.port()));
    EXPECT_TRUE(s.server.wait_active_at_most(0));
}

TEST(HttpServer, ThrowingHandlerEndsOnlyItsConnectionAndGivesBackTheSlots) {
    auto settings = kelvarin_test::test_guard_settings();
    settings.max_conn_per_ip = 1;
    auto handler = std::make_shared<const http::Handler>([](const http::Request& r) -> http::Response {
        if (r.path == "/boom") throw std::runtime_error("boom");
        return http::Response::ok("{}");
    });
    TestServer srv(handler, settings);
    {
        RawConn c(srv.port());
        ASSERT_TRUE(c.send("GET /boom HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(c.closed_without_bytes());
    }
    ASSERT_TRUE(srv.wait_active_at_most(0));
    // The address count is given back just after the slot, as the connection's thread ends.
    for (int i = 0; i < 500 && srv.guard().conn_entry_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srv.guard().conn_entry_count(), 0u);
    http::Client client;
    EXPECT_TRUE(client.request("127.0.0.1", srv.port(), "/ok", std::nullopt).has_value());
}

}  // namespace
