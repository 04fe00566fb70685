#include <gtest/gtest.h>

#include "kelvarin_core/merkle.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_core::json::Object;
using kelvarin_dashboard::ReadView;

namespace {

std::string addr(char c) { return "kelv1" + std::string(40, c); }

ReadView view_of(Object state, size_t blocks) {
    ReadView v;
    v.set_state(Json(std::move(state)));
    v.set_blocks(List(blocks, Json::object()));
    return v;
}

std::vector<uint64_t> column(const kelvarin_dashboard::Value& answer, const char* key) {
    std::vector<uint64_t> out;
    for (const auto& s : *answer.get("shards")->as_array()) out.push_back(*s.get(key)->as_u64());
    return out;
}

}  // namespace

TEST(Shards, counts_each_address_once_per_shard) {
    Object st;
    st["balances"] = Json(Object{{addr('1'), Json(5)}, {addr('2'), Json(7)}});
    st["nonces"] = Json(Object{{addr('1'), Json(1)}, {addr('3'), Json(2)}});
    st["contracts"] = Json(Object{{addr('4'), Json(Object{})}, {addr('2'), Json(Object{})}});
    std::vector<uint64_t> accounts(4), contracts(4);
    for (char c : {'1', '2', '3', '4'}) ++accounts[*kelvarin_dashboard::partition(addr(c))];
    for (char c : {'2', '4'}) ++contracts[*kelvarin_dashboard::partition(addr(c))];

    const auto view = view_of(st, 6);
    auto r = kelvarin_dashboard::route_shards(view);
    ASSERT_TRUE(r) << err_of(r);
    EXPECT_EQ(column(*r, "id"), (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(column(*r, "accounts"), accounts);
    EXPECT_EQ(column(*r, "contracts"), contracts);
    const auto roots = *kelvarin_core::merkle::partition_roots(view.state(), 4);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*r->get("shard_roots")->as_array())[i].dump(), "\"" + roots[i] + "\"");
        EXPECT_EQ((*r->get("shards")->as_array())[i].get("state_root")->dump(), "\"" + roots[i] + "\"");
    }
    EXPECT_EQ(*r->get("latest_block")->as_u64(), 6u);
}

TEST(Shards, empty_chain_has_fixed_members_and_plan_values) {
    auto r = kelvarin_dashboard::route_shards(view_of(Object{}, 0));
    ASSERT_TRUE(r) << err_of(r);
    auto plan = kelvarin_dashboard::execution_plan(List{});
    ASSERT_TRUE(plan);
    EXPECT_EQ(r->get("latest_block_cross_shard_txs")->dump(), plan->get("cross_shard_transfers")->dump());
    EXPECT_EQ(r->get("latest_block_safe_parallel")->dump(), plan->get("peak_parallel")->dump());
    EXPECT_EQ(column(*r, "accounts"), (std::vector<uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(r->get("shard_count")->dump(), "4");
    EXPECT_EQ(r->get("mode")->dump(), R"("same-host logical shards + optional dual parallel workers; single ledger only")");
    EXPECT_EQ(r->get("distributed_shard_consensus")->dump(), "false");
}

TEST(Shards, malformed_state_key_fails_the_request) {
    for (const char* map : {"balances", "nonces", "contracts"}) {
        Object st;
        st[map] = Json(Object{{"kelv1" + std::string(40, 'A'), Json(1)}});
        EXPECT_EQ(err_of(kelvarin_dashboard::route_shards(view_of(st, 1))), "typed:ValueError") << map;
    }
}
