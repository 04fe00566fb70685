#pragma once
// The bridge programs' indented JSON output: two spaces a level, members in insertion order,
// non-ASCII text written as UTF-8, control characters escaped.
#include <string>

#include "kelvarin_core/generic_json.hpp"

namespace kelvarin_bridge_tools::pretty {

void write_pretty(std::string& out, const kelvarin_core::json::GenericJson& value, size_t depth = 0);
std::string pretty(const kelvarin_core::json::GenericJson& value);

}  // namespace kelvarin_bridge_tools::pretty
