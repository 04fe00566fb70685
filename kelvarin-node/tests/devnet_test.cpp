// A 4-validator devnet served as real processes on loopback and driven by the node program's
// send, status, resume and sync commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kelvarin_core/store.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/devnet.hpp"
#include "support/liveness.hpp"

#include <sys/wait.h>

#include <chrono>
#include <thread>

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
namespace t = kelvarin_node::testing;
namespace coord = kelvarin_node::coordinator;

namespace {

Json parse(const std::string& text) {
    auto v = Json::parse(text);
    return v ? *v : Json();
}

// A quorum of the four validators.
constexpr size_t QUORUM = 3;

// Every node at this height with one head; a validator that was late for the last commit is
// waited for.
void expect_all_at(const t::Devnet& net, i128 height) {
    auto h = net.heads_at(height, t::Devnet::NODES);
    ASSERT_EQ(h.size(), size_t(t::Devnet::NODES));
    for (const auto& [height_seen, hash] : h) {
        EXPECT_EQ(height_seen, height) << hash;
        EXPECT_EQ(hash, h.front().second);
    }
}

// Every node's store, loaded by this process, replays to the same head.
void expect_stores_replay(const t::Devnet& net, i128 height) {
    std::set<std::string> tips;
    for (int n = 0; n < t::Devnet::NODES; ++n) {
        auto chain = kelvarin_core::store::load_chain_dir(net.home() / ("node" + std::to_string(n)));
        ASSERT_TRUE(chain) << chain.error().message;
        EXPECT_EQ(coord::chain_height(*chain), kelvarin_core::json::u128(height));
        auto verified = kelvarin_node::exec::verify_chain(*chain);
        EXPECT_TRUE(verified) << "node " << n << ": " << verified.error().message;
        tips.insert(coord::chain_tip(*chain));
    }
    // Which store holds what, against what each node serves from memory.
    std::string seen;
    for (int n = 0; n < t::Devnet::NODES; ++n) {
        auto chain = kelvarin_core::store::load_chain_dir(net.home() / ("node" + std::to_string(n)));
        seen += "node " + std::to_string(n) + " store " +
                (chain ? kelvarin_core::json::int_to_string(i128(coord::chain_height(*chain))) + " " +
                             coord::chain_tip(*chain)
                       : chain.error().message) +
                "\n";
    }
    for (const auto& [h, hash] : net.heads()) seen += "status " + kelvarin_core::json::int_to_string(h) + " " + hash + "\n";
    EXPECT_EQ(tips.size(), 1u) << seen;
}

// A send commits with a quorum and every one of the `up` validators that are running holds its
// block: those that answered the commit at once, and the others once their late answer is in.
void expect_send_commits(const t::Devnet& net, int amount, size_t up) {
    auto r = net.send(amount);
    ASSERT_EQ(r.status, 0) << r.err;
    Json report = parse(r.out);
    EXPECT_EQ(*report.get("quorum_committed"), Json(true)) << r.out;
    EXPECT_EQ(*report.get("pending_recovery"), Json(false)) << r.out;
    const size_t committed = report.get("nodes_committed")->as_list()->size();
    EXPECT_GE(committed, QUORUM) << r.out;
    EXPECT_LE(committed, up) << r.out;
    const i128 height = *report.get("height")->as_int();
    const std::string hash = *report.get("hash")->as_str();
    size_t holding = 0;
    for (const auto& head : net.heads_at(height, int(up))) holding += head == std::pair(height, hash) ? 1 : 0;
    EXPECT_EQ(holding, up) << r.out << "\n" << net.logs();
}

// A send that first finalises the block an earlier send left journalled at `recovered`, then
// its own at the next height.
void expect_send_recovers(const t::Devnet& net, int amount, i128 recovered) {
    auto r = net.send(amount);
    ASSERT_EQ(r.status, 0) << r.err << net.logs();
    Json report = parse(r.out);
    EXPECT_EQ(*report.get("quorum_committed"), Json(true)) << r.out;
    ASSERT_TRUE(report.get("recovered_height")) << r.out;
    EXPECT_EQ(*report.get("recovered_height"), Json(recovered)) << r.out;
    EXPECT_EQ(*report.get("height"), Json(recovered + 1)) << r.out;
}

}  // namespace

