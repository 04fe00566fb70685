// The gateway's HTTP side: a small persistent HTTP/1.1 dialect carrying JSON-RPC 2.0 in POST
// bodies, single requests or batches of up to 100, served on the shared connection core.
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

// A connection may wait this long for its next request, and a request must arrive whole within it.
constexpr auto TIMEOUT = std::chrono::seconds(30);
// Clients are local programs and the public gateway, all on loopback: the per-address cap only
// keeps one of them from taking every socket.
constexpr size_t MAX_CONN_PER_ADDRESS = 512;

// Carries what read_head learned to answer(). It travels inside the frame as the parsed value and
// comes back through the std::any that respond receives. The body length is handed to the frame
// separately. keep_alive starts true, so a connection persists unless the head says "Connection:
// close" or a method other than POST announces a body.
struct Head {
    std::string method;
    bool keep_alive = true;
};

using kelvarin_core::ascii::is_space;
using kelvarin_core::ascii::trim;

// Unsigned decimal with an optional "+"; anything else is the largest value.
uint64_t content_length(std::string_view v) {
    // The largest value doubles as the error mark. read_head compares the length with MAX_BODY, so
    // an unreadable length takes the same refusal path as an oversized one.
    constexpr uint64_t bad = std::numeric_limits<uint64_t>::max();
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return bad;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return bad;
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With n at
        // 1844674407370955161, a next digit of 5 gives exactly the largest 64-bit value and
        // passes; for a 6 the bound drops to 1844674407370955160 and the length is bad.
        if (n > (bad - uint64_t(c - '0')) / 10) return bad;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

// The id is echoed as given. "data" appears in the error object only when the caller has some, so
// its absence stays distinct from a null.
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

// The whole answer: head and body leave in one write.
std::string response_bytes(std::string_view status, std::string_view body, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS"
                      "\r\nAccess-Control-Allow-Headers: *\r\nAccess-Control-Max-Age: 86400\r\nConnection: " +
                      (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
    out += body;
    return out;
}

// The id is copied out before any check so that an invalid request can still be answered under its
// own id. A request without one is answered with a null id.
GenericJson handle_one(const SharedHandle& handle, const GenericJson& request) {
    const GenericJson* idp = request.get("id");
    GenericJson id = idp ? *idp : GenericJson();
    const GenericJson* method = request.get("method");
    const GenericJson* version = request.get("jsonrpc");
    if (!request.is_object() || !method || !method->is_string() || !version || !version->is_string() ||
        *version->as_string() != "2.0")
        return error_answer(std::move(id), -32600, "invalid request");
    const GenericJson* p = request.get("params");
    // Missing params become an empty array, so the handlers simply find no positional parameter
    // and apply their defaults or report what is required.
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
        // A batch of the wrong size is answered with one error object instead of an array, and
        // none of its requests runs.
        if (list->empty() || list->size() > MAX_BATCH) return error_answer(GenericJson(), -32600, "invalid batch size");
        GenericJson::Array out;
        // Requests run one after another, and the answers keep their order. Each takes the lock
        // for itself, so a transaction sent early in a batch shows in a later status query, but
        // other connections may act in between.
        for (const GenericJson& r : *list) out.push_back(handle_one(handle, r));
        return GenericJson(std::move(out));
    }
    return handle_one(handle, *v);
}

namespace {

// Walks the head line by line: the first line gives the method, later ones the headers, and a
// blank line ends it. The result tells the connection core to close, to refuse with ready bytes,
// or to read a body of the given length.
kelvarin_ui::httpx::Frame read_head(std::string_view head) {
    using kelvarin_ui::httpx::Frame;
    Head h;
    uint64_t length = 0;
    bool first = true;
    while (!head.empty()) {
        const size_t nl = head.find('\n');
        // The newline stays part of raw, so at least one byte is consumed per turn and the loop
        // ends even on blank lines or a last line without a newline.
        const std::string_view raw = head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1);
        head.remove_prefix(raw.size());
        if (!kelvarin_core::utf8::valid(raw)) return Frame::close();
        if (first) {
            first = false;
            const std::string_view rl = trim(raw);
            // The method is the text up to the first whitespace: "POST / HTTP/1.1" gives "POST".
            // Letter case is kept, and answer() compares it exactly; path and version are not
            // looked at.
            h.method = std::string(rl.substr(0, size_t(std::find_if(rl.begin(), rl.end(), is_space) - rl.begin())));
            if (h.method.empty()) return Frame::close();
            continue;
        }
        // Only the right end is trimmed here, which is enough to reduce "\r\n" to an empty line,
        // the end of the headers.
        std::string_view l = raw;
        while (!l.empty() && is_space(l.back())) l.remove_suffix(1);
        if (l.empty()) break;
        const size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim(l.substr(0, colon)));
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string value(trim(l.substr(colon + 1)));
        if (name == "connection") {
            for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (value == "close") h.keep_alive = false;
        } else if (name == "content-length") {
            length = content_length(value);
        }
    }
    // This comes before the method check below, so an oversized length is refused for every
    // method, not just POST.
    if (length > MAX_BODY) return Frame::refuse(response_bytes("413 Payload Too Large", "{}", false));
    // Only POST carries a body worth reading; any other method with one is answered and the
    // connection closed, so the unread bytes are never taken for the next request.
    if (h.method != "POST" && length > 0) {
        h.keep_alive = false;
        length = 0;
    }
    return Frame::body(length, std::move(h));
}

