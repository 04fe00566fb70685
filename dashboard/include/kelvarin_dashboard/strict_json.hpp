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

std::expected<Value, std::string> parse_strict_json(std::string_view body);
// A generic value as a chain value; "ValueError" when the chain parser refuses its text.
DResult<Json> v2j(const Value& value);

}  // namespace kelvarin_dashboard
