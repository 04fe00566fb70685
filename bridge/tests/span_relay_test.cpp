// The relay: its records and state file, the HTTP API, and the lock state machine driving a
// lock all the way through against loopback stand-ins of the explorer, the dashboard, the
// attester and the Solana cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/base64.hpp"
#include "kelvarin_core/crypto.hpp"
#include "span_attester/attester.hpp"
#include "span_relay/relay.hpp"
#include "support/admission.hpp"
#include "support/resident_chain.hpp"
#include "support/cluster_server.hpp"

namespace fs = std::filesystem;
namespace ks = kelvarin_span_relay;
using namespace bridge_testing;
using namespace kelvarin_bridge_tools;
using span_relay::Service;
using solana_relayer::Keypair;
using Json = kelvarin_core::json::GenericJson;

namespace {

std::string read(const fs::path& p) { return read_text(p.string()); }

Json parse(const std::string& text) { return parse_json(text); }

// The Json is serialised here, so a request built this way carries well-formed text. A test that
// needs a broken body has to fill in the Req by hand.
ks::Req post(const std::string& path, const Json& body) {
    ks::Req r;
    r.method = "POST";
    r.path = path;
    r.body = body.dump();
    return r;
}

// The query is a separate map and not part of the path, so "/status" with a lock_id is passed as
// path "/status" plus {"lock_id": ...}, already split the way the router takes it.
ks::Req get(const std::string& path, std::map<std::string, std::string> query = {}) {
    ks::Req r;
    r.method = "GET";
    r.path = path;
    r.query = std::move(query);
    return r;
}

// The decoded optional is dereferenced without a check, so WRAPPED_MINT must be valid base58 for a
// public key.
Key mint_key() { return *base58::b58decode_pubkey(ks::WRAPPED_MINT); }

struct Relay : ::testing::Test {
    fs::path dir;
    Holder holder;
    ClusterServer cluster;
    std::mutex mu;  // guards the stand-ins' shared values below
    // What the fake explorer lists as recent_locks. The relay learns of a status change from here,
    // so a test moves a lock along by replacing this list and then calling poll_once.
    std::vector<Json> chain_locks;
    bool explorer_up = true;
    // The answer to account lookups on the fake dashboard. With nonce 7 the relay's next chain
    // transaction must carry nonce 8, which the whole-road test checks.
    Json account = parse(R"({"nonce":7,"key_registered":false})");
    // Request bodies as the attester received them, in order of arrival. A request is recorded
    // before the status is chosen, so refused ones count too.
    std::vector<Json> attest_requests;
    std::vector<Json> submissions;
    int attester_status = 200;
    // Declared after mu and the values their handlers use, so they are destroyed before them.
    // Moving them above mu would let a handler touch members that are already gone.
    std::unique_ptr<FakeServer> explorer, dashboard, attester;
    std::vector<Keypair> attester_keys;
    std::shared_ptr<Service> service;
    std::unique_ptr<ResidentChain> chain;  // node 0's chain in the devnet home the relay reads

