#include <cstdio>
#include <cstdlib>

#include "kelvarin_core/cli_help.hpp"
#include "zavelo_vozudida/startup.hpp"

namespace {

constexpr const char* kUsage =
    "usage: zavelo-vozudida\n"
    "  the community chat bot. It takes no arguments; it runs from a directory holding locales/ and reads\n"
    "  its settings from the environment and a .env file there (set variables win), for example:\n"
    "  DISCORD_TOKEN              the bot's token (required)\n"
    "  GUILD_ID                   the community server\n"
    "  DATABASE_PATH              the bot's SQLite file\n"
    "  LOCALES_DIR                the message tables (default locales)\n"
    "  OPENAI_API_KEY, OPENAI_API_BASE, OPENAI_MODEL   the assistant's chat-completions API\n"
    "  DASHBOARD_API_BASE, EXPLORER_API_BASE, EVM_RPC_URL, MONITOR_EVM_ENABLED   the network monitor\n"
    "  VOZUDIDA_LOG               log filter (info, warn,zavelo_vozudida::ai=debug, ...)\n";

}  // namespace

int main(int argc, char** argv) {
    if (auto handled = kelvarin_core::cli_help::check_no_arguments(argc, argv, kUsage)) return *handled;
    int status = zavelo_vozudida::main();
    // Monitor threads run for the life of the process; leaving without running static
    // destructors keeps them from touching torn-down objects while the process ends.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
