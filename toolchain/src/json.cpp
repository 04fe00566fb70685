#include "json.hpp"

#include <cstdint>
#include <optional>

#include "kelvarin_core/json_reader.hpp"
#include "utf8_chars.hpp"

namespace tavro_compiler::json {
namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
    switch (c) {
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
            return false;
        default: break;
    }
    if (c >= 0x2000 && c <= 0x200F) return false;
    return true;
}

// A character written as a character literal between single quotes, wrapped in Some(..).
std::string describe(std::optional<char32_t> c) {
    if (!c) return "None";
    std::string out = "Some('";
    switch (*c) {
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (printable(*c)) {
                encode(*c, out);
            } else {
                static constexpr char hex[] = "0123456789abcdef";
                std::string digits;
                char32_t v = *c;
                do {
                    digits.insert(digits.begin(), hex[v & 0xF]);
                    v >>= 4;
                } while (v);
                out += "\\u{" + digits + "}";
            }
    }
    return out + "')";
}

// The text with every character written in its shortest UTF-8 form and every invalid byte as
// U+FFFD, so that the reader sees the characters the compiler's lexer sees.
std::string normalised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const Char& c : decode_chars(text)) {
        if (c.cp < 0x80 && c.len == 1) out.push_back(static_cast<char>(c.cp));
        else encode(c.cp, out);
    }
    return out;
}

// The character at pos of a normalised text.
char32_t char_at(std::string_view text, size_t pos) {
    const auto chars = decode_chars(text.substr(pos, 4));
    return chars.empty() ? U'\uFFFD' : chars.front().cp;
}

using kelvarin_core::json::reader::Fault;
namespace reader = kelvarin_core::json::reader;

// The compiler's dialect: integers only (leading zeros allowed), raw control characters kept,
// any value read where a key belongs, the last of repeated keys kept, and the compiler's own
// messages, which name the character found.
class CompilerSink : public reader::PlainScalars<json::Value, List> {
public:
    using Scalars = reader::PlainScalars<json::Value, List>;
    using Scalars::finish;
    static constexpr reader::Grammar GRAMMAR{.numbers = reader::Numbers::IntegerLeadingZeros, .raw_control_chars = true, .hex = reader::HexDigits::InTurn, .keys_as_values = true};
    using Object = json::Object;

    explicit CompilerSink(std::string_view text) : t_(text) {}
    std::string error;

    bool fail(Fault f, size_t pos) {
        error = text_of(f, pos);
        return false;
    }
    bool enter_value(size_t) { return true; }
    bool enter_container(size_t depth, size_t) {
        if (depth + 1 > MAX_PARSE_DEPTH) {
            error = E_TOO_DEEP;
            return false;
        }
        return true;
    }
    bool number(std::string_view tok, bool, bool, size_t, Value& out) {
        auto v = kelvarin_core::json::parse_i128(tok);
        if (!v) {
            error = "integer out of range: " + std::string(tok);
            return false;
        }
        out = Value(*v);
        return true;
    }
    bool key(Object&, const std::string&, size_t) { return true; }
    void member(Object& o, std::string&& k, Value&& v) { o.insert_or_assign(std::move(k), std::move(v)); }
    Value finish(Object&& o) { return Value(std::move(o)); }
    size_t max_string_bytes() const { return SIZE_MAX; }

private:
    std::string_view t_;

    std::optional<char32_t> found(size_t pos) const {
        if (pos >= t_.size()) return std::nullopt;
        return char_at(t_, pos);
    }
    std::string text_of(Fault f, size_t pos) const {
        switch (f) {
            case Fault::ValueEof:
            case Fault::ValueUnexpected: return "unexpected character " + describe(found(pos));
            case Fault::Literal:
                return std::string("invalid literal, expected ") +
                       (t_[pos] == 't' ? "true" : t_[pos] == 'f' ? "false" : "null");
            case Fault::NumberMalformed:
            case Fault::NumberFloat: return "non-integer numbers are not supported";
            case Fault::StringEof: return "unterminated string";
            case Fault::EscapeEof: return "unterminated escape";
            case Fault::EscapeBad: {
                std::string msg = "invalid escape ";
                encode(char_at(t_, pos), msg);
                return msg;
            }
            case Fault::HexTruncated: return "truncated \\u escape";
            case Fault::HexBad: return "invalid hex digit";
            case Fault::SurrogateLow: return "invalid \\u escape";
            case Fault::SurrogateHighAlone: return "lone surrogate";
            case Fault::SurrogatePair: return "invalid surrogate pair";
            case Fault::ArrayEof:
            case Fault::ArraySep: return "expected ',' or ']', got " + describe(found(pos));
            case Fault::ObjectEof:
            case Fault::ObjectSep: return "expected ',' or '}', got " + describe(found(pos));
            case Fault::KeyEof:
            case Fault::Key:
            case Fault::KeyNotString: return "object key must be a string";
            case Fault::ColonEof:
            case Fault::Colon: return "expected ':' in object";
            case Fault::Trailing: {
                // The position in characters.
                size_t chars = 0;
                for (size_t i = 0; i < pos; ++i)
                    if ((static_cast<uint8_t>(t_[i]) & 0xC0) != 0x80) ++chars;
                return "trailing characters at " + std::to_string(chars);
            }
            default: return "invalid JSON";
        }
    }
};

}  // namespace

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<uint8_t>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

std::expected<Value, std::string> parse(std::string_view text) {
    const std::string chars = normalised(text);
    CompilerSink sink(chars);
    Value v;
    if (!reader::read(chars, sink, v)) return std::unexpected(std::move(sink.error));
    return v;
}

std::string hex_digest(std::string_view bytes) { return kelvarin_core::json::sha3_256_hex(bytes); }

std::string program_digest(const Value& v) {
    if (const auto* obj = v.as_object(); obj && obj->contains("code_hash")) {
        Object copy = *obj;
        copy.erase("code_hash");
        return hex_digest(Value(std::move(copy)).canonical());
    }
    return hex_digest(v.canonical());
}

}  // namespace tavro_compiler::json
