// The assistant: normalisation and retrieval, the answer gate, the rate limit, the generation
// gate, and the model server client against a fake local model server on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "kelvarin_dashboard/ai.hpp"
#include "support/dash_fixture.hpp"
#include "support/loopback.hpp"

using namespace dash_test;
namespace ai = kelvarin_dashboard::ai;

namespace {

// On a load error this records a test failure and returns an empty index, so the caller goes on
// without reading a missing value.
ai::RagIndex index_of(const std::string& text) {
    auto idx = ai::RagIndex::from_text(text);
    EXPECT_TRUE(idx.has_value()) << (idx ? "" : idx.error());
    return idx ? std::move(*idx) : ai::RagIndex({});
}

// The header block ends with a blank line; adding 4 skips its two CRLF pairs.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// One English chunk with a heading, one Japanese chunk without, and one off-topic chunk for weak
// matches. The chat test depends on these words, so a change here can move scores across the
// answer gate.
const std::string kChunks = R"([
  {"id":"1","source":"docs/blocks.md","heading":"Blocks","text":"Validators finalise each block with a BFT certificate; a block holds at most one hundred transactions."},
  {"id":"2","source":"docs/fees.md","text":"取引手数料は常に1 ZUQです。手数料は手数料プールに入ります。"},
  {"id":"3","source":"docs/other.md","text":"Something unrelated about gardening and tomatoes."}
])";

}  // namespace

// Text is lower-cased and runs of punctuation or spaces become one space, with none left at the
// ends. Bigrams and words are then taken from the normalised text.
TEST(AiText, normalisation_bigrams_words_and_language) {
    EXPECT_EQ(ai::normalize("Hello, World!! 2024"), "hello world 2024");
    EXPECT_EQ(ai::normalize("ブロック生成、承認。"), "ブロック生成 承認");
    EXPECT_EQ(ai::normalize("...Ab..."), "ab");
    // Full-width letters are lower-cased within their own range and not folded to ASCII, which is
    // why the index test finds no match between them and "ai".
    EXPECT_EQ(ai::normalize("ＡＩ"), "ａｉ");
    EXPECT_EQ(ai::normalize("ΣΑΣ İ"), "σασ i̇");
    // Bigrams stay inside a word, so nothing spans the space between "ab" and "cd". A
    // five-character Japanese run gives four overlapping pairs.
    EXPECT_EQ(ai::bigrams("ab cd"), (std::vector<std::string>{"ab", "cd"}));
    EXPECT_EQ(ai::bigrams("取引手数料"), (std::vector<std::string>{"取引", "引手", "手数", "数料"}));
    // A word of one character yields neither a bigram nor a word.
    EXPECT_TRUE(ai::bigrams("a b").empty());
    EXPECT_TRUE(ai::words("a b").empty());
    EXPECT_EQ(ai::words("hello a world"), (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(ai::question_lang("Which block?"), "en");
    EXPECT_EQ(ai::question_lang("What is ブロック?"), "ja");
    // Full-width Latin and Hangul do not count as Japanese, so the language falls back to English.
    EXPECT_EQ(ai::question_lang("ＡＩ 한국"), "en");
}

TEST(AiIndex, loading_forms_and_refusals) {
    // A record may be an object or a positional array in the order id, source, text, language,
    // heading. Both forms may be mixed in one list.
    const std::string records = R"([{"id":"a","source":"s","text":"t"},["b","s2","t2","en","H"]])";
    auto a = index_of(records);
    auto b = index_of(R"({"version":1,"chunks":)" + records + "}");
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 2u);
    // The cases pin only the start of each message. "parse index" means the text is not JSON;
    // "index chunks" means it is JSON of the wrong shape, which includes a null heading and a
    // repeated key.
    struct Case {
        std::string text, prefix;
    } cases[] = {
        {R"({"version":1})", "index chunks: "},
        {R"([{"id":"a","source":"s"}])", "index chunks: missing field `text`"},
        {R"([{"id":"a","id":"b","source":"s","text":"t"}])", "index chunks: duplicate field `id`"},
        {R"([{"id":"a","source":"s","text":"t","heading":null}])", "index chunks: invalid type"},
        {R"([["a","b"]])", "index chunks: invalid length"},
        {"[1,", "parse index: "},
    };
    for (const auto& c : cases) {
        auto r = ai::RagIndex::from_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
    TempHome home;
    // A missing file comes back as an error value with its own prefix, so a caller can tell it
    // from a damaged index.
    auto missing = ai::RagIndex::load(home.path() / "none.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("read index: "));
}

TEST(AiIndex, scoring_caps_ties_and_coverage) {
    // "ab" five times counts as three; equal chunks keep file order.
    auto idx = index_of(R"([{"id":"1","source":"x","text":"zz"},{"id":"2","source":"same1","text":"ab ab ab ab ab"},
                            {"id":"3","source":"same2","text":"ab ab ab ab ab"},{"id":"4","source":"cap","text":"ab ab ab"}])");
    // The query is a single bigram. Chunk 1 shares nothing with it and is left out, so three of
    // the four chunks are returned.
    auto hits = idx.retrieve_scored("ab");
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].chunk->source, "cap");  // same capped sum, shorter norm
    EXPECT_EQ(hits[1].chunk->source, "same1");
    EXPECT_EQ(hits[2].chunk->source, "same2");
    EXPECT_DOUBLE_EQ(hits[1].score, hits[2].score);
    EXPECT_DOUBLE_EQ(hits[0].coverage, 1.0);
    // Punctuation alone normalises to nothing, which leaves no terms to search for.
    EXPECT_TRUE(idx.retrieve_scored("?!").empty());
    // A Japanese bigram matches inside a longer run; full-width letters do not match ASCII.
    auto ja = index_of(kChunks);
    auto h = ja.retrieve_scored("取引");
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0].chunk->source, "docs/fees.md");
    EXPECT_TRUE(index_of(R"([{"id":"1","source":"x","text":"ai tools"}])").retrieve_scored("ＡＩ").empty());
}

