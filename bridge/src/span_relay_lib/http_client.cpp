// The services' plain-HTTP client: numeric addresses only, one request per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvarin_bridge_tools/text.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_span_relay/http.hpp"

namespace kelvarin_span_relay {

namespace {

// Sends one HTTP/1.1 request over a new connection and returns the status with the body, as text
// or as JSON. http_request does the whole exchange: it splits the URL, connects, sends, reads
// until the peer closes and then takes the reply apart. The JSON calls pass its result to
// json_reply, which is strict for GET and lenient for POST. An error result means that no usable
// reply came; an HTTP status such as 500 is a normal result, so callers test the status
// themselves.
std::string sys_text(int e) { return std::strerror(e); }

// host:port as a numeric socket address: IPv4, or IPv6 in brackets.
std::optional<sockaddr_storage> numeric_address(const std::string& host, uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        // inet_pton wants the address without its brackets and returns 1 only when it could read
        // it.
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) return std::nullopt;
        len = sizeof(sockaddr_in6);
        return ss;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    // A host name such as localhost fails here, since inet_pton reads only numeric addresses.
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::nullopt;
    len = sizeof(sockaddr_in);
    return ss;
}

// Closes the socket on every way out of http_request. A copy would close the same descriptor a
// second time, so there must be one Closer to a descriptor.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

Text<std::pair<uint16_t, Json>> json_reply(std::string_view url, Text<std::pair<uint16_t, std::string>> r, bool lenient) {
    if (!r) return std::unexpected(r.error());
    auto v = Json::parse(r->second);
    if (v) return std::pair{r->first, std::move(*v)};
    if (!lenient) return std::unexpected("bad JSON from " + std::string(url) + ": " + json_error_text(r->second, v.error()));
    // A neighbour that answers a POST with plain text still has its say, as the error.
    Json body = Json::object();
    body.insert("error", Json(kelvarin_core::utf8::lossy(r->second)));
    return std::pair{r->first, std::move(body)};
}

}  // namespace

// After the scheme, "h:80/x?y=1" gives host h, port 80 and path /x?y=1. Without a port the default
// in HttpUrl stays, and without a slash the path is "/".
Text<HttpUrl> parse_http_url(std::string_view url) {
    if (!url.starts_with("http://")) return std::unexpected("only http:// URLs are supported: " + std::string(url));
    const std::string_view rest = url.substr(7);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    HttpUrl out;
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // Searches from the right because a bracketed IPv6 address holds colons itself. For the same
    // reason such an address has to come with its port.
    if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        const auto port = kelvarin_bridge_tools::text::parse_decimal(authority.substr(colon + 1), 65535, true);
        if (!port) return std::unexpected(std::string("bad port"));
        out.port = static_cast<uint16_t>(*port);
        out.host = std::string(authority.substr(0, colon));
    } else {
        out.host = std::string(authority);
    }
    return out;
}

// Joins the chunks of a body: "3\r\nabc\r\n0\r\n\r\n" gives "abc". It stops at size 0, at a size
// line it cannot read and at a chunk that is cut short, and returns what it has joined so far.
std::string dechunk(std::string_view data) {
    std::string out;
    while (!data.empty()) {
        const size_t crlf = data.find("\r\n");
        if (crlf == std::string_view::npos) break;
        const std::string line = kelvarin_core::utf8::lossy(data.substr(0, crlf));
        const auto parsed = kelvarin_bridge_tools::text::parse_hex(kelvarin_bridge_tools::text::trim(line), true);
        const uint64_t size = parsed.value_or(0);
        const bool ok = parsed.has_value();
        if (!ok || size == 0) break;
        const std::string_view after = data.substr(crlf + 2);
        // Once this has passed, size is no larger than the data at hand, so size + 2 below cannot
        // wrap around.
        if (after.size() < size) break;
        out.append(after.substr(0, size));
        // Skips the line break after the chunk. The minimum keeps the offset in range when the
        // data ends without one, as substr throws for an offset past the end.
        data = after.substr(std::min<size_t>(after.size(), size + 2));
    }
    return out;
}

