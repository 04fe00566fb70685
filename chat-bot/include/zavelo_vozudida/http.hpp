#pragma once
// The bot's outgoing HTTP(S) client and the byte stream under it and under the gateway's
// WebSocket: plain TCP or TLS with the server certificate verified against the system's
// authorities (or the file named by SSL_CERT_FILE) and the dialled host name.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zavelo_vozudida::http {

using Clock = std::chrono::steady_clock;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kUserAgent = "ZAVELO-Vozudida/0.1";
// Upper bound on any response body, so a misbehaving server cannot exhaust memory.
inline constexpr size_t kMaxResponseBytes = 16 * 1024 * 1024;

struct Url {
    bool tls = false;
    std::string host;
    uint16_t port = 0;
    std::string target;  // path and query, at least "/"
    static Result<Url> parse(std::string_view text);
};

// One connected stream. Reads and writes honour the deadline given at connect time and
// may be moved forward with set_deadline.
class Conn {
public:
    static Result<std::unique_ptr<Conn>> open(const Url& url, SSL_CTX* tls_ctx, Clock::time_point deadline);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    void set_deadline(Clock::time_point d) { deadline_ = d; }
    Result<void> write_all(std::string_view bytes);
    // At most `len` bytes; 0 at end of stream.
    Result<size_t> read_some(char* buf, size_t len);
    // Waits up to `ms` for readable data; true when a read would not block.
    bool wait_readable(int ms);

private:
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    Result<void> wait(bool for_write);
    int fd_;
    SSL* ssl_;
    Clock::time_point deadline_{};
};

struct Header {
    std::string name;
    std::string value;
};

struct Response {
    uint16_t status = 0;
    std::string reason;
    std::vector<Header> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

class Client {
public:
    // Verifies servers against the default authorities (SSL_CERT_FILE and SSL_CERT_DIR apply).
    Client();
    // Verifies servers against the authorities of one PEM file only.
    explicit Client(const std::string& ca_file);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request on a fresh connection; the time-out bounds the whole exchange.
    Result<Response> request(std::string_view method, std::string_view url, const std::vector<Header>& headers,
                             std::optional<std::string_view> body, std::chrono::milliseconds timeout) const;
    SSL_CTX* tls_ctx() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// Reads the head of an HTTP response (status line and headers) from a connection, keeping any
// bytes read past it in `rest`.
Result<Response> read_head(Conn& c, std::string& rest);
std::string_view reason_phrase(uint16_t status);

}  // namespace zavelo_vozudida::http