TEST(Devnet, twenty_sends_finalise_on_all_four_nodes_and_every_store_replays) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    for (int i = 1; i <= 20; ++i) {
        auto r = net.send(i);
        ASSERT_EQ(r.status, 0) << "send " << i << ": " << r.err;
        Json report = parse(r.out);
        EXPECT_EQ(*report.get("height"), Json(i));
        // A validator late for the votes is left out of the certificate, not refused.
        EXPECT_GE(*report.get("vote_count")->as_int(), i128(QUORUM)) << r.out;
        EXPECT_EQ(*report.get("errors"), Json::list());
        EXPECT_GE(report.get("nodes_committed")->as_list()->size(), QUORUM) << r.out;
        EXPECT_EQ(*report.get("quorum_committed"), Json(true));
    }
    expect_all_at(net, 20);
    expect_stores_replay(net, 20);
    // The recipient holds the sum of the twenty transfers.
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node2");
    ASSERT_TRUE(chain);
    EXPECT_EQ(*chain->get("state")->get("balances")->get(t::TEST_RECIPIENT), Json(210));
}

TEST(Devnet, mutual_tls_devnet_finalises_sends_on_all_nodes) {
    t::Devnet net(/*secure=*/true);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    for (int i = 1; i <= 5; ++i) expect_send_commits(net, i, 4);
    expect_all_at(net, 5);
    expect_stores_replay(net, 5);
}

TEST(Devnet, send_commits_with_three_of_four_and_refuses_with_two) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    expect_send_commits(net, 1, 4);

    // The first node is the one down: the chain is taken from the best verified peer chain.
    net.kill_node(0);
    auto r = net.send(2);
    ASSERT_EQ(r.status, 0) << r.err;
    Json report = parse(r.out);
    EXPECT_EQ(*report.get("quorum_committed"), Json(true));
    EXPECT_EQ(*report.get("vote_count"), Json(3));
    ASSERT_EQ(report.get("errors")->as_list()->size(), 1u);
    const std::string p0 = std::to_string(net.port(0));
    EXPECT_TRUE(report.get("errors")->as_list()->front().as_str()->starts_with("node " + p0 + ": peer " + p0 +
                                                                               " unavailable: "))
        << r.out;

    // status lists the unreachable validator and still succeeds.
    auto status = net.command({"status"});
    EXPECT_EQ(status.status, 0);
    Json entries = parse(status.out);
    ASSERT_TRUE(entries.is_list());
    EXPECT_TRUE(entries.as_list()->front().key_set_eq({"error", "port"})) << status.out;
    EXPECT_EQ(*entries.as_list()->front().get("port"), Json(i128(net.port(0))));

    net.kill_node(1);
    auto refused = net.send(3);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("error: only 2/3 validator votes; node ")) << refused.err;
    EXPECT_TRUE(refused.out.empty());
    EXPECT_FALSE(std::filesystem::exists(net.home() / "pending.json"));
    auto h = net.heads();
    EXPECT_EQ(h[2].first, 2);
    EXPECT_EQ(h[3].first, 2);
}

