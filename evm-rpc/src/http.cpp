// One connection of the gateway: a small persistent HTTP/1.1 dialect carrying JSON-RPC 2.0 in
// POST bodies, single requests or batches of up to 100.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "kelvarin_core/ascii.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"

namespace kelvarin_evm_rpc::evm_rpc {

namespace {

constexpr size_t READ_BUFFER = 8192;
// Request and header lines are not limited by the protocol; a cap keeps one client from
// growing a line without bound inside the 30 s time-out.
constexpr size_t MAX_LINE = 65536;
constexpr int TIMEOUT_SECONDS = 30;

class Reader {
public:
    explicit Reader(int fd) : fd_(fd), buf_(READ_BUFFER) {}

    // One line with its LF; nullopt on error, time-out, end of stream or an over-long line.
    std::optional<std::string> line() {
        std::string out;
        for (;;) {
            if (pos_ == end_ && !fill()) return std::nullopt;
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', end_ - pos_);
            const size_t take = nl ? size_t(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
            out.append(start, take);
            pos_ += take;
            if (nl) return out;
            if (out.size() > MAX_LINE) return std::nullopt;
        }
    }

    bool exact(size_t n, std::string& out) {
        // Grown with the bytes that arrive, not with what the client announced.
        out.clear();
        while (out.size() < n) {
            if (pos_ == end_ && !fill()) return false;
            const size_t take = std::min(n - out.size(), end_ - pos_);
            out.append(buf_.data() + pos_, take);
            pos_ += take;
        }
        return true;
    }

private:
    bool fill() {
        for (;;) {
            const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos_ = 0;
            end_ = size_t(n);
            return true;
        }
    }

    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

using kelvarin_core::ascii::is_space;
using kelvarin_core::ascii::trim;

// Unsigned decimal with an optional "+"; anything else is the largest value.
uint64_t content_length(std::string_view v) {
    constexpr uint64_t bad = std::numeric_limits<uint64_t>::max();
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return bad;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return bad;
        if (n > (bad - uint64_t(c - '0')) / 10) return bad;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

GenericJson error_answer(GenericJson id, int64_t code, std::string message, std::optional<GenericJson> data = {}) {
    GenericJson err = GenericJson::object();
    err.insert("code", code);
    err.insert("message", std::move(message));
    if (data) err.insert("data", std::move(*data));
    GenericJson o = GenericJson::object();
    o.insert("jsonrpc", "2.0");
    o.insert("id", std::move(id));
    o.insert("error", std::move(err));
    return o;
}

}  // namespace

bool write_response(int fd, std::string_view status, std::string_view body, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::string(status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS"
                       "\r\nAccess-Control-Allow-Headers: *\r\nAccess-Control-Max-Age: 86400\r\nConnection: " +
                       (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
    if (!send_all(fd, head)) return false;
    return send_all(fd, body);
}

GenericJson handle_one(const SharedHandle& handle, const GenericJson& request) {
    const GenericJson* idp = request.get("id");
    GenericJson id = idp ? *idp : GenericJson();
    const GenericJson* method = request.get("method");
    const GenericJson* version = request.get("jsonrpc");
    if (!request.is_object() || !method || !method->is_string() || !version || !version->is_string() ||
        *version->as_string() != "2.0")
        return error_answer(std::move(id), -32600, "invalid request");
    const GenericJson* p = request.get("params");
    const GenericJson params = p ? *p : GenericJson(GenericJson::Array{});
    auto r = dispatch(handle, *method->as_string(), params);
    if (!r) return error_answer(std::move(id), r.error().code, r.error().message, r.error().data);
    GenericJson o = GenericJson::object();
    o.insert("jsonrpc", "2.0");
    o.insert("id", std::move(id));
    o.insert("result", std::move(*r));
    return o;
}

GenericJson handle_body(const SharedHandle& handle, std::string_view body) {
    auto v = GenericJson::parse(body);
    if (!v) return error_answer(GenericJson(), -32700, "parse error");
    if (const auto* list = v->as_array()) {
        if (list->empty() || list->size() > MAX_BATCH) return error_answer(GenericJson(), -32600, "invalid batch size");
        GenericJson::Array out;
        for (const GenericJson& r : *list) out.push_back(handle_one(handle, r));
        return GenericJson(std::move(out));
    }
    return handle_one(handle, *v);
}

void serve_conn(SharedHandle handle, int fd) {
    const timeval tv{TIMEOUT_SECONDS, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Reader reader(fd);
    for (;;) {
        auto request_line = reader.line();
        if (!request_line || !kelvarin_core::utf8::valid(*request_line)) break;
        std::string_view rl = trim(*request_line);
        const std::string method(rl.substr(0, std::min(rl.size(), size_t(std::find_if(rl.begin(), rl.end(), is_space) - rl.begin()))));
        bool keep_alive = true;
        uint64_t length = 0;
        bool header_ok = true;
        for (;;) {
            auto line = reader.line();
            if (!line || !kelvarin_core::utf8::valid(*line)) {
                header_ok = false;
                break;
            }
            std::string_view l = *line;
            while (!l.empty() && is_space(l.back())) l.remove_suffix(1);
            if (l.empty()) break;
            const size_t colon = l.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(trim(l.substr(0, colon)));
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string value(trim(l.substr(colon + 1)));
            if (name == "connection") {
                std::string v = value;
                for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
                if (v == "close") keep_alive = false;
            } else if (name == "content-length") {
                length = content_length(value);
            }
        }
        if (!header_ok) break;
        if (length > MAX_BODY) {
            (void)write_response(fd, "413 Payload Too Large", "{}", false);
            break;
        }
        std::string body;
        if (!reader.exact(size_t(length), body)) break;
        bool written;
        if (method == "GET") {
            GenericJson o = GenericJson::object();
            o.insert("service", std::string(SERVICE));
            o.insert("chainId", CHAIN_ID);
            written = write_response(fd, "200 OK", o.dump(), keep_alive);
        } else if (method == "OPTIONS") {
            written = write_response(fd, "204 No Content", "", keep_alive);
        } else if (method == "POST") {
            written = write_response(fd, "200 OK", handle_body(handle, body).dump(), keep_alive);
        } else {
            (void)write_response(fd, "405 Method Not Allowed", "{}", false);
            break;
        }
        if (!written || !keep_alive) break;
    }
    ::close(fd);
}

}  // namespace kelvarin_evm_rpc::evm_rpc
