// Target splitting, percent-decoding and query strings.
#include <string>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_node/utf8.hpp"
#include "kelvarin_ui/httpx.hpp"

namespace kelvarin_ui::httpx {

std::string unquote_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = kelvarin_core::hex::digit_value(text[i + 1]), lo = kelvarin_core::hex::digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string unquote_form_bytes(std::string_view text) {
    std::string t(text);
    for (char& c : t)
        if (c == '+') c = ' ';
    return unquote_bytes(t);
}

std::string unquote(std::string_view text) { return kelvarin_node::utf8::lossy(unquote_bytes(text)); }

std::pair<std::string, std::string> split_target(std::string_view target) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return {unquote(target), std::string()};
    return {unquote(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::expected<QueryMap, std::string> parse_qs(std::string_view query, size_t max_fields) {
    QueryMap out;
    if (query.empty()) return out;
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t amp = query.find('&', start);
        pieces.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    if (pieces.size() > max_fields) return std::unexpected(std::string(kTooManyFields));
    auto plus_to_blank = [](std::string_view s) { return kelvarin_node::utf8::lossy(unquote_form_bytes(s)); };
    for (std::string_view piece : pieces) {
        const size_t eq = piece.find('=');
        std::string name = plus_to_blank(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : plus_to_blank(piece.substr(eq + 1));
        out[std::move(name)].push_back(std::move(value));
    }
    return out;
}

}  // namespace kelvarin_ui::httpx
