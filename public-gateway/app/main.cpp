#include <cstdio>
#include <string_view>

#include "zavelo_public_proxy/gateway.hpp"

namespace {

// The gateway links no project library, so its usage handling stays here in a few lines.
constexpr std::string_view kUsage =
    "usage: zavelo-public-proxy\n"
    "  the public gateway: two HTTP/1.1 listeners in front of the dashboard and the explorer, with\n"
    "  allowlists, rate limits, visitor statistics and the public faucet. It takes no arguments;\n"
    "  settings come from the environment (defaults in brackets):\n"
    "  ZUQ_PROXY_DASH_LISTEN   dashboard site listener [127.0.0.1:8781]\n"
    "  ZUQ_PROXY_EXPL_LISTEN   explorer site listener [127.0.0.1:8782]\n"
    "  ZUQ_PROXY_DASH_TARGET   the dashboard [127.0.0.1:8765]\n"
    "  ZUQ_PROXY_EXPL_TARGET   the explorer [127.0.0.1:8770]\n"
    "  ZUQ_PROXY_EVM_TARGET    the JSON-RPC gateway [127.0.0.1:18745]\n"
    "  ZUQ_PROXY_FAUCET_DB     faucet claims [faucet_public.sqlite3 beside the program]\n"
    "  ZUQ_PROXY_STATS_DB      visitor statistics [visitor_stats.sqlite3 beside the faucet file]\n"
    "  ZUQ_PROXY_DOWNLOAD_DIR  downloads [downloads/ beside the program]\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view word = argv[1];
        const bool help = word == "--help" || word == "-h" || word == "help";
        std::fputs(kUsage.data(), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    return zavelo_public_proxy::run_gateway();
}
