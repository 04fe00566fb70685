// The external-lock watcher: endpoint and quantity rules, the two-provider observation over
// real TLS on loopback, the append-only store and the command line.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "kelvarin_bridge_tools/watch.hpp"
#include "span_watch/span_watch.hpp"
#include "support/fake_server.hpp"

namespace fs = std::filesystem;
namespace kw = kelvarin_bridge_tools::watch;
using bridge_testing::FakeServer;
using bridge_testing::http_response;
using bridge_testing::Request;
using Json = kelvarin_core::json::GenericJson;

namespace {

// Exercises the external-lock watcher from its endpoint and quantity rules up to its command line.
// Provider answers JSON-RPC over TLS on loopback, and the Watch fixture runs two of them, a and b,
// behind one shared transport. A test bends a provider's public fields and then observes, so each
// change reaches the next request through answer(). The observation built from both providers is
// next fed to the SQLite store and to span_watch::run. Contract, topic and transaction constants
// mix letter case on purpose, because the expected output is lower case.
const std::string CONTRACT = "0xAbCdEf0123456789abcdef0123456789ABCDEF01";
const std::string TOPIC0 = "0x" + std::string(64, 'A');
const std::string TX = "0x" + std::string(63, 'c') + "D";
const std::string BLOCK_HASH = "0x" + std::string(64, 'b');
const std::string HEAD_HASH = "0x" + std::string(64, 'e');

// Bad text is a non-fatal test failure that prints the input and yields a default Json, so the
// caller keeps running.
Json parse(const std::string& text) {
    auto v = Json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// An Ethereum-style provider whose answers the test can bend.
struct Provider {
    Json receipt;
    std::string head_number = "0x10";
    std::string chain_id = "0x5";
    // Consulted before the normal logic. A non-empty return is sent as the whole HTTP response,
    // while an empty string falls through to the usual answer.
    std::function<std::string(const Json&)> override_reply;
    // Declared last so that it is destroyed first, while the fields its handler reads still exist.
    // The handler captures this, so a Provider must not be moved once built.
    std::unique_ptr<FakeServer> server;

    Provider(const bridge_testing::TlsFiles& tls) {
        // The wanted log sits at array position 1 but carries logIndex 0x2, so observing index 2
        // succeeds only if logs are matched by logIndex and not by position. Its topics mix
        // strings with 5 and null to show how non-string entries are rendered.
        receipt = parse(R"({"status":"0x1","blockHash":")" + BLOCK_HASH + R"(","transactionHash":")" + TX +
                        R"(","blockNumber":"0x8","logs":[{"logIndex":"0x0","address":"0x1111111111111111111111111111111111111111","topics":[],"removed":false},)" +
                        R"({"logIndex":"0x2","address":")" + CONTRACT + R"(","topics":[")" + TOPIC0 +
                        R"(",5,null,"0xAA"],"data":"0x00ff","removed":false,"transactionHash":")" + TX + R"("}]})");
        server = std::make_unique<FakeServer>([this](const Request& req) { return answer(parse(req.body)); }, &tls);
    }
    std::string answer(const Json& req) {
        if (override_reply) {
            std::string r = override_reply(req);
            if (!r.empty()) return r;
        }
        const std::string method = *req.get("method")->as_string();
        const auto& params = *req.get("params")->as_array();
        // Stays a default Json when no branch matches, for example for a block number other than
        // 0x8, so the reply still has a result key.
        Json result;
        // The method checks come first, so params.at(0) is read only for calls other than these
        // two. Block 0x8 answers with the same hash as the receipt's blockHash, which keeps the
        // unbent provider consistent.
        if (method == "eth_chainId") result = Json(chain_id);
        else if (method == "eth_getTransactionReceipt") result = receipt;
        else if (*params.at(0).as_string() == "finalized")
            result = parse(R"({"number":")" + head_number + R"(","hash":")" + HEAD_HASH + "\"}");
        else if (*params.at(0).as_string() == "0x8")
            result = parse(R"({"number":"0x8","hash":")" + BLOCK_HASH + "\"}");
        Json out = Json::object();
        out.insert("jsonrpc", Json("2.0"));
        // The id is fixed at 1 and not copied from the request, so the client has to send 1 for
        // the reply to correspond.
        out.insert("id", Json(uint64_t{1}));
        out.insert("result", result);
        return http_response(200, out.dump());
    }
};

