// The shielded pools on a served devnet: transactions signed here, submitted over HTTP and
// finalised by the coordinator. Deposits are bound to their amount, notes move and leave the
// pools with proofs made by our prover, the first pool's outside checker is bounded in time and
// never holds the node's lock, and a node restarts from its own store without that checker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "../../kelvarin-core/tests/deposit_proofs.hpp"
#include "../../kelvarin-core/tests/pool_chain_fixture.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/wallet.hpp"
#include "kelvarin_stark/runner_v1.hpp"
#include "support/devnet.hpp"

namespace t = kelvarin_node::testing;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_stark::field::Felt;
using pool_test::obj;
namespace prover = kelvarin_stark::prover_v2;
namespace rescue = kelvarin_core::rescue;

namespace {

using EnvSet = test_chain::EnvGuard;

// Each field element is written as a decimal string and not as a JSON integer, so an element of
// value 21 becomes "21".
Json digest_list(const prover::Digest& d) {
    List l;
    for (Felt f : d) l.emplace_back(std::to_string(f.v));
    return Json(std::move(l));
}

// A devnet of the research genesis (the one with the shielded pools), driven from this process.
class ShieldedNet {
public:
    explicit ShieldedNet(bool second = false) : net_(options(second)) {}
    // Static, because it runs in the constructor's initialiser list to build the argument for
    // net_.
    static t::DevnetOptions options(bool second) {
        t::DevnetOptions o;
        o.second = second;
        o.init_args = {"--native-symbol", "ZUQ", "--genesis-supply", "500000000"};
        return o;
    }
    t::Devnet& net() { return net_; }
    // Must succeed before anything is signed: it loads the faucet wallet and sets `me`, which
    // sign(), next_nonce() and the nonce lookup depend on.
    bool up() {
        if (!net_.initialised()) {
            std::fprintf(stderr, "init failed: %s\n", net_.init_error().c_str());
            return false;
        }
        if (!net_.start_all()) return false;
        auto w = kelvarin_node::wallet::load_wallet(net_.home() / "wallets" / "faucet.json");
        if (!w) return false;
        faucet_ = *w;
        me = *faucet_.get("address")->as_str();
        return true;
    }
    // Reads the node's directory on disk, not its HTTP interface. A failed load is recorded as a
    // test failure and gives an empty Json.
    Json chain(int node = 0) const {
        auto c = kelvarin_core::store::load_chain_dir(net_.home() / ("node" + std::to_string(node)));
        EXPECT_TRUE(c) << c.error().message;
        return c ? *c : Json();
    }
    // Loads node 0's chain anew on each call and returns a reference into chain_. The next call,
    // also one made through sign() or balance(), replaces chain_, so callers copy whatever they
    // want to keep.
    const Json& state() {
        chain_ = chain();
        return *chain_.get("state");
    }
    i128 next_nonce() {
        // The last finalised nonce, plus one, plus the transactions accepted since. With nothing
        // finalised the first is 0 + 1 + 0 = 1, and after one accepted submission the next is 2.
        // Two transactions signed without a submission between them get the same nonce.
        const Json* n = state().get("nonces")->get(me);
        return (n && n->is_int() ? *n->as_int() : 0) + 1 + queued_;
    }
    // The faucet wallet is both sender and recipient. Spends from a pool pass amount 0 and carry
    // their values in the policy.
    Json sign(i128 amount, std::string_view kind, Json policy) {
        auto tx = kelvarin_core::core::create_signed_tx(faucet_, me, amount, next_nonce(), kind, std::move(policy));
        EXPECT_TRUE(tx) << tx.error().message;
        return *tx;
    }
    // POST /submit to node 0; the refusal text or "ok".
    std::string submit(const Json& tx) {
        auto r = client_.request("127.0.0.1", net_.port(0), "/submit", tx.canonical());
        // Only an accepted transaction uses up a nonce; after a refusal the next one is signed
        // with the same number.
        if (r) ++queued_;
        return r ? "ok" : r.error().message;
    }
    // Finalises everything pending in one block.
    void finalise() {
        // Sends a transfer of 1 that takes the pending transactions along. A failed ASSERT leaves
        // only this helper, and the calling test goes on.
        auto r = net_.send(1, {"--include-pending"});
        ASSERT_EQ(r.status, 0) << r.err << net_.logs();
        // The finalised state now accounts for the queued nonces; keeping the old count would add
        // them twice.
        queued_ = 0;
    }
    i128 balance(const std::string& who) { return kelvarin_core::stark::balance_of(state(), who); }
    kelvarin_node::http::Client& client() { return client_; }

