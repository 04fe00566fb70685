/*
 * Tracks open requests and last answers per validator port, and sends requests to peers by port.
 * Callers pair each `begin` with one `end`; a mutex guards both maps because the `end` may come
 * from another thread.
 */
#include "kelvarin_node/coordinator/peers.hpp"

#include <optional>

namespace kelvarin_node::coordinator {

void InFlight::begin(uint16_t port) {
    std::lock_guard lock(mu_);
    ++open_[port];
}

void InFlight::end(uint16_t port, bool answered) {
    std::lock_guard lock(mu_);
    // An entry is erased when its count reaches zero, so a port without an entry has no open
    // request. An `end` for an unknown port changes no count.
    if (auto it = open_.find(port); it != open_.end() && --it->second <= 0) open_.erase(it);
    // Kept after the count entry is gone, so the last answer time outlives the request.
    if (answered) answered_[port] = Clock::now();
}

std::optional<InFlight::Clock::time_point> InFlight::last_answer(uint16_t port) const {
    std::lock_guard lock(mu_);
    auto it = answered_.find(port);
    if (it == answered_.end()) return std::nullopt;
    return it->second;
}

int InFlight::count(uint16_t port) const {
    std::lock_guard lock(mu_);
    auto it = open_.find(port);
    return it == open_.end() ? 0 : it->second;
}

std::string PeerClient::host(uint16_t port) const {
    if (hosts) {
        auto it = hosts->find(port);
        if (it != hosts->end()) return it->second;
    }
    // Used both without a host map and for a port the map lacks.
    return std::string(DEFAULT_PEER_HOST);
}

Result<Json> PeerClient::get_json(uint16_t port, std::string_view path) const {
    return client->request(host(port), port, path, std::nullopt, http::kPeerMaxResponseBytes);
}

Result<Json> PeerClient::get_json_large(uint16_t port, std::string_view path) const { return get_json(port, path); }

Result<Json> PeerClient::post_json(uint16_t port, std::string_view path, const Json& value) const {
    return post_bytes(port, path, value.canonical());
}

Result<Json> PeerClient::post_bytes(uint16_t port, std::string_view path, std::string_view bytes) const {
    return client->request(host(port), port, path, bytes, http::kPeerMaxResponseBytes);
}

}  // namespace kelvarin_node::coordinator
