// Admission: the ordered checks on a signed transaction, proposal batches and the sender rate limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "kelvarin_node/admission.hpp"
#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
namespace adm = kelvarin_node::admission;
using t::i128;
using t::Json;
using t::List;
using t::Object;
using Clock = std::chrono::steady_clock;

namespace {

struct EnvVar {
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() { unsetenv(name_); }
    const char* name_;
};

// A funded sender's signed transfer on the head state of an init home.
class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        state = *t::load(home.node_dir(0) / "chain.json").get("state");
        tx = t::transfer(home.faucet(), 1, 5);
    }
    std::string check(const Json& candidate, const Json& on, std::optional<i128> expected = std::nullopt,
                      bool first = true) {
        adm::SenderRateLimiter limiter(100, 6000);
        auto r = adm::precheck_tx_inner(on, candidate, limiter, expected, first, nullptr);
        return r ? "ok" : r.error().message;
    }
    t::DevnetHome home;
    Json state;
    Json tx;
};

Json with(Json v, std::string_view key, Json value) {
    v.set(std::string(key), std::move(value));
    return v;
}
Json without(Json v, std::string_view key) {
    v.as_object_mut()->erase(std::string(key));
    return v;
}
Json with_auth(const Json& tx, std::string_view key, std::optional<Json> value) {
    Json auth = *tx.get("auth");
    if (value)
        auth.set(std::string(key), *value);
    else
        auth.as_object_mut()->erase(std::string(key));
    return with(tx, "auth", auth);
}

}  // namespace

// Each row breaks one check and, where one exists, also a later one: the earlier refusal wins.
TEST_F(Admission, ChecksRunInOrderAndTheFirstRefusalAnswers) {
    const std::string sender = *tx.get("sender")->as_str();
    const Json bad_kind = with(tx, "kind", Json("mint"));
    struct Row {
        const char* name;
        Json tx;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"not an object", Json(List{tx}), "transaction must be an object"},
        {"extra key before chain id", with(with(tx, "extra", Json(1)), "chain_id", Json("x")), "unknown or missing tx fields"},
        {"missing auth", without(tx, "auth"), "unknown or missing tx fields"},
        {"foreign chain before auth", with(with(tx, "chain_id", Json("kelvarin-local-devnet-11")), "auth", Json(1)),
         "invalid chain or tx kind"},
        {"unknown kind", bad_kind, "invalid chain or tx kind"},
        {"kind not text", with(tx, "kind", Json(i128(3))), "invalid chain or tx kind"},
        {"auth without public key", with_auth(tx, "public_key", std::nullopt), "invalid auth structure"},
        {"auth with a fifth key", with_auth(tx, "extra", Json(1)), "invalid auth structure"},
        {"signature not text", with_auth(tx, "signature", Json(i128(1))), "invalid auth field types"},
        {"ecdsa while off", with_auth(tx, "algorithm", Json("ECDSA-secp256k1")), "invalid sender/public key"},
        {"underivable key", with_auth(tx, "public_key", Json("00")), "invalid sender/public key"},
        {"key of another sender", with(tx, "sender", Json(t::recipient(9))), "public key does not own sender address"},
        {"recipient upper case", with(tx, "recipient", Json("kelv1" + std::string(40, 'A'))), "invalid recipient"},
        {"recipient 44 bytes", with(tx, "recipient", Json("kelv1" + std::string(39, 'a'))), "invalid recipient"},
        {"recipient 46 bytes", with(tx, "recipient", Json("kelv1" + std::string(41, 'a'))), "invalid recipient"},
        {"nonce 0 before fee", with(with(tx, "nonce", Json(i128(0))), "fee", Json(i128(2))), "invalid nonce"},
        {"nonce past 64 bits", with(tx, "nonce", Json(i128(9223372036854775807) + 1)), "invalid nonce"},
        {"negative fee", with(tx, "fee", Json(i128(-1))), "invalid fee"},
        {"fee 2", with(tx, "fee", Json(i128(2))), "fee must equal 1 for this prototype"},
        {"fee 0", with(tx, "fee", Json(i128(0))), "fee must equal 1 for this prototype"},
        {"negative amount before policy", with(with(tx, "amount", Json(i128(-1))), "policy", Json(1)), "invalid amount"},
        {"policy a list", with(tx, "policy", Json::list()), "invalid policy"},
        {"replayed nonce before balance", with(with(tx, "nonce", Json(i128(2))), "amount", Json(i128(1) << 60)),
         "nonce mismatch / replay"},
        {"transfer of nothing", with(tx, "amount", Json(i128(0))), "invalid transfer amount"},
        {"amount beyond balance", with(tx, "amount", Json(i128(1000000))), "insufficient funds"},
        {"valid", tx, "ok"},
    };
    for (const auto& row : rows) EXPECT_EQ(check(row.tx, state), row.expected) << row.name;
    (void)sender;
}

