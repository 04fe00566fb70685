#pragma once
// The generic JSON value: numbers as u64, i64 or double, objects in insertion order.
// It is the bridge between JSON text and `Json`, and the document type of code that
// must keep member order (the contract VM, service answers).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::json {

class GenericJson {
public:
    using Array = std::vector<GenericJson>;
    using Members = std::vector<std::pair<std::string, GenericJson>>;
    using Variant = std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Members>;

    GenericJson() : v_(nullptr) {}
    GenericJson(std::nullptr_t) : v_(nullptr) {}
    GenericJson(bool b) : v_(b) {}
    GenericJson(uint64_t u) : v_(u) {}
    GenericJson(int64_t i) : v_(i) {}
    GenericJson(int i) : v_(static_cast<int64_t>(i)) {}
    GenericJson(double d) : v_(d) {}
    GenericJson(std::string s) : v_(std::move(s)) {}
    GenericJson(const char* s) : v_(std::string(s)) {}
    GenericJson(Array a) : v_(std::move(a)) {}
    GenericJson(Members m) : v_(std::move(m)) {}

    static GenericJson object() { return GenericJson(Members{}); }

    // RFC 8259 reader: at most 127 levels of nesting, last duplicate key wins (keeping the
    // first position), integers as u64/i64 when they fit, everything else (and -0) as double.
    // Errors are "<description> at line L column C".
    static std::expected<GenericJson, std::string> parse(std::string_view text);
    // The same reader, but every member of an object is kept in text order, repeated keys
    // included, for callers whose record readers must refuse a repeated member.
    static std::expected<GenericJson, std::string> parse_keeping_duplicates(std::string_view text);

    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_object() const { return std::holds_alternative<Members>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    // A non-negative integer that fits 64 bits (held as u64, or as a non-negative i64).
    std::optional<uint64_t> as_u64() const;
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    Array* as_array_mut() { return std::get_if<Array>(&v_); }
    const Members* as_object() const { return std::get_if<Members>(&v_); }
    Members* as_object_mut() { return std::get_if<Members>(&v_); }

    const GenericJson* get(std::string_view key) const;
    GenericJson* get_mut(std::string_view key);
    // Inserts or replaces a member; a replaced member keeps its position.
    void insert(std::string key, GenericJson value);

    // Compact text: no white space, members in insertion order, non-ASCII text kept as UTF-8.
    std::string dump() const;
    void write(std::string& out) const;
    // Indented text: two spaces a level from `depth`, "key": value members in insertion order,
    // empty arrays and objects as [] and {}, scalars as in dump().
    std::string dump_pretty() const;
    void write_pretty(std::string& out, size_t depth = 0) const;

    bool operator==(const GenericJson& o) const { return v_ == o.v_; }

private:
    Variant v_;
};

// Shortest digits that read back as the same double: plain with ".0" for integral values below
// 1e21, an exponent ("1e21", "1.5e-7") from 1e21 up and below 1e-6.
std::string format_double(double d);

}  // namespace kelvarin_core::json
