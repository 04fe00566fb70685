#pragma once
// Per-address protection of the node HTTP API: connection cap, token-bucket rate limit,
// body size and bracket-depth pre-scan, and the idle timeout of every server connection.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvarin_core/reject.hpp"

namespace kelvarin_node::guard {

inline constexpr std::string_view kEnvGuard = "ZAVELO_NET_GUARD";
inline constexpr std::string_view kEnvRatePerSec = "ZAVELO_NET_RATE_PER_SEC";
inline constexpr std::string_view kEnvRateBurst = "ZAVELO_NET_RATE_BURST";
inline constexpr std::string_view kEnvMaxConnPerIp = "ZAVELO_NET_MAX_CONN_PER_IP";
inline constexpr std::string_view kEnvMaxMessageBytes = "ZAVELO_NET_MAX_MESSAGE_BYTES";
inline constexpr std::string_view kEnvMaxDepth = "ZAVELO_NET_MAX_DEPTH";
inline constexpr std::string_view kEnvIdleTimeoutSec = "ZAVELO_NET_IDLE_TIMEOUT_SEC";

inline constexpr std::string_view kRateLimited = "rate limit exceeded for peer";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kNestingTooDeep = "JSON nesting too deep";

// The settings, already raised to their floors.
struct GuardSettings {
    bool enabled = true;
    double rate_per_sec = 300.0;
    double burst = 600.0;
    int64_t max_conn_per_ip = 32;
    int64_t max_message_bytes = 16000000;
    int64_t max_depth = 64;
    double idle_timeout_sec = 8.0;
    // Bounds of the server's admission, fixed by the program rather than the environment: a TLS
    // handshake must finish within the first, a connection waits at most the second for a request
    // slot, and a request must arrive whole within the third (never less than the idle timeout).
    double handshake_timeout_sec = 3.0;
    double slot_wait_sec = 2.0;
    double request_deadline_sec = 10.0;
};

// Reads one environment variable as a signed 64-bit decimal (optional sign, digits only);
// the default when unset, empty or anything else.
int64_t env_int(std::string_view name, int64_t fallback);
// Reads one environment variable as a floating-point number (strtod syntax, inf and nan
// included, the whole text consumed); the default otherwise.
double env_float(std::string_view name, double fallback);

class RequestGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit RequestGuard(GuardSettings settings);
    static RequestGuard from_env();

    const GuardSettings& settings() const { return s_; }
    bool enabled() const { return s_.enabled; }
    double idle_timeout_sec() const { return s_.idle_timeout_sec; }
    // The largest body the server reads, whether or not the checks are switched on.
    uint64_t max_message_bytes() const { return static_cast<uint64_t>(s_.max_message_bytes); }

    bool acquire_conn(const std::string& address);
    void release_conn(const std::string& address);
    kelvarin_core::Result<void> check_request(const std::string& address);
    kelvarin_core::Result<void> check_payload(std::string_view body) const;

    // The same check at a given instant, so the refill arithmetic can be exercised exactly.
    kelvarin_core::Result<void> check_request_at(const std::string& address, Clock::time_point now);

    size_t bucket_count() const;
    size_t conn_entry_count() const;

private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    void sweep_full_buckets(Clock::time_point now);

    GuardSettings s_;
    mutable std::mutex buckets_mu_;
    std::unordered_map<std::string, Bucket> buckets_;
    size_t sweep_at_;
    mutable std::mutex conns_mu_;
    std::unordered_map<std::string, int64_t> conns_;
};

}  // namespace kelvarin_node::guard
