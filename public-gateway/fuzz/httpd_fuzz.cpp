// The public gateway's own HTTP server connection on arbitrary bytes from the internet: request
// lines, HTTP/0.9, headers and bodies, several requests on one connection, answered by a router
// that serves, reads bodies and refuses. Serving never crashes.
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
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    fuzz_support::SocketClient client(sv[0], data, size);
    Router router;
    Conn conn(sv[1], "127.0.0.1", "fuzz.example");
    conn.serve(router);
    return 0;
}
