#pragma once
// Bounded waiting for validators that are slow or hung (stopped, not crashed): a phase that holds
// its quorum gives the others a short grace and goes on; a validator that missed a grace is not
// waited for again until it answers in time, so a hung one costs one short wait per coordinator.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kelvarin_node/coordinator/helpers.hpp"

namespace kelvarin_node::coordinator {

// After its quorum a phase waits for validators it knows nothing of yet as long again as the
// quorum took, within these bounds: short against the per-request network timeouts that a hung
// validator would otherwise cost. Missing it only costs a validator's place in that phase:
// once it has answered anything, later phases wait for it through its alive window.
inline constexpr std::chrono::milliseconds MIN_STRAGGLER_GRACE{20};
inline constexpr std::chrono::milliseconds MAX_STRAGGLER_GRACE{1000};
// How long a process that is done still waits for the commit answers of validators that missed a
// grace before it exits and drops their requests: a hung one costs this once per process.
inline constexpr std::chrono::milliseconds LAST_DELIVERY_WAIT{1000};
// The elected leader has no quorum to measure against; it gets this long to answer its request.
inline constexpr std::chrono::milliseconds LEADER_DEADLINE{3000};
// A validator that answered this recently is alive, only busy: after a quorum it is waited for
// until this long after its last answer, so that it still gets its votes and blocks.
inline constexpr std::chrono::milliseconds ALIVE_WINDOW{2000};
// A leader that missed a grace is still given twice that grace, and this long at least, from
// that moment: on a busy machine (mutual TLS handshakes, many processes) being a little late is
// common; only after it does a silent leader count as gone and its round fail at once.
inline constexpr std::chrono::milliseconds MIN_LEADER_WINDOW{50};
// How often a wait for the leader looks again at whether it is slow.
inline constexpr std::chrono::milliseconds LEADER_POLL{5};

// A validator is slow once it missed a deadline, for as long as requests to it are open and it
// has not answered anything within the alive window; one that was only late stops counting as
// slow as soon as its answers come in.
class Stragglers {
public:
    // The request counts and answer times that tell a busy validator from a hung one.
    void watch(std::shared_ptr<const InFlight> in_flight) { in_flight_ = std::move(in_flight); }
    bool slow(uint16_t port) const;
    // How long a phase that holds its quorum waits for this port: not at all when it is slow,
    // until the grace deadline when nothing is known of it, and at least until the end of its
    // alive window when it answered recently.
    std::optional<std::chrono::steady_clock::time_point> wait_until(
        uint16_t port, std::chrono::steady_clock::time_point grace_deadline) const;
    // The port missed a grace of this length (a second miss keeps the first one's record).
    void mark(uint16_t port, std::chrono::milliseconds grace = MIN_STRAGGLER_GRACE) {
        marked_.try_emplace(port, Miss{std::chrono::steady_clock::now(), grace});
    }
    void clear(uint16_t port) { marked_.erase(port); }
    // Until when a marked port, as leader, is still waited for; nothing when it is not marked.
    std::optional<std::chrono::steady_clock::time_point> leader_window_end(uint16_t port) const;
    // True when every port of the list is slow (also for an empty list).
    bool all_slow(const std::set<uint16_t>& ports) const;

private:
    struct Miss {
        std::chrono::steady_clock::time_point at;
        std::chrono::milliseconds grace;
    };
    std::map<uint16_t, Miss> marked_;
    std::shared_ptr<const InFlight> in_flight_;
};

// Reads at most one reply per asked port and hands each to `take`, which answers whether the
// phase now holds its quorum. Until then it waits as long as replies can come; after it, only
// for ports not known slow and only until the grace deadline, and the ports still silent then
// are marked slow. A port that answers is no longer slow. Returns the ports that never answered.
std::set<uint16_t> collect_replies(FanOutReceiver& replies, const std::vector<uint16_t>& asked,
                                   Stragglers& stragglers, const std::function<bool(FanOutReply&)>& take);

// The grace after a quorum that took `elapsed`.
std::chrono::milliseconds straggler_grace(std::chrono::steady_clock::duration elapsed);

}  // namespace kelvarin_node::coordinator
