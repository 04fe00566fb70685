// The number readers of settings, options and query strings: each reader's rules over the number
// corpus answer as recorded, and the rules that set them apart.
#include "kelvarin_core/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/json_corpus.hpp"

namespace {

namespace nt = kelvarin_core::number_text;
namespace corpus = kelvarin_test::json_corpus;

template <class E>
std::string show(const E& r) {
    if (!r) return "err " + std::string(r.error());
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, double>) return "ok " + corpus::bits_text(*r);
    else return "ok " + std::to_string(*r);
}

constexpr nt::IntegerRules QUERY_RULES{.plus_sign = false, .overflow_is_bad_digit = true};
constexpr nt::FloatRules QUERY_FLOAT_RULES{
    .empty_has_own_text = false, .nan_keeps_sign = true, .out_of_range_by_exponent_sign = false};

TEST(NumberText, every_reader_answers_as_recorded) {
    const auto& t = corpus::number_texts();
    corpus::check_dialect("numbers.p2p_u64", [](std::string_view s) { return show(nt::parse_unsigned(s)); }, t);
    corpus::check_dialect("numbers.lm_u64", [](std::string_view s) { return show(nt::parse_unsigned(s)); }, t);
    corpus::check_dialect("numbers.lm_u16", [](std::string_view s) { return show(nt::parse_unsigned(s, 65535)); }, t);
    corpus::check_dialect("numbers.lm_f64", [](std::string_view s) { return show(nt::parse_float(s)); }, t);
    corpus::check_dialect(
        "numbers.router_u64", [](std::string_view s) { return show(nt::parse_unsigned(s, UINT64_MAX, QUERY_RULES)); }, t);
    corpus::check_dialect("numbers.commerce_i64", [](std::string_view s) { return show(nt::parse_signed(s)); }, t);
    corpus::check_dialect(
        "numbers.commerce_f64", [](std::string_view s) { return show(nt::parse_float(s, QUERY_FLOAT_RULES)); }, t);
}

TEST(NumberText, rules_set_the_readers_apart) {
    EXPECT_EQ(nt::parse_unsigned("+7").value(), 7u);
    EXPECT_EQ(nt::parse_unsigned("+7", UINT64_MAX, QUERY_RULES).error(), nt::E_INT_DIGIT);
    EXPECT_EQ(nt::parse_unsigned("18446744073709551616").error(), nt::E_INT_LARGE);
    EXPECT_EQ(nt::parse_unsigned("18446744073709551616", UINT64_MAX, QUERY_RULES).error(), nt::E_INT_DIGIT);
    EXPECT_EQ(nt::parse_unsigned("99999999999999999999x").error(), nt::E_INT_DIGIT);  // a bad digit wins
    EXPECT_EQ(nt::parse_unsigned("65536", 65535).error(), nt::E_INT_LARGE);
    EXPECT_EQ(nt::parse_signed("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(nt::parse_signed("-9223372036854775809").error(), nt::E_INT_SMALL);
    EXPECT_EQ(nt::parse_signed("9223372036854775808").error(), nt::E_INT_LARGE);
    EXPECT_EQ(nt::parse_float("").error(), nt::E_FLOAT_EMPTY);
    EXPECT_EQ(nt::parse_float("", QUERY_FLOAT_RULES).error(), nt::E_FLOAT_BAD);
    EXPECT_FALSE(std::signbit(*nt::parse_float("-nan")));
    EXPECT_TRUE(std::signbit(*nt::parse_float("-nan", QUERY_FLOAT_RULES)));
    EXPECT_EQ(*nt::parse_float("-Infinity"), -INFINITY);
    EXPECT_EQ(nt::parse_float("0x1p1").error(), nt::E_FLOAT_BAD);
    EXPECT_EQ(nt::parse_float("1e").error(), nt::E_FLOAT_BAD);
}

}  // namespace
