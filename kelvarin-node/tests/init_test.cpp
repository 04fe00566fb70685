// The init command end to end: the home it writes, its option checks, and outside checks of its keys.
#include <gtest/gtest.h>

#include <set>

#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/staking.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/peers.hpp"
#include "support/test_support.hpp"

namespace {

namespace T = kelvarin_node::testing;
using kelvarin_core::json::Json;
using Env = std::map<std::string, std::optional<std::string>>;

// Every variable init reads, unset unless a test sets it.
Env clean_env(Env extra = {}) {
    // A nullopt entry stands for an unset variable, which is not the same as one set to an empty
    // string. Listing all four keeps settings in the shell that runs the tests from changing what
    // init writes.
    Env env = {{"ZAVELO_BENCH_TX_FORMAT", std::nullopt},
               {"ZAVELO_GENESIS_EVM_MODE", std::nullopt},
               {"ZAVELO_GENESIS_TAVRO_RESOURCES", std::nullopt},
               {"ZAVELO_GENESIS_ECDSA_MODE", std::nullopt}};
    // Assignment through the index lets a test's value replace the nullopt default; insert would
    // keep the default, because the key is already there.
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

// Runs the node program as a child process, so the tests see only its exit status, its output and
// the files it leaves. The working directory matters when no --home is given, because the default
// home is created there.
T::RunResult init(const std::vector<std::string>& args, const Env& env = clean_env(),
                  const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    std::vector<std::string> argv{T::node_program(), "init"};
    argv.insert(argv.end(), args.begin(), args.end());
    return T::run(argv, env, std::nullopt, cwd);
}

// A file that does not load is recorded as a non-fatal failure and yields a default Json, so the
// calling test carries on with that value.
Json load(const std::filesystem::path& p) {
    auto v = kelvarin_node::sjson::load_file(p);
    EXPECT_TRUE(v) << p << ": " << (v ? "" : v.error());
    return v ? *v : Json();
}

// Key files hold keys as hex of PEM text, so one decoding gives the PEM itself. The input must be
// valid hex, since the result is used without a check.
std::string text_bytes(const std::string& hex) {
    auto b = kelvarin_core::hex::decode(hex);
    return std::string(b->begin(), b->end());
}

TEST(Init, DefaultsWriteTheDocumentedHome) {
    T::ScratchDir cwd;
    auto r = init({}, clean_env(), cwd.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto home = cwd / ".kelvarin-network";
    const Json network = load(home / "network.json");
    // Standard output is the canonical text plus a newline; the file holds the same text without
    // one.
    EXPECT_EQ(r.out, network.canonical() + "\n");
    EXPECT_EQ(T::read_file(home / "network.json"), network.canonical());

    const Json chain = load(home / "node0/chain.json");
    // The whole object is compared, so an extra member in network.json fails the test just as a
    // missing one does. The genesis hash differs from run to run with the fresh keys, so it is
    // taken from node0's chain.json, which also ties the two files together.
    Json expected = Json::object();
    expected.set("algorithm", "ML-DSA-65");
    expected.set("base_port", 18711);
    expected.set("consensus", "single-round");
    expected.set("encrypted_keys", false);
    expected.set("genesis_hash", *chain.get("genesis")->get("hash"));
    expected.set("native_symbol", nullptr);
    expected.set("peer_hosts", Json::list());
    expected.set("tavro_resources", nullptr);
    expected.set("transport", "loopback-http");
    expected.set("tx_format", nullptr);
    expected.set("validator_count", 4);
    EXPECT_EQ(network, expected);

    // Directory iteration has no fixed order, so the names go into a set. Comparing whole sets
    // also catches an unexpected extra entry.
    std::set<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(home)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"network.json", "node0", "node1", "node2", "node3", "wallets"}));
    // Files that hold a private key are readable by their owner only; the others get ordinary
    // 0644.
    EXPECT_EQ(T::file_mode(home / "wallets/faucet.json"), 0600u);
    EXPECT_EQ(T::file_mode(home / "network.json"), 0644u);

