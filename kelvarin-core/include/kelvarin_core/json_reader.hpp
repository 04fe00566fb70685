#pragma once
// The one JSON tokenizer of the system. Each reader is a dialect of it: a sink that builds the
// reader's own value type, words every fault in that reader's own text and applies its limits,
// plus a few grammar choices fixed at compile time (number forms, raw control characters in
// strings, UTF-8 checks inside strings, lone surrogates as errors or as U+FFFD, a trailing
// comma's own fault, any value where a key belongs). The grammar is RFC 8259's; white space is
// space, tab, line feed and carriage return.
//
// A sink provides:
//   static constexpr Grammar GRAMMAR;
//   types Value, Array, Object (default constructible);
//   bool fail(Fault, size_t pos)            records the fault's text, returns false
//   bool enter_value(size_t depth)          before every value (the top value has depth 0)
//   bool enter_container(size_t depth, size_t pos)   at '[' or '{' of a value of that depth
//   bool number(std::string_view token, bool negative, bool is_float, size_t end, Value&)
//   Value string(std::string&&), Value literal(char first: 't', 'f' or 'n')
//   void push(Array&, Value&&), Value finish(Array&&)      (PlainScalars gives these four)
//   bool key(Object&, const std::string&, size_t depth)   after each key, before its ':'
//   void member(Object&, std::string&&, Value&&), Value finish(Object&&)
//   size_t max_string_bytes() const         decoded bytes of one string or key
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvarin_core::json::reader {

enum class Fault : uint8_t {
    ValueEof,            // the text ends where a value belongs
    ValueUnexpected,     // a character that starts no value
    Literal,             // "t", "f" or "n" not starting true, false or null
    NumberMalformed,     // no digit after '-', '.' or the exponent mark
    NumberFloat,         // '.', 'e' or 'E' after the digits, in an integer-only dialect
    StringEof,           // no closing quote
    EscapeEof,           // the text ends after a backslash
    EscapeBad,           // an unknown escape letter (pos: the letter)
    HexTruncated,        // fewer than four characters after \u
    HexBad,              // a non-hex character after \u (pos: that character)
    SurrogateLow,        // a low surrogate escape on its own
    SurrogateHighAlone,  // a high surrogate escape not followed by \u
    SurrogatePair,       // a high surrogate escape followed by \u of no low surrogate
    ControlChar,         // a raw byte below 0x20 inside a string
    Utf8,                // an invalid UTF-8 sequence inside a string
    StringLimit,         // a string longer than max_string_bytes
    ArrayEof,            // the text ends after an array element
    ArraySep,            // neither ',' nor ']' after an array element
    TrailingComma,       // ']' right after ',' (dialects that name it)
    KeyEof,              // the text ends where a key belongs
    Key,                 // a key that does not start with '"'
    KeyNotString,        // a value that is no string where a key belongs (keys_as_values)
    ColonEof,            // the text ends after a key
    Colon,               // no ':' after a key
    ObjectEof,           // the text ends after a member
    ObjectSep,           // neither ',' nor '}' after a member
    Trailing,            // more than white space after the value
};

enum class Numbers : uint8_t {
    Rfc,                  // RFC 8259 numbers, fractions and exponents included
    IntegerLoneZero,      // integers only; a leading 0 ends the number
    IntegerLeadingZeros,  // integers only; leading zeros allowed, digits may be absent after '-'
};
enum class Surrogates : uint8_t { Strict, Replace };
enum class HexDigits : uint8_t {
    LengthFirst,  // fewer than four characters left is HexTruncated before any digit is looked at
    InTurn,       // each character in turn: HexBad at the first non-hex one, HexTruncated at the end
};

struct Grammar {
    Numbers numbers = Numbers::Rfc;
    bool raw_control_chars = false;
    bool check_utf8_in_strings = false;
    Surrogates surrogates = Surrogates::Strict;
    HexDigits hex = HexDigits::LengthFirst;
    bool trailing_comma_fault = false;
    bool keys_as_values = false;
};

inline void append_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The part of a sink that every value type with vector arrays shares: strings, literals and
// arrays built the plain way. A sink that derives from it adds `using Scalars::finish;`.
template <class V, class A>
struct PlainScalars {
    using Value = V;
    using Array = A;
    V string(std::string&& s) { return V(std::move(s)); }
    V literal(char first) { return first == 't' ? V(true) : first == 'f' ? V(false) : V(nullptr); }
    void push(A& a, V&& v) { a.push_back(std::move(v)); }
    V finish(A&& a) { return V(std::move(a)); }
};

template <class Sink>
class Tokenizer {
public:
    using Value = typename Sink::Value;
    static constexpr Grammar G = Sink::GRAMMAR;

    Tokenizer(std::string_view text, Sink& sink) : t_(text), s_(sink) {}

    // The whole text as one value with optional white space around it.
    bool document(Value& out) {
        skip_ws();
        if (!value(out, 0)) return false;
        skip_ws();
        if (p_ != t_.size()) return s_.fail(Fault::Trailing, p_);
        return true;
    }

private:
    std::string_view t_;
    Sink& s_;
    size_t p_ = 0;

    bool at_end() const { return p_ >= t_.size(); }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_ws() {
        while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
    }

    bool value(Value& out, size_t depth) {
        if (!s_.enter_value(depth)) return false;
        if (at_end()) return s_.fail(Fault::ValueEof, p_);
        switch (t_[p_]) {
            case '"': {
                ++p_;
                std::string s;
                if (!string(s)) return false;
                out = s_.string(std::move(s));
                return true;
            }
            case '[':
                if (!s_.enter_container(depth, p_)) return false;
                return array(out, depth);
            case '{':
                if (!s_.enter_container(depth, p_)) return false;
                return object(out, depth);
            case 't': return literal("true", out);
            case 'f': return literal("false", out);
            case 'n': return literal("null", out);
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': return number(out);
            default: return s_.fail(Fault::ValueUnexpected, p_);
        }
    }

    bool literal(std::string_view word, Value& out) {
        if (t_.substr(p_, word.size()) != word) return s_.fail(Fault::Literal, p_);
        out = s_.literal(word[0]);
        p_ += word.size();
        return true;
    }

    bool number(Value& out) {
        const size_t start = p_;
        const bool negative = t_[p_] == '-';
        if (negative) ++p_;
        if constexpr (G.numbers == Numbers::IntegerLeadingZeros) {
            while (!at_end() && is_digit(t_[p_])) ++p_;
        } else {
            if (at_end() || !is_digit(t_[p_])) return s_.fail(Fault::NumberMalformed, p_);
            if (t_[p_] == '0') {
                ++p_;  // digits after a lone zero are not part of the number
            } else {
                while (!at_end() && is_digit(t_[p_])) ++p_;
            }
        }
        bool is_float = false;
        if constexpr (G.numbers != Numbers::Rfc) {
            if (!at_end() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E')) return s_.fail(Fault::NumberFloat, p_);
        } else {
            if (!at_end() && t_[p_] == '.') {
                is_float = true;
                ++p_;
                if (at_end() || !is_digit(t_[p_])) return s_.fail(Fault::NumberMalformed, p_);
                while (!at_end() && is_digit(t_[p_])) ++p_;
            }
            if (!at_end() && (t_[p_] == 'e' || t_[p_] == 'E')) {
                is_float = true;
                ++p_;
                if (!at_end() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
                if (at_end() || !is_digit(t_[p_])) return s_.fail(Fault::NumberMalformed, p_);
                while (!at_end() && is_digit(t_[p_])) ++p_;
            }
        }
        return s_.number(t_.substr(start, p_ - start), negative, is_float, p_, out);
    }

    // True for a byte that ends a run of bytes copied as they are.
    static bool stops_run(uint8_t b) {
        if (b == '"' || b == '\\') return true;
        if constexpr (!G.raw_control_chars) {
            if (b < 0x20) return true;
        }
        if constexpr (G.check_utf8_in_strings) {
            if (b >= 0x80) return true;
        }
        return false;
    }

    // End of the run of plain bytes that starts at i.
    size_t plain_run(size_t i) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        while (i + 16 <= t_.size()) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + i));
            __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
            if constexpr (!G.raw_control_chars && G.check_utf8_in_strings) {
                // Signed compare: bytes from 0x80 are negative, so "below 0x20" catches them too.
                stop = _mm_or_si128(stop, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
            } else if constexpr (!G.raw_control_chars) {
                stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
            } else if constexpr (G.check_utf8_in_strings) {
                stop = _mm_or_si128(stop, _mm_cmplt_epi8(x, _mm_setzero_si128()));
            }
            const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
            if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
            i += 16;
        }
#endif
        while (i < t_.size() && !stops_run(static_cast<uint8_t>(t_[i]))) ++i;
        return i;
    }

    // Length of the valid UTF-8 sequence at p_ (shortest forms, no surrogates, up to U+10FFFF), or 0.
    size_t utf8_len() const {
        auto b = [&](size_t k) -> int { return p_ + k < t_.size() ? static_cast<uint8_t>(t_[p_ + k]) : -1; };
        const int b0 = b(0);
        auto cont = [&](size_t k) { int c = b(k); return c >= 0x80 && c <= 0xBF; };
        if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
        if (b0 == 0xE0) return (b(1) >= 0xA0 && b(1) <= 0xBF && cont(2)) ? 3 : 0;
        if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
        if (b0 == 0xED) return (b(1) >= 0x80 && b(1) <= 0x9F && cont(2)) ? 3 : 0;
        if (b0 == 0xF0) return (b(1) >= 0x90 && b(1) <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
        if (b0 >= 0xF1 && b0 <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
        if (b0 == 0xF4) return (b(1) >= 0x80 && b(1) <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
        return 0;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(uint32_t& unit) {
        unit = 0;
        if constexpr (G.hex == HexDigits::LengthFirst) {
            if (t_.size() - p_ < 4) return s_.fail(Fault::HexTruncated, t_.size());
            for (size_t k = 0; k < 4; ++k) {
                const int d = hex_value(t_[p_ + k]);
                if (d < 0) return s_.fail(Fault::HexBad, p_ + k);
                unit = unit * 16 + uint32_t(d);
            }
            p_ += 4;
        } else {
            for (size_t k = 0; k < 4; ++k) {
                if (at_end()) return s_.fail(Fault::HexTruncated, p_);
                const int d = hex_value(t_[p_]);
                if (d < 0) return s_.fail(Fault::HexBad, p_);
                ++p_;
                unit = unit * 16 + uint32_t(d);
            }
        }
        return true;
    }

    static bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
    static bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

    // After "\u": the escape, and its pair when it is a high surrogate.
    bool unicode_escape(std::string& s) {
        uint32_t u = 0;
        if (!hex4(u)) return false;
        if constexpr (G.surrogates == Surrogates::Strict) {
            if (is_low(u)) return s_.fail(Fault::SurrogateLow, p_);
            if (is_high(u)) {
                if (t_.substr(p_, 2) != "\\u") return s_.fail(Fault::SurrogateHighAlone, p_);
                p_ += 2;
                uint32_t lo = 0;
                if (!hex4(lo)) return false;
                if (!is_low(lo)) return s_.fail(Fault::SurrogatePair, p_);
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(u, s);
        } else {
            // A surrogate that is not part of a pair reads as U+FFFD; the unit after an unpaired
            // high surrogate is read on its own and is not paired again.
            constexpr uint32_t REPLACEMENT = 0xFFFD;
            auto alone = [](uint32_t v) { return is_high(v) || is_low(v) ? REPLACEMENT : v; };
            if (!is_high(u)) {
                append_utf8(alone(u), s);
            } else if (t_.substr(p_, 2) != "\\u") {
                append_utf8(REPLACEMENT, s);
            } else {
                p_ += 2;
                uint32_t second = 0;
                if (!hex4(second)) return false;
                if (is_low(second)) {
                    append_utf8(0x10000 + ((u - 0xD800) << 10) + (second - 0xDC00), s);
                } else {
                    append_utf8(REPLACEMENT, s);
                    append_utf8(alone(second), s);
                }
            }
        }
        return true;
    }

    // Called just after the opening quote; leaves the position after the closing quote.
    bool string(std::string& s) {
        const size_t limit = s_.max_string_bytes();
        for (;;) {
            const size_t run = plain_run(p_);
            s.append(t_.data() + p_, run - p_);
            p_ = run;
            // Checking the length before looking at what stopped the run gives the same verdict
            // as checking after every character.
            if (s.size() > limit) return s_.fail(Fault::StringLimit, p_);
            if (at_end()) return s_.fail(Fault::StringEof, p_);
            const auto c = static_cast<uint8_t>(t_[p_]);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c != '\\') {
                if constexpr (!G.raw_control_chars) {
                    if (c < 0x20) return s_.fail(Fault::ControlChar, p_);
                }
                const size_t n = utf8_len();
                if (n == 0) return s_.fail(Fault::Utf8, p_);
                s.append(t_.data() + p_, n);
                p_ += n;
                continue;
            }
            ++p_;
            if (at_end()) return s_.fail(Fault::EscapeEof, p_);
            const char e = t_[p_++];
            switch (e) {
                case '"': s.push_back('"'); break;
                case '\\': s.push_back('\\'); break;
                case '/': s.push_back('/'); break;
                case 'b': s.push_back('\b'); break;
                case 'f': s.push_back('\f'); break;
                case 'n': s.push_back('\n'); break;
                case 'r': s.push_back('\r'); break;
                case 't': s.push_back('\t'); break;
                case 'u':
                    if (!unicode_escape(s)) return false;
                    break;
                default: return s_.fail(Fault::EscapeBad, p_ - 1);
            }
            if (s.size() > limit) return s_.fail(Fault::StringLimit, p_);
        }
    }

    bool array(Value& out, size_t depth) {
        ++p_;  // '['
        typename Sink::Array items{};
        skip_ws();
        if (!at_end() && t_[p_] == ']') {
            ++p_;
            out = s_.finish(std::move(items));
            return true;
        }
        for (;;) {
            skip_ws();
            Value item;
            if (!value(item, depth + 1)) return false;
            s_.push(items, std::move(item));
            skip_ws();
            if (at_end()) return s_.fail(Fault::ArrayEof, p_);
            const char c = t_[p_];
            if (c == ',') {
                ++p_;
                if constexpr (G.trailing_comma_fault) {
                    skip_ws();
                    if (!at_end() && t_[p_] == ']') return s_.fail(Fault::TrailingComma, p_);
                }
                continue;
            }
            if (c == ']') {
                ++p_;
                out = s_.finish(std::move(items));
                return true;
            }
            return s_.fail(Fault::ArraySep, p_);
        }
    }

    bool object(Value& out, size_t depth) {
        ++p_;  // '{'
        typename Sink::Object members{};
        skip_ws();
        if (!at_end() && t_[p_] == '}') {
            ++p_;
            out = s_.finish(std::move(members));
            return true;
        }
        for (;;) {
            skip_ws();
            std::string key;
            if constexpr (G.keys_as_values) {
                if (at_end() || t_[p_] != '"') {
                    Value ignored;
                    if (!value(ignored, depth + 1)) return false;
                    return s_.fail(Fault::KeyNotString, p_);
                }
            } else {
                if (at_end()) return s_.fail(Fault::KeyEof, p_);
                if (t_[p_] != '"') return s_.fail(Fault::Key, p_);
            }
            ++p_;
            if (!string(key)) return false;
            if (!s_.key(members, key, depth + 1)) return false;
            skip_ws();
            if (at_end()) return s_.fail(Fault::ColonEof, p_);
            if (t_[p_] != ':') return s_.fail(Fault::Colon, p_);
            ++p_;
            skip_ws();
            Value v;
            if (!value(v, depth + 1)) return false;
            s_.member(members, std::move(key), std::move(v));
            skip_ws();
            if (at_end()) return s_.fail(Fault::ObjectEof, p_);
            const char c = t_[p_];
            if (c == ',') {
                ++p_;
                continue;
            }
            if (c == '}') {
                ++p_;
                out = s_.finish(std::move(members));
                return true;
            }
            return s_.fail(Fault::ObjectSep, p_);
        }
    }
};

// Reads a whole text with a sink; the sink holds the fault's text when this returns false.
template <class Sink>
bool read(std::string_view text, Sink& sink, typename Sink::Value& out) {
    return Tokenizer<Sink>(text, sink).document(out);
}

}  // namespace kelvarin_core::json::reader
