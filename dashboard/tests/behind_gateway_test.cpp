// The dashboard behind the public gateway, both real, on loopback: every visitor the gateway
// names has its own assistant and bridge limits at the dashboard.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kelvarin_dashboard/server.hpp"
#include "support/dash_fixture.hpp"
#include "support/loopback.hpp"
#include "zavelo_public_proxy/gateway.hpp"

using namespace dash_test;
namespace kd = kelvarin_dashboard;
namespace gw = zavelo_public_proxy;

// Requests travel from a raw socket through the gateway to the dashboard. Since the gateway
// connects to the dashboard from loopback for everybody, limits per visitor can work only if the
// visitor's address is passed along.
TEST(BehindGateway, each_visitor_has_its_own_limits) {
    TempHome home;
    // Answers each relayed intent with 200, so any other status in the bridge loop comes from the
    // gateway or the dashboard.
    FakePeer relay([](const std::string&) { return FakePeer::answer(200, R"({"ok":true})"); });
    auto app = std::make_shared<kd::App>();
    app->dashboard.cache = std::make_shared<kd::VerifiedCache>(home.path(), std::nullopt, 0);
    app->ui_dir = home.path() / "ui";
    kelvarin_node::guard::GuardSettings gs;
    // With the request guard off, the assistant and the bridge relay are left to do their own
    // counting at the dashboard.
    gs.enabled = false;
    app->guard.reset(new kelvarin_ui::guard::RequestGuard(gs));
    // The assistant has no index, so an admitted question cannot be answered. The checks below
    // therefore ask whether the status is 429, not whether it is 200.
    app->assistant = std::make_shared<kd::ai::AiService>(std::nullopt, kd::ai::AiSettings{});
    app->bridge = std::make_shared<kd::bridge::SpanRelay>(relay.url());
    auto server = kelvarin_ui::httpx::Server::bind("127.0.0.1", 0);
    ASSERT_TRUE(server.has_value());
    // Port 0 lets the system choose a free port. It must be read before the server is moved into
    // the thread, and the gateway needs it as its target.
    app->port = server->local_port();
    std::atomic<bool> stop{false};
    // The thread owns the server and the handler but refers to stop by reference, so it has to be
    // joined before stop goes out of scope.
    std::thread dashboard([&, s = std::make_shared<kelvarin_ui::httpx::Server>(std::move(*server)),
                           h = kd::make_handler(app)] { s->serve_until(stop, h, kd::content_security_policy("")); });

    gw::Settings settings;
    settings.faucet_db = (home.path() / "gw-faucet.sqlite3").string();
    settings.stats_db = (home.path() / "gw-stats.sqlite3").string();
    settings.evm_target = "127.0.0.1:1";
    settings.download_dir = home.path().string();
    auto shared = gw::make_shared_state(settings);
    std::string err;
    const int fd = gw::bind_listener("127.0.0.1:0", err);
    ASSERT_GE(fd, 0) << err;
    const auto gateway_port = static_cast<uint16_t>(std::stoi(gw::local_address(fd).substr(10)));
    // The listener thread is not joined here, so the flag is shared by pointer and not tied to
    // this stack frame.
    auto gateway_stop = std::make_shared<std::atomic<bool>>(false);
    gw::start_listener_thread(fd, std::make_shared<const gw::Site>(gw::make_site(false, "127.0.0.1", app->port)), shared,
                              gateway_stop);

    // A visitor's POST as the TLS front hands it to the gateway.
    auto visit = [&](const std::string& visitor, const std::string& path, const std::string& body) {
        // Each connection in this test comes from the same machine; the X-Zuq-Client-IP header is
        // what makes visitors differ. Content-Length is computed from the body so that the two
        // cannot drift apart.
        return raw_exchange(gateway_port, "POST " + path + " HTTP/1.1\r\nConnection: close\r\nContent-Type: "
                                          "application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                          "\r\nX-Zuq-Client-IP: " + visitor + "\r\n\r\n" + body);
    };
    // Seven visitors send one intent each. If the dashboard counted them as one client, a later
    // one could be refused.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(visit("203.0.113." + std::to_string(i + 1), "/api/bridge/intent", R"({"intent":1})").status, 200) << i;
    // Ten questions use up one visitor's default allowance and the eleventh gets 429, while the
    // next address is still admitted.
    for (int i = 0; i < 10; ++i) EXPECT_NE(visit("198.51.100.1", "/api/ai/chat", R"({"question":"q"})").status, 429) << i;
    EXPECT_EQ(visit("198.51.100.1", "/api/ai/chat", R"({"question":"q"})").status, 429);
    EXPECT_NE(visit("198.51.100.2", "/api/ai/chat", R"({"question":"q"})").status, 429);

    *gateway_stop = true;
    // The dashboard loop ends only when this flag is set, so it must come before the join or the
    // join would wait forever.
    stop = true;
    dashboard.join();
}
