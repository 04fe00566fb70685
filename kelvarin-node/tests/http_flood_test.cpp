// The node's plain HTTP server under a flood from one address: hundreds of idle sockets, slow
// senders and declared huge bodies. Another client must still be answered within a second, and
// the server's memory and threads must hardly move. The default run uses a short flood; the soak
// run (KELVARIN_SOAK) the full one, with a byte every 20 s from each slow sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelvarin_node/http/server.hpp"
#include "support/flood.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace t = kelvarin_node::testing;
using kelvarin_test::body_of;
using kelvarin_test::status_of;

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

}  // namespace

TEST(HttpFlood, IdleSlowAndHugeBodyClientsDoNotStopAnotherClient) {
    const bool soak = std::getenv("KELVARIN_SOAK") != nullptr;
    // The node's own limits: 32 connections an address, 8 s idle, 10 s per request, 16 MB bodies.
    const kelvarin_node::guard::GuardSettings settings;
    auto guard = std::make_shared<kelvarin_node::guard::RequestGuard>(settings);
    kelvarin_test::TestServer server(kelvarin_test::echo_handler(guard), settings);
    const uint16_t port = server.port();
    ASSERT_TRUE(t::timed_request(port, kPing).has_value());

    const size_t rss_before = t::resident_kb();
    const size_t threads_before = t::thread_count();
    size_t peak_threads = threads_before;
    double slowest = 0;
    {
        // One address: idle sockets, slow senders and huge declared bodies. The per-address cap
        // admits the first 32 and answers the rest 429.
        t::Flood flood({.port = port, .source = "127.0.0.1", .idle = soak ? 512u : 96u, .slow = 20,
                        .interval = soak ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(1000),
                        .big_body = 8, .declared = 64'000'000});
        // Huge declared bodies and slow senders that do get past the cap, from addresses of their own.
        t::Flood bodies({.port = port, .source = "127.0.0.3", .big_body = 8, .declared = 64'000'000});
        t::Flood slow({.port = port, .source = "127.0.0.4", .slow = 20,
                       .interval = soak ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(1000)});
        // The flooding address itself is told it holds too many connections, not dropped silently.
        auto refused = t::timed_request(port, kPing, "127.0.0.1");
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(status_of(refused->answer), 429) << refused->answer;
        EXPECT_EQ(body_of(refused->answer), R"({"error":"too many connections from peer"})");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak ? 60 : 4);
        int rounds = 0;
        while (std::chrono::steady_clock::now() < until || rounds < 5) {
            peak_threads = std::max(peak_threads, t::thread_count());
            auto got = t::timed_request(port, kPing, "127.0.0.2");
            ASSERT_TRUE(got.has_value()) << "round " << rounds;
            EXPECT_EQ(status_of(got->answer), 200) << got->answer;
            EXPECT_EQ(body_of(got->answer), R"({"pong":true})");
            slowest = std::max(slowest, got->seconds);
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        peak_threads = std::max(peak_threads, t::thread_count());
    }
    const size_t rss_after = t::resident_kb();
    EXPECT_LT(slowest, 1.0);
    EXPECT_LT(rss_after, rss_before + 16 * 1024);
    // A thread per admitted connection: the flooding address's 32, the slow senders' 20 and the
    // huge bodies' 8 at most, plus the flood helpers' and the server's own.
    EXPECT_LE(peak_threads, threads_before + size_t(settings.max_conn_per_ip) + 20 + 8 + 8);
    std::printf("node HTTP under %s flood: slowest answer %.4f s, rss %zu -> %zu kB, threads %zu -> peak %zu\n",
                soak ? "full" : "short", slowest, rss_before, rss_after, threads_before, peak_threads);
}
