/*
 * Tests the assistant functions against a local fake API server and a database in a scratch
 * directory. A test sets the server's next reply, calls into ai or commands, then checks the
 * result along with the requests the server saw and the usage rows stored. Comparing those two
 * shows whether a call was answered from the cache, refused before sending, or sent and counted.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "support/bot_support.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/log.hpp"

using namespace zavelo_vozudida;

namespace {

// Member order matters: the server's handler uses `mu` and `next`, so both are declared before it
// and outlive it. `st` comes last and is destroyed before the directory and server it was set up
// with.
struct Fixture {
    std::mutex mu;
    bot_test::Reply next{200, R"({"choices":[{"message":{"content":"Answer"}}],"usage":{"prompt_tokens":1000,"completion_tokens":2000}})"};
    bot_test::FakeServer server{[this](const bot_test::Request&) {
        std::lock_guard l(mu);
        return next;
    }};
    bot_test::ScratchDir dir;
    std::shared_ptr<state::BotState> st;
    // Without a key the config keeps its default, which the tests expect to be reported as
    // Disabled.
    explicit Fixture(bool with_key = true) {
        auto cfg = config::Config::defaults();
        if (with_key) cfg.openai_api_key = "sk-test";
        cfg.openai_api_base = server.base();
        st = bot_test::make_state(dir, cfg);
    }
    // Takes the lock because the handler reads `next` under it while serving a request.
    void reply(int status, const std::string& body) {
        std::lock_guard l(mu);
        next = {status, body};
    }
};

// Carries no "usage" part, so the token counts have to be estimated from the text.
std::string content_reply(const std::string& content) {
    chat::Json msg = chat::Json::object();
    msg.insert("content", content);
    chat::Json choice = chat::Json::object();
    choice.insert("message", msg);
    chat::Json r = chat::Json::object();
    r.insert("choices", chat::Json(chat::Json::Array{choice}));
    return r.dump();
}

}  // namespace

// Covers the exact request, the cost taken from reported usage, the estimate used without it, and
// two kinds of failed reply.
TEST(Assistant, RequestShapeAndCharging) {
    Fixture f;
    auto r = ai::chat_completion(*f.st, "sys", "hello", 77, 700);
    ASSERT_TRUE(r);
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test");
    EXPECT_EQ(reqs[0].headers["user-agent"], "ZAVELO-Vozudida/0.1");
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(reqs[0].body,
              R"({"max_completion_tokens":700,"messages":[{"content":"sys","role":"system"},{"content":"hello","role":"user"}],"model":"gpt-5-nano"})");
    // The default reply reports 1000 prompt and 2000 completion tokens: 0.00005 + 0.0008 = 0.00085
    // dollars.
    EXPECT_DOUBLE_EQ(r->cost_usd, 1000 / 1e6 * 0.05 + 2000 / 1e6 * 0.4);
    EXPECT_EQ(f.st->db.ai_user_calls_since(77, 0), 1);

    f.reply(200, content_reply(std::string(100, 'a')));
    r = ai::chat_completion(*f.st, std::string(400, 's'), std::string(40, 'q'), 77, 700);
    ASSERT_TRUE(r);
    // Four characters count as one token: 400 + 40 characters give 110, and the 100 in the answer
    // give 25.
    EXPECT_EQ(r->prompt_tokens, 110);
    EXPECT_EQ(r->completion_tokens, 25);

    f.reply(429, "{}");
    log::begin_capture();
    EXPECT_FALSE(ai::chat_completion(*f.st, "s", "u", 77, 700));
    f.reply(200, content_reply("   "));
    EXPECT_FALSE(ai::chat_completion(*f.st, "s", "u", 77, 700));
    auto lines = log::end_capture();
    // Only the 429 is logged; the blank answer fails without a log line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("AI API returned status 429 Too Many Requests"), std::string::npos);
    // Every request sent is counted, answered or not: the rate limits and the cap see them all.
    EXPECT_EQ(f.st->db.ai_user_calls_since(77, 0), 4);
    EXPECT_EQ(f.server.requests().size(), 4u);
}

// Shows the order of the checks: a missing key is reported even when the answer is cached, a
// cached answer is served past both limits, and the rate limit is reported ahead of the cap.
TEST(Assistant, CacheRateAndCap) {
    Fixture f;
    f.reply(200, content_reply(std::string(3000, 'x')));
    auto a = ai::ask(*f.st, 1, "en", "What is ZUQ?");
    ASSERT_TRUE(std::holds_alternative<std::string>(a));
    EXPECT_EQ(std::get<std::string>(a).size(), 3000u);  // cached whole
    // Another member, over the rate limit and cap, still gets the cached answer.
    f.st->db.record_ai_usage(2, ai::month_key(), "m", 0, 0, 5.0);
    for (int k = 0; k < 3; ++k) f.st->db.record_ai_usage(2, ai::month_key(), "m", 0, 0, 0);
    // Differs from the first question in case, spacing and a full-width question mark, yet must
    // find the same cache entry.
    EXPECT_TRUE(std::holds_alternative<std::string>(ai::ask(*f.st, 2, "en", "what  is zuq？")));
    // Member 2 is over both limits, member 3 has no usage rows of their own, so only the shared
    // monthly spend can stop the latter.
    EXPECT_EQ(std::get<ai::Failure>(ai::ask(*f.st, 2, "en", "new question")), ai::Failure::RateLimited);
    EXPECT_EQ(std::get<ai::Failure>(ai::ask(*f.st, 3, "en", "new question")), ai::Failure::CapReached);  // spend == cap
    EXPECT_EQ(f.server.requests().size(), 1u);

    Fixture off(false);
    off.st->db.faq_put("what is zuq", "en", "cached");
    EXPECT_EQ(std::get<ai::Failure>(ai::ask(*off.st, 1, "en", "What is ZUQ?")), ai::Failure::Disabled);
    EXPECT_EQ(std::get<ai::Failure>(ai::translate_text(*off.st, 1, "ja", "hi")), ai::Failure::Disabled);
    EXPECT_FALSE(ai::translate_announcement(*off.st, "en", "hi"));
    EXPECT_TRUE(off.server.requests().empty());
}

TEST(Assistant, LiveStatusLine) {
    Fixture f;
    monitor::MonitorSnapshot s;
    s.api_ok = true;
    // The quote in the id checks that the prompt escapes it.
    s.chain_id = "dev\"net";
    s.height = 12;
    s.validators_online = 3;
    {
        std::unique_lock l(f.st->monitor_mu);
        f.st->monitor = s;
    }
    auto p = ai::system_prompt(*f.st, "ko");
    // The snapshot leaves the total number of validators unset, which must appear as None after
    // the slash.
    EXPECT_NE(p.find("\nLive status: chain_id=Some(\"dev\\\"net\"), height=Some(12), validators_online=Some(3)/None."), std::string::npos);
    EXPECT_TRUE(p.ends_with("The user is writing in language 'ko'. Answer in that language."));
    EXPECT_TRUE(p.starts_with("ZAVELO NETWORK verified facts"));
}

// The reply is wrapped in a code fence. From it "Hello" must come out trimmed, the blank "zh"
// dropped, and "fr" ignored because it was not asked for.
TEST(Assistant, AnnouncementTranslations) {
    Fixture f;
    f.reply(200, content_reply("```json\n{\"en\":\" Hello \",\"zh\":\"  \",\"ko\":\"안녕\",\"fr\":\"x\"}\n```"));
    auto t = ai::translate_announcement(*f.st, "ja", "こんにちは");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (std::map<std::string, std::string>{{"en", "Hello"}, {"ko", "안녕"}}));
    auto body = *chat::Json::parse(f.server.requests().back().body);
    // Index 1 is the user message, behind the system prompt. With "ja" as the source, the targets
    // are the other three languages.
    auto user = *body.get("messages")->as_array()->at(1).get("content")->as_string();
    EXPECT_EQ(user, "Source language: ja. Translate into: en, zh, ko. Source text:\nこんにちは");
    EXPECT_EQ(f.st->db.ai_user_calls_since(0, 0), 1);  // charged to nobody, but counted in the spend
    f.reply(200, content_reply("not json"));
    EXPECT_FALSE(ai::translate_announcement(*f.st, "en", "x"));
}

// A blank message is answered directly, without deferring; one with text is deferred first and its
// translation arrives in an embed.
TEST(Assistant, TranslateCommandEmptyMessage) {
    Fixture f;
    bot_test::FakeChat chat;
    auto i = bot_test::command("Translate", 5, 1, "[]");
    auto data = *chat::Json::parse(R"({"type":3,"name":"Translate","resolved":{"messages":{"1":{"content":"   "}}}})");
    i.data = data;
    commands::interaction_create(chat, *f.st, i);
    EXPECT_FALSE(chat.called("defer"));
    EXPECT_EQ(chat.responses.back().content, f.st->i18n.t("en", "translate.empty"));
    i.data = *chat::Json::parse(R"({"type":3,"name":"Translate","resolved":{"messages":{"1":{"content":"hola"}}}})");
    f.reply(200, content_reply("hello"));
    commands::interaction_create(chat, *f.st, i);
    EXPECT_TRUE(chat.called("defer ephemeral"));
    EXPECT_EQ(chat.responses.back().embeds.at(0).description, "hello");
}

// Twelve members ask at once with a monthly cap that has room for two requests: the cost of each
// request is reserved before it is sent, so at most two reach the paid API, and every request
// sent has its row in ai_usage.
TEST(Assistant, CapHoldsForConcurrentAsks) {
    // Declared before the server because the handler increments it by reference and must not
    // outlive it.
    std::atomic<int> requests{0};
    bot_test::FakeServer server([&](const bot_test::Request&) {
        ++requests;
        // Each answer costs what was reserved for it: 700 completion tokens at $1 a token.
        return bot_test::Reply{200, R"({"choices":[{"message":{"content":"A"}}],"usage":{"prompt_tokens":0,"completion_tokens":700}})",
                               "application/json", 300};
    });
    bot_test::ScratchDir dir;
    auto cfg = config::Config::defaults();
    cfg.openai_api_key = "sk-test";
    cfg.openai_api_base = server.base();
    // With free input only completion tokens cost anything: 700 tokens make 700 dollars, so the
    // cap of 1400 has room for exactly two.
    cfg.ai_input_price_per_m = 0;
    cfg.ai_output_price_per_m = 1e6;
    cfg.ai_monthly_cap_usd = 1400;  // two requests of 700 completion tokens
    auto st = bot_test::make_state(dir, cfg);
    std::vector<std::thread> askers;
    std::atomic<int> answered{0}, capped{0};
    for (int k = 0; k < 12; ++k)
        askers.emplace_back([&, k] {
            // Each thread uses its own user id and question, so neither a per-user limit nor the
            // cache can decide the outcome in place of the cap.
            auto out = ai::ask(*st, 100 + k, "en", "question " + std::to_string(k));
            if (std::holds_alternative<std::string>(out)) ++answered;
            else if (std::get<ai::Failure>(out) == ai::Failure::CapReached) ++capped;
        });
    for (auto& t : askers) t.join();
    EXPECT_LE(requests.load(), 2);
    // Compared with the actual request count instead of a fixed 2, so the totals must agree
    // however the threads interleave.
    EXPECT_EQ(answered.load(), requests.load());
    EXPECT_EQ(capped.load(), 12 - requests.load());
    int64_t rows = 0;
    for (int k = 0; k < 12; ++k) rows += st->db.ai_user_calls_since(100 + k, 0);
    EXPECT_EQ(rows, requests.load());
    EXPECT_LE(st->db.ai_month_spend(ai::month_key()), cfg.ai_monthly_cap_usd);
}

// A usage table that cannot be written cannot hold a reservation: the cap counts as reached, no
// request is sent, and a log line says why.
TEST(Assistant, UnwritableUsageTableCountsAsCapReached) {
    Fixture f;
    // A second connection to the bot's database file. BEGIN IMMEDIATE takes SQLite's write lock
    // and keeps it until the rollback, so the bot cannot write its reservation meanwhile.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((f.dir.path() / "bot.sqlite3").string().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('lock', 'x');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    log::begin_capture();
    auto out = ai::ask(*f.st, 1, "en", "What is ZUQ?");
    auto lines = log::end_capture();
    // Comes after the call under test, and also discards the inserted settings row.
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(std::holds_alternative<ai::Failure>(out));
    EXPECT_EQ(std::get<ai::Failure>(out), ai::Failure::CapReached);
    EXPECT_TRUE(f.server.requests().empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the monthly cap counts as reached"), std::string::npos) << lines[0];
}