    // The order matters. The chain comes first because the holder's intents are bound to its
    // genesis, the fake servers must be listening before their ports go into the configuration,
    // and the attester keys must exist before install_config writes them to the cluster.
    void SetUp() override {
        holder.mint = std::string(ks::WRAPPED_MINT);
        // Process id and test name together keep runs in parallel from sharing a directory. The
        // remove_all that follows clears what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("relay-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "relay");
        chain = std::make_unique<ResidentChain>(dir / "home", holder.wallet);
        holder.genesis = chain->genesis();
        explorer = std::make_unique<FakeServer>([this](const Request&) {
            std::lock_guard lock(mu);
            if (!explorer_up) return http_response(502, "down");
            Json body = Json::object();
            body.insert("recent_locks", Json(chain_locks));
            return http_response(200, body.dump());
        });
        // Account lookups are told apart by the request head, and any other request is taken as a
        // submitted transaction. The hash is numbered by the count so far, so "hash2" in a test
        // means two submissions have arrived, whether or not the relay kept the first one.
        dashboard = std::make_unique<FakeServer>([this](const Request& req) {
            std::lock_guard lock(mu);
            if (req.head.starts_with("GET /api/account/")) return http_response(200, account.dump());
            submissions.push_back(parse(req.body));
            Json receipt = Json::object();
            receipt.insert("tx_hash", Json("hash" + std::to_string(submissions.size())));
            return http_response(200, receipt.dump());
        });
        attester = std::make_unique<FakeServer>([this](const Request& req) {
            std::lock_guard lock(mu);
            attest_requests.push_back(parse(req.body));
            if (attester_status != 200) return http_response(attester_status, R"({"error":"lock is not locked"})");
            return http_response(200, R"({"attestations":[{"algorithm":"ed25519-demo","public_key":"aa","signature":"bb"}],"count":1})");
        });
        // Seeds 0x60 to 0x63 give four fixed keys, and the next call puts them on the cluster with
        // a threshold of 3. The relay holds all four, so it can meet the threshold until a test
        // raises it or swaps a key.
        for (int i = 0; i < 4; ++i) attester_keys.push_back(Keypair::from_seed(key(static_cast<uint8_t>(0x60 + i))));
        install_config(3);
        const auto wallet = wallet::Wallet::from_demo_seed(key(0x70));
        auto wallet_doc = kelvarin_core::json::Json::object();
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"algorithm", wallet.algorithm}, {"public_key", wallet.public_key},
                 {"private_key", wallet.private_key}, {"address", wallet.address}})
            wallet_doc.as_object_mut()->insert_or_assign(k, kelvarin_core::json::Json(v));
        // The URLs point at the loopback servers and both caps are 1000, above the usual amount of
        // 500. One lock therefore passes, and a test about caps lowers them itself.
        ks::Conf conf;
        conf.bridge_dir = dir.string();
        conf.home = chain->home().string();
        conf.genesis = chain->genesis();
        conf.tx_format = "v1";
        conf.explorer_url = "http://127.0.0.1:" + std::to_string(explorer->port());
        conf.dashboard_url = "http://127.0.0.1:" + std::to_string(dashboard->port());
        conf.attester_url = "http://127.0.0.1:" + std::to_string(attester->port());
        conf.solana_rpc_url = cluster.url();
        conf.per_tx_cap = 1000;
        conf.daily_cap = 1000;
        // The service is assembled directly and start_service is bypassed, so no key files are
        // needed and the records start empty. The payer is the key from seed 0x21, and the state
        // file sits under relay/, which is why that directory is made above.
        service = std::shared_ptr<Service>(new Service{conf, Keypair::from_seed(key(0x21)), attester_keys, wallet_doc,
                                                       wallet.address, (dir / "relay" / "state.json").string(), {}, {}});
        // A signature the cluster has no particular status for is reported as confirmed without
        // error, so the relay's wait for a sent transaction ends at once.
        cluster.with([](FakeCluster& c) {
            c.default_status = *GenericJson::parse(R"({"confirmationStatus":"confirmed","err":null})");
        });
        // Runs for transactions the relay sends and makes their effects visible. Without it the
        // token account and the processed-lock record would never appear, and later steps would
        // find nothing on the cluster.
        cluster.on_send = [this](FakeCluster& c, const solana::ParsedTransaction& tx) { apply(c, tx); };
    }
    void TearDown() override { fs::remove_all(dir); }

    // Overwrites the bridge config account with the current attester_keys and the given threshold.
    // A test can call it again in mid-run, for example with 5 to ask for more signatures than the
    // four keys can give.
    void install_config(uint8_t threshold) {
        std::vector<Key> keys;
        for (const auto& kp : attester_keys) keys.push_back(kp.public_key());
        cluster.with([&](FakeCluster& c) {
            c.accounts[solana::config_pda(ks::program_id()).first] = {
                config_account_data(key(0x24), mint_key(), keys, threshold), 1, ks::program_id(), false};
        });
    }

    // What the bridge program and the token programs would do with the relay's transactions.
    void apply(FakeCluster& c, const solana::ParsedTransaction& tx) {
        const Key recipient = *base58::b58decode_pubkey(holder.dest());
        const Key ata = solana::associated_token_address(recipient, mint_key());
        // Instructions are applied in order, and the mint branch writes into the token account's
        // data. The account must therefore have been created by an earlier instruction or
        // transaction, or there would be no bytes at 64 and 65 to write.
        for (const auto& ix : tx.instructions) {
            if (ix.program_id == solana::associated_token_program_id()) c.accounts[ata] = {Bytes(165, 0), 1, solana::token_program_id(), false};
            // The program id is compared first, so at(0) is evaluated just for the bridge's own
            // instructions, and other programs may have empty data. A first byte of 2 is what this
            // fixture treats as the mint.
            if (ix.program_id == ks::program_id() && ix.data.at(0) == 2) {
                const Key processed = solana::processed_lock_pda(ks::program_id(), holder.lock)->first;
                // The current transaction is taken from the back of c.sent, so this relies on the
                // cluster having stored it before on_send is called.
                c.transactions[base58::b58encode(tx.signatures[0])] = {c.sent.back(), tx, Json(), 7};
                c.accounts[processed] = {Bytes(8, 1), 1, ks::program_id(), false};
                // Inserted at the front because signature listings run newest first, and the
                // relay's paging depends on that order.
                c.address_signatures[processed].insert(
                    c.address_signatures[processed].begin(),
                    parse(R"({"signature":")" + base58::b58encode(tx.signatures[0]) + R"(","err":null})"));
                // An SPL token account keeps its balance as a little-endian 64-bit number at byte
                // 64. For 500, which is 0x01f4, byte 64 becomes 0xf4 and byte 65 becomes 0x01. Two
                // bytes are enough for amounts up to 65535.
                c.accounts[ata].data[64] = AMOUNT & 0xff;
                c.accounts[ata].data[65] = AMOUNT >> 8;
            }
        }
    }

    // Replaces the whole list with one entry for holder.lock, so an earlier lock disappears from
    // the explorer. The amount is AMOUNT whatever the intent says, and a test using another amount
    // must change it afterwards. Node 0's chain is not touched.
    void set_lock(const std::string& status) {
        std::lock_guard lock(mu);
        Json l = Json::object();
        l.insert("id", Json(holder.lock));
        l.insert("owner", Json(holder.wallet.address));
        l.insert("dest_evm", Json(ks::gateway_evm_address()));
        l.insert("amount", Json(AMOUNT));
        l.insert("status", Json(status));
        l.insert("height", Json(uint64_t{12}));
        chain_locks = {l};
    }

    Json intent_body(const Json& intent) {
        Json b = Json::object();
        b.insert("intent", intent);
        return b;
    }

    // Returns a copy taken under the service's lock, or a null Json when the lock has no record,
    // so callers can look at it without holding service->mu.
    Json record() {
        std::lock_guard lock(service->mu);
        auto it = service->state.records.find(holder.lock);
        return it == service->state.records.end() ? Json() : it->second;
    }
    // Gives the member as JSON text, so strings come back with their quotes: a stored h reads as
    // "\"h\"". "absent" means the member or the whole record is not there, which is different from
    // "null", a member that was set and then cleared.
    std::string member(const std::string& name) {
        const Json r = record();
        const Json* m = r.get(name);
        return m ? m->dump() : "absent";
    }
    // Counts transactions that reached the cluster, taken under its lock. A mint with a new
    // recipient account counts as two, one to create the account and one to mint.
    size_t sent() {
        size_t n = 0;
        cluster.with([&](FakeCluster& c) { n = c.sent.size(); });
        return n;
    }

    // A successful transaction by a stranger that names `address` and is listed there, newest.
    static std::string list_stranger_tx(FakeCluster& c, const Key& address, uint8_t seed) {
        // The seed also varies the key, so calls with different seeds produce different signatures
        // and therefore separate entries in the listing.
        const Keypair stranger = Keypair::from_seed(key(seed));
        // A system program transfer: the four-byte little-endian index 2, then the amount in eight
        // bytes, here equal to seed. The watched address is a plain writable account and not a
        // signer, so anybody can make such a transaction show up in its listing.
        solana::Instruction ix{solana::system_program_id(), {{stranger.public_key(), true, true}, {address, false, true}},
                               Bytes{2, 0, 0, 0, seed, 0, 0, 0, 0, 0, 0, 0}};
        auto tx = solana::build_transaction({ix}, stranger.public_key(), key(0x77), {stranger});
        c.transactions[tx->signature] = {tx->bytes, *solana::parse_transaction(tx->bytes), Json(), 9};
        auto& listed = c.address_signatures[address];
        listed.insert(listed.begin(), parse(R"({"signature":")" + tx->signature + R"(","err":null})"));
        return tx->signature;
    }

    // The bridge program's mint of the holder's lock as the cluster holds it, listed at the
    // processed-lock address; `failed` makes it a transaction the cluster refused.
    std::string list_mint_tx(FakeCluster& c, uint8_t payer_seed, bool failed) {
        const Key program = ks::program_id();
        const Key recipient = *base58::b58decode_pubkey(holder.dest());
        const Key processed = solana::processed_lock_pda(program, holder.lock)->first;
        const Keypair payer = Keypair::from_seed(key(payer_seed));
        // Built with the same instruction builder and accounts as a real mint, from the holder's
        // current genesis and lock, so both must be set before the call. The payer is free to
        // differ from the relay's own.
        auto ix = solana::bridge_mint_instruction(program, payer.public_key(), solana::config_pda(program).first, mint_key(),
                                                  solana::associated_token_address(recipient, mint_key()), processed,
                                                  holder.genesis, holder.lock, AMOUNT, recipient);
        auto tx = solana::build_transaction({*ix}, payer.public_key(), key(0x77), {payer});
        // The error goes into the transaction itself as well as into its listing entry below, so
        // the two agree however the relay looks. A null error means success.
        const Json err = failed ? parse(R"({"Custom":6})") : Json();
        c.transactions[tx->signature] = {tx->bytes, *solana::parse_transaction(tx->bytes), err, 8};
        c.accounts[processed] = {Bytes(8, 1), 1, program, false};
        auto& listed = c.address_signatures[processed];
        listed.insert(listed.begin(), parse(R"({"signature":")" + tx->signature + R"(","err":)" + err.dump() + "}"));
        return tx->signature;
    }

    // Puts the holder's burn on the cluster only. The explorer's status and the chain's own state
    // stay as they were, so tests can examine the time between the two.
    std::string burn_on_cluster() {
        std::string sig;
        cluster.with([&](FakeCluster& c) { sig = put_burn_on_cluster(c, holder, ks::program_id(), mint_key()); });
        return sig;
    }
};

}  // namespace

