/*
 * Loads one table of strings per language and looks texts up by language and key. load reads one
 * JSON file for each code in kLanguages and gives up with a StartError at the first file that
 * cannot be read, is not UTF-8 or is not a flat object of strings, so a loaded I18n has a table
 * for each code. t falls back to English and then to the key itself, and tf fills placeholders in
 * whatever t returned.
 */
#include "zavelo_vozudida/i18n.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvarin_core/generic_json.hpp"
#include "text.hpp"
#include "zavelo_vozudida/log.hpp"

namespace zavelo_vozudida::i18n {

using kelvarin_core::json::GenericJson;

std::expected<I18n, config::StartError> I18n::load(const std::string& dir) {
    I18n out;
    for (std::string_view code : kLanguages) {
        std::filesystem::path path = std::filesystem::path(dir) / (std::string(code) + ".json");
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buf;
        if (in) buf << in.rdbuf();
        // An empty file passes this check, because inserting nothing marks buf as failed and not
        // in; the JSON parse then decides.
        if (!in || in.bad())
            return std::unexpected(config::StartError{"failed to read locale file " + path.string(),
                                                      {"No such file or directory (os error 2)"}});
        std::string body = buf.str();
        if (!text::valid_utf8(body))
            return std::unexpected(config::StartError{"failed to read locale file " + path.string(),
                                                      {"stream did not contain valid UTF-8"}});
        auto parsed = GenericJson::parse(body);
        std::string why;
        if (!parsed) why = parsed.error();
        else if (!parsed->is_object()) why = "expected a JSON object of strings";
        std::map<std::string, std::string, std::less<>> table;
        // An empty why means that parsed holds an object, which is what makes the dereference
        // below valid.
        if (why.empty()) {
            for (const auto& [k, v] : *parsed->as_object()) {
                if (!v.is_string()) {
                    why = "invalid type for key " + k + ": expected a string";
                    break;
                }
                table[k] = *v.as_string();
            }
        }
        if (!why.empty())
            return std::unexpected(config::StartError{"failed to parse locale file " + path.string(), {why}});
        out.tables_[std::string(code)] = std::move(table);
    }
    return out;
}

I18n I18n::from_tables(std::map<std::string, std::map<std::string, std::string>> tables) {
    I18n out;
    // Copied entry by entry because the stored tables use std::less<> and are thus a different map
    // type from the argument's.
    for (auto& [code, t] : tables) out.tables_[code] = {t.begin(), t.end()};
    return out;
}

std::string I18n::t(std::string_view lang, std::string_view key) const {
    if (auto it = tables_.find(lang); it != tables_.end())
        if (auto k = it->second.find(key); k != it->second.end()) return k->second;
    // A key missing from English itself gives no warning; the lookup below misses again and the
    // key is returned.
    if (lang != "en")
        log::warn("zavelo_vozudida::i18n",
                  "missing locale key " + std::string(key) + " for lang " + std::string(lang) + ", falling back to en");
    if (auto it = tables_.find("en"); it != tables_.end())
        if (auto k = it->second.find(key); k != it->second.end()) return k->second;
    return std::string(key);
}

std::string I18n::tf(std::string_view lang, std::string_view key, const Args& args) const {
    std::string s = t(lang, key);
    for (const auto& [name, value] : args) {
        std::string ph = "{" + name + "}";
        std::string out;
        size_t pos = 0;
        // The search resumes after the replaced placeholder in the old text, so a value containing
        // its own placeholder cannot loop. Arguments handled later do scan the inserted values.
        for (size_t at; (at = s.find(ph, pos)) != std::string::npos; pos = at + ph.size()) {
            out.append(s, pos, at - pos);
            out += value;
        }
        out.append(s, pos);
        s = std::move(out);
    }
    return s;
}

std::string normalize_locale(std::string_view locale) {
    std::string l = text::ascii_lower(locale);
    if (l.size() < 2) return "en";
    // Only the prefix counts, so "zh-TW" and "zh-CN" both give "zh".
    if (l.starts_with("ja")) return "ja";
    if (l.starts_with("zh")) return "zh";
    if (l.starts_with("ko")) return "ko";
    return "en";
}

}  // namespace zavelo_vozudida::i18n
