#pragma once
// Helpers every handler shares: channels and roles by canonical name, the staff test, posting
// into a named channel, the standard embed, the message hash and a user's language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zavelo_vozudida/chat.hpp"
#include "zavelo_vozudida/state.hpp"

namespace zavelo_vozudida::util {

inline constexpr uint32_t kBlue = 0x5CC9FF;
inline constexpr uint32_t kCoral = 0xFF5C7A;
inline constexpr uint32_t kGrey = 0xC7CEDA;
inline constexpr uint32_t kMint = 0x3DDC97;

extern const std::vector<std::string_view> kChannelNames;  // 42 canonical channel names
extern const std::vector<std::string_view> kRoleNames;     // 15 canonical role names

std::string normalize_name(std::string_view name);
void resolve_names(chat::ChatApi& api, state::BotState& st, chat::Id guild);
std::optional<chat::Id> channel_id(const state::BotState& st, chat::Id guild, std::string_view name);
std::optional<chat::Id> role_id(const state::BotState& st, chat::Id guild, std::string_view name);
bool is_staff(chat::ChatApi& api, state::BotState& st, chat::Id guild, chat::Id user);
void post_to_channel(chat::ChatApi& api, state::BotState& st, chat::Id guild, std::string_view channel_name,
                     chat::Embed embed);
chat::Embed base_embed(uint32_t colour, std::string title, std::string description);
uint64_t content_hash(std::string_view text);
std::string user_lang(state::BotState& st, chat::Id user, std::string_view locale);
// The role ids of STAFF_ROLE_NAMES that resolve in the guild.
std::vector<chat::Id> staff_role_ids(const state::BotState& st, chat::Id guild);

}  // namespace zavelo_vozudida::util
