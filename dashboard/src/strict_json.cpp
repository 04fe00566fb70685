#include "kelvarin_dashboard/strict_json.hpp"

#include "kelvarin_core/py_json.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_dashboard {

namespace {

using Fail = std::unexpected<std::string>;
Fail fail(std::string_view text) { return Fail(std::string(text)); }

void append_utf8(std::string& out, uint32_t cp) { kelvarin_core::py_json::append_utf8(char32_t(cp), out); }

constexpr uint32_t kReplacement = 0xFFFD;
bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
uint32_t alone(uint32_t u) { return is_high(u) || is_low(u) ? kReplacement : u; }

}  // namespace

void StrictParser::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

std::expected<Value, std::string> StrictParser::parse_lit(std::string_view literal, Value value) {
    if (text_.substr(pos_, literal.size()) != literal) return fail("Expecting value");
    pos_ += literal.size();
    return value;
}

std::expected<uint32_t, std::string> StrictParser::parse_hex4() {
    if (text_.size() - pos_ < 4) return fail("Invalid \\uXXXX escape");
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const char c = text_[pos_ + i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else return fail("Invalid \\uXXXX escape");
        v = v * 16 + d;
    }
    pos_ += 4;
    return v;
}

std::expected<std::string, std::string> StrictParser::parse_string() {
    std::string out;
    for (;;) {
        if (at_end()) return fail("Unterminated string");
        const char c = text_[pos_++];
        if (c == '"') return out;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (at_end()) return fail("Unterminated string");
        const char e = text_[pos_++];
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
                auto unit = parse_hex4();
                if (!unit) return std::unexpected(unit.error());
                if (!is_high(*unit)) {
                    append_utf8(out, alone(*unit));
                    break;
                }
                if (text_.substr(pos_, 2) != "\\u") {
                    append_utf8(out, kReplacement);
                    break;
                }
                pos_ += 2;
                auto second = parse_hex4();
                if (!second) return std::unexpected(second.error());
                if (is_low(*second)) {
                    append_utf8(out, 0x10000 + (*unit - 0xD800) * 0x400 + (*second - 0xDC00));
                } else {
                    append_utf8(out, kReplacement);
                    append_utf8(out, alone(*second));
                }
                break;
            }
            default: return fail("Invalid \\escape");
        }
    }
}

std::expected<Value, std::string> StrictParser::parse_number() {
    const size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    const size_t digits_at = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
        return fail("invalid number");
    if (pos_ == digits_at) return fail("invalid number");
    // Accumulate the magnitude with a saturating guard: anything past 2^64 is out of range anyway.
    constexpr unsigned __int128 kCap = (unsigned __int128)1 << 100;
    unsigned __int128 mag = 0;
    for (size_t i = digits_at; i < pos_; ++i) {
        mag = mag * 10 + unsigned(text_[i] - '0');
        if (mag > kCap) return fail("invalid number");
    }
    (void)start;
    if (!negative || mag == 0) {
        if (mag > UINT64_MAX) return fail("invalid number");
        return Value(uint64_t(mag));
    }
    if (mag > (unsigned __int128)INT64_MAX + 1) return fail("invalid number");
    return Value(int64_t(-(__int128)mag));
}

std::expected<Value, std::string> StrictParser::parse_value(size_t depth) {
    if (depth > kMaxStrictDepth) return fail("maximum recursion depth exceeded");
    skip_ws();
    if (at_end()) return fail("Expecting value");
    const char c = text_[pos_];
    if (c == '"') {
        ++pos_;
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        return Value(std::move(*s));
    }
    if (c == '[') {
        ++pos_;
        Value::Array items;
        skip_ws();
        if (!at_end() && text_[pos_] == ']') {
            ++pos_;
            return Value(std::move(items));
        }
        for (;;) {
            auto v = parse_value(depth + 1);
            if (!v) return v;
            items.push_back(std::move(*v));
            skip_ws();
            if (at_end()) return fail("Expecting ',' delimiter");
            const char d = text_[pos_++];
            if (d == ']') return Value(std::move(items));
            if (d != ',') return fail("Expecting ',' delimiter");
        }
    }
    if (c == '{') {
        ++pos_;
        Value::Members members;
        skip_ws();
        if (!at_end() && text_[pos_] == '}') {
            ++pos_;
            return Value(std::move(members));
        }
        for (;;) {
            skip_ws();
            if (at_end() || text_[pos_] != '"') return fail("Expecting property name enclosed in double quotes");
            ++pos_;
            auto key = parse_string();
            if (!key) return std::unexpected(key.error());
            for (const auto& m : members)
                if (m.first == *key) return fail("duplicate key");
            skip_ws();
            if (at_end() || text_[pos_] != ':') return fail("Expecting ':' delimiter");
            ++pos_;
            auto v = parse_value(depth + 1);
            if (!v) return v;
            members.emplace_back(std::move(*key), std::move(*v));
            skip_ws();
            if (at_end()) return fail("Expecting ',' delimiter");
            const char d = text_[pos_++];
            if (d == '}') return Value(std::move(members));
            if (d != ',') return fail("Expecting ',' delimiter");
        }
    }
    if (c == 't') return parse_lit("true", Value(true));
    if (c == 'f') return parse_lit("false", Value(false));
    if (c == 'n') return parse_lit("null", Value());
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    if (c == 'I' || c == 'N') return fail("invalid number");
    return fail("Expecting value");
}

std::expected<Value, std::string> parse_strict_json(std::string_view body) {
    if (!kelvarin_core::utf8::valid(body)) return fail("Expecting value");
    StrictParser p(body);
    auto v = p.parse_value(0);
    if (!v) return v;
    p.skip_ws();
    if (!p.at_end()) return fail("Extra data");
    return v;
}

DResult<Json> v2j(const Value& value) {
    auto parsed = Json::parse(value.dump());
    if (!parsed) return std::unexpected(value_error());
    return std::move(*parsed);
}

}  // namespace kelvarin_dashboard