struct Watch : ::testing::Test {
    static bridge_testing::TlsFiles& tls() {
        static bridge_testing::TlsFiles files = bridge_testing::make_tls_files("IP:127.0.0.1,DNS:localhost");
        return files;
    }
    Provider a{tls()}, b{tls()};
    std::shared_ptr<kelvarin_bridge_tools::transport::Transport> transport =
        std::make_shared<kelvarin_bridge_tools::transport::HttpTransport>(
            kelvarin_bridge_tools::transport::HttpTransport::make(tls().ca_pem));
    // The process id keeps parallel test processes apart. Tests within one process share the name,
    // so TearDown must clear it; remove_all accepts a directory that was never created.
    fs::path dir = fs::temp_directory_path() / ("watch-" + std::to_string(::getpid()));

    std::string url_a() const { return "https://127.0.0.1:" + std::to_string(a.server->port()); }
    std::string url_b() const { return "https://localhost:" + std::to_string(b.server->port()) + "/rpc"; }
    // Builds a new observer on each call and passes a construction error through, so callers see
    // rule failures and observation failures in the same form.
    kelvarin_bridge_tools::Result<Json> observe(uint64_t index = 2) {
        auto o = kw::EthereumObserver::make(url_a(), url_b(), 5, CONTRACT, TOPIC0, transport);
        if (!o) return std::unexpected(o.error());
        return o->observe(TX, index);
    }
    // Returns "ok" on success, so an unexpected success shows up as a readable mismatch in
    // EXPECT_EQ.
    std::string error(uint64_t index = 2) {
        auto r = observe(index);
        return r ? "ok" : r.error().text();
    }
    void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

TEST(WatchRules, endpoint_hosts_and_quantities) {
    // The host is lower-cased and stripped of port and path; an IPv6 literal also loses its
    // brackets. That form is what lets alpha and ALPHA:8443 be recognised below as one host.
    EXPECT_EQ(kw::endpoint_hostname("https://ALPHA:8443/x").value(), "alpha");
    EXPECT_EQ(kw::endpoint_hostname("HTTPS://alpha").value(), "alpha");
    EXPECT_EQ(kw::endpoint_hostname("https://[::1]:8545").value(), "::1");
    // Each entry breaks one rule: plain HTTP, user info, a query, a fragment, or an empty host
    // with and without a port. They all share one message, hence the input printed on failure.
    for (const char* bad : {"http://alpha", "https://u@alpha", "https://alpha/?q=1", "https://alpha/#f", "https://:8545", "https://"})
        EXPECT_EQ(kw::endpoint_hostname(bad).error().text(), "external bridge RPC requires HTTPS authority only") << bad;
    auto t = std::make_shared<kelvarin_bridge_tools::transport::HttpTransport>(kelvarin_bridge_tools::transport::HttpTransport::make());
    EXPECT_EQ(kw::EthereumObserver::make("https://alpha", "https://ALPHA:8443/x", 1, CONTRACT, TOPIC0, t).error().text(),
              "RPC endpoints must have different hostnames");
    EXPECT_EQ(kw::EthereumObserver::make("https://a", "https://b", 0, CONTRACT, TOPIC0, t).error().text(),
              "invalid expected external chain ID");
    EXPECT_EQ(kw::EthereumObserver::make("https://a", "https://b", 1, "0x12", TOPIC0, t).error().text(),
              "invalid allowlisted bridge contract or event topic");
    // Leading zeros are accepted, so 0x00ff gives 255, and digits may be upper case. Refused are a
    // prefix without digits, an upper-case 0X, a missing prefix, a JSON number, and 33 hex digits,
    // which would need 132 bits.
    const std::pair<Json, std::optional<unsigned long long>> quantities[] = {
        {Json("0x0"), 0}, {Json("0x00ff"), 255}, {Json("0xABC"), 0xABC}, {Json("0x"), std::nullopt},
        {Json("0X1"), std::nullopt}, {Json("1a"), std::nullopt}, {Json(uint64_t{5}), std::nullopt},
        {Json("0x" + std::string(33, 'f')), std::nullopt},
    };
    for (const auto& [v, expected] : quantities) {
        auto r = kw::eth_uint(&v);
        if (expected) {
            ASSERT_TRUE(r) << v.dump();
            EXPECT_TRUE(*r == *expected) << v.dump();
        } else {
            EXPECT_EQ(r.error().text(), "invalid Ethereum numeric encoding") << v.dump();
        }
    }
    // A null pointer gets the same error as malformed text.
    EXPECT_TRUE(kw::eth_uint(nullptr).error().text() == "invalid Ethereum numeric encoding");
}

TEST_F(Watch, two_agreeing_providers_give_one_observation) {
    auto r = observe();
    ASSERT_TRUE(r) << r.error().text();
    // Compares the full dump, so key order is checked too. Quantities become numbers (0x8 gives 8,
    // 0x10 gives 16) and the hex identifiers become lower case, while data keeps its leading
    // zeros. Topic 5 turns into "5", null into "None" and 0xAA into 0xaa.
    EXPECT_EQ(r->dump(), R"({"chain_id":5,"tx_hash":")" + std::string("0x") + std::string(63, 'c') + "d" + R"(","log_index":2,"height":8,"block_hash":")" +
                             BLOCK_HASH + R"(","finalized_head_height":16,"finalized_head_hash":")" + HEAD_HASH +
                             R"(","contract":"0xabcdef0123456789abcdef0123456789abcdef01","topic0":"0x)" + std::string(64, 'a') +
                             R"(","data":"0x00ff","topics":["0x)" + std::string(64, 'a') +
                             R"(","5","None","0xaa"],"status":"finalized-tag-observed-two-rpc-NOT-light-client","mint_authorized":false,"release_authorized":false})");
}

