#pragma once
// Bounded waiting for validators that are slow or hung (stopped, not crashed): a phase that holds
// its quorum gives the others a short grace and goes on; a validator that missed a grace is not
// waited for again until it answers in time, so a hung one costs one short wait per coordinator.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "kelvarin_node/coordinator/helpers.hpp"

namespace kelvarin_node::coordinator {

// After its quorum a phase waits for the rest as long again as the quorum took, within these
// bounds: long enough that healthy validators on a busy machine still answer, short against the
// per-request network timeouts that a hung validator would otherwise cost.
inline constexpr std::chrono::milliseconds MIN_STRAGGLER_GRACE{50};
inline constexpr std::chrono::milliseconds MAX_STRAGGLER_GRACE{1000};
// The elected leader has no quorum to measure against; it gets this long to answer its request.
inline constexpr std::chrono::milliseconds LEADER_DEADLINE{3000};

class Stragglers {
public:
    bool slow(uint16_t port) const { return slow_.contains(port); }
    void mark(uint16_t port) { slow_.insert(port); }
    void clear(uint16_t port) { slow_.erase(port); }
    // True when every port of the list is known slow (also for an empty list).
    bool all_slow(const std::set<uint16_t>& ports) const;

private:
    std::set<uint16_t> slow_;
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
