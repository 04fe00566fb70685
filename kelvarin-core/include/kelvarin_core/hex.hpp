#pragma once
// Hexadecimal texts: written in lower case, read in either case.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_core::hex {

// The value of one hex digit of either case, or -1 when the character is not one.
constexpr int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// nullopt on odd length or a non-hex character.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace kelvarin_core::hex
