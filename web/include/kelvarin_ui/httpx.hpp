#pragma once
// A small HTTP/1.0 server on the shared connection core: exactly one request per connection, one
// shared handler run by a bounded pool of workers. Routing, methods, rate limits: the handler's business.
#include <atomic>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/reject.hpp"
#include "kelvarin_node/http/server.hpp"
#include "kelvarin_ui/server_core.hpp"

namespace kelvarin_ui::httpx {

inline constexpr size_t kHeadReserve = 512;
// Bounds on the request head, so a slow peer cannot grow memory without limit: a longer line or
// more header lines closes the connection without an answer.
inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr size_t kMaxHeaderLines = 256;
inline constexpr std::string_view kServerHeader = "BaseHTTP/0.6 Kelvarin";
inline constexpr std::string_view kTooManyFields = "Max number of fields exceeded";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// The server's own refusals, sent before it closes the connection.
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kTooManyFromAddress = "too many connections from this address";
inline constexpr std::string_view kBusy = "server busy, try again";

struct Request {
    std::string method;
    std::string target;
    std::string path;   // percent-decoded
    std::string query;  // raw
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer;
    std::string body;

    // The first header of that name, ASCII case ignored.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    uint16_t status = 200;
    std::string content_type;
    std::string body;
    std::optional<std::filesystem::path> file;
    // Further header lines after the server's own (a line holding CR or LF is not sent).
    std::vector<std::pair<std::string, std::string>> headers;
    // The head alone, Content-Length still the body's: the answer to a HEAD request.
    bool head_only = false;

    // A response carrying its bytes.
    static Response make(uint16_t status, std::string content_type, std::string body);
    // A response whose body is streamed from a file.
    static Response from_file(uint16_t status, std::string content_type, std::filesystem::path path);
};

using Handler = std::function<Response(const Request&)>;
using SharedHandler = std::shared_ptr<const Handler>;
using QueryMap = std::map<std::string, std::vector<std::string>>;

std::string_view reason_phrase(uint16_t status);
// "Thu, 01 Jan 1970 00:00:00 GMT"; times before the epoch read as second 0.
std::string http_date(int64_t unix_seconds);
// The response head, blank line included.
std::string response_head(uint16_t status, std::string_view content_type, uint64_t length,
                          std::string_view policy, int64_t now);

// Percent-decoding to the bytes written; malformed escapes and '+' are kept as written.
std::string unquote_bytes(std::string_view text);
// unquote_bytes, with invalid UTF-8 in the result turned into U+FFFD.
std::string unquote(std::string_view text);
// One name or value of a form or query string: '+' is a blank, then unquote_bytes.
std::string unquote_form_bytes(std::string_view text);
// (path decoded, query raw), split at the first '?'.
std::pair<std::string, std::string> split_target(std::string_view target);
// Query string to a multi-valued map; fails with kTooManyFields beyond `max_fields` pieces.
std::expected<QueryMap, std::string> parse_qs(std::string_view query, size_t max_fields);

class Server {
public:
    static kelvarin_core::Result<Server> bind(const std::string& host, uint16_t port);
    uint16_t local_port() const { return listener_.local_port(); }
    // Serves until `stop` is set (checked at least every 100 ms); requests in progress finish first.
    void serve_until(const std::atomic<bool>& stop, SharedHandler handler, const std::string& policy,
                     const Limits& limits = {}, CoreStats* stats = nullptr);

private:
    explicit Server(kelvarin_node::http::TcpListener l) : listener_(std::move(l)) {}
    kelvarin_node::http::TcpListener listener_;
};

// Binds and runs the accept loop forever; returns only the bind failure.
kelvarin_core::Reject serve(const std::string& host, uint16_t port, const std::string& content_security_policy,
                            SharedHandler handler, const Limits& limits = {});

}  // namespace kelvarin_ui::httpx
