/*
 * Limits how long a fan-out waits for validators that have not answered. collect_replies first
 * blocks until its callback reports a quorum, then gives the rest a grace sized by the time the
 * quorum took, and marks the ports still silent when it runs out. Stragglers carries those marks
 * from one call to the next, so a marked port that shows no life is not waited for again; an
 * answer clears its mark.
 */
#include "kelvarin_node/coordinator/stragglers.hpp"

#include <algorithm>

namespace kelvarin_node::coordinator {

std::optional<std::chrono::steady_clock::time_point> Stragglers::leader_window_end(uint16_t port) const {
    auto it = marked_.find(port);
    if (it == marked_.end()) return std::nullopt;
    // A long grace doubles into the window, counted from the moment of the mark; a short one is
    // raised to MIN_LEADER_WINDOW.
    return it->second.at + std::max(MIN_LEADER_WINDOW, 2 * it->second.grace);
}

bool Stragglers::slow(uint16_t port) const {
    if (!marked_.contains(port)) return false;
    // Without in-flight data the mark alone decides. With it, a recent answer overrides the mark.
    if (!in_flight_) return true;
    if (in_flight_->count(port) == 0) return false;
    const auto last = in_flight_->last_answer(port);
    return !last || std::chrono::steady_clock::now() - *last >= ALIVE_WINDOW;
}

std::optional<std::chrono::steady_clock::time_point> Stragglers::wait_until(
    uint16_t port, std::chrono::steady_clock::time_point grace_deadline) const {
    if (slow(port)) return std::nullopt;
    const auto last = in_flight_ ? in_flight_->last_answer(port) : std::nullopt;
    return last ? std::max(grace_deadline, *last + ALIVE_WINDOW) : grace_deadline;
}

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
        // An error reply also ends the silence, but only a reply that is_answer accepts lifts the
        // mark.
        silent.erase(reply.first);
        if (is_answer(reply.second)) stragglers.clear(reply.first);
        return take(reply);
    };
    bool quorum = false;
    while (!silent.empty() && !quorum) {
        auto reply = replies.recv();
        if (!reply) return silent;  // every sender is gone
        quorum = accept(*reply);
    }
    if (silent.empty()) return silent;
    const auto grace_length = straggler_grace(std::chrono::steady_clock::now() - started);
    const auto grace = std::chrono::steady_clock::now() + grace_length;
    while (!silent.empty()) {
        std::optional<std::chrono::steady_clock::time_point> until;
        for (uint16_t p : silent)
            if (auto d = stragglers.wait_until(p, grace); d && (!until || *d > *until)) until = d;
        if (!until) break;  // only slow validators are left
        auto [status, reply] = replies.recv_until(*until);
        if (status == RecvStatus::Ready) {
            // The callback's result no longer matters here, since the quorum already holds.
            accept(*reply);
            continue;
        }
        // A closed channel says nothing about slowness, so only a timeout marks ports.
        if (status == RecvStatus::TimedOut)
            for (uint16_t p : silent) stragglers.mark(p, grace_length);
        break;
    }
    return silent;
}

}  // namespace kelvarin_node::coordinator
