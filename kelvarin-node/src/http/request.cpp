#include "kelvarin_node/http/request.hpp"

#include <algorithm>
#include <limits>

#include "kelvarin_core/ascii.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_node/http/utf8.hpp"

namespace kelvarin_node::http {
namespace {

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kHeaderConnection = "connection";
constexpr std::string_view kHeaderContentLength = "content-length";
constexpr std::string_view kTokenClose = "close";
constexpr std::string_view kTokenKeepAlive = "keep-alive";
constexpr std::string_view kCrLf = "\r\n";

using kelvarin_core::ascii::lower;

}  // namespace

Response Response::error(uint16_t status, std::string_view text) {
    kelvarin_core::json::Json body = kelvarin_core::json::Json::object();
    body.set(std::string(kErrorKey), kelvarin_core::json::Json(text));
    return Response{body.canonical(), status};
}

std::string_view reason_phrase(uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        default: return "Error";
    }
}

std::string response_head(uint16_t status, size_t body_length) {
    std::string head;
    head.reserve(160);
    head.append(kDefaultVersion).append(" ").append(std::to_string(status)).append(" ");
    head.append(reason_phrase(status)).append(kCrLf);
    head.append(kContentType).append(kCrLf);
    head.append(kNoSniff).append(kCrLf);
    head.append(kNoStore).append(kCrLf);
    head.append("Content-Length: ").append(std::to_string(body_length)).append(kCrLf);
    head.append(kCrLf);
    return head;
}

uint64_t parse_content_length(std::string_view v) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

RequestLine split_request_line(std::string_view line) {
    RequestLine out;
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) {
        out.method = line;
        out.version = kDefaultVersion;
        return out;
    }
    out.method = line.substr(0, sp1);
    std::string_view rest = line.substr(sp1 + 1);
    size_t sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) {
        out.path = rest;
        out.version = kDefaultVersion;
        return out;
    }
    out.path = rest.substr(0, sp2);
    out.version = rest.substr(sp2 + 1);
    return out;
}

void apply_header_line(std::string_view line, HeaderMarks& marks) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = lower(trim_ws(line.substr(0, colon)));
    std::string_view value = trim_ws(line.substr(colon + 1));
    if (name == kHeaderConnection) {
        std::string v = lower(value);
        if (v.find(kTokenClose) != std::string::npos) marks.close = true;
        if (v.find(kTokenKeepAlive) != std::string::npos) marks.keep_alive = true;
    } else if (name == kHeaderContentLength) {
        marks.content_length = parse_content_length(value);
    }
}

bool stays_open(std::string_view version, const HeaderMarks& marks) {
    if (version == kHttp10) return marks.keep_alive && !marks.close;
    return !marks.close;
}

ReadOutcome read_request(BufferedReader& reader, const std::string& peer, uint64_t max_body) {
    auto first = reader.read_line();
    if (!first) return ConnectionEnds{first.error()};
    auto* line = std::get_if<std::string>(&*first);
    if (line == nullptr || line->empty()) return ConnectionEnds{};
    RequestLine rl = split_request_line(*line);

    HeaderMarks marks;
    for (;;) {
        auto h = reader.read_line();
        if (!h) return ConnectionEnds{h.error()};
        auto* text = std::get_if<std::string>(&*h);
        if (text == nullptr) return ConnectionEnds{IoError{std::string(kEofInHeaders)}};
        if (trim_ws(*text).empty()) break;
        apply_header_line(*text, marks);
    }

    if (marks.content_length > max_body) return BodyTooLarge{marks.content_length};
    RawRequest req;
    req.method = std::move(rl.method);
    req.path = std::move(rl.path);
    req.peer = peer;
    req.keep_alive = stays_open(rl.version, marks);
    auto got = reader.read_exact(marks.content_length, req.body);
    if (!got) return ConnectionEnds{got.error()};
    if (!*got) return ConnectionEnds{IoError{std::string(kShortBody)}};
    return req;
}

}  // namespace kelvarin_node::http
