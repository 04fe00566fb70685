// BFT signing: at most once per height, round and phase, precommit locks, timeouts, bft.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
using t::i128;
using t::Json;
using t::List;
using t::Node;
using t::Object;
using t::text;

namespace {

// A and B have the shape the node demands of a block hash, 64 lower-case hex digits, but no block
// is built for them. That is enough for requests that name a block by hash alone, where there is
// nothing to re-execute.
const std::string A(64, 'a');
const std::string B(64, 'b');
// A timeout vote names no block, so its journal entry carries this hash; the timeout tests below
// compare against it.
const std::string ZERO(64, '0');

// One node runs here, validator 0. The votes of the others are produced by a test helper from the
// keys in the home, so a quorum can be shown to the node without its journal knowing of any of
// those votes.
class Bft : public ::testing::Test {
protected:
    // The node sits in an optional so that a test can close it with reset() and open the same
    // directory again, which is how a restart is played.
    void SetUp() override { node_.emplace(home.open(0)); }
    Node& n() { return *node_; }
    // Reads through the node's own reader and not from bft.json directly, because recent votes may
    // still sit in bft.log. The directory must hold a readable journal, as the result is
    // dereferenced at once.
    Json journal_file() const { return *kelvarin_node::node::read_bft_journal(home.node_dir(0)); }
    // Out-of-range rounds get the votes of the nearest valid one: the request is refused first.
    List prevotes(const std::string& hash, i128 round, i128 height = 1) const {
        // Round 1001 gets votes of round 1000 and round -1 those of round 0, while the request
        // itself keeps the bad number.
        round = std::clamp<i128>(round, 0, 1000);
        return t::bft_votes(home.validators(), home.genesis_hash(), height, round, "prevote", hash);
    }
    // Builds the precommit request that names the block by height and hash. The other form, built
    // in PrecommitRequestShapes, carries the whole proposal instead; a body with the keys of both
    // is refused.
    Json form_a(const std::string& hash, i128 round, i128 height = 1) const {
        return Json(Object{{"genesis_hash", Json(home.genesis_hash())},
                           {"height", Json(height)},
                           {"round", Json(round)},
                           {"block_hash", Json(hash)},
                           {"prevotes", Json(prevotes(hash, round, height))}});
    }
    // Builds a timeout trigger for height 1, signed by the given wallet. The signature covers
    // genesis, height and round, so a test that changes one of these afterwards also makes the
    // signature stale.
    Json timeout_request(i128 round, const Json& signer) const {
        Json signed_part(Object{{"genesis_hash", Json(home.genesis_hash())}, {"height", Json(i128(1))}, {"round", Json(round)}});
        std::string message("KELVARIN/BFT-TIMEOUT-TRIGGER/V1");
        // The NUL parts the tag from the JSON. It has to be appended by itself, since a string
        // built from a C literal ends at the first NUL.
        message.push_back('\0');
        signed_part.write_canonical(message);
        const std::string alg = *signer.get("algorithm")->as_str();
        auto sig = kelvarin_core::crypto::sign(alg, *signer.get("private_key")->as_str(), kelvarin_core::crypto::as_bytes(message));
        // The signature is added to a copy, after signing, because it cannot be part of the bytes
        // it covers.
        Json body = signed_part;
        body.set("request_auth", Json(Object{{"algorithm", Json(alg)}, {"public_key", *signer.get("public_key")}, {"signature", Json(*sig)}}));
        return body;
    }
    t::DevnetHome home{"bft-lab"};
    std::optional<Node> node_;
};

}  // namespace

