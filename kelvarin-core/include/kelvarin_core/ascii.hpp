#pragma once
// ASCII text helpers for protocol and configuration text: the six C whitespace bytes and
// A-Z case. Bytes outside ASCII pass through untouched.
#include <string>
#include <string_view>

namespace kelvarin_core::ascii {

// Space, tab, newline, carriage return, form feed and vertical tab.
bool is_space(char c);
// The text without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view s);
// A-Z lowered; every other byte kept.
std::string lower(std::string_view s);

}  // namespace kelvarin_core::ascii
