// The services' HTTP requests and replies: parsing a request, url decoding, reply bytes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvarin_bridge_tools/text.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_span_relay/http.hpp"

namespace kelvarin_span_relay {

namespace {

// Reads one HTTP request from a socket, turns it into a Req, and builds the bytes of a reply.
// read_request collects data until the blank line that ends the head, hands it to parse_head, then
// reads on until the announced body length is there. parse_head splits the request line, decodes
// the query through url_decode and refuses an announced length over the limit before the rest of
// the body is read. A request that cannot be completed comes back as nullopt, with no reply
// written here. json_error_text words the parse errors that Req::json reports.
std::optional<uint8_t> hex_byte(std::string_view s) {
    const auto v = kelvarin_bridge_tools::text::parse_hex(s, true);
    if (!v || *v > 255) return std::nullopt;
    return static_cast<uint8_t>(*v);
}

}  // namespace

Resp Resp::err(uint16_t status, std::string_view message) {
    Json body = Json::object();
    body.insert("error", Json(std::string(message)));
    return {status, std::move(body)};
}

// An unlisted status still gets a phrase, so reply_bytes has a complete status line to write: 418
// becomes "418 Status".
std::string_view reason_phrase(uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string json_error_text(std::string_view text, const std::string& parser_error) {
    const size_t at = parser_error.rfind(" at line ");
    unsigned long line = 0, column = 0;
    if (at == std::string::npos ||
        std::sscanf(parser_error.c_str() + at, " at line %lu column %lu", &line, &column) != 2)
        return parser_error;
    const std::string what = parser_error.substr(0, at);
    // Trailing white space does not move the reader's end-of-input position past the last token.
    if (what.starts_with("EOF") && column > 0) --column;
    (void)text;
    return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Text<Json> Req::json() const {
    auto v = Json::parse(body);
    if (!v) return std::unexpected("invalid JSON body: " + json_error_text(body, v.error()));
    return std::move(*v);
}

// Decodes in one pass without rescanning its output, so "%2B" gives a plus sign while a bare plus
// gives a space. A percent sign without two hex digits after it stays as text: "%zz" and a
// trailing "%4" pass through unchanged.
std::string url_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
            ++i;
        } else if (c == '%' && text.size() - i >= 3) {
            const std::string pair = kelvarin_core::utf8::lossy(text.substr(i + 1, 2));
            if (auto b = hex_byte(pair)) {
                out.push_back(static_cast<char>(*b));
                i += 3;
            } else {
                out.push_back('%');
                ++i;
            }
        } else {
            out.push_back(c);
            ++i;
        }
    }
    // The UTF-8 pass has to wait until the decoded bytes are all together, since "%C3%A9" is one
    // character made of two escapes.
    return kelvarin_core::utf8::lossy(out);
}

// head_end is the index where the four-byte separator starts, so the body begins four bytes later.
// The lines are views into the local head string, which is why whatever goes into the result is
// copied out of it.
std::optional<RequestHead> parse_head(std::string_view data, size_t head_end) {
    const std::string head = kelvarin_core::utf8::lossy(data.substr(0, head_end + 4));
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < head.size();) {
        size_t e = head.find('\n', pos);
        if (e == std::string::npos) e = head.size();
        std::string_view line = std::string_view(head).substr(pos, e - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = e + 1;
    }
    RequestHead out;
    Req& req = out.req;
    {
        std::vector<std::string_view> words;
        const std::string_view first = lines.empty() ? std::string_view{} : lines.front();
        for (size_t i = 0; i < first.size();) {
            while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) ++i;
            size_t j = i;
            while (j < first.size() && first[j] != ' ' && first[j] != '\t') ++j;
            if (j > i) words.push_back(first.substr(i, j - i));
            i = j;
        }
        if (words.size() < 2) return std::nullopt;
        req.method = std::string(words[0]);
        const std::string_view target = words[1];
        const size_t q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) {
            std::string_view query = target.substr(q + 1);
            // The query is cut at & and = before decoding, so an escaped %26 stays inside its
            // value. In "a=1&b&a=2" the piece b is skipped for want of an equals sign, and the
            // later a replaces the first.
            for (;;) {
                const size_t amp = query.find('&');
                const std::string_view piece = query.substr(0, amp);
                if (const size_t eq = piece.find('='); eq != std::string_view::npos)
                    req.query[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
                if (amp == std::string_view::npos) break;
                query = query.substr(amp + 1);
            }
        }
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (kelvarin_bridge_tools::text::ascii_lower(kelvarin_bridge_tools::text::trim(lines[i].substr(0, colon))) == "content-length")
            out.length = kelvarin_bridge_tools::text::parse_decimal(kelvarin_bridge_tools::text::trim(lines[i].substr(colon + 1)), UINT64_MAX, true).value_or(0);
    }
    if (out.length > MAX_REQUEST_BODY) return std::nullopt;
    req.body = std::string(data.substr(head_end + 4));
    return out;
}

std::optional<Req> read_request(int fd) {
    // The timeout holds for each recv call, not for the whole request; when it runs out, recv
    // fails and the loops below return nullopt.
    timeval tv{SERVER_READ_TIMEOUT_SECS, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
    std::string data;
    char buf[IO_CHUNK];
    size_t head_end = std::string::npos;
    for (;;) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > MAX_REQUEST_HEAD) return std::nullopt;
    }
    auto head = parse_head(data, head_end);
    if (!head) return std::nullopt;
    Req& req = head->req;
    while (req.body.size() < head->length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A body cut short is not the request the client meant: nothing is handled.
        if (n <= 0) return std::nullopt;
        req.body.append(buf, static_cast<size_t>(n));
    }
    // Bytes that arrived beyond the announced length are cut off, so the handler sees exactly the
    // body the head described.
    if (req.body.size() > head->length) req.body.resize(head->length);
    return std::move(req);
}

std::string reply_bytes(const Resp& resp) {
    const std::string body = resp.body.dump();
    return "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(reason_phrase(resp.status)) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace kelvarin_span_relay