TEST_F(Relay, intent_registration) {
    // The document is kept because the duplicate check below must resend the very same signed
    // intent. Calling signed_intent again would leave open whether a difference came from the
    // signing or from the relay.
    const Json intent = holder.signed_intent();
    auto first = span_relay::route(*service, post("/intent", intent_body(intent)));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.dump(), R"({"ok":true,"lock_id":")" + holder.lock + "\"}");
    // Remembered so the duplicate can be shown not to restart the record: the first registration
    // time has to stay.
    const std::string registered = member("registered_at");

    // The same intent with its members in another order is the same intent.
    Json reordered = Json::object();
    // Walking the members backwards gives the same values in a different text, so a relay that
    // compared serialised intents would answer 409 here.
    const auto& members = *intent.as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) reordered.insert(it->first, it->second);
    auto again = span_relay::route(*service, post("/intent", intent_body(reordered)));
    EXPECT_EQ(again.body.dump(), R"({"ok":true,"lock_id":")" + holder.lock + R"(","duplicate":true})");
    EXPECT_EQ(member("registered_at"), registered);

    // The changed payload gets a document of its own, so what the relay objects to is the
    // different destination for a lock it already knows and not a broken signature.
    auto other = holder.payload();
    other.dest_address = base58::b58encode(key(0x99));
    auto conflict = span_relay::route(*service, post("/intent", intent_body(holder.document(other))));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body.dump(), R"({"error":"a different intent is already registered for this lock"})");

    // Several refusals share a status code, so the error text is compared as well. The last two
    // requests show that an unsupported method on a known path gets a 404, and that the method is
    // matched case by case: lower-case "post" is not POST.
    const std::pair<ks::Req, std::pair<int, std::string>> cases[] = {
        {post("/intent", Json::object()), {400, "missing intent"}},
        {post("/intent", intent_body(Json("x"))), {422, "malformed bridge intent"}},
        {post("/intent", intent_body(holder.signed_intent(101))), {409, "amount exceeds the per-transaction bridge cap"}},
        {get("/intent"), {404, "not found"}},
        {[] { auto r = get("/status"); r.method = "PUT"; return r; }(), {404, "not found"}},
        {[] { auto r = get("/intent"); r.method = "post"; return r; }(), {404, "not found"}},
    };
    // The cap is read when a request is routed, so lowering it here affects the intent for 101
    // built above, which is now one over the limit.
    service->conf.per_tx_cap = 100;
    holder.lock = std::string(64, 'd');
    for (const auto& [req, expected] : cases) {
        auto r = span_relay::route(*service, req);
        EXPECT_EQ(r.status, expected.first) << expected.second;
        EXPECT_EQ(*r.body.get("error")->as_string(), expected.second);
    }
    // Built by hand because post() can send nothing but valid JSON.
    ks::Req bad;
    bad.method = "POST";
    bad.path = "/intent";
    bad.body = "{";
    EXPECT_EQ(span_relay::route(*service, bad).status, 400);
    // The switch is the existence of STOP, and a directory works as well as a file. The same
    // malformed request that just got 400 now gets 503, so the stop check comes before the body is
    // parsed.
    fs::create_directory(dir / "STOP");
    auto stopped = span_relay::route(*service, bad);
    EXPECT_EQ(stopped.status, 503);
    EXPECT_EQ(*stopped.body.get("error")->as_string(), "bridge is stopped by the emergency switch");
}

TEST_F(Relay, state_file_layout_and_loading) {
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent()))).status, 200);
    const std::string text = read(service->state_path);
    // The file's text is compared exactly: two-space indentation, records before daily, the intent
    // first in its record and no newline at the end. Before a first mint the day is an empty
    // string and the total 0.
    EXPECT_TRUE(text.starts_with("{\n  \"records\": {\n    \"" + holder.lock + "\": {\n      \"intent\": {")) << text;
    EXPECT_TRUE(text.ends_with("  \"daily\": {\n    \"day\": \"\",\n    \"solana_minted\": 0\n  }\n}")) << text;
    EXPECT_EQ(parse(text).get("records")->get(holder.lock)->as_object()->at(1).first, "registered_at");
    auto loaded = span_relay::load_state(service->state_path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->records.size(), 1u);

    // A file that is not a state file stops the relay rather than restarting its book at 0.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"records":[1],"daily":{"day":"2026-01-01","solana_minted":7}})", "\"records\" is not an object"},
        {R"({"records":{"a":1},"daily":{"day":5,"solana_minted":7}})", "\"daily\".\"day\" is not a string"},
        {R"({"records":{"a":1},"daily":{"day":"2026-01-01","solana_minted":1.5}})", "\"daily\".\"solana_minted\" is not a whole amount"},
        {R"({"daily":{"solana_minted":9223372036854775808}})", "\"daily\".\"solana_minted\" is not a whole amount"},
        {R"({"records":{)", "EOF while parsing"},
        {"[]", "not a JSON object"},
    };
    const std::string path = (dir / "s.json").string();
    for (const auto& [doc, why] : cases) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before load_state reads it.
        std::ofstream(path, std::ios::trunc) << doc;
        auto s = span_relay::load_state(path);
        ASSERT_FALSE(s) << doc;
        EXPECT_TRUE(s.error().starts_with("relay state " + path + " is damaged (")) << s.error();
        EXPECT_NE(s.error().find(why), std::string::npos) << s.error();
        EXPECT_TRUE(s.error().ends_with("); repair it or move it aside before starting")) << s.error();
    }
    // A negative whole number is accepted and kept as it is. The record "a" is the number 1 and
    // still loads, so the loader checks that records is an object but not the shape of its
    // entries.
    std::ofstream(path, std::ios::trunc) << R"({"records":{"a":1},"daily":{"day":"2026-01-01","solana_minted":-40}})";
    auto negative = span_relay::load_state(path);
    ASSERT_TRUE(negative) << negative.error();
    EXPECT_TRUE(negative->solana_minted == -40);
    EXPECT_EQ(negative->records.size(), 1u);
    // No file at all is a first start and not damage, so it gives an empty book. This is the one
    // case where starting from 0 is right.
    auto none = span_relay::load_state((dir / "absent.json").string());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->records.empty());
    EXPECT_EQ(none->day, "");
    // set_field on an unknown lock changes nothing but still writes the file.
    fs::remove(service->state_path);
    // The return value tells whether the save worked and not whether the lock was found, so a
    // caller cannot use it as a lookup.
    EXPECT_TRUE(service->set_field(std::string(64, 'e'), "x", Json(1)));
    EXPECT_TRUE(fs::exists(service->state_path));
    // A save into a read-only directory leaves the old file and the state as they were.
    if (::geteuid() != 0) {
        // Read and search permission remain, so existing files can still be opened, but a new
        // temporary file cannot be created. Full permissions are put back right after the call,
        // since the directory must be writable again for TearDown to empty it.
        fs::permissions(dir / "relay", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(service->set_field(holder.lock, "x", Json(2)));
        fs::permissions(dir / "relay", fs::perms::owner_all);
        // The member must be missing on disk and in memory. If memory kept a value the disk
        // refused, the relay would act on something a restart forgets.
        EXPECT_EQ(parse(read(service->state_path)).get("records")->get(holder.lock)->get("x"), nullptr);
        EXPECT_EQ(member("x"), "absent");
    }
}

