#include <memory>
#include <system_error>
#include <thread>

#include "kelvarin_node/coordinator/helpers.hpp"

namespace kelvarin_node::coordinator {

namespace {

// One detached thread per port runs `request(port)` and sends its one reply.
template <class Request>
FanOutReceiver spawn_each(const std::vector<uint16_t>& ports, const Request& request) {
    auto [tx, rx] = channel<FanOutReply>();
    for (uint16_t port : ports) {
        try {
            std::thread([request, port, tx]() { tx.send(FanOutReply{port, request(port)}); }).detach();
        } catch (const std::system_error&) {
            // The port still yields its one reply, so readers counting replies are not stranded.
            tx.send(FanOutReply{port, std::unexpected(reject(E_THREAD_START))});
        }
    }
    return std::move(rx);
}

}  // namespace

FanOutReceiver fan_out(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path,
                       const Json& body) {
    auto bytes = std::make_shared<const std::string>(body.canonical());
    return spawn_each(ports, [peer, route = std::string(path), bytes](uint16_t port) {
        return peer.post_bytes(port, route, *bytes);
    });
}

FanOutReceiver fan_out_get(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path) {
    return spawn_each(ports, [peer, route = std::string(path)](uint16_t port) { return peer.get_json(port, route); });
}

}  // namespace kelvarin_node::coordinator
