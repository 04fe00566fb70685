#pragma once
// A small blocking HTTP/1.1 client for the model providers: one connection per request, plain
// HTTP or TLS with the system's trusted roots and host-name checking, a deadline for the
// whole request. Failures are the client's own texts, with no header value in them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin_kwp::http {

// A reply larger than this is refused rather than held in memory.
inline constexpr size_t MAX_RESPONSE_BYTES = 16 * 1024 * 1024;

struct Url {
    bool tls = false;
    std::string host;
    uint16_t port = 0;
    std::string target;  // path and query, "/" at least
};
// "http://host[:port]/path" or "https://..."; IPv6 literals in brackets.
std::expected<Url, std::string> parse_url(std::string_view url);

// The standard reason phrase of a status code ("Too Many Requests"), empty when unknown.
std::string_view reason_phrase(uint16_t status);

struct Reply {
    uint16_t status = 0;
    // The body, read only for a status from 200 to 299; otherwise left empty and unread. A
    // failure while reading it (the deadline included) is kept here, apart from the status.
    std::expected<std::string, std::string> body;
};

class Client {
public:
    // No timeout means the request may wait as long as the peer keeps it open.
    static std::expected<std::shared_ptr<const Client>, std::string> make(
        std::optional<std::chrono::milliseconds> timeout);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

    // POSTs `body` to `url`. The error is a transport failure before the status arrived.
    std::expected<Reply, std::string> post(std::string_view url,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           std::string_view body) const;

private:
    struct Tls;
    Client(std::optional<std::chrono::milliseconds> timeout, std::unique_ptr<Tls> tls);
    std::optional<std::chrono::milliseconds> timeout_;
    std::unique_ptr<Tls> tls_;
};

}  // namespace kelvarin_kwp::http
