// Model providers: the mock's canned replies, the two HTTP clients against fake servers on
// loopback, the registry and the daily budget.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvarin_agents/llm.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "support/fake_http.hpp"

using namespace kelvarin_kwp::llm;
using kelvarin_core::json::GenericJson;
using kelvarin_kwp::error::KwpErrorKind;
using kwp_test::FakeHttpServer;

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    // The old value is saved on the first call for a name, so a test can set the same variable
    // several times and still get the original back. A null value unsets the variable.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // The text is copied because the pointer from getenv may stop being valid once setenv
            // or unsetenv runs. An empty optional records that the variable was absent, which
            // differs from set but empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Runs also when a failed ASSERT returns early from the test, so changes to the process-wide
    // environment don't reach later tests.
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Builds a client with the given time limit in milliseconds and unwraps the result of make, so
// callers get the shared pointer the providers take.
std::shared_ptr<const kelvarin_kwp::http::Client> client_ms(int ms) {
    return *kelvarin_kwp::http::Client::make(std::chrono::milliseconds(ms));
}

}  // namespace

// The rows fix which marker wins. The system text is searched for the source marker before the
// tests marker, and PLAN: in the user text counts when neither is there. What follows PLAN: is
// returned trimmed, even if that leaves nothing.
TEST(MockProvider, RepliesByMarkerInOrder) {
    MockProvider mock("mock-1");
    const std::string dev_sys = "You are the " + std::string(MARK_DEV_SOURCE) + " now";
    const std::string test_sys = std::string(MARK_DEV_TESTS);
    // For plan replies the input count is two per whitespace-separated word of the user text
    // alone: "three  words   here" gives 3 * 2 = 6, and the system text adds nothing. Unicode
    // spaces split words too, so the row with U+3000 and U+00A0 also gives 6. Source and test
    // replies carry fixed counts, 120/90 and 80/60.
    struct Case {
        std::string system, user, text;
        uint64_t in, out;
    } cases[] = {
        {"PLAN: ignored", "three  words   here", std::string(MOCK_DEFAULT_PLAN), 6, 32},
        {"", "", std::string(MOCK_DEFAULT_PLAN), 0, 32},
        {"", "do it PLAN:   {\"steps\":[]}  ", "{\"steps\":[]}", 8, 32},
        {"", "ends with PLAN:", "", 6, 32},
        {"", "a\u3000b\u00a0c", std::string(MOCK_DEFAULT_PLAN), 6, 32},
        {"FORCE_LLM_OUTAGE", "x", std::string(MOCK_DEFAULT_PLAN), 2, 32},
        {dev_sys + test_sys, "make a counter", std::string(MOCK_VALID_SOURCE), 120, 90},
        {dev_sys, "MOCK_BROKEN_ONCE please", std::string(MOCK_BROKEN_SOURCE), 120, 90},
        {dev_sys, "MOCK_BROKEN_ONCE; previous attempt failed", std::string(MOCK_VALID_SOURCE), 120, 90},
        {test_sys, "PLAN: x", std::string(MOCK_TEST_SET), 80, 60},
    };
    for (const auto& c : cases) {
        auto r = mock.complete({c.system, c.user});
        // ASSERT rather than EXPECT, because the lines below read through r, which holds no
        // response on failure.
        ASSERT_TRUE(r) << c.user;
        EXPECT_EQ(r->text, c.text) << c.user;
        EXPECT_EQ(r->tokens_in, c.in) << c.user;
        EXPECT_EQ(r->tokens_out, c.out) << c.user;
        EXPECT_EQ(r->cost_micros, 0u);
        EXPECT_EQ(r->provider, "mock");
        EXPECT_EQ(r->model, "mock-1");
    }
    // The outage marker works from the user text and beats PLAN:. In the table above the same word
    // in the system text has no effect.
    auto outage = mock.complete({"", "FORCE_LLM_OUTAGE PLAN: {}"});
    ASSERT_FALSE(outage);
    EXPECT_EQ(outage.error().to_string(), "llm unavailable: mock outage (forced)");
}

