// kelvarin-evm-rpc: the EVM JSON-RPC gateway program.
#include <openssl/ssl.h>

#include <csignal>
#include <string>
#include <vector>

#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_evm/engine.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"

#ifdef KELVARIN_WITH_VM
#include "kelvarin_core/contract.hpp"
#include "kelvarin_engine/full_vm.hpp"
#endif

int main(int argc, char** argv) {
    // The coordinator's mutual-TLS client is built on the process-wide TLS defaults.
    (void)OPENSSL_init_ssl(0, nullptr);
    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef KELVARIN_WITH_VM
    // Re-executing blocks may run contract calls: the VM and the EVM are handed to the ledger.
    kelvarin_core::contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement);
#endif
    kelvarin_core::evm_contract::register_evm_engine(&kelvarin_evm::engine());
    std::vector<std::string> args(argv + 1, argv + argc);
    return kelvarin_evm_rpc::evm_rpc::main(args);
}
