// Single-round voting: authorisation, re-execution, one vote per height kept across restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kelvarin_node/http/client.hpp"
#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
using t::i128;
using t::Json;
using t::List;
using t::Node;
using t::Object;

namespace {

std::string vote(Node& n, const Json& body) {
    auto r = n.vote(body);
    return r ? r->canonical() : r.error().message;
}

ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Vote : public ::testing::Test {
protected:
    void SetUp() override {
        node_.emplace(home.open(0));
        proposal = t::proposal_of(n().chain, List{t::transfer(home.faucet(), 1)});
        other = t::proposal_of(n().chain, List{t::transfer(home.faucet(), 1, 2)});
    }
    Node& n() { return *node_; }
    Json request(const Json& p) const { return t::vote_request(home.genesis_hash(), p, home.faucet()); }
    t::DevnetHome home;
    std::optional<Node> node_;
    Json proposal, other;
};

}  // namespace

TEST_F(Vote, SignedVoteIsJournalledBeforeItIsAnswered) {
    auto v = n().vote(request(proposal));
    ASSERT_TRUE(v) << v.error().message;
    const Json& me = home.validators()[0];
    EXPECT_TRUE(v->key_set_eq({"algorithm", "public_key", "signature"}));
    EXPECT_EQ(*v->get("public_key"), *me.get("public_key"));
    const std::string hash = *proposal.get("hash")->as_str();
    EXPECT_TRUE(kelvarin_core::crypto::verify(*me.get("algorithm")->as_str(), *me.get("public_key")->as_str(),
                                              kelvarin_core::crypto::as_bytes(kelvarin_core::core::block_vote_message(hash)),
                                              *v->get("signature")->as_str()));
    const Json journal = t::load(home.node_dir(0) / "locks.json");
    EXPECT_EQ(journal, Json(Object{{"1", Json(Object{{"hash", Json(hash)}, {"vote", *v}})}}));
    EXPECT_EQ(n().locks, journal);
    EXPECT_EQ(*n().status().get("locked_heights"), Json(i128(1)));
    // The vote is for the proposal, not kept as a change of the chain.
    EXPECT_EQ(n().height(), 0);
}

TEST_F(Vote, RepeatedRequestGetsTheStoredVoteWithoutAWrite) {
    const std::string first = vote(n(), request(proposal));
    const auto file = home.node_dir(0) / "locks.json";
    const std::string written = t::read_file(file);
    EXPECT_EQ(vote(n(), request(proposal)), first);
    EXPECT_EQ(t::read_file(file), written);
}

// Votes of earlier heights as another run of the node left them (their contents are not checked
// at start-up), in the file's own entry order.
const std::string EARLIER_LOCKS =
    R"({"7":{"hash":"aa","vote":{"algorithm":"x","public_key":"p","signature":"s7"}},)"
    R"("8":{"hash":"bb","vote":{"algorithm":"x","public_key":"p","signature":"s8"}}})";

TEST_F(Vote, NewEntryIsWrittenAtTheEndOfTheSameFile) {
    const auto file = home.node_dir(0) / "locks.json";
    node_.reset();
    t::write_file(file, EARLIER_LOCKS);
    node_.emplace(home.open(0));
    const ino_t inode = inode_of(file);
    const std::string v = vote(n(), request(proposal));
    ASSERT_NE(v.find("signature"), std::string::npos) << v;
    // One object for any whole-file reader, grown over its closing brace, not replaced.
    const std::string entry =
        R"("1":{"hash":")" + *proposal.get("hash")->as_str() + R"(","vote":)" + v + "}";
    EXPECT_EQ(t::read_file(file), EARLIER_LOCKS.substr(0, EARLIER_LOCKS.size() - 1) + "," + entry + "}");
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_EQ(t::load(file), n().locks);
    node_.reset();
    EXPECT_EQ(home.open(0).locks, t::load(file));
}

