#include <gtest/gtest.h>

#include "support/tiny_tokenizer.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

using zavelo_ai_app::tokenizer::Tokenizer;

namespace {
Tokenizer tiny_tokenizer() {
    return Tokenizer::from_json(tiny::tokenizer_json()).value();
}
}  // namespace

TEST(Tokenizer, MergesFollowRankAndPreTokenizerPieces) {
    auto tok = tiny_tokenizer();
    struct Case { const char* text; std::vector<uint32_t> ids; };
    const Case cases[] = {
        {"the", {257}},              // t h -> th, th e -> the
        {" the", {258}},             // the pre-tokenizer keeps the space with the word
        {"this is", {256, 259, 260}},  // "th" "is" then " is"
        {"ZAVELO", {262, 'E', 'L', 'O'}},
        {"a1 2", {'a', '1', ' ', '2'}},  // digits split one by one
        {"", {}},
    };
    for (const auto& c : cases) {
        auto ids = tok.encode(c.text, false);
        ASSERT_TRUE(ids) << c.text;
        EXPECT_EQ(*ids, c.ids) << c.text;
    }
}

TEST(Tokenizer, RoundTripsTextAndSpecialTokens) {
    auto tok = tiny_tokenizer();
    const char* texts[] = {"ZAVELO NETWORK is the chain.\n\n  spaced\ttabs",
                           "ブロックチェーンとは何ですか？ 日本語",
                           "emoji 😀 and bytes \x7f end", "it's   the\r\nend  "};
    for (const char* text : texts) {
        auto ids = tok.encode(text, true);
        ASSERT_TRUE(ids);
        EXPECT_EQ(*tok.decode(*ids, false), text);
    }
    auto ids = tok.encode("<|im_start|>user hi<|im_end|><|endoftext|>", true);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->front(), 301u);
    EXPECT_EQ(ids->back(), tiny::kEndOfText);
    EXPECT_EQ(*tok.decode(*ids, false), "<|im_start|>user hi<|im_end|><|endoftext|>");
    EXPECT_EQ(*tok.decode(*ids, true), "user hi");
    EXPECT_EQ(*tok.token_to_id("<|endoftext|>"), tiny::kEndOfText);
}

TEST(Tokenizer, NormalizesToNfcAndRejectsBadFiles) {
    auto tok = tiny_tokenizer();
    // "e" + combining acute becomes the single precomposed character before encoding.
    EXPECT_EQ(*tok.decode(*tok.encode("e\xCC\x81", false), false), "\xC3\xA9");
    EXPECT_FALSE(Tokenizer::from_json("{}"));
    EXPECT_FALSE(Tokenizer::from_json("not json"));
    EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json"));
}
