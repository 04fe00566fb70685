#pragma once
// Texts shared by the store's writer and its loaders.
#include <string_view>

namespace kelvarin_core::store::detail {

inline constexpr std::string_view MSG_CANNOT_OPEN_STORE = "cannot open KV store: ";
inline constexpr std::string_view MSG_META_READ_FAILED = "KV meta read failed: ";
inline constexpr std::string_view MSG_META_NOT_UTF8 = "KV meta not UTF-8";

// The writer's wait for a lock ("PRAGMA busy_timeout=5000"), also the readers' wait.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

inline constexpr const char* SQL_META_GET = "SELECT value FROM meta WHERE key=?1";
// A deferred transaction: every read of a load sees the one snapshot its first read took.
inline constexpr const char* SQL_BEGIN_READ = "BEGIN";
inline constexpr const char* SQL_END_READ = "ROLLBACK";

}  // namespace kelvarin_core::store::detail
