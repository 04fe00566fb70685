/*
 * Converts between the chat platform's JSON and the typed structs the handlers use. On the way
 * out, an OutMessage renders itself and its Embeds into one object, and button and action_row
 * build the component parts. On the way in, the parsers build on each other: ids go through id_of,
 * users through user_from_json, and a member takes its user from its own JSON or from the caller.
 * Missing or mistyped fields mostly become defaults, while an interaction with an unusable type is
 * refused with an error. No state is kept between calls.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "zavelo_vozudida/chat.hpp"
#include "zavelo_vozudida/config.hpp"

namespace zavelo_vozudida::chat {

bool Member::has_role(Id r) const { return std::find(roles.begin(), roles.end(), r) != roles.end(); }

// Empty title, description and fields are left out, but the colour is written even when it is
// zero.
Json Embed::to_json() const {
    Json e = Json::object();
    if (!title.empty()) e.insert("title", title);
    if (!description.empty()) e.insert("description", description);
    e.insert("color", static_cast<uint64_t>(colour));
    if (!fields.empty()) {
        Json::Array fs;
        for (const auto& f : fields) {
            Json o = Json::object();
            o.insert("name", f.name);
            o.insert("value", f.value);
            o.insert("inline", f.inline_);
            fs.push_back(std::move(o));
        }
        e.insert("fields", Json(std::move(fs)));
    }
    if (footer) {
        Json f = Json::object();
        f.insert("text", *footer);
        e.insert("footer", std::move(f));
    }
    return e;
}

Json OutMessage::to_json() const {
    Json m = Json::object();
    // An empty string that was set is still written, and only an unset content is omitted, so an
    // edit can send "" on purpose.
    if (content) m.insert("content", *content);
    Json::Array es;
    for (const auto& e : embeds) es.push_back(e.to_json());
    // Text without embeds still writes an empty "embeds" array, which states outright that there
    // are none. A message with neither text nor embeds omits the key.
    if (!embeds.empty() || content) m.insert("embeds", Json(std::move(es)));
    if (components) m.insert("components", *components);
    if (ephemeral) m.insert("flags", kEphemeralFlag);
    if (!files.empty()) {
        Json::Array as;
        for (size_t i = 0; i < files.size(); ++i) {
            Json a = Json::object();
            // The id is the file's index, so the first file gets 0 and the ids hold only while
            // files keeps its order.
            a.insert("id", static_cast<uint64_t>(i));
            a.insert("filename", files[i].filename);
            as.push_back(std::move(a));
        }
        m.insert("attachments", Json(std::move(as)));
    }
    return m;
}

// Accepts an id written as a JSON string or as a number. A null pointer gives nullopt, so callers
// can pass a lookup result straight in and then choose between value_or(0) and keeping the gap.
std::optional<Id> id_of(const Json* j) {
    if (j == nullptr) return std::nullopt;
    if (auto* s = j->as_string()) return config::parse_u64(*s);
    return j->as_u64();
}

std::optional<int64_t> parse_timestamp(std::string_view t) {
    // "2026-12-17T20:00:00.123000+00:00" or with a trailing Z; seconds precision is enough.
    if (t.size() < 19) return std::nullopt;
    // Reads exactly n characters as a number; stopping early counts as failure, so "2x" gives
    // nullopt and not 2. It does no bounds check of its own: the length test above covers the
    // fixed columns, which end at 19.
    auto num = [&](size_t at, size_t n) -> std::optional<int> {
        int v = 0;
        auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + n, v);
        if (ec != std::errc() || p != t.data() + at + n) return std::nullopt;
        return v;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    using namespace std::chrono;
    auto days = sys_days(year(*y) / month(static_cast<unsigned>(*mo)) / day(static_cast<unsigned>(*d)));
    // For 1970-01-02T01:00:00 this is 86400 + 3600 = 90000.
    int64_t secs = duration_cast<seconds>(days.time_since_epoch()).count() + *h * 3600 + *mi * 60 + *s;
    // An explicit offset other than +00:00 is applied.
    size_t tz = t.find_first_of("+-", 19);
    // The search starts at column 19 so that the hyphens inside the date are not taken for an
    // offset. The length test makes room for the sign, two digits, a separator and two digits.
    if (tz != std::string_view::npos && tz + 6 <= t.size()) {
        auto oh = num(tz + 1, 2), om = num(tz + 4, 2);
        // Clocks ahead of UTC show a later time, so a plus offset is subtracted: 20:00:00+09:00
        // loses 32400 seconds and becomes 11:00:00 UTC.
        if (oh && om) secs -= (t[tz] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    }
    return secs;
}

User user_from_json(const Json& j) {
    User u;
    u.id = id_of(j.get("id")).value_or(0);
    if (auto* n = j.get("username"); n && n->as_string()) u.name = *n->as_string();
    if (auto* a = j.get("avatar"); a && a->as_string()) u.avatar = *a->as_string();
    if (auto* b = j.get("bot"); b) u.bot = *b == Json(true);
    return u;
}

// A user object inside the member JSON wins over the one passed in, which is only a fallback. Role
// entries that don't parse as ids are skipped without failing the member.
std::optional<Member> member_from_json(const Json* j, const User* user) {
    if (j == nullptr || !j->is_object()) return std::nullopt;
    Member m;
    if (auto* u = j->get("user"); u && u->is_object()) m.user = user_from_json(*u);
    else if (user) m.user = *user;
    if (auto* rs = j->get("roles"); rs && rs->as_array())
        for (const auto& r : *rs->as_array())
            if (auto id = id_of(&r)) m.roles.push_back(*id);
    if (auto* ja = j->get("joined_at"); ja && ja->as_string()) m.joined_at = parse_timestamp(*ja->as_string());
    return m;
}

Message message_from_json(const Json& j) {
    Message m;
    m.id = id_of(j.get("id")).value_or(0);
    m.channel_id = id_of(j.get("channel_id")).value_or(0);
    // Stays optional, unlike the ids above, because callers treat a missing guild as a case of its
    // own.
    m.guild_id = id_of(j.get("guild_id"));
    if (auto* a = j.get("author"); a && a->is_object()) m.author = user_from_json(*a);
    if (auto* c = j.get("content"); c && c->as_string()) m.content = *c->as_string();
    if (auto* e = j.get("mention_everyone"); e) m.mention_everyone = *e == Json(true);
    if (auto* ms = j.get("mentions"); ms && ms->as_array())
        for (const auto& u : *ms->as_array())
            if (auto id = id_of(u.get("id"))) m.mentions.push_back(*id);
    if (auto* as = j.get("attachments"); as && as->as_array())
        for (const auto& a : *as->as_array())
            if (auto* f = a.get("filename"); f && f->as_string()) m.attachments.push_back(*f->as_string());
    // Has to follow the author parsing, since m.author is copied as the member's user when the
    // member JSON has none.
    m.member = member_from_json(j.get("member"), &m.author);
    return m;
}

std::string mention(Id user) { return "<@" + std::to_string(user) + ">"; }

Json button(std::string custom_id, std::string label, uint64_t style) {
    Json b = Json::object();
    b.insert("type", uint64_t{2});
    b.insert("style", style);
    b.insert("label", std::move(label));
    b.insert("custom_id", std::move(custom_id));
    return b;
}

Json action_row(Json::Array components) {
    Json r = Json::object();
    r.insert("type", uint64_t{1});
    r.insert("components", Json(std::move(components)));
    return r;
}

Result<Interaction> Interaction::from_json(const Json& j) {
    Interaction i;
    i.id = id_of(j.get("id")).value_or(0);
    i.application_id = id_of(j.get("application_id")).value_or(0);
    if (auto* t = j.get("token"); t && t->as_string()) i.token = *t->as_string();
    auto type = j.get("type") ? j.get("type")->as_u64() : std::nullopt;
    // The range check must come before the cast, so that kind is never built from a number outside
    // 1 to 5.
    if (!type || *type < 1 || *type > 5) return std::unexpected(std::string("unknown interaction type"));
    i.kind = static_cast<InteractionKind>(*type);
    i.guild_id = id_of(j.get("guild_id"));
    i.channel_id = id_of(j.get("channel_id")).value_or(0);
    // The user sits inside "member" when that object is present and at the top level otherwise.
    // i.user is filled first because member_from_json falls back to it.
    if (auto* m = j.get("member"); m && m->is_object()) {
        if (auto* u = m->get("user"); u && u->is_object()) i.user = user_from_json(*u);
        i.member = member_from_json(m, &i.user);
    } else if (auto* u = j.get("user"); u && u->is_object()) {
        i.user = user_from_json(*u);
    }
    if (auto* l = j.get("locale"); l && l->as_string()) i.locale = *l->as_string();
    if (auto* d = j.get("data")) i.data = *d;
    return i;
}

// A missing type counts as 1, which interaction_create dispatches by name.
int Interaction::command_type() const {
    auto t = data.get("type") ? data.get("type")->as_u64() : std::nullopt;
    return t ? static_cast<int>(*t) : 1;
}

std::string Interaction::name() const {
    auto* n = data.get("name");
    return n && n->as_string() ? *n->as_string() : std::string();
}

std::string Interaction::custom_id() const {
    auto* n = data.get("custom_id");
    return n && n->as_string() ? *n->as_string() : std::string();
}

}  // namespace zavelo_vozudida::chat
