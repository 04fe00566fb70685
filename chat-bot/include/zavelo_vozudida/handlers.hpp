/*
 * Declares the bot's feature functions and the Handler object through which the gateway reaches
 * them. Gateway events run as tasks on several worker threads, so two handlers can be inside the
 * same BotState at once and must take its mutexes for the maps they touch. The free functions only
 * borrow the state by reference, while Handler holds a shared pointer that keeps it alive. Slow
 * model requests leave the event worker through BotState's ModelRunner and run on Handler's own
 * bounded pool.
 */
#pragma once
// Entry points of the bot's features, by module. Every handler takes the chat server, the
// shared state and the event; none of them reports failure to its caller.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zavelo_vozudida/chat.hpp"
#include "zavelo_vozudida/state.hpp"
#include "zavelo_vozudida/task_pool.hpp"

namespace zavelo_vozudida {

namespace commands {
using Json = kelvarin_core::json::GenericJson;
// Decimal text of a single set bit, 1 << 40 = 1099511627776, which is too large for a 32-bit
// integer.
inline constexpr std::string_view kModerateMembers = "1099511627776";

// The state is const here, and Db's operations are all non-const, so the command list can depend
// on settings and locale texts but not on stored data.
Json build_commands(const state::BotState& st);
// The command comes in by value and is handed back, so callers must use the return value.
Json desc(Json command, const state::BotState& st, std::string_view key);
Json opt(const state::BotState& st, int type, std::string_view name, std::string_view key, bool required);

std::optional<std::string> opt_string(const chat::Interaction& i, std::string_view name);
std::optional<int64_t> opt_integer(const chat::Interaction& i, std::string_view name);
// An absent option and an explicit false differ: testing the optional itself is true for both
// given values, so read the contained bool as well.
std::optional<bool> opt_bool(const chat::Interaction& i, std::string_view name);
std::optional<chat::Id> opt_user(const chat::Interaction& i, std::string_view name);
std::optional<chat::Id> opt_channel(const chat::Interaction& i, std::string_view name);

std::string lang_of(state::BotState& st, const chat::Interaction& i);
void respond_embed(chat::ChatApi& api, const chat::Interaction& i, chat::Embed e, bool ephemeral);
void respond_ephemeral(chat::ChatApi& api, const chat::Interaction& i, std::string text);

void interaction_create(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_help(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_docs(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_report(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_language(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_verify(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
// With a pool installed, ModelRunner::run returns before the work has run, so queued work must own
// its copy of whatever it needs from the interaction. With 4 requests running and 64 waiting, the
// 69th is refused.
void handle_ask(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_status(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_network(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_validators(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_block(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
// Reads a signed decimal id as the custom ids carry it.
std::optional<int64_t> parse_custom_id_number(std::string_view s);
}  // namespace commands

namespace admin {
// Same signature as the one in commands; an unqualified call inside this namespace picks this one.
std::string lang_of(state::BotState& st, const chat::Interaction& i);
std::optional<chat::Id> require_staff(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_warn(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_timeout(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_unverify(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_manual_verify(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_maintenance(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_vozudida_status(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_announce(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_announce_button(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i, std::string_view action,
                            int64_t draft_id);
}  // namespace admin

namespace verify {
using Json = kelvarin_core::json::GenericJson;
struct Panel {
    chat::Embed embed;
    Json components;
};
Panel verify_panel(const state::BotState& st);
Panel language_panel(const state::BotState& st);
Json language_select_menu(const state::BotState& st, std::string_view lang);
Json answer_button(std::string_view lang, const state::BotState& st, int64_t challenge_id);
void on_member_join(chat::ChatApi& api, state::BotState& st, chat::Id guild, const chat::Member& member);
// Hands the message back instead of sending it, leaving the way of delivery to the caller.
chat::OutMessage start_verification(chat::ChatApi& api, state::BotState& st, chat::Id guild, const chat::User& user,
                                    std::string_view locale);
void handle_answer_button(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i, int64_t challenge_id);
// The challenge may be gone by the time the form arrives, so the id need not name a row any more;
// Db::get_challenge then answers nothing.
void handle_modal_submit(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i, int64_t challenge_id);
void handle_language_select(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
// Unlike the handlers, this passes its error text back, so the caller can tell a failed grant from
// a completed one.
std::expected<void, std::string> grant_verified(chat::ChatApi& api, state::BotState& st, chat::Id guild, chat::Id user);
void ensure_panels(chat::ChatApi& api, state::BotState& st, chat::Id guild);
}  // namespace verify

namespace community {
enum class Greeting { Morning, Night };
// Empty when the text is no greeting, so callers must check before reading the value.
std::optional<Greeting> detect_greeting(std::string_view text);
void on_message(chat::ChatApi& api, state::BotState& st, const chat::Message& m);
void handle_gm_stats(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
void handle_translate(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i);
}  // namespace community

namespace ai {
// The counts and the cost have the types Db::settle_ai_usage takes to replace a reservation's
// estimate.
struct ChatResult {
    std::string text;
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    double cost_usd = 0;
};
// Kept apart from the answer text in Outcome, so a caller can choose its reply by cause and never
// mistakes an error for an answer.
enum class Failure { Disabled, RateLimited, CapReached, Failed };
using Outcome = std::variant<std::string, Failure>;

// An empty result carries no cause; callers that need one must work it out themselves.
std::optional<ChatResult> chat_completion(state::BotState& st, std::string_view system, std::string_view user,
                                          chat::Id user_id, int64_t max_completion_tokens);
// Db's faq_get and faq_put expect an already normalised question. Both must be given the same
// form, or a stored answer is not found again.
std::string normalize_question(std::string_view question);
Outcome ask(state::BotState& st, chat::Id user_id, std::string_view lang, std::string_view question);
Outcome translate_text(state::BotState& st, chat::Id user_id, std::string_view target_lang, std::string_view text);
std::optional<std::map<std::string, std::string>> translate_announcement(state::BotState& st, std::string_view source_lang,
                                                                         std::string_view text);
// The answer is only a snapshot: other requests may spend before the caller acts on it.
// Db::reserve_ai_usage is what checks and books the spend under one lock.
std::pair<bool, double> cap_reached(state::BotState& st);
std::string month_key();
std::string system_prompt(state::BotState& st, std::string_view lang);
}  // namespace ai

// The events the gateway delivers, each handled on a task of its own.
class Handler {
public:
    // Model requests: at most this many at once, and this many more waiting; an /ask beyond
    // that is answered with the assistant's error text at once.
    static constexpr size_t kModelWorkers = 4, kModelWaiting = 64;
    // Taking the shared pointer by value gives the handler its own share of the state.
    explicit Handler(state::Shared st);
    // Other holders of the shared state can outlive the handler, so a Submit left in its
    // ModelRunner must not refer to model_pool_ once that is destroyed.
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    // Can come more than once, since a dropped connection is followed by a fresh identify.
    // monitor::run_loop does not end by itself, so starting it twice for a guild would leave two
    // loops running.
    void ready(chat::ChatApi& api, const std::vector<chat::Id>& guilds, std::string_view bot_name);
    void interaction_create(chat::ChatApi& api, const chat::Interaction& i);
    void message(chat::ChatApi& api, const chat::Message& m);
    void guild_member_addition(chat::ChatApi& api, chat::Id guild, const chat::Member& m);
    // Monitor tasks are started through this hook, so that tests can observe them.
    std::function<void(chat::Id guild)> start_monitor;
    // Returns another owner, so the state lives on for as long as the caller keeps the result.
    state::Shared get_state() const { return state_; }

private:
    state::Shared state_;
    // Atomic because event tasks run on different workers.
    std::atomic<bool> started_{false};
    // Destroyed before state_: queued model work is dropped, running work finishes first.
    std::unique_ptr<TaskPool> model_pool_;
};

}  // namespace zavelo_vozudida
