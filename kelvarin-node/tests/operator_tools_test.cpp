// The operator tools against real devnets on loopback: the benchmark, the shadow replica and the
// lab commands, each through the node program.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_engine/full_vm.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/labs.hpp"
#include "support/devnet.hpp"

using kelvarin_core::json::GenericJson;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
namespace t = kelvarin_node::testing;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

t::RunResult node_with(const t::Devnet& net, std::vector<std::string> words, const Env& env = {}) {
    words.insert(words.begin(), t::node_program());
    words.push_back("--home");
    words.push_back(net.home().string());
    return t::run(words, env);
}

Json parse(const std::string& text) {
    auto v = Json::parse(text);
    return v ? *v : Json();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

t::DevnetOptions options(std::string consensus, bool second = false) {
    t::DevnetOptions o;
    o.consensus = std::move(consensus);
    o.second = second;
    return o;
}

// Node n's chain as its store holds it.
Json stored_chain(const t::Devnet& net, int n) {
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / ("node" + std::to_string(n)));
    EXPECT_TRUE(chain) << chain.error().message;
    return chain ? *chain : Json();
}

std::string text_at(const Json& v, std::string_view key) {
    const Json* m = v.get(key);
    return m && m->is_str() ? *m->as_str() : "";
}

TEST(BenchCommand, bad_settings_are_refused_before_the_home_is_read) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--seconds", "2"}, "duration must be 3..300 seconds; official certification uses 60"},
        {{"--seconds", "301"}, "duration must be 3..300 seconds; official certification uses 60"},
        {{"--seconds", "2", "--txs-per-block", "0"}, "duration must be 3..300 seconds; official certification uses 60"},
        {{"--txs-per-block", "0"}, "block size must be 1..100"},
        {{"--txs-per-block", "101"}, "block size must be 1..100"},
    };
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> argv{t::node_program(), "bench", "--home", "nowhere"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = t::run(argv);
        EXPECT_EQ(r.status, 1) << extra.front();
        EXPECT_EQ(r.err, "error: " + message + "\n") << extra.front();
        EXPECT_EQ(r.out, "");
    }
}

TEST(BenchCommand, bft_run_reports_confirmed_blocks_that_every_node_holds) {
    t::Devnet net(options("bft-lab"));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    t::ScratchDir out;
    const auto report_file = out / "report.json";
    auto r = node_with(net, {"bench", "--seconds", "3", "--target-tps", "40", "--txs-per-block", "10", "--output",
                             report_file.string()});
    ASSERT_EQ(r.status, 0) << r.err << net.logs();
    ASSERT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(t::read_file(report_file) + "\n", r.out);
    auto parsed = GenericJson::parse(r.out);
    ASSERT_TRUE(parsed) << r.out;
    const GenericJson& report = *parsed;
    EXPECT_EQ(report.as_object()->front().first, "benchmark");
    EXPECT_EQ(*report.get("stop_reason"), GenericJson("duration_elapsed"));
    EXPECT_EQ(*report.get("consensus"), GenericJson("bft-lab"));
    EXPECT_EQ(*report.get("workload"), GenericJson("independent-senders"));
    EXPECT_EQ(report.get("validator_count")->as_u64(), 4u);
    EXPECT_EQ(report.get("failed_transactions")->as_u64(), 0u);
    const auto confirmed = report.get("confirmed_transactions")->as_u64().value_or(0);
    const auto blocks = report.get("measured_blocks")->as_u64().value_or(0);
    EXPECT_GE(blocks, 5u) << r.out;  // 40 per second in blocks of 10 for 3 s
    EXPECT_GE(confirmed, blocks);
    EXPECT_LE(confirmed, blocks * 10);
    EXPECT_NE(report.get("coordinator_stage_total_seconds")->get("leader_and_votes"), nullptr) << r.out;
    EXPECT_FALSE(report.get("tx_submit_to_quorum_p50_ms")->is_null());

    // The funding block, then at least every measured block, the same head everywhere.
    const auto heads = net.heads();
    ASSERT_EQ(heads.size(), 4u);
    for (const auto& [height, hash] : heads) {
        EXPECT_GE(height, i128(1 + blocks));
        EXPECT_EQ(hash, heads.front().second);
    }
    auto verified = kelvarin_node::exec::verify_chain(stored_chain(net, 0));
    EXPECT_TRUE(verified) << verified.error().message;
}

