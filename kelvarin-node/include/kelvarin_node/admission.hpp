#pragma once
// Cheap state-reading checks run before a transaction costs real work, and the per-sender
// token-bucket rate limit.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_node::admission {

using kelvarin_core::Result;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

inline constexpr const char* ENV_MAX_TX_BYTES = "ZAVELO_ADMISSION_MAX_TX_BYTES";
inline constexpr const char* ENV_RATE_PER_MIN = "ZAVELO_ADMISSION_RATE_PER_MIN";
inline constexpr size_t DEFAULT_MAX_TX_BYTES = 262144;
// Starkx statements carry their whole public memory (a sync's program image alone is 6143 words,
// about 480 KB as JSON) and a proof: these kinds get a cap that fits them, within the body limit.
inline constexpr size_t STATEMENT_MAX_TX_BYTES = 3 * 1024 * 1024;
inline constexpr double DEFAULT_RATE_PER_MIN = 6000;
// The refusal of a transaction whose nonce is not its sender's next one.
inline constexpr std::string_view E_NONCE = "nonce mismatch / replay";

kelvarin_core::Reject fail(std::string_view text);

class SenderRateLimiter {
public:
    SenderRateLimiter(double per_second, double capacity);
    static SenderRateLimiter default_limiter();
    // Takes one token of the sender's bucket; false when it has none.
    bool allow(const std::string& sender);
    // The same at a given instant of the monotonic clock.
    bool allow_at(const std::string& sender, std::chrono::steady_clock::time_point now);
    size_t tracked_senders() const;

    double per_second() const { return per_second_; }
    double capacity() const { return capacity_; }

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point last;
    };
    // Once the table holds this many senders, buckets that have refilled are forgotten: a
    // forgotten sender starts full again, exactly as a refilled one would, so no answer changes.
    static constexpr size_t SWEEP_FLOOR = 65536;
    void sweep_full(std::chrono::steady_clock::time_point now);

    double per_second_;
    double capacity_;
    std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
    std::unordered_map<std::string, Bucket> buckets_;
    size_t sweep_at_ = SWEEP_FLOOR;
};

using KeyCache = std::map<std::string, std::pair<std::string, std::string>>;

bool is_kelv_address(std::string_view text);
Result<i128> check_int(const Json* value, std::string_view name, bool zero_allowed);

Result<void> precheck_tx_inner(const Json& state, const Json& tx, SenderRateLimiter& limiter,
                               std::optional<i128> expected_nonce, bool first_for_sender, const KeyCache* keys);
Result<void> guard_proposal(const Json& chain, const Json& request, SenderRateLimiter& limiter);

}  // namespace kelvarin_node::admission
