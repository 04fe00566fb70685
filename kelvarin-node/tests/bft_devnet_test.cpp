// BFT devnets made by `init --consensus bft-lab`, served as real processes on loopback and
// finalised by `send`: certificates, leader failure and round change, catch-up, lost quorum,
// and a seven-validator committee.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/devnet.hpp"
#include "support/holding_relay.hpp"
#include "support/liveness.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
namespace t = kelvarin_node::testing;
namespace coord = kelvarin_node::coordinator;

namespace {

t::DevnetOptions bft(int nodes = 4, bool secure = false) {
    t::DevnetOptions o;
    o.consensus = "bft-lab";
    o.nodes = nodes;
    o.secure = secure;
    return o;
}

Json parse(const std::string& text) {
    auto v = Json::parse(text);
    return v ? *v : Json();
}

int leader_of(i128 height, i128 round, int n) { return int((height + round - 1) % n); }

// The commit report of a successful send.
Json send_ok(const t::Devnet& net, int amount) {
    auto r = net.send(amount);
    EXPECT_EQ(r.status, 0) << r.err;
    Json report = parse(r.out);
    EXPECT_TRUE(report.is_object()) << r.out;
    if (!report.is_object()) return Json::object();
    EXPECT_EQ(*report.get("quorum_committed"), Json(true)) << r.out;
    EXPECT_EQ(*report.get("pending_recovery"), Json(false)) << r.out;
    EXPECT_EQ(*report.get("consensus"), Json("two-phase BFT lab")) << r.out;
    return report;
}

// Every node at this height with one head; a validator that was late for the last commit is
// waited for.
void expect_all_at(const t::Devnet& net, i128 height) {
    auto h = net.heads_at(height, net.nodes());
    ASSERT_EQ(h.size(), size_t(net.nodes()));
    for (const auto& [seen, hash] : h) {
        EXPECT_EQ(seen, height) << hash;
        EXPECT_EQ(hash, h.front().second);
    }
}

// Node n's chain as its store holds it, after a replay of every block and certificate.
Json stored_chain(const t::Devnet& net, int n) {
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / ("node" + std::to_string(n)));
    EXPECT_TRUE(chain) << chain.error().message;
    if (!chain) return Json();
    auto verified = kelvarin_node::exec::verify_chain(*chain);
    EXPECT_TRUE(verified) << "node " << n << ": " << verified.error().message;
    return *chain;
}

Json bft_journal(const t::Devnet& net, int n) {
    auto j = kelvarin_node::node::read_bft_journal(net.home() / ("node" + std::to_string(n)));
    return j ? *j : Json::object();
}

// The hash node n is locked on at height h, or "".
std::string locked_at(const t::Devnet& net, int n, int h) {
    const Json j = bft_journal(net, n);
    const Json* locked = j.get("locked");
    const Json* hash = locked ? locked->get(std::to_string(h)) : nullptr;
    return hash && hash->is_str() ? *hash->as_str() : "";
}

template <class F>
bool eventually(F&& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

const Json& certificate_at(const Json& chain, size_t height) {
    return *chain.get("blocks")->as_list()->at(height - 1).get("certificate");
}

}  // namespace

// With every validator up each block commits in its first round; on a busy machine a leader late
// for its window moves a height to the next round, which the certificate then names.
TEST(BftDevnet, ten_sends_commit_in_their_first_round_with_bft_certificates_on_all_four_nodes) {
    t::Devnet net(bft());
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    std::vector<Json> rounds{Json(0)};  // by height
    for (int i = 1; i <= 10; ++i) {
        Json report = send_ok(net, i);
        rounds.push_back(*report.get("bft_round"));
        ASSERT_TRUE(rounds.back().is_int()) << report.canonical();
        EXPECT_EQ(*report.get("round_attempts"), Json(*rounds.back().as_int() + 1)) << report.canonical();
        EXPECT_EQ(*report.get("height"), Json(i));
        // A validator late for the commit is left out of it, not refused: the commit needs a
        // quorum, and the late one reaches the head afterwards.
        EXPECT_GE(report.get("nodes_committed")->as_list()->size(), 3u) << report.canonical();
        EXPECT_EQ(*report.get("vote_count"), Json(4));  // the four keys of the certificate object
    }
    // A first round that never holds would move every height on.
    EXPECT_NE(std::count(rounds.begin() + 1, rounds.end(), Json(0)), 0);
    expect_all_at(net, 10);
    std::set<std::string> tips;
    for (int n = 0; n < net.nodes(); ++n) {
        Json chain = stored_chain(net, n);
        ASSERT_EQ(coord::chain_height(chain), 10u);
        for (size_t h = 1; h <= 10; ++h) {
            const Json& cert = certificate_at(chain, h);
            EXPECT_EQ(*cert.get("mode"), Json("bft-v1"));
            EXPECT_EQ(*cert.get("round"), rounds[h]) << "height " << h;
            EXPECT_GE(cert.get("precommits")->as_list()->size(), 3u);
        }
        EXPECT_EQ(*chain.get("state")->get("balances")->get(t::TEST_RECIPIENT), Json(55));
        tips.insert(coord::chain_tip(chain));
        // Committed heights leave no lock behind.
        auto journal = kelvarin_node::node::read_bft_journal(net.home() / ("node" + std::to_string(n)));
        ASSERT_TRUE(journal);
        EXPECT_EQ(*journal->get("locked"), Json::object());
    }
    EXPECT_EQ(tips.size(), 1u);
}

