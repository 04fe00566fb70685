/*
 * Turns bot actions into HTTP requests against the chat server's REST API and decodes the JSON
 * answers. Each request goes through RestClient::call, which adds the bot token, encodes the
 * payload, waits out one short rate limit and turns transport, status and parse failures into
 * error strings. Answers to an interaction share callback(), while edit_original() takes the
 * webhook path with the same interaction token. overwrite_commands() needs the application id,
 * which Gateway stores when READY arrives, so it must not run before that.
 */
#include <openssl/rand.h>

#include <cctype>
#include <ctime>
#include <thread>

#include "zavelo_vozudida/discord.hpp"

namespace zavelo_vozudida::discord {
namespace {

// Applies to each attempt by itself, so a call that is retried can use it twice, plus the
// rate-limit wait in between.
constexpr auto kRestTimeout = std::chrono::seconds(15);
// A rate-limited request is retried once when the server asks for a short wait.
constexpr double kMaxRetryAfterSecs = 10.0;

// Leaves letters, digits and the four marks - _ . ~ as they are and writes each other byte as %
// and two hex digits. A slash becomes %2F, so an emoji or token cannot add a path segment, and the
// two UTF-8 bytes C3 A9 become %C3%A9.
std::string pct_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: std::isalnum and the index c >> 4 must not see a negative value
    // for bytes above 127.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += '%', out += kHex[c >> 4], out += kHex[c & 15];
    }
    return out;
}

// Formats Unix seconds as UTC; 0 gives 1970-01-01T00:00:00+00:00. gmtime_r yields UTC, which is
// why the offset can be a fixed part of the format, and it fills a local tm rather than a buffer
// shared between threads.
std::string iso8601(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

// Makes a separator that is unlikely to occur inside an uploaded file. Only the low four bits of
// each random byte are used, so the result is 8 fixed characters plus 12 hex digits, 20 in all.
std::string boundary() {
    unsigned char r[12];
    RAND_bytes(r, sizeof r);
    std::string b = "vozudida";
    for (unsigned char c : r) b += "0123456789abcdef"[c & 15];
    return b;
}

chat::Json message_payload(const chat::OutMessage& m) { return m.to_json(); }

}  // namespace

// Sends one request and returns the parsed answer. With files present the payload is multipart,
// with the JSON in the part payload_json; otherwise it is plain JSON, or no payload at all when
// body is null. Network errors are returned at once, and only a 429 status can lead to a second
// attempt.
chat::Result<chat::Json> RestClient::call(std::string_view method, const std::string& path, const chat::Json* body,
                                          const std::vector<chat::Attachment>* files) {
    std::vector<http::Header> headers{{"Authorization", "Bot " + token_}};
    // Declared outside the loop because the request gets only a view of it, and a retry must send
    // the same bytes again.
    std::optional<std::string> payload;
    if (files && !files->empty()) {
        std::string b = boundary();
        headers.push_back({"Content-Type", "multipart/form-data; boundary=" + b});
        // Each part opens with two dashes and the boundary, and a blank line parts its headers
        // from its content. Without a body an empty JSON object is sent, so payload_json is
        // present in any upload.
        std::string out = "--" + b + "\r\nContent-Disposition: form-data; name=\"payload_json\"\r\nContent-Type: application/json\r\n\r\n" +
                          (body ? body->dump() : std::string("{}")) + "\r\n";
        // The index in files[k] follows the order of the vector, so a payload that refers to
        // attachments by number depends on that order.
        for (size_t k = 0; k < files->size(); ++k) {
            const auto& f = (*files)[k];
            out += "--" + b + "\r\nContent-Disposition: form-data; name=\"files[" + std::to_string(k) + "]\"; filename=\"" +
                   f.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.bytes + "\r\n";
        }
        // The two dashes after the boundary mark the end of the multipart body; without them the
        // receiver would expect another part.
        out += "--" + b + "--\r\n";
        payload = std::move(out);
    } else if (body) {
        headers.push_back({"Content-Type", "application/json"});
        payload = body->dump();
    }
    for (int attempt = 0;; ++attempt) {
        auto r = http_.request(method, base_ + path, headers, payload ? std::optional<std::string_view>(*payload) : std::nullopt,
                               kRestTimeout);
        if (!r) return std::unexpected(r.error());
        if (r->status == 429 && attempt == 0) {
            // One second is the fallback when the 429 answer holds no readable retry_after. The
            // value may be stored as a floating-point number or as an integer, so both are tried:
            // 2.5 and 2 each give the matching wait.
            double wait = 1.0;
            if (auto j = chat::Json::parse(r->body))
                if (auto* ra = j->get("retry_after")) {
                    if (auto* d = std::get_if<double>(&ra->variant())) wait = *d;
                    else if (auto u = ra->as_u64()) wait = static_cast<double>(*u);
                }
            // A wait of 2.5 seconds blocks the calling thread and then tries again. A wait of 30
            // exceeds the limit and falls through to the status check, so the caller gets the 429
            // as an error, as it does for a second 429.
            if (wait <= kMaxRetryAfterSecs) {
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                continue;
            }
        }
        // Gateway::run() looks for the prefix "HTTP 401" in this text to detect a refused token,
        // so the format has to stay in step with that check. The body is cut to 300 bytes to keep
        // messages short.
        if (r->status < 200 || r->status > 299)
            return std::unexpected("HTTP " + std::to_string(r->status) + ": " + r->body.substr(0, 300));
        // Calls such as adding a role may succeed with no content. A default Json keeps that a
        // success, where parsing the empty text could report an error.
        if (r->body.empty()) return chat::Json();
        auto j = chat::Json::parse(r->body);
        if (!j) return std::unexpected("bad JSON from chat server: " + j.error());
        return *j;
    }
}

