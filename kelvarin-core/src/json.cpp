#include "kelvarin_core/json.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvarin_core::json {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void write_u_escape(uint32_t unit, std::string& out) {
    char buf[6] = {'\\', 'u', HEX_DIGITS[(unit >> 12) & 0xF], HEX_DIGITS[(unit >> 8) & 0xF],
                   HEX_DIGITS[(unit >> 4) & 0xF], HEX_DIGITS[unit & 0xF]};
    out.append(buf, 6);
}

// Decodes one UTF-8 sequence starting at text[i]; advances i. Invalid bytes decode as
// U+FFFD one byte at a time (texts built by the reader are always valid).
uint32_t next_code_point(std::string_view text, size_t& i) {
    auto b0 = static_cast<uint8_t>(text[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= text.size()) return -1;
        auto b = static_cast<uint8_t>(text[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 >= 0) {
            i += 2;
            return ((b0 & 0x1Fu) << 6) | uint32_t(c1);
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            uint32_t cp = ((b0 & 0x0Fu) << 12) | (uint32_t(c1) << 6) | uint32_t(c2);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                i += 3;
                return cp;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            uint32_t cp = ((b0 & 0x07u) << 18) | (uint32_t(c1) << 12) | (uint32_t(c2) << 6) | uint32_t(c3);
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                i += 4;
                return cp;
            }
        }
    }
    ++i;
    return 0xFFFD;
}

// True when none of the eight bytes at p needs escaping: all are in 0x20..0x7E and none is '"' or '\\'.
bool plain_word(const char* p) {
    constexpr uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    uint64_t x;
    std::memcpy(&x, p, 8);
    auto has_zero = [](uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    const uint64_t below_space = (x - ONES * 0x20) & ~x & HIGHS;
    const uint64_t special = below_space | (x & HIGHS) | has_zero(x ^ (ONES * 0x7F)) | has_zero(x ^ (ONES * '"')) |
                             has_zero(x ^ (ONES * '\\'));
    return special == 0;
}

#if defined(__SSE2__)
// One bit per byte of the sixteen at p that needs escaping (below 0x20, above 0x7E, '"', '\\').
inline unsigned special_mask16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 are negative, so "below 0x20" also catches them.
    const __m128i bad = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

void write_int(i128 v, std::string& out) {
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    // Work on the unsigned magnitude so that the smallest value prints too.
    u128 mag = v < 0 ? u128(0) - u128(v) : u128(v);
    do {
        *--p = char('0' + int(mag % 10));
        mag /= 10;
    } while (mag != 0);
    if (v < 0) *--p = '-';
    out.append(p, size_t(end - p));
}

void write_value(const Json& v, std::string& out) {
    struct Writer {
        std::string& out;
        void operator()(const Null&) const { out.append("null"); }
        void operator()(bool b) const { out.append(b ? "true" : "false"); }
        void operator()(i128 i) const { write_int(i, out); }
        void operator()(const std::string& s) const { write_py_string(s, out); }
        void operator()(const List& l) const {
            out.push_back('[');
            bool first = true;
            for (const auto& e : l) {
                if (!first) out.push_back(',');
                first = false;
                write_value(e, out);
            }
            out.push_back(']');
        }
        void operator()(const Object& o) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : o) {
                if (!first) out.push_back(',');
                first = false;
                write_py_string(k, out);
                out.push_back(':');
                write_value(e, out);
            }
            out.push_back('}');
        }
    };
    std::visit(Writer{out}, v.variant());
}

}  // namespace

void write_py_string(std::string_view text, std::string& out) {
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        // Fast path: a run of printable ASCII that needs no escape, sixteen or eight bytes at a
        // time first.
        size_t run = i;
#if defined(__SSE2__)
        while (run + 16 <= text.size()) {
            const unsigned m = special_mask16(text.data() + run);
            if (m != 0) {
                run += static_cast<size_t>(std::countr_zero(m));
                break;
            }
            run += 16;
        }
#endif
        while (run + 8 <= text.size() && plain_word(text.data() + run)) run += 8;
        while (run < text.size()) {
            auto c = static_cast<uint8_t>(text[run]);
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        uint32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x09: out.append("\\t"); break;
            case 0x0A: out.append("\\n"); break;
            case 0x0C: out.append("\\f"); break;
            case 0x0D: out.append("\\r"); break;
            default:
                if (cp >= 0x10000) {
                    uint32_t v = cp - 0x10000;
                    write_u_escape(0xD800 + (v >> 10), out);
                    write_u_escape(0xDC00 + (cp & 0x3FF), out);
                } else {
                    write_u_escape(cp, out);
                }
        }
    }
    out.push_back('"');
}

std::string int_to_string(i128 v) {
    std::string s;
    write_int(v, s);
    return s;
}