TEST(Devnet, journalled_block_without_commit_blocks_send_until_resume_completes_it) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());

    auto none = net.command({"resume"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "error: no pending block to resume\n");

    // A journal left by another network is refused and kept; nothing is posted.
    const auto pending = net.home() / "pending.json";
    ASSERT_TRUE(kelvarin_core::store::save_json_atomic(
        pending, *kelvarin_node::sjson::parse_strict(R"({"block":{"height":1},"genesis_hash":"00"})",
                                                     kelvarin_node::sjson::NETWORK_LIMITS),
        true));
    auto foreign = net.command({"resume"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "error: pending genesis mismatch\n");
    EXPECT_TRUE(std::filesystem::exists(pending));
    expect_all_at(net, 0);
    std::filesystem::remove(pending);

    // The coordinator stops right after its journal write, as a crash before any /commit would.
    {
        auto c = coord::Coordinator::open(net.home());
        ASSERT_TRUE(c) << c.error().message;
        auto tx = kelvarin_core::core::create_signed_tx(c->faucet, t::TEST_RECIPIENT, 9, 1, "transfer", Json::object());
        ASSERT_TRUE(tx) << tx.error().message;
        auto block = c->certify({*tx});
        ASSERT_TRUE(block) << block.error().message;
        ASSERT_TRUE(c->journal(*block));
    }
    EXPECT_EQ(t::file_mode(net.home() / "pending.json"), 0600u);
    expect_all_at(net, 0);

    auto blocked = net.send(1);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.err, "error: pending commit exists; use 'resume' before next send\n");

    auto resumed = net.command({"resume"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    Json report = parse(resumed.out);
    EXPECT_EQ(*report.get("height"), Json(1));
    EXPECT_EQ(*report.get("quorum_committed"), Json(true));
    EXPECT_EQ(*report.get("pending_recovery"), Json(false));
    EXPECT_FALSE(std::filesystem::exists(net.home() / "pending.json"));
    expect_all_at(net, 1);

    // The next send builds on the resumed block; its nonce follows the journalled transfer.
    expect_send_commits(net, 2, 4);
    expect_all_at(net, 2);
}

// The coordinator certifies its own execution of each block and, once a quorum holds the block,
// extends its history with it without executing it again: its head and state are exactly what
// every validator stored, and the next block is proposed on that history.
TEST(Devnet, the_coordinator_history_takes_its_own_blocks_as_the_validators_store_them) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    auto c = coord::Coordinator::open(net.home());
    ASSERT_TRUE(c) << c.error().message;
    for (int nonce = 1; nonce <= 2; ++nonce) {
        auto tx = kelvarin_core::core::create_signed_tx(c->faucet, t::TEST_RECIPIENT, 10 * nonce, nonce, "transfer",
                                                        Json::object());
        ASSERT_TRUE(tx) << tx.error().message;
        auto report = c->finalize({*tx});
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(*report->get("quorum_committed"), Json(true)) << report->canonical();
        ASSERT_TRUE(c->history.chain);
        EXPECT_EQ(coord::chain_height(*c->history.chain), kelvarin_core::json::u128(nonce));
    }
    EXPECT_EQ(c->history.appended_blocks, 2u);
    for (int n = 0; n < t::Devnet::NODES; ++n) {
        auto stored = kelvarin_core::store::load_chain_dir(net.home() / ("node" + std::to_string(n)));
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_EQ(coord::chain_tip(*stored), coord::chain_tip(*c->history.chain)) << n;
        EXPECT_EQ(*stored->get("state"), *c->history.chain->get("state")) << n;
    }
}

TEST(Devnet, commit_short_of_quorum_keeps_the_journal_for_resume) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    {
        auto c = coord::Coordinator::open(net.home());
        ASSERT_TRUE(c);
        auto tx = kelvarin_core::core::create_signed_tx(c->faucet, t::TEST_RECIPIENT, 4, 1, "transfer", Json::object());
        ASSERT_TRUE(tx);
        auto block = c->certify({*tx});
        ASSERT_TRUE(block) << block.error().message;
        ASSERT_TRUE(c->journal(*block));
    }
    // Two validators go down after voting: the commit reaches only two.
    net.kill_node(2);
    net.kill_node(3);
    auto partial = net.command({"resume"});
    ASSERT_EQ(partial.status, 0) << partial.err;
    Json report = parse(partial.out);
    EXPECT_EQ(*report.get("quorum_committed"), Json(false));
    EXPECT_EQ(*report.get("pending_recovery"), Json(true));
    EXPECT_EQ(report.get("errors")->as_list()->size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(net.home() / "pending.json"));

    ASSERT_TRUE(net.start(2));
    ASSERT_TRUE(net.start(3));
    auto done = net.command({"resume"});
    ASSERT_EQ(done.status, 0) << done.err;
    Json final_report = parse(done.out);
    EXPECT_EQ(*final_report.get("quorum_committed"), Json(true));
    EXPECT_GE(final_report.get("nodes_committed")->as_list()->size(), QUORUM) << done.out;
    EXPECT_FALSE(std::filesystem::exists(net.home() / "pending.json"));
    expect_all_at(net, 1);
}

