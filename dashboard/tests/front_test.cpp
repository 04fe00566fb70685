// The request front served on loopback: methods, static files, the small GET routes, the POST
// guard chain, the read-only answer and the bridge routes against a fake relay.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelvarin_dashboard/server.hpp"
#include "support/dash_fixture.hpp"
#include "support/loopback.hpp"

using namespace dash_test;
namespace kd = kelvarin_dashboard;

namespace {

// Runs the real request handler on a loopback port, with a fake relay behind the bridge routes.
// The relay has to exist before start, which hands its URL to the bridge. The serving thread uses
// members of the fixture, so it must be joined before they are destroyed.
class Front : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<FakePeer> relay;
    std::shared_ptr<kd::App> app;
    std::atomic<bool> stop{false};
    std::thread loop;
    uint16_t port = 0;

    void SetUp() override {
        // The request text picks the answer. A quoted "nope" or "empty" in a POST body stands for
        // a relay that refuses or one that answers without a body, and other POSTs succeed.
        relay = std::make_unique<FakePeer>([](const std::string& req) {
            if (req.starts_with("GET /status")) return FakePeer::answer(200, R"({"lock":"seen","status":"minted"})");
            if (req.find("\"nope\"") != std::string::npos) return FakePeer::answer(404, R"({"error":"not found"})");
            if (req.find("\"empty\"") != std::string::npos) return FakePeer::answer(502, "");
            return FakePeer::answer(200, R"({"ok":true})");
        });
        start(false);
    }
    // Builds a new App and server on each call, so limits and counters start afresh. A caller that
    // wants a second server must first end the running loop, as guard_refuses_a_peer_over_its_rate
    // does.
    void start(bool strict_guard) {
        app = std::make_shared<kd::App>();
        app->dashboard.cache = std::make_shared<kd::VerifiedCache>(home.path(), std::nullopt, 0);
        app->ui_dir = home.path() / "ui";
        kelvarin_node::guard::GuardSettings gs;
        gs.enabled = strict_guard;
        // With no refill and a burst of 2, a peer gets two requests and then refusals, however
        // slowly the test runs. This matters only when strict_guard turns the guard on.
        gs.rate_per_sec = 0.0;
        gs.burst = 2.0;
        app->guard.reset(new kelvarin_ui::guard::RequestGuard(gs));
        // The assistant gets no backend, which is why a well-formed question ends in 503 "ai
        // unavailable" in these tests.
        app->assistant = std::make_shared<kd::ai::AiService>(std::nullopt, kd::ai::AiSettings{});
        app->bridge = std::make_shared<kd::bridge::SpanRelay>(relay->url());
        // Port 0 lets the system pick a free port. The number is known only after binding, and it
        // is copied into the app before the thread starts serving.
        auto server = kelvarin_ui::httpx::Server::bind("127.0.0.1", 0);
        ASSERT_TRUE(server.has_value());
        port = server->local_port();
        app->port = port;
        loop = std::thread([this, s = std::make_shared<kelvarin_ui::httpx::Server>(std::move(*server)),
                            h = kd::make_handler(app)] { s->serve_until(stop, h, kd::content_security_policy("")); });
    }
    void TearDown() override {
        stop = true;
        // Destroying a thread that is still joinable ends the process. The check covers a failed
        // bind, where no thread was started.
        if (loop.joinable()) loop.join();
    }
    void write_ui(const std::string& name, const std::string& data) {
        // The name may contain a folder, such as downloads/, so the parent is created first. The
        // temporary stream closes at the end of its statement, so the file is complete before the
        // next request.
        fs::create_directories((home.path() / "ui" / name).parent_path());
        std::ofstream(home.path() / "ui" / name, std::ios::binary) << data;
    }
};

// Left open on purpose of the cases that use it: each adds the quoted error type and the closing
// brace.
const std::string kTyped = "{\"error\": \"台帳の読み取り・検証に失敗しました\", \"type\": ";

}  // namespace

