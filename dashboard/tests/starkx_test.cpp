#include <gtest/gtest.h>

#include "kelvarin_core/starkx.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_core::json::Object;
using kelvarin_dashboard::ReadView;

namespace {

ReadView view_of(Object state, size_t blocks) {
    ReadView v;
    v.set_state(Json(std::move(state)));
    v.set_blocks(List(blocks, Json::object()));
    return v;
}

const std::string kBefore =
    R"({"activated":false,"configured":false,"admin":null,"verifier":null,"registry":null,"height":3,)"
    R"("activation_height":100,"total_shielded":0,"escrow_balance":0,"commitments":0,"nullifiers":0,"leaf_count":0,"current_root":null})";

}  // namespace

TEST(Starkx, before_creation_and_malformed_pool_read_as_defaults) {
    for (const Json& pool : {Json(), Json(List{Json(1)}), Json("pool")}) {
        Object st;
        if (!pool.is_null()) st["starkx_pool"] = pool;
        auto r = kelvarin_dashboard::route_starkx(view_of(st, 3));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), kBefore);
    }
}

TEST(Starkx, configured_pool_shows_counts_and_escrow) {
    const Json pool(Object{{"configured", Json(true)}, {"admin", Json("kelv1admin")}, {"verifier", Json("0xv")},
                           {"registry", Json("0xr")}, {"total_shielded", Json(77)},
                           {"commitments", Json(List{Json("a"), Json("b"), Json("c")})},
                           {"nullifiers", Json(Object{{"n", Json(1)}})}, {"leaf_count", Json(3)},
                           {"current_root", Json("ff")}});
    Object st{{"starkx_pool", pool}, {"balances", Json(Object{{kelvarin_core::starkx::pool_x_address(), Json(500)}})}};
    auto r = kelvarin_dashboard::route_starkx(view_of(st, 150));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"activated":true,"configured":true,"admin":"kelv1admin","verifier":"0xv","registry":"0xr",)"
                         R"("height":150,"activation_height":100,"total_shielded":77,"escrow_balance":500,"commitments":3,)"
                         R"("nullifiers":0,"leaf_count":3,"current_root":"ff"})");
}

TEST(Starkx, mistyped_members_take_defaults) {
    const Json pool(Object{{"configured", Json(1)}, {"total_shielded", Json("9")}});
    Object st{{"starkx_pool", pool}, {"balances", Json(Object{{kelvarin_core::starkx::pool_x_address(), Json("5")}})}};
    auto r = kelvarin_dashboard::route_starkx(view_of(st, 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("activated")->dump(), "true");
    EXPECT_EQ(r->get("configured")->dump(), "false");
    EXPECT_EQ(r->get("total_shielded")->dump(), "0");
    EXPECT_EQ(r->get("escrow_balance")->dump(), "0");
}