TEST(BenchCommand, single_round_concentrated_run_without_a_writable_output_still_reports) {
    t::Devnet net(options("single-round"));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    t::ScratchDir out;
    const auto missing = out / "no-such-dir" / "report.json";
    // "--concentrated false" still turns the mode on: presence alone counts.
    auto r = node_with(net, {"bench", "--seconds", "3", "--target-tps", "20", "--txs-per-block", "5",
                             "--concentrated", "false", "--output", missing.string()});
    ASSERT_EQ(r.status, 0) << r.err << net.logs();
    EXPECT_FALSE(std::filesystem::exists(missing));
    auto report = GenericJson::parse(r.out);
    ASSERT_TRUE(report) << r.out;
    EXPECT_EQ(*report->get("workload"), GenericJson("single-sender"));
    EXPECT_EQ(*report->get("consensus"), GenericJson("single-round"));
    EXPECT_EQ(report->get("coordinator_stage_total_seconds")->dump(), "{}");
    EXPECT_GE(report->get("confirmed_transactions")->as_u64().value_or(0), 20u) << r.out;
}

TEST(BenchCommand, contract_heavy_run_deploys_both_contracts_and_calls_them) {
    t::Devnet net(options("single-round"));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    auto r = node_with(net, {"bench", "--seconds", "3", "--target-tps", "20", "--txs-per-block", "5",
                             "--contract-heavy"});
    ASSERT_EQ(r.status, 0) << r.err << net.logs();
    auto report = GenericJson::parse(r.out);
    ASSERT_TRUE(report) << r.out;
    EXPECT_EQ(*report->get("tx_kind"), GenericJson("call_contract"));
    EXPECT_EQ(report->get("failed_transactions")->as_u64(), 0u) << r.out;
    EXPECT_GT(report->get("confirmed_transactions")->as_u64().value_or(0), 0u) << r.out;

    // Funding is block 1 and the two deployments block 2; the calls changed both contracts.
    const Json chain = stored_chain(net, 0);
    const Json& deploy_block = (*chain.get("blocks")->as_list())[1];
    const auto& deployments = *deploy_block.get("transactions")->as_list();
    ASSERT_EQ(deployments.size(), 2u);
    const Json* contracts = chain.get("state")->get("contracts");
    ASSERT_TRUE(contracts && contracts->is_object());
    for (const Json& tx : deployments) {
        EXPECT_EQ(text_at(tx, "kind"), "deploy_contract");
        auto address = kelvarin_core::tavro::derived_address(text_at(tx, "sender"), *tx.get("nonce")->as_int());
        ASSERT_TRUE(address);
        EXPECT_NE(contracts->get(*address), nullptr) << *address;
    }
    // Replaying the calls here needs the contract VM, as the node program has it.
    kelvarin_core::contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement);
    auto verified = kelvarin_node::exec::verify_chain(chain);
    kelvarin_core::contract::register_call_engine(nullptr);
    EXPECT_TRUE(verified) << verified.error().message;
}

