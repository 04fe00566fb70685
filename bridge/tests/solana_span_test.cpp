// solana-span end to end: the command line, the files it reads and writes, and every command
// against a loopback stand-in of a cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/keypair.hpp"
#include "kelvarin_bridge_tools/solana_deploy.hpp"
#include "kelvarin_span_relay/deployment.hpp"
#include "solana_span/solana_span.hpp"
#include "support/cluster_server.hpp"

namespace fs = std::filesystem;
using namespace bridge_testing;
using namespace kelvarin_bridge_tools;
using solana_relayer::Keypair;

namespace {

// Calls the solana-span command line inside the test process and compares status, stdout text and
// stderr text with exact expectations. The Span fixture gives each test its own directory and a
// loopback cluster whose accounts the test fills in by hand. Tests write key and JSON files, pass
// the arguments through with_rpc when the command needs the cluster, run span, and read the result
// with doc. Where a command sends transactions, sent counts them and an on_send hook plays the
// part of the on-chain programs. The last test starts the built binary to check its real streams
// and exit status.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome span(const std::vector<std::string>& args) {
    Outcome o;
    o.status = solana_span::main_with(args, o.out, o.err);
    return o;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. Output
// that does not parse is therefore reported along with both streams, and the test goes on with an
// empty document.
GenericJson doc(const Outcome& o) {
    auto v = GenericJson::parse(o.out);
    EXPECT_TRUE(v) << o.out << o.err;
    return v ? *v : GenericJson();
}

std::string read(const fs::path& p) { return read_text(p.string()); }

struct Span : ::testing::Test {
    fs::path dir;
    ClusterServer cluster;
    Holder holder;
    std::vector<wallet::Wallet> wallets = attester_wallets(3);
    Keypair payer = Keypair::from_seed(key(0x21));

    void SetUp() override {
        // The process id and the test name together keep tests apart, whether they run in one
        // process or in several at once.
        dir = fs::temp_directory_path() / ("span-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The default status says confirmed with a null err, the form Solana uses for a
        // transaction that succeeded, so commands that wait for confirmation need no setup of
        // their own.
        cluster.with([](FakeCluster& c) {
            c.default_status = *GenericJson::parse(R"({"confirmationStatus":"confirmed","err":null})");
        });
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string keyfile(const std::string& name, const Keypair& kp) {
        const fs::path p = dir / (name + ".json");
        EXPECT_TRUE(solana_relayer::write_keypair_file(p, kp));
        return p.string();
    }
    std::string file(const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        std::ofstream(p) << text;
        return p.string();
    }
    // Joins the key file paths with " , ", which also makes the commands cope with blanks around
    // the comma. The seeds 0x60, 0x61 and so on must give the same keys as attester_wallets, or
    // the on-chain set from install_config would not contain them.
    std::string attester_files(size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += (i ? " , " : "") + keyfile("att" + std::to_string(i), Keypair::from_seed(key(static_cast<uint8_t>(0x60 + i))));
        return out;
    }
    // The bridge as set up on the cluster: config of the three attesters, threshold 3.
    void install_config(uint8_t threshold = 3, size_t attesters = 3) {
        std::vector<Key> keys;
        for (size_t i = 0; i < attesters; ++i) keys.push_back(*hex32(attester_wallets(static_cast<int>(attesters))[i].public_key, "k"));
        // The whole account is replaced, so a test may call this again with another threshold or
        // set size to change the bridge midway.
        cluster.with([&](FakeCluster& c) {
            c.accounts[solana::config_pda(program_id()).first] = {config_account_data(key(0x24), wrapped_mint(), keys, threshold),
                                                                   1, program_id(), false};
        });
    }
    // Takes the arguments by value and appends the cluster's address and program id at the end. As
    // the last value of a repeated option wins, a test that needs a different address or program
    // id has to spell out its arguments instead of using this.
    std::vector<std::string> with_rpc(std::vector<std::string> args) {
        args.insert(args.end(), {"--rpc-url", cluster.url(), "--program-id", base58::b58encode(program_id())});
        return args;
    }
    size_t sent() {
        size_t n = 0;
        cluster.with([&](FakeCluster& c) { n = c.sent.size(); });
        return n;
    }
};

}  // namespace

TEST_F(Span, command_line_errors_table) {
    const std::string kp = keyfile("k", payer);
    // The table fixes the order of the checks. Options are parsed before the command is looked up,
    // so "nope" with a stray word reports the word, while "nope" with a proper option pair gets
    // the usage text. Command names are case-sensitive, and a single dash does not start an
    // option.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, std::string(solana_span::USAGE)},
        {{"nope", "--x", "y"}, std::string(solana_span::USAGE)},
        {{"nope", "bare"}, "unrecognized argument: bare"},
        {{"pubkey"}, "the following arguments are required: --keypair"},
        {{"pubkey", "--keypair"}, "argument --keypair: expected one argument"},
        {{"pubkey", "-k", kp}, "unrecognized argument: -k"},
        {{"pubkey", "-", kp}, "unrecognized argument: -"},
        {{"Pubkey", "--keypair", kp}, std::string(solana_span::USAGE)},
    };
    for (const auto& [args, error] : cases) {
        auto o = span(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "error: " + error + "\n");
        EXPECT_TRUE(o.out.empty());
    }
}

TEST_F(Span, pubkey_prints_four_lines_and_last_option_wins) {
    const Keypair other = Keypair::from_seed(key(0x05));
    // The keypair option is given twice and the second file must win. The unknown option --unused
    // is accepted together with its value and has no effect on the output.
    auto o = span({"pubkey", "--keypair", keyfile("a", payer), "--unused", "x", "--keypair", keyfile("b", other)});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "{\n  \"pubkey\": \"" + base58::b58encode(other.public_key()) + "\",\n  \"pubkey_hex\": \"" +
                         hex_encode(other.public_key()) + "\"\n}\n");
}

