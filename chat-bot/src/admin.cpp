/*
 * Carries out the staff commands: warnings, timeouts, verification changes, the maintenance
 * switch, a status panel and announcements. Each handler tests for staff before it acts, reads its
 * options, works through the chat server or the database and answers in the caller's language;
 * those that change something also write an audit row. Where a chat server call can be refused,
 * the database follows its result. An announcement takes two steps: one handler stores a draft and
 * shows buttons, and a later button press claims that draft and posts or rejects it.
 */
#include <cstdio>
#include <limits>

#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::admin {
namespace {

constexpr std::string_view kTarget = "zavelo_vozudida::admin";
using commands::respond_ephemeral;
using Json = kelvarin_core::json::GenericJson;

// Heading of one language's announcement embed. A code other than ja, zh or ko gets the English
// label, so a new language needs its own case here.
std::string label(std::string_view code) {
    if (code == "ja") return "🇯🇵 日本語";
    if (code == "zh") return "🇨🇳 简体中文";
    if (code == "ko") return "🇰🇷 한국어";
    return "🇺🇸 English";
}

// Turns minutes into an end time in seconds: 10 minutes give now + 600. The division keeps the
// product and the sum inside int64_t, as signed overflow would be undefined behaviour; a larger
// value returns now.
int64_t until_after(int64_t minutes) {
    int64_t now = db::now_ts();
    if (minutes > (std::numeric_limits<int64_t>::max() - now) / 60) return now;
    return now + minutes * 60;
}

}  // namespace

std::string lang_of(state::BotState& st, const chat::Interaction& i) { return commands::lang_of(st, i); }

// Gate that the command handlers pass first. A returned guild id means the caller is staff; an
// empty result means the handler must return at once, because a non-staff caller has already been
// sent the refusal. Outside a guild nothing is sent, as the staff test needs a guild id.
std::optional<chat::Id> require_staff(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    if (!i.guild_id) return std::nullopt;
    if (util::is_staff(api, st, *i.guild_id, i.user.id)) return *i.guild_id;
    respond_ephemeral(api, i, st.i18n.t("en", "error.not_staff"));
    return std::nullopt;
}

// Records a strike and tells both sides. The count that add_strike returns goes into the member's
// message and the staff reply, so both show the same number.
void handle_warn(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    if (!require_staff(api, st, i)) return;
    std::string lang = lang_of(st, i);
    auto user = commands::opt_user(i, "user");
    auto reason = commands::opt_string(i, "reason");
    if (!user || !reason) return respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
    int64_t count = st.db.add_strike(*user, "manual_warn", *reason);
    st.db.audit(std::to_string(i.user.id), "manual_warn", std::to_string(*user), *reason, "");
    // The member's language is looked up by their own id, with English as the locale, because the
    // interaction's locale belongs to the staff member.
    std::string ulang = util::user_lang(st, *user, "en");
    if (api.user(*user))
        (void)api.send_dm(*user, st.i18n.tf(ulang, "security.dm.warn", {{"reason", *reason}, {"count", std::to_string(count)}}));
    respond_ephemeral(api, i, st.i18n.tf(lang, "staff.warn.done",
                                         {{"user", chat::mention(*user)}, {"reason", *reason}, {"count", std::to_string(count)}}));
}