TEST_F(Front, only_get_and_post_are_served) {
    // Method names are case-sensitive, so "get" is refused like an unknown method. HEAD gets the
    // full 501 answer too, body included.
    for (const char* method : {"HEAD", "OPTIONS", "PUT", "get", "DELETE"}) {
        auto r = http_get(port, "/", method);
        EXPECT_EQ(r.status, 501) << method;
        EXPECT_EQ(r.body, "<html><body><h1>501 Unsupported method</h1></body></html>") << method;
        EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    }
    // The policy header is checked on a JSON route, so it is not limited to HTML pages.
    auto r = http_get(port, "/api/services");
    EXPECT_NE(r.head.find("Content-Security-Policy: default-src 'none'; connect-src 'self' wss://*.walletconnect.com "
                          "https://*.walletconnect.com; script-src 'self'"),
              std::string::npos)
        << r.head;
}

TEST_F(Front, static_files_come_only_from_the_route_table) {
    write_ui("index.html", "<html>home</html>");
    write_ui("dashboard.js", "let x = 1;");
    write_ui("downloads/FULLNODE_INSTALL_GUIDE_JA.md", "# 手順\n");
    // These two names exist, but as directories. Their routes must answer as if the file were
    // missing instead of trying to send a directory.
    fs::create_directories(home.path() / "ui/downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip");
    fs::create_directories(home.path() / "ui/dapp.html");

    // Two kinds of failure are kept apart: a path in the table whose file cannot be read gives
    // 503, and a path outside the table gives 404. index.html is on disk and served for "/", yet
    // asking for it by name is a 404, and a path with ".." is not resolved into a route.
    struct Case {
        std::string target;
        int status;
        std::string type, body;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<html>home</html>"},
        {"/assets/dashboard.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
        {"/downloads/FULLNODE_INSTALL_GUIDE_JA.md", 200, "text/markdown; charset=utf-8", "# 手順\n"},
        // Missing file, and a directory where a download should be.
        {"/assets/dashboard.css", 503, "application/json", kTyped + "\"FileNotFoundError\"}"},
        {"/downloads/ZAVELO-NETWORK-v1.9.1-20261202.zip", 503, "application/json", kTyped + "\"FileNotFoundError\"}"},
        {"/dapp", 503, "application/json", kTyped + "\"FileNotFoundError\"}"},
        // Files of the ui dir outside the table, and paths near the API prefix.
        {"/index.html", 404, "application/json", R"({"error": "not found"})"},
        {"/assets/../index.html", 404, "application/json", R"({"error": "not found"})"},
        {"/api", 404, "application/json", R"({"error": "not found"})"},
    };
    for (const auto& c : cases) {
        auto r = http_get(port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        // The line end is part of the match, so a bare "application/json" does not also accept a
        // type with a charset after it. The read API answers in the last Front test do carry a
        // charset.
        EXPECT_NE(r.head.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << c.target << "\n" << r.head;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST_F(Front, small_get_routes_and_read_api_errors) {
    EXPECT_EQ(http_get(port, "/api/services").body,
              R"({"network":"ZUQ research-only","web_signed_transactions":false,"faucet_claims":false,)"
              R"("production_ready":false,"browser_wallet_algorithm":"ML-DSA-65 default with encrypted vault; Ed25519 dev legacy only"})");
    const std::string key(64, 'a');
    // The expected address comes from the core library, so this checks that the route passes the
    // key through and not the derivation itself.
    auto derived = kelvarin_core::crypto::address("ed25519-demo", key);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(http_get(port, "/api/wallet/derive?public_key=" + key).body,
              R"({"address":")" + *derived + R"(","algorithm":"ed25519-demo"})");
    // Upper-case hex is refused here, unlike the bridge lock id, which is lowercased. A repeated
    // public_key is refused even when both values are valid and equal.
    for (const std::string& q : std::vector<std::string>{"public_key=" + std::string(64, 'A'), "public_key=abc", "",
                                                         "public_key=" + key + "&public_key=" + key}) {
        auto r = http_get(port, "/api/wallet/derive?" + q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.body, R"({"error": "invalid Ed25519 demo public key"})");
    }
    // Seven query fields are refused before any route runs.
    auto r = http_get(port, "/api/services?a=1&b=2&c=3&d=4&e=5&f=6&g=7");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kTyped + "\"ValueError\"}");
    // No verified store: the read API's own 503 with its Japanese text as raw UTF-8.
    r = http_get(port, "/api/overview");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\": \"" + std::string(kd::kNoVerifiedChain) + "\"}");
    // The gossip status needs no chain.
    r = http_get(port, "/api/p2p/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("source":"none")"), std::string::npos);
}

TEST_F(Front, about_page_renders_without_a_chain) {
    auto r = http_get(port, "/about");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_FALSE(r.body.empty());
}

TEST_F(Front, bridge_status_checks_the_lock_id_and_lowercases_it) {
    // The relay must receive 64 lower-case letters for these 64 capitals, as the request line
    // checked below shows.
    const std::string upper(64, 'F');
    auto r = http_get(port, "/api/bridge/status?lock_id=" + upper);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"lock":"seen","status":"minted"})");
    ASSERT_EQ(relay->requests().size(), 1u);
    EXPECT_TRUE(relay->requests()[0].starts_with("GET /status?lock_id=" + std::string(64, 'f') + " HTTP/1.1\r\n"));
    // The second value has the right length of 64 but ends in "g", which is not a hex digit.
    // Repeating the field is refused although each copy is valid alone.
    for (const std::string& q : std::vector<std::string>{"lock_id=" + std::string(63, 'a'), "lock_id=" + std::string(63, 'a') + "g",
                                                         "lock_id=" + upper + "&lock_id=" + upper, ""}) {
        auto bad = http_get(port, "/api/bridge/status?" + q);
        EXPECT_EQ(bad.status, 400) << q;
        EXPECT_EQ(bad.body, R"({"error": "invalid lock_id"})");
    }
    // The count is still one, so none of the malformed ids was passed on to the relay.
    EXPECT_EQ(relay->requests().size(), 1u);
}

