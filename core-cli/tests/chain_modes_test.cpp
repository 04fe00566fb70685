// genesis, propose, commit, verify-chain, replay-txs and bench-spec against the chain library.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/store.hpp"
#include "support/tool.hpp"

namespace core = kelvarin_core::core;
namespace crypto = kelvarin_core::crypto;
using core_cli_test::Json;
using core_cli_test::run_input;
using core_cli_test::run_tool;
using kelvarin_core::json::digest;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

namespace {

// A genesis chain with a funded ML-DSA-65 sender and four validators, and the same chain after
// two finalised blocks.
class CoreCliChainModes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        t = new test_chain::TestChain(test_chain::make(crypto::ML_DSA_65, crypto::ED25519_DEMO));
        two_blocks = new Json(t->chain);
        for (size_t b = 0; b < 2; ++b) {
            auto block = core::local_finalize(*two_blocks, test_chain::transfers(t->funder, 1 + 2 * int(b), 2, 5, b),
                                              test_chain::first_n(t->validators, 3));
            ASSERT_TRUE(block) << block.error().message;
        }
    }
    static void TearDownTestSuite() {
        delete t;
        delete two_blocks;
    }

    static std::string funder() { return *t->funder.get("address")->as_str(); }
    static Json tx(kelvarin_core::json::i128 nonce, kelvarin_core::json::i128 amount = 5) {
        return test_chain::transfers(t->funder, nonce, 1, amount, size_t(nonce))[0];
    }

    static inline test_chain::TestChain* t = nullptr;
    static inline Json* two_blocks = nullptr;
};

Json request(std::initializer_list<std::pair<const char*, Json>> members) {
    Json r = Json::object();
    for (const auto& [k, v] : members) r.set(k, v);
    return r;
}

}  // namespace

