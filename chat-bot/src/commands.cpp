/*
 * Builds the bot's command definitions and routes incoming interactions to their handlers.
 * build_commands produces the JSON list, and interaction_create compares incoming names with the
 * same strings, so a rename has to be made in both places. Buttons, menus and modals are told
 * apart by their custom id, some of which end in a number that is parsed out and passed on.
 * Handlers read arguments through the typed option readers, which give nothing when an option is
 * absent or has another type. A few simple replies are written here, and other commands are handed
 * to the feature namespaces.
 */
#include <charconv>

#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::commands {
namespace {

// Option type numbers, used both when declaring an option and when checking one that arrives, so
// the two sides agree.
constexpr int kString = 3, kInteger = 4, kBoolean = 5, kUser = 6, kChannel = 7;

// Starts a definition with just a name. The helpers below take the object by value and return it
// extended, which lets build_commands nest them.
Json slash(std::string_view name) {
    Json c = Json::object();
    c.insert("name", std::string(name));
    return c;
}

Json with_options(Json c, std::vector<Json> options) {
    c.insert("options", Json(Json::Array(std::move(options))));
    return c;
}

Json staff_only(Json c) {
    c.insert("default_member_permissions", std::string(kModerateMembers));
    return c;
}

// The top-level options of the command, in order.
const Json::Array* options_of(const chat::Interaction& i) {
    auto* o = i.data.get("options");
    return o ? o->as_array() : nullptr;
}

// The first option of that name whose value passes `accept`.
template <class F>
auto find_option(const chat::Interaction& i, std::string_view name, F accept) -> decltype(accept(std::declval<const Json&>())) {
    if (auto* opts = options_of(i))
        for (const auto& o : *opts) {
            auto* n = o.get("name");
            auto* v = o.get("value");
            // Options without a value are skipped here, which is why the callbacks may dereference
            // get("value") without testing it.
            if (!n || !n->as_string() || *n->as_string() != name || !v) continue;
            // This tests whether the optional holds something, not what it holds, so a boolean
            // option set to false is still returned.
            if (auto r = accept(o)) return r;
        }
    return std::nullopt;
}

std::optional<uint64_t> option_type(const Json& o) {
    auto* t = o.get("type");
    return t ? t->as_u64() : std::nullopt;
}

}  // namespace

// English is the base description and the other languages go into the localization map. The bot's
// own language code is "zh", but the map key has to be "zh-CN".
Json desc(Json command, const state::BotState& st, std::string_view key) {
    command.insert("description", st.i18n.t("en", key));
    Json loc = Json::object();
    loc.insert("ja", st.i18n.t("ja", key));
    loc.insert("zh-CN", st.i18n.t("zh", key));
    loc.insert("ko", st.i18n.t("ko", key));
    command.insert("description_localizations", std::move(loc));
    return command;
}

Json opt(const state::BotState& st, int type, std::string_view name, std::string_view key, bool required) {
    Json o = Json::object();
    o.insert("type", static_cast<uint64_t>(type));
    o.insert("name", std::string(name));
    // desc takes its argument by value, so the object is moved in and has to be assigned back
    // before "required" is added.
    o = desc(std::move(o), st, key);
    o.insert("required", required);
    return o;
}