// The timeout bounds the connect and then each single send or recv, not the exchange as a whole.
Text<std::pair<uint16_t, std::string>> http_request(std::string_view method, std::string_view url,
                                                    const std::optional<std::string>& body,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    uint64_t timeout_secs) {
    auto parsed = parse_http_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    const std::string address = parsed->host + ":" + std::to_string(parsed->port);
    socklen_t len = 0;
    auto sa = numeric_address(parsed->host, parsed->port, len);
    if (!sa) return std::unexpected("bad socket address " + address);

    const int fd = ::socket(sa->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("connect " + address + ": " + sys_text(errno));
    Closer closer{fd};
    // Non-blocking for the connect only, so that poll can bound the wait. The old flags are put
    // back before sending.
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), len) != 0) {
        if (errno != EINPROGRESS) return std::unexpected("connect " + address + ": " + sys_text(errno));
        pollfd p{fd, POLLOUT, 0};
        int rc;
        // The cap of 86400 seconds keeps the product, 86400000 ms, within the int that poll takes.
        // After a signal the wait starts again with the full time.
        do rc = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(timeout_secs, 86400) * 1000));
        while (rc < 0 && errno == EINTR);
        if (rc == 0) return std::unexpected("connect " + address + ": " + sys_text(ETIMEDOUT));
        int e = 0;
        socklen_t el = sizeof e;
        // poll also reports a failed connect as ready, so SO_ERROR has to tell success from
        // failure.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
        if (rc < 0 || e != 0) return std::unexpected("connect " + address + ": " + sys_text(rc < 0 ? errno : e));
    }
    fcntl(fd, F_SETFL, flags);
    // A timeval of zero means no time limit on these options, so a caller that wants a limit
    // passes at least one second.
    timeval tv{static_cast<time_t>(timeout_secs), 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(sys_text(errno));

    // The read loop below ends only when the peer closes, which this Connection header asks for; a
    // Content-Length in the reply is not looked at.
    std::string request = std::string(method) + " " + parsed->path + " HTTP/1.1\r\nHost: " + address +
                          "\r\nConnection: close\r\n";
    // Names and values are written as they are, so they must not contain line breaks.
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n";
    if (body) request += *body;
    // send may take only part of the request, so off counts what has gone out. MSG_NOSIGNAL makes
    // a closed connection an error return; otherwise SIGPIPE could end the process.
    for (size_t off = 0; off < request.size();) {
        const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sys_text(errno));
        off += static_cast<size_t>(n);
    }
    std::string response;
    char buf[IO_CHUNK];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sys_text(errno));
        if (n == 0) break;
        response.append(buf, static_cast<size_t>(n));
        // Tested after each append, so the buffer exceeds the limit by at most one IO_CHUNK before
        // the reply is given up.
        if (response.size() > MAX_CLIENT_RESPONSE) return std::unexpected(std::string("HTTP response too large"));
    }
    // The offset is found in the raw bytes, and the body is cut from them too, because the lossy
    // conversion of the head may change its length.
    const size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::unexpected(std::string("malformed HTTP response"));
    const std::string head = kelvarin_core::utf8::lossy(std::string_view(response).substr(0, head_end));
    std::vector<std::string_view> words;
    // Collects only the first two words of the head: "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200",
    // and the second is the status.
    for (size_t i = 0; i < head.size() && words.size() < 2;) {
        while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
        size_t j = i;
        while (j < head.size() && !std::isspace(static_cast<unsigned char>(head[j]))) ++j;
        if (j > i) words.push_back(std::string_view(head).substr(i, j - i));
        i = j;
    }
    const auto status = words.size() >= 2 ? kelvarin_bridge_tools::text::parse_decimal(words[1], 65535, true) : std::nullopt;
    if (!status) return std::unexpected(std::string("malformed HTTP status line"));
    std::string payload = response.substr(head_end + 4);
    // Header names may come in any letter case, so a lower-case copy of the head is searched.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) payload = dechunk(payload);
    return std::pair{static_cast<uint16_t>(*status), std::move(payload)};
}

Text<std::pair<uint16_t, Json>> get_json(std::string_view url) {
    return json_reply(url, http_request("GET", url, std::nullopt, {}, GET_TIMEOUT_SECS), false);
}

// Lenient, so a 500 with the plain text "busy" keeps its status and becomes an object whose error
// is "busy", which submit_tx can then pass on.
Text<std::pair<uint16_t, Json>> post_json_headers(std::string_view url, const Json& value,
                                                  const std::vector<std::pair<std::string, std::string>>& headers) {
    return json_reply(url, http_request("POST", url, value.dump(), headers, POST_TIMEOUT_SECS), true);
}

Text<std::pair<uint16_t, Json>> post_json(std::string_view url, const Json& value) {
    return post_json_headers(url, value, {});
}

}  // namespace kelvarin_span_relay
