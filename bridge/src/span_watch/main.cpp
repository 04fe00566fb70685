// Entry of span-watch.
#include <cstdio>

#include "kelvarin_core/cli_help.hpp"
#include "span_watch/span_watch.hpp"

namespace {

namespace help = kelvarin_core::cli_help;

// Starts the watcher: answers help requests, then runs the command with a real HTTP transport and
// copies its two text buffers to stdout and stderr. span_watch::run does the work and never
// touches the streams itself, so the exit status and all its output pass through main.
constexpr const char* kUsage =
    "usage: span-watch --rpc-a URL --rpc-b URL --chain-id N --contract 0x.. --topic0 0x.. --tx-hash 0x.. "
    "--log-index N [--db PATH]\n"
    "  confirms one external lock event on two HTTPS JSON-RPC providers and records it once in SQLite\n"
    "  --rpc-a URL, --rpc-b URL   the two providers (required)\n"
    "  --chain-id N               the chain both must report (required)\n"
    "  --contract 0x..            the lock contract (required)\n"
    "  --topic0 0x..              the event's first topic (required)\n"
    "  --tx-hash 0x..             the transaction holding the event (required)\n"
    "  --log-index N              the event's log index (required)\n"
    "  --db PATH                  the observation store (default .zavelo-bridge-observations.sqlite3)\n";

// These names mirror FLAGS in cli.cpp; an option added only here would still be refused there as
// unrecognized.
constexpr help::Option kOptions[] = {{"--rpc-a"},  {"--rpc-b"},   {"--chain-id"},  {"--contract"},
                                     {"--topic0"}, {"--tx-hash"}, {"--log-index"}, {"--db"}};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "help") return help::print_help(kUsage);
    // A value from check ends the program with that status before any transport is made.
    if (auto handled = help::check(args, kOptions, kUsage)) return *handled;
    std::string out, err;
    auto transport = std::make_shared<kelvarin_bridge_tools::transport::HttpTransport>(
        kelvarin_bridge_tools::transport::HttpTransport::make());
    const int status = span_watch::run(args, transport, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}
