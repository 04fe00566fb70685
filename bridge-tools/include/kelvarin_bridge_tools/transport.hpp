#pragma once
// The bridge programs' blocking HTTP/1.1 client: one JSON POST per connection over plain TCP or
// TLS (server authentication against built-in public roots), hard limits on header and body size,
// and a per-operation socket time-out. Redirects are handed back, never followed.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_bridge_tools/hex.hpp"

namespace kelvarin_bridge_tools::transport {

inline constexpr size_t READ_CHUNK = 8192;
inline constexpr size_t MAX_HEADER_BYTES = 1'000'000;
inline constexpr size_t MAX_BODY_BYTES = 256'000'000;

inline constexpr std::string_view ERR_SCHEME = "unsupported URL scheme in ";
inline constexpr std::string_view ERR_IPV6_HOST = "malformed IPv6 host";
inline constexpr std::string_view ERR_AUTHORITY = "malformed authority";
inline constexpr std::string_view ERR_PORT = "invalid port";
inline constexpr std::string_view ERR_MISSING_HOST = "missing host";
inline constexpr std::string_view ERR_RESOLVE = "name resolution failure: ";
inline constexpr std::string_view ERR_NO_ADDRESS = "no address resolved";
inline constexpr std::string_view ERR_CONNECT = "connect failure: ";
inline constexpr std::string_view ERR_SERVER_NAME = "invalid TLS server name";
inline constexpr std::string_view ERR_TLS_SETUP = "TLS setup failure: ";
inline constexpr std::string_view ERR_WRITE = "write failure: ";
inline constexpr std::string_view ERR_READ = "read failure: ";
inline constexpr std::string_view ERR_CLOSED_EARLY = "connection closed before response headers";
inline constexpr std::string_view ERR_HEADERS_OVERSIZED = "response headers oversized";
inline constexpr std::string_view ERR_STATUS_LINE = "malformed status line ";
inline constexpr std::string_view ERR_BODY_LARGE = "response body unreasonably large";
inline constexpr std::string_view ERR_CHUNKED = "malformed chunked body";

template <class T>
using TextResult = std::expected<T, std::string>;

struct Response {
    uint16_t status = 0;
    Bytes body;
};

// The one operation callers need; held as an interface so that tests can stand in for the network.
class Transport {
public:
    virtual ~Transport() = default;
    // One request on a fresh connection; a time-out of 0 counts as 1 second.
    virtual TextResult<Response> post(std::string_view url, ByteView body, uint64_t timeout_secs) = 0;
};

struct ParsedUrl {
    std::string host;         // resolver name and TLS server name (no brackets)
    std::string host_header;  // never carries the port
    std::string path;
    uint16_t port = 0;
    bool tls = false;
    bool operator==(const ParsedUrl&) const = default;
};

TextResult<ParsedUrl> parse_url(std::string_view url);
// The exact request bytes: head with the five fixed headers, then the body.
Bytes request_bytes(const ParsedUrl& url, ByteView body);
// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// A source of response bytes: a plain socket or a TLS session.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Bytes read (0 at end of stream) or the failure description.
    virtual TextResult<size_t> read(uint8_t* buffer, size_t capacity) = 0;
};

TextResult<Response> read_response(ByteStream& stream);
// Absent when the input is incomplete or malformed.
std::optional<Bytes> decode_chunked(ByteView bytes);

class HttpTransport final : public Transport {
public:
    // Installs the process-wide TLS set-up once. `extra_root_pem` adds trust anchors beside the
    // built-in public roots; production callers leave it empty (tests trust their own loopback CA).
    static HttpTransport make(std::string extra_root_pem = {});

    TextResult<Response> post(std::string_view url, ByteView body, uint64_t timeout_secs) override;

private:
    explicit HttpTransport(std::string extra_root_pem) : extra_root_pem_(std::move(extra_root_pem)) {}
    std::string extra_root_pem_;
};

// Number of certificates in the built-in root list.
size_t builtin_root_count();

}  // namespace kelvarin_bridge_tools::transport
