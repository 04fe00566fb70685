#pragma once
// The one shared state of the bot, built once at start-up and shared by every handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zavelo_vozudida/config.hpp"
#include "zavelo_vozudida/db.hpp"
#include "zavelo_vozudida/http.hpp"
#include "zavelo_vozudida/i18n.hpp"
#include "zavelo_vozudida/monitor.hpp"

namespace zavelo_vozudida::state {

struct NameCache {
    std::map<std::string, uint64_t> channels;
    std::map<std::string, uint64_t> roles;
};

struct GmState {
    std::unordered_map<uint64_t, int64_t> user_last_reaction;
    std::unordered_map<uint64_t, int64_t> reacted_messages;
    int64_t channel_last_reaction = 0;
};

// Where requests to the language model run. The event handler installs its bounded pool, so
// that a slow model never holds an event worker; without one (handlers called directly) the
// work runs on the caller's thread.
class ModelRunner {
public:
    using Submit = std::function<bool(std::function<void()>)>;
    void install(Submit submit) {
        std::lock_guard l(mu_);
        submit_ = std::move(submit);
    }
    // Runs or queues the work; false when the pool is full and the work was not taken.
    bool run(std::function<void()> work) {
        Submit submit;
        {
            std::lock_guard l(mu_);
            submit = submit_;
        }
        if (!submit) {
            work();
            return true;
        }
        return submit(std::move(work));
    }

private:
    std::mutex mu_;
    Submit submit_;
};

struct BotState {
    BotState(config::Config c, i18n::I18n i, db::Db d, std::unique_ptr<http::Client> h)
        : config(std::move(c)), started_at(std::chrono::steady_clock::now()), i18n(std::move(i)), http(std::move(h)),
          db(std::move(d)) {}

    const config::Config config;
    const std::chrono::steady_clock::time_point started_at;
    const i18n::I18n i18n;
    std::unique_ptr<http::Client> http;
    db::Db db;

    mutable std::shared_mutex names_mu;
    std::unordered_map<uint64_t, NameCache> names;

    mutable std::shared_mutex monitor_mu;
    std::optional<monitor::MonitorSnapshot> monitor;

    std::mutex spam_mu;
    std::unordered_map<uint64_t, std::vector<std::pair<int64_t, uint64_t>>> spam;

    std::mutex gm_mu;
    GmState gm;

    ModelRunner model;

    // A copy of the latest snapshot, taken under the read lock.
    std::optional<monitor::MonitorSnapshot> snapshot() const {
        std::shared_lock l(monitor_mu);
        return monitor;
    }
};

using Shared = std::shared_ptr<BotState>;

}  // namespace zavelo_vozudida::state
