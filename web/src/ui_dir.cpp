#include "kelvarin_ui/ui_dir.hpp"

namespace kelvarin_ui {

std::filesystem::path staged_ui_dir() { return KELVARIN_STAGED_UI_DIR; }

std::filesystem::path default_ui_dir(const std::filesystem::path& conventional) {
    std::error_code ec;
    if (std::filesystem::is_directory(conventional, ec)) return conventional;
    const std::filesystem::path staged = staged_ui_dir();
    if (std::filesystem::is_directory(staged, ec)) return staged;
    return conventional;
}

}  // namespace kelvarin_ui
