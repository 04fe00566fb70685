// kelvarin-dashboard: the operator dashboard server.
#include <string>
#include <vector>

#include "kelvarin_dashboard/server.hpp"

#ifdef KELVARIN_WITH_VM
#include "kelvarin_core/contract.hpp"
#include "kelvarin_engine/full_vm.hpp"
#endif
#ifdef KELVARIN_WITH_EVM
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_evm/engine.hpp"
#endif

int main(int argc, char** argv) {
    // The verified chain cache replays every block, contract and EVM blocks included, so the
    // engines the chain library cannot link itself are handed to it before anything is read.
#ifdef KELVARIN_WITH_VM
    kelvarin_core::contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement);
#endif
#ifdef KELVARIN_WITH_EVM
    kelvarin_core::evm_contract::register_evm_engine(&kelvarin_evm::engine());
#endif
    return kelvarin_dashboard::run(std::vector<std::string>(argv, argv + argc));
}
