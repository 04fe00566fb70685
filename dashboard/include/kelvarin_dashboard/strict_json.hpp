#pragma once
// The POST body reader: integers only, no duplicate keys, short fixed failure texts; and the
// conversion of its values into chain values.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard {

inline constexpr size_t kMaxStrictDepth = 256;

class StrictParser {
public:
    explicit StrictParser(std::string_view text) : text_(text) {}
    std::expected<Value, std::string> parse_value(size_t depth);
    std::expected<std::string, std::string> parse_string();
    std::expected<uint32_t, std::string> parse_hex4();
    std::expected<Value, std::string> parse_lit(std::string_view literal, Value value);
    void skip_ws();
    bool at_end() const { return pos_ >= text_.size(); }

private:
    std::expected<Value, std::string> parse_number();
    std::string_view text_;
    size_t pos_ = 0;
};

std::expected<Value, std::string> parse_strict_json(std::string_view body);
// A generic value as a chain value; "ValueError" when the chain parser refuses its text.
DResult<Json> v2j(const Value& value);

}  // namespace kelvarin_dashboard