TEST_F(Relay, a_failed_save_answers_500_and_a_saved_record_survives_a_restart) {
    // A directory where the temporary file goes makes every save fail.
    fs::create_directory(service->state_path + ".tmp");
    const Json intent = holder.signed_intent();
    auto refused = span_relay::route(*service, post("/intent", intent_body(intent)));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.dump(), R"({"error":"cannot save the relay state"})");
    // The record was taken back out of memory too. Otherwise a retry would be answered as a
    // duplicate although nothing had been saved.
    EXPECT_EQ(member("intent"), "absent");
    EXPECT_FALSE(fs::exists(service->state_path));

    fs::remove(service->state_path + ".tmp");
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(intent))).status, 200);
    // Saves fail again, now with a record already on disk. This covers changing an existing
    // record, where the earlier value must be restored, in contrast to the new record above.
    fs::create_directory(service->state_path + ".tmp");
    const std::string hint = base58::b58encode(Bytes(64, 9));
    auto notify = span_relay::route(*service, post("/burn-notify", parse(R"({"lock_id":")" + holder.lock +
                                                                        R"(","signature":")" + hint + "\"}")));
    EXPECT_EQ(notify.status, 500);
    EXPECT_EQ(member("burn_tx_hint"), "absent");
    // The state machine keeps nothing it could not save: the chain mint is asked for again later.
    set_lock("locked");
    // The attester and the dashboard do answer in this pass, so the dashboard has handed out
    // "hash1". Only the save of the result fails, and the hash is dropped.
    span_relay::poll_once(*service);
    EXPECT_EQ(member("zavelo_mint_tx"), "absent");
    fs::remove(service->state_path + ".tmp");

    // A restart loads what was answered 200, and only that.
    auto reloaded = span_relay::load_state(service->state_path);
    ASSERT_TRUE(reloaded) << reloaded.error();
    ASSERT_EQ(reloaded->records.count(holder.lock), 1u);
    EXPECT_EQ(reloaded->records.at(holder.lock).get("burn_tx_hint"), nullptr);
    span_relay::poll_once(*service);
    // "hash2" shows that the relay asked again after losing "hash1". The explorer still says
    // locked, so a second submission is the expected way to recover.
    EXPECT_EQ(member("zavelo_mint_tx"), "\"hash2\"");
    reloaded = span_relay::load_state(service->state_path);
    EXPECT_EQ(reloaded->records.at(holder.lock).get("zavelo_mint_tx")->dump(), "\"hash2\"");
}

TEST_F(Relay, a_lock_travels_the_whole_road) {
    // The third argument makes node 0's chain hold the lock as already minted. The Solana mint is
    // checked against that chain, while the earlier phases follow the fake explorer, so set_lock
    // can step through them one at a time.
    holder.lock = chain->lock(holder.wallet, AMOUNT, true);
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent()))).status, 200);
    // Asks the relay afresh on each call, because the phase is worked out from the stored record
    // and the explorer's current answer together. A set_lock alone can change it without a poll.
    auto status = [&] {
        return span_relay::route(*service, get("/status", {{"lock_id", holder.lock}})).body;
    };
    // The explorer does not list the lock yet, so the phase rests on the record alone.
    EXPECT_EQ(*status().get("phase")->as_string(), "registered");

    // Locked on the chain: mint attestations and the chain-side mint.
    set_lock("locked");
    EXPECT_EQ(*status().get("phase")->as_string(), "locked");
    span_relay::poll_once(*service);
    EXPECT_EQ(member("zavelo_mint_tx"), "\"hash1\"");
    // The text "null" rather than "absent": a pass that goes well writes the member, which also
    // clears an older error.
    EXPECT_EQ(member("last_error"), "null");
    {
        // The scope releases mu before the next poll_once. The fake servers' handlers take the
        // same mutex, so polling while holding it would hang.
        std::lock_guard lock(mu);
        ASSERT_EQ(attest_requests.size(), 1u);
        EXPECT_EQ(attest_requests[0].as_object()->size(), 3u);
        EXPECT_EQ(*attest_requests[0].get("action")->as_string(), "mint");
        ASSERT_EQ(submissions.size(), 1u);
        const Json& tx = *submissions[0].get("tx");
        EXPECT_EQ(*tx.get("kind")->as_string(), "bridge_mint");
        // One more than the nonce 7 the dashboard reports for the account.
        EXPECT_EQ(tx.get("nonce")->dump(), "8");
        EXPECT_EQ(tx.get("amount")->dump(), "500");
        // The relay is sender and recipient of this transaction. The lock it concerns is named in
        // the policy, together with the attestations exactly as the attester returned them.
        EXPECT_EQ(*tx.get("sender")->as_string(), service->address);
        EXPECT_EQ(*tx.get("recipient")->as_string(), service->address);
        EXPECT_EQ(tx.get("policy")->dump(), R"({"attestations":[{"algorithm":"ed25519-demo","public_key":"aa","signature":"bb"}],"lock_id":")" + holder.lock + "\"}");
        EXPECT_NE(tx.get("auth")->get("public_key"), nullptr);
    }
    // Still locked with the mint submitted: nothing more is asked.
    span_relay::poll_once(*service);
    EXPECT_EQ(attest_requests.size(), 1u);

    // Minted on the chain: the Solana mint, after the recipient's token account is created.
    set_lock("minted");
    // Minted on the chain but not yet on Solana, so there are no tokens to burn and the request is
    // refused with 409. Polling then makes the mint, and the same request succeeds further down.
    EXPECT_EQ(span_relay::route(*service, post("/burn-tx", parse(R"({"lock_id":")" + holder.lock + R"(","user_pubkey":")" +
                                                                   holder.dest() + "\"}"))).status,
              409);
    span_relay::poll_once(*service);
    // One transaction creates the recipient's token account and the next one mints. Later counts
    // stay at 2, which is how the test sees that nothing was sent twice.
    EXPECT_EQ(sent(), 2u);
    const std::string mint_sig = member("solana_mint_tx");
    EXPECT_NE(mint_sig, "absent");
    // The mint is booked against the day's total: 0 + 500 = 500 under today's UTC date.
    EXPECT_TRUE(service->state.solana_minted == AMOUNT);
    EXPECT_EQ(service->state.day, ks::today_utc());
    EXPECT_EQ(*status().get("phase")->as_string(), "solana_minted");

    // The holder asks for the burn transaction, burns and reports it.
    auto burn_tx = span_relay::route(*service, post("/burn-tx", parse(R"({"lock_id":")" + holder.lock +
                                                                       R"(","user_pubkey":")" + holder.dest() + "\"}")));
    ASSERT_EQ(burn_tx.status, 200) << burn_tx.body.dump();
    EXPECT_EQ(burn_tx.body.get("amount")->dump(), "500");
    const Bytes unsigned_tx = *base64::decode(*burn_tx.body.get("tx_base64")->as_string());
    auto parsed = solana::parse_transaction(unsigned_tx);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->signatures.size(), 1u);
    // The relay leaves the one signature slot zeroed for the holder to fill. The first account key
    // of a Solana message pays the fee and signs first, so it has to be the holder's address.
    EXPECT_EQ(parsed->signatures[0], solana::Signature{});
    EXPECT_EQ(base58::b58encode(parsed->account_keys[0]), holder.dest());
    EXPECT_EQ(*burn_tx.body.get("burn_record")->as_string(),
              base58::b58encode(solana::burn_record_pda(ks::program_id(), holder.lock)->first));
    // The holder's own wallet (an independent implementation) signs exactly what the relay built.
    Json sign_input = Json::object();
    sign_input.insert("tx_base64", *burn_tx.body.get("tx_base64"));
    sign_input.insert("seed", Json(hex_encode(holder.solana_seed)));
    const Json signed_out = run_peer("solana_sign_peer.mjs", sign_input);
    auto signed_tx = solana::parse_transaction(*base64::decode(*signed_out.get("signed_base64")->as_string()));
    ASSERT_TRUE(signed_tx) << signed_tx.error().text();
    // Signing must not alter the message: the wallet returns the same bytes with the slot filled,
    // and the signature is then verified over those bytes with the holder's key.
    EXPECT_EQ(signed_tx->message, parsed->message);
    EXPECT_EQ(wallet::kelvarin_verify("ed25519-demo", hex_encode(parsed->account_keys[0]), signed_tx->message,
                                      hex_encode(signed_tx->signatures[0])),
              wallet::Verdict::valid);
    auto wrong_key = span_relay::route(*service, post("/burn-tx", parse(R"({"lock_id":")" + holder.lock + R"(","user_pubkey":")" +
                                                                         base58::b58encode(key(0x98)) + "\"}")));
    EXPECT_EQ(*wrong_key.body.get("error")->as_string(), "user_pubkey is not the intent's Solana address");

    // A hint that is not a burn of this lock is tried first and passed over.
    const std::string stray = base58::b58encode(Bytes(64, 9));
    EXPECT_EQ(span_relay::route(*service, post("/burn-notify", parse(R"({"lock_id":")" + holder.lock + R"(","signature":")" +
                                                                      stray + "\"}"))).body.dump(),
              R"({"ok":true})");
    const std::string burn_sig = burn_on_cluster();
    // No poll has run since the burn, so the record knows nothing of it. The refusal shows that
    // /burn-tx looks for the burn on the cluster itself and does not hand out a second burn for
    // the same lock.
    EXPECT_EQ(span_relay::route(*service, post("/burn-tx", parse(R"({"lock_id":")" + holder.lock + R"(","user_pubkey":")" +
                                                                  holder.dest() + "\"}"))).body.dump(),
              R"({"error":"this lock has already been burned"})");
    span_relay::poll_once(*service);
    EXPECT_EQ(member("burn_verified"), "true");
    EXPECT_EQ(member("burn_tx_signature"), "\"" + burn_sig + "\"");
    EXPECT_EQ(member("burner"), "\"" + holder.dest() + "\"");
    EXPECT_EQ(*status().get("phase")->as_string(), "burn_verified");

    // Burned on the chain: release attestations and the chain-side release.
    set_lock("burned");
    // The phase moves on as soon as the explorer reports the burn, before the relay has done
    // anything about it.
    EXPECT_EQ(*status().get("phase")->as_string(), "release_pending");
    span_relay::poll_once(*service);
    EXPECT_EQ(member("zavelo_release_tx"), "\"hash2\"");
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(*attest_requests.back().get("action")->as_string(), "release");
        // The release request names the verified burn found by the relay and not the stray hint
        // stored earlier.
        EXPECT_EQ(*attest_requests.back().get("burn_tx_signature")->as_string(), burn_sig);
        EXPECT_EQ(*submissions.back().get("tx")->get("kind")->as_string(), "bridge_release");
    }
    set_lock("released");
    span_relay::poll_once(*service);
    // Still two submissions, one mint and one release: a released lock asks for nothing further.
    EXPECT_EQ(submissions.size(), 2u);
    EXPECT_EQ(*status().get("phase")->as_string(), "released");
    EXPECT_EQ(sent(), 2u);  // the relay itself never sends the burn
}