TEST_F(Bft, SignOncePerHeightRoundAndPhase) {
    const std::string first = text(n().sign_bft_once(1, 0, "prevote", A));
    ASSERT_NE(first.find("signature"), std::string::npos) << first;
    EXPECT_EQ(text(n().sign_bft_once(1, 0, "prevote", A)), first);
    // Height, round and phase match the vote for A, so a different hash is a second vote under the
    // same key and is refused.
    EXPECT_EQ(text(n().sign_bft_once(1, 0, "prevote", B)), "BFT equivocation rejected");
    // Another round or phase is another key.
    EXPECT_NE(text(n().sign_bft_once(1, 1, "prevote", B)).find("signature"), std::string::npos);
    // The node prevoted A in round 0 and still signs a precommit of B here: sign_bft_once looks at
    // its own key alone. The demand for a matching prevote belongs to the precommit request,
    // tested further down.
    EXPECT_NE(text(n().sign_bft_once(1, 0, "precommit", B)).find("signature"), std::string::npos);
    const Json saved = journal_file();
    EXPECT_EQ(saved, n().bft);
    EXPECT_EQ(*saved.get("votes")->get("1:0:prevote")->get("hash"), Json(A));
    // The three entries are 1:0:prevote, 1:1:prevote and 1:0:precommit. The repeat and the refused
    // vote for B added nothing.
    EXPECT_EQ(saved.get("votes")->as_object()->size(), 3u);
}

TEST_F(Bft, JournalSurvivesARestart) {
    const std::string first = text(n().sign_bft_once(1, 0, "prevote", A));
    // The first node is closed before the second opens the directory, so what the second one knows
    // can come from disk alone.
    node_.reset();
    Node again = home.open(0);
    EXPECT_EQ(text(again.sign_bft_once(1, 0, "prevote", A)), first);
    EXPECT_EQ(text(again.sign_bft_once(1, 0, "prevote", B)), "BFT equivocation rejected");
}

TEST_F(Bft, ChangesAreLoggedAndARestartFoldsThemIntoTheJournalFile) {
    const auto base = home.node_dir(0) / "bft.json";
    const auto log = home.node_dir(0) / "bft.log";
    const std::string base_before = t::read_file(base);
    ASSERT_TRUE(n().sign_bft_once(1, 0, "prevote", A));
    ASSERT_TRUE(n().sign_precommit(1, 0, A));
    // The votes went to the log; the journal file is as it was.
    EXPECT_EQ(t::read_file(base), base_before);
    EXPECT_TRUE(std::filesystem::exists(log));
    // Taken before the damage below, this is the state the restart has to bring back.
    const Json signed_journal = n().bft;
    // A crash while a further change was written leaves an unfinished last line.
    {
        // Append mode keeps the complete lines before it. The added text stops inside the hash
        // value and has no newline; the stream closes with the block, so the bytes are written
        // before the node reopens.
        std::ofstream out(log, std::ios::app);
        out << R"({"set":{"votes":{"1:1:prevote":{"hash":")";
    }
    node_.reset();
    Node again = home.open(0);
    // The cut entry for 1:1:prevote is dropped, and the two finished votes before it are kept.
    EXPECT_EQ(again.bft, signed_journal);
    // The journal file alone holds it again, for any reader of the single-file form.
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(t::load(base), signed_journal);
    EXPECT_EQ(text(again.sign_bft_once(1, 0, "prevote", B)), "BFT equivocation rejected");
}

TEST_F(Bft, LongLogIsFoldedIntoTheJournalFileWithoutLosingAChange) {
    const auto log = home.node_dir(0) / "bft.log";
    // Timeout votes of many rounds at one height: each is one line of about ten kilobytes, and
    // none is pruned, so the log passes its bound and is started afresh once.
    uintmax_t longest = 0;
    bool restarted = false;
    for (i128 round = 0; round <= 1000 && !restarted; ++round) {
        ASSERT_TRUE(n().sign_bft_once(1, round, "timeout", ZERO)) << int(round);
        const uintmax_t size = std::filesystem::file_size(log);
        // The log grows with each append, so a size below the longest one seen means it was
        // started afresh. With sizes of 10, 20 and 30 kilobytes, a following 10 would end the
        // loop.
        restarted = size < longest;
        longest = std::max(longest, size);
    }
    // Without this check the test would pass without having tested the fold, should the valid
    // rounds run out before the bound is reached.
    ASSERT_TRUE(restarted);
    // The base took everything before the fresh log; together they are the journal.
    EXPECT_EQ(journal_file(), n().bft);
    const Json signed_journal = n().bft;
    node_.reset();
    // Reopening has to join the base with the short new log, which holds the vote that set off the
    // fold or followed it.
    EXPECT_EQ(home.open(0).bft, signed_journal);
}

