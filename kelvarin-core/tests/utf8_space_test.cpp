// Unicode white-space trimming and splitting.
#include <gtest/gtest.h>

#include "kelvarin_core/utf8.hpp"

using namespace kelvarin_core::utf8;

TEST(Utf8Space, TrimsAndSplitsAtUnicodeWhiteSpace) {
    struct Case {
        std::string text, trimmed;
        std::vector<std::string> words;
    } cases[] = {
        {"", "", {}},
        {" \t\n ", "", {}},
        {"  a  b ", "a  b", {"a", "b"}},
        {"\u3000x\u00a0y\u2028", "x\u00a0y", {"x", "y"}},
        {"\u200bz", "\u200bz", {"\u200bz"}},  // zero-width space is not white space
        {"a\xff b", "a\xff b", {"a\xff", "b"}},  // invalid bytes count as text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_space(c.text), c.trimmed) << c.text;
        std::vector<std::string> got;
        for (auto w : split_space(c.text)) got.emplace_back(w);
        EXPECT_EQ(got, c.words) << c.text;
    }
}

TEST(Utf8Space, SpaceAtGivesTheLengthOfOneWhiteSpaceCharacter) {
    const std::string text = "a \u00a0\u3000\u200b\xe3\x80";
    const size_t want[] = {0, 1, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0};  // by byte position; a cut sequence is no space
    for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(space_at(text, i), want[i]) << i;
    EXPECT_EQ(space_at(text, text.size()), 0u);
}