// Sets or lifts a timeout depending on minutes: 1 or more sets one that ends that long from now, 0
// or less lifts the current one. The audit action names the real outcome, with separate names for
// a failed set and a failed lift.
void handle_timeout(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    auto guild = require_staff(api, st, i);
    if (!guild) return;
    std::string lang = lang_of(st, i);
    auto user = commands::opt_user(i, "user");
    auto minutes = commands::opt_integer(i, "minutes");
    if (!user || !minutes) return respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
    std::string reason = commands::opt_string(i, "reason").value_or("");
    if (!api.member(*guild, *user)) return respond_ephemeral(api, i, st.i18n.t(lang, "staff.user_not_found"));
    std::string staff = std::to_string(i.user.id), target = std::to_string(*user);
    if (*minutes >= 1) {
        if (auto r = api.timeout_until(*guild, *user, until_after(*minutes)); !r) {
            log::warn(kTarget, "timeout failed: " + r.error());
            st.db.audit(staff, "timeout_failed", target, reason, "minutes=" + std::to_string(*minutes) + "; " + r.error());
            return respond_ephemeral(api, i, st.i18n.tf(lang, "staff.timeout.failed", {{"user", chat::mention(*user)}}));
        }
        st.db.audit(staff, "timeout", target, reason, "minutes=" + std::to_string(*minutes));
        return respond_ephemeral(api, i, st.i18n.tf(lang, "staff.timeout.done",
                                                    {{"user", chat::mention(*user)}, {"minutes", std::to_string(*minutes)}, {"reason", reason}}));
    }
    // Lifting uses the same call with the present moment as the end time, so the timeout has run
    // out as soon as it is set.
    if (auto r = api.timeout_until(*guild, *user, db::now_ts()); !r) {
        log::warn(kTarget, "timeout lift failed: " + r.error());
        st.db.audit(staff, "timeout_lift_failed", target, reason, r.error());
        return respond_ephemeral(api, i, st.i18n.tf(lang, "staff.timeout.lift_failed", {{"user", chat::mention(*user)}}));
    }
    st.db.audit(staff, "timeout_lifted", target, reason, "");
    respond_ephemeral(api, i, st.i18n.tf(lang, "staff.timeout.lifted", {{"user", chat::mention(*user)}}));
}

// Takes verification back by changing the roles first and the database flag last. Errors are
// collected instead of ending the work at the first one, so one refused role does not keep the
// others from being tried.
void handle_unverify(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    auto guild = require_staff(api, st, i);
    if (!guild) return;
    std::string lang = lang_of(st, i);
    auto user = commands::opt_user(i, "user");
    if (!user) return respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
    std::string reason = commands::opt_string(i, "reason").value_or("");
    // The flag and the audit row follow the roles: a role change the chat server refused leaves
    // the member verified in the database and is reported as failed.
    std::string failed;
    // For a user the lookup does not find, no roles are touched; failed stays empty and the flag
    // is still cleared below.
    if (auto m = api.member(*guild, *user)) {
        // A role name that does not resolve here, or a role the member does not hold, is passed
        // over without an error. Two refusals are joined as "remove Verified: x; remove Member:
        // y".
        for (std::string_view name : {"Verified", "Member"})
            if (auto r = util::role_id(st, *guild, name); r && m->has_role(*r))
                if (auto rm = api.remove_role(*guild, *user, *r); !rm)
                    failed += (failed.empty() ? "" : "; ") + ("remove " + std::string(name) + ": " + rm.error());
        if (auto r = util::role_id(st, *guild, "Newcomer"); r && !m->has_role(*r))
            if (auto add = api.add_role(*guild, *user, *r); !add)
                failed += (failed.empty() ? "" : "; ") + ("add Newcomer: " + add.error());
    }
    if (!failed.empty()) {
        log::warn(kTarget, "unverify failed: " + failed);
        st.db.audit(std::to_string(i.user.id), "unverify_failed", std::to_string(*user), reason, failed);
        return respond_ephemeral(api, i, st.i18n.tf(lang, "staff.unverify.failed", {{"user", chat::mention(*user)}}));
    }
    st.db.set_verified(*user, false);
    st.db.audit(std::to_string(i.user.id), "unverify", std::to_string(*user), reason, "");
    respond_ephemeral(api, i, st.i18n.tf(lang, "staff.unverify.done", {{"user", chat::mention(*user)}}));
}

// Verifies a member by hand, with the target taken from the interaction data and not from a
// command option. If the grant fails, this handler sets no flag and writes no audit row.
void handle_manual_verify(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    auto guild = require_staff(api, st, i);
    if (!guild) return;
    std::string lang = lang_of(st, i);
    auto target = chat::id_of(i.data.get("target_id"));
    if (!target) return respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
    if (auto g = verify::grant_verified(api, st, *guild, *target); !g) {
        log::warn(kTarget, "manual verify failed: " + g.error());
        return respond_ephemeral(api, i, st.i18n.t(lang, "error.role_failed"));
    }
    st.db.set_verified(*target, true);
    st.db.audit(std::to_string(i.user.id), "manual_verify", std::to_string(*target), "", "");
    respond_ephemeral(api, i, st.i18n.tf(lang, "staff.manual_verify.done", {{"user", chat::mention(*target)}}));
}