TEST(AiText, prompt_pieces) {
    // The fourth field is the language and the fifth the heading. The second chunk has no heading,
    // so its label must omit the " / " separator as well.
    ai::RagChunk one{"1", "src1", "text one", "", "Head"};
    ai::RagChunk two{"2", "src2", "line a\nline b", "", ""};
    // Labels are numbered from 1 in the order of the hits, and the context goes in front of the
    // finished question prompt.
    const std::string p = ai::with_context_labeled(ai::qa_prompt("なに?", "ja"), {{&one, 1, 1}, {&two, 1, 1}});
    EXPECT_EQ(p, "参考情報:\n[根拠1: src1 / Head] text one\n[根拠2: src2] line a\nline b\n\n質問: なに?\n回答:");
    EXPECT_EQ(ai::with_context_labeled("Q", {}), "Q");
    EXPECT_EQ(ai::qa_prompt("why", "en"), "Question: why\nAnswer:");
    // The model may run on and invent another question. The text is cut at the next question
    // marker, in either language, and then stripped of surrounding space.
    EXPECT_EQ(ai::trim_generation(" Paris.\nQuestion: What else?"), "Paris.");
    // The marker matches without a colon, and a text that starts with it leaves an empty answer.
    EXPECT_EQ(ai::trim_generation("\nQuestion again"), "");
    EXPECT_EQ(ai::trim_generation("はい\n質問: 次"), "はい");
    // Backslashes are doubled, carriage returns dropped and line feeds written as two characters,
    // so one log entry stays on one line and an escaped newline differs from a literal one.
    EXPECT_EQ(ai::truncate_log("a\\b\r\nc"), "a\\\\b\\nc");
    // The cut is at 4000 characters and the marker is added on top, so the result is longer than
    // 4000.
    EXPECT_EQ(ai::truncate_log(std::string(5000, 'x')), std::string(4000, 'x') + "…[truncated]");
}

