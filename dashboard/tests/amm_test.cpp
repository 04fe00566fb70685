/*
 * Checks quotes and pool listings of the constant-product exchange against exact results. A
 * hand-built view holds one pool and its two reserves, kept as ordinary ledger balances of
 * accounts derived from the pool id. Quote tests send query parameters through
 * Dashboard::amm_quote and compare a short summary, an error or the full JSON; the listing test
 * calls route_amm. The expected numbers depend on integer rounding and on the 30 basis point fee,
 * so changing either breaks the tables.
 */
#include <gtest/gtest.h>

#include "kelvarin_core/amm.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_core::json::i128;
using kelvarin_core::json::Object;
using kelvarin_dashboard::Query;
using kelvarin_dashboard::ReadView;
namespace amm = kelvarin_core::amm;

namespace {

// The id is derived with ZUQ first, while the pool record below names ZEDI as asset_a. The quote
// test later asks in both orders and expects the same pool.
const std::string kPool = *amm::pool_id_for(amm::ZUQ, amm::ZEDI);

// One ZUQ/ZEDI pool; a missing reserve leaves that account without a balance entry.
ReadView pool_view(std::optional<i128> zuq, std::optional<i128> zedi, Json shares = Json(Object{})) {
    Object pool{{"id", Json(kPool)}, {"asset_a", Json("ZEDI")}, {"asset_b", Json("ZUQ")},
                {"total_shares", Json(5000)}, {"shares", shares}};
    Object balances, evm;
    // The two reserves live in different ledgers under different derived accounts: ZUQ in
    // balances, ZEDI in evm_balances. Swapping them would look like an empty pool.
    if (zuq) balances[amm::pool_native_account(kPool)] = Json(*zuq);
    if (zedi) evm[amm::pool_evm_account(kPool)] = Json(*zedi);
    ReadView v;
    v.set_state(Json(Object{{"amm_pools", Json(Object{{kPool, Json(pool)}})},
                          {"balances", Json(balances)}, {"evm_balances", Json(evm)}}));
    // Three blocks give the height of 3 seen in the expected answers.
    v.set_blocks(List(3, Json::object()));
    return v;
}

using Extra = std::vector<std::pair<std::string, std::string>>;

Query quote(const Extra& extra) {
    Query q{{"asset_a", {"ZUQ"}}, {"asset_b", {"ZEDI"}}, {"asset_in", {"ZUQ"}}};
    // Each extra replaces a default value. "<absent>" removes the parameter entirely, which
    // differs from an empty string: a missing mode is accepted, an empty one is refused.
    for (const auto& [k, v] : extra) {
        if (v == "<absent>") q.erase(k);
        else q[k] = {v};
    }
    return q;
}

// Shortens a quote to "in->out @impact", or to the error text, so that successes and failures fit
// in one table column.
std::string brief(const kelvarin_dashboard::DResult<kelvarin_dashboard::Value>& r) {
    if (!r) return err_of(r);
    return std::to_string(*r->get("amount_in")->as_u64()) + "->" + std::to_string(*r->get("amount_out")->as_u64()) +
           " @" + std::to_string(*r->get("price_impact_bps")->as_u64());
}

}  // namespace

TEST(AmmMath, table_of_quotes) {
    // With both reserves at 1000000, 1000 in keeps 997 after the fee and gives 997 * 1000000 /
    // 1000997 = 996.006, rounded down to 996. The impact is the shortfall from the spot price: 4
    // in 1000, or 40 basis points. Exact output rounds the input up, so asking for 1 costs 2 and
    // shows 5000.
    struct Row { i128 reserve; std::string mode, amount, want; };
    const std::vector<Row> rows = {
        {1000000, "exact_in", "1000", "1000->996 @40"},
        {1000000, "exact_out", "996", "1000->996 @40"},
        {1000000, "exact_in", "100000", "100000->90661 @934"},
        {1000000, "exact_out", "1", "2->1 @5000"},
        {1000, "exact_in", "1", "1->0 @10000"},
        {1000000, "exact_in", "1_000", "1000->996 @40"},
        {1000000, "exact_in", " \t+1000\u3000", "1000->996 @40"},
        {1000000, "exact_in", "1e3", "400 quote amounts must be integers"},
        {1000000, "exact_in", "0x10", "400 quote amounts must be integers"},
        {1000000, "exact_in", "  ", "400 quote amounts must be integers"},
        {1000000, "exact_in", "-", "400 quote amounts must be integers"},
        {1000000, "exact_in", "+-5", "400 quote amounts must be integers"},
        {1000000, "exact_in", "99999999999999999999999999999999999999999", "400 quote amounts must be integers"},
        {1000000, "exact_in", "-5", "400 amm quote needs a positive integer input"},
        {1000000, "exact_out", "0", "400 amm quote needs a positive integer output"},
        {1000000, "exact_out", "1000000", "400 amm output meets or exceeds the reserve"},
    };
    const kelvarin_dashboard::Dashboard d;
    for (const auto& row : rows) {
        // Equal reserves make the spot price one to one, so the impact can be read straight from
        // the two amounts.
        const auto view = pool_view(row.reserve, row.reserve);
        // The mode decides which amount the quote needs, so each row sends just that one.
        const std::string key = row.mode == "exact_in" ? "amount_in" : "amount_out";
        EXPECT_EQ(brief(d.amm_quote(view, quote({{"mode", row.mode}, {key, row.amount}}))), row.want)
            << row.mode << " " << row.amount;
    }
}