TEST(LockJournal, StartUpDropsAnEntryCutShortByACrashAndNothingElse) {
    t::DevnetHome home;
    const auto file = home.node_dir(0) / "locks.json";
    const std::string last = R"("9":{"hash":"cc","vote":{"algorithm":"x","public_key":"p","signature":"s9"}})";
    const std::string whole = EARLIER_LOCKS.substr(0, EARLIER_LOCKS.size() - 1) + "," + last + "}";
    const Json before = kelvarin_node::sjson::parse_strict(EARLIER_LOCKS, kelvarin_node::sjson::FILE_LIMITS).value();
    const Json after = kelvarin_node::sjson::parse_strict(whole, kelvarin_node::sjson::FILE_LIMITS).value();
    const size_t cut = EARLIER_LOCKS.size() - 1;  // where the last entry's text begins
    struct Row {
        std::string name;
        std::string text;
        Json expected;
    };
    const std::vector<Row> rows = {
        {"separator only", whole.substr(0, cut + 1), before},
        {"inside the key", whole.substr(0, cut + 3), before},
        {"inside a string", whole.substr(0, cut + 20), before},
        {"after the vote object", whole.substr(0, whole.size() - 2), before},
        {"only the closing brace missing", whole.substr(0, whole.size() - 1), after},
        {"zeros past the old end", EARLIER_LOCKS.substr(0, cut) + std::string(40, '\0'), before},
        {"first entry unfinished", R"({"1":{"hash":"a)", Json::object()},
    };
    for (const Row& row : rows) {
        t::write_file(file, row.text);
        auto n = Node::new_(home.node_dir(0), home.genesis_hash(), "single-round");
        ASSERT_TRUE(n) << row.name << ": " << n.error().message;
        EXPECT_EQ(n->locks, row.expected) << row.name;
        // Written back whole, so that any reader of the file sees the same journal.
        EXPECT_EQ(t::read_file(file), row.expected.canonical()) << row.name;
    }
    // Damage before the last entry is not a cut-short write: the reader's error stops start-up.
    std::string damaged = whole;
    damaged[10] = '\x01';
    t::write_file(file, damaged);
    auto n = Node::new_(home.node_dir(0), home.genesis_hash(), "single-round");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message,
              kelvarin_node::sjson::parse_strict(damaged, kelvarin_node::sjson::FILE_LIMITS).error());
}

TEST_F(Vote, SecondBlockAtAVotedHeightIsEquivocation) {
    ASSERT_NE(vote(n(), request(proposal)).find("signature"), std::string::npos);
    const Json before = n().locks;
    EXPECT_EQ(vote(n(), request(other)), "equivocation: validator already voted for another block at this height");
    EXPECT_EQ(n().locks, before);
    EXPECT_EQ(t::load(home.node_dir(0) / "locks.json"), before);
}

TEST_F(Vote, RefusalsInCheckOrder) {
    const Json good = request(proposal);
    Json extra = good;
    extra.set("round", Json(i128(0)));
    Json no_auth = good;
    no_auth.as_object_mut()->erase("proposer_auth");
    Json auth_extra = good;
    auth_extra.get_mut("proposer_auth")->set("x", Json(1));
    Json bad_key = good;
    bad_key.get_mut("proposer_auth")->set("public_key", Json("00"));
    Json not_text_key = good;
    not_text_key.get_mut("proposer_auth")->set("public_key", Json(i128(1)));
    Json bad_signature = request(other);
    bad_signature.get_mut("proposer_auth")->set("signature", *good.get("proposer_auth")->get("signature"));
    Json tampered = proposal;
    tampered.set("state_root", Json(std::string(64, 'a')));
    Json no_txs = proposal;
    no_txs.set("transactions", Json(Object{}));
    struct Row {
        const char* name;
        Json body;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"fourth key", extra, "missing authorized proposal signature"},
        {"no proposer_auth", no_auth, "missing authorized proposal signature"},
        {"auth with extra key", auth_extra, "invalid proposer authorization"},
        {"underivable key", bad_key, "invalid proposer authorization"},
        {"key not text", not_text_key, "invalid proposer authorization"},
        {"signed by a validator", t::vote_request(home.genesis_hash(), proposal, home.validators()[1]),
         "unauthorized proposer"},
        // An unauthorised key is refused as such even when its signature is also bad.
        {"validator key, bad signature", [&] {
             Json b = t::vote_request(home.genesis_hash(), proposal, home.validators()[1]);
             b.get_mut("proposer_auth")->set("signature", Json("00"));
             return b;
         }(),
         "unauthorized proposer"},
        {"signature over another proposal", bad_signature, "invalid proposal signature"},
        {"wrong genesis", t::vote_request(std::string(64, '1'), proposal, home.faucet()), "wrong genesis"},
        {"proposal not an object", t::vote_request(home.genesis_hash(), Json(List{}), home.faucet()), "malformed proposal"},
        {"transactions not a list", t::vote_request(home.genesis_hash(), no_txs, home.faucet()),
         "block transaction cap exceeded"},
        {"altered state root", t::vote_request(home.genesis_hash(), tampered, home.faucet()), "invalid proposed block"},
    };
    for (const auto& row : rows) EXPECT_EQ(vote(n(), row.body), row.expected) << row.name;
    EXPECT_EQ(n().locks, Json(Object{}));
    EXPECT_EQ(t::read_file(home.node_dir(0) / "locks.json"), "{}");
}

