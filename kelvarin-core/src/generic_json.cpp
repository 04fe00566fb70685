#include "kelvarin_core/generic_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "kelvarin_core/json_reader.hpp"
#include "kelvarin_core/py_json.hpp"

namespace kelvarin_core::json {

namespace {

constexpr size_t MAX_NESTING = 127;

using reader::Fault;

// The generic reader's dialect: RFC 8259 with numbers as u64, i64 or double, UTF-8 checked inside
// strings, and faults worded "<description> at line L column C".
class GenericSink : public reader::PlainScalars<GenericJson, GenericJson::Array> {
public:
    using Scalars = reader::PlainScalars<GenericJson, GenericJson::Array>;
    using Scalars::finish;
    static constexpr reader::Grammar GRAMMAR{.check_utf8_in_strings = true, .trailing_comma_fault = true};
    using Object = GenericJson::Members;

    GenericSink(std::string_view text, bool keep_duplicates) : t_(text), keep_duplicates_(keep_duplicates) {}
    std::string error;

    bool fail(Fault f, size_t pos) { return fail_text(text_of(f, pos), pos); }
    bool enter_value(size_t) { return true; }
    bool enter_container(size_t depth, size_t pos) {
        if (depth + 1 > MAX_NESTING) return fail_text("recursion limit exceeded", pos);
        return true;
    }
    bool number(std::string_view tok, bool neg, bool is_float, size_t end, Value& out) {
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
            if (!neg_exp) return fail_text("number out of range", end);
            d = neg ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return fail_text("invalid number", end);
        }
        out = GenericJson(d);
        return true;
    }
    bool key(Object&, const std::string&, size_t) { return true; }
    void member(Object& o, std::string&& k, Value&& v) { o.emplace_back(std::move(k), std::move(v)); }
    Value finish(Object&& o) {
        if (!keep_duplicates_) resolve_duplicates(o);
        return GenericJson(std::move(o));
    }
    size_t max_string_bytes() const { return SIZE_MAX; }

private:
    std::string_view t_;
    bool keep_duplicates_ = false;

    std::string_view text_of(Fault f, size_t pos) const {
        switch (f) {
            case Fault::ValueEof: return "EOF while parsing a value";
            case Fault::ValueUnexpected: return "expected value";
            case Fault::Literal: return "expected ident";
            case Fault::NumberMalformed:
            case Fault::NumberFloat: return "invalid number";
            case Fault::StringEof:
            case Fault::EscapeEof:
            case Fault::HexTruncated: return "EOF while parsing a string";
            case Fault::EscapeBad:
            case Fault::HexBad: return "invalid escape";
            case Fault::SurrogateLow: return "lone trailing surrogate in hex escape";
            case Fault::SurrogateHighAlone: return "unexpected end of hex escape";
            case Fault::SurrogatePair: return "lone leading surrogate in hex escape";
            case Fault::ControlChar: return "control character (\\u0000-\\u001F) found while parsing a string";
            case Fault::Utf8: return "invalid unicode code point";
            case Fault::StringLimit: return "string too long";
            case Fault::ArrayEof: return "EOF while parsing a list";
            case Fault::ArraySep: return "expected `,` or `]`";
            case Fault::TrailingComma: return "trailing comma";
            case Fault::KeyEof:
            case Fault::ColonEof:
            case Fault::ObjectEof: return "EOF while parsing an object";
            case Fault::Key:
            case Fault::KeyNotString: return pos < t_.size() && t_[pos] == '}' ? "trailing comma" : "key must be a string";
            case Fault::Colon: return "expected `:`";
            case Fault::ObjectSep: return "expected `,` or `}`";
            case Fault::Trailing: return "trailing characters";
        }
        return "invalid JSON";
    }

    bool fail_text(std::string_view what, size_t pos) {
        size_t line = 1, col = 1;
        for (size_t i = 0; i < pos && i < t_.size(); ++i) {
            if (t_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        error = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col);
        return false;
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
};

std::expected<GenericJson, std::string> read_generic(std::string_view text, bool keep_duplicates) {
    GenericSink sink(text, keep_duplicates);
    GenericJson v;
    if (!reader::read(text, sink, v)) return std::unexpected(std::move(sink.error));
    return v;
}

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

std::expected<GenericJson, std::string> GenericJson::parse(std::string_view text) { return read_generic(text, false); }

std::expected<GenericJson, std::string> GenericJson::parse_keeping_duplicates(std::string_view text) {
    return read_generic(text, true);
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
    // Plain notation while the decimal point sits within 21 digits (1e21 and up, and below
    // 1e-6, take an exponent), as JSON writers commonly lay out the shortest digits.
    return py_json::place_float_digits(d, -6, 20, false, false);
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

void GenericJson::write_pretty(std::string& out, size_t depth) const {
    const auto* a = as_array();
    const auto* m = as_object();
    if ((!a && !m) || (a && a->empty()) || (m && m->empty())) {
        write(out);
        return;
    }
    out.append(a ? "[\n" : "{\n");
    const size_t n = a ? a->size() : m->size();
    for (size_t i = 0; i < n; ++i) {
        out.append((depth + 1) * 2, ' ');
        if (a) {
            (*a)[i].write_pretty(out, depth + 1);
        } else {
            write_generic_string((*m)[i].first, out);
            out.append(": ");
            (*m)[i].second.write_pretty(out, depth + 1);
        }
        out.append(i + 1 < n ? ",\n" : "\n");
    }
    out.append(depth * 2, ' ');
    out.push_back(a ? ']' : '}');
}

std::string GenericJson::dump_pretty() const {
    std::string s;
    write_pretty(s);
    return s;
}

std::string GenericJson::dump() const {
    std::string s;
    write(s);
    return s;
}

}  // namespace kelvarin_core::json
