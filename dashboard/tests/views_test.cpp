// Views over hand-made states and blocks: shapes the chain fixture cannot produce.
#include <gtest/gtest.h>

#include "kelvarin_core/tavro/addresses.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_core::json::i128;
using kelvarin_core::json::Object;
using kelvarin_dashboard::ReadView;
using kelvarin_dashboard::Value;

namespace {

// Gives 45 characters, the five of the prefix and 40 copies of c, so different letters give
// different addresses.
std::string addr(char c) { return "kelv1" + std::string(40, c); }

// The nonce is fixed at 1; the deployment test below derives its contract address from that same
// number.
Json tx(const std::string& from, const std::string& to, const char* kind = "transfer") {
    return Json(Object{{"kind", Json(kind)}, {"sender", Json(from)}, {"recipient", Json(to)}, {"nonce", Json(i128(1))}});
}

// Without blocks the view holds state only, which is enough for the account and search routes.
ReadView view_of(Json state, List blocks = {}) {
    ReadView v;
    v.set_state(std::move(state));
    v.set_blocks(std::move(blocks));
    return v;
}

// Folds success and failure into one string, so a failed route shows its error text in the
// mismatch.
std::string answer(const auto& r) { return r ? r->dump() : err_of(r); }

}  // namespace

TEST(AccountView, unknown_account_shows_defaults_in_wire_order) {
    const std::string a = addr('a');
    auto r = kelvarin_dashboard::route_account(view_of(Json()), a);
    ASSERT_TRUE(r);
    // The expected shard comes from partition() itself, so this test fixes where the member stands
    // in the answer, not which shard the address falls in.
    const auto shard = kelvarin_dashboard::partition(a);
    ASSERT_TRUE(shard);
    EXPECT_EQ(r->dump(), R"({"address":")" + a + R"(","balance":0,"key_registered":false,"nonce":0,"partition":)" +
                             std::to_string(*shard) +
                             R"(,"policy":null,"agent":null,"agent_spent":0,"locked_stake":0,"unbonding":[],"agent_calls_used":0})");
}

TEST(AccountView, entries_keep_their_stored_types) {
    const std::string a = addr('b');
    Object st;
    st["keys"] = Json(Object{{a, Json(Object{})}});
    // The balance is stored as text and must come back as text, not as the number 12.
    st["balances"] = Json(Object{{a, Json("12")}});
    st["agents"] = Json(Object{{a, Json(Object{{"calls_used", Json(i128(4))}})}});
    // The stake entry is an object, and locked_stake must return it whole, not just its amount.
    st["stakes"] = Json(Object{{a, Json(Object{{"amount", Json(i128(9))}})}});
    st["nonces"] = Json(i128(5));  // not a map: counts as empty
    auto r = kelvarin_dashboard::route_account(view_of(Json(st)), a);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->get("key_registered"), Value(true));
    EXPECT_EQ(*r->get("balance")->as_string(), "12");
    EXPECT_EQ(*r->get("agent_calls_used")->as_u64(), 4u);
    EXPECT_EQ(r->get("locked_stake")->dump(), R"({"amount":9})");
    EXPECT_EQ(*r->get("nonce")->as_u64(), 0u);
    // Unlike the balance, a calls_used held as text is not passed through: "5" reads as 0.
    st["agents"] = Json(Object{{a, Json(Object{{"calls_used", Json("5")}})}});
    auto s = kelvarin_dashboard::route_account(view_of(Json(st)), a);
    EXPECT_EQ(*s->get("agent_calls_used")->as_u64(), 0u);
}

TEST(AccountView, malformed_addresses) {
    // Index 10 lies in the 40 characters after the prefix, so only the letter case of the body is
    // wrong here.
    std::string upper = addr('c');
    upper[10] = 'C';
    // Besides the upper-case letter, these are one character short, one too long, a valid address
    // with a trailing slash, an empty string, and the right number of characters behind a foreign
    // prefix.
    for (const std::string& bad : {upper, "kelv1" + std::string(39, 'c'), "kelv1" + std::string(41, 'c'),
                                   addr('c') + "/", std::string(), "0x" + std::string(40, 'c')})
        EXPECT_EQ(err_of(kelvarin_dashboard::route_account(view_of(Json()), bad)), "400 invalid address") << bad;
}

TEST(Search, contract_addresses_are_told_apart) {
    Object st;
    // Being a key of the contracts table is what decides: the entry is empty and still counts. The
    // second address is in no table and is answered as an account.
    st["contracts"] = Json(Object{{addr('d'), Json(Object{})}});
    const kelvarin_dashboard::Query qd{{"q", {addr('d')}}}, qe{{"q", {addr('e')}}};
    EXPECT_EQ(answer(kelvarin_dashboard::route_search(view_of(Json(st)), qd)), R"({"type":"contract","value":")" + addr('d') + "\"}");
    EXPECT_EQ(answer(kelvarin_dashboard::route_search(view_of(Json(st)), qe)), R"({"type":"account","value":")" + addr('e') + "\"}");
}