    const Json faucet = load(home / "wallets/faucet.json");
    // The faucet wallet is the origin's initial address, with the default supply of 1000000.
    Json origin = Json::object();
    origin.set("initial_address", *faucet.get("address"));
    origin.set("supply", 1000000);
    EXPECT_EQ(*chain.get("origin"), origin);

    const Json* set = chain.get("genesis")->get("validator_set");
    ASSERT_TRUE(set && set->is_list());
    ASSERT_EQ(set->as_list()->size(), 4u);
    // Equal keys would collapse in the set, so four validators and the faucet must leave exactly
    // five entries.
    std::set<std::string> keys;
    for (int i = 0; i < 4; ++i) {
        const auto dir = home / ("node" + std::to_string(i));
        const Json v = load(dir / "validator.json");
        keys.insert(*v.get("private_key")->as_str());
        // The order of the genesis validator set follows the node numbers: entry 2 is node2's key.
        EXPECT_EQ(*set->as_list()->at(size_t(i)).get("public_key"), *v.get("public_key")) << i;
        EXPECT_EQ(T::file_mode(dir / "validator.json"), 0600u);
        for (auto f : {"chain.json", "locks.json", "bft.json"}) EXPECT_EQ(T::file_mode(dir / f), 0644u) << f;
        // All nodes start from byte-identical chain files, with no locks and no votes.
        EXPECT_EQ(T::read_file(dir / "chain.json"), chain.canonical());
        EXPECT_EQ(T::read_file(dir / "locks.json"), "{}");
        EXPECT_EQ(T::read_file(dir / "bft.json"), "{\"locked\":{},\"locked_round\":{},\"votes\":{}}");
    }
    keys.insert(*faucet.get("private_key")->as_str());
    EXPECT_EQ(keys.size(), 5u);  // every key differs
}

TEST(Init, OptionsAreCheckedAndDefaultedAsDocumented) {
    struct Case {
        std::vector<std::string> args;
        std::string error;                                      // empty: succeeds
        std::vector<std::pair<std::string, Json>> network = {};  // members to check on success
    };
    // The rows pin the edges of option handling. Text that is no number falls back to the default,
    // as do "-7" nodes, while "+7" is read as 7 and a base port of -3 is kept. The supply must lie
    // between 1000000 and 500000000 inclusive. An empty --algorithm counts as not given, but an
    // empty --consensus or --native-symbol is refused. A repeated --peer-host keeps only the last
    // value.
    const std::vector<Case> cases = {
        {{"--nodes", "5"}, "--nodes must be 4 or 7"},
        {{"--nodes", "seven"}, "", {{"validator_count", 4}}},
        {{"--nodes", "-7"}, "", {{"validator_count", 4}}},
        {{"--nodes", "+7"}, "", {{"validator_count", 7}}},
        {{"--base-port", "x"}, "", {{"base_port", 18711}}},
        {{"--base-port", "-3"}, "", {{"base_port", -3}}},
        {{"--genesis-supply", "999999"}, "genesis supply out of research bounds"},
        {{"--genesis-supply", "500000001"}, "genesis supply out of research bounds"},
        {{"--genesis-supply", "1000000"}, ""},
        {{"--native-symbol", ""}, "--native-symbol must be ZUQ"},
        {{"--native-symbol", "ZUQ"}, "ZUQ research genesis requires exactly 500,000,000 native units"},
        {{"--native-symbol", "ZUQ", "--genesis-supply", "500000000"}, "", {{"native_symbol", "ZUQ"}}},
        {{"--consensus", ""}, "--consensus must be single-round or bft-lab"},
        {{"--algorithm", "", "--consensus", "bft-lab"}, "", {{"algorithm", "ML-DSA-65"}, {"consensus", "bft-lab"}}},
        {{"--algorithm", "ed25519-demo"}, "", {{"algorithm", "ed25519-demo"}}},
        {{"--algorithm", "SLH-DSA-SHA2-128s"},
         "kelvarin-node cannot generate SLH-DSA-SHA2-128s wallets (Python tooling remains the signer)"},
        {{"--peer-host", "10.0.0.9", "--peer-host", "10.0.0.8"}, "", {{"peer_hosts", Json(kelvarin_core::json::List{"10.0.0.8"})}}},
        {{"--secure-transport", "--peer-host", "10.0.0.9"}, "peer hosts require bft-lab consensus"},
    };
    for (const auto& c : cases) {
        // A fresh directory per case is needed because init refuses a home that already has
        // entries.
        T::ScratchDir dir;
        std::vector<std::string> args{"--home", (dir / "h").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = init(args);
        std::string label = c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        // A refusal must match in full: status 1, exactly one error line, and nothing on standard
        // output.
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.err, "error: " + c.error + "\n") << label;
            EXPECT_EQ(r.out, "") << label;
            continue;
        }
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        const Json network = load(dir / "h/network.json");
        // Only the listed members are compared. A row with none, such as the lowest accepted
        // supply, checks that init succeeds and that network.json loads.
        for (const auto& [key, value] : c.network) EXPECT_EQ(*network.get(key), value) << label << " " << key;
    }
}

