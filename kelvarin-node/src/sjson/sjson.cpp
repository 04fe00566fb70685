#include "kelvarin_node/sjson.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_node/os_error.hpp"
#include "kelvarin_node/utf8.hpp"

namespace kelvarin_node::sjson {

using kelvarin_core::json::i128;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;
using kelvarin_core::json::u128;

namespace {

using Fail = std::unexpected<std::string>;
Fail fail(std::string_view text) { return Fail(std::string(text)); }

void append_utf8(uint32_t cp, std::string& out) {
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

}  // namespace

// One parse over validated UTF-8 text.
class Parser {
public:
    Parser(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

    std::expected<Json, std::string> parse_document() {
        skip_ws();
        auto value = parse_value(0);
        if (!value) return value;
        skip_ws();
        if (pos_ != text_.size()) return fail(E_TRAILING);
        return value;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t nodes_ = 0;
    JsonLimits limits_;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    std::expected<void, std::string> count_node(size_t depth) {
        ++nodes_;
        if (nodes_ > limits_.max_nodes || depth > limits_.max_depth) return fail(E_COMPLEXITY);
        return {};
    }

    std::expected<Json, std::string> parse_value(size_t depth) {
        if (auto c = count_node(depth); !c) return std::unexpected(std::move(c.error()));
        if (at_end()) return fail(E_UNEXPECTED);
        char c = peek();
        switch (c) {
            case '"': {
                ++pos_;
                auto s = parse_string();
                if (!s) return std::unexpected(std::move(s.error()));
                return Json(std::move(*s));
            }
            case '[': return parse_array(depth);
            case '{': return parse_object(depth);
            case 't': return parse_literal("true", Json(true));
            case 'f': return parse_literal("false", Json(false));
            case 'n': return parse_literal("null", Json(nullptr));
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
                return fail(E_UNEXPECTED);
        }
    }

    std::expected<Json, std::string> parse_literal(std::string_view word, Json value) {
        if (text_.substr(pos_, word.size()) != word) return fail(E_LITERAL);
        pos_ += word.size();
        return value;
    }

    std::expected<Json, std::string> parse_number() {
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end() || peek() < '0' || peek() > '9') return fail(E_NUMBER);
        // The magnitude may reach 2^127 (for -2^127), which still fits an unsigned 128-bit value.
        constexpr u128 LIMIT = u128(1) << 127;
        u128 magnitude = 0;
        bool overflow = false;
        if (peek() == '0') {
            ++pos_;  // a lone zero: following digits are not part of the number
        } else {
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                unsigned digit = unsigned(peek() - '0');
                if (!overflow) {
                    if (magnitude > (LIMIT - digit) / 10)
                        overflow = true;
                    else
                        magnitude = magnitude * 10 + digit;
                }
                ++pos_;
            }
        }
        if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return fail(E_FLOAT);
        if (overflow || (!negative && magnitude == LIMIT)) return fail(E_INT_RANGE);
        // Two's complement negation also maps 2^127 to -2^127.
        i128 value = negative ? i128(u128(0) - magnitude) : i128(magnitude);
        return Json(value);
    }

    std::expected<Json, std::string> parse_array(size_t depth) {
        ++pos_;  // '['
        List items;
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return Json(std::move(items));
        }
        for (;;) {
            skip_ws();
            auto item = parse_value(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
            skip_ws();
            if (at_end()) return fail(E_ARRAY_SEP);
            char c = peek();
            ++pos_;
            if (c == ',') continue;
            if (c == ']') return Json(std::move(items));
            return fail(E_ARRAY_SEP);
        }
    }

    std::expected<Json, std::string> parse_object(size_t depth) {
        ++pos_;  // '{'
        Object members;
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return Json(std::move(members));
        }
        for (;;) {
            skip_ws();
            if (at_end() || peek() != '"') return fail(E_OBJECT_KEY);
            ++pos_;
            auto key = parse_string();
            if (!key) return std::unexpected(std::move(key.error()));
            if (auto c = count_node(depth + 1); !c) return std::unexpected(std::move(c.error()));
            if (members.contains(*key)) return fail(E_DUPLICATE_KEY);
            skip_ws();
            if (at_end() || peek() != ':') return fail(E_COLON);
            ++pos_;
            skip_ws();
            auto value = parse_value(depth + 1);
            if (!value) return value;
            members.emplace(std::move(*key), std::move(*value));
            skip_ws();
            if (at_end()) return fail(E_OBJECT_SEP);
            char c = peek();
            ++pos_;
            if (c == ',') continue;
            if (c == '}') return Json(std::move(members));
            return fail(E_OBJECT_SEP);
        }
    }

    std::expected<uint32_t, std::string> parse_hex4() {
        if (text_.size() - pos_ < 4) return fail(E_TRUNCATED_U);
        uint32_t unit = 0;
        for (size_t k = 0; k < 4; ++k) {
            int v = kelvarin_core::hex::digit_value(text_[pos_ + k]);
            if (v < 0) return fail(E_BAD_U);
            unit = unit << 4 | uint32_t(v);
        }
        pos_ += 4;
        return unit;
    }

    // Called just after the opening quote; leaves the position after the closing quote.
    std::expected<std::string, std::string> parse_string() {
        std::string out;
        const size_t limit = limits_.max_string_bytes;
        for (;;) {
            // Copy a run of plain bytes at once; checking the length before looking at what
            // stopped the run gives the same verdict as checking after every character.
            size_t run = pos_;
            while (run < text_.size()) {
                auto b = static_cast<uint8_t>(text_[run]);
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++run;
            }
            out.append(text_.data() + pos_, run - pos_);
            pos_ = run;
            if (out.size() > limit) return fail(E_STRING_LIMIT);
            if (at_end()) return fail(E_UNTERMINATED_STRING);
            char c = peek();
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<uint8_t>(c) < 0x20) return fail(E_CONTROL_CHAR);
            // A backslash.
            ++pos_;
            if (at_end()) return fail(E_UNTERMINATED_ESCAPE);
            char e = peek();
            ++pos_;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '/': out.push_back('/'); break;
                case '\\': out.push_back('\\'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto unit = parse_hex4();
                    if (!unit) return std::unexpected(std::move(unit.error()));
                    uint32_t cp = *unit;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(E_LONE_SURROGATE);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") return fail(E_LONE_SURROGATE);
                        pos_ += 2;
                        auto low = parse_hex4();
                        if (!low) return std::unexpected(std::move(low.error()));
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail(E_BAD_SURROGATE_PAIR);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(cp, out);
                    break;
                }
                default: return fail(E_BAD_ESCAPE);
            }
            if (out.size() > limit) return fail(E_STRING_LIMIT);
        }
    }
};

std::expected<Json, std::string> parse_strict(std::string_view bytes, const JsonLimits& limits) {
    if (!utf8::valid(bytes)) return fail(E_INVALID_UTF8);
    return Parser(bytes, limits).parse_document();
}

std::expected<Json, std::string> load_file(const std::filesystem::path& path) {
    auto cannot_read = [&](int err) { return Fail("cannot read " + path.string() + ": " + os_error_text(err)); };
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return cannot_read(errno);
    std::string data;
    char buf[65536];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f.get());
        data.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f.get())) return cannot_read(errno ? errno : EIO);
            break;
        }
    }
    return parse_strict(data, FILE_LIMITS);
}

}  // namespace kelvarin_node::sjson