TEST(MockProvider, CannedTextsHaveTheirShape) {
    // These sizes pin the canned sources, so an edit that changes their length has to be repeated
    // here.
    EXPECT_EQ(MOCK_VALID_SOURCE.size(), 236u);
    EXPECT_EQ(MOCK_BROKEN_SOURCE.size(), 60u);
    auto tests = GenericJson::parse(MOCK_TEST_SET);
    ASSERT_TRUE(tests);
    EXPECT_EQ(tests->dump(), MOCK_TEST_SET);  // compact and in the given order
    EXPECT_EQ(tests->get("tests")->as_array()->size(), 3u);
    // The round trip holds only while the constant is written without extra spaces and the JSON
    // type keeps member order.
    EXPECT_EQ(GenericJson::parse(MOCK_DEFAULT_PLAN)->dump(), MOCK_DEFAULT_PLAN);
    // with_model hands back a separate provider that must stay usable after the temporary it was
    // called on is gone.
    auto other = MockProvider("mock-1").with_model("m2");
    EXPECT_EQ(other->model(), "m2");
    EXPECT_EQ(other->complete({"", "x"})->model, "m2");
}

// A dated name such as gpt-5-nano-2025-08-07 gets the price of its prefix. A name that falls short
// of a known prefix, like gpt-5-nan, or an empty one gets the 150/600 fallback, which equals the
// gpt-4o-mini price.
TEST(OpenAiProvider, PricesByModelPrefix) {
    struct Case {
        std::string model;
        Prices p;
    } cases[] = {
        {"gpt-5-nano", {50, 400}},       {"gpt-5-nano-2025-08-07", {50, 400}}, {"gpt-4.1-nano", {100, 400}},
        {"gpt-4o-mini", {150, 600}},     {"gpt-5-nan", {150, 600}},            {"", {150, 600}},
    };
    for (const auto& c : cases) EXPECT_EQ(openai_prices(c.model), c.p) << c.model;
}

// The exact body comparison covers member order and the escaping of quotes in the prompt, so
// reordering the request fields breaks this test.
TEST(OpenAiProvider, SendsTheChatRequestAndCountsCost) {
    FakeHttpServer server({FakeHttpServer::json_reply(
        200, "OK", R"({"choices":[{"message":{"role":"assistant","content":"hello"}}],"usage":{"prompt_tokens":999,"completion_tokens":1}})")});
    OpenAiProvider p("gpt-4o-mini", "sk-test-key", server.url() + "/v1", client_ms(5000));
    auto r = p.complete({"sys \"q\"", "user text"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "hello");
    EXPECT_EQ(r->provider, "openai");
    EXPECT_EQ(r->model, "gpt-4o-mini");
    EXPECT_EQ(r->tokens_in, 999u);
    EXPECT_EQ(r->tokens_out, 1u);
    // Prices act as micros per thousand tokens, and each side is rounded down before adding: 999 *
    // 150 / 1000 = 149 and 1 * 600 / 1000 = 0, total 149. Adding first would give 150450 / 1000 =
    // 150.
    EXPECT_EQ(r->cost_micros, 149u);

    // Taken before the second call below, so exactly one request is expected.
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << seen[0].head;
    EXPECT_NE(seen[0].head.find("Authorization: Bearer sk-test-key\r\n"), std::string::npos);
    EXPECT_NE(seen[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(seen[0].body,
              R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"sys \"q\""},{"role":"user","content":"user text"}]})");

    // The derived provider keeps the address and key but takes new prices: 999 * 50 / 1000 = 49
    // and 1 * 400 / 1000 = 0. The server answers this second request with the same reply.
    auto nano = p.with_model("gpt-5-nano-2025");
    auto r2 = nano->complete({"s", "u"});
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->cost_micros, 49u);
    EXPECT_EQ(r2->model, "gpt-5-nano-2025");
}

