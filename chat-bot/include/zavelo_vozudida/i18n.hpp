#pragma once
// The four locale tables ("en", "ja", "zh", "ko"), loaded once from LOCALES_DIR/<code>.json.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavelo_vozudida/config.hpp"

namespace zavelo_vozudida::i18n {

// The bot's languages, always in this order.
inline constexpr std::string_view kLanguages[] = {"en", "ja", "zh", "ko"};

using Args = std::vector<std::pair<std::string, std::string>>;

class I18n {
public:
    static std::expected<I18n, config::StartError> load(const std::string& dir);
    // A table built in memory (tests).
    static I18n from_tables(std::map<std::string, std::map<std::string, std::string>> tables);

    // The text of `key` in `lang`, else in English (with a warning), else the key itself.
    std::string t(std::string_view lang, std::string_view key) const;
    // `t` with every {name} of each pair replaced by its value, pair by pair in order.
    std::string tf(std::string_view lang, std::string_view key, const Args& args) const;

private:
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> tables_;
};

// One of "en", "ja", "zh", "ko" for a chat client's locale code (or any text).
std::string normalize_locale(std::string_view locale);

}  // namespace zavelo_vozudida::i18n