    std::string me;

private:
    t::Devnet net_;
    Json faucet_;
    Json chain_;
    i128 queued_ = 0;
    kelvarin_node::http::Client client_;
};

// The sibling digests for a tree of depth 20, four field elements each, turned into the prover's
// type. They belong to the pool as passed in, so the pool has to be read again once it has new
// leaves.
std::vector<prover::Digest> path_of(const Json& pool, size_t index) {
    std::vector<prover::Digest> out;
    for (const auto& s : pool_test::auth_path(pool, index, 20)) out.push_back({Felt(s[0]), Felt(s[1]), Felt(s[2]), Felt(s[3])});
    return out;
}

// Mode and depth go in as integers, amounts and field elements as decimal strings.
Json v2_inputs(const prover::PoolV2PublicInputs& pi) {
    return obj({{"mode", i128(pi.mode.v)}, {"root", digest_list(pi.root)}, {"nullifier", digest_list(pi.nullifier)},
                {"out_amount", std::to_string(pi.out_amount.v)}, {"aux1", digest_list(pi.aux1)},
                {"aux2", digest_list(pi.aux2)}, {"recipient", std::to_string(pi.recipient.v)},
                {"depth", i128(pi.depth.v)}});
}

// A v2 proof spending leaf `index` of the pool `pool` (mode 1: into `a` and `b`; mode 2: paid out).
Json v2_spend(const Json& pool, const prover::Note& note, size_t index, uint64_t mode, const prover::Note& a,
              const prover::Note& b, Felt recipient) {
    prover::SpendWitness w;
    w.mode = mode;
    w.input = note;
    w.index = index;
    w.siblings = path_of(pool, index);
    // Mode 1 replaces the input by two new notes, whose amounts share out the input's: 900 into
    // 600 and 300 in the test below.
    if (mode == 1) {
        w.out1 = a, w.out2 = b;
    } else {
        // Mode 2 pays out the whole note, so there is no change, and `a` and `b` are ignored. The
        // first output carries the amount with its other two fields at zero.
        w.out1 = {Felt(), Felt(), note.amount}, w.out2 = {};
        w.out_amount = note.amount, w.recipient = recipient;
    }
    // The public inputs come from the same witness as the proof, so the two describe the same
    // spend.
    const auto pi = prover::build_trace(w).second;
    auto proof = prover::prove_spend_v2(w);
    EXPECT_TRUE(proof) << (proof ? "" : proof.error());
    return obj({{"proof", kelvarin_core::hex::encode(proof->to_bytes())}, {"public_inputs", v2_inputs(pi)}});
}

// A v1 proof: leaf `index` pays `change`, and fee plus payout to the public note.
Json v1_spend(const Json& pool, const prover::Note& note, size_t index, const prover::Note& change, uint64_t fee,
              uint64_t payout, Felt recipient) {
    kelvarin_stark::runner_v1::V1Inputs in;
    // The depth must agree with the 20 levels that path_of delivers.
    in.fee = fee, in.payout = payout, in.recipient = recipient, in.depth = 20;
    prover::SpendWitness w;
    w.mode = 1;
    w.input = note;
    w.index = index;
    w.siblings = path_of(pool, index);
    w.out1 = change;
    // The second output is derived from fee, payout, recipient and depth and is not chosen freely.
    // The amounts must add up: 398 change + 2 fee + 500 payout = 900.
    w.out2 = kelvarin_stark::runner_v1::public_note(in);
    const auto pi = prover::build_trace(w).second;
    auto proof = prover::prove_spend_v2(w);
    EXPECT_TRUE(proof) << (proof ? "" : proof.error());
    // Only the change note's commitment is listed. The public note appears through the values it
    // is built from: fee, payout, recipient and depth.
    Json inputs = obj({{"root", digest_list(pi.root)}, {"nullifier", digest_list(pi.nullifier)},
                       {"out_commitment", digest_list(pi.aux1)}, {"fee", std::to_string(fee)},
                       {"payout", std::to_string(payout)}, {"recipient", std::to_string(recipient.v)},
                       {"depth", i128(20)}});
    return obj({{"proof", kelvarin_core::hex::encode(proof->to_bytes())}, {"public_inputs", inputs}});
}

}  // namespace

