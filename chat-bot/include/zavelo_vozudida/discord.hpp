#pragma once
// Our own small client of the chat server: its REST API over HTTPS and its gateway over a
// WebSocket (RFC 6455) on TLS. Only what the bot uses is spoken: identify with the bot's
// intents, heartbeats, the four events the handler answers, and a fresh identify after a
// dropped connection.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zavelo_vozudida/chat.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/http.hpp"
#include "zavelo_vozudida/task_pool.hpp"

namespace zavelo_vozudida::discord {

class RestClient final : public chat::ChatApi {
public:
    RestClient(const http::Client& http, std::string api_base, std::string token)
        : http_(http), base_(std::move(api_base)), token_(std::move(token)) {}

    void set_application_id(chat::Id id) { app_id_.store(id); }
    chat::Id application_id() const { return app_id_.load(); }
    // The gateway address the chat server hands out to bots.
    chat::Result<std::string> gateway_url();

    chat::Result<chat::Id> guild_owner(chat::Id guild) override;
    chat::Result<chat::Member> member(chat::Id guild, chat::Id user) override;
    chat::Result<chat::User> user(chat::Id user) override;
    chat::Result<std::vector<chat::NamedId>> channels(chat::Id guild) override;
    chat::Result<std::vector<chat::NamedId>> roles(chat::Id guild) override;
    chat::Result<void> add_role(chat::Id guild, chat::Id user, chat::Id role) override;
    chat::Result<void> remove_role(chat::Id guild, chat::Id user, chat::Id role) override;
    chat::Result<chat::Id> send(chat::Id channel, const chat::OutMessage& m) override;
    chat::Result<void> get_message(chat::Id channel, chat::Id message) override;
    chat::Result<void> edit_message(chat::Id channel, chat::Id message, const chat::OutMessage& m) override;
    chat::Result<void> delete_message(chat::Id channel, chat::Id message) override;
    chat::Result<void> send_dm(chat::Id user, const std::string& text) override;
    chat::Result<void> timeout_until(chat::Id guild, chat::Id user, int64_t until) override;
    chat::Result<void> add_reaction(chat::Id channel, chat::Id message, const std::string& emoji) override;
    chat::Result<void> respond(const chat::Interaction& i, const chat::OutMessage& m) override;
    chat::Result<void> respond_modal(const chat::Interaction& i, const chat::Json& modal) override;
    chat::Result<void> defer(const chat::Interaction& i, bool ephemeral) override;
    chat::Result<void> defer_update(const chat::Interaction& i) override;
    chat::Result<void> edit_original(const chat::Interaction& i, const chat::OutMessage& m) override;
    chat::Result<size_t> overwrite_commands(std::optional<chat::Id> guild, const chat::Json& commands) override;

private:
    chat::Result<chat::Json> call(std::string_view method, const std::string& path, const chat::Json* body,
                                  const std::vector<chat::Attachment>* files = nullptr);
    chat::Result<void> callback(const chat::Interaction& i, const chat::Json& body, const std::vector<chat::Attachment>* files);

    const http::Client& http_;
    std::string base_;
    std::string token_;
    std::atomic<chat::Id> app_id_{0};
};

using zavelo_vozudida::TaskPool;

class Gateway {
public:
    Gateway(const http::Client& http, RestClient& rest, Handler& handler, std::string token)
        : http_(http), rest_(rest), handler_(handler), token_(std::move(token)) {}
    // Runs until the chat server refuses the bot for good (an error) or `stop` is called.
    chat::Result<void> run();
    void stop() { stop_.store(true); }

private:
    enum class SessionEnd { Reconnect, Fatal, Stopped };
    SessionEnd session(const std::string& url, std::string& error);
    void dispatch(const std::string& type, const chat::Json& d);

    const http::Client& http_;
    RestClient& rest_;
    Handler& handler_;
    std::string token_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_seen_{false};
    // Each gateway event is one task of this pool.
    TaskPool pool_{std::max<size_t>(4, std::thread::hardware_concurrency())};
};

}  // namespace zavelo_vozudida::discord
