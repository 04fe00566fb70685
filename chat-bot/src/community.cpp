/*
 * Reacts to morning and night greetings in the "gm-gn" channel, shows greeting statistics and
 * translates messages chosen from a menu. on_message classifies the text with detect_greeting,
 * stores the participation under the UTC day, and then adds reactions if the limits in st.gm allow
 * it. handle_gm_stats reads the same day key back, so both sides depend on utc_day. The limits are
 * shared state and are touched only under gm_mu. Translation runs on the model's pool: the
 * interaction is deferred first and its reply edited later.
 */
#include <chrono>
#include <ctime>

#include "text.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::community {
namespace {

constexpr std::string_view kTarget = "zavelo_vozudida::community";
// Phrases are stored in lower case without spaces, because they are compared with text reduced the
// same way. Listing a long form beside its short one matters for the length limit: おはようございます alone
// would use up 5 characters of the allowance left after おはよう.
constexpr std::string_view kMorning[] = {"おはようございます", "goodmorning", "おはよう", "좋은아침", "굿모닝", "早上好", "早安"};
constexpr std::string_view kNight[] = {"おやすみなさい", "안녕히주무세요", "goodnight", "おやすみ", "잘자요", "굿나잇", "晚安"};
constexpr std::string_view kMorningReactions[] = {"\u2600\uFE0F", "💙", "🚀"};
constexpr std::string_view kNightReactions[] = {"🌙", "✨"};

// The phrase must open the text and at most 12 characters may follow. "Good morning, everyone!" is
// reduced to "goodmorningeveryone", leaving 8, so it matches; a long message that merely starts
// this way does not.
bool matches_phrase(const std::string& compact, std::string_view phrase) {
    if (!compact.starts_with(phrase)) return false;
    return text::char_count(std::string_view(compact).substr(phrase.size())) < 13;
}

}  // namespace