TEST(BriefBlock, certificate_forms_and_missing_members) {
    struct Case {
        Json cert;
        // Signature count and mode joined by a space, so "2 " means two signatures and an empty
        // mode.
        std::string sigs_mode;
    };
    // A list certificate counts its own elements and gets the default mode. An object counts its
    // precommits, or 0 if they are not a list, and keeps its mode even when empty; with no mode it
    // reads "unknown". Any other value gives 0 and the default mode.
    const std::vector<Case> cases = {
        {Json(List{Json(1), Json(2), Json(3)}), "3 signed-quorum"},
        {Json(Object{{"precommits", Json(List(5, Json(1)))}, {"mode", Json("bft")}}), "5 bft"},
        {Json(Object{{"precommits", Json(List(2, Json(1)))}, {"mode", Json("")}}), "2 "},
        {Json(Object{{"precommits", Json("x")}}), "0 unknown"},
        {Json("weird"), "0 signed-quorum"},
    };
    for (const auto& c : cases) {
        const Value b = kelvarin_dashboard::brief_block(Json(Object{{"certificate", c.cert}}));
        EXPECT_EQ(std::to_string(*b.get("signatures")->as_u64()) + " " + *b.get("certificate_mode")->as_string(), c.sigs_mode);
    }
    EXPECT_EQ(kelvarin_dashboard::brief_block(Json::object()).dump(),
              R"({"height":0,"hash":null,"parent_hash":null,"tx_root":null,"state_root":null,"transactions":0,"signatures":0,"certificate_mode":"signed-quorum"})");
    // 1 << 70 does not fit in 64 bits; the missing kind and fee show the defaults of a transaction
    // summary.
    const Value t = kelvarin_dashboard::brief_tx(Json(Object{{"amount", Json(i128(1) << 70)}}), 3, 1);
    EXPECT_EQ(*t.get("kind")->as_string(), "unknown");
    EXPECT_TRUE(t.get("fee")->is_null());
    // Beyond 64 bits an amount can only be shown as a floating-point number.
    EXPECT_TRUE(std::holds_alternative<double>(t.get("amount")->variant()));
}

TEST(TxView, block_without_root_still_answers_with_an_unverified_proof) {
    const Json t1 = tx(addr('1'), addr('2'));
    // The block has neither a hash nor a tx_root, so there is nothing to check the proof against,
    // yet the transaction must still be found by its digest.
    const Json block(Object{{"height", Json(i128(1))}, {"transactions", Json(List{t1})}});
    const auto r = kelvarin_dashboard::route_tx(view_of(Json(), {block}), "/api/tx/" + kelvarin_core::json::digest(t1));
    ASSERT_TRUE(r) << err_of(r);
    EXPECT_EQ(*r->get("proof_verified"), Value(false));
    EXPECT_TRUE(r->get("block_hash")->is_null());
}

TEST(TxView, the_newer_of_two_inclusions_is_shown) {
    const Json t1 = tx(addr('1'), addr('2'));
    const Json b1(Object{{"height", Json(i128(1))}, {"transactions", Json(List{t1})}});
    // The same transaction sits at index 0 of the first block and index 1 of the second, so the
    // expected height 2 and index 1 must both come from the later inclusion.
    const Json b2(Object{{"height", Json(i128(2))}, {"transactions", Json(List{tx(addr('3'), addr('4')), t1})}});
    const auto r = kelvarin_dashboard::route_tx(view_of(Json(), {b1, b2}), "/api/tx/" + kelvarin_core::json::digest(t1));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->get("height")->as_u64(), 2u);
    EXPECT_EQ(*r->get("index")->as_u64(), 1u);
}

TEST(History, a_self_transfer_is_listed_once) {
    const std::string a = addr('5');
    // The address matches as sender and as recipient of the one transaction, which could otherwise
    // produce two items.
    const Json block(Object{{"height", Json(i128(1))}, {"transactions", Json(List{tx(a, a)})}});
    const auto r = kelvarin_dashboard::route_wallet_history(view_of(Json(), {block}), a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("items")->as_array()->size(), 1u);
}

