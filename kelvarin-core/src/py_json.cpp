#include "kelvarin_core/py_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>
#include <vector>

namespace kelvarin_core::py_json {

using json::GenericJson;

ShortestDecimal shortest_decimal(double d) {
    // to_chars in scientific form gives the shortest round-trip digits, nearest on ties.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    size_t e_pos = s.find('e');
    ShortestDecimal out;
    for (char c : s.substr(0, e_pos))
        if (c != '.') out.digits.push_back(c);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    std::string_view exp = s.substr(e_pos + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
    return out;
}

std::string place_float_digits(double d, int min_fixed, int max_fixed, bool pad_exponent, bool plus_sign) {
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    std::string out = std::signbit(d) ? "-" : "";
    ShortestDecimal sd = shortest_decimal(d);
    const int n = static_cast<int>(sd.digits.size());
    const int e = sd.exponent;
    if (e >= min_fixed && e <= max_fixed) {
        if (e < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-e - 1), '0');
            out += sd.digits;
        } else if (e < n - 1) {
            out += sd.digits.substr(0, static_cast<size_t>(e + 1));
            out += '.';
            out += sd.digits.substr(static_cast<size_t>(e + 1));
        } else {
            out += sd.digits;
            out.append(static_cast<size_t>(e - n + 1), '0');
            out += ".0";
        }
        return out;
    }
    out += sd.digits[0];
    if (n > 1) {
        out += '.';
        out += sd.digits.substr(1);
    }
    out += e < 0 ? "e-" : plus_sign ? "e+" : "e";
    int mag = e < 0 ? -e : e;
    if (pad_exponent && mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

std::string python_float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    return place_float_digits(d, -4, 15, true);
}

char32_t next_code_point(std::string_view text, size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    auto cont = [&](size_t i) -> int {
        if (pos + i >= text.size()) return -1;
        auto b = static_cast<unsigned char>(text[pos + i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    if (b0 >= 0xC2 && b0 < 0xE0) {
        int c1 = cont(1);
        if (c1 >= 0) {
            pos += 2;
            return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
        }
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            char32_t c = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
            if (c >= 0x800) {
                pos += 3;
                return c;
            }
        }
    } else if (b0 >= 0xF0 && b0 < 0xF5) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            char32_t c = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                pos += 4;
                return c;
            }
        }
    }
    ++pos;
    return 0xFFFD;
}

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

void append_u_escape(unsigned v, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
    out.push_back('"');
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = next_code_point(text, pos);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x10000) {
            append_u_escape(static_cast<unsigned>(c), out);
        } else {
            const unsigned v = static_cast<unsigned>(c) - 0x10000;
            append_u_escape(0xD800 + (v >> 10), out);
            append_u_escape(0xDC00 + (v & 0x3FF), out);
        }
    }
    out.push_back('"');
}

void write_layout(const GenericJson& value, std::string& out, const Layout& layout, size_t depth) {
    const auto* a = value.as_array();
    const auto* m = value.as_object();
    if (a || m) {
        const size_t n = a ? a->size() : m->size();
        // Members in the order to write: insertion order, or a stable sort by key.
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        if (m && layout.sort_keys)
            std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return (*m)[x].first < (*m)[y].first; });
        const bool lines = layout.indent && n > 0;
        out.push_back(a ? '[' : '{');
        for (size_t k = 0; k < n; ++k) {
            if (lines) {
                if (k) out.push_back(',');
                out.push_back('\n');
                out.append(*layout.indent * (depth + 1), ' ');
            } else if (k) {
                out += layout.item_sep;
            }
            if (a) {
                write_layout((*a)[order[k]], out, layout, depth + 1);
            } else {
                write_string((*m)[order[k]].first, out);
                out += layout.key_sep;
                write_layout((*m)[order[k]].second, out, layout, depth + 1);
            }
        }
        if (lines) {
            out.push_back('\n');
            out.append(*layout.indent * depth, ' ');
        }
        out.push_back(a ? ']' : '}');
        return;
    }
    struct W {
        std::string& out;
        const Layout& layout;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(uint64_t u) const { out += std::to_string(u); }
        void operator()(int64_t i) const { out += std::to_string(i); }
        void operator()(double d) const {
            if (std::isfinite(d)) out += layout.float_text(d);
            else if (layout.nonfinite_as_null) out += "null";
            else if (std::isnan(d)) out += "NaN";
            else out += d < 0 ? "-Infinity" : "Infinity";
        }
        void operator()(const std::string& s) const { write_string(s, out); }
        void operator()(const GenericJson::Array&) const {}
        void operator()(const GenericJson::Members&) const {}
    };
    std::visit(W{out, layout}, value.variant());
}

void write_value(const GenericJson& value, std::string& out, FloatText float_text) {
    Layout layout;
    layout.float_text = float_text;
    write_layout(value, out, layout);
}

std::string dumps(const GenericJson& value, FloatText float_text) {
    std::string out;
    write_value(value, out, float_text);
    return out;
}

}  // namespace kelvarin_core::py_json
