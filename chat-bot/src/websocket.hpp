#pragma once
// A small RFC 6455 client: the opening handshake, masked frames out, fragmented messages and
// control frames in.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zavelo_vozudida/http.hpp"

namespace zavelo_vozudida::ws {

inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

struct Closed {
    int code = 1005;  // no status received
    std::string reason;
};
using Event = std::variant<std::string, Closed>;

class Socket {
public:
    static http::Result<Socket> connect(const std::string& url, SSL_CTX* tls_ctx, std::chrono::milliseconds timeout);
    http::Result<void> send_text(std::string_view text);
    http::Result<void> send_close(int code);
    // Waits up to `ms` for the start of a frame; false when nothing arrived.
    bool wait(int ms);
    // Reads one whole message (answering pings on the way).
    http::Result<Event> receive();

private:
    http::Result<void> send_frame(int opcode, std::string_view payload);
    http::Result<void> read_exact(size_t n, std::string& out);
    std::unique_ptr<http::Conn> conn_;
    std::string buf_;
};

// base64(SHA-1(key + GUID)), the value the server must answer the handshake with.
std::string accept_key(std::string_view key);

}  // namespace zavelo_vozudida::ws