// The Connection header inside the bytes and keep_open must say the same thing, or the client
// would wait on a closed connection or abandon an open one. The 405 branch therefore overrides
// both.
kelvarin_ui::httpx::Reply answer(const SharedHandle& handle, const Head& h, std::string_view body) {
    kelvarin_ui::httpx::Reply reply;
    reply.keep_open = h.keep_alive;
    if (h.method == "GET") {
        GenericJson o = GenericJson::object();
        o.insert("service", std::string(SERVICE));
        o.insert("chainId", CHAIN_ID);
        reply.bytes = response_bytes("200 OK", o.dump(), h.keep_alive);
    } else if (h.method == "OPTIONS") {
        reply.bytes = response_bytes("204 No Content", "", h.keep_alive);
    } else if (h.method == "POST") {
        // A JSON-RPC error also leaves as 200 OK: the HTTP status speaks for the transport, and
        // the outcome of the call is in the body.
        reply.bytes = response_bytes("200 OK", handle_body(handle, body).dump(), h.keep_alive);
    } else {
        reply.bytes = response_bytes("405 Method Not Allowed", "{}", false);
        reply.keep_open = false;
    }
    return reply;
}

}  // namespace

kelvarin_ui::httpx::Limits server_limits() {
    kelvarin_ui::httpx::Limits l;
    l.workers = MAX_WORKERS;
    l.max_conn_per_ip = MAX_CONN_PER_ADDRESS;
    l.max_body = MAX_BODY;
    l.idle_timeout = TIMEOUT;
    l.request_deadline = TIMEOUT;
    l.write_deadline = TIMEOUT;
    return l;
}

kelvarin_ui::httpx::Program server_program(SharedHandle handle) {
    using namespace kelvarin_ui::httpx;
    Program p;
    p.frame = [](std::string_view head, const std::string&) { return read_head(head); };
    // The closure owns its share of the handle, so the state lives as long as the program can
    // answer. The cast throws if the value is not a Head, so the type stored by read_head and the
    // one named here must change together.
    p.respond = [handle = std::move(handle)](std::any& parsed, std::string body) {
        return answer(handle, std::any_cast<const Head&>(parsed), body);
    };
    // Refusals carry "Connection: close".
    p.refusal = [](Refusal why) {
        if (why == Refusal::BodyTooLarge) return response_bytes("413 Payload Too Large", "{}", false);
        return response_bytes("503 Service Unavailable", R"({"error":"server busy, try again"})", false);
    };
    return p;
}

}  // namespace kelvarin_evm_rpc::evm_rpc