TEST_F(Bft, PrecommitNeedsOwnPrevoteAndMovesTheLock) {
    // The request carries a full set of prevotes, yet the node consults its own journal, where it
    // has none for A in round 1.
    EXPECT_EQ(text(n().bft_precommit(form_a(A, 1))), "validator did not prevote for this value");
    ASSERT_TRUE(n().sign_bft_once(1, 1, "prevote", A));
    const std::string pc = text(n().bft_precommit(form_a(A, 1)));
    ASSERT_NE(pc.find("signature"), std::string::npos) << pc;
    EXPECT_EQ(text(n().bft_precommit(form_a(A, 1))), pc);
    EXPECT_EQ(*n().bft.get("locked")->get("1"), Json(A));
    EXPECT_EQ(*n().bft.get("locked_round")->get("1"), Json(i128(1)));

    // The node is locked on A, but sign_bft_once does not consult the lock, so it gives the
    // prevote of B that the next request needs.
    ASSERT_TRUE(n().sign_bft_once(1, 3, "prevote", B));
    ASSERT_TRUE(n().bft_precommit(form_a(B, 3)));
    EXPECT_EQ(*n().bft.get("locked")->get("1"), Json(B));
    // A quorum from round 3 is newer than the lock of round 1, so the lock goes from A at 1 to B
    // at 3.
    EXPECT_EQ(*n().bft.get("locked_round")->get("1"), Json(i128(3)));
    EXPECT_EQ(journal_file(), n().bft);
}

TEST_F(Bft, PrecommitOfAnotherBlockAtASignedRoundIsEquivocation) {
    ASSERT_TRUE(n().sign_bft_once(1, 0, "prevote", A));
    ASSERT_TRUE(n().sign_precommit(1, 0, A));
    // Force a prevote entry for B at the same round to reach the precommit's own check.
    n().bft.get_mut("votes")->get_mut("1:0:prevote")->set("hash", Json(B));
    // Copied after the forced edit, so the comparison below shows what the refused call changed
    // and not what the test did.
    const Json before = n().bft;
    EXPECT_EQ(text(n().sign_precommit(1, 0, B)), "BFT equivocation rejected");
    EXPECT_EQ(n().bft, before);
}

TEST_F(Bft, PrecommitRequestShapes) {
    Json upper = form_a(A, 0);
    upper.set("block_hash", Json(std::string(64, 'A')));
    Json short_hash = form_a(A, 0);
    short_hash.set("block_hash", Json(std::string(63, 'a')));
    Json both = form_a(A, 0);
    both.set("proposal", Json(Object{}));
    // The form with a proposal is checked against the block's digest, so it needs a block that was
    // really built; the made-up hashes A and B would not do.
    Json proposal = t::proposal_of(n().chain, List{t::transfer(home.faucet(), 1)});
    const std::string H = *proposal.get("hash")->as_str();
    // There is no height key in this form: the proposal has its own.
    auto form_b = [&](const Json& p, i128 round) {
        return Json(Object{{"genesis_hash", Json(home.genesis_hash())},
                           {"proposal", p},
                           {"round", Json(round)},
                           {"prevotes", Json(prevotes(*p.get("hash")->as_str(), round))}});
    };
    Json tampered = proposal;
    // The hash field keeps the digest of the untouched block, so it no longer matches the
    // contents.
    tampered.set("state_root", Json(std::string(64, 'c')));
    struct Row {
        const char* name;
        Json body;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"upper-case hash", upper, "invalid BFT precommit metadata"},
        {"63 characters", short_hash, "invalid BFT precommit metadata"},
        {"round 1001", form_a(A, 1001), "invalid BFT precommit metadata"},
        {"height 2", form_a(A, 0, 2), "invalid BFT precommit metadata"},
        {"both forms", both, "malformed BFT precommit request"},
        {"no body", Json(i128(1)), "malformed BFT precommit request"},
        {"form B round -1", form_b(proposal, -1), "invalid BFT precommit metadata"},
        {"form B tampered", form_b(tampered, 0), "tampered BFT precommit candidate"},
        {"form B without own prevote", form_b(proposal, 0), "validator did not prevote for this value"},
    };
    // These run before the node prevotes H, which the last row depends on.
    for (const auto& row : rows) EXPECT_EQ(text(n().bft_precommit(row.body)), row.expected) << row.name;
    // One vote less and the quorum is gone, so the helper gives no spare votes. The node has no
    // prevote for A either, and the answer shows that the quorum is checked first.
    Json two = form_a(A, 0);
    List votes = *two.get("prevotes")->as_list();
    votes.pop_back();
    two.set("prevotes", Json(votes));
    EXPECT_EQ(text(n().bft_precommit(two)), "BFT quorum not reached");
    ASSERT_TRUE(n().sign_bft_once(1, 0, "prevote", H));
    EXPECT_NE(text(n().bft_precommit(form_b(proposal, 0))).find("signature"), std::string::npos);
}