// A null content and an empty choices list give the same text. The last row promises 100 body
// bytes but sends 10, which counts as a decode failure and not as a failed request.
TEST(OpenAiProvider, FailuresBecomeLlmUnavailableTexts) {
    struct Case {
        std::string reply, expect;
    } cases[] = {
        {FakeHttpServer::json_reply(429, "Too Many Requests", R"({"error":"slow down"})"),
         "llm unavailable: openai http 429 Too Many Requests"},
        {FakeHttpServer::json_reply(200, "OK", R"({"choices":[{"message":{"content":null}}]})"),
         "llm unavailable: openai response missing content"},
        {FakeHttpServer::json_reply(200, "OK", R"({"choices":[]})"), "llm unavailable: openai response missing content"},
        {FakeHttpServer::json_reply(200, "OK", "not json"), "llm unavailable: openai decode failed: "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choices\"", "llm unavailable: openai decode failed: "},
    };
    for (const auto& c : cases) {
        // A fresh server for each row ties the error to that row's reply alone.
        FakeHttpServer server({c.reply});
        OpenAiProvider p("gpt-4o-mini", "sk-secret-value", server.url(), client_ms(5000));
        auto r = p.complete({"s", "u"});
        ASSERT_FALSE(r) << c.expect;
        EXPECT_EQ(r.error().kind(), KwpErrorKind::LlmUnavailable);
        // Compared by prefix because the decode errors go on with details that are not fixed here.
        EXPECT_TRUE(r.error().to_string().starts_with(c.expect)) << r.error().to_string();
        // Error texts may end up in logs or replies, so the key must not appear in them.
        EXPECT_EQ(r.error().to_string().find("sk-secret-value"), std::string::npos);
    }
}

TEST(OpenAiProvider, MissingUsageCountsNothingAndChunkedBodiesRead) {
    const std::string body = R"({"choices":[{"message":{"content":"ok"}}]})";
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first chunk ends inside the word "choices", so the body parses only if the chunks are
    // joined before decoding.
    chunked += "5\r\n" + body.substr(0, 5) + "\r\n";
    char size_hex[16];
    // Chunk sizes are hexadecimal: the body has 42 bytes, so the remaining 37 are announced as 25.
    std::snprintf(size_hex, sizeof size_hex, "%zx", body.size() - 5);
    chunked += std::string(size_hex) + "\r\n" + body.substr(5) + "\r\n0\r\n\r\n";
    FakeHttpServer server({chunked});
    OpenAiProvider p("gpt-4o-mini", "k", server.url(), client_ms(5000));
    auto r = p.complete({"s", "u"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "ok");
    EXPECT_EQ(r->tokens_in, 0u);
    // Without a usage object the token counts are zero, so the cost is zero as well and the call
    // still succeeds.
    EXPECT_EQ(r->cost_micros, 0u);
}

TEST(OpenAiProvider, TransportFailuresAndTimeout) {
    {
        // Nothing listens on the port of a server that is gone.
        uint16_t port;
        {
            // The inner scope destroys the server before the request is made, and its port number
            // outlives it.
            FakeHttpServer gone({FakeHttpServer::json_reply(200, "OK", "{}")});
            port = gone.port();
        }
        OpenAiProvider p("m", "k", "http://127.0.0.1:" + std::to_string(port), client_ms(2000));
        auto r = p.complete({"s", "u"});
        ASSERT_FALSE(r);
        // detail() is the message without the "llm unavailable: " prefix that to_string() puts in
        // front.
        EXPECT_TRUE(r.error().detail().starts_with("openai request failed: ")) << r.error().detail();
    }
    {
        // A malformed address is reported through the same error path as a connection failure, not
        // by a crash or a separate kind.
        OpenAiProvider p("m", "k", "not a url", client_ms(2000));
        auto r = p.complete({"s", "u"});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().detail().starts_with("openai request failed: invalid url")) << r.error().detail();
    }
    {
        // The client's limit of 300 ms runs out long before the delayed reply, which must give the
        // fixed timeout text.
        FakeHttpServer slow({FakeHttpServer::json_reply(200, "OK", "{}")}, 1500);
        OpenAiProvider p("m", "k", slow.url(), client_ms(300));
        auto r = p.complete({"s", "u"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail(), "openai request failed: operation timed out");
    }
}

TEST(OpenAiProvider, RefusesAServerWithAnUntrustedCertificate) {
    // A TLS server whose certificate no trusted root vouches for.
    char dir_tmpl[] = "/tmp/kwp-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    // The certificate names localhost, the same host as in the address below, so the refusal comes
    // from the missing trusted root and not from a name mismatch.
    const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir +
                            "/k.pem -out " + dir + "/c.pem >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) GTEST_SKIP() << "openssl command line unavailable";
    uint16_t port;
    {
        FakeHttpServer probe({""});  // only to find a free port, handed on to the TLS server
        port = probe.port();
    }
    // The server runs in the background and its process id is stored for the kill below. The
    // timeout of 5 seconds ends it even if the kill never happens.
    const std::string serve = "timeout 5 openssl s_server -quiet -accept " + std::to_string(port) + " -cert " + dir +
                              "/c.pem -key " + dir + "/k.pem >/dev/null 2>&1 & echo $! > " + dir + "/pid";
    ASSERT_EQ(std::system(serve.c_str()), 0);
    // The shell returns at once, so this gives the server time to start listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    OpenAiProvider p("m", "k", "https://localhost:" + std::to_string(port), client_ms(3000));
    auto r = p.complete({"s", "u"});
    // Cleanup comes before the assertions, since a failed ASSERT leaves the test and would skip
    // it.
    std::system(("kill $(cat " + dir + "/pid) 2>/dev/null; rm -rf " + dir).c_str());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("openai request failed: ")) << r.error().detail();
    EXPECT_NE(r.error().detail().find("certificate verify failed"), std::string::npos) << r.error().detail();
}

