/*
 * Implements the peers the bot tests talk to. The loopback server accepts on one thread and gives
 * each connection its own thread, which parses one request, records it and then either answers
 * through the test's handler or upgrades to a WebSocket session. The in-memory chat API logs calls
 * as text lines and answers from tables the test fills in, with flags that force failures. Both
 * guard their shared records with a mutex, because tests read them while other threads write. The
 * remaining helpers build scratch directories, certificates, bot state and interactions from JSON.
 */
#include "bot_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

namespace bot_test {

namespace fs = std::filesystem;
using namespace zavelo_vozudida;

namespace {

// Buffered reads and complete writes over one connection, plain when ssl is null and TLS
// otherwise. It doesn't own fd or ssl; serve() releases them.
struct Io {
    int fd;
    SSL* ssl;
    std::string buf;
    // Zero or less means end of stream, an error or an expired receive timeout; callers treat them
    // alike.
    int read(char* p, int n) {
        if (ssl) return SSL_read(ssl, p, n);
        return static_cast<int>(::recv(fd, p, static_cast<size_t>(n), 0));
    }
    bool write(const std::string& s) {
        size_t off = 0;
        // One send may take only part of the data, so the loop goes on from off until everything
        // is out.
        while (off < s.size()) {
            int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until buf holds at least n bytes. It may hold more, and the surplus stays for the next
    // call; n = 0 succeeds without reading.
    bool fill(size_t n) {
        char tmp[8192];
        while (buf.size() < n) {
            int r = read(tmp, sizeof tmp);
            if (r <= 0) return false;
            buf.append(tmp, static_cast<size_t>(r));
        }
        return true;
    }
    // Removes exactly n bytes from the front of buf. On failure the bytes read so far stay in buf.
    std::optional<std::string> take(size_t n) {
        if (!fill(n)) return std::nullopt;
        std::string out = buf.substr(0, n);
        buf.erase(0, n);
        return out;
    }
};

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The server end of a WebSocket over an Io that serve() keeps alive for the session. Bytes that
// arrived together with the upgrade request are still in its buffer and are read first.
class ServerWs : public WsPeer {
public:
    explicit ServerWs(Io& io) : io_(io) {}
    // Writes one unmasked frame with the final bit set, so every message is a single frame. A
    // length below 126 fits in the second byte; up to 65535 it follows the marker 126 in two
    // bytes, high byte first. For 300 bytes that gives 126, 1, 44.
    bool send_frame(int op, const std::string& p) {
        std::string f;
        f += static_cast<char>(0x80 | op);
        if (p.size() < 126) f += static_cast<char>(p.size());
        else if (p.size() <= 0xFFFF) f += static_cast<char>(126), f += static_cast<char>(p.size() >> 8), f += static_cast<char>(p.size() & 255);
        else {
            f += static_cast<char>(127);
            for (int k = 7; k >= 0; --k) f += static_cast<char>((p.size() >> (8 * k)) & 255);
        }
        return io_.write(f + p);
    }
    bool send_text(const std::string& t) override { return send_frame(1, t); }
    // The payload is the code in two bytes, high byte first: 1000 becomes 3 and 232.
    bool send_close(int code) override { return send_frame(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 255)}); }
    // Returns the payload of the next text frame. Other frames, such as pings, are read in full
    // and dropped without an answer, which keeps the stream aligned on the next header.
    std::optional<std::string> receive() override {
        for (;;) {
            auto h = io_.take(2);
            if (!h) return std::nullopt;
            int op = (*h)[0] & 15;
            // The top bit of this byte is the mask flag, so only the low seven bits count as
            // length.
            uint64_t len = (*h)[1] & 127;
            if (len == 126) {
                auto e = io_.take(2);
                if (!e) return std::nullopt;
                // Without the unsigned casts, a byte of 128 or more could be sign-extended where
                // char is signed and spoil the length.
                len = (static_cast<uint64_t>(static_cast<unsigned char>((*e)[0])) << 8) | static_cast<unsigned char>((*e)[1]);
            } else if (len == 127) {
                auto e = io_.take(8);
                if (!e) return std::nullopt;
                len = 0;
                for (char c : *e) len = (len << 8) | static_cast<unsigned char>(c);
            }
            bool masked = ((*h)[1] & 0x80) != 0;
            std::string mask = masked ? io_.take(4).value_or("") : "";
            auto p = io_.take(static_cast<size_t>(len));
            if (!p) return std::nullopt;
            // Client payloads are XORed with a four-byte mask that repeats, so byte 5 uses
            // mask[1].
            if (masked)
                for (size_t k = 0; k < p->size(); ++k) (*p)[k] = static_cast<char>((*p)[k] ^ mask[k % 4]);
            unmasked_seen_ = unmasked_seen_ || !masked;
            if (op == 8) return std::nullopt;
            if (op == 1) return *p;
        }
    }
    bool unmasked_seen_ = false;

private:
    Io& io_;
};

}  // namespace

// Binds and listens before starting the accept thread, so port() and base() are valid once the
// constructor returns. The thread starts in the body, after all members exist, including those
// declared after accept_.
FakeServer::FakeServer(Handler h, std::optional<fs::path> tls_dir, WsHandler ws) : handler_(std::move(h)), ws_(std::move(ws)) {
    if (tls_dir) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, (*tls_dir / "server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx, (*tls_dir / "server.key").c_str(), SSL_FILETYPE_PEM);
        ctx_ = ctx;
    }
    // Close-on-exec keeps the socket out of child processes, such as a bot program started while
    // the server runs.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;  // the kernel picks a free loopback port
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    // Port 0 was requested, so the port really chosen has to be read back.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 100 ms limit brings the loop back to check stop_ even when no client ever
            // connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard l(mu_);
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// The accept thread is joined first, so no connection thread can be added afterwards. A connection
// still waiting for its client delays this until its receive timeout runs out.
FakeServer::~FakeServer() {
    stop_.store(true);
    accept_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard l(mu_);
        // The threads are moved out and joined without the lock, since serve() takes mu_ to record
        // its request and joining under it could deadlock.
        conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listen_fd_);
    // Connection threads create their SSL objects from this context, so it goes only after they
    // have ended.
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// The address is given as a number because the certificate from make_test_ca names 127.0.0.1.
std::string FakeServer::base() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

// Hands out a copy taken under the lock, so later requests don't disturb the caller's list.
std::vector<Request> FakeServer::requests() const {
    std::lock_guard l(mu_);
    return requests_;
}

// Handles one connection from handshake to close, for a single request. Nothing is recorded if the
// handshake fails or the request breaks off early.
void FakeServer::serve(int fd) {
    timeval tv{5, 0};
    // A silent client makes reads fail after five seconds instead of blocking the destructor's
    // join.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Io io{fd, nullptr, {}};
    if (ctx_) {
        io.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(io.ssl, fd);
        if (SSL_accept(io.ssl) != 1) {
            SSL_free(io.ssl);
            ::close(fd);
            return;
        }
    }
    // Releases TLS before the descriptor it runs on. Every exit after the handshake calls this
    // exactly once.
    auto finish = [&] {
        if (io.ssl) {
            SSL_shutdown(io.ssl);
            SSL_free(io.ssl);
        }
        ::close(fd);
    };
    size_t end;
    char tmp[8192];
    while ((end = io.buf.find("\r\n\r\n")) == std::string::npos) {
        int r = io.read(tmp, sizeof tmp);
        if (r <= 0) return finish();
        io.buf.append(tmp, static_cast<size_t>(r));
    }
    Request req;
    std::istringstream head(io.buf.substr(0, end));
    // Drops the head and its blank line. What was read beyond them is the start of the body or of
    // the first WebSocket frame and must stay.
    io.buf.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[lower(line.substr(0, c))] = v;
    }
    // A request without Content-Length is taken to have no body.
    size_t len = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    if (!io.fill(len)) return finish();
    req.body = io.buf.substr(0, len);
    io.buf.erase(0, len);
    {
        std::lock_guard l(mu_);
        // Recorded before any answer goes out, so a client that has its reply can count on finding
        // the request in requests().
        requests_.push_back(req);
    }
    // Without a WebSocket handler, an upgrade request goes to the ordinary handler like any other.
    if (ws_ && lower(req.headers["upgrade"]) == "websocket") {
        // The WebSocket standard derives the accept value from the client's key plus this fixed
        // text: SHA-1, then base64.
        std::string in = req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char md[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
        // 20 digest bytes make 28 base64 characters. EVP_EncodeBlock also writes a closing zero,
        // which lands on the string's own terminator.
        std::string acc(28, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(acc.data()), md, SHA_DIGEST_LENGTH);
        io.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + "\r\n\r\n");
        timeval long_tv{30, 0};
        // Sessions may be quiet for longer than a request, so the read limit rises to 30 seconds.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &long_tv, sizeof long_tv);
        ServerWs peer(io);
        // The session runs on this thread, and the connection closes when the handler returns.
        ws_(peer, req);
        return finish();
    }
    Reply rep = handler_(req);
    // Sleeps after recording the request, so a test can see it while the client is still waiting.
    if (rep.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rep.delay_ms));
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nContent-Type: " + rep.content_type +
                      "\r\nContent-Length: " + std::to_string(rep.body.size()) + "\r\nConnection: close\r\n\r\n" + rep.body;
    io.write(out);
    finish();
}