TEST(VoteMode, BftNodeRefusesSingleRoundVotes) {
    t::DevnetHome home("bft-lab");
    Node n = home.open(0);
    EXPECT_EQ(vote(n, Json(i128(1))), "single-round voting disabled in BFT lab mode");
}

TEST_F(Vote, FailedJournalWriteAnswersTheErrorAndARetrySignsAfresh) {
    const auto file = home.node_dir(0) / "locks.json";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);  // the atomic replace cannot move a file over it
    const std::string refused = vote(n(), request(proposal));
    EXPECT_EQ(refused.find("signature"), std::string::npos) << refused;
    EXPECT_EQ(n().locks, Json(Object{}));
    std::filesystem::remove(file);
    // Nothing was kept, so another block at the height may still get the vote.
    EXPECT_NE(vote(n(), request(other)).find("signature"), std::string::npos);
    EXPECT_EQ(vote(n(), request(proposal)), "equivocation: validator already voted for another block at this height");
}

TEST_F(Vote, RestartedNodeAnswersTheStoredVoteAndRefusesAnotherBlock) {
    const std::string first = vote(n(), request(proposal));
    node_.reset();
    Node again = home.open(0);
    EXPECT_EQ(vote(again, request(proposal)), first);
    EXPECT_EQ(vote(again, request(other)), "equivocation: validator already voted for another block at this height");
}

namespace {

uint16_t test_port() { return t::single_node_port(); }

pid_t serve(const std::filesystem::path& home, uint16_t port) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string p = std::to_string(port);
        execl(t::node_program().c_str(), "kelvarin-node", "serve", "--home", home.c_str(), "--node", "0", "--port",
              p.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void kill_now(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

kelvarin_core::Result<Json> post_when_up(kelvarin_node::http::Client& c, uint16_t port, const std::string& path,
                                         const std::string& body) {
    kelvarin_core::Result<Json> status = kelvarin_core::err("not started");
    for (int i = 0; i < 100 && !status; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = c.request("127.0.0.1", port, "/status", std::nullopt);
    }
    if (!status) return status;
    return c.request("127.0.0.1", port, path, body);
}

}  // namespace

TEST_F(Vote, KilledServingNodeKeepsItsVoteAcrossARestart) {
    node_.reset();  // the served process owns the node directory now
    const uint16_t port = test_port();
    pid_t pid = serve(home.home(), port);
    std::string first;
    {
        kelvarin_node::http::Client client;
        auto v = post_when_up(client, port, "/vote", request(proposal).canonical());
        kill_now(pid);
        ASSERT_TRUE(v) << v.error().message;
        first = v->canonical();
    }
    pid = serve(home.home(), port);
    kelvarin_node::http::Client client;
    auto again = post_when_up(client, port, "/vote", request(proposal).canonical());
    auto conflicting = client.request("127.0.0.1", port, "/vote", request(other).canonical());
    kill_now(pid);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->canonical(), first);
    ASSERT_FALSE(conflicting);
    EXPECT_NE(conflicting.error().message.find("equivocation: validator already voted for another block at this height"),
              std::string::npos)
        << conflicting.error().message;
}
