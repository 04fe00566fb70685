/*
 * Tests the layer 2 abstain check: which spans are taken from an answer, whether the evidence
 * contains them, and what text and JSON record result when it does not. The span and grounding
 * rules are tables run in a loop that prints the answer of a failing row. A last test covers the
 * longest common substring helper.
 */
#include <gtest/gtest.h>

#include "zavelo_ai_app/abstain.hpp"

using namespace zavelo_ai_app;
using namespace zavelo_ai_app::abstain;

TEST(Layer2, SpanExtraction) {
    struct Case { const char* answer; std::vector<std::string> spans; };
    // Order matters: numbers come before Latin runs, so 20 is listed ahead of The. The last row
    // has nine runs and expects eight, which pins the cap.
    const Case cases[] = {
        {"about 1,234.5 coins", {"1234.5", "234.5"}},  // the comma splits the Latin run
        {"version 3.14.15", {"3.14", "3.14.15"}},
        {"ブロックチェーンとトークン・ID", {"ブロックチェーン", "トークン"}},
        {"ドア2つ", {"2"}},  // two-character katakana is not a span
        {"ノード", {"ノード"}},
        {"The node uses ZVL-20 and _x_ and sha256 and abc", {"20", "The", "ZVL-20", "sha256"}},
        {"plain lower case words only", {}},
        {"A1 B2 C3 D4 E5 F6 G7 H8 I9 J10", {"1", "J10"}},  // two-letter runs are too short
        {"AAA BBB CCC DDD EEE FFF GGG HHH III", {"AAA", "BBB", "CCC", "DDD", "EEE", "FFF", "GGG", "HHH"}},
    };
    for (const auto& c : cases) EXPECT_EQ(layer2_spans(c.answer), c.spans) << c.answer;
}

TEST(Layer2, GroundingRules) {
    struct Case { const char* answer; const char* evidence; std::vector<std::string> ungrounded; };
    // Commas are ignored on both sides and Latin case is folded, but hiragana does not match
    // katakana. In the last row NINTH falls past the cap of eight, so its absence from the
    // evidence goes unnoticed.
    const Case cases[] = {
        {"It holds 1,234 coins", "holds 1234 coins", {}},
        {"It holds 1234 coins", "holds 1,234 coins", {}},
        {"It holds 1234 coins", "holds 12345 coins", {}},  // substring test
        {"It holds 999 coins", "holds 1,234 coins", {"999"}},
        {"Validators sign blocks", "validators sign blocks", {}},
        {"ステーキング報酬", "すてーきんぐ", {"ステーキング"}},
        {"ステーキング報酬", "ステーキングの報酬", {}},
        {"no spans here", "", {}},
        {"AAA BBB CCC DDD EEE FFF GGG HHH NINTH", "aaa bbb ccc ddd eee fff ggg hhh", {}},
    };
    for (const auto& c : cases) {
        auto check = layer2_abstains(c.answer, c.evidence);
        if (c.ungrounded.empty()) {
            EXPECT_FALSE(check) << c.answer;
        } else {
            // ASSERT stops the test here, before an empty result is dereferenced below.
            ASSERT_TRUE(check) << c.answer;
            EXPECT_EQ(check->ungrounded, c.ungrounded) << c.answer;
        }
    }
}

TEST(Layer2, ApplyRecordsAndMessages) {
    std::vector<std::string> cats = {"network", "json"};
    auto [text, rec] = apply_layer2(true, true, cats, "network", "en", "nothing", "The ZVL chain");
    EXPECT_EQ(text, kAbstainEn);
    EXPECT_EQ(rec.dump(),
              R"({"abstain_reason":"span_not_grounded","abstained":true,"layer2_spans":["The","ZVL"],)"
              R"("layer2_ungrounded":["The","ZVL"],"raw_output":"The ZVL chain"})");
    // The language code is case-sensitive: "EN" gets the Japanese message.
    EXPECT_EQ(apply_layer2(true, true, cats, "network", "EN", "", "ZVL").first, kAbstainJa);
    struct Off { bool abstain, layer2; std::vector<std::string> cats; const char* category; };
    // Each row breaks one condition: the abstain flag, the layer 2 flag, the category list, or the
    // category's letter case.
    const Off offs[] = {{false, true, cats, "network"}, {true, false, cats, "network"}, {true, true, {}, "network"},
                        {true, true, cats, "Network"}};
    for (const auto& o : offs) {
        auto [t, r] = apply_layer2(o.abstain, o.layer2, o.cats, o.category, "en", "", "The ZVL chain");
        EXPECT_EQ(t, "The ZVL chain");
        EXPECT_EQ(r.dump(), R"({"abstain_reason":null,"abstained":false})");
    }
    // Sizes are in bytes, and Japanese characters take three each in UTF-8.
    EXPECT_EQ(kAbstainEn.size(), 46u);
    EXPECT_EQ(kAbstainJa.size(), 78u);
}

TEST(Overlap, LongestCommonSubstringCountsCharacters) {
    EXPECT_EQ(longest_common_substring("xxabyy", "zzabww"), 2u);
    // Four characters but twelve bytes, so a byte count would fail here.
    EXPECT_EQ(longest_common_substring("ブロック", "ブロック"), 4u);
    EXPECT_EQ(longest_common_substring("", "abc"), 0u);
    EXPECT_EQ(longest_common_substring("abc", ""), 0u);
}