TEST_F(CoreCliChainModes, GenesisPrintsTheLibrarysDocumentUnchanged) {
    const List ids = test_wallets::identities(t->validators);
    const std::vector<Json> id_vec(ids.begin(), ids.end());
    auto expected = core::make_genesis_with_origin(funder(), id_vec, test_chain::SUPPLY, {});
    ASSERT_TRUE(expected);
    const auto r = run_input("genesis", request({{"initial_address", Json(funder())},
                                                 {"validators", Json(ids)},
                                                 {"supply", Json(test_chain::SUPPLY)},
                                                 // Settings of the wrong kind are absent.
                                                 {"tx_format", Json(2)},
                                                 {"unknown", Json("ignored")}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected->canonical() + "\n");

    auto slim = core::make_genesis_with_origin(funder(), id_vec, test_chain::SUPPLY,
                                               {.tx_format = "slim-v2", .tavro_resources = "send-resource-v1"});
    ASSERT_TRUE(slim);
    const auto r2 = run_input("genesis", request({{"initial_address", Json(funder())},
                                                  {"validators", Json(ids)},
                                                  {"supply", Json(test_chain::SUPPLY)},
                                                  {"tx_format", Json("slim-v2")},
                                                  {"tavro_resources", Json("send-resource-v1")}}));
    EXPECT_EQ(r2.out, slim->canonical() + "\n");
    EXPECT_NE(r2.out, r.out);

    // What genesis prints is a chain verify-chain accepts from standard input, in every format.
    for (const auto* out : {&r.out, &r2.out}) {
        const auto verified = run_tool({"verify-chain"}, *out);
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_EQ(verified.json().get("blocks")->canonical(), "0") << verified.out;
    }
}

TEST_F(CoreCliChainModes, GenesisRulesRejectThroughTheTool) {
    const List ids = test_wallets::identities(t->validators);
    List twice = ids;
    twice[1] = twice[0];
    struct Case {
        Json request;
        std::string message;
    } cases[] = {
        {Json::object(), "hardened devnet needs 4 or 7 valid validator identities"},
        {request({{"initial_address", Json(funder())}, {"validators", Json(test_chain::first_n(ids, 3))}, {"supply", Json(10)}}),
         "hardened devnet needs 4 or 7 valid validator identities"},
        {request({{"initial_address", Json(funder())}, {"validators", Json(twice)}, {"supply", Json(10)}}),
         "validators must be unique"},
        {request({{"initial_address", Json(funder())}, {"validators", Json(ids)}, {"supply", Json(10)},
                  {"native_symbol", Json("ZUQ")}}),
         "ZUQ research genesis requires exactly 500,000,000 native units"},
    };
    for (const auto& c : cases) {
        const auto r = run_input("genesis", c.request);
        EXPECT_EQ(r.status, 1) << c.request.canonical();
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST_F(CoreCliChainModes, ProposeReturnsTheProposalAndLeavesNothingBehind) {
    const List txs{tx(1), tx(2)};
    auto expected = core::proposal(t->chain, txs);
    ASSERT_TRUE(expected);
    const auto r = run_input("propose", request({{"chain", t->chain}, {"txs", Json(txs)}}));
    ASSERT_EQ(r.status, 0) << r.out;
    const Json out = r.json();
    EXPECT_EQ(*out.get("header"), expected->block);
    EXPECT_EQ(*out.get("state_digest"), Json(digest(expected->post_state)));
    EXPECT_EQ(*out.get("ok"), Json(true));
    EXPECT_EQ(out.as_object()->size(), 3u);

    // A transaction the chain refuses: the library's text.
    const List replayed{tx(1), tx(1)};
    auto refused = core::proposal(t->chain, replayed);
    ASSERT_FALSE(refused);
    const auto bad = run_input("propose", request({{"chain", t->chain}, {"txs", Json(replayed)}}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.error(), refused.error().message);
}

TEST_F(CoreCliChainModes, CommitAppliesACertifiedBlockAndRefusesATamperedOne) {
    const Json& block = (*two_blocks->get("blocks")->as_list())[0];
    Json after = t->chain;
    ASSERT_TRUE(core::commit(after, block));
    const auto r = run_input("commit", request({{"chain", t->chain}, {"block", block}}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "{\"ok\":true,\"state_digest\":\"" + digest(*after.get("state")) + "\"}\n");

    auto expect_refusal = [&](const Json& chain, const Json& blk, const std::string& what) {
        Json copy = chain;
        auto lib = core::commit(copy, blk);
        ASSERT_FALSE(lib) << what;
        const auto out = run_input("commit", request({{"chain", chain}, {"block", blk}}));
        EXPECT_EQ(out.status, 1) << what;
        EXPECT_EQ(out.error(), lib.error().message) << what;
    };
    Json no_votes = block;
    no_votes.set("certificate", Json::list());
    expect_refusal(t->chain, no_votes, "no votes");
    expect_refusal(after, block, "the same block again");
    expect_refusal(t->chain, Json(), "no block");
}

TEST_F(CoreCliChainModes, VerifyChainFromFileAndDirectory) {
    core_cli_test::TempDir dir;
    const auto file = dir.path() / "chain.json";
    core_cli_test::write_file(file, two_blocks->canonical());
    const List& blocks = *two_blocks->get("blocks")->as_list();
    const Json roots(List{*two_blocks->get("genesis")->get("state_root"), *blocks[0].get("state_root"),
                          *blocks[1].get("state_root")});
    const std::string expected = "{\"blocks\":2,\"final_state_digest\":\"" + digest(*two_blocks->get("state")) +
                                 "\",\"ok\":true,\"state_roots\":" + roots.canonical() + "}\n";

    EXPECT_EQ(run_tool({"verify-chain", "--chain", file.string()}).out, expected);
    // A node directory without a store is read from its chain.json; it wins over --chain.
    EXPECT_EQ(run_tool({"verify-chain", "--chain", "/nonexistent", "--home", dir.path().string()}).out, expected);
    const auto home_bad = run_tool({"verify-chain", "--chain", file.string(), "--home", (dir.path() / "none").string()});
    EXPECT_EQ(home_bad.status, 1);
    EXPECT_NE(home_bad.error(), "");

    // A tampered final state is named by the replay.
    Json tampered = *two_blocks;
    tampered.get_mut("state")->get_mut("balances")->set(funder(), 1);
    core_cli_test::write_file(file, tampered.canonical());
    const auto bad = run_tool({"verify-chain", "--chain", file.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.error(), core::E_FINAL_STATE);
}

TEST(CoreCliVerifyChain, ArgumentErrors) {
    core_cli_test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"verify-chain"}, "invalid JSON: "},  // the chain document is read from standard input
        {{"verify-chain", "--chain"}, "--chain needs a path"},
        {{"verify-chain", "--chain", "x", "--home"}, "--home needs a path"},
        {{"verify-chain", "--input", "no/such.json"}, "read input: no/such.json: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto r = run_tool(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    }
    const auto missing = (dir.path() / "missing.json").string();
    const auto r = run_tool({"verify-chain", "--chain", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(), kelvarin_core::store::load_chain_file(missing).error().message);
}

TEST_F(CoreCliChainModes, ReplayRecordsARejectedBlockAndGoesOnFromTheStateBeforeIt) {
    const Json& state = *t->chain.get("state");
    const std::string genesis_hash = *t->chain.get("genesis")->get("hash")->as_str();
    auto block = [](int height, List txs) { return request({{"height", Json(height)}, {"txs", Json(std::move(txs))}}); };
    const Json req = request({{"genesis_hash", Json(genesis_hash)},
                              {"state", state},
                              {"blocks", Json(List{block(1, {tx(1)}), block(2, {tx(2), tx(9)}), block(3, {tx(2, 7)})})}});

    // The states the chain library reaches.
    Json s1 = state;
    ASSERT_TRUE(core::apply_tx(s1, tx(1), 1, genesis_hash));
    Json partial = s1;
    ASSERT_TRUE(core::apply_tx(partial, tx(2), 2, genesis_hash));
    auto refused = core::apply_tx(partial, tx(9), 2, genesis_hash);
    ASSERT_FALSE(refused);
    Json s3 = s1;
    ASSERT_TRUE(core::apply_tx(s3, tx(2, 7), 3, genesis_hash));

    const auto r = run_input("replay-txs", req);
    ASSERT_EQ(r.status, 0) << r.out;
    const Json out = r.json();
    const List expected_rows{
        request({{"height", Json(1)}, {"ok", Json(true)}, {"state_digest", Json(digest(s1))}, {"state_root", Json(digest(s1))}}),
        request({{"error", Json(refused.error().message)}, {"height", Json(2)}, {"ok", Json(false)}}),
        request({{"height", Json(3)}, {"ok", Json(true)}, {"state_digest", Json(digest(s3))}, {"state_root", Json(digest(s3))}}),
    };
    EXPECT_EQ(*out.get("results"), Json(expected_rows));
    EXPECT_EQ(*out.get("txs"), Json(4));
    EXPECT_EQ(*out.get("final_state_digest"), Json(digest(s3)));
    EXPECT_EQ(*out.get("ok"), Json(true));
    EXPECT_TRUE(out.get("micros")->is_int());
    EXPECT_GE(*out.get("micros")->as_int(), 0);

    const auto bench = run_input("bench-spec", req);
    EXPECT_EQ(bench.status, 1);
    EXPECT_EQ(bench.error(), "bench-spec block failed");

    // Without a rejection bench-spec gives the same rows.
    const Json good = request({{"genesis_hash", Json(genesis_hash)}, {"state", state}, {"blocks", Json(List{block(1, {tx(1)})})}});
    const Json bench_ok = run_input("bench-spec", good).json();
    EXPECT_EQ(*bench_ok.get("results"), Json(List{expected_rows[0]}));
}

TEST_F(CoreCliChainModes, ReplayOfNothingDigestsTheGivenState) {
    const Json& state = *t->chain.get("state");
    const Json out = run_input("replay-txs", request({{"state", state}, {"blocks", Json::list()}})).json();
    EXPECT_EQ(*out.get("results"), Json::list());
    EXPECT_EQ(*out.get("txs"), Json(0));
    EXPECT_EQ(*out.get("final_state_digest"), Json(digest(state)));
    // Entries that are not objects are blocks of height 0 with no transactions.
    const Json odd = run_input("replay-txs", request({{"blocks", Json(List{Json(5)})}})).json();
    EXPECT_EQ(*odd.get("final_state_digest"), Json(digest(Json())));
    EXPECT_EQ(*(*odd.get("results")->as_list())[0].get("height"), Json(0));
}
