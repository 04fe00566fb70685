#pragma once
// All settings of the bot, read once from the environment (after `.env` was merged in).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavelo_vozudida::config {

inline constexpr std::string_view kTokenMissing = "DISCORD_TOKEN is not set; the bot cannot start without it";
inline constexpr std::string_view kTokenEmpty = "DISCORD_TOKEN is empty";

// An error of start-up: its message and the chain of underlying causes, outermost first.
struct StartError {
    std::string message;
    std::vector<std::string> causes;
};

struct Config {
    std::string discord_token;
    std::optional<std::string> openai_api_key;
    std::optional<uint64_t> guild_id;
    std::string database_path;
    std::string locales_dir;
    std::string dashboard_api_base;
    std::string explorer_api_base;
    std::string evm_rpc_url;
    bool monitor_evm_enabled = false;
    uint64_t monitor_interval_secs = 60;
    int64_t monitor_alert_cooldown_secs = 1800;
    std::string public_dashboard_url;
    std::string public_explorer_url;
    std::string openai_model;
    double ai_monthly_cap_usd = 5.0;
    double ai_input_price_per_m = 0.05;
    double ai_output_price_per_m = 0.4;
    int64_t ai_rate_per_min = 3;
    int64_t ai_rate_per_day = 20;
    std::vector<std::string> staff_role_names;
    std::vector<std::string> trusted_domains;
    int64_t captcha_risk_threshold = 40;
    int64_t verify_cooldown_secs = 3600;
    int64_t verify_challenge_ttl_secs = 300;
    int64_t timeout_stage2_minutes = 10;
    int64_t timeout_stage3_minutes = 60;
    int64_t gm_user_cooldown_secs = 600;
    int64_t gm_channel_cooldown_secs = 10;
    bool gm_ranking_enabled = false;
    // Where the chat server's REST API and the chat-completions API live; both are the public
    // services by default and are settings only so that a deployment (or a test) can use a
    // compatible stand-in.
    std::string discord_api_base;
    std::string openai_api_base;

    static std::expected<Config, StartError> from_env();
    // Defaults for everything, with the given token; for tests and tools.
    static Config defaults(std::string token = "token");
};

// Text setting: the value as set, untrimmed; unset (or not UTF-8) gives the default.
std::string env_or(std::string_view name, std::string_view fallback);
// True for "1", "on", "yes", "true" (trimmed, ASCII case ignored); false otherwise or unset.
bool env_bool(std::string_view name);
// Comma-separated list, items trimmed, empty items dropped; unset gives the defaults.
std::vector<std::string> env_list(std::string_view name, const std::vector<std::string>& defaults);
int64_t env_parse(std::string_view name, int64_t fallback);
double env_parse(std::string_view name, double fallback);

// Reading helpers shared with the other modules: a whole-text signed or unsigned decimal
// (optional "+", and "-" for the signed form), nothing else around the digits.
std::optional<int64_t> parse_i64(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace zavelo_vozudida::config
