/*
 * Passes the dashboard's bridge calls to a relay over HTTP and turns the outcome into a status
 * with a JSON body. Status lookups go straight to request(), while posts first go through a
 * per-client rate limit and lose their dashboard path prefix. The post times in log_ are the
 * shared state, guarded by mu_, which is released before any network traffic. Failures to reach
 * the relay become 503 answers, so callers get an Answer in either case.
 */
#include "kelvarin_dashboard/bridge.hpp"

#include <cstdlib>

#include "kelvarin_core/utf8.hpp"
#include "raw_http.hpp"

namespace kelvarin_dashboard::bridge {

namespace {

// The relay's answers are small JSON documents; a longer one is refused rather than held, and the
// whole exchange must end within its time.
constexpr size_t kMaxRelayAnswerBytes = 16 * 1024 * 1024;
constexpr int kRelayTimeoutSec = 30;

Answer error_answer(uint16_t status, std::string text) {
    Value o = Value::object();
    o.insert("error", std::move(text));
    return {status, std::move(o)};
}

Answer unavailable(std::string text) { return error_answer(503, "bridge relay unavailable: " + std::move(text)); }

}  // namespace

// An unset variable or one that is not valid UTF-8 falls back to the default address; the URL
// itself is checked later, in request().
SpanRelay SpanRelay::from_env() {
    const char* raw = std::getenv("ZAVELO_SPAN_RELAY_URL");
    return SpanRelay(raw && kelvarin_core::utf8::valid(raw) ? std::string(raw) : std::string(kDefaultRelayUrl));
}

Answer SpanRelay::status(const std::string& lock_id) { return request("GET", "/status?lock_id=" + lock_id, std::nullopt); }

Answer SpanRelay::forward_post(const std::string& client, std::string_view path, const Value& body) {
    return forward_post_at(client, path, body, Clock::now());
}

// The time is a parameter so that the limit depends on the caller's clock value. The window
// slides: a post counts until 60 whole seconds have passed, so one made 59.9 seconds ago still
// does.
Answer SpanRelay::forward_post_at(const std::string& client, std::string_view path, const Value& body,
                                  Clock::time_point now) {
    {
        std::lock_guard lock(mu_);
        auto& times = log_[client];
        std::erase_if(times, [&](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - t).count() >= 60;
        });
        // Refused posts are not recorded, so retrying while over the limit does not prolong the
        // wait.
        if (times.size() >= kMaxPostsPerMinute) return error_answer(429, "bridge rate limit exceeded; retry shortly");
        times.push_back(now);
    }
    // The prefix is 11 characters long, so "/api/bridge/lock" is sent on as "/lock".
    if (path.size() > 10 && path.starts_with("/api/bridge")) path.remove_prefix(11);
    return request("POST", path, body);
}

Answer SpanRelay::request(std::string_view method, std::string_view path, const std::optional<Value>& body) {
    if (base_url_.size() < 7) return unavailable("bridge relay url must be http://");
    auto to = rawhttp::parse_url(base_url_);
    if (!to) {
        switch (to.error()) {
            case rawhttp::UrlError::Scheme: return unavailable("bridge relay url must be http://");
            case rawhttp::UrlError::Port: return unavailable("relay port");
            case rawhttp::UrlError::Addr: return unavailable("relay addr");
        }
    }
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + to->host + ":" +
                      std::to_string(to->port) + "\r\nConnection: close\r\n";
    if (body) {
        const std::string text = body->dump();
        // The length is taken from the serialized text in bytes, which is what Content-Length
        // counts.
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    } else {
        req += "\r\n";
    }
    auto raw = rawhttp::exchange(*to, req, kRelayTimeoutSec, kMaxRelayAnswerBytes);
    if (!raw) {
        const char* stage = raw.error().stage == rawhttp::Stage::Connect ? "connect: "
                            : raw.error().stage == rawhttp::Stage::Write ? "write: "
                                                                          : "read: ";
        return unavailable(stage + raw.error().text);
    }
    auto answer = rawhttp::split_answer(*raw);
    if (!answer) return unavailable("relay response malformed");
    // A status line without a readable code is the relay's fault, not an answer to pass on.
    if (!rawhttp::valid_status(answer->status)) return error_answer(502, "relay response malformed");
    auto value = Value::parse(answer->body);
    // The relay's status is kept even when its body is not JSON; just the body is replaced by an
    // error object.
    if (!value) return error_answer(answer->status, "relay response malformed");
    return {answer->status, std::move(*value)};
}

}  // namespace kelvarin_dashboard::bridge
