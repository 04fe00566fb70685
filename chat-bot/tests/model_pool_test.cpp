// A slow language model never freezes the bot: with the model answering after 20 s and fifty
// /ask requests in flight, the gateway's other events are still answered at once. The bot runs
// against stand-ins of the chat server's REST API and gateway on loopback, and of the model API.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/bot_support.hpp"
#include "zavelo_vozudida/discord.hpp"

using namespace zavelo_vozudida;
using Clock = std::chrono::steady_clock;

namespace {

// The test waits until Handler::kModelWorkers requests have reached the model, so kAsks must be at
// least that many, and more to show the rest waiting. kBurst must be at least seven, since two
// deletions are awaited and the guard starts with the sixth message.
constexpr int kAsks = 50, kBurst = 7;

// Builds one /ask interaction. Its ids come from k: k = 3 gives sequence 13, interaction 1003,
// token tok1003 and user 5003, so the asks come from different members and their callback paths
// stay apart from interaction 2000, the button press.
std::string ask_event(int k) {
    const std::string id = std::to_string(1000 + k);
    return R"({"op":0,"s":)" + std::to_string(10 + k) + R"(,"t":"INTERACTION_CREATE","d":{"id":")" + id +
           R"(","application_id":"6","token":"tok)" + id +
           R"(","type":2,"locale":"en-US","guild_id":"1","channel_id":"3","member":{"user":{"id":")" +
           std::to_string(5000 + k) + R"(","username":"m"},"roles":[]},"data":{"name":"ask","type":1,"options":[{"name":"question","type":3,"value":"question )" +
           std::to_string(k) + R"("}]}}})";
}

std::string message_event(int k) {
    return R"({"op":0,"t":"MESSAGE_CREATE","d":{"id":")" + std::to_string(7000 + k) +
           R"(","channel_id":"3","guild_id":"1","author":{"id":"777","username":"spammer"},"member":{"roles":[],"joined_at":"2020-01-01T00:00:00+00:00"},"content":"buy now )" +
           std::to_string(k) + R"("}})";
}

}  // namespace

TEST(ModelPool, SlowModelLeavesVerificationAndGuardAnswering) {
    bot_test::FakeServer model([](const bot_test::Request&) {
        return bot_test::Reply{200, R"({"choices":[{"message":{"content":"late"}}]})", "application/json", 20000};
    });
    bot_test::ScratchDir tls;
    // The CA must exist first: the chat server is given this directory and the client below is
    // given ca.pem from it.
    bot_test::make_test_ca(tls.path());

    // mu guards the three records below: the REST callback writes them while the gateway callback
    // polls them.
    std::mutex mu;
    int deferred = 0;
    std::optional<Clock::time_point> verify_answered;
    std::vector<Clock::time_point> burst_deleted;
    // Declared before it is built because the REST callback needs the server's own port; the
    // captured pointer is read only when a request arrives.
    std::unique_ptr<bot_test::FakeServer> chat;
    chat = std::make_unique<bot_test::FakeServer>(
        [&](const bot_test::Request& r) {
            const auto now = Clock::now();
            if (r.target == "/api/gateway/bot") return bot_test::Reply{200, R"({"url":"wss://127.0.0.1:)" + std::to_string(chat->port()) + R"("})"};
            std::lock_guard l(mu);
            if (r.target.starts_with("/api/interactions/") && r.target.find("/callback") != std::string::npos) {
                // Interaction 2000 is the button press and is timed; other callbacks count as
                // deferred only with response type 5, the acknowledgement that promises a later
                // answer.
                if (r.target.starts_with("/api/interactions/2000/")) verify_answered = now;
                else if (r.body.find("\"type\":5") != std::string::npos) ++deferred;
            }
            if (r.method == "DELETE" && r.target.starts_with("/api/channels/3/messages/7")) burst_deleted.push_back(now);
            if (r.target.starts_with("/api/applications/")) return bot_test::Reply{200, "[]"};
            if (r.target.ends_with("/channels") || r.target.ends_with("/roles")) return bot_test::Reply{200, "[]"};
            if (r.target.starts_with("/api/users/@me/channels")) return bot_test::Reply{200, R"({"id":"55"})"};
            return bot_test::Reply{200, R"({"id":"1"})"};
        },
        tls.path(),
        [&](bot_test::WsPeer& peer, const bot_test::Request&) {
            peer.send_text(R"({"op":10,"d":{"heartbeat_interval":60000}})");
            // Polls every 10 ms and gives up with false at the limit. done() runs with mu held, so
            // it must not lock mu itself, and the lock ends before the sleep so that the REST
            // callback can get in.
            auto wait_for = [&](auto done, std::chrono::seconds limit) {
                const auto deadline = Clock::now() + limit;
                while (Clock::now() < deadline) {
                    {
                        std::lock_guard l(mu);
                        if (done()) return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return false;
            };
            auto msg = peer.receive();  // identify
            if (!msg) return;
            peer.send_text(R"({"op":0,"s":1,"t":"READY","d":{"user":{"id":"9","username":"vozudida"},"application":{"id":"6"},"guilds":[{"id":"1"}]}})");
            for (int k = 0; k < kAsks; ++k) peer.send_text(ask_event(k));
            // Every ask is acknowledged and the model holds as many requests as the bot sends at once.
            EXPECT_TRUE(wait_for([&] { return deferred == kAsks; }, std::chrono::seconds(30))) << deferred << " asks acknowledged";
            // Waits up to 300 × 10 ms = 3 s. The check after it wants the exact number, so it also
            // fails if the bot sends more requests at once than it has workers.
            for (int k = 0; k < 300 && model.requests().size() < Handler::kModelWorkers; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(model.requests().size(), Handler::kModelWorkers);

            const auto pressed = Clock::now();
            peer.send_text(R"({"op":0,"t":"INTERACTION_CREATE","d":{"id":"2000","application_id":"6","token":"tokv","type":3,"locale":"en-US","guild_id":"1","channel_id":"4","member":{"user":{"id":"4242","username":"newbie"},"roles":[]},"data":{"custom_id":"verify:start","component_type":2}}})");
            const auto burst = Clock::now();
            for (int k = 0; k < kBurst; ++k) peer.send_text(message_event(k));
            // The guard deletes the messages from the sixth on: two of a burst of seven.
            wait_for([&] { return verify_answered && burst_deleted.size() >= 2; }, std::chrono::seconds(10));
            {
                std::lock_guard l(mu);
                ASSERT_TRUE(verify_answered);
                const double verify_s = std::chrono::duration<double>(*verify_answered - pressed).count();
                EXPECT_LT(verify_s, 1.0);
                ASSERT_GE(burst_deleted.size(), 2u);
                const double burst_s = std::chrono::duration<double>(burst_deleted.back() - burst).count();
                EXPECT_LT(burst_s, 2.0);
                std::printf("verify:start answered after %.3f s; burst deleted after %.3f s\n", verify_s, burst_s);
            }
            // Close code 4004 means failed authentication in the gateway protocol; run() returns
            // with an error on it, which ends the test.
            peer.send_close(4004);
        });

    bot_test::ScratchDir dir;
    auto cfg = config::Config::defaults();
    cfg.openai_api_key = "sk-test";
    cfg.openai_api_base = model.base();
    auto st = bot_test::make_state(dir, cfg);
    http::Client client((tls.path() / "ca.pem").string());
    discord::RestClient rest(client, chat->base() + "/api", "tkn");
    Handler handler(st);
    handler.start_monitor = [](chat::Id) {};
    discord::Gateway gw(client, rest, handler, "tkn");
    auto r = gw.run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("4004"), std::string::npos);
}
