/*
 * Builds the bot's settings from environment variables laid over built-in defaults.
 * Config::from_env tests the token first and returns an error when it is absent, badly encoded or
 * blank; otherwise it starts from Config::defaults and overwrites fields one at a time. Every
 * lookup but the token's goes through raw(), and a bad optional value never stops startup. The
 * parse functions take the whole text or nothing, so their callers trim it first.
 */
#include "zavelo_vozudida/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text.hpp"

namespace zavelo_vozudida::config {
namespace {

// Built on the first call and shared by reference afterwards; Config::defaults and env_list copy
// from it, so no caller can change the list for another.
const std::vector<std::string>& default_staff_roles() {
    static const std::vector<std::string> v{"Founder", "Administrator", "Moderator", "Core Developer"};
    return v;
}

// The network's own sites, the chat service's two web domains, and the public code, docs,
// package and Solana sites the community links to every day.
const std::vector<std::string>& default_trusted_domains() {
    static const std::vector<std::string> v{"zavelo.network", "zavelo-devnet.net", "discord.com", "discordapp.com",
                                            "github.com", "docs.rs", "crates.io", "solana.com"};
    return v;
}

constexpr std::string_view kDefaultDashboard = "https://dashboard.zavelo-devnet.net";
constexpr std::string_view kDefaultExplorer = "https://explorer.zavelo-devnet.net";

// The raw value, or nullopt when unset or not valid UTF-8.
std::optional<std::string> raw(std::string_view name) {
    // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    // Badly encoded text counts as unset, so callers fall back just as if the variable were
    // absent. A variable set to nothing still yields an empty string.
    if (!text::valid_utf8(s)) return std::nullopt;
    return s;
}

// Removes every trailing slash, so "base//" becomes "base" and a path starting with '/' can be
// appended without doubling it. Text made only of slashes ends up empty.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// Accepts an optional sign and decimal digits, with nothing before or after. "+5" gives 5 and "-5"
// gives -5, while " 5", "5x" and 9223372036854775808 (one past the maximum) give nullopt.
std::optional<int64_t> parse_i64(std::string_view t) {
    // from_chars does not accept a leading '+', so it is removed here. The second sign test is
    // needed because "+-5" would otherwise shrink to "-5" and parse.
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.starts_with('-') || t.starts_with('+')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// Same rules as parse_i64 but with no minus sign: the digit loop turns away "-1" and also "++1",
// so no separate second sign test is needed. Values above 18446744073709551615 give nullopt.
std::optional<uint64_t> parse_u64(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// The fallback applies only when raw() has no value; a variable set to an empty string overrides
// the default with empty text.
std::string env_or(std::string_view name, std::string_view fallback) {
    auto v = raw(name);
    return v ? *v : std::string(fallback);
}

// Anything outside the four accepted words, including an unset variable, means false, so a switch
// read this way is off unless someone turns it on.
bool env_bool(std::string_view name) {
    auto v = raw(name);
    if (!v) return false;
    std::string s = text::ascii_lower(text::trim(*v));
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

// A set variable replaces the defaults completely. Empty items are dropped, so "a,,b," gives a and
// b, and a value holding only commas gives an empty list, not the defaults.
std::vector<std::string> env_list(std::string_view name, const std::vector<std::string>& defaults) {
    auto v = raw(name);
    if (!v) return defaults;
    std::vector<std::string> out;
    size_t pos = 0;
    // The bound includes size() so the text after the last comma is visited too. For "a," the
    // second pass starts at 2, takes an empty item, then moves pos to 3 and ends the loop.
    while (pos <= v->size()) {
        size_t comma = v->find(',', pos);
        if (comma == std::string::npos) comma = v->size();
        std::string item = text::trim(std::string_view(*v).substr(pos, comma - pos));
        if (!item.empty()) out.push_back(std::move(item));
        pos = comma + 1;
    }
    return out;
}

int64_t env_parse(std::string_view name, int64_t fallback) {
    auto v = raw(name);
    if (!v) return fallback;
    return parse_i64(text::trim(*v)).value_or(fallback);
}

// Checks the spelling by hand before converting, because from_chars alone would also take "inf"
// and "nan". Any mismatch returns the fallback.
double env_parse(std::string_view name, double fallback) {
    auto v = raw(name);
    if (!v) return fallback;
    std::string t = text::trim(*v);
    // Decimal only: optional sign, digits, optional fraction and exponent (no hex, inf or nan).
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "-" do not.
    if (digits == 0) return fallback;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return fallback;
    }
    if (i != t.size()) return fallback;
    std::string_view body = t;
    if (body.starts_with('+')) body.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (p != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return fallback;
    // from_chars leaves d untouched when the value is out of range, so strtod supplies the limit:
    // infinity for "1e999", zero for "1e-999". body is a tail of t, so it still ends in the NUL
    // that strtod needs.
    if (ec == std::errc::result_out_of_range) d = std::strtod(body.data(), nullptr);
    return d;
}

// Fields not assigned here keep the values Config's own initialisers give them.
Config Config::defaults(std::string token) {
    Config c;
    c.discord_token = std::move(token);
    c.database_path = "data/vozudida.sqlite3";
    c.locales_dir = "locales";
    c.dashboard_api_base = "http://127.0.0.1:8781";
    c.explorer_api_base = "http://127.0.0.1:8782";
    c.evm_rpc_url = "http://127.0.0.1:18745";
    c.public_dashboard_url = std::string(kDefaultDashboard);
    c.public_explorer_url = std::string(kDefaultExplorer);
    c.openai_model = "gpt-5-nano";
    c.staff_role_names = default_staff_roles();
    c.trusted_domains = default_trusted_domains();
    c.discord_api_base = "https://discord.com/api/v10";
    c.openai_api_base = "https://api.openai.com";
    return c;
}

std::expected<Config, StartError> Config::from_env() {
    // The token is read and tested before anything else.
    const char* tok = std::getenv("DISCORD_TOKEN");
    // getenv is called directly because raw() folds absent and badly encoded into one nullopt,
    // while the two cases report different details here.
    if (tok == nullptr) return std::unexpected(StartError{std::string(kTokenMissing), {"environment variable not found"}});
    std::string token(tok);
    if (!text::valid_utf8(token))
        return std::unexpected(StartError{std::string(kTokenMissing), {"environment variable was not valid unicode"}});
    if (text::trim(token).empty()) return std::unexpected(StartError{std::string(kTokenEmpty), {}});

    // Must come before the lookups below, since they pass the current field as the fallback.
    Config c = defaults(token);
    if (auto key = raw("OPENAI_API_KEY")) {
        std::string k = text::trim(*key);
        if (!k.empty()) c.openai_api_key = k;
    }
    if (auto g = raw("GUILD_ID")) {
        // The chat server never issues id 0; such a value leaves the bot unscoped.
        if (auto id = parse_u64(text::trim(*g)); id && *id != 0) c.guild_id = *id;
    }
    c.database_path = env_or("DATABASE_PATH", c.database_path);
    c.locales_dir = env_or("LOCALES_DIR", c.locales_dir);
    c.dashboard_api_base = strip_trailing_slashes(env_or("DASHBOARD_API_BASE", c.dashboard_api_base));
    c.explorer_api_base = strip_trailing_slashes(env_or("EXPLORER_API_BASE", c.explorer_api_base));
    c.evm_rpc_url = env_or("EVM_RPC_URL", c.evm_rpc_url);
    c.monitor_evm_enabled = env_bool("MONITOR_EVM_ENABLED");
    // Unset keeps the field's initial value, but a value that fails to parse, such as "-5" or
    // "abc", becomes 60.
    if (auto v = raw("MONITOR_INTERVAL_SECS")) c.monitor_interval_secs = parse_u64(text::trim(*v)).value_or(60);
    // The field's type selects the env_parse overload: an int64_t fallback refuses "1.5", a double
    // one accepts it.
    c.monitor_alert_cooldown_secs = env_parse("MONITOR_ALERT_COOLDOWN_SECS", c.monitor_alert_cooldown_secs);
    c.public_dashboard_url = env_or("PUBLIC_DASHBOARD_URL", c.public_dashboard_url);
    c.public_explorer_url = env_or("PUBLIC_EXPLORER_URL", c.public_explorer_url);
    c.openai_model = env_or("OPENAI_MODEL", c.openai_model);
    c.ai_monthly_cap_usd = env_parse("AI_MONTHLY_CAP_USD", c.ai_monthly_cap_usd);
    c.ai_input_price_per_m = env_parse("AI_INPUT_PRICE_PER_M", c.ai_input_price_per_m);
    c.ai_output_price_per_m = env_parse("AI_OUTPUT_PRICE_PER_M", c.ai_output_price_per_m);
    c.ai_rate_per_min = env_parse("AI_RATE_PER_MIN", c.ai_rate_per_min);
    c.ai_rate_per_day = env_parse("AI_RATE_PER_DAY", c.ai_rate_per_day);
    c.staff_role_names = env_list("STAFF_ROLE_NAMES", default_staff_roles());
    c.trusted_domains = env_list("TRUSTED_DOMAINS", default_trusted_domains());
    c.captcha_risk_threshold = env_parse("CAPTCHA_RISK_THRESHOLD", c.captcha_risk_threshold);
    c.verify_cooldown_secs = env_parse("VERIFY_COOLDOWN_SECS", c.verify_cooldown_secs);
    c.verify_challenge_ttl_secs = env_parse("VERIFY_CHALLENGE_TTL_SECS", c.verify_challenge_ttl_secs);
    c.timeout_stage2_minutes = env_parse("TIMEOUT_STAGE2_MINUTES", c.timeout_stage2_minutes);
    c.timeout_stage3_minutes = env_parse("TIMEOUT_STAGE3_MINUTES", c.timeout_stage3_minutes);
    c.gm_user_cooldown_secs = env_parse("GM_USER_COOLDOWN_SECS", c.gm_user_cooldown_secs);
    c.gm_channel_cooldown_secs = env_parse("GM_CHANNEL_COOLDOWN_SECS", c.gm_channel_cooldown_secs);
    c.gm_ranking_enabled = env_bool("GM_RANKING_ENABLED");
    c.discord_api_base = strip_trailing_slashes(env_or("DISCORD_API_BASE", c.discord_api_base));
    c.openai_api_base = strip_trailing_slashes(env_or("OPENAI_API_BASE", c.openai_api_base));
    return c;
}

}  // namespace zavelo_vozudida::config