TEST_F(Span, gen_keypair_creates_an_owner_only_file_once) {
    const std::string path = (dir / "--odd name.json").string();
    auto o = span({"gen-keypair", "--out", path});
    ASSERT_EQ(o.status, 0) << o.err;
    const GenericJson out = doc(o);
    EXPECT_EQ(*out.get("path")->as_string(), path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits, dropping the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(o.out.find(read(path)), std::string::npos);  // the seed is never printed
    // The refused second run must leave the file byte for byte as it was, since overwriting it
    // would lose the first key.
    const std::string before = read(path);
    auto again = span({"gen-keypair", "--out", path});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "error: refusing to overwrite existing file: " + path + "\n");
    EXPECT_EQ(read(path), before);
    // Reading the file back through another command proves that what was written is the key that
    // was reported.
    auto pk = span({"pubkey", "--keypair", path});
    ASSERT_EQ(pk.status, 0);
    EXPECT_EQ(*doc(pk).get("pubkey"), *out.get("pubkey"));
    EXPECT_EQ(*doc(pk).get("pubkey_hex"), *out.get("pubkey_hex"));
    // The parent directory does not exist, and the command reports this instead of creating it.
    auto bad_dir = span({"gen-keypair", "--out", (dir / "missing" / "k.json").string()});
    EXPECT_TRUE(bad_dir.err.starts_with("error: cannot write ")) << bad_dir.err;
}

TEST_F(Span, endpoint_selection) {
    // An explicit rpc-url beats the cluster name. Only the exact spelling "local" selects the
    // loopback address; "Local" falls back to devnet just as an absent option does.
    const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
        {{}, std::string(kelvarin_span_relay::SOLANA_DEVNET_RPC)},
        {{{"cluster", "local"}}, "http://127.0.0.1:8899"},
        {{{"cluster", "Local"}}, std::string(kelvarin_span_relay::SOLANA_DEVNET_RPC)},
        {{{"cluster", "devnet"}}, std::string(kelvarin_span_relay::SOLANA_DEVNET_RPC)},
        {{{"cluster", "local"}, {"rpc-url", "https://rpc.example/x"}}, "https://rpc.example/x"},
    };
    for (const auto& [options, endpoint] : cases) {
        solana_span::Opts opts;
        for (const auto& [k, v] : options) opts.set(k, v);
        auto rpc = solana_span::client(opts);
        ASSERT_TRUE(rpc) << rpc.error();
        EXPECT_EQ(rpc->endpoint(), endpoint);
    }
    // Plain HTTP to a host other than loopback is refused before the address "x" is looked at, so
    // the error is about the URL.
    auto refused = span({"balance", "--rpc-url", "http://10.0.0.1:8899", "--address", "x"});
    EXPECT_EQ(refused.err, "error: Solana RPC over HTTP is only allowed for loopback\n");
}

