#pragma once
// Test stand-ins of the bot's peers: a loopback HTTP(S) server (also speaking WebSocket), an
// in-memory chat server, and a shared state over a scratch database.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zavelo_vozudida/chat.hpp"
#include "zavelo_vozudida/state.hpp"

namespace bot_test {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
};

// A WebSocket session on the server side: text frames in and out.
class WsPeer {
public:
    virtual ~WsPeer() = default;
    virtual bool send_text(const std::string& text) = 0;
    virtual bool send_close(int code) = 0;
    // Next text message, or empty optional on close or error.
    virtual std::optional<std::string> receive() = 0;
};

class FakeServer {
public:
    using Handler = std::function<Reply(const Request&)>;
    using WsHandler = std::function<void(WsPeer&, const Request&)>;
    // With `tls_dir` set, serves TLS with the certificate made by make_test_ca.
    explicit FakeServer(Handler h, std::optional<std::filesystem::path> tls_dir = std::nullopt, WsHandler ws = nullptr);
    ~FakeServer();
    uint16_t port() const { return port_; }
    std::string base() const;
    std::vector<Request> requests() const;

private:
    void serve(int fd);
    Handler handler_;
    WsHandler ws_;
    void* ctx_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<std::thread> conns_;
};

// Writes ca.pem, server.pem and server.key (for 127.0.0.1) into `dir` with the openssl tool.
void make_test_ca(const std::filesystem::path& dir);

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return p_; }

private:
    std::filesystem::path p_;
};

// The locale tables of the program's own locale directory.
zavelo_vozudida::i18n::I18n locales();
std::shared_ptr<zavelo_vozudida::state::BotState> make_state(const ScratchDir& dir,
                                                             zavelo_vozudida::config::Config cfg = zavelo_vozudida::config::Config::defaults());

// The action of every audit row of the scratch database made by make_state, oldest first.
std::vector<std::string> audit_actions(const ScratchDir& dir);

// Records every call; answers from its tables.
class FakeChat : public zavelo_vozudida::chat::ChatApi {
public:
    using Id = zavelo_vozudida::chat::Id;
    template <class T>
    using Result = zavelo_vozudida::chat::Result<T>;

    std::mutex mu;
    std::vector<std::string> calls;  // "op arg ..." lines
    std::map<Id, zavelo_vozudida::chat::Member> members;
    std::optional<Id> owner;
    std::vector<zavelo_vozudida::chat::NamedId> guild_channels, guild_roles;
    bool fail_channels = false, fail_roles = false, fail_timeout = false, fail_send = false, fail_delete = false;
    bool fail_role_change = false;  // add_role and remove_role refused (403)
    std::map<std::pair<Id, Id>, bool> messages;  // existing (channel, message)
    std::vector<std::pair<Id, zavelo_vozudida::chat::OutMessage>> sent;
    std::vector<zavelo_vozudida::chat::OutMessage> responses;  // respond + edit_original, in order
    std::vector<zavelo_vozudida::chat::Json> modals;
    std::vector<std::pair<Id, std::string>> dms;
    std::vector<zavelo_vozudida::chat::Json> registered;
    Id next_id = 9000;

    bool called(const std::string& prefix);
    Result<Id> guild_owner(Id guild) override;
    Result<zavelo_vozudida::chat::Member> member(Id guild, Id user) override;
    Result<zavelo_vozudida::chat::User> user(Id user) override;
    Result<std::vector<zavelo_vozudida::chat::NamedId>> channels(Id guild) override;
    Result<std::vector<zavelo_vozudida::chat::NamedId>> roles(Id guild) override;
    Result<void> add_role(Id guild, Id user, Id role) override;
    Result<void> remove_role(Id guild, Id user, Id role) override;
    Result<Id> send(Id channel, const zavelo_vozudida::chat::OutMessage& m) override;
    Result<void> get_message(Id channel, Id message) override;
    Result<void> edit_message(Id channel, Id message, const zavelo_vozudida::chat::OutMessage& m) override;
    Result<void> delete_message(Id channel, Id message) override;
    Result<void> send_dm(Id user, const std::string& text) override;
    Result<void> timeout_until(Id guild, Id user, int64_t until) override;
    Result<void> add_reaction(Id channel, Id message, const std::string& emoji) override;
    Result<void> respond(const zavelo_vozudida::chat::Interaction& i, const zavelo_vozudida::chat::OutMessage& m) override;
    Result<void> respond_modal(const zavelo_vozudida::chat::Interaction& i, const zavelo_vozudida::chat::Json& modal) override;
    Result<void> defer(const zavelo_vozudida::chat::Interaction& i, bool ephemeral) override;
    Result<void> defer_update(const zavelo_vozudida::chat::Interaction& i) override;
    Result<void> edit_original(const zavelo_vozudida::chat::Interaction& i, const zavelo_vozudida::chat::OutMessage& m) override;
    Result<size_t> overwrite_commands(std::optional<Id> guild, const zavelo_vozudida::chat::Json& commands) override;
};

// A slash command interaction with the given options (JSON array text).
zavelo_vozudida::chat::Interaction command(const std::string& name, uint64_t user, std::optional<uint64_t> guild = 1,
                                           const std::string& options = "[]", const std::string& locale = "en-US");
zavelo_vozudida::chat::Interaction component(const std::string& custom_id, uint64_t user, std::optional<uint64_t> guild = 1,
                                             const std::string& extra_data = "");

}  // namespace bot_test
