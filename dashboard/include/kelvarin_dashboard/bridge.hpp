#pragma once
// The dashboard's client of the bridge relay service: one status query and three POSTs passed
// through, at most 6 POSTs per client a minute, transport failures answered as 503.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard::bridge {

inline constexpr std::string_view kDefaultRelayUrl = "http://127.0.0.1:18777";
inline constexpr size_t kMaxPostsPerMinute = 6;

using Answer = std::pair<uint16_t, Value>;
using Clock = std::chrono::steady_clock;

class SpanRelay {
public:
    explicit SpanRelay(std::string base_url) : base_url_(std::move(base_url)) {}
    static SpanRelay from_env();

    Answer status(const std::string& lock_id);
    Answer forward_post(const std::string& client, std::string_view path, const Value& body);
    Answer forward_post_at(const std::string& client, std::string_view path, const Value& body, Clock::time_point now);
    Answer request(std::string_view method, std::string_view path, const std::optional<Value>& body);

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    std::mutex mu_;
    std::map<std::string, std::vector<Clock::time_point>> log_;
};

}  // namespace kelvarin_dashboard::bridge
