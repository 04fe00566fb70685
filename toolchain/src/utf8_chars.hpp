#pragma once
// The compiler's lenient UTF-8 reading, shared by the lexer and the JSON reader: every invalid
// byte becomes one U+FFFD character, so positions stay defined for any input.
#include <cstddef>
#include <string_view>
#include <vector>

namespace tavro_compiler {

struct Char {
    char32_t cp;
    size_t byte;  // start in the source
    size_t len;   // bytes
};

std::vector<Char> decode_chars(std::string_view s);

}  // namespace tavro_compiler