TEST(AmmQuote, parameter_failures_in_order) {
    const kelvarin_dashboard::Dashboard d;
    const auto view = pool_view(1000000, 1000000);
    // A repeated parameter is refused even when both values agree.
    Query twice = quote({{"amount_in", "10"}});
    twice["asset_a"] = {"ZUQ", "ZUQ"};
    EXPECT_EQ(err_of(d.amm_quote(view, twice)), "400 quote needs exactly one asset_a");
    struct Row { Extra extra; std::string want; };
    // Several rows also lack an amount, yet they report the earlier problem, which fixes the order
    // of the checks. The row without extras reaches the amount check, so a missing mode means
    // exact_in.
    const std::vector<Row> rows = {
        {{{"asset_a", ""}}, "400 quote needs exactly one asset_a"},
        {{{"asset_b", "<absent>"}}, "400 quote needs exactly one asset_b"},
        {{{"asset_b", "zedi"}}, "400 unknown amm asset"},
        {{{"asset_b", "ZUQ"}}, "400 amm pool needs two distinct assets"},
        {{{"asset_in", "<absent>"}}, "400 quote needs exactly one asset_in"},
        {{{"asset_in", "ETH"}}, "400 asset_in is not one of the pool assets"},
        {{{"mode", ""}}, "400 quote needs exactly one mode"},
        {{{"mode", "EXACT_IN"}}, "400 mode must be exact_in or exact_out"},
        {{}, "400 quote needs exactly one amount_in"},
        {{{"mode", "exact_out"}, {"amount_in", "5"}}, "400 quote needs exactly one amount_out"},
    };
    for (const auto& row : rows) EXPECT_EQ(err_of(d.amm_quote(view, quote(row.extra))), row.want);
    // The pool is looked up after the parameters pass, so a valid query on an empty view gives 404
    // instead of 400.
    ReadView empty;
    EXPECT_EQ(err_of(d.amm_quote(empty, quote({{"amount_in", "10"}}))), "404 no amm pool for that pair");
}

TEST(AmmQuote, answer_in_either_asset_order_and_direction) {
    const kelvarin_dashboard::Dashboard d;
    // With 2000000 in and 1000000 out, 1000 would fetch 500 at the spot price. The quote gives
    // 498, and 2 in 500 is again 40 basis points.
    const auto view = pool_view(2000000, 1000000);
    auto a = d.amm_quote(view, quote({{"amount_in", "1000"}}));
    auto b = d.amm_quote(view, quote({{"asset_a", "ZEDI"}, {"asset_b", "ZUQ"}, {"amount_in", "1000"}}));
    ASSERT_TRUE(a && b);
    // Direction comes from asset_in alone; swapping asset_a and asset_b must not change a byte of
    // the answer.
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_EQ(a->dump(), R"({"pool_id":")" + kPool +
                             R"(","asset_in":"ZUQ","asset_out":"ZEDI","amount_in":1000,"amount_out":498,)"
                             R"("reserve_in":2000000,"reserve_out":1000000,"price_impact_bps":40,"fee_bps":30,"height":3})");
}

TEST(AmmQuote, missing_reserve_has_no_liquidity) {
    const kelvarin_dashboard::Dashboard d;
    // An account with no balance entry counts as a reserve of zero, not as an error in the state.
    EXPECT_EQ(err_of(d.amm_quote(pool_view(std::nullopt, 1000), quote({{"amount_in", "10"}}))),
              "400 amm pool has no liquidity");
}

TEST(AmmPools, rows_prices_and_providers) {
    // Only "a" counts as a provider: "b" holds zero shares and the shares of "c" are text. With
    // reserves of 400 and 0, one price is 0 / 400 = 0.0, and the other would divide by zero and is
    // null.
    const auto view = pool_view(std::nullopt, 400, Json(Object{{"a", Json(5)}, {"b", Json(0)}, {"c", Json("7")}}));
    auto r = kelvarin_dashboard::route_amm(view);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"pools":[{"pool_id":")" + kPool +
                             R"(","asset_a":"ZEDI","asset_b":"ZUQ","reserve_a":400,"reserve_b":0,"total_shares":5000,)"
                             R"("providers":1,"price_a_in_b":0.0,"price_b_in_a":null}],"pool_count":1,"assets":["ZUQ","ZEDI"],)"
                             R"("fee_bps":30,"height":3,"note":"native constant-product AMM (x*y=k, 0.3% fee kept in pool); )"
                             R"(reserves are pool-account ledger balances; research devnet only"})");
    // A view without state still gives a valid listing with no pools.
    auto empty = kelvarin_dashboard::route_amm(ReadView{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->get("pool_count")->dump(), "0");
}