TEST_F(Span, balance_prefers_the_keypair_and_needs_an_account) {
    cluster.with([&](FakeCluster& c) { c.accounts[payer.public_key()] = {{}, 1234, solana::system_program_id(), false}; });
    // The address "bad" would not decode to a key; success shows that it is not used once a
    // keypair is given.
    auto o = span({"balance", "--rpc-url", cluster.url(), "--keypair", keyfile("p", payer), "--address", "bad"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(doc(o).dump(), "{\"address\":\"" + base58::b58encode(payer.public_key()) + "\",\"lamports\":1234}");
    EXPECT_EQ(span({"balance", "--rpc-url", cluster.url()}).err, "error: the following arguments are required: --address\n");
}

TEST_F(Span, token_amount_paths) {
    const Key owner = key(0x44);
    const Key ata = solana::associated_token_address(owner, wrapped_mint());
    // Without a config account the owner path fails first, even with --owner missing.
    EXPECT_EQ(span(with_rpc({"token-amount"})).err, "error: bridge config not initialised\n");
    // --ata reads no config.
    auto direct = span(with_rpc({"token-amount", "--ata", base58::b58encode(ata)}));
    // No such token account is on the cluster yet, and a missing account is reported as amount 0
    // rather than as an error.
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(doc(direct).dump(), "{\"ata\":\"" + base58::b58encode(ata) + "\",\"amount\":0}");
    // The digit 0 is not in the base58 alphabet. The program id is thus checked even on the path
    // that reads no config.
    EXPECT_EQ(span({"token-amount", "--rpc-url", cluster.url(), "--program-id", "0bad", "--ata", "x"}).err,
              "error: invalid base58 character\n");
    install_config();
    // An SPL token account is 165 bytes long and holds its amount as a little-endian 64-bit number
    // from byte 64, so setting that single byte to 42 gives a balance of 42.
    Bytes data(165, 0);
    data[64] = 42;
    cluster.with([&](FakeCluster& c) { c.accounts[ata] = {data, 1, solana::token_program_id(), false}; });
    auto via_owner = span(with_rpc({"token-amount", "--owner", base58::b58encode(owner)}));
    ASSERT_EQ(via_owner.status, 0) << via_owner.err;
    EXPECT_EQ(*doc(via_owner).get("amount"), GenericJson(uint64_t{42}));
}

TEST_F(Span, setup_update_and_config) {
    std::string keys;
    for (const auto& w : wallets) keys += (keys.empty() ? "" : " , ") + w.public_key;
    const std::string payer_file = keyfile("payer", payer);
    const Keypair mint = Keypair::from_seed(key(0x25));
    auto o = span(with_rpc({"setup", "--payer", payer_file, "--mint-keypair", keyfile("mint", mint), "--attesters", keys}));
    ASSERT_EQ(o.status, 0) << o.err;
    const GenericJson out = doc(o);
    EXPECT_EQ(*out.get("mint")->as_string(), base58::b58encode(mint.public_key()));
    EXPECT_EQ(out.as_object()->size(), 4u);
    EXPECT_EQ(sent(), 1u);

    auto upd = span(with_rpc({"update-attesters", "--payer", payer_file, "--attesters", wallets[0].public_key + "," +
                                                                            wallets[1].public_key}));
    ASSERT_EQ(upd.status, 0) << upd.err;
    // The threshold is worked out from the number of keys, as no option sets it: two attesters
    // need both signatures.
    EXPECT_EQ(*doc(upd).get("threshold"), GenericJson(uint64_t{2}));
    EXPECT_EQ(doc(upd).get("attesters")->as_array()->size(), 2u);
    // The trailing commas produce empty entries, which are checked as keys and refused instead of
    // being skipped.
    EXPECT_EQ(span(with_rpc({"update-attesters", "--payer", payer_file, "--attesters", wallets[0].public_key + ",,"})).err,
              "error: attester keys must be Ed25519 (32 bytes)\n");

    // From here on a config account stands on the cluster, so config can read it back and the
    // second setup at the end must be refused.
    install_config();
    auto cfg = span(with_rpc({"config"}));
    ASSERT_EQ(cfg.status, 0) << cfg.err;
    const GenericJson c = doc(cfg);
    EXPECT_EQ(*c.get("authority")->as_string(), base58::b58encode(key(0x24)));
    EXPECT_EQ(*c.get("threshold"), GenericJson(uint64_t{3}));
    EXPECT_EQ(*c.get("attesters")->as_array()->at(2).get("pubkey_hex")->as_string(), wallets[2].public_key);
    auto again = span(with_rpc({"setup", "--payer", payer_file, "--mint-keypair", keyfile("mint", mint), "--attesters", keys}));
    EXPECT_EQ(again.err, "error: bridge config already initialised\n");
}

TEST_F(Span, deploy_writes_progress_and_resumes) {
    const std::string so = file("bridge.so", std::string(1000, '\x7f'));
    const std::string state = (dir / "deploy.json").string();
    const Keypair program_kp = Keypair::from_seed(key(0x31));
    const Keypair buffer_kp = Keypair::from_seed(key(0x32));
    const std::vector<std::string> base = {"deploy", "--rpc-url", cluster.url(), "--program-so", so,
                                           "--program-keypair", keyfile("prog", program_kp), "--buffer-keypair",
                                           keyfile("buf", buffer_kp), "--payer-keypair", keyfile("payer", payer),
                                           "--state", state, "--pace", "0"};
    // Works because the value of --pace is the last element of base; an option added after it
    // would be overwritten instead.
    auto pace = base;
    pace.back() = "abc";
    EXPECT_EQ(span(pace).err, "error: argument --pace: invalid float\n");
    EXPECT_EQ(sent(), 0u);

    // The cluster keeps what the loader would: the buffer and its written bytes, and the program.
    cluster.on_send = [&](FakeCluster& c, const solana::ParsedTransaction& tx) {
        for (const auto& ix : tx.instructions) {
            // A system CreateAccount instruction carries a 4-byte tag, 8 bytes of lamports and
            // then the size, hence offset 12. Its second account is the one being created. The
            // size is put together byte by byte, lowest first.
            if (ix.program_id == solana::system_program_id()) {
                uint64_t space = 0;
                for (int i = 0; i < 8; ++i) space |= uint64_t{ix.data[12 + i]} << (8 * i);
                c.accounts[ix.accounts[1]] = {Bytes(space, 0), 1, solana_deploy::loader_id(), false};
            } else if (ix.program_id == solana_deploy::loader_id() && ix.data[0] == 1) {
                // Tag 1 is the upgradeable loader's Write: the offset sits at byte 4, the length
                // of the data at byte 8 and the data itself from byte 16. A buffer account starts
                // with 37 bytes of metadata, so a chunk for offset 900 lands at byte 937.
                const uint32_t off = ix.data[4] | ix.data[5] << 8 | ix.data[6] << 16 | ix.data[7] << 24;
                auto& buf = c.accounts[ix.accounts[0]].data;
                std::copy(ix.data.begin() + 16, ix.data.end(), buf.begin() + 37 + off);
            }
        }
    };
    auto o = span(base);
    ASSERT_EQ(o.status, 0) << o.err;
    const GenericJson out = doc(o);
    // The offset ends at 1000, the size of the program file, which means that all its bytes have
    // been written.
    EXPECT_EQ(*out.get("offset"), GenericJson(uint64_t{1000}));
    EXPECT_TRUE(out.get("deployed")->is_string());
    EXPECT_EQ(read(state), "{\"offset\":1000,\"deployed\":\"" + *out.get("deployed")->as_string() + "\"}");

    // A second run finds the buffer complete and the program present: nothing is sent.
    const size_t before = sent();
    auto again = span(base);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sent(), before);
    EXPECT_EQ(*doc(again).get("deployed"), *out.get("deployed"));

    // Overwrites the state file at the same path the deploy uses. Cut-off JSON must stop the
    // command instead of being taken for a fresh start.
    file("deploy.json", "{\"offset\":");
    EXPECT_TRUE(span(base).err.starts_with("error: state file is not valid JSON: "));
}

TEST_F(Span, amount_option_table) {
    install_config();
    const std::string atts = attester_files(3);
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. The others
    // cover a sign, a fraction, empty text, a trailing blank and a hex prefix; each gives the same
    // message.
    for (const char* bad : {"-5", "1.5", "18446744073709551616", "", "7 ", "0x10"}) {
        auto o = span(with_rpc({"burn", "--attester-keypairs", atts, "--user-keypair", keyfile("u", payer), "--amount", bad,
                                "--lock-id", LOCK, "--zavelo-owner", holder.wallet.address}));
        EXPECT_EQ(o.err, "error: argument --amount: invalid integer\n") << bad;
    }
    EXPECT_EQ(solana_span::parse_amount("+7"), 7u);
    EXPECT_EQ(solana_span::parse_amount("18446744073709551615"), UINT64_MAX);
}

TEST_F(Span, coordinator_for_checks_the_keys_against_the_config) {
    install_config(3, 4);  // four on-chain attesters, threshold 3
    const std::string user = keyfile("u", payer);
    auto burn = [&](const std::string& atts) {
        return span(with_rpc({"burn", "--attester-keypairs", atts, "--user-keypair", user, "--amount", "5", "--lock-id",
                              LOCK, "--zavelo-owner", holder.wallet.address}));
    };
    EXPECT_EQ(burn(attester_files(2)).err, "error: fewer attester keypairs provided than the on-chain threshold\n");
    // Three valid keys already meet the threshold, yet one stranger among the four is enough for a
    // refusal.
    EXPECT_EQ(burn(attester_files(3) + "," + keyfile("stranger", Keypair::from_seed(key(0x01)))).err,
              "error: a provided attester keypair is not in the on-chain config attester set\n");
    // The trailing comma leaves an empty path as the third entry, and this is opened as a file
    // rather than ignored.
    EXPECT_TRUE(burn(attester_files(2) + ",").err.starts_with("error: cannot read keypair file: "));
    // Two of four is refused although three matching keys are supplied: the command checks the
    // on-chain threshold itself, not just the number of keys against it.
    install_config(2, 4);
    EXPECT_EQ(burn(attester_files(3)).err, "error: on-chain config threshold is not the quorum of its set\n");
    install_config(3, 4);
    auto ok = burn(attester_files(3));
    ASSERT_EQ(ok.status, 0) << ok.err;
    // With no on_send hook nothing creates a token account, so the balance after the burn reads as
    // 0.
    EXPECT_EQ(*doc(ok).get("token_amount"), GenericJson(uint64_t{0}));
}

TEST_F(Span, mint_relays_and_reports_the_recipients_balance) {
    install_config();
    const std::string atts = attester_files(3);
    const std::string intent = file("intent.json", holder.signed_intent().dump());
    // Builds the chain state the mint command reads: bridge_locks maps a lock id to its record,
    // and the record repeats that id along with the owner, the destination and the amount.
    GenericJson locks = GenericJson::object();
    GenericJson lock = GenericJson::object();
    lock.insert("id", LOCK);
    lock.insert("owner", holder.wallet.address);
    lock.insert("dest_evm", chain_state::solana_gateway_evm_address());
    lock.insert("amount", AMOUNT);
    lock.insert("status", "minted");
    locks.insert(LOCK, lock);
    GenericJson state_doc = GenericJson::object();
    state_doc.insert("bridge_locks", locks);
    const std::string state = file("state.json", state_doc.dump());
    const Key recipient = *base58::b58decode_pubkey(holder.dest());
    const Key ata = solana::associated_token_address(recipient, wrapped_mint());
    // Plays the two on-chain steps. Creating the token account gives 165 zero bytes, and the
    // bridge instruction then stores the amount from byte 64, low byte first: 500 would be 0xF4
    // followed by 0x01. The creation must come first, because the mint branch writes into bytes
    // that have to exist.
    cluster.on_send = [&](FakeCluster& c, const solana::ParsedTransaction& tx) {
        for (const auto& ix : tx.instructions) {
            if (ix.program_id == solana::associated_token_program_id()) c.accounts[ata] = {Bytes(165, 0), 1, solana::token_program_id(), false};
            if (ix.program_id == program_id()) c.accounts[ata].data[64] = static_cast<uint8_t>(AMOUNT & 0xff), c.accounts[ata].data[65] = AMOUNT >> 8;
        }
    };
    const std::string payer_file = keyfile("payer", payer);
    auto no_state = span(with_rpc({"mint", "--attester-keypairs", atts, "--intent", intent}));
    EXPECT_EQ(no_state.err, "error: the following arguments are required: --state\n");
    // The lock id is well formed but matches no intent, and the check on sent shows that the
    // refusal comes before any transaction.
    auto wrong_lock = span(with_rpc({"mint", "--attester-keypairs", atts, "--intent", intent, "--state", state, "--payer",
                                     payer_file, "--lock-id", std::string(64, 'c'), "--genesis", GENESIS}));
    EXPECT_EQ(wrong_lock.err, "error: no registered intent for lock\n");
    EXPECT_EQ(sent(), 0u);

    auto o = span(with_rpc({"mint", "--attester-keypairs", atts, "--intent", intent, "--state", state, "--payer", payer_file,
                            "--lock-id", LOCK, "--genesis", GENESIS}));
    ASSERT_EQ(o.status, 0) << o.err;
    const GenericJson out = doc(o);
    EXPECT_EQ(*out.get("ata")->as_string(), base58::b58encode(ata));
    EXPECT_EQ(*out.get("token_amount"), GenericJson(AMOUNT));
    EXPECT_EQ(sent(), 2u);  // the token account's creation, then the mint
}

TEST_F(Span, verify_burn_prints_the_verified_burn) {
    install_config();
    const std::string atts = attester_files(3);
    const std::string intent = file("intent.json", holder.signed_intent().dump());
    std::string signature;
    // The burn is placed on the cluster directly, with no command run for it; verify-burn only has
    // to find it by its signature.
    cluster.with([&](FakeCluster& c) { signature = put_burn_on_cluster(c, holder, program_id(), wrapped_mint()); });
    auto o = span(with_rpc({"verify-burn", "--attester-keypairs", atts, "--intent", intent, "--lock-id", LOCK, "--genesis",
                            GENESIS, "--burn-signature", signature}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(doc(o).dump(), "{\"lock_id\":\"" + LOCK + "\",\"amount\":500,\"owner\":\"" + holder.wallet.address +
                                 "\",\"burn_tx_signature\":\"" + signature + "\",\"burner\":\"" + holder.dest() + "\"}");
    // Verification only reads, so the number of sent transactions stays at zero.
    EXPECT_EQ(sent(), 0u);
    // 64 bytes is the length of a real signature, so this one passes as well formed and fails only
    // because the cluster has no such transaction.
    auto other = span(with_rpc({"verify-burn", "--attester-keypairs", atts, "--intent", intent, "--lock-id", LOCK,
                                "--genesis", GENESIS, "--burn-signature", base58::b58encode(Bytes(64, 3))}));
    EXPECT_EQ(other.err, "error: burn transaction not found or failed\n");
}

TEST(SpanProgram, exit_status_and_streams) {
    const std::string program = std::string(KELVARIN_BINARY_DIR) + "/bridge/solana-span";
    // The echo prints the program's exit status after its stdout, so the exact match on " rc=1"
    // also proves that nothing was written there.
    const std::string cmd = program + " 2>/dev/null; echo \" rc=$?\"";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), " rc=1\n");
    // The order of the redirections matters: stderr is joined to the pipe first and only then is
    // stdout thrown away. The other way round, both would go to /dev/null.
    const std::string err_cmd = program + " pubkey 2>&1 >/dev/null";
    p = popen(err_cmd.c_str(), "r");
    const size_t m = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, m), "error: the following arguments are required: --keypair\n");
}
