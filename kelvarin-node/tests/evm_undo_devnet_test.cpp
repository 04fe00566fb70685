// On a served four-validator devnet with the EVM on: contract transactions whose state changes
// are undone from call frames that have already returned (a contract that LOGs and calls itself
// until a descendant runs out of gas; creations whose child TSTOREs, LOGs or self-destructs
// before the parent halts) are admitted by `/submit`, finalised by `send --include-pending`, and
// every validator commits the same block and keeps running.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/support/eth_signer.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/devnet.hpp"

namespace t = kelvarin_node::testing;
using kelvarin_core::json::Json;
using kelvarin_core::json::Object;

namespace {

Json envelope(const kelvarin_core::evm::Bytes& raw) {
    return Json(Object{{"chain_id", Json("kelvarin-local-devnet-10")},
                       {"kind", Json("evm_raw_contract")},
                       {"raw", Json(eth_test::hex0x(raw))}});
}

std::string create_address(const kelvarin_core::evm::Bytes& sender, uint64_t nonce) {
    using kelvarin_core::evm::Rlp;
    const auto h = kelvarin_core::evm::keccak256(
        kelvarin_core::evm::rlp_encode(Rlp::list({Rlp::string(sender), Rlp::string(kelvarin_core::evm::be_min(nonce))})));
    return "0x" + kelvarin_core::hex::encode(std::span(h).subspan(12));
}

TEST(EvmUndoDevnet, self_undoing_state_changes_are_admitted_and_committed_on_every_validator) {
    t::DevnetOptions options;
    options.init_env = {{"ZAVELO_GENESIS_EVM_MODE", "evm-cancun-v1"}, {"ZAVELO_BENCH_TX_FORMAT", "slim-v2"}};
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();

    const auto sk = eth_test::key(0x52);
    const std::string me = eth_test::address_of(sk);
    auto faucet = *kelvarin_node::sjson::load_file(net.home() / "wallets" / "faucet.json");
    const std::string faucet_address = *faucet.get("address")->as_str();
    auto genesis = kelvarin_core::store::load_chain_dir(net.home() / "node0");
    ASSERT_TRUE(genesis) << genesis.error().message;
    const auto held = *genesis->get("state")->get("balances")->get(faucet_address)->as_int();
    auto fund = kelvarin_core::core::create_signed_tx_v2(faucet, faucet_address, held / 2, 1,
                                                         "evm_fund", Json(Object{{"evm_address", Json(me)}}),
                                                         std::nullopt, nullptr, true);
    ASSERT_TRUE(fund) << fund.error().message;
    kelvarin_node::http::Client client;
    auto submit = [&](const Json& tx) {
        auto r = client.request("127.0.0.1", net.port(0), "/submit", tx.canonical());
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->get("error"), nullptr) << r->canonical();
    };
    submit(*fund);

    // LOG0; slot0 += 1; CALL(gas, self); STOP, deployed by init code that returns it.
    const std::string runtime = "5f5fa0" "5f546001015f55" "5f5f5f5f5f305af1" "00";
    const std::string init = "6013" "8060095f395ff3" + runtime;
    const auto sender = eth_test::unhex(me);
    const std::string contract = create_address(sender, 0);
    uint64_t nonce = 0;
    auto evm_tx = [&](std::optional<std::string> to, const std::string& data, uint64_t gas) {
        eth_test::Tx1559 tx;
        tx.nonce = eth_test::num(nonce++);
        tx.to = to ? eth_test::str(eth_test::unhex(*to)) : eth_test::str({});
        tx.data = eth_test::str(eth_test::unhex(data));
        tx.gas_limit = eth_test::num(gas);
        tx.max_fee = eth_test::num(1);
        tx.priority = eth_test::num(0);
        tx.value = eth_test::num(0);
        submit(envelope(tx.sign(sk)));
    };
    evm_tx(std::nullopt, init, 100000);
    evm_tx(contract, "", 120000);
    // CREATE of a child that changes state and stops, then INVALID.
    for (const char* child : {"604260015d00", "60006000a000", "60bcff000000"})
        evm_tx(std::nullopt, std::string("65") + child + "600052" "6006601a6000f0" "fe", 60000);
    if (::testing::Test::HasFailure()) return;

    auto r = net.send(5, {"--include-pending"});
    ASSERT_EQ(r.status, 0) << r.err << net.logs();
    const auto heads = net.heads();
    ASSERT_EQ(heads.size(), 4u);
    for (const auto& [height, hash] : heads) {
        EXPECT_EQ(height, 1) << hash;
        EXPECT_EQ(hash, heads[0].second);
    }
    for (int node = 0; node < 4; ++node) {
        SCOPED_TRACE(node);
        auto chain = kelvarin_core::store::load_chain_dir(net.home() / ("node" + std::to_string(node)));
        ASSERT_TRUE(chain) << chain.error().message;
        const Json& state = *chain->get("state");
        EXPECT_EQ(*state.get("evm_nonces")->get(me), Json(5));
        // The self-caller ran: several levels bumped its slot before the deepest ran out of gas.
        const Json* slots = state.get("evm_storage")->get(contract);
        ASSERT_NE(slots, nullptr);
        const Json* slot0 = slots->get("0x" + std::string(64, '0'));
        ASSERT_NE(slot0, nullptr);
        EXPECT_GT(std::stoull(slot0->as_str()->substr(2), nullptr, 16), 1u);
        // The failed creations left no contract behind: only the self-caller has code.
        EXPECT_EQ(state.get("evm_code_hash")->as_object()->size(), 1u);
    }
    // Every validator still answers.
    for (const auto& [height, hash] : net.heads()) EXPECT_EQ(height, 1) << hash;
}

}  // namespace