void make_test_ca(const fs::path& dir) {
    std::string d = dir.string();
    std::string cmd =
        "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=vozudida-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf "
        ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed to make the test CA");
}

ScratchDir::ScratchDir() {
    std::random_device rd;
    // Two random numbers in the name keep test processes running side by side apart.
    p_ = fs::temp_directory_path() / ("vozudida-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(p_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(p_, ec);
}

i18n::I18n locales() {
    auto t = i18n::I18n::load(std::string(KELVARIN_SOURCE_DIR) + "/chat-bot/locales");
    if (!t) throw std::runtime_error(t.error().message);
    return *t;
}

// Opens bot.sqlite3 inside `dir`, the name audit_actions() reads too, so the directory must
// outlive the state. A failed open throws, which fails the test at once.
std::shared_ptr<state::BotState> make_state(const ScratchDir& dir, config::Config cfg) {
    auto d = db::Db::open((dir.path() / "bot.sqlite3").string());
    if (!d) throw std::runtime_error(d.error().message);
    return std::make_shared<state::BotState>(std::move(cfg), locales(), std::move(*d), std::make_unique<http::Client>());
}

// Reads through its own read-only connection, beside the one the state holds. A database that
// can't be opened or queried gives an empty list, not an error.
std::vector<std::string> audit_actions(const ScratchDir& dir) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir.path() / "bot.sqlite3").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT action FROM audit_log ORDER BY id", -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

