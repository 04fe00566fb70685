// The node API's HTTP/1.1 request reader on arbitrary bytes from a client: request lines,
// headers, lengths and bodies, several requests on one connection. Reading never crashes and
// never reads past what arrived.
#include <sys/socket.h>

#include <cstdint>
#include <variant>

#include "../../kelvarin-core/fuzz/support/socket_client.hpp"
#include "kelvarin_node/http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    fuzz_support::SocketClient client(sv[0], data, size);
    kelvarin_node::http::BufferedReader reader(kelvarin_node::http::Stream::plain(sv[1]));
    for (int i = 0; i < 256; ++i) {
        auto out = kelvarin_node::http::read_request(reader, "127.0.0.1", 1 << 16);
        auto* req = std::get_if<kelvarin_node::http::RawRequest>(&out);
        if (!req || !req->keep_alive) break;
    }
    return 0;
}
