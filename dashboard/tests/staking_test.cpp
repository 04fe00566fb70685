#include <gtest/gtest.h>

#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_core::json::i128;
using kelvarin_core::json::Object;
using kelvarin_dashboard::ReadView;
using kelvarin_dashboard::Value;

namespace {

std::string addr(char c) { return "kelv1" + std::string(40, c); }

ReadView view_of(Json state, size_t blocks) {
    ReadView v;
    v.set_state(std::move(state));
    v.set_blocks(List(blocks, Json::object()));
    return v;
}

Json unbond(i128 amount, std::optional<i128> unlock) {
    Object e{{"amount", Json(amount)}};
    if (unlock) e["unlock_height"] = Json(*unlock);
    return Json(e);
}

}  // namespace

TEST(StakingSummary, empty_ledger_shows_fixed_defaults) {
    auto r = kelvarin_dashboard::route_staking(view_of(Json(), 4), Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(),
              R"({"delegation_research":false,"validator_registry":[],"total_delegated":0,"delegation_unbonding":0,)"
              R"("claimable_rewards":0,"fee_funded_distributions":[],"reward_source":"existing collected native ZUQ transaction fees only",)"
              R"("apr_estimate":null,"apy_estimate":null,"slashing":"signed double-vote evidence; research penalty only",)"
              R"("mode":"devnet-escrow-only","validator_delegation":false,"rewards_enabled":false,"delegation_rewards_enabled":false,)"
              R"("unbonding_blocks":12,"total_staked":0,"total_unbonding":0,"positions":0,"height":4,"network":"legacy"})");
}

TEST(StakingSummary, totals_rows_and_recent_distributions) {
    Object st;
    st["stakes"] = Json(Object{{addr('1'), Json(100)}, {addr('2'), Json(0)}, {addr('3'), Json(-5)}, {addr('4'), Json("7")}});
    st["registry"] = Json(Object{{"V", Json(Object{{"algorithm", Json("ML-DSA-65")}})}, {"W", Json(Object{})}});
    const Json delegator(Object{{"V", Json(10)}, {"X", Json(5)}});
    st["delegations"] = Json(Object{{addr('5'), delegator}, {addr('6'), delegator}, {addr('7'), Json(3)}});
    st["delegation_unbonding"] = Json(Object{{addr('5'), Json(List{unbond(2, 9), unbond(3, std::nullopt)})}});
    st["unbonding"] = Json(Object{{addr('1'), Json(List{unbond(7, 5), unbond(9, 50)})}});
    st["staking_rewards"] = Json(Object{{addr('5'), Json(4)}, {addr('6'), Json(Object{})}});
    List dists;
    for (int i = 1; i <= 20; ++i) dists.push_back(Json(Object{{"n", Json(i)}}));
    st["staking_distributions"] = Json(dists);
    auto r = kelvarin_dashboard::route_staking(view_of(Json(st), 4), Json(Object{{"native_symbol", Json("ZUQ")}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("validator_registry")->dump(),
              R"([{"validator_id":"V","algorithm":"ML-DSA-65","active_delegation":20},{"validator_id":"W","algorithm":null,"active_delegation":0}])");
    EXPECT_EQ(*r->get("total_delegated")->as_u64(), 30u);
    EXPECT_EQ(*r->get("delegation_unbonding")->as_u64(), 5u);
    EXPECT_EQ(*r->get("claimable_rewards")->as_u64(), 4u);
    EXPECT_EQ(*r->get("total_staked")->as_u64(), 95u);
    EXPECT_EQ(*r->get("positions")->as_u64(), 1u);
    EXPECT_EQ(*r->get("total_unbonding")->as_u64(), 16u);
    const auto& shown = *r->get("fee_funded_distributions")->as_array();
    ASSERT_EQ(shown.size(), 12u);
    EXPECT_EQ(shown.front().dump(), R"({"n":9})");
    EXPECT_EQ(shown.back().dump(), R"({"n":20})");
    EXPECT_EQ(*r->get("delegation_research"), Value(true));
    EXPECT_EQ(*r->get("network")->as_string(), "ZUQ");
}

TEST(StakingAccount, withdrawable_counts_what_the_next_block_unlocks) {
    Object st;
    st["unbonding"] = Json(Object{{addr('1'), Json(List{unbond(7, 5), unbond(9, 50), unbond(4, std::nullopt)})}});
    st["stakes"] = Json(Object{{addr('1'), Json(Object{{"odd", Json(1)}})}});
    auto at4 = kelvarin_dashboard::route_staking_account(view_of(Json(st), 4), addr('1'));
    auto at3 = kelvarin_dashboard::route_staking_account(view_of(Json(st), 3), addr('1'));
    ASSERT_TRUE(at4 && at3);
    EXPECT_EQ(*at4->get("withdrawable")->as_u64(), 11u);
    EXPECT_EQ(*at3->get("withdrawable")->as_u64(), 4u);
    EXPECT_EQ(at4->get("locked")->dump(), R"({"odd":1})");
    auto none = kelvarin_dashboard::route_staking_account(view_of(Json(), 2), addr('2'));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->dump(), R"({"delegations":{},"delegation_unbonding":[],"claimable_rewards":0,"address":")" + addr('2') +
                                R"(","locked":0,"unbonding":[],"height":2,"withdrawable":0,"staking_rewards":false})");
    std::string upper = addr('a');
    upper[7] = 'A';
    for (const std::string& bad : {upper, std::string(), addr('a') + "/"})
        EXPECT_EQ(err_of(kelvarin_dashboard::route_staking_account(view_of(Json(), 1), bad)), "400 invalid address");
}

TEST(StakingAccount, sums_wrap_instead_of_overflowing) {
    const i128 max = ~(i128(1) << 127);
    Object st;
    st["stakes"] = Json(Object{{addr('1'), Json(max)}, {addr('2'), Json(i128(1))}});
    auto r = kelvarin_dashboard::route_staking(view_of(Json(st), 0), Json::object());
    ASSERT_TRUE(r);
    // The wrapped total is -2^127: too wide for a JSON integer, shown as its decimal text.
    EXPECT_EQ(r->get("total_staked")->dump(), "\"-170141183460469231731687303715884105728\"");
}