TEST(ShadowCommand, imports_then_re_executes_new_blocks_and_resumes_its_replica) {
    t::Devnet net(options("single-round"));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    for (int amount : {3, 4}) ASSERT_EQ(net.send(amount).status, 0);
    t::ScratchDir dir;
    const auto shadow_home = dir / "nested" / "shadow";

    auto first = node_with(net, {"shadow", "--shadow-home", shadow_home.string(), "--max-blocks", "2"});
    ASSERT_EQ(first.status, 0) << first.err;
    const Json chain2 = stored_chain(net, 0);
    const std::string genesis = text_at(*chain2.get("genesis"), "hash");
    auto out = lines(first.out);
    ASSERT_EQ(out.size(), 2u) << first.out;
    EXPECT_EQ(out[0], "SHADOW genesis=" + genesis + " imported height=2");
    Json report = parse(out[1]);
    EXPECT_EQ(*report.get("blocks_verified"), Json(2));
    EXPECT_EQ(*report.get("height"), Json(2));
    EXPECT_EQ(text_at(report, "tip"), net.heads().front().second);
    EXPECT_EQ(text_at(report, "state_root"), kelvarin_core::core::state_root(*chain2.get("state")));
    // The replica is a chain directory of its own that replays from genesis.
    auto replica = kelvarin_core::store::load_chain_dir(shadow_home);
    ASSERT_TRUE(replica) << replica.error().message;
    EXPECT_TRUE(kelvarin_node::exec::verify_chain(*replica));
    EXPECT_TRUE(std::filesystem::exists(shadow_home / "chain.json"));

    ASSERT_EQ(net.send(5).status, 0);
    auto second = node_with(net, {"shadow", "--shadow-home", shadow_home.string(), "--max-blocks", "3"});
    ASSERT_EQ(second.status, 0) << second.err;
    out = lines(second.out);
    ASSERT_EQ(out.size(), 3u) << second.out;
    EXPECT_EQ(out[0], "SHADOW resume height=2 tip=" + text_at(report, "tip"));
    const Json chain3 = stored_chain(net, 0);
    const Json& block3 = chain3.get("blocks")->as_list()->back();
    EXPECT_EQ(out[1], "SHADOW OK height=3 state_root=" + text_at(block3, "state_root") +
                          " tip=" + text_at(block3, "hash"));
    EXPECT_EQ(*parse(out[2]).get("blocks_verified"), Json(1));

    for (int n = 0; n < net.nodes(); ++n) net.kill_node(n);
    // A replica that already holds enough blocks needs no validator.
    auto offline = node_with(net, {"shadow", "--shadow-home", shadow_home.string(), "--max-blocks", "3"});
    ASSERT_EQ(offline.status, 0) << offline.err;
    out = lines(offline.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(*parse(out[1]).get("blocks_verified"), Json(0));

    // An unparsable --max-blocks means no completion height: the run times out (code 3).
    const auto t0 = std::chrono::steady_clock::now();
    auto timed_out = node_with(net, {"shadow", "--shadow-home", shadow_home.string(), "--max-blocks", "many",
                                     "--timeout-secs", "1"});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(timed_out.status, 3);
    EXPECT_TRUE(timed_out.err.starts_with("shadow: shadow timed out at height 3 (last error: peer ")) << timed_out.err;
    EXPECT_NE(timed_out.err.find("unavailable"), std::string::npos) << timed_out.err;
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ShadowCommand, refuses_to_extend_a_replica_with_another_networks_blocks) {
    t::Devnet a(options("single-round"));
    t::Devnet b(options("single-round", true));
    ASSERT_TRUE(a.initialised() && b.initialised());
    ASSERT_TRUE(a.start_all()) << a.logs();
    ASSERT_TRUE(b.start_all()) << b.logs();
    ASSERT_EQ(a.send(1).status, 0);
    for (int amount : {1, 2}) ASSERT_EQ(b.send(amount).status, 0);
    t::ScratchDir dir;
    const auto shadow_home = (dir / "shadow").string();
    ASSERT_EQ(node_with(a, {"shadow", "--shadow-home", shadow_home, "--max-blocks", "1"}).status, 0);

    auto mixed = node_with(b, {"shadow", "--shadow-home", shadow_home, "--max-blocks", "2", "--timeout-secs", "10"});
    EXPECT_EQ(mixed.status, 2) << mixed.out;
    EXPECT_TRUE(mixed.err.starts_with("shadow: shadow re-execution failed: ")) << mixed.err;
    // Nothing of the other network entered the replica.
    auto replica = kelvarin_core::store::load_chain_dir(shadow_home);
    ASSERT_TRUE(replica) << replica.error().message;
    EXPECT_EQ(*replica, stored_chain(a, 0));
}

TEST(EcdsaLab, funds_sends_and_stakes_from_the_ecdsa_account_once) {
    t::DevnetOptions o = options("bft-lab");
    o.init_env = {{"ZAVELO_BENCH_TX_FORMAT", "slim-v2"}, {"ZAVELO_GENESIS_ECDSA_MODE", "ecdsa-secp256k1-v1"}};
    t::Devnet net(o);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();

    // A configured key that is no secp256k1 scalar stops the lab before anything is sent, and
    // the key text never appears in what the lab says.
    const std::string not_a_key = "ff" + std::string(62, 'f');
    for (const std::string& key : {not_a_key, std::string("zz-secret-zz")}) {
        auto bad = node_with(net, {"ecdsa-lab"}, {{"ZAVELO_ECDSA_LAB_KEY", key}});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err, "error: bad test key\n");
        EXPECT_EQ(bad.out.find(key), std::string::npos);
    }
    EXPECT_EQ(net.heads().front().first, 0);

    auto r = node_with(net, {"ecdsa-lab"}, {{"ZAVELO_ECDSA_LAB_KEY", std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err << net.logs();
    const Json report = parse(r.out);
    const Json state = *stored_chain(net, 0).get("state");
    Json expected = Json::object();
    expected.set("balance", Json(8847));
    expected.set("blocks", Json(2));
    expected.set("ecdsa_address", Json(kelvarin_node::ecdsa_lab::TEST_ADDRESS));
    expected.set("registered", Json(true));
    expected.set("stake", Json(1000));
    expected.set("state_digest", Json(kelvarin_core::json::digest(state)));
    EXPECT_EQ(report, expected) << r.out;
    EXPECT_EQ(r.out.find(kelvarin_node::ecdsa_lab::DEFAULT_TEST_KEY), std::string::npos);

    // The lab belongs to a chain on which nothing has happened yet.
    auto again = node_with(net, {"ecdsa-lab"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "error: ecdsa lab requires a new four-validator slim-v2 genesis with ecdsa_mode enabled\n");
    EXPECT_EQ(net.heads().front().first, 2);
}

TEST(Labs, addresses_follow_the_derivation_and_labs_refuse_devnets_they_were_not_made_for) {
    t::Devnet net(options("single-round"));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();

    auto ecdsa = node_with(net, {"ecdsa-lab"});
    EXPECT_EQ(ecdsa.status, 1);
    EXPECT_EQ(ecdsa.err, "error: ecdsa lab requires a new four-validator slim-v2 genesis with ecdsa_mode enabled\n");
    auto lab = node_with(net, {"tavro-resource-lab", "--fixture", "any"});
    EXPECT_EQ(lab.status, 1);
    EXPECT_EQ(lab.err, "error: resource lab requires a new four-validator isolated genesis\n");

    const std::string owner = text_at(parse(t::read_file(net.home() / "wallets" / "faucet.json")), "address");
    Json expected = Json::object();
    expected.set("owner", Json(owner));
    expected.set("receiver", Json(*kelvarin_core::tavro::derived_address(owner, 1)));
    expected.set("send", Json(*kelvarin_core::tavro::derived_address(owner, 2)));
    auto addresses = node_with(net, {"tavro-resource-addresses"});
    ASSERT_EQ(addresses.status, 0) << addresses.err;
    EXPECT_EQ(addresses.out, expected.canonical() + "\n");

    // Addresses need no validator; the lab needs the devnet to answer.
    for (int n = 0; n < net.nodes(); ++n) net.kill_node(n);
    EXPECT_EQ(node_with(net, {"tavro-resource-addresses"}).out, addresses.out);
    auto offline = node_with(net, {"tavro-resource-lab", "--fixture", "any"});
    EXPECT_EQ(offline.status, 1);
    EXPECT_TRUE(offline.err.starts_with("error: ")) << offline.err;
    EXPECT_EQ(offline.err.find("isolated genesis"), std::string::npos) << offline.err;
}

}  // namespace