TEST(OpenAiProvider, RandomRepliesGiveResultsOrUnavailable) {
    // Whatever bytes come back, the call ends in a response or an LlmUnavailable error.
    uint64_t state = 0x2545F4914F6CDD1Dull;
    // An xorshift generator with a fixed start value, so each run makes the same replies and a
    // failure can be repeated. The state must not be zero, or it would stay zero.
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::string valid = FakeHttpServer::json_reply(200, "OK", R"({"choices":[{"message":{"content":"x"}}]})");
    std::vector<std::string> replies;
    for (int i = 0; i < 60; ++i) {
        std::string r = valid;
        // Every third reply announces a chunk size unrelated to the three bytes that follow. The
        // number is written in decimal but read as hexadecimal, so 20 announces 32 bytes.
        if (i % 3 == 0) r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::to_string(next() % 50) + "\r\nabc";
        // Three edits per reply, each overwriting one byte or erasing up to five. At most 15 bytes
        // go, far fewer than a reply holds, so the modulo by r.size() never divides by zero.
        for (int e = 0; e < 3; ++e) {
            size_t at = next() % r.size();
            if (next() % 2) r[at] = char(next() & 0xff);
            else r.erase(at, 1 + next() % 5);
        }
        replies.push_back(r);
    }
    FakeHttpServer server(replies);
    // The short limit bounds the wait when a damaged reply leaves the client expecting more bytes.
    OpenAiProvider p("m", "k", server.url(), client_ms(1000));
    for (size_t i = 0; i < replies.size(); ++i) {
        auto r = p.complete({"s", "u"});
        if (!r) {
            EXPECT_EQ(r.error().kind(), KwpErrorKind::LlmUnavailable) << r.error().to_string();
        }
    }
}

// An absent key and a blank one give different messages, and whitespace counts as blank. make()
// refuses a blank key as well, but as "invalid" rather than "not enabled".
TEST(OpenAiProvider, ConstructionFromEnvironment) {
    EnvGuard env;
    env.set("OPENAI_API_KEY", nullptr);
    auto unset = OpenAiProvider::from_env();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().to_string(), "not enabled: OPENAI_API_KEY is not set");
    env.set("OPENAI_API_KEY", " \t ");
    EXPECT_EQ(OpenAiProvider::from_env().error().to_string(), "not enabled: OPENAI_API_KEY is set but empty");
    env.set("OPENAI_API_KEY", "sk-1");
    env.set("KWP_LLM_MODEL", nullptr);
    env.set("KWP_OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
    auto p = OpenAiProvider::from_env();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->model(), "gpt-4o-mini");
    EXPECT_EQ((*p)->base_url(), "http://127.0.0.1:9/v1");
    EXPECT_EQ(OpenAiProvider::make("m", "   ").error().to_string(), "invalid: openai api key must not be empty");

    // with_model returns the base type, so a cast is needed to reach the OpenAI accessors. The
    // prices follow the new model, while address, key and the client object itself carry over.
    auto derived = std::dynamic_pointer_cast<const OpenAiProvider>((*p)->with_model("gpt-4.1-nano"));
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->prices(), (Prices{100, 400}));
    EXPECT_EQ(derived->base_url(), (*p)->base_url());
    EXPECT_TRUE(derived->same_key(**p));
    EXPECT_EQ(derived->client(), (*p)->client());
}