TEST(Devnet, restarted_node_that_missed_blocks_catches_up_with_sync) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    expect_send_commits(net, 1, 4);
    net.kill_node(3);
    expect_send_commits(net, 2, 3);
    expect_send_commits(net, 3, 3);
    ASSERT_TRUE(net.start(3));
    auto h = net.heads();
    EXPECT_EQ(h[3].first, 1);
    // A validator is never moved back to a shorter chain.
    auto backwards = net.command({"sync", "--from-port", std::to_string(net.port(3)), "--to-port",
                                  std::to_string(net.port(0))});
    EXPECT_EQ(backwards.status, 1);
    EXPECT_EQ(backwards.err, "error: rollback forbidden\n");

    auto synced = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port",
                               std::to_string(net.port(3))});
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(*parse(synced.out).get("height"), Json(3));
    expect_all_at(net, 3);
    expect_send_commits(net, 4, 4);
    expect_stores_replay(net, 4);

    // A validator of another network is refused before anything is posted to it.
    t::Devnet other(/*secure=*/false, /*second=*/true);
    ASSERT_TRUE(other.initialised()) << other.init_error();
    ASSERT_TRUE(other.start(0));
    auto foreign = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port",
                                std::to_string(other.port(0))});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "error: different trusted genesis\n");
    EXPECT_EQ(other.heads()[0].first, 0);
}

// A validator that missed blocks (down while they were committed) is brought to the head by the
// next send, in either consensus mode, without anyone running `sync`.
TEST(Devnet, the_next_send_brings_a_validator_that_missed_blocks_to_the_head) {
    for (const char* mode : {"single-round", "bft-lab"}) {
        SCOPED_TRACE(mode);
        t::DevnetOptions options;
        options.consensus = mode;
        t::Devnet net(options);
        ASSERT_TRUE(net.initialised()) << net.init_error();
        ASSERT_TRUE(net.start_all()) << net.logs();
        ASSERT_EQ(net.send(1).status, 0);
        net.kill_node(3);
        for (int amount : {2, 3}) {
            auto r = net.send(amount);
            ASSERT_EQ(r.status, 0) << r.err << net.logs();
        }
        ASSERT_TRUE(net.start(3)) << net.logs();
        ASSERT_EQ(net.heads()[3].first, 1);

        auto r = net.send(4);
        ASSERT_EQ(r.status, 0) << r.err << net.logs();
        Json report = parse(r.out);
        EXPECT_EQ(*report.get("quorum_committed"), Json(true)) << r.out;
        EXPECT_EQ(*report.get("height"), Json(4)) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
        expect_all_at(net, 4);
        expect_stores_replay(net, 4);
    }
}

TEST(Devnet, send_resumes_from_the_stored_head_and_drops_one_that_no_validator_extends) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    expect_send_commits(net, 1, 4);
    expect_send_commits(net, 2, 4);
    const auto stored_path = net.home() / std::string(coord::HISTORY_FILE);
    ASSERT_TRUE(std::filesystem::exists(stored_path));
    EXPECT_EQ(t::file_mode(stored_path), 0600u);
    Json stored = parse(t::read_file(stored_path));
    const List& stubs = *stored.get("chain")->get("blocks")->as_list();
    ASSERT_FALSE(stubs.empty());
    // Below the tip only what the head needs is kept, none of the transactions.
    EXPECT_TRUE(stubs.front().key_set_eq({"hash", "height", "state_root"})) << stubs.front().canonical();

    // A stored head past every validator (as after the devnet was started afresh) is dropped and
    // the chain verified from its genesis again.
    List longer = stubs;
    for (int i = 0; i < 5; ++i) {
        Json extra = longer.back();
        extra.set("height", Json(i128(longer.size() + 1)));
        extra.set("hash", Json(std::string(64, 'a' + char(i))));
        longer.push_back(extra);
    }
    stored.get_mut("chain")->set("blocks", Json(std::move(longer)));
    t::write_file(stored_path, stored.canonical());
    expect_send_commits(net, 3, 4);
    expect_all_at(net, 3);
    expect_send_commits(net, 4, 4);
    expect_stores_replay(net, 4);
}

