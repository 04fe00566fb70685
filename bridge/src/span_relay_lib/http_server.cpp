// The services' HTTP server on the project's server core: one poller thread reads every
// connection's request without blocking, a fixed set of handler threads runs complete requests
// only, one request per connection, then the connection is closed. A client that sends nothing
// costs a descriptor and a buffer, never a thread, and is closed when its head deadline passes.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kelvarin_span_relay/http.hpp"
#include "kelvarin_ui/server_core.hpp"

namespace kelvarin_span_relay {

namespace {

namespace core = kelvarin_ui::httpx;

// Bytes held for requests still arriving, over all connections; past it the connection that
// would add more is closed, so slow heads cannot grow memory without bound.
constexpr uint64_t MAX_BUFFERED = 256u << 20;
constexpr std::string_view ERR_BUSY = "server busy";
constexpr std::string_view HEAD_END = "\r\n\r\n";

// A head ends at the first CR LF CR LF, nothing else; the index just past it, npos while unseen.
size_t head_end(std::string_view bytes, size_t& scanned) {
    const size_t from = scanned >= HEAD_END.size() - 1 ? scanned - (HEAD_END.size() - 1) : 0;
    const size_t at = bytes.find(HEAD_END, from);
    if (at == std::string_view::npos) {
        scanned = bytes.size();
        return std::string_view::npos;
    }
    return at + HEAD_END.size();
}

core::Limits core_limits(const ServerLimits& limits) {
    core::Limits l;
    l.workers = limits.workers;
    l.queue = limits.max_queued;
    l.max_connections = limits.max_waiting;
    // Every caller of the services is on loopback: a per-address cap would shut out the
    // legitimate callers together with the flood. Old waiting clients give way instead.
    l.max_conn_per_ip = limits.max_waiting;
    l.close_oldest_when_full = true;
    l.max_head_bytes = MAX_REQUEST_HEAD;
    l.max_body = MAX_REQUEST_BODY;
    l.body_methods = limits.body_methods;
    l.idle_timeout = limits.head_deadline;
    l.head_deadline = limits.head_deadline;
    l.request_deadline = limits.body_deadline;
    l.write_deadline = limits.write_timeout;
    l.max_buffered = MAX_BUFFERED;
    return l;
}

core::Program service_program(Handler handler, const ServerLimits& limits) {
    core::Program p;
    p.head_end = head_end;
    p.frame = [limits](std::string_view head, const std::string&) {
        auto parsed = parse_head(head, head.size() - HEAD_END.size());
        if (!parsed) return core::Frame::close();  // no method or target, or a body over the limit
        const bool takes_body = std::find(limits.body_methods.begin(), limits.body_methods.end(),
                                          parsed->req.method) != limits.body_methods.end();
        const bool at_once = limits.answer_at_once && limits.answer_at_once(parsed->req);
        return core::Frame::body(takes_body ? parsed->length : 0, std::move(parsed->req), at_once);
    };
    p.respond = [handler = std::make_shared<Handler>(std::move(handler))](std::any& parsed, std::string body) {
        Req& req = std::any_cast<Req&>(parsed);
        req.body = std::move(body);
        core::Reply reply;
        reply.bytes = reply_bytes((*handler)(req));  // a failing handler: closed without a reply
        return reply;
    };
    p.refusal = [](core::Refusal why) {
        // An announced body over the limit is refused by `frame` already, without a reply.
        if (why == core::Refusal::BodyTooLarge) return std::string();
        return reply_bytes(Resp::err(503, ERR_BUSY));
    };
    return p;
}

}  // namespace

bool is_health_probe(const Req& req) { return req.method == "GET" && req.path == "/health"; }

ServerLimits service_limits() {
    ServerLimits limits;
    limits.answer_at_once = is_health_probe;
    return limits;
}

std::string serve(const std::string& address, Handler handler, ServerLimits limits) {
    const size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) return "bind " + address + ": " + gai_strerror(gai);
    int listener = -1;
    std::string last = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listener = fd;
            break;
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    if (listener < 0) return "bind " + address + ": " + last;

    const core::Program program = service_program(std::move(handler), limits);
    static const std::atomic<bool> never{false};
    core::run_core(listener, core_limits(limits), program, never);
    // The core returns only when it could not start its poller or any handler thread.
    ::close(listener);
    return "serve " + address + ": cannot start the server";
}

}  // namespace kelvarin_span_relay