TEST(ServeGenerate, urls_statuses_and_bodies) {
    // The host must be a numeric address, so localhost is refused instead of being looked up. Port
    // 70000 exceeds the 16-bit range, and a bracketed IPv6 host fails with the port error.
    struct Case {
        std::string url, want;
    } urls[] = {
        {"https://127.0.0.1:11434", "serve url must be http://"},
        {"", "serve url must be http://"},
        {"http://127.0.0.1:", "serve port"},
        {"http://127.0.0.1:70000", "serve port"},
        {"http://localhost:11434", "serve addr"},
        {"http://[::1]:11434", "serve port"},
    };
    for (const auto& c : urls) EXPECT_EQ(ai::serve_generate(c.url, "p", 1).error(), c.want) << c.url;

    // The handler captures this by reference. It is declared before the peer so that it outlives
    // it, and each round sets it before sending a request.
    std::string next;
    FakePeer model([&](const std::string&) { return next; });
    struct Reply {
        std::string raw;
        std::string want;  // "=" followed by the text, or the error
    } replies[] = {
        {FakePeer::answer(200, R"({"response":"hi"})"), "=hi"},
        {FakePeer::answer(200, R"({"response":""})"), "="},
        {FakePeer::answer(500, R"({"response":"x"})"), "serve status 500"},
        {"JUNK\r\n\r\n{}", "serve status 0"},
        {FakePeer::answer(200, R"({"other":1})"), "serve response missing"},
        {FakePeer::answer(200, R"({"response":5})"), "serve response missing"},
        {FakePeer::answer(200, R"({"response":"a"} tail)"), "serve json"},
        {"HTTP/1.1 200 OK\r\n", "serve response malformed"},
    };
    // The empty response case must succeed with empty text, and the leading "=" keeps that apart
    // from an error. The path added to the URL has no effect on the call.
    for (const auto& r : replies) {
        next = r.raw;
        auto got = ai::serve_generate(model.url() + "/ignored/path", "p", 7);
        EXPECT_EQ(got ? "=" + *got : got.error(), r.want) << r.raw;
    }
    // The request: always /api/generate, JSON-escaped prompt, byte length.
    next = FakePeer::answer(200, R"({"response":"ok"})");
    ASSERT_TRUE(ai::serve_generate(model.url(), "行\n\"q\"\\", 64).has_value());
    const std::string req = model.requests().back();
    EXPECT_TRUE(req.starts_with("POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(model.port()) +
                                "\r\nContent-Type: application/json\r\n"));
    // In this raw string \n is a backslash and an n, as JSON escapes it. The first prompt
    // character takes three bytes in UTF-8, so a Content-Length that counted characters would come
    // out short.
    const std::string body = R"({"prompt":"行\n\"q\"\\","stream":false,"options":{"num_predict":64}})";
    EXPECT_EQ(body_of(req), body);
    EXPECT_NE(req.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

    uint16_t closed;
    {
        // The peer lives only inside this block. Once it is gone, its port was valid a moment ago
        // but nobody listens on it, which makes the connection fail.
        FakePeer gone([](const std::string&) { return std::string(); });
        closed = gone.port();
    }
    auto refused = ai::serve_generate("http://127.0.0.1:" + std::to_string(closed), "p", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("serve connect: ")) << refused.error();
}