// Returns the URL as the server gave it; Gateway::run() appends the version and encoding
// parameters.
chat::Result<std::string> RestClient::gateway_url() {
    auto j = call("GET", "/gateway/bot", nullptr);
    if (!j) return std::unexpected(j.error());
    auto* u = j->get("url");
    if (!u || !u->as_string()) return std::unexpected(std::string("gateway answer without url"));
    return *u->as_string();
}

chat::Result<chat::Id> RestClient::guild_owner(chat::Id guild) {
    auto j = call("GET", "/guilds/" + std::to_string(guild), nullptr);
    if (!j) return std::unexpected(j.error());
    auto id = chat::id_of(j->get("owner_id"));
    if (!id) return std::unexpected(std::string("guild without owner"));
    return *id;
}

chat::Result<chat::Member> RestClient::member(chat::Id guild, chat::Id user) {
    auto j = call("GET", "/guilds/" + std::to_string(guild) + "/members/" + std::to_string(user), nullptr);
    if (!j) return std::unexpected(j.error());
    auto m = chat::member_from_json(&*j, nullptr);
    if (!m) return std::unexpected(std::string("bad member record"));
    return *m;
}

chat::Result<chat::User> RestClient::user(chat::Id user) {
    auto j = call("GET", "/users/" + std::to_string(user), nullptr);
    if (!j) return std::unexpected(j.error());
    return chat::user_from_json(*j);
}

// Collects id and name pairs for channels() and roles(). Entries lacking a usable id or a string
// name are skipped, and an answer that is not an array gives an empty list rather than an error,
// so an empty result does not prove that the guild has none.
static chat::Result<std::vector<chat::NamedId>> named_list(const chat::Result<chat::Json>& j) {
    if (!j) return std::unexpected(j.error());
    std::vector<chat::NamedId> out;
    if (auto* a = j->as_array())
        for (const auto& e : *a) {
            auto id = chat::id_of(e.get("id"));
            auto* n = e.get("name");
            if (id && n && n->as_string()) out.push_back({*id, *n->as_string()});
        }
    return out;
}

chat::Result<std::vector<chat::NamedId>> RestClient::channels(chat::Id guild) {
    return named_list(call("GET", "/guilds/" + std::to_string(guild) + "/channels", nullptr));
}

chat::Result<std::vector<chat::NamedId>> RestClient::roles(chat::Id guild) {
    return named_list(call("GET", "/guilds/" + std::to_string(guild) + "/roles", nullptr));
}

chat::Result<void> RestClient::add_role(chat::Id guild, chat::Id user, chat::Id role) {
    auto r = call("PUT", "/guilds/" + std::to_string(guild) + "/members/" + std::to_string(user) + "/roles/" + std::to_string(role), nullptr);
    if (!r) return std::unexpected(r.error());
    return {};
}

