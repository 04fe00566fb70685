// kwp-agentd: the agent platform daemon. A fresh in-memory chain at every start, the agent
// runtime on its data directory, and the HTTP API on the loopback address until SIGINT.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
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
    auto owner = keystore::new_wallet("ML-DSA-65");
    if (!owner) fatal("owner keygen", owner.error().debug());
    std::vector<kelvarin_core::json::Json> validators;
    for (int i = 0; i < 4; ++i) {
        auto v = keystore::new_wallet("ed25519-demo");
        if (!v) fatal("validator keygen", v.error().debug());
        validators.push_back(std::move(*v));
    }
    auto local = chain::LocalChainClient::create(*owner, std::move(validators), 1000000);
    if (!local) fatal("genesis", local.error().debug());
    std::shared_ptr<chain::ChainClient> chain_client = *local;
    std::string owner_address;
    if (const auto* a = owner->get("address"); a && a->as_str()) owner_address = *a->as_str();
    llm::LlmBudget budget{200, 200000, 5000000};
    auto providers = llm::ProviderRegistry::make();
    auto rt = runtime::Runtime::open_with_providers(data_dir, passphrase, chain_client, providers, budget);
    if (!rt) fatal("runtime open", rt.error().debug());

    std::cout << "kwp-agentd (Phase 5) listening on http://127.0.0.1:" << port << "\n"
              << "data dir: " << data_dir << "\n"
              << "local testnet owner (genesis funder): " << owner_address << "\n"
              << "mode: read_only (default). Switch via POST /api/kwp/mode for testnet writes." << std::endl;

    std::atomic<bool> stop{false};
    std::thread server([runtime = *rt, port, &stop] {
        auto r = api::serve(runtime, port, stop);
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
    "usage: kwp-agentd [--data-dir DIR] [--port P]\n"
    "  the agent platform daemon: a fresh in-memory chain at every start, the agent runtime on its data\n"
    "  directory and the HTTP API under /api/kwp/ on 127.0.0.1 until SIGINT\n"
    "  --data-dir DIR   agent records, audit logs and key vault (default kwp-data)\n"
    "  --port P         listening port (default 8910)\n"
    "  KWP_KEYSTORE_PASSPHRASE   key vault passphrase (default a development passphrase, local testnet only)\n"
    "  KWP_TAVRO_BRIDGE, KWP_TAVRO_PYTHON, KWP_TAVRO_TREE   the developer agent's outside compiler bridge\n";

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
