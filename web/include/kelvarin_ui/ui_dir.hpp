#pragma once
// Where the dashboard and the explorer find their static pages when no directory is named.
#include <filesystem>

namespace kelvarin_ui {

// The conventional directory when it exists; otherwise the pages the build staged from the
// repository's ui/ folder (when they exist), so a fresh build serves its own pages. Callers pass
// their default directory only; one named on the command line is used as given.
std::filesystem::path default_ui_dir(const std::filesystem::path& conventional);

// The directory the build stages the pages into.
std::filesystem::path staged_ui_dir();

}  // namespace kelvarin_ui