TEST_F(Admission, SizeCapComesFirstAndFollowsTheEnvironmentAtEveryCall) {
    const size_t size = tx.canonical().size();
    const Json oversized_and_malformed = with(tx, "extra", Json(std::string(300000, 'x')));
    {
        EnvVar unset(adm::ENV_MAX_TX_BYTES, nullptr);
        EXPECT_EQ(check(oversized_and_malformed, state), "transaction exceeds admission size cap");
        EXPECT_EQ(check(tx, state), "ok");
    }
    struct Row {
        std::string value;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"-1", "transaction exceeds admission size cap"},
        {"-0", "transaction exceeds admission size cap"},
        {"letters", "ok"},
        {"", "ok"},
        {" 10", "ok"},
        {"99999999999999999999999", "ok"},
        {"+" + std::to_string(size), "ok"},
        {std::to_string(size - 1), "transaction exceeds admission size cap"},
        {"+" + std::to_string(size - 1), "transaction exceeds admission size cap"},
    };
    for (const auto& row : rows) {
        EnvVar cap(adm::ENV_MAX_TX_BYTES, row.value.c_str());
        EXPECT_EQ(check(tx, state), row.expected) << "[" << row.value << "]";
    }
}

// A starkx statement carries its whole public memory: a minimal sync (6143 image words and 16
// outputs as pairs) is about half a megabyte and passes the default cap for its kinds, which other
// kinds do not get; a cap the operator sets holds for every kind.
TEST_F(Admission, StarkxStatementsHaveACapThatFitsThem) {
    Json pairs = Json::list();
    for (int a = 1; a <= 6143 + 16; ++a)
        pairs.as_list_mut()->push_back(Json(kelvarin_core::json::List{Json(i128(a)), Json("0x" + std::string(64, '0'))}));
    Json policy = Json::object();
    policy.set("pairs", pairs);
    policy.set("proof", "0x" + std::string(64 * 200, '1'));
    const Json sync = with(with(tx, "kind", Json("starkx_sync")), "policy", policy);
    ASSERT_GT(sync.canonical().size(), adm::DEFAULT_MAX_TX_BYTES);
    ASSERT_LT(sync.canonical().size(), adm::STATEMENT_MAX_TX_BYTES);
    const Json big_transfer = with(tx, "policy", policy);
    EnvVar unset(adm::ENV_MAX_TX_BYTES, nullptr);
    EXPECT_NE(check(sync, state), "transaction exceeds admission size cap");
    EXPECT_EQ(check(big_transfer, state), "transaction exceeds admission size cap");
    EnvVar cap(adm::ENV_MAX_TX_BYTES, "262144");
    EXPECT_EQ(check(sync, state), "transaction exceeds admission size cap");
}

