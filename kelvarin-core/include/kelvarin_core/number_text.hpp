#pragma once
// Decimal number texts of settings, command-line options and query strings, with the error
// words of the common standard-library number readers. The rules that differ between readers
// (signs allowed, how an overflow is named, what an empty float text is) are options.
#include <cstdint>
#include <expected>
#include <string_view>

namespace kelvarin_core::number_text {

inline constexpr std::string_view E_INT_EMPTY = "cannot parse integer from empty string";
inline constexpr std::string_view E_INT_DIGIT = "invalid digit found in string";
inline constexpr std::string_view E_INT_LARGE = "number too large to fit in target type";
inline constexpr std::string_view E_INT_SMALL = "number too small to fit in target type";
inline constexpr std::string_view E_FLOAT_EMPTY = "cannot parse float from empty string";
inline constexpr std::string_view E_FLOAT_BAD = "invalid float literal";

struct IntegerRules {
    bool plus_sign = true;                // a leading '+' is allowed
    bool overflow_is_bad_digit = false;   // a value past the bound is E_INT_DIGIT, not E_INT_LARGE
};

// Digits only after an optional sign. An empty text is E_INT_EMPTY; a sign alone or any other
// character is E_INT_DIGIT, which wins over an overflow anywhere in the text.
std::expected<uint64_t, std::string_view> parse_unsigned(std::string_view text, uint64_t max = UINT64_MAX,
                                                         IntegerRules rules = {});
// The same with '+' or '-': E_INT_LARGE above INT64_MAX, E_INT_SMALL below INT64_MIN.
std::expected<int64_t, std::string_view> parse_signed(std::string_view text);

struct FloatRules {
    bool empty_has_own_text = true;  // "" is E_FLOAT_EMPTY rather than E_FLOAT_BAD
    bool nan_keeps_sign = false;     // "-nan" is a NaN with its sign bit set
    // Out-of-range texts read as infinity, or zero when the exponent is negative; otherwise
    // the correctly rounded nearest value as strtod gives it (infinity, or a subnormal/zero).
    bool out_of_range_by_exponent_sign = true;
};

// An optional sign, then decimal digits with an optional '.' (at least one digit) and an optional
// exponent, or "inf", "infinity" or "nan" in any case. No blanks, no hexadecimal. Else E_FLOAT_BAD.
std::expected<double, std::string_view> parse_float(std::string_view text, FloatRules rules = {});

}  // namespace kelvarin_core::number_text
