#pragma once
// Small text readers shared by the bridge's protocol code: ASCII trimming and case, and strict
// decimal and hexadecimal numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_bridge_tools::text {

bool is_ascii_space(char c);
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
// Digits only (one leading "+" when allowed), no larger than `max`.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max, bool allow_plus);
// Hex digits of either case (one leading "+" when allowed), within 64 bits.
std::optional<uint64_t> parse_hex(std::string_view s, bool allow_plus);

}  // namespace kelvarin_bridge_tools::text