// The negative prompt count is clamped to 0 instead of wrapping to a huge unsigned number. Local
// calls cost nothing and send no Authorization header.
TEST(OllamaProvider, ChatsWithTheLocalServer) {
    FakeHttpServer server({FakeHttpServer::json_reply(
        200, "OK", R"({"message":{"role":"assistant","content":"local"},"prompt_eval_count":-3,"eval_count":7})")});
    OllamaProvider p("llama3.1", server.url(), client_ms(5000));
    auto r = p.complete({"s", "u"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "local");
    EXPECT_EQ(r->provider, "ollama");
    EXPECT_EQ(r->tokens_in, 0u);
    EXPECT_EQ(r->tokens_out, 7u);
    EXPECT_EQ(r->cost_micros, 0u);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /api/chat HTTP/1.1\r\n"));
    EXPECT_EQ(seen[0].head.find("Authorization"), std::string::npos);
    EXPECT_EQ(seen[0].body,
              R"({"model":"llama3.1","stream":false,"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})");

    // The two replies are served in order, one per request, so the two calls on q below must stay
    // in this sequence.
    FakeHttpServer bad({FakeHttpServer::json_reply(503, "Service Unavailable", "{}"),
                        FakeHttpServer::json_reply(200, "OK", R"({"message":{}})")});
    OllamaProvider q("llama3.1", bad.url(), client_ms(5000));
    EXPECT_EQ(q.complete({"s", "u"}).error().detail(), "ollama http 503 Service Unavailable");
    EXPECT_EQ(q.complete({"s", "u"}).error().detail(), "ollama response missing content");
}

// OpenAI is registered only if its key is set when make() runs, and even then mock stays the
// current provider.
TEST(ProviderRegistry, RegistersSwitchesAndLists) {
    EnvGuard env;
    env.set("OPENAI_API_KEY", nullptr);
    auto reg = ProviderRegistry::make();
    EXPECT_EQ(reg->available(), (std::vector<std::string>{"mock", "ollama"}));
    EXPECT_EQ(reg->current_name(), "mock");
    EXPECT_EQ((*reg->current())->model(), "mock-1");
    auto bad = reg->switch_to("openai");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "not enabled: llm provider openai is not available (registered: mock, ollama)");
    // Names are case-sensitive, and a failed switch leaves the current provider as it was.
    EXPECT_FALSE(reg->switch_to("Mock"));
    EXPECT_EQ(reg->current_name(), "mock");
    ASSERT_TRUE(reg->switch_to("ollama"));
    EXPECT_EQ((*reg->current())->name(), "ollama");

    env.set("OPENAI_API_KEY", "sk-x");
    auto with_key = ProviderRegistry::make();
    EXPECT_EQ(with_key->available(), (std::vector<std::string>{"mock", "ollama", "openai"}));
    EXPECT_EQ(with_key->current_name(), "mock");
}

// A cap counts as reached when usage equals it: 199 calls pass and 200 don't. The second field
// holds calls, the third and fourth are summed as tokens, and the fifth is cost.
TEST(LlmBudget, ChecksCapsInOrder) {
    LlmBudget b;
    using U = kelvarin_kwp::store::UsageCounters;
    // 150000 + 50000 hits the token cap of 200000, while 49999 in place of 50000 passes. With all
    // caps reached, the call cap is reported first. In the last row a plain sum would wrap to 4
    // and pass, so the check must withstand overflow.
    struct Case {
        U u;
        std::string expect;  // empty: passes
    } cases[] = {
        {{0, 199, 0, 0, 0, 0}, ""},
        {{0, 200, 0, 0, 0, 0}, "llm budget exceeded: daily LLM call cap reached (200/200)"},
        {{0, 1, 150000, 50000, 0, 0}, "llm budget exceeded: daily LLM token cap reached"},
        {{0, 1, 150000, 49999, 4999999, 0}, ""},
        {{0, 1, 0, 0, 5000000, 0}, "llm budget exceeded: daily LLM cost cap reached"},
        {{0, 200, 200000, 0, 5000000, 0}, "llm budget exceeded: daily LLM call cap reached (200/200)"},
        {{0, 0, UINT64_MAX, 5, 0, 0}, "llm budget exceeded: daily LLM token cap reached"},
    };
    for (const auto& c : cases) {
        auto r = b.check_before(c.u);
        if (c.expect.empty()) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.expect);
        }
    }
}
