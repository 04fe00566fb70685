// kelvarin-node: the validator node program.
#include "kelvarin_node/cli.hpp"

#ifdef KELVARIN_WITH_VM
#include "kelvarin_core/contract.hpp"
#include "kelvarin_engine/full_vm.hpp"
#endif
#ifdef KELVARIN_WITH_EVM
#include "kelvarin_evm/engine.hpp"
#endif

int main(int argc, char** argv) {
#ifdef KELVARIN_WITH_VM
    // The chain library cannot link the VM, which is built on it; the program that links both
    // hands the VM's call entry to the ledger before any transaction is applied.
    kelvarin_core::contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement);
#endif
#ifdef KELVARIN_WITH_EVM
    // Likewise the EVM interpreter, which runs "evm_raw_contract" transactions.
    kelvarin_core::evm_contract::register_evm_engine(&kelvarin_evm::engine());
#endif
    return kelvarin_node::cli::run(argc, argv);
}