TEST_F(Admission, RawEvmEnvelopesSkipTheTransactionChecks) {
    const Json envelope(Object{{"chain_id", Json("kelvarin-local-devnet-10")}, {"kind", Json("evm_raw_transfer")}, {"raw", Json("0x")}});
    struct Row {
        const char* name;
        Json tx;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"bare prefix", envelope, "ok"},
        {"upper-case X", with(envelope, "raw", Json("0X00")), "invalid evm raw payload"},
        {"no prefix", with(envelope, "raw", Json("00")), "invalid evm raw payload"},
        {"raw not text", with(envelope, "raw", Json(i128(0))), "invalid evm raw payload"},
        {"too long", with(envelope, "raw", Json("0x" + std::string(2097151, '0'))), "invalid evm raw payload"},
        {"longest", with(envelope, "raw", Json("0x" + std::string(2097150, '0'))), "ok"},
        {"fourth key", with(envelope, "nonce", Json(i128(1))), "invalid evm_raw_transfer envelope"},
        {"foreign chain", with(envelope, "chain_id", Json("other")), "invalid evm_raw_transfer envelope"},
        // Without an EVM mode in the state, a contract envelope is an ordinary malformed transaction.
        {"contract envelope without evm", with(envelope, "kind", Json("evm_raw_contract")), "unknown or missing tx fields"},
    };
    EnvVar cap(adm::ENV_MAX_TX_BYTES, "4000000");
    for (const auto& row : rows) EXPECT_EQ(check(row.tx, state), row.expected) << row.name;
    const Json evm_state = with(state, "evm_mode", Json("evm-cancun-v1"));
    EXPECT_EQ(check(with(envelope, "kind", Json("evm_raw_contract")), evm_state), "ok");
    EXPECT_EQ(check(with(with(envelope, "kind", Json("evm_raw_contract")), "x", Json(1)), evm_state),
              "invalid evm_raw_contract envelope");
}

TEST_F(Admission, StateSettingsAreCheckedBeforeAuthorisation) {
    const Json broken_auth = with(tx, "auth", Json(1));
    EXPECT_EQ(check(broken_auth, with(state, "tx_format", Json("slim-v3"))), "unknown tx format");
    EXPECT_EQ(check(broken_auth, with(state, "tx_format", Json(i128(2)))), "unknown tx format");
    EXPECT_EQ(check(broken_auth, with(state, "ecdsa_mode", Json("on"))), "unknown ecdsa mode");
}

TEST_F(Admission, SlimFormatAuthorisesByRegisteredKey) {
    Json v2 = with(state, "tx_format", Json("slim-v2"));
    const Json& w = home.faucet();
    const std::string sender = *w.get("address")->as_str();
    auto signed_v2 = [&](bool include_key, std::string_view kind = "transfer") {
        return *kelvarin_core::core::create_signed_tx_v2(w, t::recipient(1), 5, 1, kind, Json::object(), std::nullopt,
                                                        nullptr, include_key);
    };
    Json registered = v2;
    registered.set("keys", Json(Object{{sender, Json(Object{{"algorithm", *w.get("algorithm")},
                                                            {"public_key", *w.get("public_key")}})}}));
    Json other_key = registered;
    other_key.get_mut("keys")->get_mut(sender)->set("public_key", *home.validators()[0].get("public_key"));
    Json other_alg = registered;
    other_alg.get_mut("keys")->get_mut(sender)->set("algorithm", Json("SLH-DSA-SHA2-128s"));

    EXPECT_EQ(check(signed_v2(true), v2), "ok");  // the transaction registers its key
    EXPECT_EQ(check(signed_v2(false), v2), "sender key not registered");
    EXPECT_EQ(check(signed_v2(false), registered), "ok");
    EXPECT_EQ(check(signed_v2(true), other_key), "public key does not match registered key");
    EXPECT_EQ(check(signed_v2(false), other_alg), "algorithm does not match registered key");
    EXPECT_EQ(check(with_auth(signed_v2(true), "public_key", Json(i128(1))), v2), "invalid auth field types");
    EXPECT_EQ(check(with(signed_v2(false), "sender", Json(i128(1))), registered), "invalid sender");
    EXPECT_EQ(check(signed_v2(true, "agent_transfer"), v2), "invalid auth structure");
    EXPECT_EQ(check(signed_v2(false, "agent_transfer"), v2), "AI agent key not authorized");
}

