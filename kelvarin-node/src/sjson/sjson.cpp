#include "kelvarin_node/sjson.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "kelvarin_core/json_reader.hpp"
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

using kelvarin_core::json::reader::Fault;
namespace reader = kelvarin_core::json::reader;

// The node's dialect: integers only (up to 128 bits), no repeated keys, the caller's limits, and
// the fixed texts above. The text is checked as UTF-8 as a whole before reading.
class StrictSink : public reader::PlainScalars<Json, List> {
public:
    using Scalars = reader::PlainScalars<Json, List>;
    using Scalars::finish;
    static constexpr reader::Grammar GRAMMAR{.numbers = reader::Numbers::IntegerLoneZero};
    // The members so far and where the key just read goes.
    struct Object {
        kelvarin_core::json::Object members;
        kelvarin_core::json::Object::iterator hint = members.end();
    };

    explicit StrictSink(const JsonLimits& limits) : limits_(limits) {}
    std::string_view error;

    bool fail(Fault f, size_t) {
        error = text_of(f);
        return false;
    }
    bool enter_value(size_t depth) { return count_node(depth); }
    bool enter_container(size_t, size_t) { return true; }
    bool number(std::string_view tok, bool negative, bool, size_t, Value& out) {
        // The magnitude may reach 2^127 (for -2^127), which still fits an unsigned 128-bit value.
        constexpr u128 LIMIT = u128(1) << 127;
        u128 magnitude = 0;
        for (size_t i = negative ? 1 : 0; i < tok.size(); ++i) {
            const unsigned digit = unsigned(tok[i] - '0');
            if (magnitude > (LIMIT - digit) / 10) return set(E_INT_RANGE);
            magnitude = magnitude * 10 + digit;
        }
        if (!negative && magnitude == LIMIT) return set(E_INT_RANGE);
        // Two's complement negation also maps 2^127 to -2^127.
        out = Json(negative ? i128(u128(0) - magnitude) : i128(magnitude));
        return true;
    }
    bool key(Object& o, const std::string& k, size_t depth) {
        if (!count_node(depth)) return false;
        // Keys usually arrive in order (canonical text), so the end is the place to look first.
        auto& m = o.members;
        o.hint = m.end();
        if (!m.empty() && !(m.rbegin()->first < k)) {
            o.hint = m.lower_bound(k);
            if (o.hint != m.end() && o.hint->first == k) return set(E_DUPLICATE_KEY);
        }
        return true;
    }
    void member(Object& o, std::string&& k, Value&& v) { o.members.emplace_hint(o.hint, std::move(k), std::move(v)); }
    Value finish(Object&& o) { return Json(std::move(o.members)); }
    size_t max_string_bytes() const { return limits_.max_string_bytes; }

private:
    JsonLimits limits_;
    size_t nodes_ = 0;

    bool set(std::string_view text) {
        error = text;
        return false;
    }
    bool count_node(size_t depth) {
        ++nodes_;
        if (nodes_ > limits_.max_nodes || depth > limits_.max_depth) return set(E_COMPLEXITY);
        return true;
    }
    static std::string_view text_of(Fault f) {
        switch (f) {
            case Fault::ValueEof:
            case Fault::ValueUnexpected: return E_UNEXPECTED;
            case Fault::Literal: return E_LITERAL;
            case Fault::NumberMalformed: return E_NUMBER;
            case Fault::NumberFloat: return E_FLOAT;
            case Fault::StringEof: return E_UNTERMINATED_STRING;
            case Fault::EscapeEof: return E_UNTERMINATED_ESCAPE;
            case Fault::EscapeBad: return E_BAD_ESCAPE;
            case Fault::HexTruncated: return E_TRUNCATED_U;
            case Fault::HexBad: return E_BAD_U;
            case Fault::SurrogateLow:
            case Fault::SurrogateHighAlone: return E_LONE_SURROGATE;
            case Fault::SurrogatePair: return E_BAD_SURROGATE_PAIR;
            case Fault::ControlChar: return E_CONTROL_CHAR;
            case Fault::Utf8: return E_INVALID_UTF8;
            case Fault::StringLimit: return E_STRING_LIMIT;
            case Fault::ArrayEof:
            case Fault::ArraySep:
            case Fault::TrailingComma: return E_ARRAY_SEP;
            case Fault::KeyEof:
            case Fault::Key:
            case Fault::KeyNotString: return E_OBJECT_KEY;
            case Fault::ColonEof:
            case Fault::Colon: return E_COLON;
            case Fault::ObjectEof:
            case Fault::ObjectSep: return E_OBJECT_SEP;
            case Fault::Trailing: return E_TRAILING;
        }
        return E_UNEXPECTED;
    }
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view bytes, const JsonLimits& limits) {
    if (!utf8::valid(bytes)) return fail(E_INVALID_UTF8);
    StrictSink sink(limits);
    Json value;
    if (!reader::read(bytes, sink, value)) return fail(sink.error);
    return value;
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
