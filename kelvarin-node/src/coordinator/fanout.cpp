#include <memory>
#include <system_error>
#include <thread>

#include "kelvarin_node/coordinator/helpers.hpp"

namespace kelvarin_node::coordinator {

namespace {

// What the HTTP client's refusal texts hold ("peer {port} rejected {path}: HTTP ...").
constexpr std::string_view REJECTED = " rejected ";

// Requests to one validator run one at a time, so a validator that hangs would otherwise
// collect a waiting thread per phase for as long as the coordinator runs; past this many open
// requests it is answered for at once.
constexpr int MAX_OPEN_REQUESTS = 8;

// One detached thread per port runs `request(port)` and sends its one reply. Each request is
// counted open from here until its thread has the reply.
template <class Request>
FanOutReceiver spawn_each(const PeerClient& peer, const std::vector<uint16_t>& ports, const Request& request) {
    auto [tx, rx] = channel<FanOutReply>();
    std::shared_ptr<InFlight> in_flight = peer.in_flight ? peer.in_flight : std::make_shared<InFlight>();
    for (uint16_t port : ports) {
        if (in_flight->count(port) >= MAX_OPEN_REQUESTS) {
            tx.send(FanOutReply{port, std::unexpected(reject("peer " + std::to_string(port) + " unavailable: " +
                                                             std::string(E_TOO_MANY_OPEN)))});
            continue;
        }
        in_flight->begin(port);
        try {
            std::thread([request, port, tx, in_flight]() {
                Result<Json> reply = request(port);
                in_flight->end(port, is_answer(reply));
                tx.send(FanOutReply{port, std::move(reply)});
            }).detach();
        } catch (const std::system_error&) {
            // The port still yields its one reply, so readers counting replies are not stranded.
            in_flight->end(port, false);
            tx.send(FanOutReply{port, std::unexpected(reject(E_THREAD_START))});
        }
    }
    return std::move(rx);
}

}  // namespace

bool is_answer(const Result<Json>& reply) {
    return reply || reply.error().message.find(REJECTED) != std::string::npos;
}

FanOutReceiver fan_out(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path,
                       const Json& body) {
    return fan_out_text(peer, ports, path, std::make_shared<const std::string>(body.canonical()));
}

FanOutReceiver fan_out_text(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path,
                            std::shared_ptr<const std::string> bytes) {
    return spawn_each(peer, ports, [peer, route = std::string(path), bytes](uint16_t port) {
        return peer.post_bytes(port, route, *bytes);
    });
}

FanOutReceiver fan_out_get(const PeerClient& peer, const std::vector<uint16_t>& ports, std::string_view path) {
    return spawn_each(peer, ports,
                      [peer, route = std::string(path)](uint16_t port) { return peer.get_json(port, route); });
}

}  // namespace kelvarin_node::coordinator
