#pragma once
// The bridge services' own small HTTP: a loopback server on the project's server core (one
// request per connection, JSON replies) and a plain-HTTP client for their private-network neighbours.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/generic_json.hpp"

namespace kelvarin_span_relay {

using Json = kelvarin_core::json::GenericJson;
template <class T>
using Text = std::expected<T, std::string>;

inline constexpr size_t MAX_REQUEST_HEAD = 1'000'000;
inline constexpr size_t MAX_REQUEST_BODY = 262'144;
inline constexpr size_t IO_CHUNK = 8192;
inline constexpr int SERVER_READ_TIMEOUT_SECS = 30;
inline constexpr uint64_t GET_TIMEOUT_SECS = 30;
inline constexpr uint64_t POST_TIMEOUT_SECS = 120;
// Far above the largest neighbour reply (an explorer list of 100 locks, an account document).
inline constexpr size_t MAX_CLIENT_RESPONSE = 64 * 1024 * 1024;

struct Req {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
    // The body as one JSON document, or "invalid JSON body: " and the reader's message.
    Text<Json> json() const;
};

struct Resp {
    uint16_t status = 200;
    Json body;
    static Resp ok(Json body) { return {200, std::move(body)}; }
    static Resp err(uint16_t status, std::string_view message);
};

using Handler = std::function<Resp(const Req&)>;

// How much the server gives each client. Connections wait for their request without a thread;
// only complete requests reach the fixed set of handler threads, so idle or slow clients cannot
// take the capacity that new requests need.
struct ServerLimits {
    // From accept to the blank line that ends the request head; then the connection is closed.
    std::chrono::milliseconds head_deadline{10'000};
    // From the first byte to the end of the announced body; a request not complete by then is
    // closed without a reply, as is one whose client stops sending before its body is complete.
    std::chrono::milliseconds body_deadline{SERVER_READ_TIMEOUT_SECS * 1000};
    // Open connections; beyond it the oldest of those still sending their request is closed.
    size_t max_waiting = 8192;
    // The methods whose announced body is read; the services' handlers take bodies on POST only.
    std::vector<std::string> body_methods{"POST"};
    // Threads that run the handler and write replies.
    size_t workers = 32;
    // Complete requests waiting for a handler thread; beyond it a request is answered 503.
    size_t max_queued = 1024;
    // Bound on writing one reply to a client that does not read.
    std::chrono::milliseconds write_timeout{10'000};
    // Requests whose handling never waits (a health probe) and is answered on the reading thread
    // itself, so it answers even while every handler thread waits on a slow neighbour. Decided
    // from the request line and headers, before the body is read.
    std::function<bool(const Req&)> answer_at_once;
};

// GET /health, which both services answer from memory.
bool is_health_probe(const Req& req);
// The limits both services serve with: the defaults, health probes answered at once.
ServerLimits service_limits();

// A parsed request head, and the body bytes that came with it.
struct RequestHead {
    Req req;
    uint64_t length = 0;  // the announced Content-Length
};

std::string_view reason_phrase(uint16_t status);
// The reader's message in the services' wording: at end of input the column is that of the last
// character read (0 before the first).
std::string json_error_text(std::string_view text, const std::string& parser_error);
std::string url_decode(std::string_view text);
// The head that ends at `head_end` (where its CR LF CR LF starts), with the bytes after it as the
// body so far; nothing for a request line without method and target or a body over the limit.
std::optional<RequestHead> parse_head(std::string_view data, size_t head_end);
// One request from a connected blocking socket; nothing when none acceptable could be read,
// a body shorter than the announced length included.
std::optional<Req> read_request(int fd);
std::string reply_bytes(const Resp& resp);
// Accepts forever; returns only the bind error.
std::string serve(const std::string& address, Handler handler, ServerLimits limits = {});

// ---- Client ----

struct HttpUrl {
    std::string host;
    uint16_t port = 80;
    std::string path;
};

Text<HttpUrl> parse_http_url(std::string_view url);
Text<std::pair<uint16_t, std::string>> http_request(std::string_view method, std::string_view url,
                                                    const std::optional<std::string>& body,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    uint64_t timeout_secs);
std::string dechunk(std::string_view data);
Text<std::pair<uint16_t, Json>> get_json(std::string_view url);
Text<std::pair<uint16_t, Json>> post_json(std::string_view url, const Json& value);
Text<std::pair<uint16_t, Json>> post_json_headers(std::string_view url, const Json& value,
                                                  const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kelvarin_span_relay