TEST(ShieldedDevnet, DepositsAreBoundToTheirAmountAndNotesFinaliseEndToEnd) {
    // The nodes find the build's own prover-verifier.
    EnvSet runner("ZAVELO_STARK_RUNNER", std::nullopt);
    ShieldedNet s;
    ASSERT_TRUE(s.up()) << s.net().logs();
    const std::string payee = "kelv1" + std::string(40, '5');
    // The proofs carry the payee as a field element and the transactions carry the address. Both
    // come from the same string so that they match.
    const Felt rid(*kelvarin_core::stark::recipient_id(payee));

    // A 1-unit deposit carrying a 900-unit note, in both pools: refused at the door.
    const prover::Note n900{Felt(21), Felt(22), 900};
    for (std::string_view kind : {"stark_deposit", "stark_v2_deposit"}) {
        // The policy is made for a note of 900 while the transaction moves 1. Neither refusal
        // raises the queue count, so the honest deposits below start from the same nonce.
        const std::string r = s.submit(s.sign(1, kind, pool_test::deposit_policy(n900)));
        EXPECT_NE(r.find(kind == "stark_deposit" ? "invalid stark deposit proof" : "invalid stark v2 deposit proof"),
                  std::string::npos)
            << r;
    }

    // Honest deposits of 900 into each pool.
    const prover::Note v1note{Felt(31), Felt(32), 900};
    ASSERT_EQ(s.submit(s.sign(900, "stark_v2_deposit", pool_test::deposit_policy(n900))), "ok");
    // Goes into the same block as the deposit before it; the count of accepted submissions gives
    // it the next nonce.
    ASSERT_EQ(s.submit(s.sign(900, "stark_deposit", pool_test::deposit_policy(v1note))), "ok");
    s.finalise();
    // Copied, because the next state() call replaces the chain that this value lives in.
    Json v2pool = *s.state().get("stark_pool_v2");
    Json v1pool = *s.state().get("stark_pool");
    ASSERT_EQ(v2pool.get("leaves")->as_list()->size(), 1u);
    ASSERT_EQ(v1pool.get("leaves")->as_list()->size(), 1u);

    // Pool v2: the 900 note splits into 600 and 300; the 600 note is withdrawn.
    const prover::Note n600{Felt(41), Felt(42), 600}, n300{Felt(43), Felt(44), 300};
    // Spends leaf 0 of the second pool. The 600 note becomes leaf 1, the index used for its
    // withdrawal below.
    ASSERT_EQ(s.submit(s.sign(0, "stark_v2_transfer", v2_spend(v2pool, n900, 0, 1, n600, n300, Felt()))), "ok");
    // Pool v1: the 900 note pays 500 out with a pool fee of 2, 398 stay as change.
    const prover::Note change{Felt(51), Felt(52), 398};
    Json v1w = v1_spend(v1pool, v1note, 0, change, 2, 500, rid);
    // Added outside the proof's public inputs, which hold only the recipient's field element.
    v1w.set("recipient", payee);
    ASSERT_EQ(s.submit(s.sign(0, "stark_withdraw", v1w)), "ok");
    s.finalise();
    // The transfer added leaves, so the path of leaf 1 has to come from the pool as it is after
    // that block.
    v2pool = *s.state().get("stark_pool_v2");
    Json w600 = v2_spend(v2pool, n600, 1, 2, {}, {}, rid);
    w600.set("recipient", payee);
    ASSERT_EQ(s.submit(s.sign(0, "stark_v2_withdraw", w600)), "ok");
    s.finalise();
    // 500 from the first pool and 600 from the second, paid to the same address.
    EXPECT_EQ(s.balance(payee), 500 + 600);
    // 900 deposited less 500 paid out less the fee of 2. The 300 still in the second pool are not
    // part of this balance.
    EXPECT_EQ(s.balance(kelvarin_core::stark::pool_address()), 398);

    // Every node restarts from its own store with no prover-verifier anywhere.
    EnvSet gone("ZAVELO_STARK_RUNNER", std::string("/nonexistent/stark_runner"));
    // Nodes already running keep the environment they were started with, so the node has to be
    // killed and started again for the missing path to matter.
    s.net().kill_node(2);
    EXPECT_TRUE(s.net().start(2)) << s.net().logs();

    // A node given an older but valid chain.json refuses to start and keeps every block.
    const Json now = s.chain(1);
    const size_t height = now.get("blocks")->as_list()->size();
    Json older = now;
    older.get_mut("blocks")->as_list_mut()->resize(1);
    // The node is stopped before its chain.json is replaced, so that it cannot be working on the
    // file at the same time.
    s.net().kill_node(1);
    const auto home1 = s.net().home() / "node1";
    std::ofstream(home1 / "chain.json", std::ios::trunc) << older.canonical();
    EXPECT_FALSE(s.net().start(1));
    const std::string log = t::read_file(s.net().home() / "node1.log");
    EXPECT_NE(log.find("chain.json (height 1) does not extend the stored chain (height " + std::to_string(height) + ")"),
              std::string::npos)
        << log;
    // Reads the database directly, because chain.json in this directory now holds the shortened
    // chain. The node did not start, so the test is alone with the store.
    auto store = kelvarin_core::store::NodeStore::open(home1 / "chain.kv.sqlite3");
    ASSERT_TRUE(store);
    auto kept = kelvarin_core::store::load_kv_conn(store->connection());
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->get("blocks")->as_list()->size(), height);
}