TEST(Devnet, send_includes_each_pending_transaction_once_and_counts_its_nonces) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    expect_send_commits(net, 1, 4);  // the faucet's chain nonce is now 1

    auto faucet = *kelvarin_node::sjson::load_file(net.home() / "wallets" / "faucet.json");
    kelvarin_node::http::Client client;
    for (int nonce : {2, 3}) {
        auto tx = kelvarin_core::core::create_signed_tx(faucet, t::TEST_RECIPIENT, 10, nonce, "transfer",
                                                        Json::object());
        ASSERT_TRUE(tx);
        // The same transaction pooled on two validators.
        for (int node : {0, 1}) ASSERT_TRUE(client.request("127.0.0.1", net.port(node), "/submit", tx->canonical()));
    }
    auto r = net.send(5, {"--include-pending"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_all_at(net, 2);
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node0");
    ASSERT_TRUE(chain);
    const auto& txs = *chain->get("blocks")->as_list()->back().get("transactions")->as_list();
    ASSERT_EQ(txs.size(), 3u);
    EXPECT_EQ(*txs[2].get("nonce"), Json(4));  // 1 on chain + 2 pending + 1
    EXPECT_EQ(*txs[2].get("amount"), Json(5));
}

TEST(Devnet, commands_refuse_missing_options_before_contacting_any_node) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"send", "--amount", "5"}, "error: --to is required\n"},
        {{"send", "--to", "x", "--amount", "five"}, "error: --amount is required\n"},
        {{"send", "--to", "x", "--amount", "5", "--from-wallet", "nobody"}, ""},
        {{"sync", "--to-port", "1"}, "error: --from-port is required\n"},
        {{"sync", "--from-port", "70000", "--to-port", "1"}, "error: --from-port is required\n"},
        {{"sync", "--from-port", "1"}, "error: --to-port is required\n"},
    };
    for (const auto& c : cases) {
        auto r = net.command(c.words);
        EXPECT_EQ(r.status, 1) << c.words[0];
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_TRUE(r.out.empty());
    }
    // A wallet name that is no path is looked up under the home's wallets/.
    auto missing = net.command({"send", "--to", "x", "--amount", "5", "--from-wallet", "nobody"});
    EXPECT_NE(missing.err.find("nobody.json"), std::string::npos) << missing.err;
}

// A send killed at any moment (before its votes, between votes and journal, during the commit)
// leaves either nothing, a journalled proposal that the next send finalises first, or a pending
// commit that `resume` completes; never a devnet that no command moves.
TEST(Devnet, sends_killed_at_random_moments_never_leave_a_devnet_that_the_next_send_cannot_move) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    const auto outcome = t::kill_sends_at_random(net, 6, 19);
    for (const auto& f : outcome.failures) ADD_FAILURE() << f;
    // The last send returned at its quorum: the head is the highest any validator reports.
    i128 top = -1;
    for (const auto& h : net.heads()) top = std::max(top, h.first);
    auto heads = net.heads_at(top, t::Devnet::NODES);
    ASSERT_EQ(heads.size(), 4u);
    for (const auto& h : heads) EXPECT_EQ(h, heads.front());
    EXPECT_GE(heads.front().first, 7);
    expect_stores_replay(net, heads.front().first);
}

// Two validators down while a send collects votes: the two that voted are bound to its block.
// Once the others are back, the next send finalises that block and then its own transfer; while
// they are down, `resume` says what stops it.
TEST(Devnet, a_block_half_voted_while_two_validators_were_down_is_finalised_by_the_next_send) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    net.kill_node(2);
    net.kill_node(3);
    auto refused = net.send(5);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("error: only 2/3 validator votes; ")) << refused.err;
    ASSERT_TRUE(std::filesystem::exists(net.home() / "proposal.json"));
    const Json status = net.status();
    const Json* bound = status.as_list()->at(0).get("uncommitted_vote");
    ASSERT_TRUE(bound) << status.canonical();
    EXPECT_EQ(*bound->get("height"), Json(1));

    auto stuck = net.command({"resume"});
    EXPECT_EQ(stuck.status, 1);
    EXPECT_TRUE(stuck.err.starts_with("error: journalled block at height 1 not finalised: only 2/3 validator votes"))
        << stuck.err;
    EXPECT_NE(stuck.err.find("start the validators that are down, then run 'resume'"), std::string::npos) << stuck.err;

    ASSERT_TRUE(net.start(2));
    ASSERT_TRUE(net.start(3));
    expect_send_recovers(net, 7, 1);
    expect_all_at(net, 2);
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node3");
    ASSERT_TRUE(chain);
    const auto& blocks = *chain->get("blocks")->as_list();
    EXPECT_EQ(*blocks[0].get("hash"), *bound->get("hash"));
    EXPECT_EQ(*blocks[0].get("transactions")->as_list()->back().get("amount"), Json(5));
    EXPECT_EQ(*blocks[1].get("transactions")->as_list()->back().get("amount"), Json(7));
    EXPECT_FALSE(std::filesystem::exists(net.home() / "proposal.json"));
    EXPECT_FALSE(net.status().as_list()->at(0).get("uncommitted_vote"));
}