// Plain prefix match: "send" also matches "send_dm 5", and "add_role 5" matches a call for user
// 55. End the prefix with a space to pin down a whole word or id.
bool FakeChat::called(const std::string& prefix) {
    std::lock_guard l(mu);
    for (const auto& c : calls)
        if (c.starts_with(prefix)) return true;
    return false;
}

// The lock ends with the block. The mutex isn't recursive, so a method that locks mu again for its
// tables must do so after this, never around it.
#define LOG_CALL(text)                 \
    do {                               \
        std::lock_guard l_(mu);        \
        calls.push_back(text);         \
    } while (0)

FakeChat::Result<FakeChat::Id> FakeChat::guild_owner(Id guild) {
    LOG_CALL("guild_owner " + std::to_string(guild));
    if (!owner) return std::unexpected(std::string("HTTP 403"));
    return *owner;
}

// The lookup goes by user alone; the guild only shows up in the call line.
FakeChat::Result<chat::Member> FakeChat::member(Id guild, Id user) {
    LOG_CALL("member " + std::to_string(guild) + " " + std::to_string(user));
    std::lock_guard l(mu);
    auto it = members.find(user);
    if (it == members.end()) return std::unexpected(std::string("HTTP 404: Unknown Member"));
    return it->second;
}

FakeChat::Result<chat::User> FakeChat::user(Id user) {
    LOG_CALL("user " + std::to_string(user));
    chat::User u;
    u.id = user;
    return u;
}

