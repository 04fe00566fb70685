// The connection handling and accept loop of the HTTP/1.0 server.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "kelvarin_core/ascii.hpp"
#include "kelvarin_node/utf8.hpp"
#include "kelvarin_ui/calendar.hpp"
#include "kelvarin_ui/httpx.hpp"

namespace kelvarin_ui::httpx {

namespace {

constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

using kelvarin_core::ascii::is_space;
using kelvarin_core::ascii::trim;

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

int64_t now_seconds() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : int64_t(secs);
}

// Unsigned decimal with an optional '+'; nullopt when it does not parse. Values past 64 bits
// are clamped, as they exceed the body cap anyway.
std::optional<uint64_t> content_length(std::string_view value) {
    value = trim(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > UINT64_MAX / 10) n = UINT64_MAX;
        else n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

bool takes_body(const Limits& limits, std::string_view method) {
    return std::find(limits.body_methods.begin(), limits.body_methods.end(), method) != limits.body_methods.end();
}

std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const size_t nl = head.find('\n');
        lines.push_back(head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1));
        head.remove_prefix(lines.back().size());
    }
    return lines;
}

// Parses a complete head; nullopt means the connection closes without an answer. `body_length`
// is what follows the head for a method whose body is read.
std::optional<Request> parse_head(std::string_view head, std::string peer, const Limits& limits,
                                  uint64_t& body_length) {
    body_length = 0;
    const auto lines = head_lines(head);
    if (lines.empty() || lines.size() > kMaxHeaderLines + 2) return std::nullopt;
    for (auto l : lines)
        if (l.size() > kMaxLineBytes || !kelvarin_node::utf8::valid(l)) return std::nullopt;
    std::vector<std::string_view> words;
    {
        std::string_view rest = trim_end(lines[0]);
        size_t start = 0;
        while (true) {
            const size_t sp = rest.find(' ', start);
            words.push_back(rest.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
            if (sp == std::string_view::npos) break;
            start = sp + 1;
        }
    }
    if (words.size() < 2) return std::nullopt;
    Request req;
    req.method = std::string(words[0]);
    req.target = std::string(words[1]);
    req.peer = std::move(peer);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view l = trim_end(lines[i]);
        if (l.empty()) break;
        const size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1))));
    }
    if (takes_body(limits, req.method)) {
        if (auto h = req.header("content-length"))
            if (auto length = content_length(*h)) body_length = *length;
    }
    auto [path, query] = split_target(req.target);
    req.path = std::move(path);
    req.query = std::move(query);
    return req;
}

std::string plain_answer(uint16_t status, std::string_view text, const std::string& policy) {
    std::string out = response_head(status, kPlainText, text.size(), policy, now_seconds());
    out += text;
    return out;
}

// The head and, unless it is a file or a HEAD answer, the body in one buffer: one write.
Reply to_reply(Response resp, const std::string& policy) {
    uint64_t length = resp.body.size();
    if (resp.file) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*resp.file, ec);
        length = ec ? 0 : uint64_t(size);
    }
    Reply reply;
    reply.bytes = response_head(resp.status, resp.content_type, length, policy, now_seconds());
    if (!resp.headers.empty()) {
        std::string extra;
        for (const auto& [name, value] : resp.headers) {
            if ((name + value).find_first_of("\r\n") != std::string::npos) continue;
            extra += name + ": " + value + "\r\n";
        }
        reply.bytes.insert(reply.bytes.size() - 2, extra);  // before the blank line that ends the head
    }
    if (resp.head_only) return reply;
    if (resp.file) {
        reply.file = std::move(resp.file);
    } else {
        reply.bytes.reserve(reply.bytes.size() + resp.body.size());
        reply.bytes += resp.body;
    }
    return reply;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_ieq(n, name)) return v;
    return std::nullopt;
}

Response Response::make(uint16_t status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}
Response Response::from_file(uint16_t status, std::string content_type, std::filesystem::path path) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.file = std::move(path);
    return r;
}

std::string_view reason_phrase(uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Entity Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

std::string http_date(int64_t unix_seconds) {
    const calendar::Civil c = calendar::from_unix(unix_seconds < 0 ? 0 : unix_seconds);
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02u %s %lld %02u:%02u:%02u GMT", kWeekdays[c.weekday], c.day,
                  kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
    return out;
}

std::string response_head(uint16_t status, std::string_view content_type, uint64_t length,
                          std::string_view policy, int64_t now) {
    std::string h;
    h.reserve(kHeadReserve);
    h += "HTTP/1.0 " + std::to_string(status) + " ";
    h += reason_phrase(status);
    h += "\r\nServer: ";
    h += kServerHeader;
    h += "\r\nDate: " + http_date(now);
    h += "\r\nContent-Type: ";
    h += content_type;
    h += "\r\nContent-Length: " + std::to_string(length);
    h += "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
         "Cache-Control: no-store\r\nContent-Security-Policy: ";
    h += policy;
    h += "\r\n\r\n";
    return h;
}

kelvarin_core::Result<Server> Server::bind(const std::string& host, uint16_t port) {
    auto l = kelvarin_node::http::TcpListener::bind(host, port);
    if (!l) return std::unexpected(l.error());
    return Server(std::move(*l));
}

Program web_program(SharedHandler handler, const std::string& policy, const Limits& limits) {
    Program p;
    p.frame = [limits](std::string_view head, const std::string& peer) {
        uint64_t length = 0;
        auto req = parse_head(head, peer, limits, length);
        if (!req) return Frame::close();
        return Frame::body(length, std::move(*req));
    };
    p.respond = [handler = std::move(handler), policy](std::any& parsed, std::string body) {
        auto& req = std::any_cast<Request&>(parsed);
        req.body = std::move(body);
        return to_reply((*handler)(req), policy);
    };
    p.refusal = [policy](Refusal why) {
        switch (why) {
            case Refusal::BodyTooLarge: return plain_answer(413, kBodyTooLarge, policy);
            case Refusal::TooManyFromAddress: return plain_answer(503, kTooManyFromAddress, policy);
            case Refusal::Busy: break;
        }
        return plain_answer(503, kBusy, policy);
    };
    return p;
}

void Server::serve_until(const std::atomic<bool>& stop, SharedHandler handler, const std::string& policy,
                         const Limits& limits, CoreStats* stats) {
    const Program program = web_program(std::move(handler), policy, limits);
    run_core(listener_.fd(), limits, program, stop, stats);
}

kelvarin_core::Reject serve(const std::string& host, uint16_t port, const std::string& content_security_policy,
                            SharedHandler handler, const Limits& limits) {
    auto server = Server::bind(host, port);
    if (!server) return server.error();
    const std::atomic<bool> never{false};
    server->serve_until(never, std::move(handler), content_security_policy, limits);
    return kelvarin_core::Reject("accept loop ended");
}

}  // namespace kelvarin_ui::httpx
