#pragma once
// Python-compatible JSON text: the layout of Python's json.dumps with its default settings
// (", " and ": " separators, ASCII-only output, members in insertion order) and Python's
// float repr. The float formatter is a parameter because some writers follow their own
// float rule while keeping Python's layout.
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/generic_json.hpp"

namespace kelvarin_core::py_json {

// Shortest decimal digit string that reads back as the same double (the nearest such string
// when several exist), with no trailing zeros, and the decimal exponent of its first digit:
// the magnitude is digits[0] "." digits[1..] times 10^exponent. Only for finite non-zero values;
// the sign is ignored.
struct ShortestDecimal {
    std::string digits;
    int exponent = 0;
};
ShortestDecimal shortest_decimal(double d);

// Places the shortest digits of a finite float: fixed notation for decimal exponents from
// `min_fixed` to `max_fixed` (integral values get ".0"), otherwise d.ddd "e" sign exponent,
// the exponent padded to two digits when `pad_exponent` and a positive one signed "+" when
// `plus_sign`. "0.0" and "-0.0" for zeros. Every float text of the system is a setting of this.
std::string place_float_digits(double d, int min_fixed, int max_fixed, bool pad_exponent, bool plus_sign = true);

// Python's repr() of a float: "nan", "inf", "-inf", "0.0", "-0.0", fixed notation for decimal
// exponents -4 to 15, otherwise exponent notation with at least two exponent digits.
std::string python_float_repr(double d);

// Text of a finite float inside JSON text; non-finite values are written by the JSON writer
// itself as "NaN", "Infinity" and "-Infinity", as Python's json module does.
using FloatText = std::string (*)(double);

// Appends a double-quoted ASCII-only JSON string, escaped as Python's json.dumps does.
// Bytes that are not UTF-8 are written as U+FFFD; encoded surrogates pass through as \uXXXX.
void write_string(std::string_view text, std::string& out);

// How a value is laid out: json.dumps's separators, sort_keys and indent, the text of finite
// floats, and non-finite numbers as null rather than "NaN", "Infinity" and "-Infinity". With an
// indent, each member of a non-empty array or object starts a line `indent` spaces a level deeper
// and members are separated by "," alone, as json.dumps does.
struct Layout {
    std::string_view item_sep = ", ";
    std::string_view key_sep = ": ";
    bool sort_keys = false;
    std::optional<size_t> indent;
    FloatText float_text = python_float_repr;
    bool nonfinite_as_null = false;
};

// The one Python-compatible writer; `depth` is the indent level the value starts at.
void write_layout(const json::GenericJson& value, std::string& out, const Layout& layout, size_t depth = 0);

void write_value(const json::GenericJson& value, std::string& out, FloatText float_text = python_float_repr);

std::string dumps(const json::GenericJson& value, FloatText float_text = python_float_repr);

// Decodes one code point of UTF-8 (surrogate code points accepted) at text[pos], advancing pos.
// An invalid byte gives U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(char32_t c, std::string& out);

}  // namespace kelvarin_core::py_json
