/*
 * Runs the request handler against a tiny generated model whose answers can be predicted exactly.
 * The fixture gives each test its own scratch directory, model file, tokenizer and three-chunk
 * index, gathered in one ServeContext that the tests then change in place. Most tests call
 * handle_api_request directly and compare JSON fields; the last two put serve_connections on a
 * loopback socket and check the bytes that come back. Since the model can only say sevens, a
 * changed response or token count points at the serving logic and not at the sampling.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "support/flood.hpp"
#include "support/tiny_gguf.hpp"
#include "support/tiny_tokenizer.hpp"
#include "zavelo_ai_app/abstain.hpp"
#include "zavelo_ai_app/json_text.hpp"
#include "zavelo_ai_app/serve.hpp"

using namespace zavelo_ai_app;
using kelvarin_core::json::GenericJson;

namespace {

// Id 0 is the digit "7" and the model's zero output matrix always picks id 0: answers are "777...".
struct ServeFixture : ::testing::Test {
    // The directory must exist before the model is written into it. The third argument of
    // write_gguf_model, 0, leaves the end-of-sequence key out, so answers run to the token limit.
    void SetUp() override {
        dir = tiny::make_scratch_dir("serve");
        ctx.model_path = dir + "/model.gguf";
        tiny::write_gguf_model(ctx.model_path, 3, 0, 0, true);
        ctx.tokenizer = tokenizer::Tokenizer::from_json(tiny::tokenizer_json('7')).value();
        // With no other limit in the request, an answer is three tokens long, which is where the
        // "777" in the tests comes from.
        ctx.max_new = 3;
        ctx.cfg.layer2_categories = {"network", "zuq", "json", "refusal"};
        // Two chunks mention ZVL so that an English query can return two hits, which the score
        // ratio needs. The third is the only Japanese one and shares no text with the query that
        // expects no hits.
        ctx.index = rag::RagIndex::from_chunks({
            {"c1", "docs/staking.md", "Validators stake ZVL to join the committee", "en", "Staking"},
            {"c2", "docs/fees.md", "Fees are paid in ZVL per transaction", "en", ""},
            {"c3", "docs/ja.md", "ブロックは約二秒ごとに作られます", "ja", ""},
        });
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Uses EXPECT, so a wrong status is reported together with the reply body and the caller still
    // gets that body to inspect.
    GenericJson post(const std::string& path, const std::string& body, int expect_status = 200) {
        auto reply = handle_api_request("POST", path, body, ctx);
        EXPECT_EQ(reply.status, expect_status) << json_compact(reply.body);
        return reply.body;
    }
    // Dereferences the lookup, so the key has to be present; tests for an absent key call get()
    // themselves and compare with nullptr. The result is JSON text: a string keeps its quotes and
    // a null value reads as null.
    static std::string field(const GenericJson& o, const char* key) { return json_compact(*o.get(key)); }

    std::string dir;
    ServeContext ctx;
};

// Opens one connection per call and reads until the server closes it, so it depends on the server
// ending the connection after its reply. An empty request connects and closes without sending a
// byte.
std::string http_exchange(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The ASSERT macros need a function returning void, so a failed connect is only recorded here.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string out;
    if (request.empty()) {
        ::close(fd);
        return out;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    // A reply may arrive in several pieces. Zero from recv means the peer has closed, and a
    // negative value ends the loop as well.
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

TEST_F(ServeFixture, FixedRoutesAndNotFound) {
    // Compares the whole reply, so header order and spelling are fixed too. The length 30 is the
    // byte count of the version object on the last line.
    EXPECT_EQ(wire_reply(handle_api_request("GET", "/api/version", "", ctx)),
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 30\r\nconnection: close\r\n\r\n"
              R"({"version":"zavelo-ai-app-m2"})");
    EXPECT_EQ(json_compact(handle_api_request("GET", "/api/tags", "", ctx).body),
              R"({"models":[{"details":{"family":"qwen3","parameter_size":"0.6B","quantization_level":"Q4_K_M"},)"
              R"("model":"zavelo-ai-qwen3-0.6b-q4_k_m","name":"zavelo-ai-qwen3-0.6b-q4_k_m"}]})");
    // Each pair misses a real route by one detail: the method, a trailing slash, a query string or
    // the case of the method. Matching is therefore exact on both strings.
    for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/generate"}, {"POST", "/api/tags"}, {"GET", "/api/version/"}, {"GET", "/api/version?x=1"}, {"get", "/api/version"}}) {
        auto r = handle_api_request(m, p, "", ctx);
        EXPECT_EQ(r.status, 404) << m << " " << p;
        // The status line with its line break is 20 characters, so 22 also takes in the first two
        // letters of the next header.
        EXPECT_EQ(wire_reply(r).substr(0, 22), "HTTP/1.1 404 Error\r\nco");
        EXPECT_EQ(json_compact(r.body), R"({"error":"not found"})");
    }
}

TEST_F(ServeFixture, GenerationFieldsLimitsAndChat) {
    // Without an index the prompt reaches the model unchanged, so the reported prompt count can be
    // compared with a direct encoding of the same text.
    ctx.index.reset();
    auto prompt_ids = ctx.tokenizer.encode("hello there", false)->size();
    struct Case { std::string options; uint64_t eval_count; };
    // Zero is a valid limit and yields an empty answer. A negative number, a fraction or a number
    // in quotes is ignored, and the limit falls back to max_new, 3.
    const Case cases[] = {{"", 3}, {R"(,"options":{"num_predict":0})", 0}, {R"(,"options":{"num_predict":2})", 2},
                          {R"(,"options":{"num_predict":-1})", 3}, {R"(,"options":{"num_predict":2.5})", 3},
                          {R"(,"options":{"num_predict":"2"})", 3}};
    for (const auto& c : cases) {
        // Asking for a stream still gives one complete reply with done set to true.
        auto o = post("/api/generate", R"({"prompt":"hello there","stream":true)" + c.options + "}");
        EXPECT_EQ(*o.get("eval_count")->as_u64(), c.eval_count) << c.options;
        EXPECT_EQ(*o.get("prompt_eval_count")->as_u64(), prompt_ids);
        EXPECT_EQ(*o.get("response")->as_string(), std::string(c.eval_count, '7'));
        EXPECT_EQ(field(o, "done"), "true");
        EXPECT_EQ(o.get("abstained"), nullptr);  // no QA fields without an index
    }
    // Both the configured and the requested limit are 5000 here, so the 1024 that comes back is a
    // ceiling applied on top of them.
    ctx.max_new = 5000;
    EXPECT_EQ(*post("/api/generate", R"({"prompt":"hi","options":{"num_predict":5000}})").get("eval_count")->as_u64(), 1024u);

    ctx.max_new = 3;
    // Message contents are joined by a newline. The last message has no content and adds nothing,
    // not even a separator, so the count equals that of "A\nB".
    auto chat = post("/api/chat", R"({"messages":[{"role":"system","content":"A"},{"role":"user","content":"B"},{"role":"user"}]})");
    EXPECT_EQ(*chat.get("prompt_eval_count")->as_u64(), ctx.tokenizer.encode("A\nB", false)->size());
    EXPECT_EQ(field(chat, "message"), R"({"content":"777","role":"assistant"})");
    // A body that is not JSON gives an empty prompt, which the model cannot run: status 500.
    auto bad = post("/api/generate", "not json", 500);
    EXPECT_TRUE(bad.get("error")->as_string());
    // The model ran earlier in this test, so this also shows that a changed path takes effect on
    // the next request. The error object holds nothing besides its one field.
    ctx.model_path = dir + "/missing.gguf";
    EXPECT_EQ(post("/api/generate", R"({"prompt":"x"})", 500).as_object()->size(), 1u);
}

TEST_F(ServeFixture, EvidenceGate) {
    ctx.cfg.abstain = true;
    // Off, because "777" appears in none of the chunks and the grounding check would otherwise
    // refuse the cases meant to pass.
    ctx.cfg.layer2 = false;
    // Takes the real scores for the same query, so that the thresholds below can sit exactly on
    // them.
    auto hits = ctx.index->retrieve_scored("ZVL validators", rag::Ranking::A);
    // Must be an ASSERT, since the next line reads hits[1].
    ASSERT_GE(hits.size(), 2u);
    double top1 = hits[0].score, ratio = hits[0].score / hits[1].score;
    struct Case { double score, coverage, ratio; const char* reason; };
    // Thresholds are inclusive: a limit equal to the measured value passes, while the next larger
    // double refuses. The other limits in a refusing row are zero, so only one can be the cause.
    // Comparisons with NaN are false, so NaN limits refuse nothing.
    const Case cases[] = {
        {top1, 0.0, ratio, "null"},
        {std::nextafter(top1, 10.0), 0.0, 0.0, R"("low_retrieval_score")"},
        {0.0, 0.0, std::nextafter(ratio, 10.0), R"("low_retrieval_score")"},
        {0.0, 1.01, 0.0, R"("low_retrieval_score")"},
        {NAN, NAN, NAN, "null"},
    };
    for (const auto& c : cases) {
        ctx.cfg.en_score = c.score, ctx.cfg.en_coverage = c.coverage, ctx.cfg.en_ratio = c.ratio;
        auto o = post("/api/generate", R"({"prompt":"ZVL validators"})");
        EXPECT_EQ(field(o, "abstain_reason"), c.reason) << c.score << " " << c.ratio;
        // A refusal by this gate comes before the model runs, hence both token counts are zero.
        if (std::string(c.reason) != "null") {
            EXPECT_EQ(*o.get("response")->as_string(), kAbstainEn);
            EXPECT_EQ(*o.get("eval_count")->as_u64(), 0u);
            EXPECT_EQ(*o.get("prompt_eval_count")->as_u64(), 0u);
        }
    }
    // In a raw string the \n stays two characters and is decoded by the JSON parser. Nothing
    // matches this query, and the refusal is in the language of the question. With no hits the
    // ratio is null, not zero.
    auto none = post("/api/generate", R"({"prompt":"質問: 量子\n回答:"})");
    EXPECT_EQ(field(none, "abstain_reason"), R"("no_retrieval")");
    EXPECT_EQ(*none.get("response")->as_string(), kAbstainJa);
    EXPECT_EQ(field(none, "rag_hits"), "[]");
    EXPECT_EQ(field(none, "gate_features"), R"({"coverage":0.0,"n_hits":0,"ratio":null,"top1_score":0.0,"top2_score":0.0})");

    // The same unanswerable prompt is now passed on to the model.
    ctx.cfg.abstain = false;
    auto open = post("/api/generate", R"({"prompt":"質問: 量子\n回答:"})");
    EXPECT_EQ(field(open, "abstained"), "false");
    EXPECT_EQ(*open.get("response")->as_string(), "777");
}

TEST_F(ServeFixture, PlainPromptsAreWrappedAndHitsReported) {
    auto o = post("/api/generate", R"({"prompt":"  Fees in ZVL?  "})");
    // Searches with the trimmed question, which is what the handler is expected to use for a
    // prompt sent with spaces around it.
    auto hits = ctx.index->retrieve_scored("Fees in ZVL?", rag::Ranking::A);
    ASSERT_GE(hits.size(), 2u);
    GenericJson::Array want;
    // Two hits are expected in the reply, with coverage and score rounded to three decimals; the
    // unrounded values would not match.
    for (size_t i = 0; i < 2; ++i) {
        GenericJson h = GenericJson::object();
        h.insert("coverage", round3(hits[i].coverage));
        h.insert("id", hits[i].chunk->id);
        h.insert("score", round3(hits[i].score));
        h.insert("source", hits[i].chunk->source);
        want.push_back(h);
    }
    EXPECT_EQ(field(o, "rag_hits"), json_compact(GenericJson(want)));
    // The wrapped prompt is not part of the reply, so its token count stands in for it: the count
    // agrees only if question form, labels and chosen hits give equally many tokens.
    std::string grounded = rag::with_context_labeled("Question: Fees in ZVL?\nAnswer:", {hits[0], hits[1]});
    EXPECT_EQ(*o.get("prompt_eval_count")->as_u64(), ctx.tokenizer.encode(grounded, false)->size());
    auto blank = post("/api/generate", R"({"prompt":"   "})");  // generated from unchanged, no QA fields
    EXPECT_EQ(blank.get("abstained"), nullptr);
}

TEST_F(ServeFixture, Layer2ChecksAnswersAgainstEvidence) {
    ctx.cfg.abstain = true;
    struct Case { std::string prompt; std::string category; const char* reason; std::string_view response; };
    // Each prompt brings its own evidence block, and "777" must occur in that evidence or in the
    // question. In the second row the later, English question decides the refusal language. The
    // last two rows have no question: category "network" is in the configured list and gets
    // checked, while "Network" is not and passes.
    const Case cases[] = {
        {"参考情報:\n[根拠1: a] 二秒\n\n質問: 何秒?\n回答:", "", R"("span_not_grounded")", kAbstainJa},
        {"参考情報:\n[根拠1: a] 二秒\n\n質問: x\n\nQuestion: How long?\nAnswer:", "", R"("span_not_grounded")", kAbstainEn},
        {"参考情報:\n[根拠1: a] 777 blocks\n\nQuestion: How many?\nAnswer:", "", "null", "777"},
        {"参考情報:\n[根拠1: a] 二秒\n\nQuestion: 777?\nAnswer:", "", "null", "777"},  // the query is evidence too
        {"参考情報:\n[根拠1: a] 二秒", R"(,"category":"network")", R"("span_not_grounded")", kAbstainJa},
        {"参考情報:\n[根拠1: a] 二秒", R"(,"category":"Network")", "null", "777"},
    };
    for (const auto& c : cases) {
        GenericJson body = GenericJson::object();
        body.insert("prompt", c.prompt);
        std::string text = body.dump();
        // Drops the closing brace so that the optional category, which starts with its own comma,
        // can be added before the object is closed again.
        text.pop_back();
        auto o = post("/api/generate", text + c.category + "}");
        EXPECT_EQ(field(o, "abstain_reason"), c.reason) << c.prompt;
        EXPECT_EQ(*o.get("response")->as_string(), c.response) << c.prompt;
        // Null and not an empty list: the index is loaded, but a prompt with its own evidence is
        // not searched for.
        EXPECT_EQ(field(o, "rag_hits"), "null");
        if (std::string(c.reason) != "null") {
            // This check runs after generation, so the discarded answer is kept in raw_output and
            // its three tokens still count.
            EXPECT_EQ(field(o, "raw_output"), R"("777")");
            EXPECT_EQ(field(o, "layer2_ungrounded"), R"(["777"])");
            EXPECT_EQ(*o.get("eval_count")->as_u64(), 3u);
        }
    }
    ctx.cfg.layer2 = false;
    EXPECT_EQ(field(post("/api/generate", R"({"prompt":"参考情報:\nx"})"), "abstained"), "false");
}

TEST_F(ServeFixture, LoopbackRequestsAnsweredInTurn) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: the kernel picks a free one
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening before the thread starts lets early clients wait in the backlog, so no start
    // signal is needed.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Port 0 was replaced by the kernel's choice, which getsockname has just written into addr in
    // network byte order.
    uint16_t port = ntohs(addr.sin_port);
    ctx.index.reset();
    // Four requests below get a reply. The client that closes without sending is a fifth
    // connection and must not use up the count. The thread shares ctx by reference, so ctx is left
    // alone until the join.
    std::thread server([&] { serve_connections(fd, ctx, 4); });

    // A client that closes at once gets nothing and does not disturb the next one.
    http_exchange(port, "");
    auto version = http_exchange(port, "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(version.ends_with(R"({"version":"zavelo-ai-app-m2"})")) << version;
    std::string body = R"({"prompt":"hi","options":{"num_predict":1}})";
    // Header names match in any case, and spaces around the value are ignored.
    auto a = http_exchange(port, "POST /api/generate HTTP/1.1\r\ncontent-length:   " + std::to_string(body.size()) + "  \r\n\r\n" + body);
    EXPECT_NE(a.find(R"("response":"7")"), std::string::npos) << a;
    // The first length is not a number and is passed over in favour of the second. Bytes beyond
    // the stated length do not become part of the body.
    auto b = http_exchange(port, "POST /api/generate HTTP/1.1\r\nContent-Length: abc\r\nCONTENT-LENGTH: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body + "trailing");
    EXPECT_NE(b.find(R"("response":"7")"), std::string::npos) << b;
    // Without a length the body is empty, so the prompt is empty.
    auto c = http_exchange(port, "POST /api/generate HTTP/1.1\r\n\r\n" + body);
    EXPECT_TRUE(c.starts_with("HTTP/1.1 500 Error\r\n")) << c;
    // The join has to come before the socket is closed and the fixture's ctx is destroyed, as the
    // thread uses both.
    server.join();
    ::close(fd);
}

// A client trickling its request a byte at a time, and idle ones, do not keep the model's one
// worker from answering anyone else.
TEST_F(ServeFixture, SlowAndIdleClientsDoNotHoldTheServer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    ctx.index.reset();
    // The count equals the three timed requests below, so the idle and slow clients must not be
    // counted for the join to return.
    std::thread server([&] { serve_connections(fd, ctx, 3); });
    {
        // Lives in an inner scope, so the flood object is destroyed before the join.
        kelvarin_node::testing::Flood flood({.port = port, .idle = 12, .slow = 3,
                                             .interval = std::chrono::milliseconds(200), .target = "/api/version"});
        // Gives the other clients time to connect, so that they are already there when timing
        // starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 3; ++i) {
            auto got = kelvarin_node::testing::timed_request(port, "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(got->answer.ends_with(R"({"version":"zavelo-ai-app-m2"})")) << got->answer;
            // At one byte per 200 ms, a request line of 25 bytes takes 5 seconds, so a server that
            // waited for a slow client would miss this limit.
            EXPECT_LT(got->seconds, 1.0);
        }
    }
    server.join();
    ::close(fd);
}
