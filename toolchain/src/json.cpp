#include "json.hpp"

#include <cstdint>
#include <optional>

#include "utf8_chars.hpp"

namespace tavro_compiler::json {
namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

// The code points alone; an invalid byte becomes U+FFFD.
std::u32string decode(std::string_view s) {
    std::u32string out;
    const auto chars = decode_chars(s);
    out.reserve(chars.size());
    for (const Char& c : chars) out.push_back(c.cp);
    return out;
}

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

class Parser {
public:
    explicit Parser(std::string_view text) : s_(decode(text)) {}

    std::expected<Value, std::string> parse_all() {
        skip_ws();
        auto v = parse_value(0);
        if (!v) return v;
        skip_ws();
        if (p_ < s_.size()) return std::unexpected("trailing characters at " + std::to_string(p_));
        return v;
    }

private:
    std::u32string s_;
    size_t p_ = 0;

    std::optional<char32_t> peek() const {
        if (p_ < s_.size()) return s_[p_];
        return std::nullopt;
    }
    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }

    std::expected<Value, std::string> parse_value(size_t depth) {
        auto c = peek();
        if (!c) return std::unexpected(std::string("unexpected character None"));
        switch (*c) {
            case '{': return parse_object(depth + 1);
            case '[': return parse_array(depth + 1);
            case '"': {
                auto s = parse_string();
                if (!s) return std::unexpected(s.error());
                return Value(std::move(*s));
            }
            case 't': return expect_word("true", Value(true));
            case 'f': return expect_word("false", Value(false));
            case 'n': return expect_word("null", Value());
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) return parse_number();
                return std::unexpected("unexpected character " + describe(c));
        }
    }

    std::expected<Value, std::string> expect_word(std::string_view word, Value v) {
        for (char w : word) {
            if (p_ >= s_.size() || s_[p_] != static_cast<char32_t>(w))
                return std::unexpected("invalid literal, expected " + std::string(word));
            ++p_;
        }
        return v;
    }

    std::expected<Value, std::string> parse_number() {
        std::string text;
        if (s_[p_] == '-') {
            text.push_back('-');
            ++p_;
        }
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') text.push_back(static_cast<char>(s_[p_++]));
        if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E'))
            return std::unexpected(std::string("non-integer numbers are not supported"));
        auto v = kelvarin_core::json::parse_i128(text);
        if (!v || text == "-") return std::unexpected("integer out of range: " + text);
        return Value(*v);
    }

    std::expected<int, std::string> hex4() {
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            if (p_ >= s_.size()) return std::unexpected(std::string("truncated \\u escape"));
            char32_t c = s_[p_++];
            int d = c >= '0' && c <= '9' ? int(c - '0') : c >= 'a' && c <= 'f' ? int(c - 'a' + 10)
                    : c >= 'A' && c <= 'F' ? int(c - 'A' + 10) : -1;
            if (d < 0) return std::unexpected(std::string("invalid hex digit"));
            v = v * 16 + d;
        }
        return v;
    }

    std::expected<std::string, std::string> parse_string() {
        ++p_;  // opening quote
        std::string out;
        while (true) {
            if (p_ >= s_.size()) return std::unexpected(std::string("unterminated string"));
            char32_t c = s_[p_++];
            if (c == '"') return out;
            if (c != '\\') {
                encode(c, out);
                continue;
            }
            if (p_ >= s_.size()) return std::unexpected(std::string("unterminated escape"));
            char32_t e = s_[p_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto hi = hex4();
                    if (!hi) return std::unexpected(hi.error());
                    if (*hi >= 0xDC00 && *hi <= 0xDFFF) return std::unexpected(std::string("invalid \\u escape"));
                    if (*hi >= 0xD800 && *hi <= 0xDBFF) {
                        if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u')
                            return std::unexpected(std::string("lone surrogate"));
                        p_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(std::string("invalid surrogate pair"));
                        encode(0x10000 + (char32_t(*hi) - 0xD800) * 1024 + (char32_t(*lo) - 0xDC00), out);
                    } else {
                        encode(char32_t(*hi), out);
                    }
                    break;
                }
                default: {
                    std::string msg = "invalid escape ";
                    encode(e, msg);
                    return std::unexpected(msg);
                }
            }
        }
    }

    std::expected<Value, std::string> parse_array(size_t depth) {
        if (depth > MAX_PARSE_DEPTH) return std::unexpected(std::string(E_TOO_DEEP));
        ++p_;
        List items;
        skip_ws();
        if (peek() == U']') {
            ++p_;
            return Value(std::move(items));
        }
        while (true) {
            auto v = parse_value(depth);
            if (!v) return v;
            items.push_back(std::move(*v));
            skip_ws();
            auto c = peek();
            if (c == U',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (c == U']') {
                ++p_;
                return Value(std::move(items));
            }
            return std::unexpected("expected ',' or ']', got " + describe(c));
        }
    }

    std::expected<Value, std::string> parse_object(size_t depth) {
        if (depth > MAX_PARSE_DEPTH) return std::unexpected(std::string(E_TOO_DEEP));
        ++p_;
        Object members;
        skip_ws();
        if (peek() == U'}') {
            ++p_;
            return Value(std::move(members));
        }
        while (true) {
            auto key = parse_value(depth);
            if (!key) return key;
            if (!key->is_str()) return std::unexpected(std::string("object key must be a string"));
            skip_ws();
            if (peek() != U':') return std::unexpected(std::string("expected ':' in object"));
            ++p_;
            skip_ws();
            auto v = parse_value(depth);
            if (!v) return v;
            members.insert_or_assign(*key->as_str(), std::move(*v));
            skip_ws();
            auto c = peek();
            if (c == U',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (c == U'}') {
                ++p_;
                return Value(std::move(members));
            }
            return std::unexpected("expected ',' or '}', got " + describe(c));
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

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).parse_all(); }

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
