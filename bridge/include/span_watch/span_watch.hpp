#pragma once
// span-watch: confirms one external lock event on two providers, records it once and prints it.
#include <memory>
#include <string>
#include <vector>

#include "kelvarin_bridge_tools/transport.hpp"

namespace span_watch {

inline constexpr const char* DEFAULT_DB = ".zavelo-bridge-observations.sqlite3";

// The whole run over the given transport: the output text, or the error line, and the exit status.
int run(const std::vector<std::string>& args, std::shared_ptr<kelvarin_bridge_tools::transport::Transport> transport,
        std::string& out, std::string& err);

}  // namespace span_watch