TEST_F(Bft, TimeoutVotesOnlyForTheCoordinator) {
    const std::string first = text(n().bft_timeout(timeout_request(2, home.faucet())));
    ASSERT_NE(first.find("signature"), std::string::npos) << first;
    EXPECT_EQ(text(n().bft_timeout(timeout_request(2, home.faucet()))), first);
    EXPECT_EQ(*n().bft.get("votes")->get("1:2:timeout")->get("hash"), Json(ZERO));
    // A timeout vote binds its round but locks no block.
    EXPECT_TRUE(n().bft.get("locked")->as_object()->empty());

    Json extra = timeout_request(3, home.faucet());
    extra.get_mut("request_auth")->set("x", Json(1));
    Json wrong_height = timeout_request(3, home.faucet());
    // The signature no longer fits the changed height, but the range error is the one reported, so
    // the range is checked before the signature.
    wrong_height.set("height", Json(i128(2)));
    Json extra_key = timeout_request(3, home.faucet());
    extra_key.set("x", Json(1));
    // The signature itself is good; the validator's key is just not the one allowed to trigger
    // timeouts.
    EXPECT_EQ(text(n().bft_timeout(timeout_request(3, home.validators()[0]))), "unauthorized BFT timeout trigger");
    EXPECT_EQ(text(n().bft_timeout(extra)), "unauthenticated BFT timeout trigger");
    EXPECT_EQ(text(n().bft_timeout(wrong_height)), "invalid timeout height, round, or genesis");
    EXPECT_EQ(text(n().bft_timeout(extra_key)), "invalid BFT timeout request");
    EXPECT_EQ(text(n().bft_timeout(timeout_request(1001, home.faucet()))), "invalid timeout height, round, or genesis");
}

TEST_F(Bft, FailedJournalWriteKeepsNothingAndARetrySignsAfresh) {
    const auto file = home.node_dir(0) / "bft.json";
    std::filesystem::remove(file);
    // A directory in place of bft.json makes writing that file fail whatever the permissions, even
    // for a privileged user.
    std::filesystem::create_directory(file);
    const Json before = n().bft;
    EXPECT_EQ(text(n().sign_bft_once(1, 0, "prevote", A)).find("signature"), std::string::npos);
    EXPECT_EQ(n().bft, before);
    std::filesystem::remove(file);
    // Signing B and not A is the point: had the failed attempt kept its vote for A in memory, this
    // would be refused as equivocation.
    EXPECT_NE(text(n().sign_bft_once(1, 0, "prevote", B)).find("signature"), std::string::npos);
}

TEST(BftMode, SingleRoundNodeRefusesBftRequests) {
    t::DevnetHome home;
    Node n = home.open(0);
    EXPECT_EQ(text(n.bft_timeout(Json(Object{}))), "invalid BFT timeout request");
    // The shape is the one form_a gives, and the list of votes is empty. The answer is still the
    // metadata error and not a missing quorum, so the mode decides before the votes are looked at.
    Json a(Object{{"genesis_hash", Json(home.genesis_hash())}, {"height", Json(i128(1))}, {"round", Json(i128(0))},
                  {"block_hash", Json(A)}, {"prevotes", Json::list()}});
    EXPECT_EQ(text(n.bft_precommit(a)), "invalid BFT precommit metadata");
}
