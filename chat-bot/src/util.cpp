/*
 * Ties the fixed channel and role names used by the bot to the ids of a guild, and offers the
 * posting, staff and language helpers built on them. resolve_names fills st.names for one guild;
 * until that has happened, channel_id and role_id find nothing, so posts are skipped and no staff
 * role is known. Lookups take st.names_mu shared, while the final store takes it exclusively.
 */
#include "zavelo_vozudida/util.hpp"

#include <unordered_map>

#include "text.hpp"
#include "zavelo_vozudida/log.hpp"

namespace zavelo_vozudida::util {

// These spellings are the keys of the cache. post_to_channel finds a channel only if the name it
// is given appears here exactly.
const std::vector<std::string_view> kChannelNames = {
    "welcome", "rules", "verify", "choose-language", "announcements", "official-links", "roadmap", "general-en",
    "general-ja", "general-zh", "general-ko", "gm-gn", "global-chat", "media-share", "memes", "off-topic",
    "questions", "suggestions", "showcase", "developers", "kelvarin-core-dev", "tavro-language",
    "evm-compatibility", "bug-reports", "github-updates", "network-status", "validators", "testnet-guide",
    "faucet", "testnet-feedback", "zuq-token", "staking", "bridges", "dex", "ecosystem", "support",
    "security-alerts", "vozudida-commands", "staff-chat", "moderation-logs", "network-alerts", "bot-logs"};

// Lookups do not normalise, so a configured staff role name must be spelled as it is here.
const std::vector<std::string_view> kRoleNames = {
    "Founder", "Administrator", "Moderator", "ZAVELO Vozudida", "Core Developer", "Validator", "Developer",
    "Testnet Participant", "Verified", "Member", "Newcomer", "English", "Japanese", "Chinese", "Korean"};

// Drops everything except letters and numbers and lower-cases the rest, so a decorated "🐞
// Bug_Reports" and the known "bug-reports" both become "bugreports".
std::string normalize_name(std::string_view name) {
    std::string out;
    for (char32_t c : text::decode(name))
        if (text::is_alphanumeric(c)) out += text::lower_char(c);
    return out;
}

namespace {

// Fills `into` from the guild's actual names; false when the fetch failed.
void match_names(state::BotState& st, chat::Id guild, const chat::Result<std::vector<chat::NamedId>>& fetched,
                 const std::vector<std::string_view>& known, std::string_view kind, std::map<std::string, uint64_t>& into) {
    // The fetch must have succeeded, since its value is read without a check; resolve_names tests
    // it before calling.
    std::unordered_map<std::string, chat::Id> by_norm;
    for (const auto& n : *fetched) by_norm[normalize_name(n.name)] = n.id;  // a later one replaces an earlier
    for (std::string_view k : known) {
        auto it = by_norm.find(normalize_name(k));
        // A name the guild does not have keeps the id already loaded from the database, if there
        // was one.
        if (it == by_norm.end()) continue;
        // Stored under the known spelling, not the guild's own, because lookups use the known one.
        into[std::string(k)] = it->second;
        st.db.cache_name(guild, kind, k, it->second);
    }
}

}  // namespace

// Starts from the ids saved in the database and lets fresh matches overwrite them, so a failed
// fetch still leaves the last known ids usable.
void resolve_names(chat::ChatApi& api, state::BotState& st, chat::Id guild) {
    state::NameCache cache;
    for (std::string_view n : kChannelNames)
        if (auto id = st.db.cached_name(guild, "channel", n)) cache.channels[std::string(n)] = *id;
    for (std::string_view n : kRoleNames)
        if (auto id = st.db.cached_name(guild, "role", n)) cache.roles[std::string(n)] = *id;

    auto channels = api.channels(guild);
    if (channels) match_names(st, guild, channels, kChannelNames, "channel", cache.channels);
    else log::warn("zavelo_vozudida::util", "failed to fetch channels for name resolution: " + channels.error());
    auto roles = api.roles(guild);
    if (roles) match_names(st, guild, roles, kRoleNames, "role", cache.roles);
    else log::warn("zavelo_vozudida::util", "failed to fetch roles for name resolution: " + roles.error());

    log::info("zavelo_vozudida::util", "resolved guild names",
              {{"guild", std::to_string(guild)},
               {"channels", std::to_string(cache.channels.size())},
               {"roles", std::to_string(cache.roles.size())}});
    // The new cache is built without the lock, so readers do not wait for the network. The guild's
    // old entry is then replaced as a whole.
    std::unique_lock l(st.names_mu);
    st.names[guild] = std::move(cache);
}

// Reads only the cache and never asks the chat server. The id is copied out while the lock is
// held, so a later refresh cannot affect the caller.
std::optional<chat::Id> channel_id(const state::BotState& st, chat::Id guild, std::string_view name) {
    std::shared_lock l(st.names_mu);
    auto g = st.names.find(guild);
    if (g == st.names.end()) return std::nullopt;
    auto it = g->second.channels.find(std::string(name));
    if (it == g->second.channels.end()) return std::nullopt;
    return it->second;
}

std::optional<chat::Id> role_id(const state::BotState& st, chat::Id guild, std::string_view name) {
    std::shared_lock l(st.names_mu);
    auto g = st.names.find(guild);
    if (g == st.names.end()) return std::nullopt;
    auto it = g->second.roles.find(std::string(name));
    if (it == g->second.roles.end()) return std::nullopt;
    return it->second;
}

// Names that are not resolved are left out, so the list can be shorter than the configured one, or
// empty. role_id takes the shared lock separately for each name.
std::vector<chat::Id> staff_role_ids(const state::BotState& st, chat::Id guild) {
    std::vector<chat::Id> out;
    for (const auto& n : st.config.staff_role_names)
        if (auto id = role_id(st, guild, n)) out.push_back(*id);
    return out;
}

// The owner counts as staff whatever their roles. If the owner lookup fails, the roles decide; if
// the member lookup fails too, the answer is no.
bool is_staff(chat::ChatApi& api, state::BotState& st, chat::Id guild, chat::Id user) {
    if (auto owner = api.guild_owner(guild); owner && *owner == user) return true;
    auto m = api.member(guild, user);
    if (!m) return false;
    for (chat::Id r : staff_role_ids(st, guild))
        if (m->has_role(r)) return true;
    return false;
}

// A missing channel or a failed send is only logged, so a caller such as security::enforce carries
// on but does not learn that the post was lost.
void post_to_channel(chat::ChatApi& api, state::BotState& st, chat::Id guild, std::string_view channel_name,
                     chat::Embed embed) {
    auto ch = channel_id(st, guild, channel_name);
    if (!ch) {
        log::warn("zavelo_vozudida::util", "log channel #" + std::string(channel_name) + " is not resolved; skipping post");
        return;
    }
    chat::OutMessage m;
    m.embeds.push_back(std::move(embed));
    if (auto r = api.send(*ch, m); !r)
        log::warn("zavelo_vozudida::util", "failed to post to #" + std::string(channel_name) + ": " + r.error());
}

chat::Embed base_embed(uint32_t colour, std::string title, std::string description) {
    chat::Embed e;
    e.colour = colour;
    e.title = std::move(title);
    e.description = std::move(description);
    return e;
}

// Hashes the text exactly as given. Texts meant to count as equal must be normalised first, as
// security::screen does by lower-casing and trimming.
uint64_t content_hash(std::string_view t) { return text::siphash13_str(t); }

// A stored language wins and is returned as it is; only the fallback locale is normalised.
std::string user_lang(state::BotState& st, chat::Id user, std::string_view locale) {
    if (auto l = st.db.user_lang(user)) return *l;
    return i18n::normalize_locale(locale);
}

}  // namespace zavelo_vozudida::util