TEST(Init, RefusesAHomeWithAnyEntryButAcceptsAnEmptyOne) {
    T::ScratchDir dir;
    std::filesystem::create_directory(dir / "empty");
    EXPECT_EQ(init({"--home", (dir / "empty").string()}).status, 0);
    // The first run filled the directory, so the same path is now refused.
    auto again = init({"--home", (dir / "empty").string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "error: network home " + (dir / "empty").string() + " already exists and is not empty\n");
    std::filesystem::create_directory(dir / "hidden");
    // A hidden, zero-length file is enough to make the home count as not empty.
    T::write_file(dir / "hidden/.keep", "");
    EXPECT_EQ(init({"--home", (dir / "hidden").string()}).status, 1);
    // A home below a plain file cannot be created.
    T::write_file(dir / "file", "x");
    auto blocked = init({"--home", (dir / "file/h").string()});
    EXPECT_EQ(blocked.status, 1);
    // Only the start of the message is pinned, leaving the reason that follows it open.
    EXPECT_TRUE(blocked.err.starts_with("error: cannot create home: ")) << blocked.err;
}

TEST(Init, EnvironmentChoosesGenesisSettings) {
    T::ScratchDir dir;
    auto r = init({"--home", (dir / "a").string()},
                  clean_env({{"ZAVELO_BENCH_TX_FORMAT", "slim-v2"}, {"ZAVELO_GENESIS_EVM_MODE", "evm-cancun-v1"},
                             {"ZAVELO_GENESIS_TAVRO_RESOURCES", "send-resource-v1"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Json network = load(dir / "a/network.json");
    EXPECT_EQ(*network.get("tx_format"), Json("slim-v2"));
    EXPECT_EQ(*network.get("evm_mode"), Json("evm-cancun-v1"));
    EXPECT_EQ(*network.get("tavro_resources"), Json("send-resource-v1"));
    // The format must reach the genesis in chain.json, not just the summary in network.json.
    EXPECT_EQ(*load(dir / "a/node0/chain.json").get("genesis")->get("tx_format"), Json("slim-v2"));

    // An empty value behaves like an unset variable: evm_mode is left out altogether, whereas an
    // unset tx_format appears as null.
    auto empty = init({"--home", (dir / "b").string()}, clean_env({{"ZAVELO_GENESIS_EVM_MODE", ""}}));
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(load(dir / "b/network.json").get("evm_mode"), nullptr);

    // The mode is rejected only after the wallets are written, so the home is left non-empty and
    // another init on it would be refused.
    auto bad = init({"--home", (dir / "c").string()}, clean_env({{"ZAVELO_GENESIS_ECDSA_MODE", "p256"}}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: unknown ecdsa mode\n");
    // What was written before the failing genesis stays.
    EXPECT_TRUE(std::filesystem::exists(dir / "c/wallets/faucet.json"));
}

TEST(Init, SecureTransportKeysPassOutsideChecks) {
    T::ScratchDir dir;
    const auto home = dir / "h";
    // All three options go together here, because peer hosts with secure transport require bft-lab
    // consensus.
    auto r = init({"--home", home.string(), "--secure-transport", "--consensus", "bft-lab", "--peer-host", "10.4.4.4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"transport\":\"mtls\""), std::string::npos);
    EXPECT_EQ(T::file_mode(home / "tls"), 0700u);
    for (std::string name : {"node0", "node3", "cli"}) {
        auto v = T::run({"openssl", "verify", "-CAfile", (home / "tls/ca.pem").string(),
                         (home / ("tls/" + name + ".pem")).string()});
        EXPECT_EQ(v.status, 0) << name << v.out << v.err;
        EXPECT_EQ(T::file_mode(home / ("tls/" + name + ".key")), 0600u);
    }
    // The peer host must appear in the certificate as an IP address entry, which is what a TLS
    // client compares when it connects by address.
    auto node0 = T::run({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", (home / "tls/node0.pem").string()});
    EXPECT_NE(node0.out.find("IP Address:10.4.4.4"), std::string::npos) << node0.out;

    // The validator key texts: DER layouts read by openssl, public key re-derived by noble.
    const Json v = load(home / "node2/validator.json");
    T::write_file(dir / "pub.pem", text_bytes(*v.get("public_key")->as_str()));
    T::write_file(dir / "priv.pem", text_bytes(*v.get("private_key")->as_str()));
    auto spki = T::run({"openssl", "asn1parse", "-in", (dir / "pub.pem").string()});
    ASSERT_EQ(spki.status, 0) << spki.err;
    // The lengths add up: 13 bytes of algorithm identifier, a 4-byte BIT STRING header and 1953
    // bytes of content make 1970. The content is one unused-bits byte and the 1952-byte ML-DSA-65
    // public key.
    EXPECT_NE(spki.out.find("0:d=0  hl=4 l=1970 cons: SEQUENCE"), std::string::npos) << spki.out;
    EXPECT_NE(spki.out.find(":2.16.840.1.101.3.4.3.18"), std::string::npos) << spki.out;
    EXPECT_NE(spki.out.find("hl=4 l=1953 prim: BIT STRING"), std::string::npos) << spki.out;
    auto pkcs8 = T::run({"openssl", "asn1parse", "-in", (dir / "priv.pem").string()});
    ASSERT_EQ(pkcs8.status, 0) << pkcs8.err;
    // Here 52 is 3 bytes of version, 13 of algorithm identifier, and an OCTET STRING of 2 + 34.
    // Those 34 bytes are a 2-byte inner header and the 32-byte seed, so the file stores the seed
    // and not the expanded key. The spaces belong to openssl's column padding.
    EXPECT_NE(pkcs8.out.find("0:d=0  hl=2 l=  52 cons: SEQUENCE"), std::string::npos) << pkcs8.out;
    EXPECT_NE(pkcs8.out.find("INTEGER           :00"), std::string::npos) << pkcs8.out;
    EXPECT_NE(pkcs8.out.find("hl=2 l=  34 prim: OCTET STRING"), std::string::npos) << pkcs8.out;

    const std::string der = T::pem_der(text_bytes(*v.get("private_key")->as_str()));
    const std::string pub_der = T::pem_der(text_bytes(*v.get("public_key")->as_str()));
    // The exact sizes make the fixed offset below valid: 22 bytes of headers precede the 32-byte
    // seed in one layout and the 1952-byte key in the other.
    ASSERT_EQ(der.size(), 54u);
    ASSERT_EQ(pub_der.size(), 1974u);
    // An independent library expands the seed, so a match shows that both halves of the pair
    // belong together and that the seed is read in the standard way.
    auto noble = T::noble_ml_dsa65_public_keys({kelvarin_core::hex::encode(der.substr(22))});
    EXPECT_EQ(noble.at(0), kelvarin_core::hex::encode(pub_der.substr(22)));
}

}  // namespace

namespace {

// The bridge's attesters are the registry of the chain that init writes: a ZUQ devnet's node keys
// sign a mint that its own chain.json accepts, and a legacy devnet has no attesters at all.
TEST(Init, ZuqDevnetRegistryHoldsTheValidatorsThatAttestBridgeLocks) {
    T::ScratchDir dir;
    ASSERT_EQ(init({"--home", (dir / "zuq").string(), "--algorithm", "ed25519-demo", "--native-symbol", "ZUQ",
                    "--genesis-supply", "500000000"})
                  .status,
              0);
    const Json chain = load(dir / "zuq/node0/chain.json");
    const Json& genesis = *chain.get("genesis");
    const Json* registry = chain.get("state")->get("registry");
    ASSERT_TRUE(registry && registry->is_object());
    const auto& validators = *genesis.get("validator_set")->as_list();
    // Equal sizes plus a successful lookup of each validator below mean that the registry holds
    // these validators and no others.
    ASSERT_EQ(registry->as_object()->size(), validators.size());
    for (const Json& identity : validators) {
        auto id = kelvarin_core::staking::validator_id(identity);
        ASSERT_TRUE(id);
        EXPECT_EQ(*registry->get(*id), identity);
    }

    Json lock = Json::object();
    lock.set("id", Json(std::string(64, 'a')));
    lock.set("owner", Json("kelv1" + std::string(40, '1')));
    lock.set("dest_evm", Json("0x" + std::string(40, '2')));
    lock.set("amount", Json(5));
    const std::string genesis_hash = *genesis.get("hash")->as_str();
    // The signed message covers the genesis hash, the action and the lock, so the check further
    // down must be given the same three values.
    auto message = kelvarin_core::bridge::attestation_message(genesis_hash, "mint", lock);
    ASSERT_TRUE(message);
    kelvarin_core::json::List attestations;
    // Three of the four validators sign, which the check must accept without the fourth.
    for (int n = 0; n < 3; ++n) {
        const Json key = load(dir / "zuq" / ("node" + std::to_string(n)) / "validator.json");
        auto signature = kelvarin_core::crypto::sign(*key.get("algorithm")->as_str(), *key.get("private_key")->as_str(),
                                                     kelvarin_core::crypto::as_bytes(*message));
        ASSERT_TRUE(signature);
        Json a = Json::object();
        a.set("algorithm", *key.get("algorithm"));
        a.set("public_key", *key.get("public_key"));
        a.set("signature", Json(*signature));
        attestations.push_back(std::move(a));
    }
    const Json list(attestations);
    auto accepted = kelvarin_core::bridge::check_attestations(*chain.get("state"), genesis_hash, "mint", lock, list);
    EXPECT_TRUE(accepted) << accepted.error().message;

    // Without --native-symbol the state has no registry member.
    ASSERT_EQ(init({"--home", (dir / "legacy").string(), "--algorithm", "ed25519-demo"}).status, 0);
    const Json legacy = load(dir / "legacy/node0/chain.json");
    EXPECT_EQ(legacy.get("state")->get("registry"), nullptr);
    // The very list accepted above is passed again with the same hash and lock. Only the state
    // differs, so the refusal comes from the missing registry.
    auto refused = kelvarin_core::bridge::check_attestations(*legacy.get("state"), genesis_hash, "mint", lock, list);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "bad bridge attestation list");
}

}  // namespace
