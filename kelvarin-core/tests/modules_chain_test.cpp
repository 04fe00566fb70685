// AMM and bridge transactions signed as clients sign them, committed in blocks and replayed.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "kelvarin_core/amm.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/tx.hpp"
#include "support/eth_signer.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;
using json::List;

namespace {

Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
}

TEST(ModulesOnChain, AmmAndBridgeBlocksCommitAndReplay) {
    core::GenesisSettings settings;
    settings.native_symbol = "ZUQ";
    auto t = test_chain::make(crypto::ED25519_DEMO, crypto::ED25519_DEMO, 4, settings, core::RESEARCH_SUPPLY);
    ASSERT_TRUE(t.chain.is_object());
    const std::string me = core::text_of(t.funder, "address");
    const std::string genesis = core::text_of(*t.chain.get("genesis"), "hash");
    const eth_test::Bytes my_sk = eth_test::key(0x99);
    const std::string my_evm = eth_test::address_of(my_sk);
    const std::string pool = *amm::pool_id_for("ZUQ", "ZEDI");
    auto sign = [&](i128 amount, i128 nonce, std::string_view kind, Json policy) {
        auto tx = core::create_signed_tx(t.funder, me, amount, nonce, kind, std::move(policy));
        EXPECT_TRUE(tx) << tx.error().message;
        return *tx;
    };
    auto finalize = [&](const List& txs) {
        auto block = core::local_finalize(t.chain, txs, t.validators);
        ASSERT_TRUE(block) << block.error().message;
        ASSERT_EQ(block->get("transactions")->as_list()->size(), txs.size());
    };

    // A trial application through the dispatcher, as a node's admission does it.
    const Json create = sign(0, 2, "amm_create_pool", obj({{"asset_a", "ZUQ"}, {"asset_b", "ZEDI"}}));
    {
        Json state = *t.chain.get("state");
        const Json fund = sign(50'000, 1, "evm_fund", obj({{"evm_address", my_evm}}));
        ASSERT_TRUE(core::apply_tx(state, fund, 1, genesis));
        auto r = core::apply_tx(state, create, 1, genesis);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(state.get("amm_pools")->get(pool));
    }

    finalize({sign(50'000, 1, "evm_fund", obj({{"evm_address", my_evm}})), create,
              sign(4000, 3, "amm_add_liquidity",
                   obj({{"pool_id", pool}, {"amount_b", i128(9000)}, {"min_shares", i128(5000)},
                        {"evm_address", my_evm},
                        {"evm_signature", eth_test::personal_sign(bridge::evm_control_message(
                                                                      bridge::EVM_PURPOSE_AMM_LINK, me, genesis),
                                                                  my_sk)}})),
              sign(1000, 4, "amm_swap", obj({{"pool_id", pool}, {"asset_in", "ZUQ"}, {"min_out", i128(1)}})),
              sign(500, 5, "bridge_lock", obj({{"dest_evm", my_evm}}))});
    const Json& state1 = *t.chain.get("state");
    EXPECT_EQ(amm::reserve_of(state1, pool, "ZUQ"), 10'000);
    EXPECT_EQ(core::int_member(*state1.get("amm_pools")->get(pool), "total_shares"), 6000);

    const std::string lock_id = bridge::lock_id_for(genesis, me, 5);
    const Json lock = *state1.get("bridge_locks")->get(lock_id);
    auto attest = [&](std::string_view action) {
        Json list = Json::list();
        const auto msg = *bridge::attestation_message(genesis, action, lock);
        for (size_t i = 0; i < 3; ++i) {
            const Json& w = t.validators[i];
            auto sig = crypto::sign(core::text_of(w, "algorithm"), core::text_of(w, "private_key"), crypto::as_bytes(msg));
            list.as_list_mut()->push_back(
                obj({{"algorithm", *w.get("algorithm")}, {"public_key", *w.get("public_key")}, {"signature", *sig}}));
        }
        return list;
    };
    finalize({sign(500, 6, "bridge_mint", obj({{"lock_id", lock_id}, {"attestations", attest("mint")}})),
              sign(500, 7, "bridge_burn",
                   obj({{"lock_id", lock_id},
                        {"evm_signature",
                         eth_test::personal_sign(bridge::evm_control_message(std::string(bridge::EVM_PURPOSE_BRIDGE_BURN) +
                                                                                 ":" + lock_id,
                                                                             me, genesis),
                                                 my_sk)}}))});
    finalize({sign(500, 8, "bridge_release", obj({{"lock_id", lock_id}, {"attestations", attest("release")}}))});

    // The modules record the nonce: the same mint again is a replay for the dispatcher, and under a
    // fresh nonce the lock's status refuses it.
    {
        Json state = *t.chain.get("state");
        const std::string before = state.canonical();
        const Json again = sign(500, 6, "bridge_mint", obj({{"lock_id", lock_id}, {"attestations", attest("mint")}}));
        EXPECT_EQ(core::apply_tx(state, again, 4, genesis).error().message, "nonce mismatch / replay");
        const Json fresh = sign(500, 9, "bridge_mint", obj({{"lock_id", lock_id}, {"attestations", attest("mint")}}));
        EXPECT_EQ(core::apply_tx(state, fresh, 4, genesis).error().message,
                  "bridge lock is not in locked status (replay or wrong order)");
        EXPECT_EQ(state.canonical(), before);
    }

    const Json& state = *t.chain.get("state");
    EXPECT_EQ(core::text_of(*state.get("bridge_locks")->get(lock_id), "status"), "released");
    EXPECT_EQ(core::int_member(state, "bridge_escrow"), 0);
    EXPECT_EQ(core::native_supply(state), core::RESEARCH_SUPPLY);
    auto replay = core::verify_chain(t.chain);
    EXPECT_TRUE(replay) << replay.error().message;
}

TEST(ModulesOnChain, BridgeNeedsTheResearchRegistry) {
    auto t = test_chain::make(crypto::ED25519_DEMO, crypto::ED25519_DEMO, 4);
    ASSERT_TRUE(t.chain.is_object());
    Json state = *t.chain.get("state");
    const std::string me = core::text_of(t.funder, "address");
    const std::string before = state.canonical();
    auto lock = core::create_signed_tx(t.funder, me, 5, 1, "bridge_lock", obj({{"dest_evm", "0x" + std::string(40, '9')}}));
    EXPECT_EQ(core::apply_tx(state, *lock, 1, core::text_of(*t.chain.get("genesis"), "hash")).error().message,
              "bridge requires a fresh ZUQ genesis (validator registry)");
    EXPECT_EQ(state.canonical(), before);
}

}  // namespace
