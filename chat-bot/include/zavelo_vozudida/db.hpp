#pragma once
// The bot's SQLite store: one connection behind one mutex. Apart from opening, creating a
// challenge and creating a draft, every operation swallows database errors and gives a neutral
// default, so a failing store never stops a handler.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavelo_vozudida/config.hpp"

struct sqlite3;

namespace zavelo_vozudida::db {

int64_t now_ts();

struct Challenge {
    int64_t id = 0;
    uint64_t user_id = 0;
    std::string kind;
    std::string answer_hash;
    int64_t attempts = 0;
    int64_t max_attempts = 0;
    int64_t expires_at = 0;
};

struct Draft {
    int64_t id = 0;
    uint64_t author_id = 0;
    uint64_t target_channel_id = 0;
    std::string source_lang;
    std::string texts_json;
    std::string status;
};

class Db {
public:
    static std::expected<Db, config::StartError> open(const std::string& path);
    Db(Db&& o) noexcept;
    Db& operator=(Db&&) = delete;
    ~Db();

    void upsert_user(uint64_t user_id, uint64_t guild_id);
    void set_verified(uint64_t user_id, bool verified);
    void set_user_lang(uint64_t user_id, std::string_view lang);
    bool is_verified(uint64_t user_id);
    std::optional<std::string> user_lang(uint64_t user_id);
    int64_t verified_count();

    std::expected<int64_t, std::string> create_challenge(uint64_t user_id, std::string_view kind,
                                                         std::string_view answer_hash, int64_t max_attempts,
                                                         int64_t ttl_secs);
    std::optional<Challenge> get_challenge(int64_t id);
    int64_t bump_challenge_attempts(int64_t id);
    void delete_challenge(int64_t id);
    void record_verify_attempt(uint64_t user_id, std::string_view result, int64_t risk_score, std::string_view detail);
    int64_t failed_attempts_since(uint64_t user_id, int64_t since);

    int64_t add_strike(uint64_t user_id, std::string_view kind, std::string_view reason);
    int64_t total_strikes_24h();

    void audit(std::string_view actor, std::string_view action, std::string_view target, std::string_view reason,
               std::string_view detail);

    std::optional<std::string> get_setting(std::string_view key);
    void set_setting(std::string_view key, std::string_view value);
    bool maintenance_on();

    void record_ai_usage(uint64_t user_id, std::string_view month, std::string_view model, int64_t prompt_tokens,
                         int64_t completion_tokens, double cost_usd);
    double ai_month_spend(std::string_view month);
    // Reserves one model request before it is sent: under one lock hold, the month's spend is
    // read and, when `estimate_usd` still fits under `cap_usd`, a usage row carrying the estimate
    // is added. Answers the row id, nothing when the cap is reached, or the database's error
    // (an unreadable or unwritable usage table).
    std::expected<std::optional<int64_t>, std::string> reserve_ai_usage(uint64_t user_id, std::string_view month,
                                                                        std::string_view model, double estimate_usd,
                                                                        double cap_usd);
    // Replaces a reservation's estimate with what the request really used.
    std::expected<void, std::string> settle_ai_usage(int64_t id, int64_t prompt_tokens, int64_t completion_tokens,
                                                     double cost_usd);
    int64_t ai_user_calls_since(uint64_t user_id, int64_t since);
    std::optional<std::string> faq_get(std::string_view question_norm, std::string_view lang);
    void faq_put(std::string_view question_norm, std::string_view lang, std::string_view answer);

    std::expected<int64_t, std::string> create_draft(uint64_t author_id, uint64_t target_channel_id,
                                                     std::string_view source_lang, std::string_view texts_json);
    std::optional<Draft> get_draft(int64_t id);
    bool claim_draft(int64_t id, std::string_view status);

    std::optional<uint64_t> cached_name(uint64_t guild_id, std::string_view kind, std::string_view name);
    void cache_name(uint64_t guild_id, std::string_view kind, std::string_view name, uint64_t id);

    void record_gm_participant(std::string_view day, uint64_t user_id, std::string_view kind);
    int64_t gm_count_for_day(std::string_view day);
    std::vector<std::pair<uint64_t, int64_t>> gm_ranking(int64_t limit);

private:
    explicit Db(sqlite3* conn) : conn_(conn) {}
    std::mutex mu_;
    sqlite3* conn_ = nullptr;
};

}  // namespace zavelo_vozudida::db
