#pragma once
// Per-command memory and wall-clock watchdog with a cooperative abort: the watchdog only
// records a reason and raises a flag; the command's loops notice it at their next check().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zavelo_ai_app/error.hpp"

namespace zavelo_ai_app::guard {

class ResourceGuard {
public:
    // Reads the resident size, starts the watchdog thread and returns the shared guard.
    static std::shared_ptr<ResourceGuard> spawn(uint64_t mem_limit_mb, uint64_t wall_secs);

    Status check() const;
    void trigger_abort(std::string reason);

    std::atomic<uint64_t> peak_rss{0};
    std::atomic<bool> aborted{false};
    const std::chrono::steady_clock::time_point start;
    const uint64_t wall_limit_secs;
    const uint64_t mem_limit_bytes;

    ResourceGuard(uint64_t mem_limit_mb, uint64_t wall_secs, uint64_t initial_rss);

    // One watchdog tick (sampling, limits); exposed so that tests can drive it with a fixed rss.
    void tick(uint64_t tick_number, uint64_t rss);

private:
    mutable std::mutex reason_mu_;
    std::optional<std::string> reason_;
};

// Resident set size in bytes from /proc/self/status, or 0 when it cannot be read.
uint64_t read_rss_bytes();
// The VmRSS figure of a status text in bytes, or 0.
uint64_t parse_status_rss(std::string_view status_text);

// Sizes the data-parallel pool and switches the tokenizer's own parallelism off.
void limit_threads(size_t n);

}  // namespace zavelo_ai_app::guard
