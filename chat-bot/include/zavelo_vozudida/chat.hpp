#pragma once
// The chat server (Discord) as the bot sees it: the records of its events and the REST
// operations the handlers call. `ChatApi` is implemented over HTTPS by `RestClient`; tests use
// an in-memory stand-in.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/generic_json.hpp"

namespace zavelo_vozudida::chat {

using Id = uint64_t;
using Json = kelvarin_core::json::GenericJson;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr uint64_t kEphemeralFlag = 64;
// Guilds, guild members, guild messages and message content.
inline constexpr uint64_t kIntents = 33283;

struct User {
    Id id = 0;
    std::string name;                   // the account's unique user name
    std::optional<std::string> avatar;  // avatar hash; absent when the user has none
    bool bot = false;
};

struct Member {
    User user;
    std::vector<Id> roles;
    std::optional<int64_t> joined_at;  // Unix seconds
    bool has_role(Id r) const;
};

struct EmbedField {
    std::string name;
    std::string value;
    bool inline_ = false;
};

struct Embed {
    uint32_t colour = 0;
    std::string title;
    std::string description;
    std::vector<EmbedField> fields;
    std::optional<std::string> footer;
    Json to_json() const;
};

struct Attachment {
    std::string filename;
    std::string bytes;
};

// A message the bot sends: as a channel message, an interaction reply or an edit.
struct OutMessage {
    std::optional<std::string> content;
    std::vector<Embed> embeds;
    std::optional<Json> components;  // array of action rows; present means "set", even when empty
    std::vector<Attachment> files;
    bool ephemeral = false;
    Json to_json() const;
};

struct Message {
    Id id = 0;
    Id channel_id = 0;
    std::optional<Id> guild_id;
    User author;
    std::string content;
    bool mention_everyone = false;
    std::vector<Id> mentions;
    std::vector<std::string> attachments;  // file names
    std::optional<Member> member;          // when the event carries it
};

enum class InteractionKind { Ping = 1, Command = 2, Component = 3, Autocomplete = 4, Modal = 5 };

struct Interaction {
    Id id = 0;
    Id application_id = 0;
    std::string token;
    InteractionKind kind = InteractionKind::Command;
    std::optional<Id> guild_id;
    Id channel_id = 0;
    User user;
    std::optional<Member> member;
    std::string locale;
    Json data;  // the interaction's data object as received

    static Result<Interaction> from_json(const Json& j);
    // Command kind 1 (slash), 2 (user menu), 3 (message menu).
    int command_type() const;
    std::string name() const;
    std::string custom_id() const;
};

struct NamedId {
    Id id = 0;
    std::string name;
};

class ChatApi {
public:
    virtual ~ChatApi() = default;
    virtual Result<Id> guild_owner(Id guild) = 0;
    virtual Result<Member> member(Id guild, Id user) = 0;
    virtual Result<User> user(Id user) = 0;
    virtual Result<std::vector<NamedId>> channels(Id guild) = 0;
    virtual Result<std::vector<NamedId>> roles(Id guild) = 0;
    virtual Result<void> add_role(Id guild, Id user, Id role) = 0;
    virtual Result<void> remove_role(Id guild, Id user, Id role) = 0;
    virtual Result<Id> send(Id channel, const OutMessage& m) = 0;
    virtual Result<void> get_message(Id channel, Id message) = 0;
    virtual Result<void> edit_message(Id channel, Id message, const OutMessage& m) = 0;
    virtual Result<void> delete_message(Id channel, Id message) = 0;
    virtual Result<void> send_dm(Id user, const std::string& text) = 0;
    // Sets the member's communication-disabled-until time (Unix seconds).
    virtual Result<void> timeout_until(Id guild, Id user, int64_t until) = 0;
    virtual Result<void> add_reaction(Id channel, Id message, const std::string& emoji) = 0;
    virtual Result<void> respond(const Interaction& i, const OutMessage& m) = 0;
    virtual Result<void> respond_modal(const Interaction& i, const Json& modal) = 0;
    virtual Result<void> defer(const Interaction& i, bool ephemeral) = 0;
    virtual Result<void> defer_update(const Interaction& i) = 0;
    virtual Result<void> edit_original(const Interaction& i, const OutMessage& m) = 0;
    // Replaces the application's commands (of one guild, or global); the count it returns.
    virtual Result<size_t> overwrite_commands(std::optional<Id> guild, const Json& commands) = 0;
};

// Reads an id sent as a decimal string (or a number).
std::optional<Id> id_of(const Json* j);
std::optional<int64_t> parse_timestamp(std::string_view iso8601);
User user_from_json(const Json& j);
std::optional<Member> member_from_json(const Json* j, const User* user);
Message message_from_json(const Json& j);
std::string mention(Id user);
// A button component and an action row holding the given components.
Json button(std::string custom_id, std::string label, uint64_t style);
Json action_row(Json::Array components);

}  // namespace zavelo_vozudida::chat
