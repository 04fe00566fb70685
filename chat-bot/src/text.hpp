#pragma once
// Unicode text helpers of the bot (case mappings, properties, trimming) over ICU, and the two
// digests it uses on texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zavelo_vozudida::text {

bool valid_utf8(std::string_view s);
// Code points of a UTF-8 text (invalid bytes become U+FFFD).
std::vector<char32_t> decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);
// Unicode Alphabetic or Numeric (the general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Unicode White_Space removed at both ends.
std::string trim(std::string_view s);
std::string trim_end(std::string_view s);
std::string ascii_lower(std::string_view s);
// Full Unicode lower case of the whole text (context rules such as final sigma apply).
std::string lower(std::string_view s);
// Full Unicode lower case of one character, without context.
std::string lower_char(char32_t c);
std::string upper(std::string_view s);

size_t char_count(std::string_view s);
// The first `n` characters (code points) of the text.
std::string first_chars(std::string_view s, size_t n);

// SipHash-1-3 with a zero key over the bytes followed by 0xFF.
uint64_t siphash13_str(std::string_view s);
std::string sha256_hex(std::string_view s);

}  // namespace zavelo_vozudida::text
