#include "lexer.hpp"

#include <cstdint>

#include "utf8_chars.hpp"

namespace tavro_compiler {
namespace {

bool is_white(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool ident_start(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ident_char(char32_t c) { return ident_start(c) || digit(c); }

constexpr std::string_view TWO_CHAR_OPS[] = {"!=", "&&", "->", "<=", "==", ">=", "||"};
constexpr std::string_view ONE_CHAR_OPS = "!%()*+,-./:;<=>{}";

}  // namespace

size_t char_length(std::string_view source) { return decode_chars(source).size(); }

CResult<std::vector<Token>> tokenize(std::string_view source) {
    if (source.size() > MAX_SOURCE_BYTES) return fail(std::string(E_SOURCE_TOO_LARGE));
    const auto chars = decode_chars(source);
    const size_t n = chars.size();
    auto text_of = [&](size_t from, size_t to) {
        size_t b = chars[from].byte;
        size_t e = to < n ? chars[to].byte : source.size();
        return std::string(source.substr(b, e - b));
    };
    std::vector<Token> tokens;
    size_t p = 0;
    while (p < n) {
        char32_t c = chars[p].cp;
        char32_t next = p + 1 < n ? chars[p + 1].cp : 0;
        size_t start = p;
        if (c == '/' && next == '*') {
            // The closing "*" must stand at least two characters after the opening "/".
            size_t q = p + 2;
            while (q + 1 < n && !(chars[q].cp == '*' && chars[q + 1].cp == '/')) ++q;
            if (q + 1 >= n) return fail(std::string(E_UNTERMINATED_COMMENT) + std::to_string(start));
            p = q + 2;
            continue;
        }
        if (is_white(c)) {
            while (p < n && is_white(chars[p].cp)) ++p;
            continue;
        }
        if (c == '"') {
            size_t q = p + 1;
            while (q < n && chars[q].cp != '"' && chars[q].cp != '\n') ++q;
            if (q >= n || chars[q].cp == '\n') return fail(std::string(E_INVALID_TOKEN) + std::to_string(start));
            p = q + 1;
        } else if (c == '/' && next == '/') {
            while (p < n && chars[p].cp != '\n') ++p;
            continue;
        } else if (ident_start(c)) {
            while (p < n && ident_char(chars[p].cp)) ++p;
        } else if (digit(c)) {
            while (p < n && digit(chars[p].cp)) ++p;
        } else {
            bool two = false;
            if (p + 1 < n && c < 0x80 && next < 0x80) {
                const char pair[2] = {static_cast<char>(c), static_cast<char>(next)};
                for (auto op : TWO_CHAR_OPS)
                    if (op == std::string_view(pair, 2)) two = true;
            }
            if (two) {
                p += 2;
            } else if (c < 0x80 && ONE_CHAR_OPS.find(static_cast<char>(c)) != std::string_view::npos) {
                p += 1;
            } else {
                return fail(std::string(E_INVALID_TOKEN) + std::to_string(start));
            }
        }
        tokens.push_back(Token{text_of(start, p), start});
        if (tokens.size() > MAX_TOKENS) return fail(std::string(E_TOKEN_BUDGET));
    }
    return tokens;
}

}  // namespace tavro_compiler
