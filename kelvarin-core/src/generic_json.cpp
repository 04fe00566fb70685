#include "kelvarin_core/generic_json.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>

namespace kelvarin_core::json {

namespace {

constexpr int MAX_NESTING = 127;

class Reader {
public:
    Reader(std::string_view t, bool keep_duplicates) : t_(t), keep_duplicates_(keep_duplicates) {}

    std::expected<GenericJson, std::string> run() {
        skip_ws();
        GenericJson v;
        if (!value(v, 0)) return std::unexpected(error_);
        skip_ws();
        if (p_ != t_.size()) {
            fail("trailing characters");
            return std::unexpected(error_);
        }
        return v;
    }

private:
    std::string_view t_;
    bool keep_duplicates_ = false;
    size_t p_ = 0;
    std::string error_;

    bool fail(std::string_view what) {
        size_t line = 1, col = 1;
        for (size_t i = 0; i < p_ && i < t_.size(); ++i) {
            if (t_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        error_ = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col);
        return false;
    }
    bool at_end() const { return p_ >= t_.size(); }
    char peek() const { return t_[p_]; }
    void skip_ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
    }

    bool value(GenericJson& out, int depth) {
        if (at_end()) return fail("EOF while parsing a value");
        switch (peek()) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = GenericJson(std::move(s));
                return true;
            }
            case 't': return literal("true", GenericJson(true), out);
            case 'f': return literal("false", GenericJson(false), out);
            case 'n': return literal("null", GenericJson(nullptr), out);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return fail("expected value");
        }
    }

    bool literal(std::string_view word, GenericJson v, GenericJson& out) {
        if (t_.substr(p_, word.size()) != word) return fail("expected ident");
        p_ += word.size();
        out = std::move(v);
        return true;
    }

    bool number(GenericJson& out) {
        size_t start = p_;
        bool neg = false;
        if (peek() == '-') {
            neg = true;
            ++p_;
        }
        if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
        if (peek() == '0') {
            ++p_;
        } else {
            while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++p_;
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++p_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++p_;
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
        }
        std::string_view tok = t_.substr(start, p_ - start);
        if (!is_float) {
            if (!neg) {
                uint64_t u;
                auto r = std::from_chars(tok.data(), tok.data() + tok.size(), u);
                if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
                    out = GenericJson(u);
                    return true;
                }
            } else if (tok != "-0") {
                int64_t i;
                auto r = std::from_chars(tok.data(), tok.data() + tok.size(), i);
                if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
                    out = GenericJson(i);
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is an error, as no finite double holds it.
            bool neg_exp = tok.find("e-") != std::string_view::npos || tok.find("E-") != std::string_view::npos;
            if (!neg_exp) return fail("number out of range");
            d = neg ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return fail("invalid number");
        }
        out = GenericJson(d);
        return true;
    }

    bool hex4(uint32_t& unit) {
        if (t_.size() - p_ < 4) {
            p_ = t_.size();
            return fail("EOF while parsing a string");
        }
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[p_ + k];
            uint32_t d;
            if (c >= '0' && c <= '9') d = uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
            else {
                p_ += size_t(k);
                return fail("invalid escape");
            }
            unit = unit * 16 + d;
        }
        p_ += 4;
        return true;
    }

    static void append_utf8(uint32_t cp, std::string& s) {
        if (cp < 0x80) {
            s.push_back(char(cp));
        } else if (cp < 0x800) {
            s.push_back(char(0xC0 | (cp >> 6)));
            s.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(char(0xE0 | (cp >> 12)));
            s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(char(0xF0 | (cp >> 18)));
            s.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    // Length of a valid UTF-8 sequence at p_, or 0.
    size_t utf8_len() const {
        auto b = [&](size_t k) -> int { return p_ + k < t_.size() ? static_cast<uint8_t>(t_[p_ + k]) : -1; };
        int b0 = b(0);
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

    bool string(std::string& s) {
        ++p_;  // opening quote
        for (;;) {
            size_t run = p_;
            while (run < t_.size()) {
                auto c = static_cast<uint8_t>(t_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            s.append(t_.data() + p_, run - p_);
            p_ = run;
            if (at_end()) return fail("EOF while parsing a string");
            auto c = static_cast<uint8_t>(peek());
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                size_t n = utf8_len();
                if (n == 0) return fail("invalid unicode code point");
                s.append(t_.data() + p_, n);
                p_ += n;
                continue;
            }
            ++p_;  // backslash
            if (at_end()) return fail("EOF while parsing a string");
            char e = peek();
            ++p_;
            switch (e) {
                case '"': s.push_back('"'); break;
                case '\\': s.push_back('\\'); break;
                case '/': s.push_back('/'); break;
                case 'b': s.push_back('\b'); break;
                case 'f': s.push_back('\f'); break;
                case 'n': s.push_back('\n'); break;
                case 'r': s.push_back('\r'); break;
                case 't': s.push_back('\t'); break;
                case 'u': {
                    uint32_t u = 0;
                    if (!hex4(u)) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (t_.substr(p_, 2) != "\\u") return fail("unexpected end of hex escape");
                        p_ += 2;
                        uint32_t lo = 0;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(u, s);
                    break;
                }
                default: --p_; return fail("invalid escape");
            }
        }
    }

    bool array(GenericJson& out, int depth) {
        if (depth > MAX_NESTING) return fail("recursion limit exceeded");
        ++p_;
        GenericJson::Array a;
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++p_;
            out = GenericJson(std::move(a));
            return true;
        }
        for (;;) {
            skip_ws();
            GenericJson e;
            if (!value(e, depth)) return false;
            a.push_back(std::move(e));
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                ++p_;
                skip_ws();
                if (!at_end() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++p_;
                out = GenericJson(std::move(a));
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    // A repeated key keeps the position of its first occurrence and the value of its last.
    // Sorting indices keeps this O(n log n) for objects with many members.
    static void resolve_duplicates(GenericJson::Members& m) {
        if (m.size() < 2) return;
        std::vector<uint32_t> idx(m.size());
        for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return m[a].first < m[b].first; });
        std::vector<bool> drop(m.size(), false);
        bool any = false;
        for (size_t i = 0; i < idx.size();) {
            size_t j = i + 1;
            while (j < idx.size() && m[idx[j]].first == m[idx[i]].first) ++j;
            if (j - i > 1) {
                any = true;
                m[idx[i]].second = std::move(m[idx[j - 1]].second);
                for (size_t k = i + 1; k < j; ++k) drop[idx[k]] = true;
            }
            i = j;
        }
        if (!any) return;
        size_t w = 0;
        for (size_t r = 0; r < m.size(); ++r)
            if (!drop[r]) {
                if (w != r) m[w] = std::move(m[r]);
                ++w;
            }
        m.resize(w);
    }

    bool object(GenericJson& out, int depth) {
        if (depth > MAX_NESTING) return fail("recursion limit exceeded");
        ++p_;
        GenericJson o = GenericJson::object();
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++p_;
            out = std::move(o);
            return true;
        }
        for (;;) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail(peek() == '}' ? "trailing comma" : "key must be a string");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++p_;
            skip_ws();
            GenericJson v;
            if (!value(v, depth)) return false;
            o.as_object_mut()->emplace_back(std::move(key), std::move(v));
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() == '}') {
                ++p_;
                if (!keep_duplicates_) resolve_duplicates(*o.as_object_mut());
                out = std::move(o);
                return true;
            }
            return fail("expected `,` or `}`");
        }
    }
};