TEST_F(Admission, BalanceRulesApplyOnlyToASendersFirstTransaction) {
    // A validator's address holds no balance.
    const Json& poor = home.validators()[0];
    auto of_kind = [&](std::string_view kind, i128 amount) {
        return *kelvarin_core::core::create_signed_tx(poor, t::recipient(1), amount, 1, kind, Json::object());
    };
    struct Row {
        const char* kind;
        i128 amount;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"delegate", 0, "ok"},
        {"claim_staking_rewards", 0, "ok"},
        {"set_policy", 0, "insufficient admin fee"},
        {"unstake", 0, "insufficient fee balance"},
        {"stake", 1, "invalid stake amount or insufficient balance"},
        {"stake", 0, "invalid stake amount or insufficient balance"},
        {"evm_fund", 1, "insufficient funds"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(check(of_kind(row.kind, row.amount), state), row.expected) << row.kind;
        // A later transaction of a sender with pooled ones skips the balance rules.
        EXPECT_EQ(check(with(of_kind(row.kind, row.amount), "nonce", Json(i128(4))), state, i128(4), false), "ok")
            << row.kind;
    }
    // Balance 5 allows a transfer of 4, not 5.
    Json five = state;
    five.get_mut("balances")->set(*poor.get("address")->as_str(), Json(i128(5)));
    EXPECT_EQ(check(of_kind("transfer", 4), five), "ok");
    EXPECT_EQ(check(of_kind("transfer", 5), five), "insufficient funds");
}

TEST_F(Admission, RateLimitIsTheLastCheckAndOnlyPassingTransactionsPayATransaction) {
    adm::SenderRateLimiter limiter(0, 1);  // one admission per sender for the life of the limiter
    const Json replay = with(tx, "nonce", Json(i128(7)));
    EXPECT_EQ(t::outcome(adm::precheck_tx_inner(state, replay, limiter, std::nullopt, true, nullptr)), "nonce mismatch / replay");
    EXPECT_EQ(t::outcome(adm::precheck_tx_inner(state, tx, limiter, std::nullopt, true, nullptr)), "ok");
    EXPECT_EQ(t::outcome(adm::precheck_tx_inner(state, tx, limiter, std::nullopt, true, nullptr)),
              "per-sender admission rate exceeded");
    // Another sender has a bucket of its own.
    Json other = t::transfer(home.validators()[1], 1, 0);
    other.set("kind", Json("delegate"));
    EXPECT_EQ(t::outcome(adm::precheck_tx_inner(state, other, limiter, std::nullopt, true, nullptr)), "ok");
}

TEST(SenderRateLimiter, BucketHoldsTheRateAndRefillsContinuously) {
    adm::SenderRateLimiter limiter(100, 6000);  // 6000 per minute
    const auto t0 = Clock::now();
    int allowed = 0;
    for (int i = 0; i < 6001; ++i) allowed += limiter.allow_at("a", t0);
    EXPECT_EQ(allowed, 6000);
    EXPECT_FALSE(limiter.allow_at("a", t0 + std::chrono::milliseconds(9)));
    // The refused call moved the clock of the bucket, keeping what had accrued.
    EXPECT_TRUE(limiter.allow_at("a", t0 + std::chrono::milliseconds(11)));
    EXPECT_FALSE(limiter.allow_at("a", t0 + std::chrono::milliseconds(11)));
    // A reading earlier than the last one adds nothing.
    EXPECT_FALSE(limiter.allow_at("a", t0));
    EXPECT_TRUE(limiter.allow_at("b", t0));
}

TEST(SenderRateLimiter, RateIsReadOnceAsAPlainDecimal) {
    struct Row {
        const char* value;
        double per_second;
        double capacity;
    };
    const std::vector<Row> rows = {
        {nullptr, 100, 6000}, {"120", 2, 120},     {"0", 0, 1},        {"-5", 0, 1},
        {"0.5", 0.5 / 60, 1}, {"1e3", 1000.0 / 60, 1000}, {"0x10", 100, 6000}, {" 60", 100, 6000},
        {"60 ", 100, 6000},   {"", 100, 6000},    {"nan", 0, 1},
    };
    for (const auto& row : rows) {
        EnvVar rate(adm::ENV_RATE_PER_MIN, row.value);
        auto limiter = adm::SenderRateLimiter::default_limiter();
        EXPECT_DOUBLE_EQ(limiter.per_second(), row.per_second) << (row.value ? row.value : "unset");
        EXPECT_DOUBLE_EQ(limiter.capacity(), row.capacity) << (row.value ? row.value : "unset");
    }
}

