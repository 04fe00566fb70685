// The node side of BFT voting, in process, on the validator directories of a bft-lab init home:
// leader proposals, prevotes with re-execution, locks and valid-round proofs, precommits,
// equivocation refusals and journals that outlive a restart.
#include <gtest/gtest.h>

#include <optional>

#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/init.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/test_support.hpp"

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;
using kelvarin_node::node::Node;
namespace t = kelvarin_node::testing;

namespace {

// Well formed but matching nothing built here, so it serves as a wrong state root, transaction
// root or genesis, and it is the hash recorded for timeout votes.
const std::string ZERO(64, '0');

// Gives the bytes that get signed: the tag, a NUL, then the canonical JSON. The tag binds a
// signature to one kind of message, so one made for a timeout trigger does not pass for a leader
// request with the same fields.
std::string tagged(std::string_view tag, const Json& body) {
    std::string m(tag);
    m.push_back('\0');
    return m + body.canonical();
}

// The node accepts exactly these three keys in an auth object; the cases below add a fourth and
// are refused. If signing fails the test is marked failed and goes on with an empty signature.
Json auth_of(const Json& wallet, const std::string& message) {
    auto sig = kelvarin_core::crypto::sign(*wallet.get("algorithm")->as_str(), *wallet.get("private_key")->as_str(),
                                           kelvarin_core::crypto::as_bytes(message));
    EXPECT_TRUE(sig);
    return Json(Object{{"algorithm", *wallet.get("algorithm")},
                       {"public_key", *wallet.get("public_key")},
                       {"signature", Json(sig.value_or(""))}});
}

// Takes its argument by value and edits the copy, so one good request can serve as the base of
// many broken ones. The value has to be an object.
Json without(Json v, std::string_view key) {
    v.as_object_mut()->erase(std::string(key));
    return v;
}

// Adds the key or replaces its value, again on a copy. Changing a signed body this way leaves the
// old signature in place, which several cases below rely on.
Json with(Json v, std::string_view key, Json value) {
    v.set(std::string(key), std::move(value));
    return v;
}

// A request accepted by mistake gives a text that equals no expected error, so the comparison
// fails with a readable message and does not read the error of a success.
std::string error_of(const auto& result) { return result ? std::string("<accepted>") : result.error().message; }

// A four-validator bft-lab home whose validators run in this process.
class BftNodes : public ::testing::Test {
protected:
    // Creates the network once per test and opens its four validators. A fatal failure here keeps
    // the test body from running on a half-built home.
    void SetUp() override {
        kelvarin_node::InitSettings s;
        s.home = dir.path() / "home";
        s.algorithm = std::string(kelvarin_core::crypto::ED25519_DEMO);
        s.consensus = std::string(kelvarin_node::CONSENSUS_BFT);
        auto network = kelvarin_node::run_init(s);
        ASSERT_TRUE(network) << network.error();
        home = s.home;
        genesis = *network->get("genesis_hash")->as_str();
        faucet = *kelvarin_node::sjson::load_file(home / "wallets" / "faucet.json");
        // The slot is added before open(i), which indexes into the vector. Node i and keys[i] come
        // from the same directory, so one index picks a validator and the key it signs with.
        for (int i = 0; i < 4; ++i) {
            nodes.emplace_back();
            open(i);
            keys.push_back(*kelvarin_node::sjson::load_file(node_dir(i) / "validator.json"));
        }
    }

    std::filesystem::path node_dir(int i) const { return home / ("node" + std::to_string(i)); }
    // Called again for a node in use, this plays a restart on the same directory. The other
    // consensus mode can be given to show how a node with the same data answers outside BFT
    // voting.
    void open(int i, std::string_view consensus = kelvarin_node::CONSENSUS_BFT) {
        // The old node goes first, so two of them do not have the directory open together.
        nodes[i].reset();
        auto n = Node::new_(node_dir(i), genesis, consensus);
        ASSERT_TRUE(n) << n.error().message;
        nodes[i].emplace(std::move(*n));
    }
    Node& node(int i) { return *nodes[i]; }

    // A block of one funding transfer on top of node 0's chain; `amount` tells candidates apart.
    Json proposal(i128 amount) {
        // Building a candidate signs nothing for the validators and leaves the journals alone, so
        // a test can make several for one height. The chain of node 0 decides the height, and the
        // others must be at the same tip to accept the block.
        auto tx = kelvarin_core::core::create_signed_tx(faucet, "kelv1" + std::string(40, 'b'), amount,
                                                        node(0).height() + 1, "transfer", Json::object());
        EXPECT_TRUE(tx);
        auto built = kelvarin_node::exec::proposal(node(0).chain, Json(List{tx.value_or(Json())}));
        EXPECT_TRUE(built) << (built ? "" : built.error().message);
        return built ? built->first : Json();
    }
    static std::string hash_of(const Json& p) { return *p.get("hash")->as_str(); }

