#include "kelvarin_core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kelvarin_core::utf8 {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence at `i`, or 0 with `bad` set to the number of bytes that form
// the longest valid-looking prefix (at least 1), which is what one replacement stands for.
size_t sequence_at(std::string_view text, size_t i, size_t& bad) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    uint8_t c = p[i];
    bad = 1;
    if (c < 0x80) return 1;
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // no overlong forms
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= n) return 0;
        uint8_t b = p[i + k];
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
        if (!ok) return 0;
        bad = k + 1;
    }
    return len;
}

bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Byte length of the character (or invalid byte run) at `i`.
size_t char_at(std::string_view text, size_t i) {
    size_t bad = 0;
    size_t len = sequence_at(text, i, bad);
    return len == 0 ? bad : len;
}

}  // namespace

size_t space_at(std::string_view text, size_t i) {
    if (i >= text.size()) return 0;
    size_t bad = 0;
    size_t len = sequence_at(text, i, bad);
    if (len == 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + i;
    uint32_t cp = len == 1 ? p[0]
                  : len == 2 ? uint32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F)
                  : len == 3 ? uint32_t(p[0] & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F)
                             : uint32_t(p[0] & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 |
                                   uint32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return is_space(cp) ? len : 0;
}

bool valid(std::string_view text) {
    size_t i = 0, bad = 0;
    while (i < text.size()) {
        // Runs of ASCII, eight bytes at a time: most texts checked here are JSON bodies.
        while (i + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= text.size()) break;
        size_t len = sequence_at(text, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0, bad = 0;
    while (i < text.size()) {
        size_t len = sequence_at(text, i, bad);
        if (len == 0) {
            out.append(REPLACEMENT);
            i += bad;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim_space(std::string_view text) {
    auto parts = split_space(text);
    if (parts.empty()) return text.substr(text.size());
    const char* begin = parts.front().data();
    const char* end = parts.back().data() + parts.back().size();
    return text.substr(size_t(begin - text.data()), size_t(end - begin));
}

std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size()) {
            size_t s = space_at(text, i);
            if (s == 0) break;
            i += s;
        }
        if (i >= text.size()) break;
        size_t start = i;
        while (i < text.size() && space_at(text, i) == 0) i += char_at(text, i);
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace kelvarin_core::utf8
