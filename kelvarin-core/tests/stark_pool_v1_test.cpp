// The first shielded pool: public-input readers, the prover-verifier exchange and the three
// transaction kinds through the dispatcher, in blocks and on replay.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "chain_fixture.hpp"
#include "deposit_proofs.hpp"
#include "pool_chain_fixture.hpp"
#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/rescue.hpp"
#include "kelvarin_core/stark.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;
using json::List;

namespace {

using pool_test::obj;

namespace fs = std::filesystem;

std::string dec(uint64_t v) { return std::to_string(v); }

Json digest_list(const rescue::Digest& d) { return Json(List{dec(d[0]), dec(d[1]), dec(d[2]), dec(d[3])}); }

rescue::Digest leaf(uint64_t seed) {
    const uint64_t v[2] = {seed, seed * 3 + 1};
    return rescue::hash_elements(v);
}

// A prover-verifier stand-in: a shell script that logs each run and answers as told.
class Runner {
public:
    explicit Runner(const std::string& body) {
        dir_ = fs::temp_directory_path() / ("kelvarin-stark-runner-" + std::to_string(getpid()) + "-" +
                                            std::to_string(counter_++));
        fs::create_directories(dir_);
        path_ = dir_ / "stark_runner";
        std::ofstream f(path_);
        f << "#!/bin/sh\necho run >> '" << (dir_ / "runs").string() << "'\n" << body << "\n";
        f.close();
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~Runner() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path() const { return path_.string(); }
    size_t runs() const {
        std::ifstream f(dir_ / "runs");
        size_t n = 0;
        for (std::string line; std::getline(f, line);) ++n;
        return n;
    }

private:
    static inline int counter_ = 0;
    fs::path dir_, path_;
};

const std::string ACCEPT = "cat > /dev/null; echo '{\"valid\":true}'";

TEST(StarkV1Inputs, DecimalAndDigestReaders) {
    EXPECT_EQ(*stark::parse_decimal(Json("007"), "fee"), 7);
    for (const Json& bad : {Json(""), Json("+7"), Json("-7"), Json("7 "), Json(i128(7)),
                            Json("1" + std::string(39, '0'))})
        EXPECT_EQ(stark::parse_decimal(bad, "fee").error().message, "malformed stark public inputs (fee)");
    EXPECT_EQ(stark::parse_pi_digest(Json(List{"1", "2", "3"}), "root").error().message,
              "malformed stark public inputs (root)");
    EXPECT_EQ(stark::parse_pi_digest(Json(List{"1", "2", "3", "18446744069414584321"}), "nullifier").error().message,
              "malformed stark public inputs (nullifier out of field)");
    EXPECT_TRUE(stark::parse_pi_digest(Json(List{"1", "2", "3", "18446744069414584320"}), "root"));
}

TEST(StarkV1Inputs, RecipientIdNeedsALowercaseNativeAddress) {
    const std::string good = "kelv1" + std::string(40, 'a');
    EXPECT_TRUE(stark::recipient_id(good));
    EXPECT_NE(*stark::recipient_id(good), *stark::recipient_id("kelv1" + std::string(40, 'b')));
    for (const std::string& bad : {"kelv1" + std::string(40, 'A'), "kelv1" + std::string(39, 'a'),
                                   "kelv1" + std::string(41, 'a'), "kelv2" + std::string(40, 'a')})
        EXPECT_EQ(stark::recipient_id(bad).error().message, "invalid stark recipient address") << bad;
}

Json spend_inputs(const rescue::Digest& root, uint64_t nullifier_seed, const std::string& fee = "0",
                  const std::string& payout = "0", const std::string& recipient = "0", i128 depth = 20) {
    return obj({{"root", digest_list(root)},
                {"nullifier", digest_list(leaf(1000 + nullifier_seed))},
                {"out_commitment", digest_list(leaf(2000 + nullifier_seed))},
                {"fee", fee},
                {"payout", payout},
                {"recipient", recipient},
                {"depth", depth}});
}

TEST(StarkV1Inputs, PublicInputObjectChecks) {
    const rescue::Digest r = leaf(1);
    EXPECT_TRUE(stark::parse_public_inputs(spend_inputs(r, 1)));
    struct Case {
        Json inputs;
        std::string message;
    };
    Json extra = spend_inputs(r, 1);
    extra.set("memo", "x");
    std::vector<Case> cases = {
        {extra, "malformed stark public inputs"},
        {spend_inputs(r, 1, "0", "0", "0", 0), "malformed stark public inputs (depth)"},
        {spend_inputs(r, 1, "0", "0", "0", 21), "malformed stark public inputs (depth)"},
        {spend_inputs(r, 1, "4294967296"), "malformed stark public inputs (scalar range)"},
        {spend_inputs(r, 1, "0", "0", "18446744069414584321"), "malformed stark public inputs (scalar range)"},
        {spend_inputs(r, 1, "x"), "malformed stark public inputs (fee)"},
    };
    for (const auto& c : cases) EXPECT_EQ(stark::parse_public_inputs(c.inputs).error().message, c.message);
}

TEST(StarkRunner, ProofTextIsCheckedBeforeAnyProcess) {
    Runner runner(ACCEPT);
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    const Json pi = spend_inputs(leaf(1), 1);
    for (const Json& bad : {Json(""), Json("abc"), Json("AB"), Json(i128(12)), Json(std::string(1'000'002, 'a'))})
        EXPECT_EQ(stark::verify_or_reject(bad, pi).error().message, "malformed stark proof");
    EXPECT_EQ(runner.runs(), 0u);
    EXPECT_TRUE(stark::verify_or_reject(Json(std::string(1'000'000, 'a')), pi));
    EXPECT_EQ(runner.runs(), 1u);
}

TEST(StarkRunner, AnswersAndFailuresOfTheProgram) {
    const std::string fail = "stark verifier unavailable, rejecting (fail-closed): ";
    struct Case {
        std::string body;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {ACCEPT, ""},
        {"cat > /dev/null; echo '{\"valid\":false}'", "invalid stark proof"},
        {"cat > /dev/null; echo '{\"valid\":\"true\"}'", "invalid stark proof"},
        {"cat > /dev/null; echo '{\"valid\":1}'", "invalid stark proof"},
        {"cat > /dev/null; echo '{}'", "invalid stark proof"},
        {"cat > /dev/null; echo '[true]'", "invalid stark proof"},
        {"cat > /dev/null; echo '{\"valid\":true}'; echo ' boom ' >&2; exit 1",
         fail + "stark_runner failed (exit status: 1): boom"},
        {"cat > /dev/null; kill -9 $$", fail + "stark_runner failed (signal: 9): "},
        {"cat > /dev/null; echo 'not json'", fail + "stark_runner bad response: "},
        {"cat > /dev/null; echo '{\"valid\":true} x'", fail + "stark_runner bad response: "},
        {"cat > /dev/null; echo '{\"valid\":true}'; head -c 8000001 /dev/zero", fail + "stark_runner response too large"},
        // Exits without reading its input: the write or the exit status fails, closed either way.
        {"exit 3", fail},
    };
    const Json proof("00ff");
    const Json pi = spend_inputs(leaf(1), 1);
    for (const auto& c : cases) {
        Runner runner(c.body);
        test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
        auto r = stark::verify_or_reject(proof, pi);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.body << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.body << ": " << r.error().message;
        }
    }
}

TEST(StarkRunner, RequestCarriesTheProofAndInputsAsCompactJson) {
    Runner runner("cat > \"$(dirname \"$0\")/request\"; echo '{\"valid\":true}'");
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    const Json pi = spend_inputs(leaf(1), 1);
    ASSERT_TRUE(stark::verify_or_reject(Json("0a1b"), pi));
    std::ifstream f(fs::path(runner.path()).parent_path() / "request");
    std::string request((std::istreambuf_iterator<char>(f)), {});
    Json expected = obj({{"op", "verify"}, {"proof_hex", "0a1b"}, {"public_inputs", pi}});
    EXPECT_EQ(request, expected.to_generic()->dump());
}

// Where the prover-verifier comes from and how long it may take. Every failure is a refusal.
TEST(StarkRunner, RunnerTable) {
    const std::string fail = "stark verifier unavailable, rejecting (fail-closed): ";
    const Json inputs = spend_inputs(leaf(1), 1);
    test_chain::EnvGuard timeout("ZAVELO_STARK_RUNNER_TIMEOUT_MS", std::string("700"));
    {  // absent
        test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", std::string("/nonexistent/stark_runner"));
        EXPECT_EQ(stark::verify_or_reject(Json("00"), inputs).error().message,
                  fail + "stark_runner binary not built (looked at /nonexistent/stark_runner)");
    }
    {  // configured, but relative: it would resolve against whatever folder the node runs in
        test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", std::string("stark_runner"));
        EXPECT_EQ(stark::verify_or_reject(Json("00"), inputs).error().message,
                  fail + "stark_runner path must be absolute (ZAVELO_STARK_RUNNER=stark_runner)");
    }
    {  // slow: killed at the limit, refused
        Runner runner("sleep 60; echo '{\"valid\":true}'");
        test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(stark::verify_or_reject(Json("00"), inputs).error().message,
                  fail + "stark_runner timed out after 700 ms");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    }
    {  // writable by others: never run
        Runner runner(ACCEPT);
        fs::permissions(runner.path(), fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write);
        test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
        EXPECT_EQ(stark::verify_or_reject(Json("00"), inputs).error().message,
                  fail + "stark_runner is group- or world-writable, refusing to run it (" + runner.path() + ")");
        EXPECT_EQ(runner.runs(), 0u);
    }
    {  // planted in the working directory where the old search looked: never run
        Runner planted(ACCEPT);
        const fs::path work = fs::path(planted.path()).parent_path() / "work";
        fs::create_directories(work / "kelvarin-stark" / "target" / "release");
        fs::create_symlink(planted.path(), work / "kelvarin-stark" / "target" / "release" / "stark_runner");
        fs::create_directories(work / "target-build" / "release");
        fs::create_symlink(planted.path(), work / "target-build" / "release" / "stark_runner");
        const fs::path before = fs::current_path();
        fs::current_path(work);
        test_chain::EnvGuard unset("ZAVELO_STARK_RUNNER", std::nullopt);
        auto r = stark::verify_or_reject(Json("00"), inputs);
        fs::current_path(before);
        ASSERT_FALSE(r);
        EXPECT_EQ(planted.runs(), 0u);
        // The build's own runner refuses this proof, or is not built yet and is named.
        EXPECT_TRUE(r.error().message == "invalid stark proof" ||
                    r.error().message.find("/kelvarin-stark/target/release/stark_runner)") != std::string::npos)
            << r.error().message;
    }
}

TEST(StarkRunner, CertifiedReplayRunsNothing) {
    Runner runner("cat > /dev/null; echo '{\"valid\":false}'");
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    const Json inputs = spend_inputs(leaf(1), 1);
    EXPECT_EQ(stark::verify_or_reject(Json("00"), inputs).error().message, "invalid stark proof");
    core::CertifiedReplay replay;
    EXPECT_TRUE(stark::verify_or_reject(Json("00"), inputs));
    EXPECT_EQ(stark::verify_or_reject(Json("0"), inputs).error().message, "malformed stark proof");
    EXPECT_EQ(runner.runs(), 1u);
}

TEST(StarkRunner, PrefetchedVerdictIsTakenOnce) {
    Runner runner(ACCEPT);
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    const Json inputs = spend_inputs(leaf(1), 1);
    Json policy = Json::object();
    policy.set("proof", "00");
    policy.set("public_inputs", inputs);
    Json tx = Json::object();
    tx.set("kind", "stark_spend");
    tx.set("policy", policy);
    stark::prefetch_runner_verdict(tx);
    EXPECT_EQ(runner.runs(), 1u);
    EXPECT_TRUE(stark::verify_or_reject(Json("00"), inputs));
    EXPECT_EQ(runner.runs(), 1u);
    EXPECT_TRUE(stark::verify_or_reject(Json("00"), inputs));
    EXPECT_EQ(runner.runs(), 2u);
}

class StarkV1Chain : public pool_test::PoolChain {
protected:
    const Json& pool() const { return *state.get("stark_pool"); }
    rescue::Digest root() const { return *rescue::digest_from_hex(*pool().get("root")->as_str()); }
    static pool_test::prover::Note note(i128 amount, uint64_t seed) {
        using kelvarin_stark::field::Felt;
        return {Felt(seed), Felt(seed * 3 + 1), uint64_t(amount)};
    }
    Json deposit(i128 amount, uint64_t seed) {
        return sign(amount, "stark_deposit", pool_test::deposit_policy(note(amount, seed)));
    }
    Json spend(const Json& inputs) { return sign(0, "stark_spend", obj({{"proof", "ab"}, {"public_inputs", inputs}})); }
    Json withdraw(const Json& inputs, const std::string& to) {
        return sign(0, "stark_withdraw", obj({{"proof", "ab"}, {"public_inputs", inputs}, {"recipient", to}}));
    }
};

TEST_F(StarkV1Chain, DepositSpendWithdrawMoveValueAndKeepTheInvariant) {
    Runner runner(ACCEPT);
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    const std::string pool_addr = stark::pool_address();
    const std::string to = "kelv1" + std::string(40, '7');
    const i128 start = stark::balance_of(state, me), fees_before = core::int_member(state, "fee_pool");

    ASSERT_TRUE(apply(deposit(1000, 1)));
    EXPECT_EQ(stark::balance_of(state, pool_addr), 1000);
    EXPECT_EQ(stark::balance_of(state, me), start - 1001);
    EXPECT_EQ(core::int_member(pool(), "leaf_count"), 1);
    EXPECT_EQ(*pool().get("leaves")->as_list()->at(0).as_str(), pool_test::note_text(note(1000, 1)));

    auto r = apply(spend(spend_inputs(root(), 1, "3")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(stark::balance_of(state, pool_addr), 997);
    EXPECT_EQ(core::int_member(pool(), "fees"), 3);
    EXPECT_EQ(core::int_member(pool(), "leaf_count"), 2);

    const std::string rid = std::to_string(*stark::recipient_id(to));
    r = apply(withdraw(spend_inputs(root(), 2, "2", "500", rid), to));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(stark::balance_of(state, to), 500);
    EXPECT_EQ(stark::balance_of(state, pool_addr), 495);
    EXPECT_EQ(core::int_member(pool(), "total_out"), 500);
    EXPECT_EQ(core::int_member(state, "fee_pool"), fees_before + 3 + 3 + 2);
    EXPECT_EQ(core::int_member(*state.get("nonces"), me), 3);
    EXPECT_TRUE(stark::assert_invariant(state, pool()));
    EXPECT_EQ(pool().get("nullifiers")->as_list()->size(), 2u);
    EXPECT_EQ(runner.runs(), 2u);

    // The same nullifier again is refused before any process runs, and changes nothing.
    const std::string before = state.canonical();
    EXPECT_EQ(apply(spend(spend_inputs(root(), 1))).error().message, "stark nullifier already spent");
    EXPECT_EQ(runner.runs(), 2u);
    EXPECT_EQ(state.canonical(), before);
}

TEST_F(StarkV1Chain, RefusalsLeaveTheStateUnchanged) {
    Runner runner(ACCEPT);
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    ASSERT_TRUE(apply(deposit(1000, 1)));
    const rescue::Digest r0 = root();
    const i128 balance = stark::balance_of(state, me);
    const std::string to = "kelv1" + std::string(40, '7');
    const std::string rid = std::to_string(*stark::recipient_id(to));
    const std::string other_rid = std::to_string(*stark::recipient_id("kelv1" + std::string(40, '8')));
    // Each case is signed with the next nonce; a refused case leaves that nonce unused, so the
    // cases are built and applied one at a time.
    std::vector<std::pair<std::function<Json()>, std::string>> cases = {
        {[&] { return sign(balance, "stark_deposit", obj({{"commitment", rescue::digest_hex(leaf(2))}, {"proof", "00"}})); },
         "invalid stark deposit amount or insufficient balance"},
        {[&] { return sign(5, "stark_deposit", obj({{"commitment", std::string(64, 'A')}, {"proof", "00"}})); },
         "malformed stark digest"},
        {[&] { return sign(5, "stark_spend", obj({{"proof", "ab"}, {"public_inputs", spend_inputs(r0, 1)}})); },
         "stark_spend amount must be zero"},
        {[&] {
             return sign(5, "stark_spend",
                         obj({{"proof", "ab"}, {"public_inputs", spend_inputs(r0, 1)}, {"memo", "x"}}));
         },
         "stark_spend requires proof and public_inputs policy"},
        {[&] { return spend(spend_inputs(r0, 1, "0", "1")); }, "stark spend must not carry a payout or recipient"},
        {[&] { return spend(spend_inputs(r0, 1, "0", "0", "0", 19)); }, "stark depth mismatch"},
        {[&] { return spend(spend_inputs(leaf(77), 1)); }, "unknown or stale stark root"},
        {[&] { return spend(spend_inputs(r0, 1, "1001")); }, "stark pool balance underflow"},
        {[&] { return withdraw(spend_inputs(r0, 1, "0", "0", rid), to); }, "stark withdraw requires a public payout"},
        {[&] { return withdraw(spend_inputs(r0, 1, "0", "5", other_rid), to); }, "stark recipient binding mismatch"},
        {[&] { return withdraw(spend_inputs(r0, 1, "0", "5", rid), "kelv1" + std::string(40, 'G')); },
         "invalid stark recipient address"},
        {[&] { return withdraw(spend_inputs(r0, 1, "1", "1000", rid), to); }, "stark pool balance underflow"},
    };
    for (auto& [make, message] : cases) {
        const std::string before = state.canonical();
        Json tx = make();
        auto r = apply(tx);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().message, message);
        EXPECT_EQ(state.canonical(), before) << message;
        --nonce;
    }
    EXPECT_EQ(runner.runs(), 0u);
}

// Entry checks on transaction documents that the dispatcher would already refuse or never send.
TEST_F(StarkV1Chain, EntryChecksOfThePoolItself) {
    auto doc = [&](i128 amount, std::string_view kind, Json policy, std::string recipient = "") {
        return obj({{"sender", me}, {"recipient", recipient.empty() ? me : recipient}, {"amount", amount},
                    {"kind", kind}, {"nonce", i128(1)}, {"policy", std::move(policy)}});
    };
    const Json commit = obj({{"commitment", rescue::digest_hex(leaf(2))}, {"proof", "00"}});
    Json rich = state;
    stark::set_balance(rich, me, i128(5'000'000'000));
    struct Case {
        Json tx;
        std::string message;
    };
    const Case cases[] = {
        {doc(-1, "stark_deposit", commit), "invalid stark amount"},
        {doc(i128(1) << 63, "stark_deposit", commit), "invalid stark amount"},
        {doc(5, "stark_burn", Json::object()), "unknown stark operation"},
        {doc(5, "stark_deposit", commit, "kelv1" + std::string(40, '1')),
         "stark transactions require signed self-recipient and policy object"},
        {doc(5, "stark_deposit", Json("x")), "stark transactions require signed self-recipient and policy object"},
        {doc(4294967296, "stark_deposit", commit), "stark deposit amount out of note range"},
    };
    for (const auto& c : cases) {
        const std::string before = rich.canonical();
        EXPECT_EQ(stark::apply_stark(rich, c.tx).error().message, c.message);
        EXPECT_EQ(rich.canonical(), before);
    }
    // The largest deposit leaves exactly the stark fee's unit, which is then paid.
    Json s = state;
    stark::set_balance(s, me, 500);
    ASSERT_TRUE(stark::apply_stark(s, doc(499, "stark_deposit", pool_test::deposit_policy(note(499, 2)))));
    EXPECT_EQ(stark::balance_of(s, me), 0);
    stark::set_balance(s, me, 0);
    EXPECT_EQ(stark::apply_stark(s, doc(0, "stark_spend", Json::object())).error().message,
              "insufficient stark fee balance");
}

TEST_F(StarkV1Chain, RejectedProofRecordsNothing) {
    Runner runner("cat > /dev/null; echo '{\"valid\":false}'");
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    ASSERT_TRUE(apply(deposit(1000, 1)));
    const std::string before = state.canonical();
    EXPECT_EQ(apply(spend(spend_inputs(root(), 1))).error().message, "invalid stark proof");
    EXPECT_EQ(state.canonical(), before);
}

TEST_F(StarkV1Chain, PoolRequiresTheResearchRegistry) {
    state.set("registry", Json::object());
    EXPECT_EQ(apply(deposit(10, 1)).error().message, "stark pool requires a fresh ZUQ genesis (validator registry)");
}

TEST_F(StarkV1Chain, BlocksWithPoolTransactionsCommitAndReplay) {
    Runner runner(ACCEPT);
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", runner.path());
    const std::string to = "kelv1" + std::string(40, '7');
    const std::string rid = std::to_string(*stark::recipient_id(to));
    auto block = core::local_finalize(t.chain, {deposit(1000, 1), deposit(50, 2)}, t.validators);
    ASSERT_TRUE(block) << block.error().message;
    state = *t.chain.get("state");
    block = core::local_finalize(t.chain, {spend(spend_inputs(root(), 1, "4")), withdraw(spend_inputs(root(), 2, "1", "40", rid), to)},
                                 t.validators);
    ASSERT_TRUE(block) << block.error().message;
    ASSERT_EQ(block->get("transactions")->as_list()->size(), 2u);
    const Json& final_state = *t.chain.get("state");
    EXPECT_EQ(stark::balance_of(final_state, to), 40);
    EXPECT_EQ(core::native_supply(final_state), core::RESEARCH_SUPPLY);
    auto replay = core::verify_chain(t.chain);
    EXPECT_TRUE(replay) << replay.error().message;
}

}  // namespace