TEST(SenderRateLimiter, RotatingSendersCannotGrowTheTableWithoutBound) {
    adm::SenderRateLimiter limiter(100, 6000);
    auto now = Clock::now();
    size_t largest = 0;
    // 300000 one-off senders, 1000 per simulated second: each bucket refills 10 ms after use.
    for (int i = 0; i < 300000; ++i) {
        if (i % 1000 == 0) now += std::chrono::seconds(1);
        ASSERT_TRUE(limiter.allow_at("s" + std::to_string(i), now));
        largest = std::max(largest, limiter.tracked_senders());
    }
    EXPECT_LE(largest, 65536u);
}

TEST(SenderRateLimiter, SweepForgetsOnlyRefilledBuckets) {
    adm::SenderRateLimiter limiter(1, 2);  // 60 per minute
    const auto t0 = Clock::now();
    for (int i = 0; i < 65534; ++i) ASSERT_TRUE(limiter.allow_at("idle" + std::to_string(i), t0));
    // Two draining senders, used up at the sweep's instant.
    const auto t1 = t0 + std::chrono::seconds(5);
    for (const char* s : {"busy-a", "busy-b"}) {
        ASSERT_TRUE(limiter.allow_at(s, t1));
        ASSERT_TRUE(limiter.allow_at(s, t1));
    }
    EXPECT_EQ(limiter.tracked_senders(), 65536u);
    EXPECT_TRUE(limiter.allow_at("newcomer", t1));
    EXPECT_EQ(limiter.tracked_senders(), 3u);
    // The drained buckets were kept: their senders are still refused.
    EXPECT_FALSE(limiter.allow_at("busy-a", t1));
    // A forgotten sender starts full, as its refilled bucket would have.
    EXPECT_TRUE(limiter.allow_at("idle7", t1));
    EXPECT_TRUE(limiter.allow_at("idle7", t1));
    EXPECT_FALSE(limiter.allow_at("idle7", t1));
}

TEST_F(Admission, ProposalBatchCarriesNoncesAndKeysForward) {
    Json chain = t::load(home.node_dir(0) / "chain.json");
    const Json& w = home.faucet();
    auto request = [](List txs) { return Json(Object{{"proposal", Json(Object{{"transactions", Json(std::move(txs))}})}}); };
    adm::SenderRateLimiter limiter(100, 6000);
    auto guard = [&](const Json& r) { return t::outcome(adm::guard_proposal(chain, r, limiter)); };

    EXPECT_EQ(guard(Json(i128(1))), "ok");
    EXPECT_EQ(guard(Json(Object{{"proposal", Json(Object{})}})), "ok");
    EXPECT_EQ(guard(request({})), "batch must contain 1..100 signed transactions");
    EXPECT_EQ(guard(Json(Object{{"proposal", Json(Object{{"transactions", Json(i128(1))}})}})),
              "batch must contain 1..100 signed transactions");
    EXPECT_EQ(guard(request(t::transfers(w, 1, 2))), "ok");
    List gap = t::transfers(w, 1, 2);
    gap[1] = t::transfer(w, 3);
    EXPECT_EQ(guard(request(gap)), "nonce mismatch / replay");
    List too_many(101, t::transfer(w, 1));
    EXPECT_EQ(guard(request(too_many)), "batch must contain 1..100 signed transactions");

    // On a slim state the second transaction of a sender may omit the key the first carried.
    chain.get_mut("state")->set("tx_format", Json("slim-v2"));
    auto v2 = [&](i128 nonce, bool key) {
        return *kelvarin_core::core::create_signed_tx_v2(w, t::recipient(1), 1, nonce, "transfer", Json::object(),
                                                         std::nullopt, nullptr, key);
    };
    EXPECT_EQ(guard(request({v2(1, true), v2(2, false)})), "ok");
    EXPECT_EQ(guard(request({v2(1, false), v2(2, false)})), "sender key not registered");

    // Every guarded pass takes one token per transaction again.
    adm::SenderRateLimiter three(0, 3);
    chain.get_mut("state")->as_object_mut()->erase("tx_format");
    EXPECT_EQ(t::outcome(adm::guard_proposal(chain, request(t::transfers(w, 1, 2)), three)), "ok");
    EXPECT_EQ(t::outcome(adm::guard_proposal(chain, request(t::transfers(w, 1, 2)), three)),
              "per-sender admission rate exceeded");
}