void handle_maintenance(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    if (!require_staff(api, st, i)) return;
    std::string lang = lang_of(st, i);
    // A missing option counts as false, so the command without it turns maintenance off.
    bool on = commands::opt_bool(i, "enabled").value_or(false);
    st.db.set_setting("maintenance", on ? "1" : "0");
    st.db.audit(std::to_string(i.user.id), on ? "maintenance_on" : "maintenance_off", "", "", "");
    respond_ephemeral(api, i, st.i18n.t(lang, on ? "maintenance.enabled" : "maintenance.disabled"));
}

void handle_vozudida_status(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    auto guild = require_staff(api, st, i);
    if (!guild) return;
    std::string lang = lang_of(st, i);
    const auto& tr = st.i18n;
    chat::Embed e = util::base_embed(util::kBlue, tr.t(lang, "vozudida.title"), "");
    // The steady clock keeps the uptime right when the system time is changed. It is shown in
    // whole minutes, so 179 seconds read as 2.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - st.started_at).count();
    e.fields.push_back({tr.t(lang, "vozudida.uptime"), std::to_string(elapsed / 60), true});
    e.fields.push_back({tr.t(lang, "vozudida.verified_count"), std::to_string(st.db.verified_count()), true});
    e.fields.push_back({tr.t(lang, "vozudida.strikes"), std::to_string(st.db.total_strikes_24h()), true});
    std::string mon = tr.t(lang, "not_available_yet");
    if (auto snap = st.snapshot())
        mon = std::string(snap->healthy ? "OK" : "PROBLEM") + " (height: " +
              (snap->height ? std::to_string(*snap->height) : tr.t(lang, "unavailable")) + ")";
    e.fields.push_back({tr.t(lang, "vozudida.monitor"), mon, false});
    std::string ai_text = tr.t(lang, "vozudida.ai.disabled");
    if (st.config.openai_api_key) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "$%.4f / $%.2f", st.db.ai_month_spend(ai::month_key()), st.config.ai_monthly_cap_usd);
        ai_text = buf;
    }
    e.fields.push_back({tr.t(lang, "vozudida.ai"), ai_text, true});
    e.fields.push_back({tr.t(lang, "vozudida.maintenance"), tr.t(lang, st.db.maintenance_on() ? "vozudida.on" : "vozudida.off"), true});
    size_t channels = 0, roles = 0;
    {
        // The name table is shared between threads, so it is read under a shared lock, and the
        // block ends the lock before the reply is sent. A guild that is not in the table shows 0
        // for both counts.
        std::shared_lock l(st.names_mu);
        if (auto it = st.names.find(*guild); it != st.names.end()) channels = it->second.channels.size(), roles = it->second.roles.size();
    }
    e.fields.push_back({tr.t(lang, "vozudida.channels"), std::to_string(channels), true});
    e.fields.push_back({tr.t(lang, "vozudida.roles"), std::to_string(roles), true});
    commands::respond_embed(api, i, std::move(e), true);
}