TEST_F(Front, post_guard_chain_in_order) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::string body = R"({"question":"hi"})";
    const std::string len = std::to_string(body.size());
    // Each row departs in one respect from a request that would get past the guards. "localhost"
    // is refused although it names the same machine, because Host must carry the numeric address.
    // Transfer-Encoding is refused for being there at all: "identity" is not chunked and still
    // fails. A length must be present, made of digits only, above zero and within the limit, and
    // 120001 is over it.
    struct Case {
        std::string name;
        H headers;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"localhost host", {{"Host", "localhost:" + std::to_string(port)}, {"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", len}}, body, 403, R"({"error": "origin/content-type denied"})"},
        {"charset", {{"Host", host}, {"Origin", origin}, {"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", len}}, body, 403, R"({"error": "origin/content-type denied"})"},
        {"no origin", {{"Host", host}, {"Content-Type", "application/json"}, {"Content-Length", len}}, body, 403, R"({"error": "origin/content-type denied"})"},
        {"chunked", {{"Host", host}, {"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", len}, {"Transfer-Encoding", "identity"}}, body, 400, R"({"error": "chunked requests denied"})"},
        {"length 0", {{"Host", host}, {"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", "0"}}, "", 413, R"({"error": "request size rejected"})"},
        {"length plus", {{"Host", host}, {"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", "+" + len}}, body, 413, R"({"error": "request size rejected"})"},
        {"length missing", {{"Host", host}, {"Origin", origin}, {"Content-Type", "application/json"}}, body, 413, R"({"error": "request size rejected"})"},
        {"length over", {{"Host", host}, {"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", "120001"}}, std::string(120001, ' '), 413, R"({"error": "request size rejected"})"},
    };
    for (const auto& c : cases) {
        auto r = http_post(port, "/api/ai/chat", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.answer) << c.name;
    }
}