// Builds the full list, with texts looked up in st.i18n. In the option lists, required options
// come before optional ones, and that order should be kept when adding more.
Json build_commands(const state::BotState& st) {
    Json::Array list;
    auto plain = [&](std::string_view name, std::string_view key) { list.push_back(desc(slash(name), st, key)); };
    plain("help", "cmd.help.desc");
    plain("verify", "cmd.verify.desc");
    plain("language", "cmd.language.desc");
    plain("status", "cmd.status.desc");
    plain("network", "cmd.network.desc");
    // Built separately because opt has no parameter for limits; the lower bound is added before
    // the option joins the command. The height may be left out by the user.
    Json height = opt(st, kInteger, "height", "cmd.block.opt.height", false);
    height.insert("min_value", 0);
    list.push_back(with_options(desc(slash("block"), st, "cmd.block.desc"), {height}));
    plain("validators", "cmd.validators.desc");
    plain("docs", "cmd.docs.desc");
    plain("roadmap", "cmd.roadmap.desc");
    list.push_back(with_options(desc(slash("ask"), st, "cmd.ask.desc"), {opt(st, kString, "question", "cmd.ask.opt.question", true)}));
    list.push_back(with_options(desc(slash("report"), st, "cmd.report.desc"),
                                {opt(st, kUser, "user", "cmd.report.opt.user", true),
                                 opt(st, kString, "reason", "cmd.report.opt.reason", true)}));
    // The command name has a hyphen while the translation key has an underscore, so neither can be
    // derived by copying the other.
    plain("gm-stats", "cmd.gm_stats.desc");
    list.push_back(staff_only(with_options(desc(slash("announce"), st, "cmd.announce.desc"),
                                           {opt(st, kString, "message", "cmd.announce.opt.message", true),
                                            opt(st, kChannel, "channel", "cmd.announce.opt.channel", false)})));
    list.push_back(staff_only(with_options(desc(slash("maintenance"), st, "cmd.maintenance.desc"),
                                           {opt(st, kBoolean, "enabled", "cmd.maintenance.opt.enabled", true)})));
    list.push_back(staff_only(with_options(desc(slash("warn"), st, "cmd.warn.desc"),
                                           {opt(st, kUser, "user", "cmd.warn.opt.user", true),
                                            opt(st, kString, "reason", "cmd.warn.opt.reason", true)})));
    Json minutes = opt(st, kInteger, "minutes", "cmd.timeout.opt.minutes", true);
    minutes.insert("min_value", 0);
    // 40320 minutes is 28 days: 28 * 24 * 60.
    minutes.insert("max_value", 40320);
    list.push_back(staff_only(with_options(desc(slash("timeout"), st, "cmd.timeout.desc"),
                                           {opt(st, kUser, "user", "cmd.timeout.opt.user", true), minutes,
                                            opt(st, kString, "reason", "cmd.timeout.opt.reason", false)})));
    list.push_back(staff_only(with_options(desc(slash("unverify"), st, "cmd.unverify.desc"),
                                           {opt(st, kUser, "user", "cmd.unverify.opt.user", true),
                                            opt(st, kString, "reason", "cmd.unverify.opt.reason", false)})));
    list.push_back(staff_only(desc(slash("vozudida-status"), st, "cmd.vozudida_status.desc")));
    // Menu entries carry an explicit type and no description or options. Their names come from the
    // translations, so interaction_create recognises them by type, not by name.
    Json user_menu = Json::object();
    user_menu.insert("name", st.i18n.t("en", "cmd.manual_verify.name"));
    user_menu.insert("type", uint64_t{2});
    list.push_back(staff_only(std::move(user_menu)));
    Json msg_menu = Json::object();
    msg_menu.insert("name", st.i18n.t("en", "cmd.translate.name"));
    msg_menu.insert("type", uint64_t{3});
    // Unlike the user menu above, this entry also has localized names, and it is not wrapped in
    // staff_only.
    Json names = Json::object();
    names.insert("ja", st.i18n.t("ja", "cmd.translate.name"));
    names.insert("zh-CN", st.i18n.t("zh", "cmd.translate.name"));
    names.insert("ko", st.i18n.t("ko", "cmd.translate.name"));
    msg_menu.insert("name_localizations", std::move(names));
    list.push_back(std::move(msg_menu));
    return Json(std::move(list));
}

std::optional<std::string> opt_string(const chat::Interaction& i, std::string_view name) {
    return find_option(i, name, [](const Json& o) -> std::optional<std::string> {
        auto* v = o.get("value");
        // An option with no type compares unequal to the number and is rejected too.
        if (option_type(o) != uint64_t{kString} || !v->as_string()) return std::nullopt;
        return *v->as_string();
    });
}

