// The attester: start-up against a validator home, its checks before signing, the signed book
// and daily cap, the audit log, and attestations that the chain's own check accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/crypto.hpp"
#include "span_attester/attester.hpp"
#include "support/admission.hpp"
#include "support/cluster_server.hpp"

namespace fs = std::filesystem;
namespace ks = kelvarin_span_relay;
using namespace bridge_testing;
using namespace kelvarin_bridge_tools;
using Json = kelvarin_core::json::GenericJson;

namespace {

std::string read(const fs::path& p) { return read_text(p.string()); }

Json parse(const std::string& text) { return parse_json(text); }

// Builds the request that route() takes for signing. The method has to be upper case, since "post"
// is answered with 404.
ks::Req attest(const Json& body) {
    ks::Req r;
    r.method = "POST";
    r.path = "/attest";
    r.body = body.dump();
    return r;
}

// Gives each test a validator home on disk, a fake explorer that serves chain_locks and a fake
// Solana cluster, with conf pointing at all three. SetUp does not start the attester: each test
// calls start(conf) itself, so it can first change the caps, the home or the book.
struct Attester : ::testing::Test {
    fs::path dir;
    // Tests switch to another lock by assigning holder.lock, which must happen before
    // signed_intent() because the intent carries the lock id.
    Holder holder;
    // SetUp makes seven. Indices 0 to 3 are the genesis members by default; 4 to 6 are spare
    // identities for the mismatch cases.
    std::vector<wallet::Wallet> validators;
    // Guards chain_locks, which the tests change while the explorer's handler may be reading it.
    std::mutex mu;
    std::vector<Json> chain_locks;
    // Declared after mu and chain_locks so that it is destroyed before them, because its handler
    // reaches both through this.
    std::unique_ptr<FakeServer> explorer;
    ClusterServer cluster;
    ks::Conf conf;