    // The unsigned message between coordinator, leader and validators. Without a proof the
    // valid_proof key is left out, not set to null, and since signatures cover the whole envelope,
    // adding it later breaks them.
    Json envelope(const Json& p, i128 round, Json timeouts = Json::list(), std::optional<Json> proof = {}) {
        Json e(Object{{"genesis_hash", Json(genesis)}, {"proposal", p}, {"round", Json(round)}, {"timeouts", timeouts}});
        if (proof) e.set("valid_proof", *proof);
        return e;
    }
    // The envelope is signed first and the auth added after, so the signature covers everything
    // but itself.
    Json leader_request(const Json& env, const Json& signer) {
        return with(env, "request_auth", auth_of(signer, tagged("KELVARIN/BFT-LEADER-REQUEST/V1", env)));
    }
    // The faucet wallet plays the coordinator: requests signed with it are accepted, and those
    // signed with a validator key are refused.
    Json leader_request(const Json& env) { return leader_request(env, faucet); }
    // A prevote body as a (possibly faulty) leader with validator key `leader` would sign it.
    Json signed_by_leader(const Json& env, int leader) {
        // Signs with the key directly and does not go through bft_propose, so nothing enters the
        // leader's journal. That lets a test sign two blocks for one round, or let the leader vote
        // later like any other node.
        return with(env, "proposer_auth", auth_of(keys[leader], tagged("KELVARIN/BFT-PROPOSER/V1", env)));
    }
    // Leadership moves on by one per round and per height. (1, 0) gives 0, (1, 1) gives 1, (1, 4)
    // wraps round to 0, and (2, 0) gives 1.
    static int leader_of(i128 height, i128 round) { return int((height + round - 1) % 4); }

    // Collects real timeout votes from nodes 0 to 2, three of four being a quorum, and they stay
    // in those journals. The certificate of round r is what round r + 1 needs, so
    // timeout_certificate(1, 0) goes with an envelope for round 1.
    Json timeout_certificate(i128 height, i128 round) {
        Json trigger(Object{{"genesis_hash", Json(genesis)}, {"height", Json(height)}, {"round", Json(round)}});
        Json body = with(trigger, "request_auth", auth_of(faucet, tagged("KELVARIN/BFT-TIMEOUT-TRIGGER/V1", trigger)));
        List votes;
        for (int i = 0; i < 3; ++i) {
            auto v = node(i).bft_timeout(body);
            EXPECT_TRUE(v) << error_of(v);
            votes.push_back(v.value_or(Json()));
        }
        return Json(votes);
    }
    // Prevotes of the listed nodes for an envelope the elected leader signed.
    Json prevotes(const Json& body, std::initializer_list<int> voters) {
        // The votes come in the order of the list, so at(1) of {1, 2, 3} is node 2's. A node that
        // already prevoted this block in this round gives its old vote again, so a voter may be
        // asked twice.
        List votes;
        for (int i : voters) {
            auto v = node(i).bft_prevote(body);
            EXPECT_TRUE(v) << "node " << i << ": " << error_of(v);
            votes.push_back(v.value_or(Json()));
        }
        return Json(votes);
    }
    // The form that names the block by height and hash; the proposal is left out, since a request
    // with both is refused.
    Json precommit_request(const Json& p, i128 round, const Json& votes) {
        return Json(Object{{"genesis_hash", Json(genesis)},
                           {"height", *p.get("height")},
                           {"round", Json(round)},
                           {"block_hash", *p.get("hash")},
                           {"prevotes", votes}});
    }
    // Reads from disk what the node has saved, so the checks do not rest on what it holds in
    // memory.
    Json bft_file(int i) { return *kelvarin_node::node::read_bft_journal(node_dir(i)); }

