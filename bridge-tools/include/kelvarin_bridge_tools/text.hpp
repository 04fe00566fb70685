#pragma once
// Small text readers shared by the bridge's protocol code: ASCII trimming and case, and strict
// decimal and hexadecimal numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/ascii.hpp"

namespace kelvarin_bridge_tools::text {

inline bool is_ascii_space(char c) { return kelvarin_core::ascii::is_space(c); }
using kelvarin_core::ascii::trim;
inline std::string ascii_lower(std::string_view s) { return kelvarin_core::ascii::lower(s); }
// Digits only (one leading "+" when allowed), no larger than `max`.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max, bool allow_plus);
// Hex digits of either case (one leading "+" when allowed), within 64 bits.
std::optional<uint64_t> parse_hex(std::string_view s, bool allow_plus);

}  // namespace kelvarin_bridge_tools::text
