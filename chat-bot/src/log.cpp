/*
 * Filters log lines by module and level, prints them to stdout and can keep copies in memory while
 * a capture is on. set_filter turns a comma-separated directive list into a Filter, and write asks
 * enabled about that filter before it formats anything. One mutex guards the filter and the
 * capture state. It is not recursive, so code holding it must not call another function here that
 * locks it.
 */
#include "zavelo_vozudida/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace zavelo_vozudida::log {
namespace {

// The fallback applies to modules that match no target. When off is set, such modules are silent
// and fallback is ignored, while matching targets still decide for themselves.
struct Filter {
    Level fallback = Level::Info;
    bool off = false;
    std::vector<std::pair<std::string, std::optional<Level>>> targets;  // nullopt: off
};

std::mutex g_mu;
Filter g_filter;
bool g_capturing = false;
std::vector<std::string> g_captured;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "off" gives nullopt inside the outer optional; an unknown word gives an empty outer optional.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
    std::string w = lower(word);
    if (w == "off") return std::optional<Level>{};
    if (w == "error") return Level::Error;
    if (w == "warn") return Level::Warn;
    if (w == "info") return Level::Info;
    if (w == "debug") return Level::Debug;
    if (w == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Names are padded to five characters so that the text after them lines up.
std::string_view level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

}  // namespace

// Parses into a local Filter and installs it only at the end, so a rejected list leaves the
// current filter untouched. For example, "info,a::b=debug" sets the fallback to Info and a::b to
// Debug, while "a::b" alone leaves the fallback at Error and gives a::b Trace.
bool set_filter(std::string_view directives) {
    Filter f;
    f.fallback = Level::Error;  // a list of only per-module directives leaves other modules at error
    bool saw_default = false;
    size_t pos = 0;
    // The bound is inclusive because pos equals the size after a trailing comma; that yields an
    // empty item, which is skipped. After the last item pos becomes size + 1 and ends the loop.
    while (pos <= directives.size()) {
        size_t comma = directives.find(',', pos);
        std::string_view item = trim(directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(item)) {
                saw_default = true;
                // The last default in the list wins: "off,info" clears off again.
                f.off = !lvl->has_value();
                if (lvl->has_value()) f.fallback = **lvl;
            } else {
                // A bare module name enables everything for it.
                if (item.find_first_of(" =") != std::string_view::npos) return false;
                f.targets.emplace_back(std::string(item), Level::Trace);
            }
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !lvl) return false;
        f.targets.emplace_back(std::string(target), *lvl);
    }
    // A list that is blank or holds nothing but commas counts as invalid, not as an empty filter.
    if (!saw_default && f.targets.empty()) return false;
    std::lock_guard lock(g_mu);
    g_filter = std::move(f);
    return true;
}

void init_from_env() {
    const char* v = std::getenv(std::string(kFilterVariable).c_str());
    // An unset variable and a rejected value both end in the default filter.
    if (v == nullptr || !set_filter(v)) set_filter(kDefaultFilter);
}

bool enabled(Level level, std::string_view target) {
    std::lock_guard lock(g_mu);
    // The longest matching module prefix decides.
    size_t best = 0;
    std::optional<std::optional<Level>> chosen;
    for (const auto& [t, lvl] : g_filter.targets) {
        // The "::" check keeps matches on module borders: target "a::b" covers "a::b::c" but not
        // "a::bc".
        bool match = target == t || (target.starts_with(t) && target.substr(t.size()).starts_with("::"));
        // With >= a later directive for the same module replaces an earlier one.
        if (match && t.size() >= best) {
            best = t.size();
            chosen = lvl;
        }
    }
    // A match with an empty inner level means off for that module. The comparison relies on Level
    // being ordered from Error up to Trace.
    if (chosen) return chosen->has_value() && level <= **chosen;
    return !g_filter.off && level <= g_filter.fallback;
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    // enabled takes and releases the mutex itself, so this call has to come before the lock
    // further down.
    if (!enabled(level, target)) return;
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    std::string line = std::string(stamp) + " " + std::string(level_name(level)) + " " + std::string(target) + ": " +
                       std::string(message);
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    // Held over both the print and the capture, so lines from several threads stay whole and are
    // captured in printed order.
    std::lock_guard lock(g_mu);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    if (g_capturing) g_captured.push_back(line);
}

void begin_capture() {
    std::lock_guard lock(g_mu);
    g_capturing = true;
    g_captured.clear();
}

std::vector<std::string> end_capture() {
    std::lock_guard lock(g_mu);
    g_capturing = false;
    return std::exchange(g_captured, {});
}

}  // namespace zavelo_vozudida::log
