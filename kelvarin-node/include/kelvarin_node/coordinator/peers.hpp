#pragma once
// The coordinator's handle on the validators: one shared HTTP client and the port-to-host map.
#include <cstdint>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_node/http/client.hpp"

namespace kelvarin_node::coordinator {

using kelvarin_core::Reject;
using kelvarin_core::Result;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;

// The host of a port that the network's host table does not name.
inline constexpr std::string_view DEFAULT_PEER_HOST = "127.0.0.1";

using HostMap = std::map<uint16_t, std::string>;

// Fan-out requests under way per port, counted from their start until their reply is in, and
// when each validator last answered (a refusal is an answer; a transport failure is
// not): a validator with requests open and no recent answer is one that does not answer.
class InFlight {
public:
    using Clock = std::chrono::steady_clock;
    void begin(uint16_t port);
    void end(uint16_t port, bool answered);
    int count(uint16_t port) const;
    std::optional<Clock::time_point> last_answer(uint16_t port) const;

private:
    mutable std::mutex mu_;
    std::map<uint16_t, int> open_;
    std::map<uint16_t, Clock::time_point> answered_;
};

// Cheap to copy: every copy shares the same client, host map and request counts.
struct PeerClient {
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const HostMap> hosts;
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();

    std::string host(uint16_t port) const;
    Result<Json> get_json(uint16_t port, std::string_view path) const;
    Result<Json> get_json_large(uint16_t port, std::string_view path) const;
    // POST of the value's canonical text.
    Result<Json> post_json(uint16_t port, std::string_view path, const Json& value) const;
    // POST of ready body bytes, shared by every thread of a fan-out.
    Result<Json> post_bytes(uint16_t port, std::string_view path, std::string_view bytes) const;
};

}  // namespace kelvarin_node::coordinator
