/*
 * Watches the process's resident memory and elapsed time from a detached background thread, and
 * turns a breach into a sticky abort flag plus a reason. The thread samples memory, feeds it to
 * tick, and stops once the flag is set. Nothing is interrupted by force: working code has to poll
 * check to learn of the abort.
 */
#include "zavelo_ai_app/guard.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/parallel.hpp"

namespace zavelo_ai_app::guard {

ResourceGuard::ResourceGuard(uint64_t mem_limit_mb, uint64_t wall_secs, uint64_t initial_rss)
    : peak_rss(initial_rss),
      start(std::chrono::steady_clock::now()),
      wall_limit_secs(wall_secs),
      mem_limit_bytes(mem_limit_mb << 20) {}

std::shared_ptr<ResourceGuard> ResourceGuard::spawn(uint64_t mem_limit_mb, uint64_t wall_secs) {
    auto guard = std::make_shared<ResourceGuard>(mem_limit_mb, wall_secs, read_rss_bytes());
    try {
        // The lambda's own shared_ptr keeps the guard alive after the caller drops its copy, until
        // an abort ends the loop.
        std::thread([g = guard] {
            for (uint64_t n = 1;; ++n) {
                g->tick(n, read_rss_bytes());
                if (g->aborted.load()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::abort();
    }
    return guard;
}

void ResourceGuard::tick(uint64_t tick_number, uint64_t rss) {
    // With the 100 ms sleep in spawn, this returns freed heap pages to the system about once a
    // second.
    if (tick_number % 10 == 0) malloc_trim(0);
    uint64_t seen = peak_rss.load();
    // A failed exchange reloads seen, so the loop ends once the stored peak is at least rss and
    // the peak never falls.
    while (rss > seen && !peak_rss.compare_exchange_weak(seen, rss)) {
    }
    if (rss > mem_limit_bytes) {
        trigger_abort(fmt("RSS {:.0f} MB exceeded limit {} MB", static_cast<double>(rss) / 1e6,
                                  mem_limit_bytes / 1000000));
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > std::chrono::seconds(wall_limit_secs)) {
        trigger_abort(fmt("wall-clock limit {} s exceeded", wall_limit_secs));
    }
}

Status ResourceGuard::check() const {
    if (!aborted.load()) return {};
    // The flag is tested without the lock, so the lock is taken only after an abort.
    std::lock_guard lock(reason_mu_);
    return fail(reason_.value_or("aborted"));
}

void ResourceGuard::trigger_abort(std::string reason) {
    std::lock_guard lock(reason_mu_);
    // The first reason wins: if memory and time both trip in one tick, the memory message stays.
    if (!reason_) reason_ = std::move(reason);
    aborted.store(true);
}

uint64_t parse_status_rss(std::string_view text) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("VmRSS:")) continue;
        std::string_view rest = line.substr(6);
        auto trim = [](std::string_view s) {
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
            return s;
        };
        rest = trim(rest);
        while (rest.ends_with("kB")) rest.remove_suffix(2);
        rest = trim(rest);
        auto kb = parse_u64(rest);
        // Rejects values whose conversion to bytes would overflow; "VmRSS: 2048 kB" gives 2097152.
        // Zero also means unreadable, and cannot exceed the memory limit.
        if (!kb || *kb > UINT64_MAX / 1024) return 0;
        return *kb * 1024;
    }
    return 0;
}

uint64_t read_rss_bytes() {
    std::ifstream in("/proc/self/status");
    if (!in) return 0;
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_status_rss(ss.str());
}

void limit_threads(size_t n) {
    ::setenv("TOKENIZERS_PARALLELISM", "false", 1);
    parallel::set_workers(n);
}

}  // namespace zavelo_ai_app::guard