TEST(ShieldedDevnet, SlowCheckerIsCutOffWhileTheNodeKeepsAnswering) {
    t::ScratchDir dir;
    const auto slow = dir / "stark_runner";
    // Sleeps for 60 s and never gives a verdict, far beyond the limit of 3000 ms set below, so
    // only the timeout can end the check early.
    std::ofstream(slow) << "#!/bin/sh\nsleep 60\n";
    ::chmod(slow.c_str(), 0700);
    // Both variables are set before the devnet is created, so that its nodes start with them.
    EnvSet runner("ZAVELO_STARK_RUNNER", slow.string());
    EnvSet limit("ZAVELO_STARK_RUNNER_TIMEOUT_MS", std::string("3000"));
    ShieldedNet s(true);
    ASSERT_TRUE(s.up()) << s.net().logs();
    const prover::Note note{Felt(61), Felt(62), 100};
    ASSERT_EQ(s.submit(s.sign(100, "stark_deposit", pool_test::deposit_policy(note))), "ok");
    s.finalise();
    const Json pool = *s.state().get("stark_pool");
    // Fee and payout are 0, so the change note takes the full 100.
    const Json spend = v1_spend(pool, note, 0, {Felt(63), Felt(64), 100}, 0, 0, Felt());

    const Json tx = s.sign(0, "stark_spend", spend);
    const auto t0 = std::chrono::steady_clock::now();
    // While this runs, the test keeps off the members that submit() uses and polls through a
    // client of its own. If an ASSERT in the loop returns early, the future's destructor waits for
    // the call to end, so `s` and `tx` outlive it.
    auto pending = std::async(std::launch::async, [&] { return s.submit(tx); });
    kelvarin_node::http::Client other;
    double slowest = 0;
    int answered = 0;
    // The wait doubles as the pause between polls: at 100 ms each, a refusal after 3 s leaves room
    // for up to about 30 requests.
    while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const auto a = std::chrono::steady_clock::now();
        auto st = other.request("127.0.0.1", s.net().port(0), "/status", std::nullopt);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        ASSERT_TRUE(st) << st.error().message;
        slowest = std::max(slowest, took);
        ++answered;
    }
    const std::string refusal = pending.get();
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(refusal.find("stark_runner timed out after 3000 ms"), std::string::npos) << refusal;
    // Half of the script's 60 s sleep, so the refusal cannot have come from the script ending by
    // itself.
    EXPECT_LT(total, 30.0);
    EXPECT_GT(answered, 3);
    // A request stuck behind the check could wait for most of its 3 s, so a slowest answer below 1
    // s shows that the node was not blocked.
    EXPECT_LT(slowest, 1.0);
    std::printf("slow checker: refused after %.2f s; GET /status answered %d times, slowest %.3f s\n", total,
                answered, slowest);
}