TEST(BftDevnet, mutual_tls_bft_devnet_finalises_sends) {
    t::Devnet net(bft(4, /*secure=*/true));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(*send_ok(net, i).get("bft_round"), Json(0));
    expect_all_at(net, 3);
}

TEST(BftDevnet, block_commits_in_round_one_when_its_leader_is_down_and_the_leader_catches_up_after) {
    t::Devnet net(bft());
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    send_ok(net, 1);
    send_ok(net, 2);

    const int down = leader_of(3, 0, 4);
    net.kill_node(down);
    Json report = send_ok(net, 3);
    EXPECT_EQ(*report.get("bft_round"), Json(1));
    EXPECT_EQ(*report.get("round_attempts"), Json(2));
    EXPECT_EQ(report.get("nodes_committed")->as_list()->size(), 3u);

    const int round1_leader = leader_of(3, 1, 4);
    Json chain = stored_chain(net, round1_leader);
    ASSERT_EQ(coord::chain_height(chain), 3u);
    EXPECT_EQ(*certificate_at(chain, 3).get("round"), Json(1));
    // The round-1 leader was asked with a quorum of round-0 timeout votes.
    auto journal = kelvarin_node::node::read_bft_journal(net.home() / ("node" + std::to_string(round1_leader)));
    ASSERT_TRUE(journal);
    const Json* proposal = journal->get("proposals") ? journal->get("proposals")->get("3:1") : nullptr;
    ASSERT_TRUE(proposal) << journal->canonical();
    const Json& timeouts = *proposal->get("envelope")->get("timeouts");
    auto network = *kelvarin_node::sjson::load_file(net.home() / "network.json");
    EXPECT_TRUE(kelvarin_core::bft::certificate(timeouts, *chain.get("genesis")->get("validator_set")->as_list(),
                                                *network.get("genesis_hash")->as_str(), 3, 0, "timeout",
                                                std::string(64, '0'), nullptr));

    // The restarted leader is brought up to date and takes part again.
    ASSERT_TRUE(net.start(down));
    EXPECT_EQ(net.heads()[size_t(down)].first, 2);
    auto synced = net.command({"sync", "--from-port", std::to_string(net.port(round1_leader)), "--to-port",
                               std::to_string(net.port(down))});
    ASSERT_EQ(synced.status, 0) << synced.err;
    expect_all_at(net, 3);
    Json next = send_ok(net, 4);
    EXPECT_EQ(next.get("nodes_committed")->as_list()->size(), 4u);
    expect_all_at(net, 4);
    stored_chain(net, down);
}

TEST(BftDevnet, send_fails_after_every_round_when_three_of_four_are_down_and_commits_nothing) {
    t::Devnet net(bft());
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    for (int n = 1; n < 4; ++n) net.kill_node(n);
    auto r = net.send(1);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err, "error: round 4: timeout certificate unavailable: timeout quorum not reached for round 3: no votes\n");
    EXPECT_FALSE(std::filesystem::exists(net.home() / "pending.json"));
    EXPECT_EQ(net.heads()[0].first, 0);
    for (int n = 1; n < 4; ++n) ASSERT_TRUE(net.start(n));
    expect_all_at(net, 0);
}

TEST(BftDevnet, seven_validators_commit_with_five_of_seven) {
    t::Devnet net(bft(7));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    send_ok(net, 1);
    net.kill_node(5);
    net.kill_node(6);
    Json report = send_ok(net, 2);
    EXPECT_EQ(*report.get("bft_round"), Json(0));
    EXPECT_EQ(report.get("nodes_committed")->as_list()->size(), 5u);
    Json chain = stored_chain(net, 0);
    ASSERT_EQ(coord::chain_height(chain), 2u);
    EXPECT_EQ(certificate_at(chain, 2).get("precommits")->as_list()->size(), 5u);

    // With three of seven down no round reaches its quorum.
    net.kill_node(4);
    auto r = net.send(3);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: round 7: ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(net.home() / "pending.json"));
}