    void SetUp() override {
        holder.genesis = std::string(ks::RESIDENT_GENESIS);
        holder.mint = std::string(ks::WRAPPED_MINT);
        dir = fs::temp_directory_path() / ("attester-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        for (int i = 0; i < 7; ++i) validators.push_back(wallet::Wallet::from_demo_seed(key(static_cast<uint8_t>(0x80 + i))));
        // Node 0 holds validator 3, node 1 validator 1, node 2 validator 0 and node 3 validator 2.
        // Each test that starts on this home therefore also shows that keys are matched to genesis
        // members by identity, not by position.
        write_home({3, 1, 0, 2}, 4);  // key files in another order than the genesis members
        // The list is copied into the reply on each request, so a set_lock() call after start() is
        // seen by the next attestation without a restart.
        explorer = std::make_unique<FakeServer>([this](const Request&) {
            std::lock_guard lock(mu);
            Json body = Json::object();
            body.insert("recent_locks", Json(chain_locks));
            return http_response(200, body.dump());
        });
        conf.home = (dir / "home").string();
        conf.bridge_dir = (dir / "bridge").string();
        conf.explorer_url = "http://127.0.0.1:" + std::to_string(explorer->port());
        conf.solana_rpc_url = cluster.url();
        // With these caps a single amount may reach 500 and a day 1000. Tests that need tighter
        // limits assign them before start().
        conf.per_tx_cap = 500;
        conf.daily_cap = 1000;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Node i holds validator order[i]; the genesis lists the first `genesis_size` validators.
    void write_home(const std::vector<int>& order, int genesis_size) {
        // Existing files are overwritten, so calling this again in a test undoes earlier damage to
        // these key files and to chain.json. Nothing is deleted: a node directory beyond
        // order.size() would stay as it was.
        for (size_t i = 0; i < order.size(); ++i) {
            const auto& w = validators[static_cast<size_t>(order[i])];
            fs::create_directories(dir / "home" / ("node" + std::to_string(i)));
            Json key = Json::object();
            key.insert("algorithm", Json(w.algorithm));
            key.insert("public_key", Json(w.public_key));
            key.insert("private_key", Json(w.private_key));
            std::ofstream(dir / "home" / ("node" + std::to_string(i)) / "validator.json", std::ios::trunc) << key.dump();
        }
        // Genesis members are validators 0 to genesis_size - 1 in index order, independent of
        // order, and carry public fields only. That independence lets a test make keys and genesis
        // disagree.
        Json set(Json::Array{});
        for (int i = 0; i < genesis_size; ++i) {
            Json m = Json::object();
            m.insert("algorithm", Json(validators[static_cast<size_t>(i)].algorithm));
            m.insert("public_key", Json(validators[static_cast<size_t>(i)].public_key));
            set.as_array_mut()->push_back(m);
        }
        Json genesis = Json::object();
        genesis.insert("validator_set", set);
        Json chain = Json::object();
        chain.insert("genesis", genesis);
        // Only node0 gets a chain.json, and its genesis has no hash field. start() accepts that;
        // the foreign-chain case adds a hash to be refused.
        std::ofstream(dir / "home" / "node0" / "chain.json", std::ios::trunc) << chain.dump();
    }

    // Appends a row and never replaces one, so a test that wants a different row for the same id
    // clears chain_locks first. An empty id stands for holder.lock.
    void set_lock(const std::string& status, uint64_t amount = AMOUNT, std::string id = {}) {
        std::lock_guard lock(mu);
        Json l = Json::object();
        l.insert("id", Json(id.empty() ? holder.lock : id));
        l.insert("owner", Json(holder.wallet.address));
        l.insert("dest_evm", Json(ks::gateway_evm_address()));
        l.insert("amount", Json(amount));
        l.insert("status", Json(status));
        l.insert("height", Json(uint64_t{3}));
        chain_locks.push_back(l);
    }

    Json request(const std::string& action, const Json& intent, std::optional<std::string> burn = std::nullopt) {
        Json b = Json::object();
        b.insert("action", Json(action));
        // The request's lock_id is taken from the intent, so the two agree unless a test
        // overwrites one afterwards. An intent that is not an object, or has no lock_id, gives a
        // null lock_id.
        const Json* id = intent.is_object() ? intent.get("lock_id") : nullptr;
        b.insert("lock_id", id ? *id : Json());
        b.insert("intent", intent);
        // Without a burn signature the key is left out altogether instead of being sent as null.
        if (burn) b.insert("burn_tx_signature", Json(*burn));
        return b;
    }

    // Returns one parsed object per line in the order written, so index i is the i-th audited
    // decision. A log that cannot be opened gives an empty list.
    std::vector<Json> audit_lines() {
        std::vector<Json> out;
        std::ifstream in(dir / "bridge" / "attester" / "audit.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(parse(line));
        return out;
    }

    // The chain's own attestation check, with the genesis validators as the registry.
    std::string chain_accepts(const std::string& action, const Json& attestations, uint64_t amount = AMOUNT) {
        auto state = kelvarin_core::json::Json::object();
        auto registry = kelvarin_core::json::Json::object();
        // The registry holds the four default genesis validators, so an attestation by one of the
        // spare ones has no entry here.
        for (size_t i = 0; i < 4; ++i) {
            auto identity = kelvarin_core::json::Json::object();
            identity.as_object_mut()->insert_or_assign("algorithm", kelvarin_core::json::Json(validators[i].algorithm));
            identity.as_object_mut()->insert_or_assign("public_key", kelvarin_core::json::Json(validators[i].public_key));
            registry.as_object_mut()->insert_or_assign(validators[i].address, identity);
        }
        state.as_object_mut()->insert_or_assign("registry", registry);
        Json lock = Json::object();
        lock.insert("id", Json(holder.lock));
        lock.insert("owner", Json(holder.wallet.address));
        lock.insert("dest_evm", Json(ks::gateway_evm_address()));
        lock.insert("amount", Json(amount));
        auto r = kelvarin_core::bridge::check_attestations(state, ks::RESIDENT_GENESIS, action,
                                                           *kelvarin_core::json::Json::from_generic(lock),
                                                           *kelvarin_core::json::Json::from_generic(attestations));
        // The chain's message is returned instead of a bool so that a failed comparison with "ok"
        // prints the reason.
        return r ? "ok" : r.error().message;
    }
};

}  // namespace

// Each step damages the home in one way and expects that way's own message. write_home() in
// between restores the key files and chain.json, so that an earlier fault cannot hide the next
// one.
TEST_F(Attester, start_up_checks_the_genesis_validators) {
    auto state = span_attester::start(conf);
    ASSERT_TRUE(state) << state.error();
    // The log is there right after start(), before a request has been routed.
    EXPECT_TRUE(fs::exists(dir / "bridge" / "attester" / "audit.jsonl"));

    // Four keys are loaded but the genesis lists seven members, so the keys cover only part of the
    // set.
    write_home({0, 1, 2, 3}, 7);
    EXPECT_EQ(span_attester::start(conf).error(),
              "span-attester self-check failed: loaded validator keys do not match the genesis validator set");
    // The counts agree at four here, but validator 4 stands where the genesis has validator 3, so
    // comparing sizes alone would let it through.
    write_home({0, 1, 2, 4}, 4);
    EXPECT_EQ(span_attester::start(conf).error(),
              "span-attester self-check failed: loaded validator keys do not match the genesis validator set");
    write_home({0, 1, 2, 3}, 4);
    std::ofstream(dir / "home" / "node2" / "validator.json", std::ios::trunc)
        << R"({"algorithm":"ed25519-demo","public_key":"aa","vault":{}})";
    EXPECT_EQ(span_attester::start(conf).error(), "span-attester: validator node2 missing private_key");
    fs::remove(dir / "home" / "node3" / "validator.json");
    write_home({0, 1, 2, 3}, 4);
    fs::remove(dir / "home" / "node0" / "chain.json");
    // Only the start of the message is compared, since the text after the colon gives the cause of
    // the failed read.
    EXPECT_TRUE(span_attester::start(conf).error().starts_with(
        "span-attester self-check failed: cannot read resident chain state: "));
    std::ofstream(dir / "home" / "node0" / "chain.json") << R"({"genesis":{}})";
    EXPECT_EQ(span_attester::start(conf).error(), "span-attester self-check failed: resident chain genesis validator_set missing");
    // The right validators, but node 0 holds another chain than the resident one.
    write_home({0, 1, 2, 3}, 4);
    // The genesis is copied out, given a hash and inserted back; changing the copy alone would
    // leave other_chain as it was.
    Json other_chain = parse(read(dir / "home" / "node0" / "chain.json"));
    Json genesis = *other_chain.get("genesis");
    genesis.insert("hash", Json(std::string(64, '9')));
    other_chain.insert("genesis", genesis);
    std::ofstream(dir / "home" / "node0" / "chain.json", std::ios::trunc) << other_chain.dump();
    EXPECT_EQ(span_attester::start(conf).error(), "span-attester self-check failed: node 0's chain (genesis " +
                                                      std::string(64, '9') + ") is not the resident chain " + conf.genesis);
    // A private key that is not the public key's fails the verify probe.
    write_home({0, 1, 2, 3}, 4);
    // Node 1 keeps its own public key, so the comparison with the genesis still passes. Only
    // signing with validator 5's private key and verifying against that public key shows the
    // mismatch.
    Json forged = parse(read(dir / "home" / "node1" / "validator.json"));
    forged.insert("private_key", Json(validators[5].private_key));
    std::ofstream(dir / "home" / "node1" / "validator.json", std::ios::trunc) << forged.dump();
    EXPECT_EQ(span_attester::start(conf).error(), "span-attester self-check failed: validator verify probe failed");
}

TEST_F(Attester, signs_a_mint_the_chain_accepts_and_books_it_once) {
    auto state = *span_attester::start(conf);
    set_lock("locked");
    const Json intent = holder.signed_intent();
    auto r = span_attester::route(*state, attest(request("mint", intent)));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Json& list = *r.body.get("attestations");
    // Three attestations come back although four keys are loaded: the reply carries as many as the
    // quorum, not one per member.
    ASSERT_EQ(list.as_array()->size(), 3u);
    EXPECT_EQ(r.body.get("quorum")->dump(), "3");
    EXPECT_EQ(r.body.get("members")->dump(), "4");
    EXPECT_EQ(chain_accepts("mint", list), "ok");
    EXPECT_NE(chain_accepts("release", list), "ok");  // the action is part of what was signed

    // Book entries are keyed by action and lock id, and the book is on disk by the time the reply
    // is returned.
    const Json book = parse(read(dir / "bridge" / "attester" / "signed.json"));
    const Json* entry = book.get("mint:" + holder.lock);
    ASSERT_NE(entry, nullptr);
    // Position 0 is checked because the JSON object keeps insertion order, which makes the field
    // order part of the saved format.
    EXPECT_EQ(entry->as_object()->at(0).first, "amount");
    EXPECT_EQ(*entry->get("day")->as_string(), ks::today_utc());

    // A repeat is signed again without a new book entry.
    auto again = span_attester::route(*state, attest(request("mint", intent)));
    EXPECT_EQ(again.status, 200);
    // With one entry after two signings, a client that repeats its request does not use up the
    // daily cap twice. The audit log below still has a line for each signing.
    EXPECT_EQ(state->book.size(), 1u);
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].dump().starts_with(R"({"service":"attester","decision":"signed","action":"mint","lock_id":")")) << lines[0].dump();
    EXPECT_EQ(lines[0].as_object()->back().first, "at");
}

TEST_F(Attester, refusals_table) {
    auto state = *span_attester::start(conf);
    const Json intent = holder.signed_intent();
    // A minted lock fits neither action, so a request that passes the earlier checks ends at the
    // status check: mint needs locked and release needs burned.
    set_lock("minted");
    // The intent is made for lock "ccc..." while the request names holder.lock. The overwrite is
    // needed because request() copies the intent's own lock_id.
    auto wrong_lock = holder.payload();
    wrong_lock.lock_id = std::string(64, 'c');
    Json mismatched = request("mint", holder.document(wrong_lock));
    mismatched.insert("lock_id", Json(holder.lock));
    // A null intent counts as absent and gives 400, while the number 5 is present but malformed
    // and gives 422.
    Json null_intent = request("mint", intent);
    null_intent.insert("intent", Json());
    Json five = request("mint", intent);
    five.insert("intent", Json(5));
    const std::pair<Json, std::pair<int, std::string>> cases[] = {
        {request("Mint", intent), {400, "action must be mint or release"}},
        {null_intent, {400, "intent is required"}},
        {five, {422, "malformed bridge intent"}},
        {mismatched, {409, "intent lock_id does not match the request"}},
        {request("mint", intent), {409, "lock status is minted, need locked"}},
        {request("release", intent), {409, "lock status is minted, need burned"}},
    };
    for (const auto& [body, expected] : cases) {
        auto r = span_attester::route(*state, attest(body));
        EXPECT_EQ(r.status, expected.first) << expected.second;
        EXPECT_EQ(*r.body.get("error")->as_string(), expected.second);
    }
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(*lines[0].get("action")->as_string(), "Mint");
    EXPECT_EQ(*lines[0].get("decision")->as_string(), "refused");
    EXPECT_EQ(*lines[0].get("reason")->as_string(), "action must be mint or release");

    {
        // Emptying the list covers the lock that is not visible, and also makes the row added next
        // the only one for this id.
        std::lock_guard lock(mu);
        chain_locks.clear();
    }
    EXPECT_EQ(*span_attester::route(*state, attest(request("mint", intent))).body.get("error")->as_string(),
              "lock is not visible on the resident chain");
    // The chain's row says AMOUNT + 1 while the intent was signed for AMOUNT.
    set_lock("locked", AMOUNT + 1);
    EXPECT_EQ(*span_attester::route(*state, attest(request("mint", intent))).body.get("error")->as_string(),
              "lock and intent disagree on owner or amount");

    auto routes = [&](std::string method, std::string path) {
        ks::Req r;
        r.method = std::move(method);
        r.path = std::move(path);
        return span_attester::route(*state, r);
    };
    EXPECT_EQ(routes("GET", "/attest").status, 404);
    EXPECT_EQ(routes("post", "/attest").status, 404);
    EXPECT_EQ(routes("POST", "/health").status, 404);
    EXPECT_EQ(routes("GET", "/health").body.dump(),
              R"({"ok":true,"members":4,"quorum":3,"genesis":")" + std::string(ks::RESIDENT_GENESIS) + R"(","stopped":false})");
    // STOP is made here as a directory, so its existence is what counts, not its content. The
    // running state notices it on the next request.
    fs::create_directories(dir / "bridge" / "STOP");
    const size_t before = audit_lines().size();
    ks::Req garbage = attest(Json());
    // The body is not valid JSON, yet the answer is 503 and not a parse error, so the stop check
    // comes before the body is read. Such a request leaves no audit line either.
    garbage.body = "{";
    EXPECT_EQ(span_attester::route(*state, garbage).status, 503);
    EXPECT_EQ(audit_lines().size(), before);
    EXPECT_EQ(*routes("GET", "/health").body.get("stopped"), Json(true));
}

TEST_F(Attester, caps_per_transaction_and_per_day) {
    // Set before start(), with 700 chosen so that the daily limit is reached by amounts that each
    // fit the limit of 300.
    conf.per_tx_cap = 300;
    conf.daily_cap = 700;
    auto state = *span_attester::start(conf);
    // 300 is the cap; 301 is over it.
    holder.lock = std::string(64, '1');
    set_lock("locked", 300, holder.lock);
    EXPECT_EQ(span_attester::route(*state, attest(request("mint", holder.signed_intent(300)))).status, 200);
    holder.lock = std::string(64, '2');
    set_lock("locked", 301, holder.lock);
    auto over = span_attester::route(*state, attest(request("mint", holder.signed_intent(301))));
    EXPECT_EQ(*over.body.get("error")->as_string(), "amount is outside the per-transaction cap");
    // 300 booked today: another 300 fits, then 101 more does not; earlier days do not count.
    state->book["mint:old"] = parse(R"({"amount":500,"day":"1999-01-01","at":1})");
    // 300 + 300 = 600 is within 700. Had the refused 301 been booked, the sum would be 901, and
    // with the 1999 entry counted it would be 1100; either would refuse this mint.
    holder.lock = std::string(64, '3');
    set_lock("locked", 300, holder.lock);
    EXPECT_EQ(span_attester::route(*state, attest(request("mint", holder.signed_intent(300)))).status, 200);
    holder.lock = std::string(64, '4');
    set_lock("locked", 101, holder.lock);
    // 600 + 101 = 701 is one over the cap, and it is answered with 429.
    auto capped = span_attester::route(*state, attest(request("mint", holder.signed_intent(101))));
    EXPECT_EQ(capped.status, 429);
    EXPECT_EQ(*capped.body.get("error")->as_string(), "daily bridge cap reached");
    holder.lock = std::string(64, '5');
    set_lock("locked", 100, holder.lock);
    // 600 + 100 = 700 passes, so the daily cap itself may be reached, and the refused 101 took
    // nothing from it.
    EXPECT_EQ(span_attester::route(*state, attest(request("mint", holder.signed_intent(100)))).status, 200);
}

TEST_F(Attester, release_needs_a_verified_solana_burn) {
    auto state = *span_attester::start(conf);
    set_lock("burned");
    const Json intent = holder.signed_intent();
    auto missing = span_attester::route(*state, attest(request("release", intent)));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(*missing.body.get("error")->as_string(), "burn_tx_signature is required for release");
    // 64 bytes is the length of a Solana signature, so this one is well formed and fails only
    // because the cluster has no such transaction.
    const std::string unknown = base58::b58encode(Bytes(64, 4));
    auto not_found = span_attester::route(*state, attest(request("release", intent, unknown)));
    EXPECT_EQ(*not_found.body.get("error")->as_string(),
              "Solana burn verification failed: burn transaction not found on Solana");

    // The holder's burn, as the bridge program would record it, first as a failed transaction.
    const Key mint = *base58::b58decode_pubkey(ks::WRAPPED_MINT);
    // The record account's address is derived from the program id and the lock id, so the test can
    // find the account again below to change its owner.
    const Key record_address = solana::burn_record_pda(ks::program_id(), holder.lock)->first;
    std::string signature;
    cluster.with([&](FakeCluster& c) {
        signature = put_burn_on_cluster(c, holder, ks::program_id(), mint);
        // A transaction can be found on the cluster and still have failed; a non-null err marks
        // that. Setting err back to null below turns the same signature into a successful burn,
        // and the earlier refusal does not stick.
        c.transactions[signature].err = parse(R"({"Custom":1})");
    });
    auto failed = span_attester::route(*state, attest(request("release", intent, signature)));
    EXPECT_EQ(*failed.body.get("error")->as_string(), "Solana burn verification failed: burn transaction failed on Solana");
    cluster.with([&](FakeCluster& c) { c.transactions[signature].err = Json(); });
    auto ok = span_attester::route(*state, attest(request("release", intent, signature)));
    ASSERT_EQ(ok.status, 200) << ok.body.dump();
    EXPECT_EQ(chain_accepts("release", *ok.body.get("attestations")), "ok");
    // This release has already been signed once, yet the repeat is refused after the owner
    // changes. An earlier signing does not let a request skip the burn check.
    cluster.with([&](FakeCluster& c) { c.accounts[record_address].owner = key(1); });
    auto foreign = span_attester::route(*state, attest(request("release", intent, signature)));
    EXPECT_EQ(*foreign.body.get("error")->as_string(), "Solana burn verification failed: burn record account is foreign-owned");
}

TEST_F(Attester, an_unsaved_book_signs_nothing) {
    auto state = *span_attester::start(conf);
    set_lock("locked");
    const fs::path book = dir / "bridge" / "attester" / "signed.json";
    // The book is written through signed.json.tmp, and a directory of that name makes the write
    // fail without touching file permissions.
    fs::create_directory(book.string() + ".tmp");
    auto r = span_attester::route(*state, attest(request("mint", holder.signed_intent())));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.dump(), R"({"error":"cannot save the signed book"})");
    // The entry must be gone from memory too. If it stayed, the amount would count towards the
    // daily cap though nothing was signed or saved.
    EXPECT_TRUE(state->book.empty());
    EXPECT_FALSE(fs::exists(book));
    // A line for the failure may exist, but none may claim a signature that was not handed out.
    for (const auto& line : audit_lines()) EXPECT_NE(*line.get("decision")->as_string(), "signed") << line.dump();
    // Once the book can be written the same request is signed and booked.
    fs::remove(book.string() + ".tmp");
    // The retry uses the same state without a restart, so a failed save does not leave the
    // attester stuck.
    EXPECT_EQ(span_attester::route(*state, attest(request("mint", holder.signed_intent()))).status, 200);
    EXPECT_NE(parse(read(book)).get("mint:" + holder.lock), nullptr);
}

TEST_F(Attester, a_damaged_book_stops_start_up_and_a_saved_one_keeps_the_cap) {
    const fs::path book = dir / "bridge" / "attester" / "signed.json";
    // The directory has to be made by hand because start() has not run yet in this test.
    fs::create_directories(book.parent_path());
    // Each text is paired with a fragment of its message: cut-off JSON, JSON that is not an
    // object, an entry that is not an object, a fractional amount and a missing day. Starting with
    // such a book could undercount what was already signed today.
    const std::pair<const char*, std::string> damaged[] = {
        {R"({"mint:a":{"amount":600,"day":)", "EOF while parsing"},
        {"[]", "not a JSON object"},
        {R"({"mint:a":5})", "entry mint:a has no whole amount and day"},
        {R"({"mint:a":{"amount":1.5,"day":"2026-01-01"}})", "entry mint:a has no whole amount and day"},
        {R"({"mint:a":{"amount":600}})", "entry mint:a has no whole amount and day"},
    };
    for (const auto& [text, why] : damaged) {
        std::ofstream(book, std::ios::trunc) << text;
        auto started = span_attester::start(conf);
        ASSERT_FALSE(started) << text;
        EXPECT_TRUE(started.error().starts_with("span-attester: signed book " + book.string() + " is damaged (")) << started.error();
        EXPECT_NE(started.error().find(why), std::string::npos) << started.error();
        EXPECT_EQ(read(book), text);  // left for the operator to look at
    }

    // A book saved today keeps counting after a restart: 600 of 700 are taken.
    conf.daily_cap = 700;
    // The last damaged text is still on disk and would stop the next start().
    fs::remove(book);
    {
        // The inner scope releases this state before the restart, so the second one can know of
        // the 600 only from signed.json.
        auto state = *span_attester::start(conf);
        set_lock("locked", 300, std::string(64, '1'));
        set_lock("locked", 300, std::string(64, '2'));
        for (char c : {'1', '2'}) {
            holder.lock = std::string(64, c);
            EXPECT_EQ(span_attester::route(*state, attest(request("mint", holder.signed_intent(300)))).status, 200);
        }
    }
    auto restarted = span_attester::start(conf);
    ASSERT_TRUE(restarted) << restarted.error();
    holder.lock = std::string(64, '3');
    set_lock("locked", 300, holder.lock);
    // 600 + 300 = 900 is over 700. With an empty book the same 300 would fit, so the 429 proves
    // that the saved entries were loaded.
    auto capped = span_attester::route(**restarted, attest(request("mint", holder.signed_intent(300))));
    EXPECT_EQ(capped.status, 429);
    EXPECT_EQ(*capped.body.get("error")->as_string(), "daily bridge cap reached");
}

TEST_F(Attester, idle_connections_leave_health_answering) {
    std::shared_ptr<span_attester::State> state = *span_attester::start(conf);
    // The handler holds its own shared_ptr to the state, so the state lives as long as the handler
    // does, even past the end of this test.
    const uint16_t port = bridge_admission::serve_in_background([state](const ks::Req& req) { return span_attester::route(*state, req); },
                                                                ks::service_limits());
    const size_t count = bridge_admission::idle_connection_count();
    const auto flood = bridge_admission::health_under_idle_connections(port, count, 10);
    // The other results mean something only if the full number of idle connections was really held
    // open.
    EXPECT_EQ(flood.held, count);
    EXPECT_TRUE(flood.all_answered);
    EXPECT_LT(flood.slowest_health_ms, 1000.0);
    // At most one extra thread is allowed however large count is, which rules out a thread per
    // idle connection.
    EXPECT_LE(flood.threads_during, flood.threads_before + 1) << flood.threads_before;
    std::printf("attester: %zu idle connections, slowest /health %.1f ms, threads %ld -> %ld\n", flood.held,
                flood.slowest_health_ms, flood.threads_before, flood.threads_during);
}
