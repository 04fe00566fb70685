#include "kelvarin_core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kelvarin_core::number_text {

namespace {

struct Magnitude {
    bool negative = false;
    bool overflow = false;  // past 2^64
    uint64_t value = 0;
};

// Sign and digits; every character is checked before an overflow is looked at.
std::expected<Magnitude, std::string_view> read_digits(std::string_view text, bool plus, bool minus) {
    if (text.empty()) return std::unexpected(E_INT_EMPTY);
    Magnitude m;
    std::string_view digits = text;
    if ((plus && digits.front() == '+') || (minus && digits.front() == '-')) {
        m.negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(E_INT_DIGIT);
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(E_INT_DIGIT);
        const uint64_t d = uint64_t(c - '0');
        if (m.overflow || m.value > (UINT64_MAX - d) / 10) m.overflow = true;
        else m.value = m.value * 10 + d;
    }
    return m;
}

}  // namespace

std::expected<uint64_t, std::string_view> parse_unsigned(std::string_view text, uint64_t max, IntegerRules rules) {
    auto m = read_digits(text, rules.plus_sign, false);
    if (!m) return std::unexpected(m.error());
    if (m->overflow || m->value > max) return std::unexpected(rules.overflow_is_bad_digit ? E_INT_DIGIT : E_INT_LARGE);
    return m->value;
}

std::expected<int64_t, std::string_view> parse_signed(std::string_view text) {
    auto m = read_digits(text, true, true);
    if (!m) return std::unexpected(m.error());
    constexpr uint64_t LIMIT = uint64_t(INT64_MAX) + 1;  // the magnitude of INT64_MIN
    if (m->negative) {
        if (m->overflow || m->value > LIMIT) return std::unexpected(E_INT_SMALL);
        return int64_t(uint64_t(0) - m->value);
    }
    if (m->overflow || m->value >= LIMIT) return std::unexpected(E_INT_LARGE);
    return int64_t(m->value);
}

std::expected<double, std::string_view> parse_float(std::string_view text, FloatRules rules) {
    if (text.empty()) return std::unexpected(rules.empty_has_own_text ? E_FLOAT_EMPTY : E_FLOAT_BAD);
    std::string_view body = text;
    const bool negative = body.front() == '-';
    if (body.front() == '+' || negative) body.remove_prefix(1);
    std::string word;
    for (char c : body) word += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    if (word == "inf" || word == "infinity") return negative ? -INFINITY : INFINITY;
    if (word == "nan") return negative && rules.nan_keeps_sign ? -std::nan("") : std::nan("");
    size_t i = 0, mantissa = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
    }
    if (mantissa == 0) return std::unexpected(E_FLOAT_BAD);
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return std::unexpected(E_FLOAT_BAD);
    }
    if (i != body.size()) return std::unexpected(E_FLOAT_BAD);
    if (!rules.out_of_range_by_exponent_sign) {
        const std::string whole(text);
        return std::strtod(whole.c_str(), nullptr);
    }
    double value = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        const bool negative_exponent = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
        value = negative_exponent ? 0.0 : INFINITY;
    }
    return negative ? -value : value;
}

}  // namespace kelvarin_core::number_text
