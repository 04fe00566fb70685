#include "kelvarin_node/http/client.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvarin_node/http/request.hpp"
#include "kelvarin_node/http/utf8.hpp"
#include "kelvarin_node/os_error.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/utf8.hpp"

namespace kelvarin_node::http {
namespace {

using kelvarin_core::err;
using kelvarin_core::Result;
using kelvarin_core::json::Json;

constexpr std::string_view kPeerPrefix = "peer ";
constexpr std::string_view kRejectedInfix = " rejected ";
constexpr std::string_view kUnavailableInfix = " unavailable: ";
constexpr std::string_view kShortRead = "failed to fill whole buffer";
constexpr size_t kRejectedBodyBytes = 250;

Result<Json> parse_peer_json(std::string_view body) {
    auto v = sjson::parse_strict(body, sjson::NETWORK_LIMITS);
    if (!v) return err(v.error());
    return std::move(*v);
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// TCP connect to the first resolved address within the client timeout.
Result<int> connect_tcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw); rc != 0)
        return err(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
    std::unique_ptr<addrinfo, AddrInfoFree> res(raw);
    if (res == nullptr) return err(kNoAddress);
    const addrinfo* a = res.get();
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) return err(os_error_text(errno));
    auto fail = [fd](int code) {
        ::close(fd);
        return err(os_error_text(code));
    };
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail(errno);
        pollfd p{fd, POLLOUT, 0};
        int timeout_ms = static_cast<int>(std::chrono::milliseconds(kClientTimeout).count());
        int rc;
        do rc = ::poll(&p, 1, timeout_ms);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) return fail(errno);
        if (rc == 0) return fail(ETIMEDOUT);
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno);
        if (so_error != 0) return fail(so_error);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    return fd;
}

Result<void> connect_peer(PooledConn& pc, const std::string& host, uint16_t port,
                          const tls::ClientConfig* tls) {
    auto fail = [](std::string_view why) { return err(std::string(kConnectFailed) + std::string(why)); };
    auto fd = connect_tcp(host, port);
    if (!fd) return fail(fd.error().message);
    std::optional<Stream> stream;
    if (tls != nullptr) {
        auto s = Stream::tls_client(*fd, *tls, host);
        if (!s) return fail(s.error().message);
        stream.emplace(std::move(*s));
    } else {
        stream.emplace(Stream::plain(*fd));
    }
    stream->set_timeouts(kClientTimeout, kClientTimeout);
    pc.conn.emplace(std::move(*stream));
    return {};
}

// The status code of a status line: the text between the first and the second space.
std::optional<uint16_t> parse_status_code(std::string_view line) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    std::string_view code = line.substr(sp1 + 1);
    if (size_t sp2 = code.find(' '); sp2 != std::string_view::npos) code = code.substr(0, sp2);
    if (!code.empty() && code[0] == '+') code.remove_prefix(1);
    if (code.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

std::string request_bytes(std::string_view host, uint16_t port, std::string_view path,
                          std::optional<std::string_view> body) {
    std::string out;
    out.reserve(128 + path.size() + host.size() + (body ? body->size() : 0));
    out.append(body ? "POST " : "GET ").append(path).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(host).append(":").append(std::to_string(port)).append("\r\n");
    if (body) {
        out.append("Content-Type: application/json\r\n");
        out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n\r\n");
        out.append(*body);
    } else {
        out.append("\r\n");
    }
    return out;
}

// One attempt on the pooled connection (connecting first when it is empty).
Result<Json> attempt(PooledConn& pc, const std::string& host, uint16_t port, std::string_view path,
                     std::optional<std::string_view> body, uint64_t max_bytes, const tls::ClientConfig* tls) {
    if (!pc.conn) {
        if (auto ok = connect_peer(pc, host, port, tls); !ok) return std::unexpected(ok.error());
    }
    BufferedReader& r = *pc.conn;
    auto io = [](const IoError& e) { return err(io_reject(e)); };

    if (auto ok = r.stream().write_all(request_bytes(host, port, path, body)); !ok) return io(ok.error());
    if (auto ok = r.stream().flush(); !ok) return io(ok.error());

    auto status_line = r.read_line();
    if (!status_line) return io(status_line.error());
    auto* line = std::get_if<std::string>(&*status_line);
    if (line == nullptr) return err(kClosedByPeer);
    auto status = parse_status_code(*line);
    if (!status) return err(kMalformedStatus);

    uint64_t content_length = 0;
    for (;;) {
        auto h = r.read_line();
        if (!h) return io(h.error());
        auto* text = std::get_if<std::string>(&*h);
        if (text == nullptr) return err(kEofInResponseHeaders);
        if (trim_ws(*text).empty()) break;
        size_t colon = text->find(':');
        if (colon == std::string::npos) continue;
        std::string name(trim_ws(std::string_view(*text).substr(0, colon)));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name == "content-length")
            content_length = parse_content_length(trim_ws(std::string_view(*text).substr(colon + 1)));
    }

    // Never more than the cap plus one byte, whatever the peer announced.
    uint64_t n = std::min<uint64_t>(content_length, max_bytes + 1);
    std::string payload;
    auto got = r.read_exact(n, payload);
    if (!got) return io(got.error());
    if (!*got) return io(IoError{std::string(kShortRead)});

    if (*status != 200) {
        if (n < content_length) pc.conn.reset();  // the rest of that body is still on the wire
        return err(rejected_text(port, path, *status, payload));
    }
    if (n > max_bytes) return err(kResponseTooLarge);
    return parse_peer_json(payload);
}

}  // namespace

std::string rejected_text(uint16_t port, std::string_view path, uint16_t status, std::string_view body) {
    std::string out(kPeerPrefix);
    out.append(std::to_string(port)).append(kRejectedInfix).append(path);
    out.append(": HTTP ").append(std::to_string(status)).append(", ");
    out.append(utf8::lossy(body.substr(0, kRejectedBodyBytes)));
    return out;
}

size_t Client::pooled_peers() const {
    std::lock_guard lock(pool_mu_);
    return pool_.size();
}

Result<Json> Client::request(std::string_view host_view, uint16_t port, std::string_view path,
                             std::optional<std::string_view> body, uint64_t max_bytes) {
    std::string host(host_view);
    std::shared_ptr<PooledConn> pc;
    {
        std::lock_guard lock(pool_mu_);
        if (pool_.size() > kMaxPooledPeers) pool_.clear();
        auto& slot = pool_[{host, port}];
        if (!slot) slot = std::make_shared<PooledConn>();
        pc = slot;
    }
    std::lock_guard conn_lock(pc->mu);
    for (int i = 0;; ++i) {
        const bool reused = pc->conn.has_value();
        auto result = attempt(*pc, host, port, path, body, max_bytes, tls_.get());
        if (result) return result;
        const std::string& text = result.error().message;
        // A refusal was read to its end, so the connection stays usable: a client that is refused
        // again and again (a chain past the size bound, say) does not cost a new handshake each time.
        if (text.starts_with(kPeerPrefix) && text.find(kRejectedInfix) != std::string::npos) return result;
        pc->conn.reset();
        // A kept connection may have been closed by the server while idle: reconnect once.
        if (reused && i == 0) continue;
        return err(std::string(kPeerPrefix) + std::to_string(port) + std::string(kUnavailableInfix) + text);
    }
}

}  // namespace kelvarin_node::http