    // Declared first and so destroyed last: the nodes close before their directories go away.
    t::ScratchDir dir;
    std::filesystem::path home;
    std::string genesis;
    Json faucet;
    std::vector<Json> keys;
    std::vector<std::optional<Node>> nodes;
};

TEST_F(BftNodes, elected_leader_proposes_validators_prevote_and_the_certified_block_commits_everywhere) {
    const Json p = proposal(10);
    ASSERT_EQ(leader_of(1, 0), 0);
    auto reply = node(0).bft_propose(leader_request(envelope(p, 0)));
    ASSERT_TRUE(reply) << error_of(reply);
    ASSERT_TRUE(reply->get("proposer_auth"));
    // The leader votes for its own block while answering, so its prevote comes with the reply and
    // need not be asked for.
    const Json leader_prevote = *reply->get("leader_prevote");
    // What remains is the envelope as sent. The coordinator's request_auth is not passed on to the
    // validators.
    EXPECT_EQ(without(without(*reply, "proposer_auth"), "leader_prevote"), envelope(p, 0));

    // The leader's answer is fixed: a repeat gives the same signature and vote, without a write.
    const auto journal_files = [&] {
        // A write may land in either file, so both are compared. A log that does not exist yet
        // counts as empty.
        const auto log = node_dir(0) / "bft.log";
        return t::read_file(node_dir(0) / "bft.json") + "|" + (std::filesystem::exists(log) ? t::read_file(log) : "");
    };
    const std::string journal_text = journal_files();
    auto again = node(0).bft_propose(leader_request(envelope(p, 0)));
    ASSERT_TRUE(again) << error_of(again);
    EXPECT_EQ(*again, *reply);
    EXPECT_EQ(journal_files(), journal_text);

    // The leader's vote has to come off first: validators refuse a body with any key beyond the
    // signed envelope and proposer_auth.
    const Json body = without(*reply, "leader_prevote");
    Json votes = prevotes(body, {1, 2, 3});
    // Puts the leader's vote in front, so the list runs from validator 0 to 3.
    votes.as_list_mut()->insert(votes.as_list_mut()->begin(), leader_prevote);
    const auto committee = node(0).validator_set();
    // Checks the votes with the core library directly, apart from any node's own view of them.
    EXPECT_TRUE(kelvarin_core::bft::certificate(votes, committee, genesis, 1, 0, "prevote", hash_of(p), nullptr));

    List precommits;
    for (int i = 0; i < 4; ++i) {
        auto v = node(i).bft_precommit(precommit_request(p, 0, votes));
        ASSERT_TRUE(v) << "node " << i << ": " << error_of(v);
        precommits.push_back(*v);
        // Signing the precommit and locking go together, and the lock is on disk by the time the
        // vote is returned.
        EXPECT_EQ(*bft_file(i).get("locked")->get("1"), Json(hash_of(p)));
    }
    // The certificate is added to the finished proposal and its hash stays as it was, because that
    // hash is what the prevotes and precommits signed.
    Json block = with(p, "certificate",
                      Json(Object{{"mode", Json("bft-v1")}, {"round", Json(0)}, {"prevotes", votes},
                                  {"precommits", Json(precommits)}}));
    for (int i = 0; i < 4; ++i) {
        auto accepted = node(i).accept_block(Json(Object{{"block", block}, {"genesis_hash", Json(genesis)}}));
        ASSERT_TRUE(accepted) << "node " << i << ": " << error_of(accepted);
        EXPECT_EQ(node(i).height(), 1);
        // The lock of the committed height is gone; its votes stay until the next height commits.
        EXPECT_FALSE(bft_file(i).get("locked")->get("1"));
        EXPECT_TRUE(bft_file(i).get("votes")->get("1:0:precommit"));
    }
}

TEST_F(BftNodes, leader_requests_are_refused_for_the_wrong_leader_signer_round_timeouts_or_block) {
    const Json p = proposal(10);
    Json tampered = p;
    // The hash is left as it was, so the block disagrees with its own digest as well as with
    // re-execution.
    tampered.set("state_root", Json(ZERO));
    Json wrong_height = p;
    // The chain is empty, so height 1 is next and 2 is one too far.
    wrong_height.set("height", Json(2));
    // Each row names the node to ask, since most faults can show only at the leader of the height
    // and round in the request; any other node would answer that it is not elected. For round 1
    // that is node 1, and for height 2 in round 0 also node 1.
    const struct {
        const char* what;
        int node;
        Json body;
        std::string error;
    } cases[] = {
        {"not the leader of (1, 0)", 1, leader_request(envelope(p, 0)), "this validator is not elected leader"},
        {"signed by a validator key", 0, leader_request(envelope(p, 0), keys[1]), "unauthenticated leader request"},
        {"signature over another envelope", 0, with(leader_request(envelope(p, 0)), "valid_proof", Json::object()),
         "unauthenticated leader request"},
        {"auth with a fourth key", 0,
         with(leader_request(envelope(p, 0)), "request_auth",
              with(*leader_request(envelope(p, 0)).get("request_auth"), "extra", Json(1))),
         "unauthenticated leader request"},
        {"timeouts in round 0", 0, leader_request(envelope(p, 0, Json(List{Json(1)}))),
         "unexpected initial timeout certificate"},
        {"round 1 without a timeout certificate", leader_of(1, 1), leader_request(envelope(p, 1)), "BFT quorum not reached"},
        {"round 1001", 0, leader_request(envelope(p, 1001)), "invalid leader proposal height/round/genesis"},
        {"negative round", 0, leader_request(envelope(p, -1)), "invalid leader proposal height/round/genesis"},
        {"height beyond the next", leader_of(2, 0), leader_request(envelope(wrong_height, 0)),
         "invalid leader proposal height/round/genesis"},
        {"block that does not re-execute", 0, leader_request(envelope(tampered, 0)), "invalid leader candidate"},
        {"extra key", 0, with(leader_request(envelope(p, 0)), "leader_prevote", Json()), "invalid leader-proposal request"},
        {"no timeouts", 0, without(leader_request(envelope(p, 0)), "timeouts"), "invalid leader-proposal request"},
    };
    for (const auto& c : cases) {
        auto r = node(c.node).bft_propose(c.body);
        EXPECT_EQ(error_of(r), c.error) << c.what;
    }
    // A node opened in single-round mode leads nothing.
    open(0, kelvarin_node::CONSENSUS_SINGLE_ROUND);
    // The same node accepts this request in BFT mode, as the first test shows, so the mode alone
    // makes the difference.
    EXPECT_EQ(error_of(node(0).bft_propose(leader_request(envelope(p, 0)))), "invalid leader-proposal request");
    // None of the refusals left a proposal or a vote behind.
    EXPECT_FALSE(bft_file(0).get("proposals"));
    EXPECT_EQ(*bft_file(0).get("votes"), Json::object());
}

TEST_F(BftNodes, prevotes_are_refused_unless_the_elected_leader_signed_a_block_that_re_executes) {
    const Json p = proposal(10);
    Json tampered = p;
    tampered.set("state_root", Json(ZERO));
    // The digest is taken over the block without its hash field and put back, so the block agrees
    // with itself and the wrong state root shows only when the block is executed again.
    tampered.set("hash", Json(kelvarin_core::json::digest(without(tampered, "hash"))));
    // The base of most rows, and accepted as it stands further down, so a refusal comes from the
    // one thing a row changes.
    const Json good = signed_by_leader(envelope(p, 0), 0);
    // Rows that change a signed field without signing again still get the error for that field: a
    // wrong genesis or round is reported before the leader's signature is looked at. Rows that
    // sign the changed envelope go past the signature check.
    const struct {
        const char* what;
        Json body;
        std::string error;
    } cases[] = {
        {"leader_prevote left in", with(good, "leader_prevote", Json()), "invalid BFT proposal envelope"},
        {"no proposer_auth", without(good, "proposer_auth"), "invalid BFT proposal envelope"},
        {"another genesis", with(good, "genesis_hash", Json(ZERO)), "wrong genesis"},
        {"round out of range", with(good, "round", Json(1001)), "bad BFT round / proposal"},
        {"proposal not an object", with(good, "proposal", Json(1)), "bad BFT round / proposal"},
        {"signed by a validator that does not lead", signed_by_leader(envelope(p, 0), 1), "not the elected BFT leader"},
        {"envelope changed after signing", with(good, "valid_proof", Json::object()), "invalid BFT leader signature"},
        {"timeouts in round 0", signed_by_leader(envelope(p, 0, Json(List{Json(1)})), 0),
         "unexpected timeout certificate in initial round"},
        {"round 1 without timeouts", signed_by_leader(envelope(p, 1), leader_of(1, 1)), "BFT quorum not reached"},
        {"block that does not re-execute", signed_by_leader(envelope(tampered, 0), 0), "invalid BFT candidate"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(node(1).bft_prevote(c.body)), c.error) << c.what;
    // A refused request must not use up the node's one prevote for the round, or the good one
    // below could not be signed.
    EXPECT_EQ(*bft_file(1).get("votes"), Json::object());

    auto vote = node(1).bft_prevote(good);
    ASSERT_TRUE(vote) << error_of(vote);
    // Rebuilds the signed bytes from genesis, height, round, phase and hash, which shows that the
    // vote is bound to all five and fits no other round or phase.
    EXPECT_TRUE(kelvarin_core::crypto::verify(
        *vote->get("algorithm")->as_str(), *vote->get("public_key")->as_str(),
        kelvarin_core::crypto::as_bytes(*kelvarin_core::bft::msg(genesis, 1, 0, "prevote", hash_of(p))),
        *vote->get("signature")->as_str()));
    open(1, kelvarin_node::CONSENSUS_SINGLE_ROUND);
    EXPECT_EQ(error_of(node(1).bft_prevote(good)), "BFT voting disabled in single-round mode");
}

TEST_F(BftNodes, a_validator_signs_one_block_per_height_round_and_phase) {
    // The amounts 10 and 11 give two valid blocks for the same height, so the refusals below come
    // from the signing rules and not from the blocks.
    const Json a = proposal(10), b = proposal(11);
    ASSERT_NE(hash_of(a), hash_of(b));
    // The leader keeps its first proposal for (1, 0).
    ASSERT_TRUE(node(0).bft_propose(leader_request(envelope(a, 0))));
    // The request is properly signed and node 0 does lead the round. It is refused because the
    // leader has already proposed another block there.
    EXPECT_EQ(error_of(node(0).bft_propose(leader_request(envelope(b, 0)))), "leader equivocation rejected");

    // A faulty leader that signs two blocks gets one prevote per validator.
    auto first = node(2).bft_prevote(signed_by_leader(envelope(a, 0), 0));
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(error_of(node(2).bft_prevote(signed_by_leader(envelope(b, 0), 0))), "BFT equivocation rejected");
    // The refusal in between did not disturb the stored vote.
    EXPECT_EQ(node(2).bft_prevote(signed_by_leader(envelope(a, 0), 0)), *first);

    // Precommits: only for what was prevoted, once per round.
    const Json votes_a = prevotes(signed_by_leader(envelope(a, 0), 0), {1, 2, 3});
    // Node 2 was asked for its prevote of a once more for votes_a and gave its earlier vote, so
    // the quorum contains what its journal holds.
    auto pc = node(2).bft_precommit(precommit_request(a, 0, votes_a));
    ASSERT_TRUE(pc) << error_of(pc);
    EXPECT_EQ(node(2).bft_precommit(precommit_request(a, 0, votes_a)), *pc);
    // Votes for a do not certify b.
    EXPECT_EQ(error_of(node(2).bft_precommit(precommit_request(b, 0, votes_a))), "invalid BFT signature");
}

TEST_F(BftNodes, precommit_requests_of_the_wrong_shape_are_refused) {
    const Json p = proposal(10);
    // Node 0 is left out on purpose. It leads the round but has signed nothing itself, which the
    // missing-prevote check below depends on.
    const Json votes = prevotes(signed_by_leader(envelope(p, 0), 0), {1, 2, 3});
    std::string upper = hash_of(p);
    // The same digest in capitals is refused: hashes are compared as text, so just one spelling is
    // allowed.
    for (auto& c : upper) c = char(std::toupper(c));
    Json bad_digest = p;
    // The hash still belongs to the block with the right root, so it is not the digest of what is
    // sent.
    bad_digest.set("tx_root", Json(ZERO));
    const struct {
        const char* what;
        Json body;
        std::string error;
    } cases[] = {
        {"upper-case hash", with(precommit_request(p, 0, votes), "block_hash", Json(upper)), "invalid BFT precommit metadata"},
        {"63 characters", with(precommit_request(p, 0, votes), "block_hash", Json(hash_of(p).substr(1))),
         "invalid BFT precommit metadata"},
        {"height of the current tip", with(precommit_request(p, 0, votes), "height", Json(0)),
         "invalid BFT precommit metadata"},
        {"both height and proposal", with(precommit_request(p, 0, votes), "proposal", p), "malformed BFT precommit request"},
        {"proposal whose hash is not its digest",
         Json(Object{{"genesis_hash", Json(genesis)}, {"proposal", bad_digest}, {"round", Json(0)}, {"prevotes", votes}}),
         "tampered BFT precommit candidate"},
        {"two prevotes", with(precommit_request(p, 0, votes), "prevotes", Json(List{votes.as_list()->at(0), votes.as_list()->at(1)})),
         "BFT quorum not reached"},
    };
    // Node 1 has prevoted p, so none of these refusals can come from a missing prevote.
    for (const auto& c : cases) EXPECT_EQ(error_of(node(1).bft_precommit(c.body)), c.error) << c.what;
    // A quorum of others' prevotes does not let a node precommit what it never prevoted.
    EXPECT_EQ(error_of(node(0).bft_precommit(precommit_request(p, 0, votes))), "validator did not prevote for this value");
    // The second form certifies the same block when its hash is the digest of the rest.
    auto pc = node(1).bft_precommit(
        Json(Object{{"genesis_hash", Json(genesis)}, {"proposal", p}, {"round", Json(0)}, {"prevotes", votes}}));
    EXPECT_TRUE(pc) << error_of(pc);
}

// Node 0 precommits a in round 1 and is locked; b gathers a prevote quorum in round 2 from the
// others; in round 3 node 0 prevotes b only with that round-2 proof.
TEST_F(BftNodes, a_locked_validator_prevotes_another_block_only_with_a_valid_round_proof) {
    // Two blocks for height 1: a is the one node 0 locks, b the rival.
    const Json a = proposal(10), b = proposal(11);
    const Json t0 = timeout_certificate(1, 0);
    const Json round1 = signed_by_leader(envelope(a, 1, t0), leader_of(1, 1));
    // Nodes 1 and 2 prevote a as well but send no precommit yet. A prevote does not lock, so they
    // are free to prevote b in round 2.
    const Json votes_a1 = prevotes(round1, {0, 1, 2});
    ASSERT_TRUE(node(0).bft_precommit(precommit_request(a, 1, votes_a1)));
    // From here node 0 refuses b unless the request proves a newer quorum for it.
    EXPECT_EQ(*bft_file(0).get("locked_round")->get("1"), Json(1));

    const Json t1 = timeout_certificate(1, 1);
    const Json round2 = signed_by_leader(envelope(b, 2, t1), leader_of(1, 2));
    EXPECT_EQ(error_of(node(0).bft_prevote(round2)), "locked to a different candidate; safety before liveness");
    // Three of four prevotes make b certifiable in round 2, though node 0 refused it. This quorum
    // is the proof used in round 3.
    const Json votes_b2 = prevotes(round2, {1, 2, 3});

    const Json t2 = timeout_certificate(1, 2);
    const int l3 = leader_of(1, 3);
    // The proof has these two keys and no others, and the votes must have been signed for the
    // round it names.
    const Json proof2(Object{{"prevotes", votes_b2}, {"round", Json(2)}});
    // Node 0 is locked at round 1 and the request is for round 3. Round 0 is older than the lock
    // and round 3 is not yet past, so both are out of range, while 2 lies between them and passes.
    const struct {
        const char* what;
        std::optional<Json> proof;
        std::string error;
    } cases[] = {
        {"no proof", std::nullopt, "locked to a different candidate; safety before liveness"},
        {"proof from before the lock", with(proof2, "round", Json(0)),
         "locked to a different candidate; valid-round proof out of range"},
        {"proof of the request's own round", with(proof2, "round", Json(3)),
         "locked to a different candidate; valid-round proof out of range"},
        {"proof with a third key", with(proof2, "extra", Json(1)), "locked to a different candidate; malformed valid-round proof"},
        {"proof short of a quorum", with(proof2, "prevotes", Json(List{votes_b2.as_list()->at(0), votes_b2.as_list()->at(1)})),
         "BFT quorum not reached"},
        {"proof for round 2 that is a's", with(proof2, "prevotes", votes_a1), "invalid BFT signature"},
    };
    // The leader signs the envelope with the row's proof in it, so its signature holds in each
    // case and the lock rule is what refuses.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(node(0).bft_prevote(signed_by_leader(envelope(b, 3, t2, c.proof), l3))), c.error) << c.what;
    // The lock holds against a leader too: node 0 leads round 4 and refuses b without a proof.
    const Json t3 = timeout_certificate(1, 3);
    // With four validators the lead is back at node 0 in round 4, so the locked node is the one
    // asked to propose.
    ASSERT_EQ(leader_of(1, 4), 0);
    EXPECT_EQ(error_of(node(0).bft_propose(leader_request(envelope(b, 4, t3)))),
              "locked to a different candidate; safety before liveness");
    // The locked block itself passes at any later round without a proof.
    EXPECT_TRUE(node(0).check_lock(1, 7, &*a.get("hash"), nullptr));

    auto unlocked = node(0).bft_prevote(signed_by_leader(envelope(b, 3, t2, proof2), l3));
    // Node 0 already gave a timeout vote for round 3 when the certificate for round 4 was
    // collected. It can still prevote there, because the two phases have separate journal keys.
    ASSERT_TRUE(unlocked) << error_of(unlocked);
    // Its precommit of b moves the lock.
    const Json votes_b3 = prevotes(signed_by_leader(envelope(b, 3, t2, proof2), l3), {0, 1, 3});
    // Node 2 signed the round-3 envelope but is not needed as a voter: nodes 0, 1 and 3 make the
    // quorum.
    ASSERT_TRUE(node(0).bft_precommit(precommit_request(b, 3, votes_b3)));
    EXPECT_EQ(*bft_file(0).get("locked")->get("1"), Json(hash_of(b)));
    EXPECT_EQ(*bft_file(0).get("locked_round")->get("1"), Json(3));

    // A replayed round-1 request gets the old vote back but cannot pull the lock back to a.
    auto replay = node(0).bft_precommit(precommit_request(a, 1, votes_a1));
    // The precommit of a in round 1 is in the journal, so it is returned and nothing new is
    // signed.
    EXPECT_TRUE(replay) << error_of(replay);
    EXPECT_EQ(*bft_file(0).get("locked")->get("1"), Json(hash_of(b)));
    EXPECT_EQ(*bft_file(0).get("locked_round")->get("1"), Json(3));
    // The lock is now on b, so a has become the different candidate, although node 0 once locked
    // it.
    EXPECT_EQ(error_of(node(0).check_lock(1, 9, &*a.get("hash"), nullptr)),
              "locked to a different candidate; safety before liveness");

    // Node 1 prevoted a in round 1 and b in round 2; once locked on b in round 2, a late
    // round-1 precommit for a is not signed.
    ASSERT_TRUE(node(1).bft_precommit(precommit_request(b, 2, votes_b2)));
    // Node 1 did prevote a in round 1 and the quorum is good, so the lock alone refuses. The
    // replay above differs in that node 0 had signed that precommit before; here it would be a new
    // signature for a round below the lock.
    EXPECT_EQ(error_of(node(1).bft_precommit(precommit_request(a, 1, votes_a1))), "BFT precommit below locked round");
}

TEST_F(BftNodes, prevotes_and_locks_survive_a_restart_between_prevote_and_precommit) {
    const Json a = proposal(10), b = proposal(11);
    const Json body_a = signed_by_leader(envelope(a, 0), 0);
    const Json votes = prevotes(body_a, {1, 2, 3});
    // Kept to compare with what node 2 answers after its restart.
    const Json first = votes.as_list()->at(1);  // node 2's prevote

    // The restart falls between the two phases, when the node has prevoted but holds no lock.
    open(2);
    EXPECT_EQ(node(2).bft_prevote(body_a), first);
    EXPECT_EQ(error_of(node(2).bft_prevote(signed_by_leader(envelope(b, 0), 0))), "BFT equivocation rejected");

    // This needs the prevote read back from disk, for a node that forgot it would answer that it
    // did not prevote for this value.
    auto pc = node(2).bft_precommit(precommit_request(a, 0, votes));
    ASSERT_TRUE(pc) << error_of(pc);
    // The second restart comes after the precommit, so now the lock has to come back too.
    open(2);
    EXPECT_EQ(node(2).bft_precommit(precommit_request(a, 0, votes)), *pc);
    // Without the saved lock, b would pass here in round 1, and the node could help certify a
    // rival of the block it precommitted.
    EXPECT_EQ(error_of(node(2).check_lock(1, 1, &*b.get("hash"), nullptr)),
              "locked to a different candidate; safety before liveness");
}

TEST_F(BftNodes, timeout_votes_are_signed_once_for_the_trusted_trigger_only) {
    Json trigger(Object{{"genesis_hash", Json(genesis)}, {"height", Json(1)}, {"round", Json(0)}});
    const Json body = with(trigger, "request_auth", auth_of(faucet, tagged("KELVARIN/BFT-TIMEOUT-TRIGGER/V1", trigger)));
    // Node 3 is not the leader of this round; a timeout vote may be asked of any validator.
    auto v = node(3).bft_timeout(body);
    ASSERT_TRUE(v) << error_of(v);
    EXPECT_EQ(node(3).bft_timeout(body), *v);
    EXPECT_EQ(*bft_file(3).get("votes")->get("1:0:timeout")->get("hash"), Json(ZERO));
    // The validator's own key signs the very bytes the coordinator would, so the refusal is about
    // who signed.
    const Json by_validator =
        with(trigger, "request_auth", auth_of(keys[3], tagged("KELVARIN/BFT-TIMEOUT-TRIGGER/V1", trigger)));
    EXPECT_EQ(error_of(node(3).bft_timeout(by_validator)), "unauthorized BFT timeout trigger");
    EXPECT_EQ(error_of(node(3).bft_timeout(with(body, "request_auth", with(*body.get("request_auth"), "x", Json(1))))),
              "unauthenticated BFT timeout trigger");
    // The height is changed without signing again, yet the range error is given, as it is checked
    // before the signature.
    EXPECT_EQ(error_of(node(3).bft_timeout(with(body, "height", Json(2)))), "invalid timeout height, round, or genesis");
}

}  // namespace

namespace {

// The wedge and its way out, on the node rules alone: two validators precommit-locked on a in
// round 0, a never committed. A new block b gets only the two unlocked prevotes, also after the
// locked pair restarts; a proposed again in a later round with its round-0 prevote quorum as
// valid-round proof is prevoted and precommitted by all four, commits, and b follows on top.
TEST_F(BftNodes, a_partial_lock_is_left_only_by_proposing_the_locked_block_again_with_its_prevote_quorum) {
    const Json a = proposal(10), b = proposal(11);
    const Json round0 = signed_by_leader(envelope(a, 0), leader_of(1, 0));
    // All four prevote a, node 0 included although it is the leader: the envelope was signed for
    // it outside its journal, so it votes here like the others.
    const Json votes_a0 = prevotes(round0, {0, 1, 2, 3});
    // Two precommits are one short of the three needed, so a cannot commit, but both signers are
    // locked from now on.
    for (int i : {0, 1}) ASSERT_TRUE(node(i).bft_precommit(precommit_request(a, 0, votes_a0)));

    const Json t0 = timeout_certificate(1, 0);
    const Json round1_b = signed_by_leader(envelope(b, 1, t0), leader_of(1, 1));
    // A timeout certificate opens the next round but does not release a lock.
    for (int i : {0, 1})
        EXPECT_EQ(error_of(node(i).bft_prevote(round1_b)), "locked to a different candidate; safety before liveness");
    prevotes(round1_b, {2, 3});  // two of four: b cannot be certified

    // Restarting is no way out: the locks are read back and the same refusal follows in round 2.
    open(0);
    open(1);
    const Json t1 = timeout_certificate(1, 1);
    for (int i : {0, 1})
        EXPECT_EQ(error_of(node(i).bft_prevote(signed_by_leader(envelope(b, 2, t1), leader_of(1, 2)))),
                  "locked to a different candidate; safety before liveness");
    // The locked block shows in the status with its height and round, which tells an operator what
    // to propose again.
    EXPECT_EQ(*node(0).status().get("uncommitted_vote"),
              Json(Object{{"hash", Json(hash_of(a))}, {"height", Json(1)}, {"round", Json(0)}}));
    // Node 2 prevoted both blocks but signed no precommit, so it has nothing to report.
    EXPECT_FALSE(node(2).status().get("uncommitted_vote"));

    // Round 3 re-proposes a, its round-0 prevotes as proof; the round-2 leader's own prevote of b
    // binds only round 2.
    const Json t2 = timeout_certificate(1, 2);
    // The proof keeps the round the votes were signed in, 0, though it is carried by a request for
    // round 3.
    const Json proof(Object{{"prevotes", votes_a0}, {"round", Json(0)}});
    const int l3 = leader_of(1, 3);
    // Node 3 leads round 3. It prevoted b in round 1 but holds no lock, so it may propose a.
    auto led = node(l3).bft_propose(leader_request(envelope(a, 3, t2, proof)));
    ASSERT_TRUE(led) << error_of(led);
    const Json round3 = without(*led, "leader_prevote");
    List votes;
    for (int i = 0; i < 4; ++i) {
        // The leader's prevote came with its reply, so just the other three are asked. It is
        // wrapped in a Result to give both branches the same type.
        auto v = i == l3 ? kelvarin_core::Result<Json>(*led->get("leader_prevote")) : node(i).bft_prevote(round3);
        ASSERT_TRUE(v) << "node " << i << ": " << error_of(v);
        votes.push_back(*v);
    }
    List precommits;
    for (int i = 0; i < 4; ++i) {
        // The round-0 prevotes were enough as proof but not here: a precommit in round 3 needs the
        // prevotes of round 3. For nodes 0 and 1 it raises the lock on the same block from round 0
        // to 3.
        auto v = node(i).bft_precommit(precommit_request(a, 3, Json(votes)));
        ASSERT_TRUE(v) << "node " << i << ": " << error_of(v);
        precommits.push_back(*v);
    }
    // The certificate names round 3, where both sets of votes were signed, although a was first
    // proposed in round 0. No vote from round 0 goes into it.
    const Json block = with(a, "certificate",
                            Json(Object{{"mode", Json("bft-v1")}, {"round", Json(3)}, {"prevotes", Json(votes)},
                                        {"precommits", Json(precommits)}}));
    for (int i = 0; i < 4; ++i) {
        auto accepted = node(i).accept_block(Json(Object{{"block", block}, {"genesis_hash", Json(genesis)}}));
        ASSERT_TRUE(accepted) << "node " << i << ": " << error_of(accepted);
        // The commit settles the vote that nodes 0 and 1 had reported as uncommitted.
        EXPECT_FALSE(accepted->get("uncommitted_vote"));
    }

    // The next height is free again: a new block goes through in round 0.
    const Json next = proposal(12);
    // Rounds start again at 0 for the new height, so no timeout certificate is needed, and the
    // lead for (2, 0) is with node 1.
    const Json body = signed_by_leader(envelope(next, 0), leader_of(2, 0));
    const Json next_votes = prevotes(body, {0, 1, 2, 3});
    // Nodes 0 and 1 sign as freely as the rest: the locks were kept by height, and those of height
    // 1 do not reach height 2.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(node(i).bft_precommit(precommit_request(next, 0, next_votes)));
}

}  // namespace
