/*
 * Takes a guild member through verification and language choice. start_verification creates a
 * challenge and returns a message whose button carries the challenge id; handle_answer_button
 * copies that id into a modal, and handle_modal_submit loads the challenge, compares hashes and
 * calls grant_verified. What the steps share is kept in the database: the challenge row, attempt
 * records, the verified flag and a per-user lockout setting. ensure_panels posts the standing
 * messages that lead into both flows.
 */
#include "zavelo_vozudida/captcha.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::verify {
namespace {

constexpr std::string_view kTarget = "zavelo_vozudida::verify";
constexpr int64_t kMaxAnswers = 3;

// Any other code gets the US flag, in step with native_name's fallback to English, so the two
// always describe the same language.
std::string_view flag(std::string_view code) {
    if (code == "ja") return "🇯🇵";
    if (code == "zh") return "🇨🇳";
    if (code == "ko") return "🇰🇷";
    return "🇺🇸";
}

std::string_view native_name(std::string_view code) {
    if (code == "ja") return "日本語";
    if (code == "zh") return "简体中文";
    if (code == "ko") return "한국어";
    return "English";
}

// A panel is one message for all readers, so it repeats title and body for every code in
// kLanguages. The trim removes the blank line left after the last section.
std::string sections(const state::BotState& st, std::string_view title_key, std::string_view body_key) {
    std::string text;
    for (auto code : i18n::kLanguages)
        text += std::string(flag(code)) + " **" + st.i18n.t(code, title_key) + "**\n" + st.i18n.t(code, body_key) + "\n\n";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

Json row(Json component) { return chat::action_row(Json::Array{std::move(component)}); }
using chat::button;

// Sets the flag itself because start_verification returns these messages and handle_verify passes
// them straight to api.respond, not through reply.
chat::OutMessage ephemeral_text(std::string text) {
    chat::OutMessage m;
    m.content = std::move(text);
    m.ephemeral = true;
    return m;
}

// Forces the flag for messages built by hand, such as the success message in handle_modal_submit.
// A failed response is ignored and undoes nothing already stored.
void reply(chat::ChatApi& api, const chat::Interaction& i, chat::OutMessage m) {
    m.ephemeral = true;
    (void)api.respond(i, m);
}

}  // namespace

// `lang` affects only the placeholder; an option reads "🇯🇵 日本語" with the value "ja". A language
// added to kLanguages also needs an entry in flag, native_name, and the check and role table of
// handle_language_select, which drops other values without a reply.
Json language_select_menu(const state::BotState& st, std::string_view lang) {
    Json menu = Json::object();
    menu.insert("type", uint64_t{3});
    menu.insert("custom_id", "lang:select");
    menu.insert("placeholder", st.i18n.t(lang, "lang.select.placeholder"));
    Json::Array options;
    for (auto code : i18n::kLanguages) {
        Json o = Json::object();
        o.insert("label", std::string(flag(code)) + " " + std::string(native_name(code)));
        o.insert("value", std::string(code));
        options.push_back(std::move(o));
    }
    menu.insert("options", Json(std::move(options)));
    return Json(Json::Array{row(std::move(menu))});
}

Panel verify_panel(const state::BotState& st) {
    Panel p;
    p.embed = util::base_embed(util::kBlue, "ZAVELO Vozudida — Verification", sections(st, "verify.panel.title", "verify.panel.body"));
    std::string label = st.i18n.t("en", "verify.panel.button") + " / " + st.i18n.t("ja", "verify.panel.button");
    p.components = Json(Json::Array{row(button("verify:start", label, 1))});
    return p;
}

Panel language_panel(const state::BotState& st) {
    Panel p;
    p.embed = util::base_embed(util::kGrey, "ZAVELO Vozudida — Language", sections(st, "lang.panel.title", "lang.panel.body"));
    p.components = language_select_menu(st, "en");
    return p;
}

// Used for the first message and again after a wrong answer, with the same id, so retries count
// against the same challenge row.
Json answer_button(std::string_view lang, const state::BotState& st, int64_t challenge_id) {
    return Json(Json::Array{row(button("verify:answer:" + std::to_string(challenge_id), st.i18n.t(lang, "verify.answer.button"), 1))});
}

// The steps don't depend on each other's success: a failed role grant is logged, and the audit
// entry and welcome message still follow. An unresolved role or channel name skips its step.
void on_member_join(chat::ChatApi& api, state::BotState& st, chat::Id guild, const chat::Member& member) {
    bool known;
    {
        // The lock covers only the lookup; it is released at the end of the block, before
        // resolve_names runs.
        std::shared_lock l(st.names_mu);
        known = st.names.contains(guild);
    }
    if (!known) util::resolve_names(api, st, guild);
    chat::Id user = member.user.id;
    st.db.upsert_user(user, guild);
    if (auto r = util::role_id(st, guild, "Newcomer"))
        if (!api.add_role(guild, user, *r)) log::warn(kTarget, "failed to add Newcomer role to " + std::to_string(user));
    st.db.audit("vozudida", "member_join", std::to_string(user), "", "");
    if (auto ch = util::channel_id(st, guild, "welcome")) {
        chat::OutMessage m;
        m.content = st.i18n.tf("en", "welcome.message", {{"user", chat::mention(user)}});
        (void)api.send(*ch, m);
    }
}

// Returns the reply and leaves sending to the caller. The early exits run in this order:
// maintenance, verified flag in the database, lockout, Verified role in the guild. A challenge is
// created and an attempt recorded only after all four.
chat::OutMessage start_verification(chat::ChatApi& api, state::BotState& st, chat::Id guild, const chat::User& user,
                                    std::string_view locale) {
    std::string lang = util::user_lang(st, user.id, locale);
    // Checked ahead of upsert_user, so maintenance mode returns before the user's row is written.
    if (st.db.maintenance_on()) return ephemeral_text(st.i18n.t(lang, "verify.maintenance"));
    st.db.upsert_user(user.id, guild);
    if (st.db.is_verified(user.id)) return ephemeral_text(st.i18n.t(lang, "verify.already"));
    int64_t now = db::now_ts();
    // Holds the end of the lockout in seconds, as written by handle_modal_submit; a past or
    // unparsable value is ignored. Minutes are rounded up: 500 seconds left give (500 + 59) / 60 =
    // 9, and a single second still shows 1, not 0.
    if (auto v = st.db.get_setting("verify_lockout:" + std::to_string(user.id)))
        if (auto until = config::parse_i64(*v); until && *until > now)
            return ephemeral_text(st.i18n.tf(lang, "verify.locked", {{"minutes", std::to_string((*until - now + 59) / 60)}}));
    // Stays empty when the member fetch fails; the risk is then assessed without a join time and
    // the flow goes on.
    std::optional<int64_t> joined;
    if (auto m = api.member(guild, user.id)) {
        // Holding the role is enough: the database flag is brought into line and no challenge is
        // issued.
        if (auto vr = util::role_id(st, guild, "Verified"); vr && m->has_role(*vr)) {
            st.db.set_verified(user.id, true);
            return ephemeral_text(st.i18n.t(lang, "verify.already"));
        }
        joined = m->joined_at;
    }
    int64_t failed = st.db.failed_attempts_since(user.id, now - 86400);
    auto risk = captcha::assess_risk(user, joined, failed, now, st.config);
    std::string detail = "score=" + std::to_string(risk.score) + " reasons=";
    // A score of 40 with reasons a and b gives "score=40 reasons=a,b". The parentheses matter:
    // without them every reason after the first would be replaced by a bare comma.
    for (size_t k = 0; k < risk.reasons.size(); ++k) detail += (k ? "," : "") + risk.reasons[k];
    std::string kind = risk.needs_captcha ? "captcha" : "simple";
    std::string expected, question, png;
    if (risk.needs_captcha) {
        auto c = captcha::image_captcha();
        expected = c.code;
        png = std::move(c.png);
    } else {
        auto c = captcha::simple_challenge();
        expected = c.answer;
        question = c.question;
    }
    // The row gets only the hash of the expected answer, so handle_modal_submit has to put the
    // typed text through the same hash_answer.
    auto id = st.db.create_challenge(user.id, kind, captcha::hash_answer(expected), kMaxAnswers, st.config.verify_challenge_ttl_secs);
    if (!id) {
        log::warn(kTarget, "failed to create " + kind + " challenge: " + id.error());
        return ephemeral_text(st.i18n.t(lang, "error.generic"));
    }
    st.db.record_verify_attempt(user.id, "started", risk.score, detail);
    st.db.audit("vozudida", "verify_challenge_started", std::to_string(user.id), kind, detail);
    chat::OutMessage m;
    m.ephemeral = true;
    m.components = answer_button(lang, st, *id);
    if (risk.needs_captcha) {
        m.embeds.push_back(util::base_embed(util::kBlue, st.i18n.t(lang, "verify.challenge.captcha.title"),
                                            st.i18n.t(lang, "verify.challenge.captcha.body")));
        m.files.push_back({"captcha.png", std::move(png)});
    } else {
        m.embeds.push_back(util::base_embed(util::kBlue, st.i18n.t(lang, "verify.challenge.simple.title"),
                                            st.i18n.tf(lang, "verify.challenge.simple.body", {{"question", question}})));
    }
    return m;
}

// The challenge is not looked up here; handle_modal_submit checks that it exists, belongs to the
// user and has not expired.
void handle_answer_button(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i, int64_t challenge_id) {
    std::string lang = util::user_lang(st, i.user.id, i.locale);
    Json input = Json::object();
    input.insert("type", uint64_t{4});
    input.insert("custom_id", "answer");
    input.insert("style", uint64_t{1});
    input.insert("label", st.i18n.t(lang, "verify.modal.label"));
    input.insert("placeholder", st.i18n.t(lang, "verify.modal.placeholder"));
    input.insert("required", true);
    // Expected answers must fit in this length, or they could not be typed in.
    input.insert("max_length", uint64_t{16});
    Json modal = Json::object();
    modal.insert("custom_id", "verify:modal:" + std::to_string(challenge_id));
    modal.insert("title", st.i18n.t(lang, "verify.modal.title"));
    modal.insert("components", Json(Json::Array{row(std::move(input))}));
    (void)api.respond_modal(i, modal);
}

namespace {

// The value of the first text input of a submitted modal that carries one.
std::string modal_answer(const chat::Interaction& i) {
    if (auto* rows = i.data.get("components"); rows && rows->as_array())
        for (const auto& r : *rows->as_array())
            if (auto* cs = r.get("components"); cs && cs->as_array())
                for (const auto& c : *cs->as_array())
                    if (auto* v = c.get("value"); v && v->as_string()) return *v->as_string();
    // Not treated as an error: handle_modal_submit hashes the empty string and compares it like a
    // typed answer.
    return "";
}

}  // namespace

// Checks existence, owner and expiry before the answer, so a failure in those three uses up no
// attempt. A wrong answer brings the button back until the limit is reached; a right one spends
// the challenge, grants the roles and only then sets the verified flag.
void handle_modal_submit(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i, int64_t challenge_id) {
    std::string lang = util::user_lang(st, i.user.id, i.locale);
    if (!i.guild_id) return reply(api, i, ephemeral_text(st.i18n.t(lang, "error.generic")));
    chat::Id guild = *i.guild_id, user = i.user.id;
    auto ch = st.db.get_challenge(challenge_id);
    if (!ch) return reply(api, i, ephemeral_text(st.i18n.t(lang, "verify.expired")));
    // The id arrives with the interaction, so the submitter is compared with the row's owner.
    // Anyone else gets the generic error, and the owner's attempt count stays as it was.
    if (ch->user_id != user) return reply(api, i, ephemeral_text(st.i18n.t(lang, "error.generic")));
    if (db::now_ts() > ch->expires_at) {
        st.db.delete_challenge(challenge_id);
        return reply(api, i, ephemeral_text(st.i18n.t(lang, "verify.expired")));
    }
    std::string uid = std::to_string(user);
    if (captcha::hash_answer(modal_answer(i)) != ch->answer_hash) {
        // Uses the returned count, since `ch` was loaded before the bump. With a limit of 3, a
        // count of 1 leaves 2 tries and a count of 3 leaves none.
        int64_t count = st.db.bump_challenge_attempts(challenge_id);
        int64_t left = ch->max_attempts - count;
        if (left > 0) {
            chat::OutMessage m = ephemeral_text(st.i18n.tf(lang, "verify.wrong", {{"left", std::to_string(left)}}));
            m.components = answer_button(lang, st, challenge_id);
            return reply(api, i, std::move(m));
        }
        st.db.delete_challenge(challenge_id);
        // Written before failed_attempts_since is called below, so this failure can count towards
        // the lockout. One "fail" record stands for a used-up challenge, not for a single wrong
        // answer.
        st.db.record_verify_attempt(user, "fail", 0, ch->kind);
        st.db.audit("vozudida", "verify_failed", uid, ch->kind, "");
        int64_t now = db::now_ts();
        // Three failures within the last hour start a lockout. With now = 1000 and a cooldown of
        // 600 the setting becomes "1600", and start_verification refuses while its clock is below
        // that.
        if (st.db.failed_attempts_since(user, now - 3600) >= 3)
            st.db.set_setting("verify_lockout:" + uid, std::to_string(now + st.config.verify_cooldown_secs));
        return reply(api, i, ephemeral_text(st.i18n.t(lang, "verify.failed")));
    }
    // Deleted before the roles are granted, so the challenge is spent even if the grant fails.
    st.db.delete_challenge(challenge_id);
    st.db.record_verify_attempt(user, "success", 0, ch->kind);
    if (auto g = grant_verified(api, st, guild, user); !g) {
        log::warn(kTarget, "verify role grant failed for " + uid + ": " + g.error());
        st.db.audit("vozudida", "verify_role_failure", uid, "", g.error());
        return reply(api, i, ephemeral_text(st.i18n.t(lang, "error.role_failed")));
    }
    st.db.set_verified(user, true);
    st.db.audit("vozudida", "verify_success", uid, ch->kind, "");
    util::post_to_channel(api, st, guild, "moderation-logs",
                          util::base_embed(util::kMint, st.i18n.t("en", "verify.log.verified"), chat::mention(user)));
    chat::OutMessage m;
    m.embeds.push_back(util::base_embed(util::kMint, st.i18n.t(lang, "verify.success.title"), st.i18n.t(lang, "verify.success.body")));
    m.components = language_select_menu(st, lang);
    reply(api, i, std::move(m));
}

// Stops at the first error and leaves roles already added in place. Verified and Member must both
// resolve, while an unresolved Newcomer is passed over. Newcomer is removed last, so a failed add
// leaves the member still holding it.
std::expected<void, std::string> grant_verified(chat::ChatApi& api, state::BotState& st, chat::Id guild, chat::Id user) {
    auto m = api.member(guild, user);
    if (!m) return std::unexpected("member fetch failed: " + m.error());
    for (std::string_view name : {"Verified", "Member"}) {
        auto r = util::role_id(st, guild, name);
        if (!r) return std::unexpected("role " + std::string(name) + " is not resolved");
        if (!m->has_role(*r))
            if (auto a = api.add_role(guild, user, *r); !a)
                return std::unexpected("add role " + std::string(name) + " failed: " + a.error());
    }
    if (auto r = util::role_id(st, guild, "Newcomer"); r && m->has_role(*r))
        if (auto a = api.remove_role(guild, user, *r); !a) return std::unexpected("remove Newcomer failed: " + a.error());
    return {};
}

// Stores the language before touching roles, so the choice stands even when a role change fails.
// Missing, empty or unlisted values end without a reply.
void handle_language_select(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = util::user_lang(st, i.user.id, i.locale);
    if (!i.guild_id) return reply(api, i, ephemeral_text(st.i18n.t(lang, "error.generic")));
    auto* values = i.data.get("values");
    if (values == nullptr || !values->as_array() || values->as_array()->empty()) return;
    auto* first = values->as_array()->front().as_string();
    if (first == nullptr) return;
    std::string choice = *first;
    if (choice != "en" && choice != "ja" && choice != "zh" && choice != "ko") return;
    chat::Id guild = *i.guild_id, user = i.user.id;
    st.db.upsert_user(user, guild);
    st.db.set_user_lang(user, choice);
    bool role_failure = false;
    if (auto m = api.member(guild, user)) {
        static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
            {"en", "English"}, {"ja", "Japanese"}, {"zh", "Chinese"}, {"ko", "Korean"}};
        // Leaves the member with the chosen language's role alone: for "ja", someone holding
        // English gains Japanese and loses English. A failure is remembered while the loop goes
        // on; unresolved roles are skipped and don't count as failures.
        for (auto [code, role] : kRoles) {
            auto r = util::role_id(st, guild, role);
            if (!r) continue;
            if (code == choice && !m->has_role(*r)) role_failure |= !api.add_role(guild, user, *r).has_value();
            if (code != choice && m->has_role(*r)) role_failure |= !api.remove_role(guild, user, *r).has_value();
        }
    } else {
        role_failure = true;
    }
    st.db.audit("vozudida", "language_set", std::to_string(user), choice, "");
    // Answers in `choice`, not `lang`, so the confirmation already appears in the new language.
    reply(api, i, ephemeral_text(role_failure ? st.i18n.t(choice, "error.role_failed")
                                              : st.i18n.tf(choice, "lang.changed", {{"lang", std::string(native_name(choice))}})));
}