TEST_F(Watch, refusals_table) {
    struct Case {
        std::function<void(Provider&, Provider&)> bend;
        std::string error;
    };
    // Each bend alters one thing in an otherwise valid pair. In the first case b reports head 0x11
    // against 0x10 from a; both are above block 0x8, so only the comparison between providers can
    // fail. A head of 0x7 is below 0x8 and fails the finality check.
    const Case cases[] = {
        {[](Provider&, Provider& b) { b.head_number = "0x11"; }, "RPC providers disagree about source receipt/event"},
        {[](Provider& a, Provider&) { a.chain_id = "0x6"; }, "external RPC chain ID mismatch"},
        {[](Provider& a, Provider&) { a.head_number = "0x7"; }, "transaction is not at or below finalized head"},
        {[](Provider& a, Provider&) { a.receipt.insert("status", Json("0x0")); }, "unconfirmed/failed external transaction"},
        {[](Provider& a, Provider&) { a.receipt = Json(); }, "no finalized head/receipt"},
        {[](Provider& a, Provider&) {
             // Marks the matching log as removed, which leaves no usable event at index 2.
             auto& log = a.receipt.get_mut("logs")->as_array_mut()->at(1);
             log.insert("removed", Json(true));
         },
         "expected external lock event absent/ambiguous"},
        {[](Provider& a, Provider&) {
             // Two entries now carry logIndex 0x2, and a duplicate is refused like a missing event
             // instead of the first one being picked.
             auto* logs = a.receipt.get_mut("logs")->as_array_mut();
             logs->push_back(logs->at(1));
         },
         "expected external lock event absent/ambiguous"},
        {[](Provider& a, Provider&) { a.receipt.get_mut("logs")->as_array_mut()->at(0).insert("logIndex", Json("zz")); },
         "invalid Ethereum numeric encoding"},
        {[](Provider& a, Provider&) {
             // The result is a valid chain ID, yet the mere presence of an error key, even a null
             // one, makes the reply malformed.
             a.override_reply = [](const Json&) {
                 return http_response(200, R"({"jsonrpc":"2.0","id":1,"error":null,"result":"0x5"})");
             };
         },
         "RPC response malformed/error"},
        {[](Provider& a, Provider&) { a.override_reply = [](const Json&) { return http_response(302, ""); }; },
         "RPC redirect denied"},
        {[](Provider& a, Provider&) { a.override_reply = [](const Json&) { return http_response(503, ""); }; },
         "RPC endpoint unavailable"},
        {[](Provider& a, Provider&) {
             // The body is a well-formed JSON string of 200,003 bytes with its quotes, so the
             // refusal is about size and not syntax.
             a.override_reply = [](const Json&) { return http_response(200, "\"" + std::string(200'001, 'x') + "\""); };
         },
         "RPC response oversized"},
    };
    for (const auto& c : cases) {
        // Fresh providers for each case keep one bend from leaking into the next. They also leave
        // the fixture's own a without requests, which the count after the loop relies on.
        Provider pa(tls()), pb(tls());
        c.bend(pa, pb);
        auto o = kw::EthereumObserver::make("https://127.0.0.1:" + std::to_string(pa.server->port()),
                                            "https://localhost:" + std::to_string(pb.server->port()), 5, CONTRACT, TOPIC0,
                                            transport);
        auto r = o->observe(TX, 2);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(error(1'000'001), "invalid transaction or log index");
    EXPECT_EQ(a.server->requests().size(), 0u);  // refused before any request
}

TEST_F(Watch, store_keeps_the_first_body_once) {
    auto observation = observe();
    ASSERT_TRUE(observation);
    // Neither state nor obs exists yet, so make has to create the nested directories itself.
    const std::string db = (dir / "state" / "obs" / "watch.sqlite3").string();
    auto store = kw::ObservationStore::make(db);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_TRUE(fs::is_directory(dir / "state" / "obs"));
    // record returns true when it adds a row and false when the observation is already stored; a
    // repeat is not an error.
    EXPECT_EQ(store->record(*observation).value(), true);
    EXPECT_EQ(store->record(*observation).value(), false);
    // This copy still names the stored transaction. Getting an error and not false shows that the
    // content check also applies to a repeat.
    Json authorizing = *observation;
    authorizing.insert("mint_authorized", Json(true));
    EXPECT_EQ(store->record(authorizing).error().text(), "observation must not authorize asset movement");
    Json malformed = *observation;
    malformed.insert("chain_id", Json("5"));
    EXPECT_EQ(store->record(malformed).error().text(), "malformed observation");

    // Reads the file through a separate connection, so the assertions rest on what was written and
    // not on the store's own answers.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // SQLite allows the bare body column beside count(*); with exactly one row, body can only come
    // from that row.
    sqlite3_prepare_v2(h, "SELECT count(*), body FROM observations", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    // Copied into a string before finalize, which invalidates the column pointer.
    const std::string body = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(h);
    // The stored text differs from dump(): block_hash comes first, tx_hash last, and a space
    // follows each colon, whereas dump() starts with chain_id and has no spaces.
    EXPECT_TRUE(body.starts_with("{\"block_hash\": ")) << body;
    EXPECT_TRUE(body.ends_with("\"tx_hash\": \"" + observation->get("tx_hash")->as_string()->substr(0) + "\"}")) << body;
}

TEST_F(Watch, command_line) {
    const auto run = [&](const std::vector<std::string>& args) {
        std::string out, err;
        const int status = span_watch::run(args, transport, out, err);
        return std::tuple{status, out, err};
    };
    // Only the first missing option is named, and -h is treated as an option lacking its value,
    // not as a help request. Chain ID 0 and log index -1 both parse as integers, so they are
    // refused by the observer's rules and not by the argument parser.
    const std::pair<std::vector<std::string>, std::string> errors[] = {
        {{}, "the following arguments are required: --rpc-a"},
        {{"--rpc-a"}, "argument --rpc-a: expected one argument"},
        {{"--foo", "bar"}, "unrecognized argument: --foo"},
        {{"-h"}, "argument -h: expected one argument"},
        {{"--chain-id", "abc"}, "argument --chain-id: invalid int value"},
        {{"--chain-id", ""}, "argument --chain-id: invalid int value"},
        {{"--rpc-a", url_a(), "--rpc-b", url_b(), "--chain-id", "0", "--contract", CONTRACT, "--topic0", TOPIC0, "--tx-hash",
          TX, "--log-index", "2"},
         "invalid expected external chain ID"},
        {{"--rpc-a", url_a(), "--rpc-b", url_b(), "--chain-id", "5", "--contract", CONTRACT, "--topic0", TOPIC0, "--tx-hash", TX},
         "the following arguments are required: --log-index"},
        {{"--rpc-a", url_a(), "--rpc-b", url_b(), "--chain-id", "5", "--contract", CONTRACT, "--topic0", TOPIC0, "--tx-hash",
          TX, "--log-index", "-1"},
         "invalid transaction or log index"},
    };
    // Every failure gives status 1, a single prefixed line in err and nothing in out, so a caller
    // reading the output never sees a partial result.
    for (const auto& [args, message] : errors) {
        auto [status, out, err] = run(args);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "span-watch: error: " + message + "\n");
        EXPECT_TRUE(out.empty());
    }
    // "+5" checks that a signed integer is accepted and printed as plain 5.
    const std::vector<std::string> good = {"--rpc-a", url_a(), "--rpc-b", url_b(), "--chain-id", "+5", "--contract", CONTRACT,
                                           "--topic0", TOPIC0, "--tx-hash", TX, "--log-index", "2",
                                           "--db", (dir / "w.sqlite3").string()};
    auto [s1, out1, err1] = run(good);
    ASSERT_EQ(s1, 0) << err1;
    EXPECT_TRUE(out1.starts_with("{\n  \"chain_id\": 5,\n")) << out1;
    EXPECT_NE(out1.find("\"topics\": [\n    \""), std::string::npos) << out1;
    // new_observation is appended after the observation's own keys and carries the store's
    // verdict.
    EXPECT_TRUE(out1.ends_with("  \"release_authorized\": false,\n  \"new_observation\": true\n}\n")) << out1;
    // The same arguments reach the same database, so the second run still exits with 0 but reports
    // the observation as not new.
    auto [s2, out2, err2] = run(good);
    EXPECT_EQ(s2, 0);
    EXPECT_TRUE(out2.ends_with("\"new_observation\": false\n}\n"));
}
