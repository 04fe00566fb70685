#include "kelvarin_node/p2p/status.hpp"

#include "kelvarin_node/p2p/plane.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace kelvarin_node::p2p {
namespace {

using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

constexpr std::string_view kSource = "node";
// The ten counter and peer keys; null in the off form.
constexpr std::string_view kCounterKeys[] = {
    "block_announced",  "block_received",  "bootnodes_configured", "dropped_invalid", "dropped_replay",
    "last_propagation_ms", "peers_connected", "peers_discovered", "tx_announced",   "tx_received"};

}  // namespace

Object base_status(bool enabled, std::string_view mode, bool fail_closed, const std::vector<std::string>& transports) {
    Object m;
    m.emplace("enabled", Json(enabled));
    m.emplace("mode", Json(mode));
    m.emplace("fail_closed", Json(fail_closed));
    List t;
    for (const auto& s : transports) t.emplace_back(s);
    m.emplace("transports", Json(std::move(t)));
    return m;
}

Json finish_status(Object map) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    map.insert_or_assign("tor_state", Json(nullptr));
    map.insert_or_assign("updated_at", Json(utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count())));
    map.insert_or_assign("source", Json(kSource));
    return Json(std::move(map));
}

Json off_status() {
    Object m = base_status(false, kModeOff, false, {});
    for (auto key : kCounterKeys) m.insert_or_assign(std::string(key), Json(nullptr));
    return finish_status(std::move(m));
}

namespace {

Object counted_form(const PlaneCtx& ctx, const Counters& c, uint64_t dropped_invalid, uint64_t dropped_replay,
                    uint64_t peers_connected, uint64_t peers_discovered) {
    Object m = base_status(true, ctx.mode, ctx.fail_closed, ctx.transports);
    m.insert_or_assign("block_announced", Json(c.block_announced));
    m.insert_or_assign("block_received", Json(c.block_received));
    m.insert_or_assign("bootnodes_configured", Json(ctx.bootnodes_configured));
    m.insert_or_assign("dropped_invalid", Json(dropped_invalid));
    m.insert_or_assign("dropped_replay", Json(dropped_replay));
    m.insert_or_assign("last_propagation_ms", Json(nullptr));
    m.insert_or_assign("peers_connected", Json(peers_connected));
    m.insert_or_assign("peers_discovered", Json(peers_discovered));
    m.insert_or_assign("tx_announced", Json(c.tx_announced));
    m.insert_or_assign("tx_received", Json(c.tx_received));
    return m;
}

}  // namespace

Json down_status(const PlaneCtx& ctx) { return finish_status(counted_form(ctx, Counters{}, 0, 0, 0, 0)); }

Json live_status(const PlaneCtx& ctx, const kelvarin_p2p::node::Stats& stats, const Counters& counters) {
    auto replay = stats.rejects.find("replay");
    const uint64_t dropped_replay = replay == stats.rejects.end() ? 0 : replay->second;
    uint64_t total = 0;
    for (const auto& [reason, n] : stats.rejects) total += n;
    const uint64_t dropped_invalid = total > dropped_replay ? total - dropped_replay : 0;
    return finish_status(
        counted_form(ctx, counters, dropped_invalid, dropped_replay, stats.peers_connected, stats.peers_discovered));
}

void write_status(const std::filesystem::path& dir, const Json& status) {
    auto tmp = dir / (std::string(kStatusTmpPrefix) + std::to_string(::getpid()));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << status.canonical();
        out.flush();
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, dir / kStatusFile, ec);
}

std::string utc_timestamp(int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
    // Civil date from a day count: 400-year eras of 146097 days, years starting in March.
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs % 3600 / 60), static_cast<long long>(secs % 60));
    return buf;
}

}  // namespace kelvarin_node::p2p