// The same with the two validators hung (SIGSTOP) rather than crashed: the send fails once the
// network timeouts run out; continued, they work off what was queued for them (the stale vote
// request included) and the next send finalises the journalled block and then its own.
TEST(Devnet, a_send_that_met_two_hung_validators_is_completed_by_the_next_send_once_they_continue) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    expect_send_commits(net, 1, 4);
    net.pause_node(2);
    net.pause_node(3);
    auto refused = net.send(5);
    net.resume_node(2);
    net.resume_node(3);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("error: only 2/3 validator votes; ")) << refused.err;

    expect_send_recovers(net, 7, 2);
    expect_all_at(net, 3);
    expect_stores_replay(net, 3);
}

// A validator that hangs (SIGSTOP) instead of crashing: sends go on without waiting for it
// beyond a short grace; the network timeouts it would cost are seconds per request.
TEST(Devnet, sends_finalise_without_waiting_out_a_hung_validator) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    expect_send_commits(net, 1, 4);
    net.pause_node(1);
    for (int i = 2; i <= 4; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = net.send(i);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(*parse(r.out).get("quorum_committed"), Json(true)) << r.out;
        EXPECT_LT(took, std::chrono::seconds(4)) << "send " << i;
    }
    net.resume_node(1);
    auto h = net.heads_at(4, QUORUM);
    EXPECT_EQ(h[0].first, 4);
    EXPECT_EQ(h[2], h[0]);
}

// A validator that misses the grace of a send only because it is slow still receives the block:
// its commit waits behind its open vote request (over mutual TLS, behind its handshake), and the
// send does not exit and drop it at once.
TEST(Devnet, a_validator_that_answers_just_after_the_grace_still_receives_the_block) {
    t::Devnet net(/*secure=*/true);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all());
    net.pause_node(3);
    const pid_t send = net.spawn(net.send_words(3));
    // Continued as soon as the others hold the block, well after its grace ran out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto tip = kelvarin_core::store::load_tip_dir(net.home() / "node0");
        if (tip && tip->height == 1) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "node 0 never committed";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    net.resume_node(3);
    int status = -1;
    ASSERT_EQ(::waitpid(send, &status, 0), send);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_all_at(net, 1);
    expect_send_commits(net, 4, 4);
}

// A proposal journal this network cannot use stops send and resume with what to do, before any
// validator is asked; a journalled block the validators have committed since is dropped.
TEST(Devnet, proposal_journals_that_cannot_be_used_are_named_and_settled_ones_dropped) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    const auto journal = net.home() / "proposal.json";
    const struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"{not json", "error: journalled proposal unreadable (remove proposal.json to go on): "},
        {R"({"consensus":"single-round","genesis_hash":"00","proposal":{"height":1}})",
         "error: journalled proposal belongs to another network; remove proposal.json\n"},
        {R"({"genesis_hash":"00"})", "error: journalled proposal unreadable (remove proposal.json to go on): "},
    };
    for (const auto& c : cases) {
        t::write_file(journal, c.text);
        for (const auto& words : {net.send_words(1), std::vector<std::string>{"resume"}}) {
            auto r = net.command(words);
            EXPECT_EQ(r.status, 1) << c.text;
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        }
        EXPECT_TRUE(std::filesystem::exists(journal));
    }

    // The journal of a block that is on the chain by now is left behind by a finished send.
    std::filesystem::remove(journal);
    ASSERT_TRUE(net.start_all());
    expect_send_commits(net, 1, 4);
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node0");
    ASSERT_TRUE(chain);
    auto network = *kelvarin_node::sjson::load_file(net.home() / "network.json");
    Json old(kelvarin_core::json::Object{{"consensus", Json("single-round")},
                                         {"genesis_hash", *network.get("genesis_hash")},
                                         {"proposal", chain->get("blocks")->as_list()->front()}});
    t::write_file(journal, old.canonical());
    auto r = net.send(2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(parse(r.out).get("recovered_height")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(journal));
    expect_all_at(net, 2);
}
