#pragma once
// Directory creation shared by the store's open and the atomic write.
#include <filesystem>

#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::store::detail {

// Creates `dir` and its missing ancestors; "cannot create <dir>: <error>" on failure.
Result<void> ensure_directory(const std::filesystem::path& dir);

}  // namespace kelvarin_core::store::detail
