#pragma once
// The bot's levelled logger: one line per event on standard output with time, level, target,
// message and named fields. The filter comes from VOZUDIDA_LOG in the usual directive syntax
// ("info", "warn,zavelo_vozudida::ai=debug"); unset or unreadable gives "info".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavelo_vozudida::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kFilterVariable = "VOZUDIDA_LOG";
inline constexpr std::string_view kDefaultFilter = "info";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Parses a directive list; false (and nothing changed) when any directive is malformed.
bool set_filter(std::string_view directives);
// Installs the filter from the environment (falling back to "info").
void init_from_env();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

// Lines written are also appended here while a capture is active (tests look at them).
void begin_capture();
std::vector<std::string> end_capture();

inline void error(std::string_view target, std::string_view m, const Fields& f = {}) { write(Level::Error, target, m, f); }
inline void warn(std::string_view target, std::string_view m, const Fields& f = {}) { write(Level::Warn, target, m, f); }
inline void info(std::string_view target, std::string_view m, const Fields& f = {}) { write(Level::Info, target, m, f); }
inline void debug(std::string_view target, std::string_view m, const Fields& f = {}) { write(Level::Debug, target, m, f); }

}  // namespace zavelo_vozudida::log
