#pragma once
// The command bodies dispatched from the entry point; each takes the argument tail.
#include <string>
#include <vector>

#include "zavelo_ai_app/error.hpp"

namespace zavelo_ai_app {

Status cmd_merge(const std::vector<std::string>& tail);
Status cmd_memprobe(const std::vector<std::string>& tail);
Status cmd_tokenizer_check(const std::vector<std::string>& tail);

}  // namespace zavelo_ai_app