// Can be called repeatedly: a panel whose stored message can still be fetched is left alone.
void ensure_panels(chat::ChatApi& api, state::BotState& st, chat::Id guild) {
    for (std::string_view name : {"verify", "choose-language"}) {
        auto ch = util::channel_id(st, guild, name);
        if (!ch) continue;
        std::string key = "panel_msg:" + std::string(name) + ":" + std::to_string(guild);
        // A missing, unparsable or zero id, or a failed fetch, falls through to posting a new
        // panel.
        if (auto v = st.db.get_setting(key))
            if (auto id = config::parse_u64(*v); id && *id > 0 && api.get_message(*ch, *id)) continue;
        Panel p = name == "verify" ? verify_panel(st) : language_panel(st);
        chat::OutMessage m;
        m.embeds.push_back(std::move(p.embed));
        m.components = std::move(p.components);
        auto posted = api.send(*ch, m);
        if (!posted) {
            log::warn(kTarget, "failed to post panel in #" + std::string(name) + ": " + posted.error());
            continue;
        }
        // Stored only after a successful send; a failed one leaves the setting unchanged, so the
        // next call tries again.
        st.db.set_setting(key, std::to_string(*posted));
        log::info(kTarget, "posted persistent panel in #" + std::string(name));
    }
}

}  // namespace zavelo_vozudida::verify

namespace zavelo_vozudida::commands {

void handle_verify(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    if (!i.guild_id) return respond_ephemeral(api, i, st.i18n.t("en", "error.generic"));
    (void)api.respond(i, verify::start_verification(api, st, *i.guild_id, i.user, i.locale));
}

}  // namespace zavelo_vozudida::commands
