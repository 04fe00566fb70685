/*
 * Checks how the agent listing turns confirmed state into JSON rows. A grant built from one shared
 * wallet goes into a hand-made state, a ReadView carries that state with a chosen number of
 * blocks, and route_agents reads the view. The tests then compare either the exact JSON text or
 * single fields. Expiry depends on the block count, so the grants' heights and the view's length
 * have to be chosen together.
 */
#include <gtest/gtest.h>

#include "support/dash_fixture.hpp"
#include "validator_wallets.hpp"

using namespace dash_test;
using kelvarin_core::json::Object;
using kelvarin_dashboard::ReadView;

namespace {

// Gives owners that differ in one repeated character, so the order of rows follows directly from
// the character passed.
std::string addr(char c) { return "kelv1" + std::string(40, c); }

const Json kAgent = test_wallets::wallet(kelvarin_core::crypto::ED25519_DEMO, 7);

// Entries in extra overwrite or extend the two key fields, so grant({}) is a grant with a valid
// key and nothing else set.
Object grant(Object extra) {
    Object g{{"algorithm", *kAgent.get("algorithm")}, {"public_key", *kAgent.get("public_key")}};
    for (auto& [k, v] : extra) g[k] = v;
    return g;
}

// The blocks are empty objects because only their number matters here: it becomes the height that
// expiry is measured against.
ReadView view_of(Object agents, Object spent, size_t blocks) {
    ReadView v;
    v.set_state(Json(Object{{"agents", Json(std::move(agents))}, {"agent_spent", Json(std::move(spent))}}));
    v.set_blocks(List(blocks, Json::object()));
    return v;
}

}  // namespace

// With no state set, the route still succeeds and reports the height from the two blocks.
TEST(Agents, empty_state_lists_nothing) {
    ReadView v;
    v.set_blocks(List(2, Json::object()));
    auto r = kelvarin_dashboard::route_agents(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(),
              R"({"items":[],"count":0,"height":2,"note":"confirmed delegation state, read-only; no AI model runs on-chain"})");
}

TEST(Agents, full_grant_row) {
    // Expiry height 11 is above the 10 blocks, so the grant is live, and remaining_calls is 5 - 2
    // = 3.
    Object agents{{addr('1'), Json(grant({{"expires_height", Json(11)}, {"max_transfer", Json(50)}, {"max_total", Json(500)},
                                          {"allowed_calls", Json(List{Json("inc")})}, {"max_calls", Json(5)},
                                          {"calls_used", Json(2)}, {"max_call_gas", Json(900)}}))}};
    auto r = kelvarin_dashboard::route_agents(view_of(agents, Object{{addr('1'), Json(30)}}, 10));
    ASSERT_TRUE(r) << err_of(r);
    EXPECT_EQ(r->get("items")->dump(),
              R"([{"owner":")" + addr('1') + R"(","agent_algorithm":"ed25519-demo","agent_address":")" +
                  *kAgent.get("address")->as_str() +
                  R"(","expires_height":11,"expired":false,"max_transfer":50,"max_total":500,"spent":30,)"
                  R"("allowed_calls":["inc"],"max_calls":5,"calls_used":2,"remaining_calls":3,"max_call_gas":900}])");
}

TEST(Agents, defaults_and_expiry_per_grant) {
    // Owners in byte order: each row probes one rule.
    Object agents{
        {addr('1'), Json(grant({{"expires_height", Json(10)}, {"max_calls", Json(5)}, {"calls_used", Json(7)}}))},
        {addr('2'), Json(grant({{"expires_height", Json("11")}, {"calls_used", Json(2)}, {"max_call_gas", Json("9")}}))},
        {addr('3'), Json(grant({}))},
        {addr('0'), Json(grant({{"expires_height", Json(-1)}}))},
    };
    // The state lists owner '0' last, yet its row is expected first. The spent value for owner '2'
    // is text, and it is passed through unchanged.
    auto r = kelvarin_dashboard::route_agents(view_of(agents, Object{{addr('2'), Json("lots")}}, 10));
    ASSERT_TRUE(r) << err_of(r);
    const auto& items = *r->get("items")->as_array();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(*r->get("count")->as_u64(), 4u);
    const auto field = [&](size_t i, const char* k) { return items[i].get(k)->dump(); };
    EXPECT_EQ(field(0, "owner"), "\"" + addr('0') + "\"");
    EXPECT_EQ(field(0, "expired"), "true");
    EXPECT_EQ(field(1, "expired"), "true");  // expires at the chain length
    // Seven calls used out of five would give -2; the row shows 0 instead.
    EXPECT_EQ(field(1, "remaining_calls"), "0");
    EXPECT_EQ(field(2, "expired"), "true");
    // A height stored as text is echoed as it is but never counts as a valid expiry, so the row
    // reads as expired although 11 is above 10.
    EXPECT_EQ(field(2, "expires_height"), "\"11\"");
    EXPECT_EQ(field(2, "max_calls"), "0");
    EXPECT_EQ(field(2, "remaining_calls"), "0");
    EXPECT_EQ(field(2, "max_call_gas"), "0");
    EXPECT_EQ(field(2, "spent"), "\"lots\"");
    // A grant without an expiry height counts as expired, not as unlimited.
    EXPECT_EQ(field(3, "expires_height"), "null");
    EXPECT_EQ(field(3, "expired"), "true");
    EXPECT_EQ(field(3, "spent"), "0");
    EXPECT_EQ(field(3, "allowed_calls"), "[]");
    EXPECT_EQ(field(3, "max_transfer"), "null");
}

TEST(Agents, one_bad_key_fails_the_whole_list) {
    Object bad_key = grant({});
    bad_key["public_key"] = Json("zz");
    Object agents{{addr('1'), Json(grant({}))}, {addr('2'), Json(bad_key)}};
    // The grant of owner '1' is valid, yet no partial list comes back: one undecodable key, or a
    // grant that is a number, turns the whole answer into an error.
    EXPECT_EQ(err_of(kelvarin_dashboard::route_agents(view_of(agents, {}, 1))), "typed:ValueError");
    EXPECT_EQ(err_of(kelvarin_dashboard::route_agents(view_of(Object{{addr('1'), Json(3)}}, {}, 1))), "typed:ValueError");
}