TEST(ExecutionPlan, waves_lanes_and_refusals) {
    const std::string A = addr('a'), B = addr('b'), C = addr('c'), D = addr('d'), E = addr('e');
    // The first two transfers share no account and run together in wave 0. The third spends from
    // B, which the first one pays, so it waits for wave 1. The peak of 2 is the size of the larger
    // wave.
    auto plan = kelvarin_dashboard::execution_plan(List{tx(A, B), tx(C, D), tx(B, E)});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->get("waves")->dump(), "[[0,1],[2]]");
    EXPECT_EQ(*plan->get("peak_parallel")->as_u64(), 2u);
    EXPECT_EQ(*plan->get("parallel_execution_authorized"), Value(true));
    // Which lane a transfer lands in depends on its addresses, so only the total is checked: three
    // transfers, each counted once.
    uint64_t lane_sum = 0;
    for (const auto& row : *plan->get("logical_shard_lanes")->as_array())
        for (const auto& n : *row.as_array()) lane_sum += *n.as_u64();
    EXPECT_EQ(lane_sum, 3u);

    // Different recipients do not help when the sender is shared: its transactions stay in order,
    // one per wave.
    auto same_sender = kelvarin_dashboard::execution_plan(List{tx(A, B), tx(A, C)});
    EXPECT_EQ(same_sender->get("waves")->dump(), "[[0],[1]]");
    // Even a single contract call withholds the parallel authorization, since the plan then needs
    // a snapshot of contract state.
    auto call = kelvarin_dashboard::execution_plan(List{tx(A, B, "call_contract")});
    EXPECT_EQ(*call->get("requires_contract_state_snapshot"), Value(true));
    EXPECT_EQ(*call->get("parallel_execution_authorized"), Value(false));
    // Both transactions share a sender, so the waves would be split anyway; the mode string is
    // what shows the sequential EVM path was taken. The short 0x recipient is accepted here, while
    // "x" is refused below.
    auto evm = kelvarin_dashboard::execution_plan(List{tx(A, "0xabc"), tx(A, B, "evm_raw_transfer")});
    ASSERT_TRUE(evm) << err_of(evm);
    EXPECT_EQ(evm->get("waves")->dump(), "[[0],[1]]");
    EXPECT_EQ(*evm->get("mode")->as_string(), "sequential (EVM-flag block), same-host only");
    // An empty list is a valid plan with no waves and a peak of 0, not an invalid transaction
    // count.
    auto empty = kelvarin_dashboard::execution_plan({});
    EXPECT_EQ(empty->dump(),
              R"({"unknown_cross_contract_dependencies":false,"requires_contract_state_snapshot":false,"parallel_execution_authorized":true,"transactions":0,"waves":[],"wave_count":0,"peak_parallel":0,"logical_shard_lanes":[],"cross_shard_transfers":0,"shard_count":4,"mode":"deterministic account/contract-conflict waves, same-host only"})");

    std::string upper = A;
    upper[6] = 'A';
    EXPECT_EQ(err_of(kelvarin_dashboard::execution_plan(List{tx(upper, B)})), "400 parallel scheduler: malformed sender");
    EXPECT_EQ(err_of(kelvarin_dashboard::execution_plan(List{tx(A, "x")})), "400 parallel scheduler: malformed recipient");
    EXPECT_EQ(err_of(kelvarin_dashboard::execution_plan(List(101, tx(A, B)))), "400 parallel scheduler: invalid transaction count");
    // A deployment whose nonce is text ends in a typed error, not in one of the 400 refusals
    // above.
    Json deploy = tx(A, B, "deploy_contract");
    deploy.set("nonce", Json("1"));
    EXPECT_EQ(err_of(kelvarin_dashboard::execution_plan(List{deploy})), "typed:ValueError");
}

TEST(ExecutionPlan, a_call_to_a_contract_follows_its_deployment) {
    const std::string A = addr('a'), B = addr('b'), C = addr('c');
    Json deploy = tx(A, B, "deploy_contract");
    // Sender A and nonce 1 are those of the deployment, so this is the address it creates. The two
    // transactions have no sender or recipient in common, which leaves that created address as the
    // reason for two waves.
    auto created = kelvarin_core::tavro::derived_address(A, 1);
    ASSERT_TRUE(created);
    auto plan = kelvarin_dashboard::execution_plan(List{deploy, tx(C, *created, "call_contract")});
    ASSERT_TRUE(plan) << err_of(plan);
    EXPECT_EQ(plan->get("waves")->dump(), "[[0],[1]]");
}

TEST(ParallelRoutes, heights) {
    const Json block(Object{{"height", Json(i128(1))}, {"transactions", Json(List{tx(addr('a'), addr('b'))})}});
    const ReadView v = view_of(Json(), {block});
    // Leading zeros are accepted: "001" reads as height 1.
    auto r = kelvarin_dashboard::route_parallel(v, "001");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->dump().starts_with(R"({"height":1,"plan":{)"));
    // Zero, no digits, a sign, a height past the only block, and a 20-digit number too large for
    // 64 bits all get the same answer.
    for (const char* bad : {"0", "", "+1", "2", "99999999999999999999"})
        EXPECT_EQ(err_of(kelvarin_dashboard::route_parallel(v, bad)), "400 invalid height") << bad;
    // With no blocks at all the head route still returns a plan, where asking for a height would
    // be refused.
    auto head = kelvarin_dashboard::route_parallel_head(view_of(Json()));
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->dump().ends_with(R"("note":"Theoretical parallel plan; not verified full-chain TPS"})"));
}
