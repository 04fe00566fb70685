/*
 * Checks the network side of the bot against servers running inside the test: the HTTPS client,
 * the REST calls built on it and the gateway connection over WebSocket. Requests travel over real
 * sockets; the fake server answers them and keeps them, so a test can look at what was sent as
 * well as at what came back. The gateway test plays a whole session, from hello to the close that
 * ends it, and drives a real Handler through it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/bot_support.hpp"
#include "websocket.hpp"
#include "zavelo_vozudida/discord.hpp"

using namespace zavelo_vozudida;

namespace {

// Makes a test certificate authority for one test. The server gets the directory and the client
// the path of ca.pem. Declare it before both, so that it is destroyed after them.
struct Tls {
    bot_test::ScratchDir dir;
    Tls() { bot_test::make_test_ca(dir.path()); }
    std::string ca() const { return (dir.path() / "ca.pem").string(); }
};

}  // namespace

TEST(Https, VerifiesTheServerCertificate) {
    Tls tls;
    bot_test::FakeServer server([](const bot_test::Request&) { return bot_test::Reply{200, R"({"ok":true})"}; }, tls.dir.path());
    // Trusts the test authority through the file it is given, unlike the default-built client
    // further down.
    http::Client trusting(tls.ca());
    auto r = trusting.request("GET", server.base() + "/x", {}, std::nullopt, std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, R"({"ok":true})");
    // The system's authorities do not know the test CA: the connection is refused.
    http::Client system;
    auto refused = system.request("GET", server.base() + "/x", {}, std::nullopt, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();
    // A header value carrying a line break is refused before anything is sent.
    auto smuggled = trusting.request("GET", server.base() + "/x", {{"Authorization", "Bot a\r\nX-Evil: 1"}}, std::nullopt,
                                     std::chrono::seconds(5));
    EXPECT_FALSE(smuggled);
}

TEST(Https, TimeoutBoundsTheExchange) {
    // The reply is held back for 1500 ms while the client allows 300. The bound of 1200 lies below
    // the server's delay, so passing means that the client gave up by itself and did not wait for
    // the answer.
    bot_test::FakeServer slow([](const bot_test::Request&) { return bot_test::Reply{200, "{}", "application/json", 1500}; });
    http::Client c;
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.request("GET", slow.base() + "/", {}, std::nullopt, std::chrono::milliseconds(300));
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
}

TEST(Rest, RequestsCarryTokenAndAttachments) {
    Tls tls;
    bot_test::FakeServer server(
        [](const bot_test::Request& r) {
            if (r.target == "/api/channels/5/messages") return bot_test::Reply{200, R"({"id":"4242"})"};
            if (r.target.starts_with("/api/guilds/1/members/2") && r.method == "GET")
                return bot_test::Reply{200, R"({"user":{"id":"2","username":"x"},"roles":["10","11"],"joined_at":"2026-12-01T00:00:00.000000+00:00"})"};
            return bot_test::Reply{204, ""};
        },
        tls.dir.path());
    http::Client client(tls.ca());
    discord::RestClient rest(client, server.base() + "/api", "secret-token");
    chat::OutMessage m;
    m.embeds.push_back({0x5CC9FF, "t", "d", {}, std::nullopt});
    // The length 10 is given because the bytes contain a zero: built from the bare literal, the
    // string would end after "PNG". The later search in the request body shows that the attachment
    // goes out whole.
    m.files.push_back({"captcha.png", std::string("\x89PNG\0bytes", 10)});
    auto id = rest.send(5, m);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 4242u);
    auto member = rest.member(1, 2);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->roles, (std::vector<chat::Id>{10, 11}));
    // The same number of seconds is read from a text date here and turned back into one by
    // timeout_until below, so parsing and formatting are checked against each other.
    EXPECT_EQ(member->joined_at, 1796083200);
    ASSERT_TRUE(rest.timeout_until(1, 2, 1796083200));
    // Requests are kept in order of arrival: the first is the message with its attachment, the
    // last the timeout.
    auto reqs = server.requests();
    EXPECT_EQ(reqs[0].headers["authorization"], "Bot secret-token");
    EXPECT_NE(reqs[0].headers["content-type"].find("multipart/form-data"), std::string::npos);
    EXPECT_NE(reqs[0].body.find("name=\"files[0]\"; filename=\"captcha.png\""), std::string::npos);
    EXPECT_NE(reqs[0].body.find(std::string("\x89PNG\0bytes", 10)), std::string::npos);
    EXPECT_EQ(reqs.back().method, "PATCH");
    EXPECT_EQ(reqs.back().body, R"({"communication_disabled_until":"2026-12-01T00:00:00+00:00"})");
}

TEST(Gateway, IdentifiesHeartbeatsDispatchesAndStopsOnFatalClose) {
    Tls tls;
    // The server's callbacks write these while the test itself is inside run, hence the atomics
    // and the mutex around the string.
    std::atomic<bool> callback_seen{false};
    std::atomic<int> heartbeats{0};
    std::string identify;
    std::mutex mu;
    // Declared empty first because the callback needs the server's port for the gateway address,
    // and the port is known once the server exists. The callback captures the pointer by
    // reference, so it sees the assigned server.
    std::unique_ptr<bot_test::FakeServer> server;
    server = std::make_unique<bot_test::FakeServer>(
        [&](const bot_test::Request& r) {
            if (r.target == "/api/gateway/bot") return bot_test::Reply{200, R"({"url":"wss://127.0.0.1:)" + std::to_string(server->port()) + R"("})"};
            // Only sets the flag; the request then falls through to the plain "{}" reply at the
            // end.
            if (r.target.starts_with("/api/interactions/5/tok/callback")) callback_seen = true;
            if (r.target.starts_with("/api/applications/")) return bot_test::Reply{200, "[{},{}]"};
            if (r.target.ends_with("/channels") || r.target.ends_with("/roles")) return bot_test::Reply{200, "[]"};
            return bot_test::Reply{200, "{}"};
        },
        tls.dir.path(),
        [&](bot_test::WsPeer& peer, const bot_test::Request& req) {
            EXPECT_NE(req.target.find("v=10&encoding=json"), std::string::npos);
            // The first message sets the heartbeat interval. 100 ms is short, so the two
            // heartbeats needed below arrive quickly.
            peer.send_text(R"({"op":10,"d":{"heartbeat_interval":100}})");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                auto msg = peer.receive();
                if (!msg) return;
                auto j = *chat::Json::parse(*msg);
                auto op = *j.get("op")->as_u64();
                if (op == 1) {
                    ++heartbeats;
                    peer.send_text(R"({"op":11})");
                } else if (op == 2) {
                    {
                        // The inner block releases the lock before anything is sent.
                        std::lock_guard l(mu);
                        identify = *msg;
                    }
                    peer.send_text(R"({"op":0,"s":1,"t":"READY","d":{"user":{"id":"9","username":"vozudida"},"application":{"id":"6"},"guilds":[{"id":"1"}]}})");
                    // The id 5 and token "tok" come back in the path of the callback request,
                    // which is how the server knows that the bot answered this /help.
                    peer.send_text(R"({"op":0,"s":2,"t":"INTERACTION_CREATE","d":{"id":"5","application_id":"6","token":"tok","type":2,"locale":"en-US","guild_id":"1","channel_id":"3","member":{"user":{"id":"8","username":"m"},"roles":[]},"data":{"name":"help","type":1}}})");
                }
                // Looked at after each message. Once the bot has answered the command, its next
                // heartbeats bring the loop back here, and the close is sent when two have been
                // counted.
                if (callback_seen && heartbeats >= 2) {
                    peer.send_close(4004);
                    return;
                }
            }
        });
    bot_test::ScratchDir dir;
    auto st = bot_test::make_state(dir);
    http::Client client(tls.ca());
    discord::RestClient rest(client, server->base() + "/api", "tkn");
    Handler handler(st);
    // Replaced by an empty function so that the ready event starts no monitor.
    handler.start_monitor = [](chat::Id) {};
    discord::Gateway gw(client, rest, handler, "tkn");
    // Blocks until the session is over. Close code 4004 must end it with an error; a client that
    // reconnected instead would not return here.
    auto r = gw.run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("4004"), std::string::npos);
    EXPECT_TRUE(callback_seen);
    std::lock_guard l(mu);
    auto id = *chat::Json::parse(identify);
    EXPECT_EQ(*id.get("d")->get("token")->as_string(), "tkn");
    EXPECT_EQ(*id.get("d")->get("intents")->as_u64(), 33283u);
    // The application id comes from the ready event and has been passed on to the REST client.
    EXPECT_EQ(rest.application_id(), 6u);
}

TEST(WebSocket, AcceptKeyKnownAnswer) {
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