TEST_F(Relay, mint_already_on_solana_is_recorded_not_resent) {
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent()))).status, 200);
    // Marks the chain side as done by hand, so the pass below is concerned with Solana alone.
    service->set_field(holder.lock, "zavelo_mint_tx", Json("h"));
    const Key processed = solana::processed_lock_pda(ks::program_id(), holder.lock)->first;
    std::string mint;
    cluster.with([&](FakeCluster& c) {
        // A failed attempt, then the mint, then a page and more of strangers' transactions at the
        // address (listed newest first), one of them an entry without a transaction behind it.
        list_mint_tx(c, 0x21, true);
        // The successful mint is paid by seed 0x22 and not by the relay's own payer, seed 0x21,
        // which paid for the failed one. A mint counts for the lock whoever sent it, and a failed
        // attempt must not.
        mint = list_mint_tx(c, 0x22, false);
        for (uint8_t i = 0; i < 25; ++i) list_stranger_tx(c, processed, static_cast<uint8_t>(0xa0 + i));
        c.address_signatures[processed].insert(c.address_signatures[processed].begin() + 3,
                                               parse(R"({"signature":"no-such-transaction","err":null})"));
    });
    // The processed-lock account exists by now, so a relay that went ahead and sent its own mint
    // would be minting a lock twice. It has to find the earlier transaction and record that.
    set_lock("minted");
    span_relay::poll_once(*service);
    EXPECT_EQ(member("solana_mint_tx"), "\"" + mint + "\"");
    EXPECT_EQ(member("last_error"), "null");
    EXPECT_EQ(sent(), 0u);
    // A mint found on the cluster is added to the day's total just like one sent by the relay, or
    // the cap would undercount.
    EXPECT_TRUE(service->state.solana_minted == AMOUNT);
    // The listing was read page by page, each after the last signature of the one before.
    std::vector<std::string> befores;
    for (const auto& call : cluster.calls()) {
        const auto& params = *call.get("params")->as_array();
        // The method is tested first, so params[0] is read as a string only for signature
        // listings, and calls with other parameters are skipped.
        if (*call.get("method")->as_string() != "getSignaturesForAddress" ||
            *params[0].as_string() != base58::b58encode(processed))
            continue;
        const Json* before = params[1].get("before");
        befores.push_back(before ? *before->as_string() : "");
    }
    // There are 28 entries: strangers and the dead entry at 0 to 25, the mint at 26 and the failed
    // attempt at 27. The first page ends at entry 19, so the second begins at 20 and reaches the
    // mint, and two requests are enough.
    ASSERT_EQ(befores.size(), 2u);
    EXPECT_EQ(befores[0], "");
    cluster.with([&](FakeCluster& c) { EXPECT_EQ(befores[1], *c.address_signatures[processed][19].get("signature")->as_string()); });
}

TEST_F(Relay, a_burn_behind_a_page_of_strangers_is_found_without_a_notice) {
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent()))).status, 200);
    // Any string here makes the relay take the Solana mint as done and turn to looking for a burn.
    // The value itself need not name a real transaction.
    ASSERT_TRUE(service->set_field(holder.lock, "solana_mint_tx", Json("m")));
    const std::string burn = burn_on_cluster();
    const Key record = solana::burn_record_pda(ks::program_id(), holder.lock)->first;
    cluster.with([&](FakeCluster& c) {
        // The burn was listed first, so 25 newer transactions push it to entry 25, beyond a first
        // page of 20. No /burn-notify is sent, so the relay has to find it through the listing.
        for (uint8_t i = 0; i < 25; ++i) list_stranger_tx(c, record, static_cast<uint8_t>(0xa0 + i));
    });
    set_lock("minted");
    span_relay::poll_once(*service);
    EXPECT_EQ(member("burn_verified"), "true");
    EXPECT_EQ(member("burn_tx_signature"), "\"" + burn + "\"");
    EXPECT_EQ(member("last_error"), "null");
}

TEST_F(Relay, daily_cap_counts_whole_days) {
    // The lock must have the unusual amount on node 0's chain as well as in the intent and in the
    // explorer's entry.
    holder.lock = chain->lock(holder.wallet, 51, true);
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent(51)))).status, 200);
    set_lock("minted");
    {
        std::lock_guard lock(mu);
        // set_lock writes 500, so the entry is corrected to 51 to agree with the intent and the
        // chain.
        chain_locks[0].insert("amount", Json(uint64_t{51}));
    }
    service->conf.daily_cap = 500;
    service->state.day = ks::today_utc();
    // 450 + 51 = 501, one over the cap of 500. Amount and cap are chosen so that an off-by-one in
    // the comparison would show.
    service->state.solana_minted = 450;
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "\"daily bridge cap reached (relay)\"");
    // The cap is checked before anything goes out, so not even the recipient's token account is
    // created.
    EXPECT_EQ(sent(), 0u);
    service->state.day = "1999-12-31";  // a new day starts the book again
    span_relay::poll_once(*service);
    EXPECT_NE(member("solana_mint_tx"), "absent");
    // The new day counts from 0, giving 51 and not 501, and the successful pass clears the earlier
    // error.
    EXPECT_TRUE(service->state.solana_minted == 51);
    EXPECT_EQ(member("last_error"), "null");
}

