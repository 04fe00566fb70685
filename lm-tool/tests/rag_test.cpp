/*
 * Covers retrieval from text to finished prompt. normalize prepares text for bigrams and words,
 * whose matches retrieve_scored weighs by rarity and divides by a passage norm computed when the
 * index is built. The ranking mode decides whether words count and whether languages are
 * interleaved. The query is cut out of the prompt first, and the chosen passages are put in front
 * of the prompt afterwards. Hits point at chunks owned by the index, so the index must outlive
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "zavelo_ai_app/rag.hpp"

using namespace zavelo_ai_app::rag;

TEST(RagText, NormalizeBigramsWords) {
    struct Case { const char* in; const char* norm; };
    const Case cases[] = {
        {"Hello, World!!", "hello world"},
        {"  ...lead", "lead"},
        {"ブロック、チェーン。「鍵」・ー", "ブロック チェーン 鍵 ー"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x83"},  // full-width stays full-width
        {"İx", "i\xCC\x87x"},  // full lower-case mapping may add characters
        {"", ""},
        {"!!!", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.norm) << c.in;
    // Pairs do not cross a space: there is no "ow" between hello and world. They are built from
    // characters, not bytes, as the Japanese case shows.
    EXPECT_EQ(bigrams("hello world"), (std::vector<std::string>{"he", "el", "ll", "lo", "wo", "or", "rl", "ld"}));
    EXPECT_EQ(bigrams("ブロック"), (std::vector<std::string>{"ブロ", "ロッ", "ック"}));
    EXPECT_TRUE(bigrams("a").empty());
    // One-character words are dropped, so a and d vanish.
    EXPECT_EQ(words("a bc ブロック d"), (std::vector<std::string>{"bc", "ブロック"}));
}

TEST(RagIndexLoad, ShapesAndErrors) {
    // An error_part is looked for inside the message; an empty one matches any message, so such a
    // row checks only that the input is refused.
    struct Case { const char* json; bool ok; const char* error_part; };
    const Case cases[] = {
        {"[]", true, ""},
        {R"({"chunks":[],"other":1})", true, ""},
        {R"([{"id":"a","source":"s","text":"t"}])", true, ""},
        {R"([["a","s","t","ja","h"]])", true, ""},
        {"{}", false, "expected a sequence"},
        {R"({"chunks":null})", false, "expected a sequence"},
        {R"([{"id":"a","source":"s"}])", false, "text"},
        {R"([{"id":"a","source":"s","text":"t","lang":null}])", false, "null"},
        {R"([{"id":"a","id":"b","source":"s","text":"t"}])", false, "duplicate field `id`"},
        {R"([["a","s"]])", false, "struct RagChunk"},
        {R"([["a","s","t","l","h","x"]])", false, "struct RagChunk"},
        {"[] x", false, ""},
    };
    for (const auto& c : cases) {
        auto idx = RagIndex::from_json(c.json);
        EXPECT_EQ(idx.has_value(), c.ok) << c.json;
        if (!c.ok && !idx) {
            EXPECT_NE(idx.error().message.find(c.error_part), std::string::npos) << c.json << " -> " << idx.error().message;
        }
    }
    auto idx = RagIndex::from_json(R"([{"id":"a","source":"s","text":"t"}])");
    EXPECT_EQ(idx->chunks[0].lang, "");
    EXPECT_EQ(idx->chunks[0].heading, "");
    EXPECT_FALSE(RagIndex::load("/nonexistent/rag.json"));
}

TEST(RagRetrieve, ScoresFollowCappedTfIdf) {
    auto idx = RagIndex::from_chunks({
        {"c0", "s", "staking rewards are paid per epoch", "en", ""},
        {"c1", "s", "abababababababababab", "en", ""},  // "ab" ten times, "ba" nine times
        {"c2", "s", "x", "en", ""},
        {"c3", "s", "STAKING", "en", ""},
    });
    // A one-letter passage has no bigrams; its norm is 1 instead of 0, which keeps the score
    // division defined.
    EXPECT_EQ(idx.norms[2], 1.0);
    // Hand computation for "ab ab": one distinct bigram "ab" (df 1) and one word? no: "ab" is a word too (df 0).
    auto hits = idx.retrieve_scored("ab ab", Ranking::A);
    ASSERT_EQ(hits.size(), 1u);
    // The rarity weight is 1 + ln((4 + 1) / (1 + 1)), about 1.92, for 4 chunks of which 1 contains
    // the bigram. The ten occurrences count as 3, and c1 has 10 + 9 = 19 bigrams, so the score is
    // 3 * 1.92 / sqrt(19), about 1.32. Repeating ab in the query adds nothing.
    double idf_ab = 1 + std::log(5.0 / 2.0);
    EXPECT_DOUBLE_EQ(hits[0].score, 3 * idf_ab / std::sqrt(19.0));
    EXPECT_EQ(hits[0].coverage, 1.0);

    // Capitals match small letters; the short passage ranks first, then c0.
    auto staking = idx.retrieve_scored("Staking?", Ranking::A);
    // Both passages contain all of staking, but c3 has only that word and so the smaller norm,
    // which lifts it above c0.
    ASSERT_EQ(staking.size(), 2u);
    EXPECT_EQ(staking[0].chunk->id, "c3");
    EXPECT_EQ(staking[1].chunk->id, "c0");
    for (const char* q : {"", "!!", "x", "zzzz"}) EXPECT_TRUE(idx.retrieve_scored(q, Ranking::A).empty()) << q;
    EXPECT_TRUE(RagIndex::from_chunks({}).retrieve_scored("staking", Ranking::A).empty());

    // Legacy ignores words: "abab" as a word would score under "a" only.
    auto legacy = idx.retrieve_scored("ab", Ranking::Legacy);
    auto a = idx.retrieve_scored("ab", Ranking::A);
    EXPECT_DOUBLE_EQ(legacy[0].score, a[0].score);  // the word "ab" is not in c1's words
}

TEST(RagRetrieve, TiesKeepFileOrderAndRrfInterleavesLanguages) {
    auto idx = RagIndex::from_chunks({
        {"e1", "s", "validator key", "en", ""},
        {"e2", "s", "validator key", "en", ""},
        {"j1", "s", "validator の鍵", "ja", ""},
        {"e3", "s", "zzz qqq", "en", ""},
    });
    // e1 and e2 have equal text and so equal scores; file order decides. j1 lacks key and comes
    // last, while e3 shares no bigram with the query and is left out.
    auto a = idx.retrieve_scored("validator key", Ranking::A);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].chunk->id, "j1");
    EXPECT_EQ(a[0].chunk->id, "e1");
    EXPECT_EQ(a[1].chunk->id, "e2");
    auto rrf = idx.retrieve_scored("validator key", Ranking::ARrf);
    ASSERT_EQ(rrf.size(), 3u);
    // Fusion goes by rank within each language: e1 leads the English passages and j1 the Japanese,
    // so both move ahead of e2, second in English. The order between the two leaders is not fixed
    // here, hence the set.
    EXPECT_EQ(rrf[2].chunk->id, "e2");
    std::set<std::string> top = {rrf[0].chunk->id, rrf[1].chunk->id};
    EXPECT_EQ(top, (std::set<std::string>{"e1", "j1"}));
    for (const auto& h : rrf) {
        // Comparing chunk addresses works because both result lists point into the same index.
        auto same = std::find_if(a.begin(), a.end(), [&](const RagHit& x) { return x.chunk == h.chunk; });
        EXPECT_EQ(h.score, same->score);  // the passage's own score, not the fused value
    }
}

TEST(RagPrompt, QueryExtractionAndGroundedPrompt) {
    // The legacy form knows only the Japanese marker, while the other also accepts Question: in
    // that exact case. One space after the marker is removed and further blanks stay. The text is
    // cut only at the answer marker of the same language, so a Japanese question keeps a following
    // Answer: line.
    struct Case { const char* prompt; const char* legacy; const char* a; };
    const Case cases[] = {
        {"質問: ZVLとは?\n回答:", "ZVLとは?", "ZVLとは?"},
        {"質問: ", "", ""},
        {"質問: x\nAnswer: y", "x\nAnswer: y", "x\nAnswer: y"},
        {"Question: What is ZVL?\nAnswer:", "Question: What is ZVL?\nAnswer:", "What is ZVL?"},
        {"question: lower\nAnswer:", "question: lower\nAnswer:", "question: lower\nAnswer:"},
        {"Question:  no marker ", "Question:  no marker ", " no marker "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_from_prompt(c.prompt), c.legacy) << c.prompt;
        EXPECT_EQ(query_from_prompt_a(c.prompt), c.a) << c.prompt;
    }
    RagChunk one{"1", "docs/a.md", "first text", "ja", "Intro"}, two{"2", "docs/b.md", "second", "ja", ""};
    EXPECT_EQ(with_context_labeled("P", {}), "P");
    // Passages are numbered from 1 in the order given, and an empty heading drops the slash too.
    // The prompt follows after a blank line; with no passages it comes back unchanged, without the
    // heading line.
    EXPECT_EQ(with_context_labeled("P", {{&one, 1, 1}, {&two, 1, 1}}),
              "参考情報:\n[根拠1: docs/a.md / Intro] first text\n[根拠2: docs/b.md] second\n\nP");
}
