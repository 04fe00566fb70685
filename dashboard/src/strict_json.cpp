/*
 * Parses request bodies under strict rules and gives errors in Python's wording. The core reader
 * walks the text and calls the sink below for values, numbers, keys and members; the sink builds
 * the result or refuses by storing a message and returning false, which stops the parse.
 * parse_strict_json checks the encoding first, then runs the reader and copies out the message. A
 * second function converts the finished value into the core's JSON type.
 */
#include "kelvarin_dashboard/strict_json.hpp"

#include <cstdint>

#include "kelvarin_core/json_reader.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_dashboard {

namespace {

using kelvarin_core::json::reader::Fault;
namespace reader = kelvarin_core::json::reader;

// The body reader's dialect: integers that fit 64 bits (leading zeros allowed), raw control
// characters kept, unpaired surrogates read as U+FFFD, no repeated keys, and Python's wording.
class BodySink : public reader::PlainScalars<Value, Value::Array> {
public:
    using Scalars = reader::PlainScalars<Value, Value::Array>;
    using Scalars::finish;
    static constexpr reader::Grammar GRAMMAR{.numbers = reader::Numbers::IntegerLeadingZeros, .raw_control_chars = true, .surrogates = reader::Surrogates::Replace};
    using Object = Value::Members;

    explicit BodySink(std::string_view text) : t_(text) {}
    // Points at string literals, so it stays valid after the parse. It has meaning only when the
    // read failed.
    std::string_view error;

    bool fail(Fault f, size_t pos) { return set(text_of(f, pos)); }
    // A depth equal to the limit is still accepted; the limit keeps nested input from using up the
    // stack.
    bool enter_value(size_t depth) { return depth > kMaxStrictDepth ? set("maximum recursion depth exceeded") : true; }
    bool enter_container(size_t, size_t) { return true; }
    bool number(std::string_view tok, bool negative, bool, size_t, Value& out) {
        const std::string_view digits = tok.substr(negative ? 1 : 0);
        if (digits.empty()) return set("invalid number");
        // Anything past 2^64 is out of range, so the magnitude may stop growing there.
        unsigned __int128 mag = 0;
        for (char c : digits) {
            mag = mag * 10 + unsigned(c - '0');
            if (mag > (unsigned __int128)UINT64_MAX) return set("invalid number");
        }
        // Zero and positive numbers are stored unsigned, so "-0" becomes a plain 0 and "007"
        // becomes 7.
        if (!negative || mag == 0) {
            out = Value(uint64_t(mag));
            return true;
        }
        // The negative range reaches one further than the positive: -9223372036854775808 fits.
        // Negating in 128 bits keeps that value from overflowing.
        if (mag > (unsigned __int128)INT64_MAX + 1) return set("invalid number");
        out = Value(int64_t(-(__int128)mag));
        return true;
    }
    bool key(Object& o, const std::string& k, size_t) {
        // Compares with all earlier keys of this object, so the cost grows with the square of its
        // member count. The same key in a nested object is no conflict.
        for (const auto& m : o)
            if (m.first == k) return set("duplicate key");
        return true;
    }
    void member(Object& o, std::string&& k, Value&& v) { o.emplace_back(std::move(k), std::move(v)); }
    Value finish(Object&& o) { return Value(std::move(o)); }
    size_t max_string_bytes() const { return SIZE_MAX; }

private:
    std::string_view t_;

    // Returns false so that callers can store the message and fail in one statement.
    bool set(std::string_view text) {
        error = text;
        return false;
    }
    std::string_view text_of(Fault f, size_t pos) const {
        switch (f) {
            case Fault::ValueUnexpected:
                return t_[pos] == 'I' || t_[pos] == 'N' ? "invalid number" : "Expecting value";
            case Fault::NumberMalformed:
            case Fault::NumberFloat: return "invalid number";
            case Fault::StringEof:
            case Fault::EscapeEof: return "Unterminated string";
            case Fault::EscapeBad: return "Invalid \\escape";
            case Fault::HexTruncated:
            case Fault::HexBad: return "Invalid \\uXXXX escape";
            case Fault::ArrayEof:
            case Fault::ArraySep:
            case Fault::ObjectEof:
            case Fault::ObjectSep: return "Expecting ',' delimiter";
            case Fault::KeyEof:
            case Fault::Key:
            case Fault::KeyNotString: return "Expecting property name enclosed in double quotes";
            case Fault::ColonEof:
            case Fault::Colon: return "Expecting ':' delimiter";
            case Fault::Trailing: return "Extra data";
            default: return "Expecting value";
        }
    }
};

}  // namespace

std::expected<Value, std::string> parse_strict_json(std::string_view body) {
    using Fail = std::unexpected<std::string>;
    // Checked before the reader starts, so broken UTF-8 anywhere gives this message, whatever the
    // JSON around it.
    if (!kelvarin_core::utf8::valid(body)) return Fail("Expecting value");
    BodySink sink(body);
    Value v;
    if (!reader::read(body, sink, v)) return Fail(std::string(sink.error));
    return v;
}

// Converts by writing the value as text and parsing it again, so the result also meets the core
// parser's rules. What that parser refuses becomes a value error.
DResult<Json> v2j(const Value& value) {
    auto parsed = Json::parse(value.dump());
    if (!parsed) return std::unexpected(value_error());
    return std::move(*parsed);
}

}  // namespace kelvarin_dashboard