// Gives the same list for any guild and adds no line to calls; roles() does likewise.
FakeChat::Result<std::vector<chat::NamedId>> FakeChat::channels(Id) {
    if (fail_channels) return std::unexpected(std::string("HTTP 500"));
    return guild_channels;
}

FakeChat::Result<std::vector<chat::NamedId>> FakeChat::roles(Id) {
    if (fail_roles) return std::unexpected(std::string("HTTP 500"));
    return guild_roles;
}

// A refused call is still logged but leaves the member's roles alone. A user missing from members
// counts as success.
FakeChat::Result<void> FakeChat::add_role(Id, Id user, Id role) {
    LOG_CALL("add_role " + std::to_string(user) + " " + std::to_string(role));
    std::lock_guard l(mu);
    if (fail_role_change) return std::unexpected(std::string("HTTP 403: Missing Permissions"));
    if (auto it = members.find(user); it != members.end()) it->second.roles.push_back(role);
    return {};
}

FakeChat::Result<void> FakeChat::remove_role(Id, Id user, Id role) {
    LOG_CALL("remove_role " + std::to_string(user) + " " + std::to_string(role));
    std::lock_guard l(mu);
    if (fail_role_change) return std::unexpected(std::string("HTTP 403: Missing Permissions"));
    if (auto it = members.find(user); it != members.end()) std::erase(it->second.roles, role);
    return {};
}

FakeChat::Result<FakeChat::Id> FakeChat::send(Id channel, const chat::OutMessage& m) {
    LOG_CALL("send " + std::to_string(channel));
    if (fail_send) return std::unexpected(std::string("HTTP 403: Missing Access"));
    std::lock_guard l(mu);
    sent.emplace_back(channel, m);
    // Ids are counted up before use, so with the default start the first message gets 9001.
    // Storing it in messages is what lets get_message and edit_message find it later.
    Id id = ++next_id;
    messages[{channel, id}] = true;
    return id;
}

FakeChat::Result<void> FakeChat::get_message(Id channel, Id message) {
    LOG_CALL("get_message " + std::to_string(channel) + " " + std::to_string(message));
    std::lock_guard l(mu);
    if (!messages.contains({channel, message})) return std::unexpected(std::string("HTTP 404: Unknown Message"));
    return {};
}

FakeChat::Result<void> FakeChat::edit_message(Id channel, Id message, const chat::OutMessage& m) {
    LOG_CALL("edit_message " + std::to_string(channel) + " " + std::to_string(message));
    std::lock_guard l(mu);
    if (!messages.contains({channel, message})) return std::unexpected(std::string("HTTP 404: Unknown Message"));
    // An edit is appended to sent like a new message, so the latest content is the last entry for
    // that channel.
    sent.emplace_back(channel, m);
    return {};
}

// Checks only the flag: an unknown message is no error, and messages keeps its entry.
FakeChat::Result<void> FakeChat::delete_message(Id channel, Id message) {
    LOG_CALL("delete_message " + std::to_string(channel) + " " + std::to_string(message));
    if (fail_delete) return std::unexpected(std::string("HTTP 404"));
    return {};
}

FakeChat::Result<void> FakeChat::send_dm(Id user, const std::string& text) {
    LOG_CALL("send_dm " + std::to_string(user));
    std::lock_guard l(mu);
    dms.emplace_back(user, text);
    return {};
}

FakeChat::Result<void> FakeChat::timeout_until(Id, Id user, int64_t until) {
    LOG_CALL("timeout " + std::to_string(user) + " " + std::to_string(until));
    if (fail_timeout) return std::unexpected(std::string("HTTP 403"));
    return {};
}

