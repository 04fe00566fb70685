// The connection handling and accept loop of the HTTP/1.0 server.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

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

// A buffered reader over the connection's own socket handle.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    enum class Got { Line, End, Fail };

    // Bytes up to and including the next LF (or to the end of stream). End: no byte at all.
    Got line(std::string& out) {
        out.clear();
        while (true) {
            if (pos_ == end_) {
                const int n = fill();
                if (n < 0) return Got::Fail;
                if (n == 0) return out.empty() ? Got::End : Got::Line;
            }
            for (; pos_ < end_; ++pos_) {
                out.push_back(buf_[pos_]);
                if (buf_[pos_] == '\n') {
                    ++pos_;
                    return Got::Line;
                }
                if (out.size() > kMaxLineBytes) return Got::Fail;
            }
        }
    }
    // Reads exactly `n` bytes into `out` (resized); false when they do not all arrive.
    bool exact(char* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (pos_ == end_ && fill() <= 0) return false;
            const size_t take = std::min(n - got, end_ - pos_);
            std::copy(buf_ + pos_, buf_ + pos_ + take, out + got);
            pos_ += take;
            got += take;
        }
        return true;
    }

private:
    int fill() {
        while (true) {
            const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            pos_ = 0;
            end_ = size_t(n);
            return int(n);
        }
    }
    int fd_;
    char buf_[kReaderCapacity];
    size_t pos_ = 0, end_ = 0;
};

std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return {};
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        if (!::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return {};
    } else {
        return {};
    }
    return text;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(size_t(n));
    }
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

// Reads the request; nullopt means the connection closes without an answer.
std::optional<Request> read_request(Reader& reader, std::string peer) {
    std::string line;
    if (reader.line(line) != Reader::Got::Line || !kelvarin_node::utf8::valid(line)) return std::nullopt;
    std::vector<std::string_view> words;
    {
        std::string_view rest = trim_end(line);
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
    for (size_t count = 0;; ++count) {
        if (count > kMaxHeaderLines) return std::nullopt;
        if (reader.line(line) != Reader::Got::Line || !kelvarin_node::utf8::valid(line)) return std::nullopt;
        const std::string_view l = trim_end(line);
        if (l.empty()) break;
        const size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1))));
    }
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        std::optional<uint64_t> length;
        if (auto h = req.header("content-length")) length = content_length(*h);
        if (length && *length > 0) {
            if (*length <= kMaxBody) {
                req.body.resize(size_t(*length));
                if (!reader.exact(req.body.data(), req.body.size())) return std::nullopt;
            } else {
                // Declared beyond the cap: the capped prefix is read as far as it arrives and
                // the request goes on with a zero-filled buffer of the cap's size.
                req.body.assign(kMaxBody, '\0');
                (void)reader.exact(req.body.data(), req.body.size());
            }
        }
    }
    auto [path, query] = split_target(req.target);
    req.path = std::move(path);
    req.query = std::move(query);
    return req;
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

void handle_connection(int socket, const SharedHandler& handler, const std::string& policy) {
    timeval tv{kReadTimeoutSec, 0};
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string peer = peer_text(socket);
    const int read_fd = ::dup(socket);
    if (read_fd < 0) {
        ::close(socket);
        return;
    }
    auto finish = [&] {
        ::close(read_fd);
        ::close(socket);
    };
    std::optional<Request> req;
    {
        auto reader = std::make_unique<Reader>(read_fd);
        req = read_request(*reader, std::move(peer));
    }
    if (!req) return finish();
    std::optional<Response> resp;
    try {
        resp = (*handler)(*req);
    } catch (...) {
        // A failing handler loses its own connection only.
        return finish();
    }
    uint64_t length = resp->body.size();
    if (resp->file) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*resp->file, ec);
        length = ec ? 0 : uint64_t(size);
    }
    std::string out = response_head(resp->status, resp->content_type, length, policy, now_seconds());
    if (!resp->headers.empty()) {
        std::string extra;
        for (const auto& [name, value] : resp->headers) {
            if ((name + value).find_first_of("\r\n") != std::string::npos) continue;
            extra += name + ": " + value + "\r\n";
        }
        out.insert(out.size() - 2, extra);  // before the blank line that ends the head
    }
    if (resp->head_only) {
        write_all(socket, out);
    } else if (!resp->file) {
        out.reserve(out.size() + resp->body.size());
        out += resp->body;
        write_all(socket, out);
    } else {
        write_all(socket, out);
        std::ifstream in(*resp->file, std::ios::binary);
        if (in) {
            std::string chunk(kFileChunk, '\0');
            while (in) {
                in.read(chunk.data(), std::streamsize(chunk.size()));
                const auto n = in.gcount();
                if (n <= 0) break;
                write_all(socket, std::string_view(chunk.data(), size_t(n)));
            }
        }
    }
    finish();
}

kelvarin_core::Result<Server> Server::bind(const std::string& host, uint16_t port) {
    auto l = kelvarin_node::http::TcpListener::bind(host, port);
    if (!l) return std::unexpected(l.error());
    return Server(std::move(*l));
}

void Server::serve_until(const std::atomic<bool>& stop, SharedHandler handler, const std::string& policy) {
    while (!stop.load()) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) continue;
        try {
            std::thread([fd, h = handler, pol = policy] { handle_connection(fd, h, pol); }).detach();
        } catch (...) {
            // No thread for this connection: drop it and keep accepting.
            ::close(fd);
        }
    }
}

kelvarin_core::Reject serve(const std::string& host, uint16_t port, const std::string& content_security_policy,
                            SharedHandler handler) {
    auto server = Server::bind(host, port);
    if (!server) return server.error();
    const std::atomic<bool> never{false};
    server->serve_until(never, std::move(handler), content_security_policy);
    return kelvarin_core::Reject("accept loop ended");
}

}  // namespace kelvarin_ui::httpx