std::optional<int64_t> opt_integer(const chat::Interaction& i, std::string_view name) {
    return find_option(i, name, [](const Json& o) -> std::optional<int64_t> {
        if (option_type(o) != uint64_t{kInteger}) return std::nullopt;
        // The JSON value may hold an integer as signed or unsigned, so both alternatives are
        // tried. An unsigned value above INT64_MAX is rejected because the cast could not
        // represent it.
        const auto& v = o.get("value")->variant();
        if (auto* s = std::get_if<int64_t>(&v)) return *s;
        if (auto* u = std::get_if<uint64_t>(&v); u && *u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
        return std::nullopt;
    });
}

std::optional<bool> opt_bool(const chat::Interaction& i, std::string_view name) {
    return find_option(i, name, [](const Json& o) -> std::optional<bool> {
        if (option_type(o) != uint64_t{kBoolean}) return std::nullopt;
        // Only a real JSON boolean is accepted; numbers and strings such as "true" give nullopt.
        if (auto* b = std::get_if<bool>(&o.get("value")->variant())) return *b;
        return std::nullopt;
    });
}

// User and channel options arrive as ids; the resolved objects are not needed for the id.
std::optional<chat::Id> opt_user(const chat::Interaction& i, std::string_view name) {
    // Conversion goes through id_of, so an id sent as a string or as a number is read alike.
    return find_option(i, name, [](const Json& o) -> std::optional<chat::Id> {
        if (option_type(o) != uint64_t{kUser}) return std::nullopt;
        return chat::id_of(o.get("value"));
    });
}

std::optional<chat::Id> opt_channel(const chat::Interaction& i, std::string_view name) {
    return find_option(i, name, [](const Json& o) -> std::optional<chat::Id> {
        if (option_type(o) != uint64_t{kChannel}) return std::nullopt;
        return chat::id_of(o.get("value"));
    });
}

// Picks the reply language from the user's id and the locale sent with the interaction; handlers
// call it first so that error replies are translated too.
std::string lang_of(state::BotState& st, const chat::Interaction& i) { return util::user_lang(st, i.user.id, i.locale); }

// Takes the embed by value and moves it into a message with no text. The ephemeral flag decides
// whether the message carries kEphemeralFlag.
void respond_embed(chat::ChatApi& api, const chat::Interaction& i, chat::Embed e, bool ephemeral) {
    chat::OutMessage m;
    m.embeds.push_back(std::move(e));
    m.ephemeral = ephemeral;
    (void)api.respond(i, m);
}

void respond_ephemeral(chat::ChatApi& api, const chat::Interaction& i, std::string text) {
    chat::OutMessage m;
    m.content = std::move(text);
    m.ephemeral = true;
    (void)api.respond(i, m);
}

// Gives nullopt for text that is not a number, and the callers then ignore the click or
// submission.
std::optional<int64_t> parse_custom_id_number(std::string_view s) { return config::parse_i64(s); }

void handle_help(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    respond_embed(api, i, util::base_embed(util::kBlue, st.i18n.t(lang, "help.title"), st.i18n.t(lang, "help.body")), true);
}

void handle_docs(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    std::string body = st.i18n.tf(lang, "docs.body",
                                  {{"dashboard", st.config.public_dashboard_url}, {"explorer", st.config.public_explorer_url}});
    respond_embed(api, i, util::base_embed(util::kGrey, st.i18n.t(lang, "docs.title"), body), false);
}

// Posts a user's report to the moderation channel, records it in the audit table and confirms to
// the reporter. The replies use the reporter's language, while the posted entry is in English
// whoever sends it.
void handle_report(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    auto user = opt_user(i, "user");
    auto reason = opt_string(i, "reason");
    // Besides both options, a guild is required, since the log channel is looked up within it.
    if (!user || !reason || !i.guild_id) {
        respond_ephemeral(api, i, st.i18n.t(lang, "error.generic"));
        return;
    }
    // Checked before anything is written, so a guild without the channel yields a specific error
    // and no audit row.
    if (!util::channel_id(st, *i.guild_id, "moderation-logs")) {
        respond_ephemeral(api, i, st.i18n.t(lang, "error.channel_missing"));
        return;
    }
    std::string body = st.i18n.t("en", "report.reporter") + ": " + chat::mention(i.user.id) + "\n" +
                       st.i18n.t("en", "report.target") + ": " + chat::mention(*user) + "\n" +
                       st.i18n.t("en", "report.reason") + ": " + *reason;
    util::post_to_channel(api, st, *i.guild_id, "moderation-logs", util::base_embed(util::kGrey, st.i18n.t("en", "report.title"), body));
    st.db.audit(std::to_string(i.user.id), "user_report", std::to_string(*user), *reason, "");
    respond_ephemeral(api, i, st.i18n.t(lang, "report.done"));
}

void handle_language(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    std::string lang = lang_of(st, i);
    chat::OutMessage m;
    m.content = st.i18n.t(lang, "lang.prompt");
    // The message is assembled by hand because respond_ephemeral carries text only and this reply
    // needs a select menu.
    m.components = verify::language_select_menu(st, lang);
    m.ephemeral = true;
    (void)api.respond(i, m);
}

// Entry point for interactions, split by kind. Kinds other than the three handled here, and custom
// ids that match nothing, fall through without a reply.
void interaction_create(chat::ChatApi& api, state::BotState& st, const chat::Interaction& i) {
    using K = chat::InteractionKind;
    if (i.kind == K::Command) {
        int type = i.command_type();
        // Menu types are tested before the name, because a menu entry's name is translated text
        // and is not a stable key.
        if (type == 2) return admin::handle_manual_verify(api, st, i);
        if (type == 3) return community::handle_translate(api, st, i);
        std::string name = i.name();
        if (name == "help") return handle_help(api, st, i);
        if (name == "verify") {
            // Verification from a command needs a guild; elsewhere the user gets the generic error
            // in English.
            if (!i.guild_id) return respond_ephemeral(api, i, st.i18n.t("en", "error.generic"));
            return handle_verify(api, st, i);
        }
        if (name == "language") return handle_language(api, st, i);
        if (name == "status") return handle_status(api, st, i);
        if (name == "network") return handle_network(api, st, i);
        if (name == "block") return handle_block(api, st, i);
        if (name == "validators") return handle_validators(api, st, i);
        if (name == "docs") return handle_docs(api, st, i);
        if (name == "roadmap") {
            std::string lang = lang_of(st, i);
            return respond_embed(api, i, util::base_embed(util::kGrey, st.i18n.t(lang, "roadmap.title"), st.i18n.t(lang, "roadmap.body")), false);
        }
        if (name == "ask") return handle_ask(api, st, i);
        if (name == "report") return handle_report(api, st, i);
        if (name == "gm-stats") return community::handle_gm_stats(api, st, i);
        if (name == "announce") return admin::handle_announce(api, st, i);
        if (name == "maintenance") return admin::handle_maintenance(api, st, i);
        if (name == "warn") return admin::handle_warn(api, st, i);
        if (name == "timeout") return admin::handle_timeout(api, st, i);
        if (name == "unverify") return admin::handle_unverify(api, st, i);
        if (name == "vozudida-status") return admin::handle_vozudida_status(api, st, i);
        // An interaction whose name is missing also ends here, as name() then returns an empty
        // string.
        log::warn("zavelo_vozudida", "unknown command: " + name);
        return;
    }
    if (i.kind == K::Component) {
        std::string id = i.custom_id();
        // Exact ids are compared first, then prefixes that carry data.
        if (id == "verify:start") {
            if (i.guild_id) (void)api.respond(i, verify::start_verification(api, st, *i.guild_id, i.user, i.locale));
            return;
        }
        if (id == "lang:select") return verify::handle_language_select(api, st, i);
        if (id.starts_with("verify:answer:")) {
            // 14 is the length of "verify:answer:", so "verify:answer:7" leaves "7". The offset
            // has to change together with the prefix.
            if (auto n = parse_custom_id_number(std::string_view(id).substr(14))) verify::handle_answer_button(api, st, i, *n);
            return;
        }
        if (id.starts_with("announce:")) {
            // After the 9 characters of "announce:", the rest is an action, a number and possibly
            // more. With an invented action, "announce:x:42:5" splits into action "x" and "42:5".
            std::string_view rest = std::string_view(id).substr(9);
            size_t colon = rest.find(':');
            if (colon == std::string_view::npos) return;
            std::string_view action = rest.substr(0, colon), num = rest.substr(colon + 1);
            // Cuts off whatever follows the number, so "42:5" becomes "42". Without a further
            // colon, find gives npos and the text stays whole.
            num = num.substr(0, num.find(':'));
            // action is a view into the local id, so the handler may use it during the call but
            // must copy it to keep it longer.
            if (auto n = parse_custom_id_number(num)) admin::handle_announce_button(api, st, i, action, *n);
        }
        return;
    }
    if (i.kind == K::Modal) {
        std::string id = i.custom_id();
        // 13 is the length of "verify:modal:", and the remainder must parse as a number for the
        // submission to be handled.
        if (id.starts_with("verify:modal:"))
            if (auto n = parse_custom_id_number(std::string_view(id).substr(13))) verify::handle_modal_submit(api, st, i, *n);
    }
}

}  // namespace zavelo_vozudida::commands