TEST_F(Front, post_bodies_and_families) {
    // The chat rows move inward: JSON parsing, then the shape of the object, then the assistant
    // itself. The spacing tells the layers apart, since parsing and shape errors have a space
    // after the colon and the assistant's own answers do not. A question of three spaces is a
    // valid string, so it passes the shape check and is refused by the assistant.
    struct Case {
        std::string path, body;
        int status;
        std::string answer;
    } cases[] = {
        {"/api/ai/chat", "{\"question\":1.5}", 400, R"({"error": "invalid number"})"},
        {"/api/ai/chat", "{\"a\":1,\"a\":2}", 400, R"({"error": "duplicate key"})"},
        {"/api/ai/chat", "[1]", 400, R"({"error": "expected JSON object"})"},
        {"/api/ai/chat", R"({"question":"x","extra":1})", 400, R"({"error": "expected {\"question\": ...}"})"},
        {"/api/ai/chat", R"({"question":7})", 400, R"({"error": "question must be a string"})"},
        {"/api/ai/chat", R"({"question":"   "})", 400, R"({"error":"invalid question"})"},
        {"/api/ai/chat", R"({"question":"what is a block?"})", 503, R"({"error":"ai unavailable"})"},
        // Without devnet services the gateway family is read-only, whatever the path.
        {"/api/transactions/submit", R"({"tx":{}})", 405, R"({"error":"dashboard is read-only"})"},
        {"/api/faucet/claim", R"({"address":"x"})", 405, R"({"error":"dashboard is read-only"})"},
        {"/api/nothing", "{}", 405, R"({"error":"dashboard is read-only"})"},
        // Bridge: member sets compared as sets; values are the relay's business.
        {"/api/bridge/burn-tx", R"({"user_pubkey":"u","lock_id":"l"})", 200, R"({"ok":true})"},
        {"/api/bridge/burn-tx", R"({"user_pubkey":"u","lock_id":"l","x":1})", 400, R"({"error": "unexpected bridge request keys"})"},
        {"/api/bridge/intent", R"({"intent":"nope"})", 404, R"({"error":"not found"})"},
        {"/api/bridge/burn-notify", R"({"lock_id":"empty","signature":"s"})", 502, R"({"error":"relay response malformed"})"},
    };
    for (const auto& c : cases) {
        auto r = http_post(port, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    }
    const auto seen = relay->requests();
    // Four bridge requests were sent, but the one with the extra member x was refused before
    // forwarding, so the relay saw three.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("POST /burn-tx HTTP/1.1\r\n"));
    // The body reaches the relay with its members in the order sent, not sorted by name.
    EXPECT_TRUE(seen[0].ends_with("\r\n\r\n{\"user_pubkey\":\"u\",\"lock_id\":\"l\"}")) << seen[0];
}

TEST_F(Front, bridge_posts_are_limited_per_client_and_relay_failures_are_503) {
    // Six posts are allowed per client in the window and the seventh is refused. This part runs on
    // the real clock, so the loop has to finish within a minute.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(http_post(port, "/api/bridge/intent", R"({"intent":1})").status, 200);
    auto r = http_post(port, "/api/bridge/intent", R"({"intent":1})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"bridge rate limit exceeded; retry shortly"})");

    // The same limit is checked with times passed in. Six calls at t0 use up client "a"; at 59
    // seconds it is still refused and at 60 it may post again, while "b" has its own count.
    kd::bridge::SpanRelay limited(relay->url());
    const auto t0 = kd::bridge::Clock::now();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(limited.forward_post_at("a", "/api/bridge/intent", kd::Value(1), t0).first, 200);
    EXPECT_EQ(limited.forward_post_at("a", "/api/bridge/intent", kd::Value(1), t0 + std::chrono::seconds(59)).first, 429);
    EXPECT_EQ(limited.forward_post_at("b", "/api/bridge/intent", kd::Value(1), t0).first, 200);
    EXPECT_EQ(limited.forward_post_at("a", "/api/bridge/intent", kd::Value(1), t0 + std::chrono::seconds(60)).first, 200);

    struct Case {
        std::string url, text;
    } cases[] = {
        {"https://127.0.0.1:1", "bridge relay url must be http://"},
        {"", "bridge relay url must be http://"},
        {"http://localhost:18777", "relay addr"},
        {"http://127.0.0.1:70000", "relay port"},
        {"http://127.0.0.1:", "relay port"},
    };
    for (const auto& c : cases) {
        kd::bridge::SpanRelay bad(c.url);
        auto [status, value] = bad.status(std::string(64, 'a'));
        EXPECT_EQ(status, 503) << c.url;
        EXPECT_EQ(value.dump(), R"({"error":"bridge relay unavailable: )" + c.text + "\"}") << c.url;
    }
    // Nothing listens on a closed peer's port.
    uint16_t closed;
    {
        // The peer serves only to obtain a port number. It is destroyed at the end of this block,
        // before the relay client tries to connect.
        FakePeer gone([](const std::string&) { return std::string(); });
        closed = gone.port();
    }
    kd::bridge::SpanRelay down("http://127.0.0.1:" + std::to_string(closed));
    auto [status, value] = down.status(std::string(64, 'a'));
    EXPECT_EQ(status, 503);
    // Only the start is compared, because the rest is the reason the connection failed and can
    // differ between systems.
    EXPECT_TRUE(value.get("error")->as_string()->starts_with("bridge relay unavailable: connect: ")) << value.dump();
}

