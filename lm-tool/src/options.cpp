#include "zavelo_ai_app/options.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace zavelo_ai_app {

namespace {
constexpr const char* kIntEmpty = "cannot parse integer from empty string";
constexpr const char* kIntDigit = "invalid digit found in string";
constexpr const char* kIntLarge = "number too large to fit in target type";
constexpr const char* kFloatEmpty = "cannot parse float from empty string";
constexpr const char* kFloatBad = "invalid float literal";

Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    if (text.empty()) return fail(kIntEmpty);
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return fail(kIntDigit);
    }
    uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(kIntDigit);
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (overflow || value > (max - d) / 10) overflow = true;
        else value = value * 10 + d;
    }
    // A bad digit anywhere wins over an overflow, as the digits are all checked first.
    if (overflow) return fail(kIntLarge);
    return value;
}
}  // namespace

OptionMap parse_args(const std::vector<std::string>& tail) {
    OptionMap map;
    size_t i = 0;
    while (i < tail.size()) {
        const std::string& word = tail[i];
        if (word.size() >= 2 && word.starts_with("--") && i + 1 < tail.size()) {
            map[word.substr(2)] = tail[i + 1];
            i += 2;
        } else {
            i += 1;
        }
    }
    return map;
}

std::string get(const OptionMap& map, std::string_view name, std::string_view fallback) {
    auto it = map.find(std::string(name));
    return it == map.end() ? std::string(fallback) : it->second;
}

Result<uint64_t> parse_u64(std::string_view text) { return parse_unsigned(text, std::numeric_limits<uint64_t>::max()); }

Result<uint16_t> parse_u16(std::string_view text) {
    auto v = parse_unsigned(text, std::numeric_limits<uint16_t>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<uint16_t>(*v);
}

Result<double> parse_f64(std::string_view text) {
    if (text.empty()) return fail(kFloatEmpty);
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return fail(kFloatBad);
    // Words for the special values are accepted in any case; from_chars knows only some forms.
    std::string lower;
    for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
    if (lower == "nan") return std::nan("");
    for (char c : body) {
        bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok) return fail(kFloatBad);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return fail(kFloatBad);
    if (ec == std::errc::invalid_argument) return fail(kFloatBad);
    if (ec == std::errc::result_out_of_range) {
        // Out of range reads as infinity or zero, as the usual decimal readers do.
        bool has_neg_exp = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
        value = has_neg_exp ? 0.0 : INFINITY;
    }
    return negative ? -value : value;
}

}  // namespace zavelo_ai_app
