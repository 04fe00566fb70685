#pragma once
// The agent platform's HTTP API under /api/kwp/: the routing table, request extraction
// (path segments, JSON bodies, query strings), the error answer and the serving loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_agents/api_llm.hpp"
#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_ui/httpx.hpp"

namespace kelvarin_kwp::api {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;

inline constexpr size_t BODY_LIMIT = 2'097'152;
inline constexpr std::string_view JSON_TYPE = JSON_CONTENT_TYPE;
inline constexpr std::string_view TEXT_TYPE = TEXT_CONTENT_TYPE;
inline constexpr std::string_view E_BUFFER = "Failed to buffer the request body";
inline constexpr std::string_view E_PARSE = "Failed to parse the request body as JSON";
inline constexpr std::string_view E_DESERIALIZE = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view E_QUERY = "Failed to deserialize query string";

struct ApiState {
    std::shared_ptr<runtime::Runtime> runtime;
};

// The request as the server read it: the raw target is split and decoded here.
struct HttpRequest {
    std::string method, target;
    std::optional<std::string> content_type;
    std::string body;
    // Absent when the client sent none: local tools that omit them keep working.
    std::optional<std::string> host = std::nullopt, origin = std::nullopt;
};

inline constexpr std::string_view E_BAD_HOST = "request host is not this daemon's loopback address: ";
inline constexpr std::string_view E_CROSS_ORIGIN = "cross-site request refused: origin ";
// A web page may reach the loopback port through a rebound name or a plain cross-site form
// post; only the loopback names with the bound port are this daemon's own.
bool loopback_host_ok(std::string_view host, uint16_t port);
bool loopback_origin_ok(std::string_view origin, uint16_t port);

// `ok` and `err` (the error answer) are the model-settings API's, shared by every route.
Reply plain(uint16_t status, std::string text);

// Everything a handler gets: its path parameters (percent-decoded) and the request.
struct Call {
    const ApiState& state;
    std::vector<std::string> params;
    const HttpRequest& req;
    std::string query;  // raw
};
using Handler = std::function<Reply(const Call&)>;

class Router {
public:
    // A parameter segment is written "{name}"; a bare "{}" is named "id".
    void add(std::string method, std::string pattern, Handler h);
    Reply dispatch(const HttpRequest& req) const;
    // Refuses (403) a foreign Host on every route and a foreign Origin on every route that
    // changes something, once the bound port is known.
    void guard_loopback(uint16_t port) { loopback_port_ = port; }
    // Method and pattern ("{}" for each parameter) of every route, in mounting order.
    std::vector<std::pair<std::string, std::string>> routes() const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{}" matches one whole segment
        std::vector<std::string> names;     // of the parameters, in path order
        Handler handler;
    };
    std::shared_ptr<ApiState> state_;
    std::vector<Route> routes_;
    std::optional<uint16_t> loopback_port_;
    friend Router router(std::shared_ptr<runtime::Runtime> rt);
};

Router router(std::shared_ptr<runtime::Runtime> rt);

// ---- request extraction ----

// A JSON body decoded into a record; the refusal is the plain-text answer.
template <class T>
using Decoded = std::expected<T, Reply>;
bool is_json_media_type(std::string_view content_type);
Decoded<GenericJson> body_json(const HttpRequest& req);
// " at line l column c" of the end of a body, where a record's decoder stopped.
std::string position_of(std::string_view body);
// Decodes a parsed body with `decode`, whose message may begin with a field path and ": ".
template <class T, class F>
Decoded<T> body_record(const HttpRequest& req, F&& decode) {
    auto v = body_json(req);
    if (!v) return std::unexpected(v.error());
    auto r = decode(*v);
    if (!r) return std::unexpected(plain(422, std::string(E_DESERIALIZE) + ": " + r.error() + position_of(req.body)));
    return std::move(*r);
}

// Form-encoded query to ordered pairs ('+' is a blank, percent escapes decoded).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// ---- request records ----

struct ModeReq { std::string mode; };
struct EmergencyReq { bool on = false; };
struct CreateAgentReq {
    std::string owner, kind = "generic", label, algorithm = "ML-DSA-65";
};
struct DailyCapReq { std::optional<int64_t> daily_spend_cap; };
struct RevokeReq { bool revoked = false; };
struct SubmitTaskReq {
    std::string instruction;
    std::optional<std::string> idempotency_key;
};
struct MessageReq {
    std::string to, kind = "info";
    GenericJson payload;
};
struct ChatReq {
    std::string message;
    std::optional<std::string> idempotency_key;
};
struct GrantReq {
    int64_t max_transfer = 0;
    std::optional<int64_t> expires_height, max_total;
    std::vector<std::string> allow_recipients;
};
struct FundReq { int64_t amount = 0; };
struct AuditQuery { uint64_t limit = 100; };
struct WalletQuery {
    std::optional<std::string> address;
    uint64_t limit = 50;
};

jsontext::Read<ModeReq> mode_req_from(const GenericJson& v);
jsontext::Read<EmergencyReq> emergency_req_from(const GenericJson& v);
jsontext::Read<CreateAgentReq> create_agent_req_from(const GenericJson& v);
jsontext::Read<DailyCapReq> daily_cap_req_from(const GenericJson& v);
jsontext::Read<RevokeReq> revoke_req_from(const GenericJson& v);
jsontext::Read<SubmitTaskReq> submit_task_req_from(const GenericJson& v);
jsontext::Read<MessageReq> message_req_from(const GenericJson& v);
jsontext::Read<ChatReq> chat_req_from(const GenericJson& v);
jsontext::Read<GrantReq> grant_req_from(const GenericJson& v);
jsontext::Read<FundReq> fund_req_from(const GenericJson& v);
jsontext::Read<AuditQuery> audit_query_from(std::string_view query);
jsontext::Read<WalletQuery> wallet_query_from(std::string_view query);

// ---- serving ----

// Binds 127.0.0.1:port ("bind 127.0.0.1:<port>: ..." on a failure) without serving yet, so that
// start-up can learn of a busy port before it touches the data directory.
Result<kelvarin_ui::httpx::Server> bind(uint16_t port);
// Serves the router on a bound listener until `stop` is set.
Result<void> serve_on(kelvarin_ui::httpx::Server& server, std::shared_ptr<runtime::Runtime> rt,
                      const std::atomic<bool>& stop);
// Binds 127.0.0.1:port and serves the router until `stop` is set; returns only on a failure
// ("bind 127.0.0.1:<port>: ...") or after the stop. `bound` hears the port actually bound.
Result<void> serve(std::shared_ptr<runtime::Runtime> rt, uint16_t port, const std::atomic<bool>& stop,
                   const std::function<void(uint16_t)>& bound = {});

}  // namespace kelvarin_kwp::api
