/*
 * Turns the words after a command into a map from option name to text, and turns single values
 * into checked numbers. Parsing the words cannot fail; a bad number is reported only when a
 * command asks for it.
 */
#include "zavelo_ai_app/options.hpp"

#include <limits>

#include "kelvarin_core/number_text.hpp"

namespace zavelo_ai_app {

namespace {
namespace nt = kelvarin_core::number_text;

Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    auto v = nt::parse_unsigned(text, max);
    if (!v) return fail(std::string(v.error()));
    return *v;
}
}  // namespace

OptionMap parse_args(const std::vector<std::string>& tail) {
    OptionMap map;
    size_t i = 0;
    while (i < tail.size()) {
        const std::string& word = tail[i];
        // The next word is taken as the value even if it starts with --, and a final --name
        // without a value is skipped. A repeated name keeps its last value.
        if (word.size() >= 2 && word.starts_with("--") && i + 1 < tail.size()) {
            map[word.substr(2)] = tail[i + 1];
            i += 2;
        } else {
            i += 1;
        }
    }
    return map;
}

std::string get(const OptionMap& map, std::string_view name, std::string_view fallback) {
    auto it = map.find(std::string(name));
    return it == map.end() ? std::string(fallback) : it->second;
}

Result<uint64_t> parse_u64(std::string_view text) { return parse_unsigned(text, std::numeric_limits<uint64_t>::max()); }

Result<uint16_t> parse_u16(std::string_view text) {
    auto v = parse_unsigned(text, std::numeric_limits<uint16_t>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<uint16_t>(*v);
}

Result<double> parse_f64(std::string_view text) {
    auto v = nt::parse_float(text);
    if (!v) return fail(std::string(v.error()));
    return *v;
}

}  // namespace zavelo_ai_app