TEST(BftDevnet, bft_finalisation_refuses_a_single_round_network_and_a_pending_journal_before_any_request) {
    coord::PhaseTimings timings;
    const List batch{Json::object()};
    t::Devnet single(t::DevnetOptions{});
    ASSERT_TRUE(single.initialised()) << single.init_error();
    auto c = coord::Coordinator::open(single.home());
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->finalize_bft(batch, timings, std::nullopt, std::nullopt).error().message,
              "this devnet is not in BFT-lab mode");
    EXPECT_EQ(c->finalize_bft_pipelined(batch, timings, nullptr).error().message, "this devnet is not in BFT-lab mode");

    t::Devnet lab(bft(4, false));
    ASSERT_TRUE(lab.initialised()) << lab.init_error();
    t::write_file(lab.home() / "pending.json", "{}");
    auto b = coord::Coordinator::open(lab.home());
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->finalize_bft(batch, timings, std::nullopt, std::nullopt).error().message,
              "port count mismatch or pending commit; resume first");
    EXPECT_EQ(b->finalize_bft_pipelined(batch, timings, nullptr).error().message,
              "port count mismatch or pending commit; resume first");
    EXPECT_TRUE(timings.empty());
}

TEST(BftDevnet, pipelined_finalisation_prepares_the_next_batch_and_builds_afresh_for_another) {
    t::Devnet net(bft());
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    auto c = coord::Coordinator::open(net.home());
    ASSERT_TRUE(c) << c.error().message;
    auto batch = [&](int amount, int nonce) {
        auto tx = kelvarin_core::core::create_signed_tx(c->faucet, t::TEST_RECIPIENT, amount, nonce, "transfer",
                                                        Json::object());
        EXPECT_TRUE(tx);
        return List{tx.value_or(Json())};
    };
    const std::vector<List> batches{batch(1, 1), batch(2, 2), batch(3, 3)};
    size_t done = 0;
    const coord::NextBatchSource next = [&]() -> std::optional<List> {
        return done + 1 < batches.size() ? std::optional<List>(batches[done + 1]) : std::nullopt;
    };
    coord::PhaseTimings timings;
    for (; done < 2; ++done) {
        auto report = c->finalize_bft_pipelined(batches[done], timings, &next);
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(*report->get("round_attempts"), Json(1));
        // The next batch's proposal was prepared on the chain just committed.
        ASSERT_TRUE(c->pipeline);
        EXPECT_EQ(c->pipeline->batch, batches[done + 1]);
        EXPECT_EQ(c->pipeline->chain, coord::head_of(*c->history.chain));
        EXPECT_EQ(*c->pipeline->proposal.get("height"), Json(i128(done + 2)));
    }
    EXPECT_EQ(timings.size(), 6u);
    // The blocks were committed on the coordinator's own execution: its state is the validators'.
    EXPECT_EQ(*c->history.chain->get("state"), *stored_chain(net, 1).get("state"));
    EXPECT_EQ(coord::chain_tip(*c->history.chain), coord::chain_tip(stored_chain(net, 1)));
    // A batch other than the prepared one is proposed afresh and still commits.
    auto other = c->finalize_bft_pipelined(batch(7, 3), timings, nullptr);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(*other->get("height"), Json(3));
    EXPECT_FALSE(c->pipeline);
    expect_all_at(net, 3);
    EXPECT_EQ(*stored_chain(net, 1).get("state")->get("balances")->get(t::TEST_RECIPIENT), Json(10));
}