chat::Result<void> RestClient::remove_role(chat::Id guild, chat::Id user, chat::Id role) {
    auto r = call("DELETE", "/guilds/" + std::to_string(guild) + "/members/" + std::to_string(user) + "/roles/" + std::to_string(role), nullptr);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Posts a message with its attachments and returns the id the server gave it, which later edits,
// reactions or deletions need.
chat::Result<chat::Id> RestClient::send(chat::Id channel, const chat::OutMessage& m) {
    chat::Json body = message_payload(m);
    auto r = call("POST", "/channels/" + std::to_string(channel) + "/messages", &body, &m.files);
    if (!r) return std::unexpected(r.error());
    auto id = chat::id_of(r->get("id"));
    if (!id) return std::unexpected(std::string("message answer without id"));
    return *id;
}

// Only tells whether the message can be fetched: the content is dropped, and a deleted message
// shows up as an HTTP error.
chat::Result<void> RestClient::get_message(chat::Id channel, chat::Id message) {
    auto r = call("GET", "/channels/" + std::to_string(channel) + "/messages/" + std::to_string(message), nullptr);
    if (!r) return std::unexpected(r.error());
    return {};
}

chat::Result<void> RestClient::edit_message(chat::Id channel, chat::Id message, const chat::OutMessage& m) {
    chat::Json body = message_payload(m);
    auto r = call("PATCH", "/channels/" + std::to_string(channel) + "/messages/" + std::to_string(message), &body);
    if (!r) return std::unexpected(r.error());
    return {};
}

chat::Result<void> RestClient::delete_message(chat::Id channel, chat::Id message) {
    auto r = call("DELETE", "/channels/" + std::to_string(channel) + "/messages/" + std::to_string(message), nullptr);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Takes two requests: the first obtains the direct-message channel for the user, the second posts
// into it through send(). If the first fails, nothing is posted.
chat::Result<void> RestClient::send_dm(chat::Id user, const std::string& text) {
    chat::Json body = chat::Json::object();
    // Sent as a string because ids are 64-bit, and JSON readers that use doubles lose digits above
    // 2^53.
    body.insert("recipient_id", std::to_string(user));
    auto dm = call("POST", "/users/@me/channels", &body);
    if (!dm) return std::unexpected(dm.error());
    auto ch = chat::id_of(dm->get("id"));
    if (!ch) return std::unexpected(std::string("DM channel without id"));
    chat::OutMessage m;
    m.content = text;
    auto r = send(*ch, m);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The argument until is an absolute time in Unix seconds, not a duration; iso8601() turns it into
// the timestamp text the API expects.
chat::Result<void> RestClient::timeout_until(chat::Id guild, chat::Id user, int64_t until) {
    chat::Json body = chat::Json::object();
    body.insert("communication_disabled_until", iso8601(until));
    auto r = call("PATCH", "/guilds/" + std::to_string(guild) + "/members/" + std::to_string(user), &body);
    if (!r) return std::unexpected(r.error());
    return {};
}

chat::Result<void> RestClient::add_reaction(chat::Id channel, chat::Id message, const std::string& emoji) {
    auto r = call("PUT", "/channels/" + std::to_string(channel) + "/messages/" + std::to_string(message) + "/reactions/" +
                             pct_encode(emoji) + "/@me",
                  nullptr);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Common path for the first answer to an interaction. The id and token in the path tie the answer
// to that interaction, and the callers differ only in the type number and data they put in the
// body.
chat::Result<void> RestClient::callback(const chat::Interaction& i, const chat::Json& body, const std::vector<chat::Attachment>* files) {
    auto r = call("POST", "/interactions/" + std::to_string(i.id) + "/" + pct_encode(i.token) + "/callback", &body, files);
    if (!r) return std::unexpected(r.error());
    return {};
}

chat::Result<void> RestClient::respond(const chat::Interaction& i, const chat::OutMessage& m) {
    chat::Json body = chat::Json::object();
    body.insert("type", uint64_t{4});
    body.insert("data", message_payload(m));
    return callback(i, body, &m.files);
}

chat::Result<void> RestClient::respond_modal(const chat::Interaction& i, const chat::Json& modal) {
    chat::Json body = chat::Json::object();
    body.insert("type", uint64_t{9});
    body.insert("data", modal);
    return callback(i, body, nullptr);
}

// Acknowledges now so that the real answer can follow through edit_original(). Whether the answer
// is visible to the user alone has to be decided here, since the later edit cannot change it; data
// is left out when no flag is needed.
chat::Result<void> RestClient::defer(const chat::Interaction& i, bool ephemeral) {
    chat::Json body = chat::Json::object();
    body.insert("type", uint64_t{5});
    if (ephemeral) {
        chat::Json d = chat::Json::object();
        d.insert("flags", chat::kEphemeralFlag);
        body.insert("data", std::move(d));
    }
    return callback(i, body, nullptr);
}

chat::Result<void> RestClient::defer_update(const chat::Interaction& i) {
    chat::Json body = chat::Json::object();
    body.insert("type", uint64_t{6});
    return callback(i, body, nullptr);
}

chat::Result<void> RestClient::edit_original(const chat::Interaction& i, const chat::OutMessage& m) {
    chat::Json body = message_payload(m);
    // Prefers the id that came with the interaction and falls back to the one stored from READY
    // when it is 0.
    chat::Id app = i.application_id != 0 ? i.application_id : application_id();
    auto r = call("PATCH", "/webhooks/" + std::to_string(app) + "/" + pct_encode(i.token) + "/messages/@original", &body, &m.files);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Replaces the whole command list of one guild, or the global list when guild is empty. Commands
// missing from the array disappear, so callers must pass the full set.
chat::Result<size_t> RestClient::overwrite_commands(std::optional<chat::Id> guild, const chat::Json& commands) {
    std::string path = "/applications/" + std::to_string(application_id()) +
                       (guild ? "/guilds/" + std::to_string(*guild) + "/commands" : std::string("/commands"));
    auto r = call("PUT", path, &commands);
    if (!r) return std::unexpected(r.error());
    // Counts the commands the server echoed back; an answer that is not an array counts as 0.
    return r->as_array() ? r->as_array()->size() : 0;
}

}  // namespace zavelo_vozudida::discord