// Behind the local gateway every visitor has its own assistant and bridge limits: the header the
// gateway sends names the client, not the gateway's own address.
TEST_F(Front, behind_the_gateway_limits_count_each_visitor) {
    // Every post comes from the same loopback peer, so the forwarded header is the only thing that
    // can tell visitors apart.
    auto post_as = [&](const std::string& visitor, const std::string& path, const std::string& body) {
        return http_post(port, path, body,
                         {{"Host", "127.0.0.1:" + std::to_string(port)},
                          {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                          {"Content-Type", "application/json"},
                          {"Content-Length", std::to_string(body.size())},
                          {"x-zuq-public-client-ip", visitor}});
    };
    // Seven posts are one more than a single client may send, so they all pass only if each
    // visitor is counted separately.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(post_as("203.0.113." + std::to_string(i + 1), "/api/bridge/intent", R"({"intent":1})").status, 200) << i;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(post_as("203.0.113.50", "/api/bridge/intent", R"({"intent":1})").status, 200);
    EXPECT_EQ(post_as("203.0.113.50", "/api/bridge/intent", R"({"intent":1})").status, 429);

    // Ten questions a minute per visitor: the eleventh from one visitor is refused, another's is not.
    for (int i = 0; i < 10; ++i) EXPECT_NE(post_as("198.51.100.1", "/api/ai/chat", R"({"question":"q"})").status, 429) << i;
    // The ten earlier questions were checked only for not being 429, since without a backend they
    // cannot succeed. They still use up the visitor's allowance.
    EXPECT_EQ(post_as("198.51.100.1", "/api/ai/chat", R"({"question":"q"})").status, 429);
    EXPECT_NE(post_as("198.51.100.2", "/api/ai/chat", R"({"question":"q"})").status, 429);
    // A value that is not an IP address is refused outright; it does not fall back to the peer's
    // own address.
    EXPECT_EQ(post_as("not-an-address", "/api/ai/chat", R"({"question":"q"})").body,
              R"({"error": "bad forwarded client"})");
}

TEST_F(Front, guard_refuses_a_peer_over_its_rate) {
    // The order matters. The old thread must be joined before start assigns a new one, because
    // assigning over a joinable thread ends the process. The flag must be cleared before the new
    // loop reads it, or serving would stop at once.
    stop = true;
    loop.join();
    stop = false;
    start(true);
    EXPECT_EQ(http_get(port, "/api/services").status, 200);
    EXPECT_EQ(http_get(port, "/api/services").status, 200);
    auto r = http_get(port, "/api/services");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error": "rate limit exceeded for peer"})");
}

