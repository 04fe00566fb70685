// The node API's HTTP/1.1 request reader on arbitrary bytes from a client: request lines,
// headers, lengths and bodies, several requests on one connection. Reading never crashes and
// never reads past what arrived.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <variant>

#include "kelvarin_node/http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The client side writes everything and closes, as a client that sends and hangs up.
    std::thread client([&] {
        size_t off = 0;
        while (off < size) {
            const ssize_t n = ::send(sv[0], data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
        }
        ::shutdown(sv[0], SHUT_WR);
    });
    {
        kelvarin_node::http::BufferedReader reader(kelvarin_node::http::Stream::plain(sv[1]));
        for (int i = 0; i < 256; ++i) {
            auto out = kelvarin_node::http::read_request(reader, "127.0.0.1", 1 << 16);
            auto* req = std::get_if<kelvarin_node::http::RawRequest>(&out);
            if (!req || !req->keep_alive) break;
        }
    }
    client.join();
    ::close(sv[0]);
    return 0;
}