// The coordinator dies after its first precommits reached two validators: those two are locked
// on block A, the other two only prevoted it. The next send must propose A again (the locked
// pair accepts nothing else) and then commit its own transfer on top.
TEST(BftDevnet, a_send_killed_after_the_first_precommits_leaves_a_lock_that_the_next_send_finalises_first) {
    t::Devnet net(bft());
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    // Nodes 2 and 3 are reached through relays that keep precommit requests from them.
    const auto network_file = net.home() / "network.json";
    const std::string original = t::read_file(network_file);
    Json relayed = parse(original);
    relayed.set("peer_hosts", Json(List{Json("127.0.0.1"), Json("127.0.0.1"), Json("127.0.0.2"), Json("127.0.0.2")}));
    t::write_file(network_file, relayed.canonical());
    {
        t::HoldingRelay relay2("127.0.0.2", net.port(2), "127.0.0.1", "POST /bft/precommit");
        t::HoldingRelay relay3("127.0.0.2", net.port(3), "127.0.0.1", "POST /bft/precommit");
        ASSERT_TRUE(relay2.listening() && relay3.listening());
        const pid_t send = net.spawn(net.send_words(1));
        ASSERT_GT(send, 0);
        const bool locked = eventually([&] { return !locked_at(net, 0, 1).empty() && !locked_at(net, 1, 1).empty(); });
        ::kill(send, SIGKILL);
        ::waitpid(send, nullptr, 0);
        ASSERT_TRUE(locked) << net.logs();
        EXPECT_GE(relay2.held() + relay3.held(), 1);
    }
    t::write_file(network_file, original);
    const std::string a = locked_at(net, 0, 1);
    EXPECT_EQ(locked_at(net, 1, 1), a);
    EXPECT_EQ(locked_at(net, 2, 1), "");
    EXPECT_EQ(locked_at(net, 3, 1), "");
    expect_all_at(net, 0);

    // The locked pair restarts from its journals, still bound to A, and says so in its status.
    net.kill_node(0);
    net.kill_node(1);
    ASSERT_TRUE(net.start(0) && net.start(1)) << net.logs();
    const Json status = net.status();
    for (int n = 0; n < 4; ++n) {
        const Json* bound = status.as_list()->at(size_t(n)).get("uncommitted_vote");
        if (n < 2) {
            ASSERT_TRUE(bound) << status.canonical();
            EXPECT_EQ(*bound->get("hash"), Json(a));
            EXPECT_EQ(*bound->get("height"), Json(1));
        } else {
            EXPECT_FALSE(bound) << status.canonical();
        }
    }

    Json report = send_ok(net, 4);
    ASSERT_TRUE(report.get("recovered_height")) << report.canonical();
    EXPECT_EQ(*report.get("recovered_height"), Json(1));
    EXPECT_EQ(*report.get("height"), Json(2));
    const Json* attempts = report.get("round_attempts");
    ASSERT_TRUE(attempts && attempts->is_int()) << report.canonical();
    EXPECT_LE(*attempts->as_int(), 5);
    expect_all_at(net, 2);
    const Json chain = stored_chain(net, 2);
    ASSERT_EQ(coord::chain_height(chain), 2u);
    const Json& first = chain.get("blocks")->as_list()->at(0);
    EXPECT_EQ(*first.get("hash"), Json(a));
    EXPECT_EQ(*first.get("transactions")->as_list()->back().get("amount"), Json(1));
    EXPECT_EQ(*chain.get("blocks")->as_list()->at(1).get("transactions")->as_list()->back().get("amount"), Json(4));
    EXPECT_FALSE(std::filesystem::exists(net.home() / "proposal.json"));
    for (int n = 0; n < 4; ++n) EXPECT_EQ(locked_at(net, n, 1), "");
}

// A BFT send killed at any moment, in any round and phase, is followed by a send that finalises
// (after `resume` when a commit is pending), and the validators agree on one head.
TEST(BftDevnet, sends_killed_at_random_moments_never_leave_a_devnet_that_the_next_send_cannot_move) {
    t::Devnet net(bft());
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    const auto outcome = t::kill_sends_at_random(net, 6, 23);
    for (const auto& f : outcome.failures) ADD_FAILURE() << f;
    // The last send returned at its quorum: the head is the highest any validator reports.
    i128 top = -1;
    for (const auto& h : net.heads()) top = std::max(top, h.first);
    auto heads = net.heads_at(top, net.nodes());
    ASSERT_EQ(heads.size(), 4u);
    for (const auto& h : heads) EXPECT_EQ(h, heads.front());
    EXPECT_GE(heads.front().first, 7);
}

// A hung (SIGSTOPped) validator, leader of some of the heights: its rounds are given up without
// waiting out the network timeouts, and every send finalises.
TEST(BftDevnet, sends_finalise_without_waiting_out_a_hung_validator) {
    t::Devnet net(bft());
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    send_ok(net, 1);
    net.pause_node(2);  // leader of round 0 at height 3
    for (int i = 2; i <= 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        send_ok(net, i);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "send " << i;
    }
    net.resume_node(2);
    auto h = net.heads_at(5, 3);
    EXPECT_EQ(h[0].first, 5);
    EXPECT_EQ(h[3], h[0]);
}
