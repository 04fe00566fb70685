#pragma once
// The explorer program: command line, start-up, the request handler and the refresh thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_explorer/service.hpp"
#include "kelvarin_ui/guard.hpp"
#include "kelvarin_ui/httpx.hpp"

namespace kelvarin_explorer {

inline constexpr std::string_view kPolicy =
    "default-src 'none'; connect-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
inline constexpr size_t kMaxResponseBytes = 4'000'000;
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kReadOnly = "explorer is read-only";
inline constexpr std::string_view kTooLarge = "response too large";
inline constexpr std::string_view kUnavailableText = "explorer snapshot unavailable";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr uint16_t kDefaultPort = 8770;
inline constexpr double kDefaultRefresh = 2.0;
inline constexpr double kMinRefresh = 0.2;
// The refresh pause is capped so that it always fits a duration.
inline constexpr double kMaxRefresh = 86400.0;
inline constexpr size_t kMaxQueryFields = 8;

struct Args {
    // The home the node's init makes by default, so the programs find one devnet together.
    std::string home = ".kelvarin-network";
    std::string host = "127.0.0.1";
    uint16_t port = kDefaultPort;
    std::optional<std::string> index;
    std::string ui_dir = "kelvarin/ui";
    double refresh_interval = kDefaultRefresh;
};

// Fails with the flag's name when a flag is the last argument.
std::expected<Args, std::string> parse_args(const std::vector<std::string>& argv);
// The pause between refreshes: at least 0.2 s (NaN too), at most a day.
double refresh_pause(double interval);

kelvarin_ui::httpx::Response respond_json(uint16_t status, const Value& value);
kelvarin_ui::httpx::Response fail_response(const Fail& f);

kelvarin_ui::httpx::SharedHandler make_handler(std::shared_ptr<Service> service,
                                               std::shared_ptr<kelvarin_ui::guard::RequestGuard> guard,
                                               std::filesystem::path ui_dir);

// Start-up and serving; returns the process status (only when start-up or binding fails).
int run(const std::vector<std::string>& argv);

}  // namespace kelvarin_explorer