TEST_F(Relay, failures_land_in_last_error) {
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent()))).status, 200);
    // Explorer down: nothing is touched.
    explorer_up = false;
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "absent");
    explorer_up = true;

    set_lock("locked");
    // The stored message combines the attester's status code with the error text from its body,
    // which lets an operator see why it refused.
    attester_status = 409;
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "\"attester refused (409): lock is not locked\"");
    attester_status = 200;

    // Burned on the chain before any burn was verified.
    service->set_field(holder.lock, "solana_mint_tx", Json("m"));
    set_lock("burned");
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "\"lock is burned but no verified Solana burn is on record\"");

    // A config whose threshold the four loaded keys cannot meet.
    install_config(5);
    // Back to minted, so that the pass returns to the Solana mint, where the threshold is compared
    // with the number of loaded keys.
    set_lock("minted");
    // Null takes the place of the earlier "m". The relay goes by whether the member is a string,
    // so this sends the lock back to the minting step.
    service->set_field(holder.lock, "solana_mint_tx", Json());  // no longer a string
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "\"fewer attester keypairs loaded than the on-chain threshold\"");

    // The stop file holds every pass.
    fs::create_directory(dir / "STOP");
    // A marker value: any pass that handled the lock would overwrite it, with null or with an
    // error, so finding it unchanged proves that the pass did nothing.
    service->set_field(holder.lock, "last_error", Json("before"));
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "\"before\"");
}

TEST_F(Relay, coordinator_checks_loaded_keys_against_the_config) {
    auto rpc = Service::rpc(cluster.url());
    ASSERT_TRUE(rpc);
    // The four loaded keys are the ones SetUp put in the config, so this is the good case against
    // which the two failures below are compared.
    EXPECT_TRUE(service->coordinator(*rpc));
    // The other three keys still match and would meet the threshold of 3, yet one unknown key is
    // enough to refuse.
    service->attesters[3] = Keypair::from_seed(key(0x01));
    EXPECT_EQ(service->coordinator(*rpc).error(), "a loaded attester keypair is not in the on-chain config attester set");
    // The wrong key is still loaded, and the answer now names the config account, so the config is
    // read before the keys are compared.
    cluster.with([](FakeCluster& c) { c.accounts.clear(); });
    EXPECT_EQ(service->coordinator(*rpc).error(), "bridge config account not found on Solana");
}

TEST_F(Relay, status_burn_notify_and_health) {
    auto empty = span_relay::route(*service, get("/status"));
    // A status request without a lock_id is not an error. It still reports the relay's fixed
    // values, with a null record and the phase "unknown".
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(*empty.body.get("phase")->as_string(), "unknown");
    EXPECT_TRUE(empty.body.get("record")->is_null());
    EXPECT_EQ(empty.body.get("zedi_mint")->dump(), "\"" + std::string(ks::WRAPPED_MINT) + "\"");
    // This lock was never registered, yet the explorer's "burned" alone decides the phase. With
    // "locked", below, the lack of an intent does change the answer.
    set_lock("burned");
    EXPECT_EQ(*span_relay::route(*service, get("/status", {{"lock_id", holder.lock}})).body.get("phase")->as_string(),
              "release_pending");
    set_lock("locked");
    auto unregistered = span_relay::route(*service, get("/status", {{"lock_id", holder.lock}})).body;
    EXPECT_EQ(*unregistered.get("phase")->as_string(), "locked_unregistered");
    // The lock is passed on without its id, and the exact text also fixes the order of the
    // members.
    EXPECT_EQ(unregistered.get("lock")->dump(), R"({"owner":")" + holder.wallet.address + R"(","dest_evm":")" +
                                                    ks::gateway_evm_address() + R"(","amount":500,"status":"locked","height":12})");

    // Lock "x" is unknown in all three, but 63 and 65 bytes are answered as malformed, so the
    // signature is checked before the lock is looked up. Just the right length, 64, gets as far as
    // the 404.
    const std::pair<std::string, std::pair<int, std::string>> notify[] = {
        {R"({"lock_id":"x","signature":")" + base58::b58encode(Bytes(63, 1)) + "\"}", {400, "malformed signature"}},
        {R"({"lock_id":"x","signature":")" + base58::b58encode(Bytes(65, 1)) + "\"}", {400, "malformed signature"}},
        {R"({"lock_id":"x","signature":")" + base58::b58encode(Bytes(64, 1)) + "\"}", {404, "unknown lock_id"}},
    };
    for (const auto& [body, expected] : notify) {
        auto r = span_relay::route(*service, post("/burn-notify", parse(body)));
        EXPECT_EQ(r.status, expected.first);
        EXPECT_EQ(*r.body.get("error")->as_string(), expected.second);
    }
    // The body has no user_pubkey either, so the unknown lock is reported first. The raw string
    // needs the delimiter j because its text contains a closing bracket followed by a quote, which
    // would end a plain one.
    EXPECT_EQ(span_relay::route(*service, post("/burn-tx", parse(R"({"lock_id":"nope"})"))).body.dump(),
              R"j({"error":"unknown lock_id (register the intent first)"})j");
    auto health = span_relay::route(*service, get("/health"));
    EXPECT_EQ(health.body.dump(), R"({"ok":true,"relay_account":")" + service->address + R"(","genesis":")" +
                                      service->conf.genesis + R"(","stopped":false})");
}

TEST(RelayEntry, init_wallet_and_start_checks) {
    const fs::path dir = fs::temp_directory_path() / ("relay-entry-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ks::Conf conf;
    conf.bridge_dir = dir.string();
    std::string out, err;
    // The command does not create the keys directory itself. It fails with 1, explains why in err
    // and leaves no wallet file behind.
    EXPECT_EQ(span_relay::init_wallet(conf, out, err), 1);  // no keys directory
    EXPECT_TRUE(err.starts_with("span-relay init-wallet: ")) << err;
    EXPECT_FALSE(fs::exists(dir / "keys" / "relay-wallet.json"));
    // From here on the start-up checks are met one at a time, and each error shows which comes
    // next: wallet, payer, attester keys, genesis, transaction format. A change in their order
    // would break these expectations.
    EXPECT_TRUE(span_relay::start_service(conf).error().starts_with(
        "cannot read relay wallet (run span-relay init-wallet first): "));

    fs::create_directories(dir / "keys");
    out.clear();
    err.clear();
    ASSERT_EQ(span_relay::init_wallet(conf, out, err), 0) << err;
    const fs::path wallet_path = dir / "keys" / "relay-wallet.json";
    struct stat st{};
    ASSERT_EQ(::stat(wallet_path.c_str(), &st), 0);
    // The file holds the private key, so it must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json wallet = parse(read(wallet_path));
    ASSERT_EQ(wallet.as_object()->size(), 4u);
    // The stored address is recomputed from the algorithm and public key. The service makes the
    // same comparison at start, which the end of this test provokes.
    EXPECT_EQ(*kelvarin_core::crypto::address(*wallet.get("algorithm")->as_string(), *wallet.get("public_key")->as_string()),
              *wallet.get("address")->as_string());
    EXPECT_EQ(out, "relay wallet created: " + *wallet.get("address")->as_string() + "\n");
    const std::string before = read(wallet_path);
    err.clear();
    // Overwriting would destroy the key of an account that may hold funds, so a second run fails
    // and the file stays byte for byte the same.
    EXPECT_EQ(span_relay::init_wallet(conf, out, err), 1);
    EXPECT_EQ(err, "span-relay init-wallet: " + wallet_path.string() + " already exists; refusing to overwrite\n");
    EXPECT_EQ(read(wallet_path), before);

    EXPECT_TRUE(span_relay::start_service(conf).error().starts_with("cannot load Solana payer keypair: "));
    ASSERT_TRUE(solana_relayer::write_keypair_file(dir / "keys" / "payer.json", Keypair::from_seed(key(1))));
    // With attester0 and attester1 written, the error must name keypair 2, the first one not
    // there. Numbering starts at 0 and four files are expected.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(solana_relayer::write_keypair_file(dir / "keys" / ("attester" + std::to_string(i) + ".json"),
                                                       Keypair::from_seed(key(static_cast<uint8_t>(2 + i)))));
    EXPECT_TRUE(span_relay::start_service(conf).error().starts_with("cannot load Solana attester keypair 2: "));
    for (int i = 2; i < 4; ++i)
        ASSERT_TRUE(solana_relayer::write_keypair_file(dir / "keys" / ("attester" + std::to_string(i) + ".json"),
                                                       Keypair::from_seed(key(static_cast<uint8_t>(2 + i)))));
    // The relay signs the chain's transactions: it needs to know which chain and in which format.
    EXPECT_TRUE(span_relay::start_service(conf).error().starts_with("no resident genesis: ")) << span_relay::start_service(conf).error();
    // A genesis given in the configuration gets past the genesis check, but the transaction format
    // is still unknown and must not be guessed.
    conf.genesis = GENESIS;
    EXPECT_EQ(span_relay::start_service(conf).error(), std::string(span_relay::ERR_TX_FORMAT));
    conf.home = (dir / "home").string();
    fs::create_directories(dir / "home");
    // The home's network.json supplies both settings, and its genesis is the one the started
    // service ends up with, although conf.genesis was set above.
    std::ofstream(dir / "home" / "network.json") << R"({"genesis_hash":")" + std::string(64, 'f') + R"(","tx_format":"slim-v2"})";
    auto started = span_relay::start_service(conf);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->conf.genesis, std::string(64, 'f'));
    EXPECT_EQ((*started)->conf.tx_format, "slim-v2");
    EXPECT_TRUE(fs::is_directory(dir / "relay"));

    Json edited = wallet;
    // Only the address changes, and the keys still belong together. Starting anyway would have the
    // relay act for an account whose transactions it cannot sign.
    edited.insert("address", Json("kelv1" + std::string(40, '0')));
    std::ofstream(wallet_path, std::ios::trunc) << edited.dump();
    EXPECT_EQ(span_relay::start_service(conf).error(), "relay wallet address does not match its public key");
    fs::remove_all(dir);
}

