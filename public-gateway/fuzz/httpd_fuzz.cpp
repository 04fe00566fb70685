// The public gateway's own HTTP server on arbitrary bytes from the internet: the request head as the
// connection core hands it over (request line, HTTP/0.9, headers), then the connection answering it
// with what followed as the body, through a router that serves, reads bodies and refuses.
// Serving never crashes.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../../kelvarin-core/fuzz/support/socket_client.hpp"
#include "zavelo_public_proxy/httpd.hpp"

namespace {

using namespace zavelo_public_proxy::httpd;

class Router : public Routing {
public:
    bool get(Conn& conn, const Request& request, bool head) override {
        return !conn.send(request, 200, "ok\n", "text/plain", {}, head);
    }
    bool post(Conn& conn, const Request& request) override {
        const auto length = request.headers.get("Content-Length");
        const size_t n = length ? std::strtoul(length->c_str(), nullptr, 10) % 65536 : 0;
        if (!conn.read_body(n)) return true;
        return !conn.send(request, 200, "{}", "application/json", {}, false);
    }
    bool refuse(Conn& conn, const Request& request, unsigned status, std::string_view message, bool head) override {
        (void)head;
        return !conn.send_error(request, status, message, "");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // The core gives a head up to its blank line and keeps what followed for the body.
    const size_t end = in.find("\r\n\r\n");
    const std::string_view head = end == std::string_view::npos ? in : in.substr(0, end + 4);
    std::string rest(end == std::string_view::npos ? std::string_view() : in.substr(end + 4));
    Request request;
    if (parse_head(head, request, "fuzz.example").kind != HeadResult::Kind::Ok) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    {
        fuzz_support::SocketClient client(sv[0], nullptr, 0);
        Router router;
        {
            Conn conn(sv[1], "127.0.0.1", "fuzz.example", std::move(rest));
            (void)conn.serve_one(router, request);
        }
        ::close(sv[1]);  // the core's socket: closing it ends the client's read
    }
    return 0;
}