void write_generic_string(std::string_view s, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<uint8_t>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(HEX[c >> 4]);
                    out.push_back(HEX[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::expected<GenericJson, std::string> GenericJson::parse(std::string_view text) { return Reader(text, false).run(); }

std::expected<GenericJson, std::string> GenericJson::parse_keeping_duplicates(std::string_view text) {
    return Reader(text, true).run();
}

std::optional<uint64_t> GenericJson::as_u64() const {
    if (const auto* u = std::get_if<uint64_t>(&v_)) return *u;
    if (const auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) return uint64_t(*i);
    return std::nullopt;
}

const GenericJson* GenericJson::get(std::string_view key) const {
    const auto* m = as_object();
    if (!m) return nullptr;
    for (const auto& [k, v] : *m)
        if (k == key) return &v;
    return nullptr;
}

GenericJson* GenericJson::get_mut(std::string_view key) {
    auto* m = as_object_mut();
    if (!m) return nullptr;
    for (auto& [k, v] : *m)
        if (k == key) return &v;
    return nullptr;
}

void GenericJson::insert(std::string key, GenericJson value) {
    if (is_null()) v_ = Members{};
    auto* m = as_object_mut();
    if (!m) return;
    for (auto& [k, v] : *m) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    m->emplace_back(std::move(key), std::move(value));
}

std::string format_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    // The shortest digits that read back, laid out as JSON writers commonly do: plain notation
    // while the decimal point sits within 21 digits (1e21 and up, and below 1e-6, take an exponent).
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string sci(buf, r.ptr);
    const size_t e = sci.find('e');
    std::string sign, digits;
    for (size_t i = 0; i < e; ++i) {
        if (sci[i] == '-') sign = "-";
        else if (sci[i] != '.') digits.push_back(sci[i]);
    }
    const int exp10 = std::stoi(sci.substr(e + 1));
    const int length = int(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point after the first digit
    std::string out = sign;
    if (length <= kk && kk <= 21) {
        out += digits + std::string(size_t(kk - length), '0') + ".0";
    } else if (0 < kk && kk <= 21) {
        out += digits.substr(0, size_t(kk)) + "." + digits.substr(size_t(kk));
    } else if (-6 < kk && kk <= 0) {
        out += "0." + std::string(size_t(-kk), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(kk - 1);
    }
    return out;
}

void GenericJson::write(std::string& out) const {
    struct W {
        std::string& out;
        void operator()(std::nullptr_t) const { out.append("null"); }
        void operator()(bool b) const { out.append(b ? "true" : "false"); }
        void operator()(uint64_t u) const { out.append(std::to_string(u)); }
        void operator()(int64_t i) const { out.append(std::to_string(i)); }
        void operator()(double d) const {
            // Non-finite numbers have no JSON form.
            out.append(std::isfinite(d) ? format_double(d) : "null");
        }
        void operator()(const std::string& s) const { write_generic_string(s, out); }
        void operator()(const Array& a) const {
            out.push_back('[');
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                a[i].write(out);
            }
            out.push_back(']');
        }
        void operator()(const Members& m) const {
            out.push_back('{');
            for (size_t i = 0; i < m.size(); ++i) {
                if (i) out.push_back(',');
                write_generic_string(m[i].first, out);
                out.push_back(':');
                m[i].second.write(out);
            }
            out.push_back('}');
        }
    };
    std::visit(W{out}, v_);
}

std::string GenericJson::dump() const {
    std::string s;
    write(s);
    return s;
}

}  // namespace kelvarin_core::json