TEST_F(Relay, idle_connections_leave_health_answering) {
    // The handler captures the shared pointer by value, so the service stays alive for as long as
    // the background server can still call it, even past the end of the test.
    const auto shared = service;
    const uint16_t port = bridge_admission::serve_in_background([shared](const ks::Req& req) { return span_relay::route(*shared, req); },
                                                                ks::service_limits());
    const size_t count = bridge_admission::idle_connection_count();
    const auto flood = bridge_admission::health_under_idle_connections(port, count, 10);
    // First make sure the connections were really held open. If the server had dropped some, the
    // quick answers below would prove little.
    EXPECT_EQ(flood.held, count);
    EXPECT_TRUE(flood.all_answered);
    EXPECT_LT(flood.slowest_health_ms, 1000.0);
    // No thread per connection: the idle clients add none.
    EXPECT_LE(flood.threads_during, flood.threads_before + 1) << flood.threads_before;
    std::printf("relay: %zu idle connections, slowest /health %.1f ms, threads %ld -> %ld\n", flood.held,
                flood.slowest_health_ms, flood.threads_before, flood.threads_during);
}

TEST_F(Relay, the_explorers_word_alone_mints_nothing_on_solana) {
    // An explorer that says "minted" for locks node 0's verified chain does not hold as minted.
    const std::string locked_only = chain->lock(holder.wallet, AMOUNT, false);
    const std::string minted = chain->lock(holder.wallet, AMOUNT, true);
    struct Case {
        std::string lock_id;
        // Runs after the good chain file has been put back and before the poll, so each case
        // damages a fresh copy.
        std::function<void()> tamper;
        std::string error;
    };
    const std::string chain_file = (chain->home() / "node0" / "chain.json").string();
    const Case cases[] = {
        {std::string(64, '7'), [] {}, "no Solana mint: lock is not on the resident chain"},
        {locked_only, [] {}, "no Solana mint: the resident chain has the lock locked"},
        // A chain file whose state was edited to say "minted" no longer replays.
        {locked_only,
         [&] {
             std::string text = read(chain_file);
             const size_t at = text.find(R"("status":"locked")");
             ASSERT_NE(at, std::string::npos);
             // The pattern is 17 characters long, 9 for the quoted name and colon and 8 for the
             // quoted value, and the replacement has the same length. Only the first match is
             // edited, which is enough to make the state disagree with the blocks.
             text.replace(at, 17, R"("status":"minted")");
             std::ofstream(chain_file, std::ios::trunc) << text;
         },
         "no Solana mint: node 0's chain does not verify: "},
        {minted, [&] { fs::remove(chain_file); }, "no Solana mint: cannot read node 0's chain: "},
    };
    // Read after both locks are on the chain and before any case tampers with it, so restoring it
    // brings back a chain that holds both.
    const std::string good_chain = read(chain_file);
    for (const auto& c : cases) {
        std::ofstream(chain_file, std::ios::trunc) << good_chain;
        c.tamper();
        holder.lock = c.lock_id;
        {
            std::lock_guard lock(service->mu);
            // Removes the previous case's record, so an error or mint found afterwards must come
            // from the present case.
            service->state.records.clear();
        }
        ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent()))).status, 200);
        set_lock("minted");
        span_relay::poll_once(*service);
        // A prefix is compared because the last two messages go on with details. The leading quote
        // is there because member returns JSON text.
        EXPECT_TRUE(member("last_error").starts_with("\"" + c.error)) << member("last_error");
        EXPECT_EQ(member("solana_mint_tx"), "absent");
        EXPECT_EQ(sent(), 0u) << c.error;
    }
    // The chain's own minted lock goes through.
    std::ofstream(chain_file, std::ios::trunc) << good_chain;
    // holder.lock is still the minted lock of the last case, and its record is kept. The same
    // record that was refused now goes through, so a refusal is not final and the next pass tries
    // again.
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "null");
    EXPECT_NE(member("solana_mint_tx"), "absent");
    EXPECT_EQ(sent(), 2u);
}

// The whole road against a devnet made by `kelvarin-node init`: the real attester signs with its
// validators' keys after checking node 0's home, the dashboard stand-in applies the relay's
// transactions to the chain by the chain's own rules, the explorer stand-in lists the chain's
// locks, and @solana/web3.js checks what the relay sent to the cluster stand-in. Run for both
// transaction formats a devnet can have.
class RelayOnChain : public Relay, public ::testing::WithParamInterface<const char*> {};

