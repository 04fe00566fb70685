// kwp-agentd: the agent platform daemon. Its chain, keys and agent runtime live in one data
// directory, which it holds locked, and its HTTP API is served on the loopback address until SIGINT.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin_agents/api.hpp"
#include "kelvarin_core/cli_help.hpp"
#include "kelvarin_agents/chain.hpp"
#include "kelvarin_agents/keystore.hpp"
#include "kelvarin_agents/llm.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_agents/store.hpp"

#ifdef KELVARIN_WITH_VM
#include "kelvarin_core/contract.hpp"
#include "kelvarin_engine/full_vm.hpp"
#endif
#ifdef KELVARIN_WITH_EVM
#include "kelvarin_evm/engine.hpp"
#endif

#ifndef KWP_DEV_PASSPHRASE
#define KWP_DEV_PASSPHRASE "qorm-trail-68wbnve"
#endif

namespace kwp_agentd {

namespace {

std::vector<std::string> g_args;

[[noreturn]] void fatal(std::string_view label, std::string_view debug) {
    std::cerr << "fatal: " << label << ": " << debug << std::endl;
    std::_Exit(101);
}

uint16_t parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 8910;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return 8910;
    return uint16_t(value);
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

}  // namespace

// The word after the first occurrence of `flag`, or the default.
std::string arg(std::string_view flag, std::string_view dflt) {
    for (size_t i = 0; i + 1 < g_args.size(); ++i)
        if (g_args[i] == flag) return g_args[i + 1];
    return std::string(dflt);
}

int main() {
    using namespace kelvarin_kwp;
    // SIGINT is taken by a waiting thread, never by a worker in the middle of its work.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    const bool signal_ok = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;

    const std::string data_dir = arg("--data-dir", "kwp-data");
    const uint16_t port = parse_port(arg("--port", "8910"));
    std::string passphrase;
    const char* env = std::getenv("KWP_KEYSTORE_PASSPHRASE");
    if (env && valid_utf8(env)) {
        passphrase = env;
    } else {
        std::cerr << "warning: KWP_KEYSTORE_PASSPHRASE not set; using dev passphrase (local testnet only)" << std::endl;
        passphrase = KWP_DEV_PASSPHRASE;
    }
    // The lock comes before anything in the directory is read, and the port before anything
    // in it is written: a second daemon, or one whose port is busy, leaves every file as it was.
    auto lock = store::DataDirLock::acquire(data_dir);
    if (!lock) fatal("data dir lock", lock.error().to_string());
    auto listener = api::bind(port);
    if (!listener) {
        std::cerr << "api error: " << listener.error().to_string() << std::endl;
        std::_Exit(1);
    }
    auto vault = keystore::Keystore::open(std::filesystem::path(data_dir) / store::KEYS_DIR, passphrase);
    if (!vault) fatal("key vault", vault.error().debug());
    if (auto checked = vault->check_passphrase(); !checked) fatal("key vault", checked.error().to_string());
    auto local = chain::LocalChainClient::open_persistent(data_dir, *vault, 1000000);
    if (!local) fatal("chain", local.error().debug());
    std::shared_ptr<chain::ChainClient> chain_client = *local;
    const std::string owner_address = (*local)->owner_address();
    llm::LlmBudget budget{200, 200000, 5000000};
    auto providers = llm::ProviderRegistry::make();
    auto rt = runtime::Runtime::open_with_providers(data_dir, passphrase, chain_client, providers, budget);
    if (!rt) fatal("runtime open", rt.error().debug());

    std::cout << "kwp-agentd (Phase 5) listening on http://127.0.0.1:" << port << "\n"
              << "data dir: " << data_dir << "\n"
              << "local testnet owner (genesis funder): " << owner_address << "\n"
              << "mode: read_only (default). Switch via POST /api/kwp/mode for testnet writes." << std::endl;

    std::atomic<bool> stop{false};
    std::thread server([runtime = *rt, &listener, &stop] {
        auto r = api::serve_on(*listener, runtime, stop);
        if (!r) {
            std::cout.flush();
            std::cerr << "api error: " << r.error().to_string() << std::endl;
            std::_Exit(1);
        }
    });
    if (signal_ok) {
        int sig = 0;
        while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
        }
    }
    std::cout << "shutting down" << std::endl;
    stop = true;
    server.join();
    // Requests and agent work still running are abandoned where they stand; every file they
    // write is replaced atomically, so nothing is left half-written.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
}

}  // namespace kwp_agentd

namespace {

constexpr kelvarin_core::cli_help::Option kOptions[] = {{"--data-dir"}, {"--port"}};

constexpr const char* kUsage =
    "usage: kwp-agentd [--data-dir DIR] [--port PORT]\n"
    "\n"
    "The agent platform daemon: agents, their tasks and keys, and a local chain, all kept in\n"
    "DIR, with the HTTP API on http://127.0.0.1:PORT/api/kwp/ until SIGINT.\n"
    "\n"
    "  --data-dir DIR   data directory (default: kwp-data); one daemon at a time may use it\n"
    "  --port PORT      loopback port of the HTTP API (default: 8910)\n"
    "  --help, -h       print this text and exit\n"
    "\n"
    "Environment:\n"
    "  KWP_KEYSTORE_PASSPHRASE  passphrase of the key vaults in DIR/keys (a development\n"
    "                           passphrase is used when unset; local testnet only)\n"
    "  KWP_TAVRO_BRIDGE, KWP_TAVRO_PYTHON, KWP_TAVRO_TREE, KWP_TAVRO_COMPILER\n"
    "                           the developer agent's compiler bridge (default: the shipped\n"
    "                           tools/tavro_bridge.py beside the program)\n";

}  // namespace

int main(int argc, char** argv) {
    {
        const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
        if (!words.empty() && words[0] == "help") return kelvarin_core::cli_help::print_help(kUsage);
        if (auto handled = kelvarin_core::cli_help::check(words, kOptions, kUsage)) return *handled;
    }
#ifdef KELVARIN_WITH_VM
    // The chain library cannot link the VM, which is built on it: the program hands the VM's
    // call entry to the ledger so that chains with contract blocks replay.
    kelvarin_core::contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement);
#endif
#ifdef KELVARIN_WITH_EVM
    kelvarin_core::evm_contract::register_evm_engine(&kelvarin_evm::engine());
#endif
    kwp_agentd::g_args.assign(argv, argv + argc);
    return kwp_agentd::main();
}