TEST(Settings, flags_anywhere_first_value_and_silent_fallbacks) {
    // The first --port wins, and a missing or out-of-range value falls back to 8765 without an
    // error. Flags are searched for independently: in "--home --port 1234" the home takes the next
    // word, "--port", as its value, and that same word is still found as the port flag, giving
    // 1234.
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
        std::string home;
    } cases[] = {
        {{"kelvarin-dashboard"}, 8765, ".kelvarin-network"},
        {{"x", "--port", "8080", "--port", "9090"}, 8080, ".kelvarin-network"},
        {{"x", "--port"}, 8765, ".kelvarin-network"},
        {{"x", "--port", "+8080"}, 8080, ".kelvarin-network"},
        {{"x", "--port", "-1"}, 8765, ".kelvarin-network"},
        {{"x", "--port", "70000"}, 8765, ".kelvarin-network"},
        {{"x", "--home", "--port", "1234"}, 1234, "--port"},
        {{"stray", "--home", "/h", "word"}, 8765, "/h"},
    };
    for (const auto& c : cases) {
        const auto s = kd::parse_settings(c.args);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.home.string(), c.home);
    }
    const auto s = kd::parse_settings({"p", "--home", "/h", "--enable-faucet", "--base-port", "70000"});
    EXPECT_TRUE(s.faucet);
    EXPECT_FALSE(s.devnet_services);
    // An out-of-range base port leaves the option empty, where --port falls back to a default
    // number.
    EXPECT_FALSE(s.base_port_flag.has_value());
    // The UI folder is derived from the home folder, and the ".." stays in the path unresolved.
    EXPECT_EQ(s.ui_dir.string(), "/h/../app/kelvarin/ui");
}

TEST_F(Front, content_length_may_have_leading_zeros) {
    // The body is 18 bytes long, so the header reads 000000000018. The assistant's own answer
    // about the blank question proves that the length was accepted and the body read.
    const std::string body = R"({"question":"   "})";
    auto r = http_post(port, "/api/ai/chat", body,
                       {{"Host", "127.0.0.1:" + std::to_string(port)},
                        {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                        {"Content-Type", "application/json"},
                        {"Content-Length", "0000000000" + std::to_string(body.size())}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"invalid question"})");
}

TEST_F(Front, with_a_verified_chain_the_about_page_and_reports_answer) {
    auto t = chain_of(3);
    // The server is already running, so the chain must be picked up at request time and not only
    // at startup.
    write_chain(home.path(), t.chain);
    auto about = http_get(port, "/about");
    EXPECT_EQ(about.status, 200);
    EXPECT_NE(about.body.find(genesis_hash(t.chain)), std::string::npos);
    // The chain has height 3, which makes /api/parallel/3 the last valid height and 4, asked for
    // below, the first invalid one.
    for (const char* route : {"/api/auto", "/api/readiness", "/api/parallel", "/api/parallel/3", "/api/overview"}) {
        auto r = http_get(port, route);
        EXPECT_EQ(r.status, 200) << route << " " << r.body;
        EXPECT_NE(r.head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    }
    EXPECT_EQ(http_get(port, "/api/parallel/4").body, R"({"error": "invalid height"})");
    EXPECT_TRUE(http_get(port, "/api/readiness").body.starts_with(R"({"project":"KELVARIN","version":"2.4.0.dev0")"));
}
