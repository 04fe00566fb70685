// Contract transactions on the ledger with the real VM registered, as the node program does.
#include <gtest/gtest.h>

#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_core/tavro_effects.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_engine/full_vm.hpp"
#include "../../kelvarin-core/tests/support/contract_fixture.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;

namespace {

using contract_fixture::counter;
using contract_fixture::identity;
using contract_fixture::wallet;

struct RegisteredVm {
    RegisteredVm() { contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement); }
    ~RegisteredVm() { contract::register_call_engine(nullptr); }
};

}  // namespace

TEST(ContractVm, DeployThenCallThroughTheLedger) {
    RegisteredVm vm;
    const Json alice = wallet(1);
    const std::string owner = *alice.get("address")->as_str();
    std::vector<Json> validators{identity(wallet(200)), identity(wallet(201)), identity(wallet(202)),
                                 identity(wallet(203))};
    auto chain = core::make_genesis_ext(owner, validators, 1000, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(chain) << chain.error().message;
    Json state = *chain->get("state");
    const std::string genesis = *chain->get("genesis")->get("hash")->as_str();

    Json deploy = Json::object();
    deploy.set("program", counter());
    auto tx = core::create_signed_tx(alice, owner, 0, 1, "deploy_contract", deploy);
    ASSERT_TRUE(tx);
    auto deployed = core::apply_tx(state, *tx, 5, genesis);
    ASSERT_TRUE(deployed) << deployed.error().message;
    const std::string address = *tavro::derived_address(owner, 1);

    for (i128 nonce = 2; nonce <= 3; ++nonce) {
        auto call = core::create_signed_tx(alice, address, 0, nonce, "call_contract",
                                           *Json::parse(R"({"function":"bump","args":{},"gas_limit":50})"));
        ASSERT_TRUE(call);
        auto r = core::apply_tx(state, *call, 5 + nonce, genesis);
        ASSERT_TRUE(r) << r.error().message;
    }
    const Json& record = *state.get("contracts")->get(address);
    EXPECT_EQ(*record.get("storage"), *Json::parse(R"({"count":2})"));
    const Json& last = *record.get("last_call");
    EXPECT_EQ(*last.get("return_value"), Json(2));
    EXPECT_EQ(*last.get("block_height"), Json(8));
    EXPECT_EQ(*last.get("caller"), Json(owner));
    EXPECT_GT(*last.get("gas_used")->as_int(), 0);
    EXPECT_EQ(core::balance_of(state, owner), 1000 - 3);

    // A gas budget the VM runs out of reverts the call and changes nothing.
    auto starved = core::create_signed_tx(alice, address, 0, 4, "call_contract",
                                          *Json::parse(R"({"function":"bump","args":{},"gas_limit":2})"));
    const std::string before = state.canonical();
    auto r = core::apply_tx(state, *starved, 9, genesis);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("TAVRO call reverted: ", 0), 0u) << r.error().message;
    EXPECT_EQ(state.canonical(), before);
}