FakeChat::Result<void> FakeChat::add_reaction(Id, Id message, const std::string& emoji) {
    LOG_CALL("react " + std::to_string(message) + " " + emoji);
    return {};
}

FakeChat::Result<void> FakeChat::respond(const chat::Interaction&, const chat::OutMessage& m) {
    LOG_CALL("respond");
    std::lock_guard l(mu);
    responses.push_back(m);
    return {};
}

FakeChat::Result<void> FakeChat::respond_modal(const chat::Interaction&, const chat::Json& modal) {
    LOG_CALL("modal");
    std::lock_guard l(mu);
    modals.push_back(modal);
    return {};
}

FakeChat::Result<void> FakeChat::defer(const chat::Interaction&, bool ephemeral) {
    LOG_CALL(std::string("defer ") + (ephemeral ? "ephemeral" : "public"));
    return {};
}

FakeChat::Result<void> FakeChat::defer_update(const chat::Interaction&) {
    LOG_CALL("defer_update");
    return {};
}

// Shares the responses list with respond(), so a test sees the first answer and its later edits in
// order.
FakeChat::Result<void> FakeChat::edit_original(const chat::Interaction&, const chat::OutMessage& m) {
    LOG_CALL("edit_original");
    std::lock_guard l(mu);
    responses.push_back(m);
    return {};
}

FakeChat::Result<size_t> FakeChat::overwrite_commands(std::optional<Id> guild, const chat::Json& commands) {
    LOG_CALL(guild ? "register guild " + std::to_string(*guild) : std::string("register global"));
    std::lock_guard l(mu);
    registered.push_back(commands);
    // Reports the number of commands given; the JSON must be an array, since the result of
    // as_array is dereferenced unchecked.
    return commands.as_array()->size();
}

// Builds the JSON text and sends it through the real parser, so tests cover that path too. With a
// guild the user sits inside "member"; without one it is at top level, as in a direct message.
// Arguments are pasted in unescaped, so quotes in a name would break the JSON.
chat::Interaction command(const std::string& name, uint64_t user, std::optional<uint64_t> guild, const std::string& options,
                          const std::string& locale) {
    std::string j = R"({"id":"5","application_id":"6","token":"tok","type":2,"locale":")" + locale + R"(",)" +
                    (guild ? R"("guild_id":")" + std::to_string(*guild) + R"(","member":{"user":{"id":")" + std::to_string(user) +
                                 R"(","username":"u"},"roles":[]},)"
                           : R"("user":{"id":")" + std::to_string(user) + R"(","username":"u"},)") +
                    R"("channel_id":"77","data":{"name":")" + name + R"(","type":1,"options":)" + options + "}}";
    auto parsed = chat::Json::parse(j);
    if (!parsed) throw std::runtime_error(parsed.error());
    return *chat::Interaction::from_json(*parsed);
}

// As command(), but for a button or menu. `extra` is pasted behind custom_id with a comma added,
// so pass bare members such as "values":["x"] without braces.
chat::Interaction component(const std::string& custom_id, uint64_t user, std::optional<uint64_t> guild, const std::string& extra) {
    std::string j = R"({"id":"5","application_id":"6","token":"tok","type":3,"locale":"en-US",)" +
                    (guild ? R"("guild_id":")" + std::to_string(*guild) + R"(","member":{"user":{"id":")" + std::to_string(user) +
                                 R"(","username":"u"},"roles":[]},)"
                           : R"("user":{"id":")" + std::to_string(user) + R"(","username":"u"},)") +
                    R"("channel_id":"77","data":{"custom_id":")" + custom_id + "\"" + (extra.empty() ? "" : "," + extra) + "}}";
    auto parsed = chat::Json::parse(j);
    if (!parsed) throw std::runtime_error(parsed.error());
    return *chat::Interaction::from_json(*parsed);
}

}  // namespace bot_test