TEST(AiChat, gate_answers_abstentions_and_upstream_failures) {
    // The reply has a leading space and a trailing follow-up question, so the expected answer also
    // shows that chat trims what the model returns.
    std::string reply = FakePeer::answer(200, "{\"response\":\" A block holds 100 transactions.\\nQuestion: more?\"}");
    FakePeer model([&](const std::string&) { return reply; });
    ai::AiSettings s;
    s.serve_url = model.url();
    // Every question here comes from client "c"; 100 a minute keeps the rate limit from hiding the
    // status under test.
    s.rate_per_min = 100;
    ai::AiService svc(index_of(kChunks), s);

    auto [status, v] = svc.chat("c", "How many transactions does a block hold with a BFT certificate?");
    EXPECT_EQ(status, 200) << v.dump();
    EXPECT_EQ(*v.get("answer")->as_string(), "A block holds 100 transactions.");
    EXPECT_EQ(v.get("abstained")->dump(), "false");
    EXPECT_TRUE(v.get("reason")->is_null());
    const auto& sources = *v.get("sources")->as_array();
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(*sources[0].get("source")->as_string(), "docs/blocks.md");
    EXPECT_EQ(*sources[0].get("heading")->as_string(), "Blocks");
    EXPECT_EQ(*v.get("model")->as_string(), "zavelo-ai-merged-q4");
    std::string keys;
    // Joining the keys in iteration order pins the order of the fields, not just their presence.
    for (const auto& [k, x] : *v.as_object()) keys += k + ",";
    EXPECT_EQ(keys, "answer,abstained,reason,sources,top_score,top_coverage,model,elapsed_ms,");
    // The prompt quotes the best chunk and ends with the question.
    const std::string prompt_body = body_of(model.requests().back());
    EXPECT_NE(prompt_body.find("[根拠1: docs/blocks.md / Blocks]"), std::string::npos);

    // No chunk shares a term with this question. An abstention is still status 200, with its cause
    // in reason.
    auto none = svc.chat("c", "zzqx");
    EXPECT_EQ(none.first, 200);
    // The elapsed time varies between runs, so it is copied from the answer itself and the
    // remaining text is compared exactly.
    EXPECT_EQ(none.second.dump(),
              R"({"answer":"I don't know (no supporting source was found).","abstained":true,"reason":"no_retrieval",)"
              R"("sources":[],"top_score":0.0,"top_coverage":0.0,"model":"zavelo-ai-merged-q4","elapsed_ms":)" +
                  none.second.get("elapsed_ms")->dump() + "}");
    // The gardening chunk does match here, but too weakly. The reason differs from no_retrieval,
    // where nothing matched at all.
    auto weak = svc.chat("c", "tomatoes are tasty but what about blocks");
    EXPECT_EQ(*weak.second.get("reason")->as_string(), "low_retrieval_score") << weak.second.dump();
    auto ja = svc.chat("c", "取引手数料はいくら？");
    EXPECT_EQ(ja.second.get("abstained")->dump(), "false") << ja.second.dump();

    // The count is taken before the failing call, so the later check proves that exactly one
    // request went out and a failed generation is not retried.
    const size_t asked = model.requests().size();
    reply = FakePeer::answer(500, "{}");
    auto up = svc.chat("c", "How many transactions does a block hold with a BFT certificate?");
    EXPECT_EQ(up.first, 502);
    EXPECT_EQ(up.second.dump(), R"({"error":"ai upstream unavailable"})");
    EXPECT_EQ(model.requests().size(), asked + 1);

    EXPECT_EQ(svc.chat("c", "   ").first, 400);
    // 500 characters is the longest question accepted. It matches no chunk, so it abstains with
    // 200 although the model server is still set to answer 500.
    EXPECT_EQ(svc.chat("c", std::string(500, 'q')).first, 200);
    EXPECT_EQ(svc.chat("c", std::string(501, 'q')).second.dump(), R"({"error":"invalid question"})");
    // Without an index the service can be built, but it refuses to answer.
    ai::AiService blind(std::nullopt, s);
    EXPECT_EQ(blind.chat("c", "hello").second.dump(), R"({"error":"ai unavailable"})");
}

