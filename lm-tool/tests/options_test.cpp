/*
 * Pins how command-line words become a map of names to text and how that text becomes numbers.
 * parse_args pairs the words and get supplies a fallback for an absent name. The number parsers
 * take the whole text or return an error with fixed wording.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zavelo_ai_app/options.hpp"

using namespace zavelo_ai_app;

TEST(Options, PairsLaterWinsAndStrayWordsAreIgnored) {
    // Traced: rank gets 4, then 16 replaces it; pos, -x and y are skipped; a bare -- is an option
    // with an empty name; --abstain takes --layer2 as its value, which leaves 0 stray; --last has
    // no value after it and is dropped.
    auto m = parse_args({"--rank", "4", "pos", "-x", "y", "--rank", "16", "--", "empty-name", "--abstain", "--layer2",
                         "0", "--last"});
    EXPECT_EQ(m.at("rank"), "16");
    EXPECT_EQ(m.at(""), "empty-name");
    EXPECT_EQ(m.at("abstain"), "--layer2");  // a value may itself start with two dashes
    EXPECT_FALSE(m.contains("x"));
    EXPECT_FALSE(m.contains("last"));
    EXPECT_FALSE(m.contains("layer2"));
    EXPECT_EQ(get(m, "missing", "dflt"), "dflt");
}

TEST(Options, UnsignedIntegers) {
    // A null error marks text that must parse to value.
    struct Case { const char* text; uint64_t value; const char* error; };
    const Case cases[] = {
        {"64", 64, nullptr},
        {"+7", 7, nullptr},
        {"", 0, "cannot parse integer from empty string"},
        {"+", 0, "invalid digit found in string"},
        {"-1", 0, "invalid digit found in string"},
        {" 1", 0, "invalid digit found in string"},
        {"1x", 0, "invalid digit found in string"},
        {"18446744073709551615", 18446744073709551615ull, nullptr},
        {"18446744073709551616", 0, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto v = parse_u64(c.text);
        if (c.error) {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().message, c.error) << c.text;
        } else {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(*v, c.value);
        }
    }
    EXPECT_EQ(*parse_u16("65535"), 65535);
    EXPECT_EQ(parse_u16("65536").error().message, "number too large to fit in target type");
}

TEST(Options, Floats) {
    EXPECT_EQ(*parse_f64("1e1"), 10.0);
    EXPECT_EQ(*parse_f64("16"), 16.0);
    EXPECT_EQ(*parse_f64("+0.5"), 0.5);
    EXPECT_EQ(*parse_f64("-.25"), -0.25);
    EXPECT_TRUE(std::isinf(*parse_f64("inf")));
    EXPECT_EQ(parse_f64("").error().message, "cannot parse float from empty string");
    // A valid start is not enough: trailing characters, blanks and hexadecimal are refused.
    for (const char* bad : {"abc", "1.0x", " 1", "1e", "--1", "0x10"}) {
        auto v = parse_f64(bad);
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().message, "invalid float literal") << bad;
    }
}
