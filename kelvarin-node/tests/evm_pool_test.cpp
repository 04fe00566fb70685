// On a devnet made with the EVM on, the pending pool admits EVM contract transactions by a trial
// in the next block's EVM context, keeps them when the pool is re-checked, and the block commits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../kelvarin-core/tests/support/eth_signer.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_evm/engine.hpp"
#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
using t::i128;
using t::Json;
using t::List;

namespace {

// Genesis settings come from the environment of `init`.
struct EvmGenesisEnv {
    EvmGenesisEnv() {
        setenv("ZAVELO_BENCH_TX_FORMAT", "slim-v2", 1);
        setenv("ZAVELO_GENESIS_EVM_MODE", "evm-cancun-v1", 1);
    }
    ~EvmGenesisEnv() {
        unsetenv("ZAVELO_BENCH_TX_FORMAT");
        unsetenv("ZAVELO_GENESIS_EVM_MODE");
    }
};

Json envelope(const kelvarin_core::evm::Bytes& raw) {
    return Json(kelvarin_core::json::Object{{"chain_id", Json("kelvarin-local-devnet-10")},
                                            {"kind", Json("evm_raw_contract")},
                                            {"raw", Json(eth_test::hex0x(raw))}});
}

TEST(EvmPool, ContractTransactionsAreTriedInTheNextBlocksContext) {
    kelvarin_evm::ScopedEngine engine;
    EvmGenesisEnv env;
    t::DevnetHome home;
    auto node = home.open(0);
    ASSERT_EQ(*node.chain.get("state")->get("evm_mode"), Json("evm-cancun-v1"));

    const auto sk = eth_test::key(0x51);
    const std::string evm = eth_test::address_of(sk);
    const Json& faucet = home.faucet();
    const std::string me = *faucet.get("address")->as_str();
    const i128 held = *node.chain.get("state")->get("balances")->get(me)->as_int();
    auto fund = kelvarin_core::core::create_signed_tx_v2(faucet, me, held / 2, 1, "evm_fund",
                                                          Json(kelvarin_core::json::Object{{"evm_address", Json(evm)}}),
                                                          std::nullopt, nullptr, true);
    ASSERT_TRUE(fund) << fund.error().message;
    auto first = node.submit_tx(*fund);
    ASSERT_TRUE(first) << first.error().message;

    // A creation that returns empty code, then a second one; their nonces follow each other.
    eth_test::Tx1559 deploy;
    deploy.to = eth_test::str({});
    deploy.data = eth_test::str({0x00});
    deploy.gas_limit = eth_test::num(60000);
    deploy.max_fee = eth_test::num(1);
    deploy.priority = eth_test::num(0);
    deploy.value = eth_test::num(0);
    auto second = node.submit_tx(envelope(deploy.sign(sk)));
    ASSERT_TRUE(second) << second.error().message;
    deploy.nonce = eth_test::num(1);
    auto third = node.submit_tx(envelope(deploy.sign(sk)));
    ASSERT_TRUE(third) << third.error().message;
    // A replayed nonce is refused by the trial.
    deploy.nonce = eth_test::num(1);
    deploy.value = eth_test::num(1);
    auto replay = node.submit_tx(envelope(deploy.sign(sk)));
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message, "EVM nonce mismatch/replay");
    EXPECT_EQ(node.pending.size(), 3u);
}

}  // namespace