// First step of an announcement: stores the draft and shows a preview. Nothing goes to the target
// channel before a press reaches handle_announce_button.
void handle_announce(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    auto guild = require_staff(api, st, i);
    if (!guild) return;
    std::string lang = lang_of(st, i);
    auto message = commands::opt_string(i, "message");
    if (!message) return respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
    auto target = commands::opt_channel(i, "channel");
    if (!target) target = util::channel_id(st, *guild, "announcements");
    if (!target) return respond_ephemeral(api, i, st.i18n.t(lang, "error.channel_missing"));
    (void)api.defer(i, false);
    // The translations come from the model: the draft is built on the model pool.
    auto build = [&api, &st, i, lang, message = *message, target = *target] {
        // The job may run after the handler has returned, so it owns copies of the interaction,
        // language, message and target. It holds api and st by reference, and both must outlive
        // it. The message is filed under the staff member's language, which is also the source
        // language for the translation.
        std::map<std::string, std::string> texts{{lang, message}};
        if (auto tr = ai::translate_announcement(st, lang, message))
            for (auto& [code, t] : *tr) texts.emplace(code, t);  // the author's own text is never replaced
        Json obj = Json::object();
        for (const auto& [code, t] : texts) obj.insert(code, t);
        auto draft = st.db.create_draft(i.user.id, target, lang, obj.dump());
        if (!draft) {
            log::warn(kTarget, "failed to create announcement draft: " + draft.error());
            chat::OutMessage m;
            m.content = st.i18n.t(lang, "error.generic");
            (void)api.edit_original(i, m);
            return;
        }
        chat::OutMessage preview;
        preview.embeds.push_back(util::base_embed(util::kBlue, st.i18n.t(lang, "announce.draft.title"), st.i18n.t(lang, "announce.draft.note")));
        for (auto code : i18n::kLanguages) {
            auto it = texts.find(std::string(code));
            preview.embeds.push_back(util::base_embed(util::kGrey, label(code),
                                                      it != texts.end() ? it->second : st.i18n.t(lang, "announce.no_translation")));
        }
        // The draft id travels in the button ids, for example "announce:approve:12", since the
        // press arrives as an interaction of its own.
        preview.components = Json(Json::Array{chat::action_row(
            {chat::button("announce:approve:" + std::to_string(*draft), st.i18n.t(lang, "announce.approve"), 3),
             chat::button("announce:reject:" + std::to_string(*draft), st.i18n.t(lang, "announce.reject"), 4)})});
        (void)api.edit_original(i, preview);
        st.db.audit(std::to_string(i.user.id), "announce_draft_created", std::to_string(*draft), "", "");
    };
    // If the pool does not take the job, the deferred reply is closed here. lang is still usable,
    // because the job holds its own copy.
    if (!st.model.run(std::move(build))) {
        chat::OutMessage busy;
        busy.content = st.i18n.t(lang, "error.generic");
        (void)api.edit_original(i, busy);
    }
}

// Second step of an announcement. Staff status is tested again, because the person who presses
// need not be the one who wrote the draft. Any action other than reject goes on to posting.
void handle_announce_button(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i, std::string_view action,
                            int64_t draft_id) {
    std::string lang = util::user_lang(st, i.user.id, i.locale);
    if (!i.guild_id) return;
    if (!util::is_staff(api, st, *i.guild_id, i.user.id)) return respond_ephemeral(api, i, st.i18n.t(lang, "error.not_staff"));
    auto draft = st.db.get_draft(draft_id);
    if (!draft) return respond_ephemeral(api, i, st.i18n.t(lang, "announce.not_pending"));
    std::string presser = std::to_string(i.user.id), did = std::to_string(draft_id);
    chat::OutMessage closed;
    closed.components = Json(Json::Array{});
    if (action == "reject") {
        // A press whose claim is refused stops here, so it writes no audit row and leaves the
        // preview as it is.
        if (!st.db.claim_draft(draft_id, "rejected")) return respond_ephemeral(api, i, st.i18n.t(lang, "announce.not_pending"));
        st.db.audit(presser, "announce_rejected", did, "", "");
        (void)api.defer_update(i);
        closed.content = st.i18n.tf(lang, "announce.rejected", {{"user", chat::mention(i.user.id)}});
        (void)api.edit_original(i, closed);
        return;
    }
    // Claimed before the send, so that a press whose claim is refused never reaches the channel.
    if (!st.db.claim_draft(draft_id, "posted")) return respond_ephemeral(api, i, st.i18n.t(lang, "announce.not_pending"));
    std::map<std::string, std::string> texts;
    if (auto j = Json::parse(draft->texts_json); j && j->as_object())
        for (const auto& [k, v] : *j->as_object())
            if (v.as_string()) texts[k] = *v.as_string();
    chat::OutMessage post;
    for (auto code : i18n::kLanguages)
        if (auto it = texts.find(std::string(code)); it != texts.end()) post.embeds.push_back(util::base_embed(util::kBlue, label(code), it->second));
    // Stored text that does not parse, or that holds none of the supported languages, is posted as
    // it stands.
    if (post.embeds.empty()) post.embeds.push_back(util::base_embed(util::kBlue, "ZAVELO NETWORK", draft->texts_json));
    if (auto r = api.send(draft->target_channel_id, post); !r) {
        log::warn(kTarget, "announcement post failed: " + r.error());
        return respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
    }
    st.db.audit(presser, "announce_posted", did, "", "");
    (void)api.defer_update(i);
    closed.content = st.i18n.tf(lang, "announce.approved", {{"user", chat::mention(i.user.id)}});
    (void)api.edit_original(i, closed);
}

}  // namespace zavelo_vozudida::admin
