// The program replays a chain whose blocks deploy and call an EVM contract: it registers the EVM
// engine at start-up as the node does.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_evm/engine.hpp"
#include "support/eth_signer.hpp"
#include "support/tool.hpp"

namespace core = kelvarin_core::core;
using core_cli_test::Json;

namespace {

TEST(CoreCliEvm, VerifyChainReplaysEvmContractBlocks) {
    core_cli_test::TempDir dir;
    Json chain;
    {
        kelvarin_evm::ScopedEngine engine;  // building the chain in-process needs it too
        core::GenesisSettings settings;
        settings.evm_mode = "evm-cancun-v1";
        settings.tx_format = "slim-v2";
        auto t = test_chain::make(kelvarin_core::crypto::ED25519_DEMO, kelvarin_core::crypto::ED25519_DEMO, 4, settings);
        ASSERT_TRUE(t.chain.is_object());
        const auto sk = eth_test::key(0x46);
        const std::string me = *t.funder.get("address")->as_str();
        auto fund = core::create_signed_tx_v2(
            t.funder, me, 400'000, 1, "evm_fund",
            Json(kelvarin_core::json::Object{{"evm_address", Json(eth_test::address_of(sk))}}), std::nullopt, nullptr,
            true);
        ASSERT_TRUE(fund) << fund.error().message;
        eth_test::Tx1559 deploy;  // init code returning one byte of runtime code
        deploy.to = eth_test::str({});
        deploy.data = eth_test::str(eth_test::unhex("60016000f3"));
        deploy.value = eth_test::num(0);
        deploy.gas_limit = eth_test::num(80000);
        deploy.max_fee = eth_test::num(2);
        deploy.priority = eth_test::num(1);
        const Json contract_tx(kelvarin_core::json::Object{{"chain_id", Json("kelvarin-local-devnet-10")},
                                                           {"kind", Json("evm_raw_contract")},
                                                           {"raw", Json(eth_test::hex0x(deploy.sign(sk)))}});
        ASSERT_TRUE(core::local_finalize(t.chain, {*fund}, t.validators));
        auto block = core::local_finalize(t.chain, {contract_tx}, t.validators);
        ASSERT_TRUE(block) << block.error().message;
        ASSERT_TRUE(block->get("evm_receipts_root"));
        chain = t.chain;
    }
    const auto file = dir.path() / "chain.json";
    core_cli_test::write_file(file, chain.canonical());
    const auto r = core_cli_test::run_tool({"verify-chain", "--chain", file.string()});
    EXPECT_EQ(r.status, 0) << r.error();
    EXPECT_NE(r.out.find("\"blocks\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
}

}  // namespace