std::optional<i128> parse_i128(std::string_view text) {
    bool neg = false;
    size_t i = 0;
    if (!text.empty() && text[0] == '-') {
        neg = true;
        i = 1;
    }
    if (i >= text.size()) return std::nullopt;
    // Accumulate as a negative number, whose range is one larger than the positive one.
    constexpr i128 MIN = i128(u128(1) << 127);
    i128 acc = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (acc < (MIN + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
    }
    if (neg) return acc;
    if (acc == MIN) return std::nullopt;
    return -acc;
}

const Json* Json::get(std::string_view key) const {
    const auto* o = as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

Json* Json::get_mut(std::string_view key) {
    auto* o = as_object_mut();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

bool Json::set(std::string key, Json value) {
    if (is_null()) v_ = Object{};
    auto* o = as_object_mut();
    if (!o) return false;
    (*o)[std::move(key)] = std::move(value);
    return true;
}

std::optional<std::vector<std::string>> Json::keys() const {
    const auto* o = as_object();
    if (!o) return std::nullopt;
    std::vector<std::string> ks;
    ks.reserve(o->size());
    for (const auto& [k, _] : *o) ks.push_back(k);
    return ks;
}

bool Json::key_set_eq(std::span<const std::string_view> names) const {
    const auto* o = as_object();
    if (!o || o->size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return o->find(n) != o->end(); });
}

bool Json::key_set_eq(std::initializer_list<std::string_view> names) const {
    return key_set_eq(std::span<const std::string_view>(names.begin(), names.size()));
}

void Json::write_canonical(std::string& out) const { write_value(*this, out); }

std::string Json::canonical() const {
    std::string out;
    write_value(*this, out);
    return out;
}

namespace {

using Parts = std::vector<std::pair<std::string, CanonPart>>;

// Sorts the parts by key; false when two share a key.
bool sort_parts(Parts& parts) {
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i].first == parts[i - 1].first) return false;
    return true;
}

// Writes the object's text into `out`, handing raw parts to `raw` after flushing `out` through
// `flush`; with a string sink both just append.
template <class Flush, class Raw>
void write_parts(const Parts& parts, std::string& out, Flush flush, Raw raw) {
    out.push_back('{');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(',');
        write_py_string(parts[i].first, out);
        out.push_back(':');
        if (const auto* bytes = std::get_if<std::string_view>(&parts[i].second.part)) {
            flush(out);
            raw(*bytes);
        } else {
            std::get<const Json*>(parts[i].second.part)->write_canonical(out);
        }
    }
    out.push_back('}');
    flush(out);
}

}  // namespace

std::optional<std::string> canonical_object_parts(std::vector<std::pair<std::string, CanonPart>> parts) {
    if (!sort_parts(parts)) return std::nullopt;
    std::string out;
    write_parts(
        parts, out, [](std::string&) {}, [&out](std::string_view bytes) { out.append(bytes); });
    return out;
}

std::optional<std::array<uint8_t, 32>> sha3_256_canonical_object_parts(
    std::vector<std::pair<std::string, CanonPart>> parts) {
    if (!sort_parts(parts)) return std::nullopt;
    Sha3Stream hash;
    std::string pending;
    write_parts(
        parts, pending,
        [&hash](std::string& text) {
            hash.update(text);
            text.clear();
        },
        [&hash](std::string_view bytes) { hash.update(bytes); });
    return hash.finish();
}

Result<Json> Json::parse(std::string_view text) {
    auto g = GenericJson::parse(text);
    if (!g) return err("invalid JSON: " + g.error());
    return from_generic(*g);
}

Result<Json> Json::from_generic(const GenericJson& g) {
    struct Conv {
        Result<Json> operator()(std::nullptr_t) const { return Json(); }
        Result<Json> operator()(bool b) const { return Json(b); }
        Result<Json> operator()(uint64_t u) const { return Json(i128(u)); }
        Result<Json> operator()(int64_t i) const { return Json(i128(i)); }
        Result<Json> operator()(double d) const {
            return err("non-integer or out-of-range JSON number: " + format_double(d));
        }
        Result<Json> operator()(const std::string& s) const { return Json(s); }
        Result<Json> operator()(const GenericJson::Array& a) const {
            List l;
            l.reserve(a.size());
            for (const auto& e : a) {
                auto c = from_generic(e);
                if (!c) return c;
                l.push_back(std::move(*c));
            }
            return Json(std::move(l));
        }
        Result<Json> operator()(const GenericJson::Members& m) const {
            Object o;
            for (const auto& [k, e] : m) {
                auto c = from_generic(e);
                if (!c) return c;
                o.insert_or_assign(k, std::move(*c));
            }
            return Json(std::move(o));
        }
    };
    return std::visit(Conv{}, g.variant());
}

Result<GenericJson> Json::to_generic() const {
    struct Conv {
        Result<GenericJson> operator()(const Null&) const { return GenericJson(); }
        Result<GenericJson> operator()(bool b) const { return GenericJson(b); }
        Result<GenericJson> operator()(i128 i) const {
            if (i < 0 && i >= i128(INT64_MIN)) return GenericJson(int64_t(i));
            if (i >= 0 && i <= i128(UINT64_MAX)) return GenericJson(uint64_t(i));
            return err("integer out of JSON range: " + int_to_string(i));
        }
        Result<GenericJson> operator()(const std::string& s) const { return GenericJson(s); }
        Result<GenericJson> operator()(const List& l) const {
            GenericJson::Array a;
            a.reserve(l.size());
            for (const auto& e : l) {
                auto c = e.to_generic();
                if (!c) return c;
                a.push_back(std::move(*c));
            }
            return GenericJson(std::move(a));
        }
        Result<GenericJson> operator()(const Object& o) const {
            GenericJson::Members m;
            m.reserve(o.size());
            for (const auto& [k, e] : o) {
                auto c = e.to_generic();
                if (!c) return c;
                m.emplace_back(k, std::move(*c));
            }
            return GenericJson(std::move(m));
        }
    };
    return std::visit(Conv{}, v_);
}

}  // namespace kelvarin_core::json