// SetUp has already built the usual fixture. This test swaps its chain for a real devnet and
// redirects the service to its own servers, while the fake cluster stays in use.
TEST_P(RelayOnChain, a_chain_lock_reaches_released) {
    const std::string format = GetParam();
    // A devnet home as an operator makes it; its validators' keys finalise the blocks below.
    const fs::path home = dir / "devnet";
    // The variables are removed from the environment so that the caller's shell cannot change the
    // genesis, and the format variable is either set to slim-v2 or removed as well. The output
    // goes to a log, which the assertion prints if the command fails.
    const std::string init = "env -u ZAVELO_GENESIS_EVM_MODE -u ZAVELO_GENESIS_TAVRO_RESOURCES -u ZAVELO_GENESIS_ECDSA_MODE " +
                             std::string(format == "slim-v2" ? "ZAVELO_BENCH_TX_FORMAT=slim-v2 " : "-u ZAVELO_BENCH_TX_FORMAT ") +
                             std::string(KELVARIN_BINARY_DIR) + "/kelvarin-node/kelvarin-node init --home " + home.string() +
                             " --nodes 4 --native-symbol ZUQ --genesis-supply 500000000 > " + (dir / "init.log").string() + " 2>&1";
    ASSERT_EQ(std::system(init.c_str()), 0) << read(dir / "init.log");
    chain = std::make_unique<ResidentChain>(ResidentChain::adopt(home));
    EXPECT_EQ(chain->slim(), format == "slim-v2");
    // The holder needs a balance on the new chain before it can lock 500 from it.
    ASSERT_TRUE(chain->fund(holder.wallet.address, 10'000));
    // Intents are bound to a genesis, so this must follow the change of chain and come before the
    // intent is signed, or the relay would be handed one for another chain.
    holder.genesis = chain->genesis();
    // A reference, so the assignments here and the URLs set further down change the running
    // service and not a copy.
    auto& conf = service->conf;
    conf.home = chain->home().string();
    conf.genesis = chain->genesis();
    conf.tx_format = format;
    // The relay pays the chain's fees from its own account; its settings come from the home.
    ASSERT_TRUE(chain->fund(service->address, 1000));
    // Reads the home by itself, so the values just set by hand are checked against what an
    // operator's configuration would pick up.
    ks::Conf from_home;
    from_home.home = home.string();
    ASSERT_TRUE(from_home.read_home());
    EXPECT_EQ(from_home.genesis, conf.genesis);
    EXPECT_EQ(from_home.tx_format, format);

    FakeServer chain_explorer([&](const Request&) { return http_response(200, chain->locks_listing().dump()); });
    FakeServer chain_dashboard([&](const Request& req) {
        const std::string prefix = "GET /api/account/";
        if (req.head.starts_with(prefix)) {
            // The address lies between the prefix and the next space. In "GET
            // /api/account/kelv1abc HTTP/1.1" the prefix is 17 characters and the space is at 25,
            // so 8 characters are taken. Searching from 17 skips the space after GET.
            const std::string address = req.head.substr(prefix.size(), req.head.find(' ', prefix.size()) - prefix.size());
            Json acct = Json::object();
            acct.insert("nonce", ks::i128_json(chain->nonce(address)));
            acct.insert("key_registered", Json(chain->key_registered(address)));
            return http_response(200, acct.dump());
        }
        auto tx = ResidentChain::CoreJson::from_generic(*parse(req.body).get("tx"));
        // The relay's transaction goes into a block on its own and must satisfy the chain's rules,
        // including its signature, nonce and attestations. A refusal is returned as 400 with the
        // chain's reason and so ends up in last_error.
        auto applied = chain->commit({*tx});
        Json reply = Json::object();
        if (!applied) {
            reply.insert("error", Json(applied.error()));
            return http_response(400, reply.dump());
        }
        reply.insert("tx_hash", Json("block-" + ks::i128_text(chain->nonce(service->address))));
        return http_response(200, reply.dump());
    });
    ks::Conf attester_conf;
    attester_conf.home = chain->home().string();
    // The attester gets a directory of its own, so its audit log and state stay apart from the
    // relay's, as with two separate operators.
    attester_conf.bridge_dir = (dir / "attester-side").string();
    attester_conf.explorer_url = "http://127.0.0.1:" + std::to_string(chain_explorer.port());
    attester_conf.solana_rpc_url = cluster.url();
    attester_conf.per_tx_cap = 1000;
    attester_conf.daily_cap = 1000;
    auto attester_state = span_attester::start(attester_conf);
    ASSERT_TRUE(attester_state) << attester_state.error();
    // No genesis was put into attester_conf, so a match shows that the attester took it from the
    // home.
    EXPECT_EQ((*attester_state)->conf.genesis, chain->genesis());
    std::shared_ptr<span_attester::State> attester_shared = *attester_state;
    const uint16_t attester_port = bridge_admission::serve_in_background(
        [attester_shared](const ks::Req& req) { return span_attester::route(*attester_shared, req); });
    // Set last, since the ports are known only once the servers are running. The relay and the
    // attester ask the same explorer, so they see the same state of the chain.
    conf.explorer_url = attester_conf.explorer_url;
    conf.dashboard_url = "http://127.0.0.1:" + std::to_string(chain_dashboard.port());
    conf.attester_url = "http://127.0.0.1:" + std::to_string(attester_port);

    // This time the lock is only locked on the chain. Becoming minted is up to the relay, the
    // attester and the dashboard.
    holder.lock = chain->lock(holder.wallet, AMOUNT, false);
    ASSERT_EQ(span_relay::route(*service, post("/intent", intent_body(holder.signed_intent()))).status, 200);
    const auto phase = [&] {
        return *span_relay::route(*service, get("/status", {{"lock_id", holder.lock}})).body.get("phase")->as_string();
    };
    const auto chain_status = [&] {
        // The listing is kept in a variable because as_array points into it, and a temporary would
        // be gone before the loop reads it.
        const Json listing = chain->locks_listing();
        for (const auto& l : *listing.get("recent_locks")->as_array())
            if (*l.get("id")->as_string() == holder.lock) return *l.get("status")->as_string();
        return std::string("absent");
    };
    EXPECT_EQ(phase(), "locked");

    span_relay::poll_once(*service);  // attested and minted on the chain
    EXPECT_EQ(member("last_error"), "null");
    EXPECT_EQ(chain_status(), "minted");
    span_relay::poll_once(*service);  // minted on Solana on the chain's word
    EXPECT_EQ(member("last_error"), "null");
    EXPECT_EQ(phase(), "solana_minted");
    EXPECT_EQ(sent(), 2u);
    Json sent_txs(Json::Array{});
    cluster.with([&](FakeCluster& c) {
        // The raw bytes are passed to the peer as hex, so it parses and verifies exactly what went
        // to the cluster and not this program's own reading of it.
        for (const auto& tx : c.sent) sent_txs.as_array_mut()->push_back(Json(hex_encode(tx)));
    });
    Json peer_input = Json::object();
    peer_input.insert("txs", sent_txs);
    const Json checked = run_peer("solana_web3_peer.mjs", peer_input);
    for (const auto& tx : *checked.get("txs")->as_array()) EXPECT_EQ(*tx.get("verified"), Json(true)) << tx.dump();

    const std::string burn = burn_on_cluster();
    ResidentChain::CoreJson burn_policy = ResidentChain::CoreJson::object();
    burn_policy.set("lock_id", holder.lock);
    // The holder burns on both sides: the tokens on the cluster above, and here the chain's lock
    // with a transaction signed by the holder's own wallet. The relay makes neither.
    ASSERT_TRUE(chain->commit({chain->sign(holder.wallet, "bridge_burn", AMOUNT, burn_policy)}));
    EXPECT_EQ(chain_status(), "burned");
    span_relay::poll_once(*service);  // the burn is verified in this pass, released in the next
    EXPECT_EQ(member("burn_tx_signature"), "\"" + burn + "\"");
    span_relay::poll_once(*service);
    EXPECT_EQ(member("last_error"), "null");
    EXPECT_EQ(chain_status(), "released");
    EXPECT_EQ(phase(), "released");
    // The attester's own log must show that it signed the release. The chain's status alone would
    // not tell who approved it.
    const auto audit = read(dir / "attester-side" / "attester" / "audit.jsonl");
    EXPECT_NE(audit.find(R"("decision":"signed","action":"release")"), std::string::npos) << audit;
}

// Runs the whole road once for each format. The value also becomes part of the test name, and so
// of the temporary directory, which keeps the two runs apart.
INSTANTIATE_TEST_SUITE_P(Formats, RelayOnChain, ::testing::Values("v1", "slim-v2"));
