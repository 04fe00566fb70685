// The POST body reader: what it accepts, what it refuses and with which text.
#include <gtest/gtest.h>

#include "kelvarin_dashboard/strict_json.hpp"

namespace kd = kelvarin_dashboard;

namespace {

std::string read(const std::string& text) {
    auto v = kd::parse_strict_json(text);
    return v ? v->dump() : "ERR " + v.error();
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(StrictJson, accepts_and_refuses) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"", "ERR Expecting value"},
        {"   ", "ERR Expecting value"},
        {"{} x", "ERR Extra data"},
        {"{} \t\r\n", "{}"},
        {"1.0", "ERR invalid number"},
        {"1e3", "ERR invalid number"},
        {"-", "ERR invalid number"},
        {"NaN", "ERR invalid number"},
        {"Infinity", "ERR invalid number"},
        {"+1", "ERR Expecting value"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "ERR invalid number"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "ERR invalid number"},
        {"99999999999999999999999999999999999999999", "ERR invalid number"},
        {"007", "7"},
        {"-0", "0"},
        {"[12a]", "ERR Expecting ',' delimiter"},
        {R"({"a":1,"a":2})", "ERR duplicate key"},
        {R"({"a":1,"\u0061":2})", "ERR duplicate key"},
        {"[1,]", "ERR Expecting value"},
        {R"({"a":1,})", "ERR Expecting property name enclosed in double quotes"},
        {R"({"a" 1})", "ERR Expecting ':' delimiter"},
        {R"({"a":1 "b":2})", "ERR Expecting ',' delimiter"},
        {R"("abc)", "ERR Unterminated string"},
        {"\"abc\\", "ERR Unterminated string"},
        {R"("\x")", "ERR Invalid \\escape"},
        {R"("\u12")", "ERR Invalid \\uXXXX escape"},
        {R"("\u12G4")", "ERR Invalid \\uXXXX escape"},
        {R"("\ud83d\ude00")", "\"😀\""},
        {R"("\ud83d")", "\"\uFFFD\""},
        {R"("\ude00")", "\"\uFFFD\""},
        {R"("\ud83dx")", "\"\uFFFDx\""},
        {R"("\ud83d\u0041")", "\"\uFFFDA\""},
        {"\"a\tb\nc\"", "\"a\\tb\\nc\""},
        {"tru", "ERR Expecting value"},
        {"nul", "ERR Expecting value"},
        {"\xff", "ERR Expecting value"},
        {nested(257), nested(257)},
        {nested(258), "ERR maximum recursion depth exceeded"},
        {R"({"b":1,"a":[true,false,null]})", R"({"b":1,"a":[true,false,null]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

TEST(StrictJson, v2j_and_j2v_bridge_the_two_value_types) {
    auto v = kd::parse_strict_json(R"({"z":1,"a":"x","n":-5})");
    ASSERT_TRUE(v.has_value());
    auto j = kd::v2j(*v);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->canonical(), R"({"a":"x","n":-5,"z":1})");
    // Beyond 64 bits a chain integer becomes a floating-point number in answers.
    const auto big = kd::Json(kd::i128(1) << 64);
    EXPECT_EQ(kd::j2v(big).dump(), "18446744073709552000.0");
    EXPECT_EQ(kd::j2v(kd::Json(kd::i128(1) << 70)).dump(), "1.1805916207174113e21");
    // A floating-point value (never made by the strict reader) is refused by the chain parser.
    EXPECT_FALSE(kd::v2j(kd::Value(1.5)).has_value());
}

TEST(WireForm, floating_point_numbers_take_the_shortest_plain_or_exponent_form) {
    struct Case {
        double d;
        std::string want;
    } cases[] = {{1.0, "1.0"},         {0.25, "0.25"},     {0.0, "0.0"},           {-0.0, "-0.0"},
                 {1e16, "10000000000000000.0"}, {1e21, "1e21"}, {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"},
                 {12.5, "12.5"},       {-2.5e22, "-2.5e22"}};
    for (const auto& c : cases) EXPECT_EQ(kd::Value(c.d).dump(), c.want) << c.want;
}
