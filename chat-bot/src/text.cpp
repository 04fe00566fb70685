/*
 * Gives the bot text operations that count in code points instead of bytes, plus a fast hash and a
 * SHA-256 digest. Most helpers pass through ICU's UTF-16 strings or a decoded code point vector
 * and are written back as UTF-8. Bad input is replaced on that path rather than reported, so a
 * caller that must reject it has to ask valid_utf8 first.
 */
#include "text.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "kelvarin_core/ascii.hpp"

namespace zavelo_vozudida::text {
namespace {

icu::UnicodeString to_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        char32_t cp;
        if (c < 0x80) { ++i; continue; }
        // Here n is the number of continuation bytes and cp collects the payload bits. For C3 A9,
        // cp starts at 3 and becomes (3 << 6) | 0x29, which is U+00E9.
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects sequences longer than needed, such as C0 80 for U+0000, as well as surrogates
        // and values above U+10FFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    icu::UnicodeString u = to_icu(s);
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        // ICU stores UTF-16, so a character above U+FFFF takes two units and the index must step
        // over both.
        i += U16_LENGTH(c);
    }
    return out;
}

// Does not check c, which must be a valid code point. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t c) {
    UChar32 u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The text is rebuilt from code points, so invalid bytes inside it come out as U+FFFD. Text made
// only of white space gives an empty string.
std::string trim(std::string_view s) {
    auto cps = decode(s);
    size_t b = 0, e = cps.size();
    while (b < e && is_white_space(cps[b])) ++b;
    while (e > b && is_white_space(cps[e - 1])) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
    return out;
}

std::string trim_end(std::string_view s) {
    auto cps = decode(s);
    size_t e = cps.size();
    while (e > 0 && is_white_space(cps[e - 1])) --e;
    std::string out;
    for (size_t i = 0; i < e; ++i) append_utf8(out, cps[i]);
    return out;
}

std::string ascii_lower(std::string_view s) { return kelvarin_core::ascii::lower(s); }

// The root locale keeps the result independent of the machine's settings; under Turkish rules "I"
// would not become "i".
std::string lower(std::string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }

// Returns a string because one character can grow: U+0130 becomes "i" followed by a combining dot.
std::string lower_char(char32_t c) {
    icu::UnicodeString u(static_cast<UChar32>(c));
    return from_icu(u.toLower(icu::Locale::getRoot()));
}

std::string upper(std::string_view s) { return from_icu(to_icu(s).toUpper(icu::Locale::getRoot())); }

size_t char_count(std::string_view s) { return decode(s).size(); }

// Never cuts through a UTF-8 sequence, though it can separate a letter from a combining mark that
// follows it.
std::string first_chars(std::string_view s, size_t n) {
    auto cps = decode(s);
    std::string out;
    for (size_t i = 0; i < cps.size() && i < n; ++i) append_utf8(out, cps[i]);
    return out;
}

namespace {

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

uint64_t siphash13_str(std::string_view s) {
    std::string data(s);
    data.push_back(static_cast<char>(0xFF));
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
             v3 = 0x7465646279746573ULL;
    // full is the length rounded down to a multiple of 8. Ten characters of ASCII plus the end
    // byte make 11, so one whole word is mixed and 3 bytes are left for the tail.
    size_t len = data.size(), full = len & ~size_t{7};
    auto load = [&](size_t at, size_t n) {
        uint64_t m = 0;
        // Bytes are placed lowest first by shifting, so the hash is the same on machines of either
        // byte order.
        for (size_t k = 0; k < n; ++k) m |= static_cast<uint64_t>(static_cast<unsigned char>(data[at + k])) << (8 * k);
        return m;
    };
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = load(i, 8);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The tail holds at most 7 bytes, which leaves the top byte free for the length modulo 256.
    // This word is mixed in even when no bytes are left over.
    uint64_t b = (static_cast<uint64_t>(len) << 56) | load(full, len - full);
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xFF;
    // Three closing rounds against one per input word are what the 1-3 in the name refers to.
    for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// The 32 digest bytes become 64 lower-case hex digits, high half of each byte first.
std::string sha256_hex(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

}  // namespace zavelo_vozudida::text
