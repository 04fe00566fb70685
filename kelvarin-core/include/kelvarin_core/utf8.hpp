#pragma once
// UTF-8 checks of texts that come from outside.
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_core::utf8 {

// RFC 3629: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view text);
// The text with every maximal invalid byte sequence replaced by U+FFFD.
std::string lossy(std::string_view text);
// Trimming and splitting at characters of the Unicode White_Space property; bytes that are
// not valid UTF-8 count as text, never as space.
std::string_view trim_space(std::string_view text);
std::vector<std::string_view> split_space(std::string_view text);
// Byte length of the white-space character that starts at byte `i`, or 0 when none does.
size_t space_at(std::string_view text, size_t i);

}  // namespace kelvarin_core::utf8
