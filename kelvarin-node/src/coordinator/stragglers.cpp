#include "kelvarin_node/coordinator/stragglers.hpp"

#include <algorithm>

namespace kelvarin_node::coordinator {

bool Stragglers::all_slow(const std::set<uint16_t>& ports) const {
    return std::ranges::all_of(ports, [&](uint16_t p) { return slow(p); });
}

std::chrono::milliseconds straggler_grace(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(elapsed);
    return std::clamp(ms, MIN_STRAGGLER_GRACE, MAX_STRAGGLER_GRACE);
}

std::set<uint16_t> collect_replies(FanOutReceiver& replies, const std::vector<uint16_t>& asked,
                                   Stragglers& stragglers, const std::function<bool(FanOutReply&)>& take) {
    const auto started = std::chrono::steady_clock::now();
    std::set<uint16_t> silent(asked.begin(), asked.end());
    auto accept = [&](FanOutReply& reply) {
        silent.erase(reply.first);
        stragglers.clear(reply.first);
        return take(reply);
    };
    bool quorum = false;
    while (!silent.empty() && !quorum) {
        auto reply = replies.recv();
        if (!reply) return silent;  // every sender is gone
        quorum = accept(*reply);
    }
    if (silent.empty()) return silent;
    const auto deadline = std::chrono::steady_clock::now() + straggler_grace(std::chrono::steady_clock::now() - started);
    while (!silent.empty() && !stragglers.all_slow(silent)) {
        auto [status, reply] = replies.recv_until(deadline);
        if (status == RecvStatus::Ready) {
            accept(*reply);
            continue;
        }
        if (status == RecvStatus::TimedOut)
            for (uint16_t p : silent) stragglers.mark(p);
        break;
    }
    return silent;
}

}  // namespace kelvarin_node::coordinator