TEST(AiChat, rate_limit_per_client_and_window) {
    ai::AiSettings s;
    s.serve_url = "http://127.0.0.1:1";
    // With no index, an admitted question gives 503 and one over the limit gives 429. The two can
    // be told apart with no model server running.
    ai::AiService svc(std::nullopt, s);
    const auto t0 = ai::Clock::now();
    // Ten calls use up the default allowance. Passing the time in explicitly lets the test cross
    // the window without sleeping.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(svc.chat_at("a", "q", t0).first, 503);
    EXPECT_EQ(svc.chat_at("a", "q", t0 + std::chrono::seconds(59)).second.dump(), R"({"error":"ai rate limit exceeded"})");
    EXPECT_EQ(svc.chat_at("b", "q", t0).first, 503);
    // At 59 seconds the calls made at t0 still count; at exactly 60 seconds they have left the
    // window, so the client is admitted again.
    EXPECT_EQ(svc.chat_at("a", "q", t0 + std::chrono::seconds(60)).first, 503);
    // Invalid questions are refused before they count.
    EXPECT_EQ(svc.chat_at("c", "", t0).first, 400);
    // A limit of zero refuses the first call; it does not mean unlimited.
    s.rate_per_min = 0;
    ai::AiService closed(std::nullopt, s);
    EXPECT_EQ(closed.chat_at("a", "q", t0).first, 429);
}

TEST(AiChat, settings_fall_back_on_bad_values) {
    ::setenv("ZAVELO_AI_RATE_PER_MIN", "ten", 1);
    ::setenv("ZAVELO_AI_MIN_SCORE_EN", "2.5e0", 1);
    ::setenv("ZAVELO_AI_NUM_PREDICT", "+12", 1);
    // "ten" is no number and leaves the default of 10, while the exponent form and the leading
    // plus sign are accepted.
    auto s = ai::AiSettings::from_env();
    EXPECT_EQ(s.rate_per_min, 10u);
    EXPECT_DOUBLE_EQ(s.min_score_en, 2.5);
    EXPECT_EQ(s.num_predict, 12u);
    ::setenv("ZAVELO_AI_RATE_PER_MIN", "-1", 1);
    // A negative rate is treated as a bad value and does not wrap into a huge unsigned limit. The
    // variables are removed afterwards because the environment is shared by the whole test
    // process.
    EXPECT_EQ(ai::AiSettings::from_env().rate_per_min, 10u);
    ::unsetenv("ZAVELO_AI_RATE_PER_MIN");
    ::unsetenv("ZAVELO_AI_MIN_SCORE_EN");
    ::unsetenv("ZAVELO_AI_NUM_PREDICT");
}

TEST(GenGate, one_runs_two_wait_the_rest_are_refused) {
    ai::GenGate gate(std::chrono::seconds(30));
    // The permit lives in the returned value, so the gate stays taken until first is reset or
    // destroyed.
    auto first = gate.acquire();
    ASSERT_TRUE(first.has_value());
    std::atomic<int> got{0};
    // The permit is a temporary in the condition and is released as soon as the condition has been
    // evaluated. That lets the other waiter in; keeping it would not change the count but would
    // delay that thread.
    std::thread w1([&] { if (gate.acquire()) ++got; });
    std::thread w2([&] { if (gate.acquire()) ++got; });
    // The main thread must see both waiters queued before it tries a fourth caller, otherwise that
    // call could take a waiting place itself. The time limit stops the loop from spinning forever.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gate.waiting() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gate.waiting(), 2u);
    EXPECT_FALSE(gate.acquire().has_value());  // a fourth caller is refused at once
    first.reset();                             // one waiter takes the permit and drops it
    w1.join();
    w2.join();
    EXPECT_EQ(got.load(), 2);
    // A waiter still waiting at its deadline gives up.
    ai::GenGate quick(std::chrono::milliseconds(300));
    // The permit stays held to the end of the test, so the next acquire can finish only by timing
    // out.
    auto held = quick.acquire();
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(quick.acquire().has_value());
    // The bound of 250 ms leaves 50 ms of slack under the configured 300 ms wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(250));
}

TEST(ServeGenerate, a_runaway_answer_is_cut_off) {
    // The body is 17 MiB, or 17825792 bytes, one MiB over the cap of 16777216. It is refused for
    // its size before its content matters.
    FakePeer model([](const std::string&) { return FakePeer::answer(200, std::string(17 * 1024 * 1024, ' ')); });
    auto r = ai::serve_generate(model.url(), "p", 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "serve read: answer larger than 16777216 bytes");
}