std::string utc_day() {
    std::time_t t = static_cast<std::time_t>(db::now_ts());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::optional<Greeting> detect_greeting(std::string_view t) {
    std::string compact;
    for (char32_t c : text::decode(t))
        if (text::is_alphanumeric(c)) compact += text::lower_char(c);
    if (compact.empty()) return std::nullopt;
    for (auto p : kMorning)
        if (matches_phrase(compact, p)) return Greeting::Morning;
    for (auto p : kNight)
        if (matches_phrase(compact, p)) return Greeting::Night;
    // Takes only the first run of letters and digits, so "GM, all" gives "gm" but "gmail" stays
    // one word and is no greeting. No length limit applies here.
    std::string first;
    for (char32_t c : text::decode(text::lower(t))) {
        if (text::is_alphanumeric(c)) text::append_utf8(first, c);
        else if (!first.empty()) break;
    }
    if (first == "gm") return Greeting::Morning;
    if (first == "gn") return Greeting::Night;
    return std::nullopt;
}

void on_message(chat::ChatApi& api, state::BotState& st, const chat::Message& m) {
    if (m.author.bot || !m.guild_id) return;
    auto ch = util::channel_id(st, *m.guild_id, "gm-gn");
    if (!ch || *ch != m.channel_id) return;
    auto kind = detect_greeting(m.content);
    if (!kind) return;
    std::string_view kind_text = *kind == Greeting::Morning ? "gm" : "gn";
    // Recorded before the limits below, so a greeting counts for the statistics even when it gets
    // no reaction.
    st.db.record_gm_participant(utc_day(), m.author.id, kind_text);
    int64_t now = db::now_ts();
    {
        // Checking and marking happen under one lock, so two threads cannot both pass for the same
        // message. The lock ends before the reactions are sent, which keeps API calls outside it.
        std::lock_guard l(st.gm_mu);
        auto& gm = st.gm;
        // Dropping entries older than a day keeps the map from growing without end.
        std::erase_if(gm.reacted_messages, [&](const auto& e) { return now - e.second > 86400; });
        if (gm.reacted_messages.contains(m.id)) return;
        if (auto it = gm.user_last_reaction.find(m.author.id);
            it != gm.user_last_reaction.end() && now - it->second < st.config.gm_user_cooldown_secs)
            return;
        if (now - gm.channel_last_reaction < st.config.gm_channel_cooldown_secs) return;
        // All three marks are set only after every check has passed, so a refused message extends
        // no cooldown. They are set before sending, so a failed reaction is not retried.
        gm.reacted_messages[m.id] = now;
        gm.user_last_reaction[m.author.id] = now;
        gm.channel_last_reaction = now;
    }
    auto react = [&](std::string_view emoji) {
        if (auto r = api.add_reaction(m.channel_id, m.id, std::string(emoji)); !r)
            log::warn(kTarget, "gm-gn: failed to add reaction " + std::string(emoji) + " to message " + std::to_string(m.id) +
                                   ": " + r.error());
    };
    if (*kind == Greeting::Morning)
        for (auto e : kMorningReactions) react(e);
    else
        for (auto e : kNightReactions) react(e);
    log::debug(kTarget, "gm-gn: reacted " + std::string(kind_text) + " to message " + std::to_string(m.id) + " by user " +
                            std::to_string(m.author.id));
}

void handle_gm_stats(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = util::user_lang(st, i.user.id, i.locale);
    std::string today = utc_day();
    std::string desc = st.i18n.tf(lang, "gm.stats.today", {{"date", today}, {"count", std::to_string(st.db.gm_count_for_day(today))}});
    // The ranking is added only when enabled and not empty, with at most five users expected;
    // otherwise the embed holds just today's count.
    if (st.config.gm_ranking_enabled) {
        auto ranking = st.db.gm_ranking(5);
        if (!ranking.empty()) {
            std::string lines;
            for (size_t k = 0; k < ranking.size(); ++k) {
                if (k > 0) lines += "\n";
                lines += st.i18n.tf(lang, "gm.stats.line",
                                    {{"rank", std::to_string(k + 1)},
                                     {"user", chat::mention(ranking[k].first)},
                                     {"days", std::to_string(ranking[k].second)}});
            }
            desc += "\n\n**" + st.i18n.t(lang, "gm.stats.ranking.title") + "**\n" + lines;
        }
    }
    commands::respond_embed(api, i, util::base_embed(util::kBlue, st.i18n.t(lang, "gm.stats.title"), desc), false);
}

void handle_translate(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = util::user_lang(st, i.user.id, i.locale);
    const chat::Json* msgs = nullptr;
    if (auto* r = i.data.get("resolved")) msgs = r->get("messages");
    const chat::Json* first = nullptr;
    // The messages form an object keyed by id, so the first entry is taken whatever its key is.
    if (msgs && msgs->as_object() && !msgs->as_object()->empty()) first = &msgs->as_object()->front().second;
    if (first == nullptr) {
        commands::respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
        return;
    }
    auto* c = first->get("content");
    std::string content = text::trim(c && c->as_string() ? *c->as_string() : std::string());
    if (content.empty()) {
        commands::respond_ephemeral(api, i, st.i18n.t(lang, "translate.empty"));
        return;
    }
    (void)api.defer(i, true);
    // The job can outlive this function, so the interaction, language and text are captured by
    // copy. api and st are captured by reference and must live until the job has finished.
    auto answer = [&api, &st, i, lang, content] {
        auto out = ai::translate_text(st, i.user.id, lang, content);
        chat::OutMessage m;
        if (auto* s = std::get_if<std::string>(&out)) {
            m.embeds.push_back(util::base_embed(util::kBlue, st.i18n.t(lang, "translate.title"), text::first_chars(*s, 1900)));
            m.content = "";
        } else {
            static constexpr std::string_view keys[] = {"translate.unavailable", "translate.rate", "translate.cap", "translate.error"};
            // The failure's numeric value indexes keys, so the array must keep the order of
            // ai::Failure and grow with it.
            m.content = st.i18n.t(lang, keys[static_cast<int>(std::get<ai::Failure>(out))]);
        }
        (void)api.edit_original(i, m);
    };
    // The model answers on its own pool; a full pool is answered at once.
    if (!st.model.run(std::move(answer))) {
        // The interaction is already deferred, so this message also has to go out as an edit.
        chat::OutMessage busy;
        busy.content = st.i18n.t(lang, "translate.error");
        (void)api.edit_original(i, busy);
    }
}

}  // namespace zavelo_vozudida::community
