#include "kelvarin_bridge_tools/text.hpp"

#include "kelvarin_core/hex.hpp"

namespace kelvarin_bridge_tools::text {

std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max, bool allow_plus) {
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint64_t> parse_hex(std::string_view s, bool allow_plus) {
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        const int d = kelvarin_core::hex::digit_value(c);
        if (d < 0 || v > (UINT64_MAX >> 4)) return std::nullopt;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace kelvarin_bridge_tools::text
