#include <gtest/gtest.h>

#include "json.hpp"

namespace json = tavro_compiler::json;

namespace {

std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    return r ? std::string("<ok>") : r.error();
}

TEST(CompilerJson, ReaderMessages) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"1.0", "non-integer numbers are not supported"},
        {"1e3", "non-integer numbers are not supported"},
        {"-", "integer out of range: -"},
        {"170141183460469231731687303715884105728", "integer out of range: 170141183460469231731687303715884105728"},
        {"[1,]", "unexpected character Some(']')"},
        {"[1 2]", "expected ',' or ']', got Some('2')"},
        {"[1", "expected ',' or ']', got None"},
        {"{1:2}", "object key must be a string"},
        {"{\"a\" 1}", "expected ':' in object"},
        {"{\"a\":1 x", "expected ',' or '}', got Some('x')"},
        {"7 x", "trailing characters at 2"},
        {"", "unexpected character None"},
        {"+1", "unexpected character Some('+')"},
        {"'", "unexpected character Some('\\'')"},
        {"\x01", "unexpected character Some('\\u{1}')"},
        {"tru", "invalid literal, expected true"},
        {"\"\\x\"", "invalid escape x"},
        {"\"\\", "unterminated escape"},
        {"\"abc", "unterminated string"},
        {"\"\\u12", "truncated \\u escape"},
        {"\"\\u12g4\"", "invalid hex digit"},
        {"\"\\ud83dA\"", "lone surrogate"},
        {"\"\\ud83d\\u0041\"", "invalid surrogate pair"},
        {"\"\\ude00\"", "invalid \\u escape"},
        {"\xC3\xA9", "unexpected character Some('\xC3\xA9')"},
        // Bytes that are not UTF-8 read as U+FFFD, one per invalid byte.
        {"\xff", "unexpected character Some('\xEF\xBF\xBD')"},
        {"\xC3", "unexpected character Some('\xEF\xBF\xBD')"},
        {"\"\xC3" "A", "unterminated string"},
        {"7\xC3" "A", "trailing characters at 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(CompilerJson, ValuesAndCanonicalText) {
    EXPECT_EQ(json::parse(" 7 ")->canonical(), "7");
    EXPECT_EQ(json::parse("007")->canonical(), "7");
    EXPECT_EQ(json::parse("-0")->canonical(), "0");
    EXPECT_EQ(json::parse("-170141183460469231731687303715884105728")->canonical(),
              "-170141183460469231731687303715884105728");
    EXPECT_EQ(json::parse("{\"b\":[true,null],\"a\":-5}")->canonical(), "{\"a\":-5,\"b\":[true,null]}");
    EXPECT_EQ(json::parse("{\"a\":1,\"a\":2}")->canonical(), "{\"a\":2}");
    EXPECT_EQ(json::parse("\"\\ud83d\\ude00\"")->canonical(), "\"\\ud83d\\ude00\"");
    EXPECT_EQ(json::parse("\"a\nb\x7f\xC3\xA9\"")->canonical(), "\"a\\nb\\u007f\\u00e9\"");
}

TEST(CompilerJson, DeepNestingIsRefusedNotACrash) {
    std::string deep(100000, '[');
    EXPECT_EQ(parse_error(deep), json::E_TOO_DEEP);
    std::string ok(200, '[');
    ok += std::string(200, ']');
    EXPECT_EQ(parse_error(ok), "<ok>");
}

TEST(CompilerJson, DigestAndProgramDigest) {
    // SHA3-256 of the empty text (FIPS 202).
    EXPECT_EQ(json::hex_digest(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    auto v = json::parse("{\"code_hash\":\"x\",\"v\":1}");
    EXPECT_EQ(json::program_digest(*v), json::hex_digest("{\"v\":1}"));
    auto nested = json::parse("{\"v\":{\"code_hash\":1}}");
    EXPECT_EQ(json::program_digest(*nested), json::hex_digest("{\"v\":{\"code_hash\":1}}"));
    EXPECT_EQ(json::program_digest(json::Value(5)), json::hex_digest("5"));
}

}  // namespace
