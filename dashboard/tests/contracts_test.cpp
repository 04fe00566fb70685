/*
 * Checks the JSON that route_contracts and route_contract build from a ReadView held in memory,
 * without a store or a server. The shared view holds one full contract and one that has only an
 * owner, so the list and detail tests cover both filled members and their defaults. Expected
 * answers are compared as whole strings, which fixes the order of members as well as their values.
 */
#include <gtest/gtest.h>

#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_core::json::Object;
using kelvarin_dashboard::ReadView;

namespace {

std::string addr(char c) { return "kelv1" + std::string(40, c); }

ReadView contracts_view() {
    const Json fn(Object{{"visibility", Json("public")}, {"params", Json(List{Json("x")})}, {"returns", Json("int")}});
    // Without params here, the detail answer shows "params":null for Zap. The returns member of fn
    // appears in no expected answer.
    const Json bare(Object{{"visibility", Json("private")}});
    const Json program(Object{{"name", Json("Counter")},
                              {"code_hash", Json("ab")},
                              {"functions", Json(Object{{"inc", fn}, {"get", fn}, {"Zap", bare}})}});
    Object contracts;
    // The '2' contract goes in before '1', yet the list must start with '1', so the answer does
    // not follow insertion order.
    contracts[addr('2')] = Json(Object{{"program", program}, {"owner", Json(addr('9'))}, {"storage", Json(Object{{"n", Json(4)}})}});
    contracts[addr('1')] = Json(Object{{"owner", Json(addr('8'))}});
    ReadView v;
    v.set_state(Json(Object{{"contracts", Json(contracts)}}));
    return v;
}

}  // namespace

TEST(Contracts, list_in_address_order_with_counts) {
    auto r = kelvarin_dashboard::route_contracts(contracts_view());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"([{"address":")" + addr('1') + R"(","name":null,"owner":")" + addr('8') +
                             R"(","functions":0,"code_hash":null},{"address":")" + addr('2') +
                             R"(","name":"Counter","owner":")" + addr('9') + R"(","functions":3,"code_hash":"ab"}])");
    auto empty = kelvarin_dashboard::route_contracts(ReadView{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
}

TEST(Contracts, one_contract_shows_storage_and_signatures) {
    auto r = kelvarin_dashboard::route_contract(contracts_view(), addr('2'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"address":")" + addr('2') + R"(","name":"Counter","owner":")" + addr('9') +
                             R"(","code_hash":"ab","storage":{"n":4},"functions":{"Zap":{"visibility":"private","params":null},)"
                             R"("get":{"visibility":"public","params":["x"]},"inc":{"visibility":"public","params":["x"]}}})");
    auto bare = kelvarin_dashboard::route_contract(contracts_view(), addr('1'));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->get("functions")->dump(), "{}");
    EXPECT_EQ(bare->get("storage")->dump(), "null");
}

TEST(Contracts, address_checked_before_lookup) {
    // An empty view with a malformed address must give 400, not 404, which shows that the format
    // is judged before the state. The address of 39 digits plus "A" has the right length, so only
    // its upper-case letter is wrong.
    const struct { ReadView view; std::string address, want; } rows[] = {
        {ReadView{}, addr('1'), "404 contract not found"},
        {contracts_view(), addr('3'), "404 contract not found"},
        {ReadView{}, "kelv1" + std::string(39, '1') + "A", "400 invalid address"},
        {ReadView{}, "", "400 invalid address"},
        {contracts_view(), addr('2') + "/", "400 invalid address"},
    };
    for (const auto& row : rows) EXPECT_EQ(err_of(kelvarin_dashboard::route_contract(row.view, row.address)), row.want);
}
