// The gateway program against a real BFT devnet whose genesis has the EVM on: the JSON-RPC
// envelope, fund, transactions signed by ethers finalised by the producer, receipts, state
// queries, calls, gas estimation, logs, the status methods, and ethers' JsonRpcProvider as an
// outside client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gateway_fixture.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "support/devnet.hpp"
#include "support/flood.hpp"
#include "support/test_support.hpp"

namespace t = kelvarin_node::testing;
using gw_test::GenericJson;
using gw_test::rpc;

namespace {

// Runtime: slot0 += 1, LOG1(word, topic = new value), return the new value.
const std::string RUNTIME = "5f54600101805f55805f5260205fa160205ff3";
// Init: slot1 = 41, then return the runtime.
const std::string INIT = "6029600155601380600e5f395ff3" + RUNTIME;
// The one key the ethers peer and the provider client sign with, so all the transactions of a test
// come from one sender and their nonces have to run on from 0 without a gap.
const std::string SK = "0x4646464646464646464646464646464646464646464646464646464646464646";

// A 32-byte EVM word as JSON-RPC prints it: 64 lowercase hex digits, zero-padded on the left,
// after 0x. The buffer holds those 64 digits and the terminating NUL. word(41) ends in "29",
// word(1) in "01".
std::string word(unsigned v) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", v);
    return "0x" + std::string(buf);
}

// Both settings matter to the gateway: the last test starts a devnet with default options, and
// there `serve` refuses for want of an EVM mode and `fund` for want of BFT-lab mode.
t::DevnetOptions evm_bft() {
    t::DevnetOptions o;
    o.consensus = "bft-lab";
    o.init_env = {{"ZAVELO_GENESIS_EVM_MODE", "evm-cancun-v1"}, {"ZAVELO_BENCH_TX_FORMAT", "slim-v2"}};
    return o;
}

std::string text(const GenericJson* v) { return v && v->as_string() ? *v->as_string() : std::string("<none>"); }

// The pointer leads into `answer`, so the answer has to outlive it. For a temporary answer use
// result_of, which copies, or result_text, which hands back its own string.
const GenericJson* result(const GenericJson& answer) { return answer.get("result"); }

// The result member of an answer, kept (null when the answer has none).
std::optional<GenericJson> result_of(const GenericJson& answer) {
    // The copy is what lets callers write result_of(rpc(...)) and keep the value after the
    // temporary answer is gone.
    const GenericJson* r = answer.get("result");
    return r ? std::optional<GenericJson>(*r) : std::nullopt;
}

std::string result_text(const GenericJson& answer) { return text(result(answer)); }

// The ethers peer signs one transaction; its raw bytes and sender.
GenericJson ethers_sign(const std::string& fields) {
    // `fields` is pasted as it stands behind the key in the JSON object, so it must be a list of
    // members without outer braces, such as "nonce":0,"gasLimit":21000. The peer takes an array of
    // jobs and answers with an array; one job goes in, so element 0 is the answer.
    auto r = t::run({"node", "kelvarin-core/tests/peers/ethers_peer.mjs"}, {},
                    "[{\"sign\":{\"sk\":\"" + SK + "\"," + fields + "}}]");
    auto v = GenericJson::parse(r.out);
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    // On a bad answer the caller goes on with an empty value.
    EXPECT_TRUE(v && v->as_array() && !v->as_array()->empty()) << r.out << r.err;
    return v && v->as_array() && !v->as_array()->empty() ? (*v->as_array())[0] : GenericJson();
}

// Polls until the receipt of `hash` is there (bounded); null when it never came.
GenericJson wait_receipt(uint16_t port, const std::string& hash) {
    // The steady clock keeps the 120-second limit unaffected by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        GenericJson a = rpc(port, "eth_getTransactionReceipt", "[\"" + hash + "\"]");
        // Until the transaction is finalised the result is not an object, and an error answer has
        // no result; both cases lead to another try after 200 ms.
        if (const GenericJson* r = result(a); r && r->is_object()) return *r;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return GenericJson();
}

// Devnet and gateway for one test. Members are destroyed in reverse order, so the gateway goes
// first, then the log directory it was given, then the devnet it reads from; keep `gateway`
// declared last. A test calls start() once and then checks HasFatalFailure(), because an ASSERT in
// start() only returns from start() and the test body would run on without a gateway.
struct FundedGateway {
    t::Devnet net{evm_bft()};
    t::ScratchDir logs;
    std::string evm_address;
    std::unique_ptr<gw_test::Gateway> gateway;

    // Starts the devnet, funds the signer's EVM address with `fund`, starts the gateway.
    void start(bool fund = true) {
        // The order counts: the network has to run before `fund` can get its transfer finalised,
        // and funding comes before the gateway. A funded test therefore begins at head 1, an
        // unfunded one at head 0.
        ASSERT_TRUE(net.initialised()) << net.init_error();
        ASSERT_TRUE(net.start_all()) << net.logs();
        // This transaction is signed only to learn from its `from` field which address belongs to
        // the key. It is not sent, so nonce 0 is still free for the test's first real transaction.
        evm_address = text(ethers_sign(R"("type":2,"chainId":913702,"nonce":0,"gasLimit":21000,"to":"0x3535353535353535353535353535353535353535","maxFeePerGas":2,"maxPriorityFeePerGas":1)").get("from"));
        if (fund) {
            // Mixed case on purpose: the payload carries it lowercased.
            std::string mixed = evm_address;
            // Index 2 is the first digit after "0x". toupper leaves a decimal digit as it is, so
            // how much of the case really changes depends on the address.
            mixed[2] = char(std::toupper(static_cast<unsigned char>(mixed[2])));
            mixed[5] = char(std::toupper(static_cast<unsigned char>(mixed[5])));
            // 900000 is 0xdbba0, the balance the next test reads back. It is also the whole gas
            // budget of a test, since nothing else pays the signer.
            auto r = t::run({KELVARIN_EVM_RPC_PROGRAM, "fund", "--home", net.home().string(), "--to", mixed,
                             "--amount", "900000"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            auto report = GenericJson::parse(r.out);
            ASSERT_TRUE(report && report->is_object()) << r.out;
        }
        gateway = std::make_unique<gw_test::Gateway>(net.home(), t::single_node_port(), logs.path());
        ASSERT_TRUE(gateway->ready()) << gateway->err();
    }
    // Valid only after start() has got as far as creating the gateway; before that the pointer is
    // null.
    uint16_t port() const { return gateway->port(); }
};

// Runs on an unfunded devnet, so the chain holds nothing but genesis and answers that depend on
// the head can be compared byte for byte. It goes from the start-up line through the JSON-RPC
// envelope to HTTP handling, behaviour under a flood of connections and latency on a kept
// connection.
TEST(GatewayDevnet, envelope_and_transport) {
    FundedGateway g;
    g.start(/*fund=*/false);
    if (::testing::Test::HasFatalFailure()) return;
    const uint16_t port = g.port();
    // The first line of the gateway's standard output is a JSON report of what it serves; whatever
    // follows the line break is cut off before parsing.
    auto start = GenericJson::parse(g.gateway->out().substr(0, g.gateway->out().find('\n')));
    ASSERT_TRUE(start);
    // Comparing the dumped text fixes the order of the members as well as their values.
    EXPECT_EQ(start->dump(), "{\"service\":\"kelvarin-evm-rpc/1.8.2\",\"listen\":\"http://127.0.0.1:" +
                                 std::to_string(port) + "\",\"chainId\":913702,\"head\":0}");

    // One request body and the exact bytes expected back, so spacing, member order and number
    // format such as 0.0 are part of the check.
    struct Case {
        std::string body, answer;
    };
    // The chain id 913702 appears as 0xdf126 in eth_chainId but as a decimal string in
    // net_version. The cases also pin finer points: a request without an id is still answered,
    // with id null; an id of any JSON shape comes back unchanged; a bad entry in a batch gets its
    // own error while its neighbour is served; method names and block tags are case-sensitive, so
    // "Latest" is taken for a malformed quantity; an odd number of hex digits is a parameter
    // error, while "0x" decodes and fails later on its size.
    const std::vector<Case> cases = {
        {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {"{} x", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {std::string(128, '[') + std::string(128, ']'),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid batch size"}})"},
        {R"([1,{"jsonrpc":"2.0","method":"eth_chainId","id":7}])",
         R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}},{"jsonrpc":"2.0","id":7,"result":"0xdf126"}])"},
        {R"({"jsonrpc":"1.0","method":"eth_chainId","id":"a"})",
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"invalid request"}})"},
        {R"({"jsonrpc":"2.0","method":5,"id":{"k":1}})",
         R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-32600,"message":"invalid request"}})"},
        {R"({"jsonrpc":"2.0","method":"eth_ChainId","id":2})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"the method eth_ChainId does not exist/is not available"}})"},
        {R"({"jsonrpc":"2.0","method":"net_version"})", R"({"jsonrpc":"2.0","id":null,"result":"913702"})"},
        {R"({"jsonrpc":"2.0","method":"eth_blockNumber","id":1})", R"({"jsonrpc":"2.0","id":1,"result":"0x0"})"},
        {R"({"jsonrpc":"2.0","method":"zavelo_status","id":1})",
         R"({"jsonrpc":"2.0","id":1,"result":{"head":0,"queued":0,"last_error":null,"evm_mode":"evm-cancun-v1"}})"},
        {R"({"jsonrpc":"2.0","method":"zavelo_txStatus","id":1,"params":["0xab"]})",
         R"({"jsonrpc":"2.0","id":1,"result":{"status":"unknown"}})"},
        {R"({"jsonrpc":"2.0","method":"eth_getBalance","id":1,"params":{}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"address required"}})"},
        {R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","id":1,"params":[16]})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad block tag"}})"},
        {R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","id":1,"params":["Latest"]})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"quantity must be 0x-hex"}})"},
        {R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","id":1,"params":["0x1_0"]})",
         R"({"jsonrpc":"2.0","id":1,"result":null})"},
        {R"({"jsonrpc":"2.0","method":"eth_sendRawTransaction","id":1,"params":["0x"]})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"invalid transaction: raw transaction size out of bounds"}})"},
        {R"({"jsonrpc":"2.0","method":"eth_sendRawTransaction","id":1,"params":["0xabc"]})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad raw tx hex"}})"},
        {R"({"jsonrpc":"2.0","method":"eth_estimateGas","id":1,"params":[{"to":"0x3535353535353535353535353535353535353535"}]})",
         R"({"jsonrpc":"2.0","id":1,"result":"0x5208"})"},
        {R"({"jsonrpc":"2.0","method":"eth_feeHistory","id":1,"params":["0x5","latest",[25,75]]})",
         R"({"jsonrpc":"2.0","id":1,"result":{"oldestBlock":"0x0","baseFeePerGas":["0x1","0x1"],"gasUsedRatio":[0.0],"baseFeePerBlobGas":["0x1","0x1"],"blobGasUsedRatio":[0.0],"reward":[["0x1","0x1"]]}})"},
    };
    // A mismatch does not stop the loop, so one run shows all the deviating bodies.
    for (const Case& c : cases) EXPECT_EQ(gw_test::post(port, c.body), c.answer) << c.body;

    // A batch of 100 is answered in order; 101 is refused as one object.
    std::string batch = "[";
    // The closing bracket is left off so that the same text can be finished as a batch of 100 or
    // extended to 101. Ids run from 0 to 99.
    for (int i = 0; i < 100; ++i) batch += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","method":"eth_chainId","id":)") + std::to_string(i) + "}";
    auto answers = GenericJson::parse(gw_test::post(port, batch + "]"));
    ASSERT_TRUE(answers && answers->as_array());
    ASSERT_EQ(answers->as_array()->size(), 100u);
    // The last position carrying the last id is the sign that answers keep the order of the
    // requests.
    EXPECT_EQ((*answers->as_array())[99].get("id")->as_u64(), 99u);
    EXPECT_EQ(gw_test::post(port, batch + R"(,{"jsonrpc":"2.0","method":"eth_chainId","id":100}])"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid batch size"}})");

    // Genesis block object.
    auto genesis = result_of(rpc(port, "eth_getBlockByNumber", R"(["earliest",false])"));
    // Genesis has no parent, hence a parent hash of 64 zeros. A logs bloom is 256 bytes, so an
    // empty one is 512 zeros.
    ASSERT_TRUE(genesis && genesis->is_object());
    EXPECT_EQ(text(genesis->get("number")), "0x0");
    EXPECT_EQ(text(genesis->get("timestamp")), "0x6955b900");
    EXPECT_EQ(text(genesis->get("parentHash")), "0x" + std::string(64, '0'));
    EXPECT_EQ(text(genesis->get("logsBloom")), "0x" + std::string(512, '0'));
    // Looked up by hash and without the flag for full transactions, the block has to come out
    // identical to the one asked for by tag with the flag false.
    auto by_hash = result_of(rpc(port, "eth_getBlockByHash", "[\"" + text(genesis->get("hash")) + "\"]"));
    ASSERT_TRUE(by_hash);
    EXPECT_EQ(by_hash->dump(), genesis->dump());

    // Transport: GET, OPTIONS, unknown methods, oversized bodies, keep-alive.
    const std::string get = gw_test::exchange(port, "GET /anything HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
    EXPECT_TRUE(get.ends_with(R"({"service":"kelvarin-evm-rpc/1.8.2","chainId":913702})")) << get;
    // The value CLOSE is in capitals to show that the Connection header is matched without regard
    // to case. A 204 carries no body, but its length of 0 is still stated.
    const std::string options = gw_test::exchange(port, "OPTIONS / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n");
    EXPECT_TRUE(options.starts_with("HTTP/1.1 204 No Content\r\n")) << options;
    EXPECT_NE(options.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(options.find("Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"), std::string::npos);
    EXPECT_NE(options.find("Connection: close\r\n"), std::string::npos);
    // HTTP methods are case-sensitive, so "get" is an unknown method and gets 405, not the GET
    // answer.
    const std::string lower_get = gw_test::exchange(port, "get / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(lower_get.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << lower_get;
    EXPECT_TRUE(lower_get.ends_with("{}"));
    // 4194305 is one byte over 4 MiB; the other two are not plain decimal lengths. No body is
    // sent, so the refusal must come from the header alone. The connection has to close
    // afterwards, as the server cannot tell where a next request would begin.
    for (const char* length : {"4194305", "-1", "12ab"}) {
        const std::string big = gw_test::exchange(port, std::string("POST / HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n");
        EXPECT_TRUE(big.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << length << big;
        EXPECT_NE(big.find("Connection: close\r\n"), std::string::npos);
    }
    // Two pipelined requests on one connection, the second closing it.
    const std::string body = R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})";
    // HTTP/1.0 without a Connection header: the gateway must keep the connection open all the
    // same, or the request pipelined behind this one would get no answer.
    const std::string one = "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string two = gw_test::exchange(port, one + gw_test::post_request(body));
    size_t count = 0;
    // Both answers arrive in one string, so the loop counts the places where a result member
    // occurs.
    for (size_t p = two.find("\"result\":\"0xdf126\""); p != std::string::npos; p = two.find("\"result\"", p + 1)) ++count;
    EXPECT_EQ(count, 2u) << two;
    EXPECT_NE(two.find("Connection: keep-alive\r\n"), std::string::npos);

    // Idle sockets, slow senders and huge declared bodies from one address take no worker: another
    // client is answered within a second, and the gateway's memory and threads hardly move.
    {
        // Only the presence of the variable counts, not its value. With it the flood has 512 idle
        // sockets and a 20-second interval between slow sends; without it 96 sockets and one
        // second, which keeps the ordinary run short.
        const bool soak = std::getenv("KELVARIN_SOAK") != nullptr;
        // Memory and threads are measured before the flood exists, so that the later figures can
        // be set against an undisturbed gateway.
        const size_t rss_before = t::resident_kb(g.gateway->pid());
        const size_t threads_before = t::thread_count(g.gateway->pid());
        // The object holds its connections for as long as it lives, which is to the end of this
        // block; the timed requests and measurements below therefore have to stay inside it. Eight
        // bodies declared at 64,000,000 bytes would cost 512 MB if room were reserved on the
        // strength of the header.
        t::Flood flood({.port = port, .idle = soak ? 512u : 96u, .slow = 20,
                        .interval = soak ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(1000),
                        .big_body = 8, .declared = 64'000'000});
        // Gives the flood time to get its connections up before the first timed request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double slowest = 0;
        // The limit applies to the slowest of the five requests, so a single stalled answer is
        // enough to fail.
        for (int i = 0; i < 5; ++i) {
            auto got = t::timed_request(port, gw_test::post_request(body));
            ASSERT_TRUE(got.has_value());
            EXPECT_NE(got->answer.find(R"("result":"0xdf126")"), std::string::npos) << got->answer;
            slowest = std::max(slowest, got->seconds);
        }
        EXPECT_LT(slowest, 1.0);
        const size_t rss_after = t::resident_kb(g.gateway->pid());
        // The unit is kB, so the allowance is 16 MiB of growth, far below the 512 MB that the
        // declared bodies add up to.
        EXPECT_LT(rss_after, rss_before + 16 * 1024);
        // An absolute limit of 36, independent of the count taken before: threads must not grow
        // with the number of connections.
        EXPECT_LE(t::thread_count(g.gateway->pid()), size_t(32) + 4);  // the worker pool, poller, main and follower
        std::printf("evm-rpc under %s flood: slowest answer %.4f s, rss %zu -> %zu kB, threads %zu -> %zu\n",
                    soak ? "full" : "short", slowest, rss_before, rss_after, threads_before,
                    t::thread_count(g.gateway->pid()));
    }

    // ethers on one kept connection: every answer leaves in one write with no-delay on, so 50
    // requests in a row take milliseconds, not the 40 ms each of a delayed acknowledgement.
    auto kept = t::run({"node", "evm-rpc/tests/peers/keepalive_client.mjs"}, {},
                       "{\"url\":\"http://127.0.0.1:" + std::to_string(port) + "\"}");
    auto seen = GenericJson::parse(kept.out);
    ASSERT_TRUE(seen && seen->is_object()) << kept.out << kept.err;
    // get() gives null for a member that is absent, so this passes only when the client reported
    // no error. The dumped output is shown otherwise.
    ASSERT_EQ(seen->get("error"), nullptr) << kept.out;
    // With more than one socket the timing below would include new connections and say nothing
    // about a kept one.
    EXPECT_EQ(seen->get("sockets")->as_u64(), 1u);
    // The number is read by way of its dumped text, which works whether the client wrote it as a
    // whole number or as a fraction.
    const double seconds = std::stod(seen->get("seconds")->dump());
    // Goal: under 0.5 s (about 0.13-0.24 s here). The bound is looser so a loaded machine cannot
    // fail it; a delayed acknowledgement per answer would still take 50 x 40 ms = 2 s.
    EXPECT_LT(seconds, 1.5);
    std::printf("50 ethers eth_blockNumber on one kept connection: %.4f s\n", seconds);
}

// Follows one contract through its life: deployed with nonce 0, read and called without a
// transaction, then bumped with nonce 1, after which its log is searched in various ways. Each
// step relies on the counter and nonce left by the one before, so steps cannot be reordered or
// added without adjusting the expected values.
TEST(GatewayDevnet, raw_transactions_are_finalised_and_served) {
    FundedGateway g;
    g.start();
    if (::testing::Test::HasFatalFailure()) return;
    const uint16_t port = g.port();
    const std::string me = g.evm_address;
    // Funding was finalised as block 1 before the gateway started.
    EXPECT_EQ(result_text(rpc(port, "eth_blockNumber")), "0x1");
    EXPECT_EQ(result_text(rpc(port, "eth_getBalance", "[\"" + me + "\",\"latest\"]")), "0xdbba0");
    // "earliest" is block 0 while the head is 1. The gateway must say that it lacks that state;
    // answering with the latest balance would be wrong without anyone noticing.
    auto historical = rpc(port, "eth_getBalance", "[\"" + me + "\",\"earliest\"]");
    EXPECT_EQ(text(historical.get("error")->get("message")),
              "historical state not available (block 0; this RPC serves the latest state, head 1)");

    // Deployment signed by ethers.
    auto deploy = ethers_sign(R"("type":2,"chainId":913702,"nonce":0,"gasLimit":200000,"maxFeePerGas":2,"maxPriorityFeePerGas":1,"data":"0x)" + INIT + "\"");
    const std::string raw = text(deploy.get("raw"));
    const std::string hash = text(deploy.get("hash"));
    // The gateway's hash has to equal the one ethers computed on its own from the signed bytes.
    EXPECT_EQ(result_text(rpc(port, "eth_sendRawTransaction", "[\"" + raw + "\"]")), hash);
    // A resubmission, also in upper case, answers the same hash and queues nothing new.
    std::string upper = raw;
    // Starts at 2 to leave the "0x" prefix in lower case.
    for (size_t i = 2; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(result_text(rpc(port, "eth_sendRawTransaction", "[\"" + upper + "\"]")), hash);
    // Finalisation runs in the background, so the transaction may already be in a block by now;
    // both states are right.
    const std::string status = text(result_of(rpc(port, "zavelo_txStatus", "[\"" + hash + "\"]"))->get("status"));
    EXPECT_TRUE(status == "queued" || status == "included") << status;

    GenericJson receipt = wait_receipt(port, hash);
    ASSERT_TRUE(receipt.is_object()) << g.gateway->err();
    EXPECT_EQ(text(receipt.get("status")), "0x1");
    // A creation has no recipient. The new address is in contractAddress instead, and its 42
    // characters are "0x" and 40 digits.
    EXPECT_TRUE(receipt.get("to")->is_null());
    const std::string contract = text(receipt.get("contractAddress"));
    ASSERT_EQ(contract.size(), 42u);
    EXPECT_EQ(receipt.get("logs")->dump(), "[]");
    EXPECT_EQ(text(receipt.get("logsBloom")), "0x" + std::string(512, '0'));
    EXPECT_EQ(text(receipt.get("type")), "0x2");
    std::string upper_hash = hash;
    for (size_t i = 2; i < upper_hash.size(); ++i) upper_hash[i] = char(std::toupper(static_cast<unsigned char>(upper_hash[i])));
    // A hash in capitals must find the same transaction. As the receipt is there, the status can
    // no longer be "queued".
    EXPECT_EQ(result_of(rpc(port, "zavelo_txStatus", "[\"" + upper_hash + "\"]"))->dump(), R"({"status":"included"})");
    auto tx = result_of(rpc(port, "eth_getTransactionByHash", "[\"" + hash + "\"]"));
    ASSERT_TRUE(tx && tx->is_object());
    EXPECT_EQ(text(tx->get("blockHash")), text(receipt.get("blockHash")));
    EXPECT_EQ(text(tx->get("from")), me);
    EXPECT_TRUE(tx->get("to")->is_null());

    // The init code is 14 bytes long and copies 19 bytes (0x13) from offset 14 (0x0e), so exactly
    // the runtime is stored, without the init code in front.
    EXPECT_EQ(result_text(rpc(port, "eth_getCode", "[\"" + contract + "\"]")), "0x" + RUNTIME);
    // Slot 1 was written by the init code with 0x29, which is 41.
    EXPECT_EQ(result_text(rpc(port, "eth_getStorageAt", "[\"" + contract + "\",\"0x1\"]")), word(41));
    // The slot may also be given as a plain JSON number. Slot 7 was not written and reads as zero.
    EXPECT_EQ(result_text(rpc(port, "eth_getStorageAt", "[\"" + contract + "\",7]")), word(0));
    const std::string call = "[{\"from\":\"" + me + "\",\"to\":\"" + contract + "\"},\"latest\"]";
    // slot0 is still 0, so the call returns 1. What it writes is thrown away: the transaction
    // below still finds 0 and logs 1.
    EXPECT_EQ(result_text(rpc(port, "eth_call", call)), word(1));
    const std::string estimate = result_text(rpc(port, "eth_estimateGas", call));
    ASSERT_TRUE(estimate.starts_with("0x")) << estimate;
    // 21000 is the base cost of a transaction without data, so an estimate that counts the
    // contract's own work must exceed it.
    EXPECT_GT(std::stoull(estimate.substr(2), nullptr, 16), 21000u);
    EXPECT_EQ(result_text(rpc(port, "eth_getTransactionCount", "[\"" + me + "\",\"latest\"]")), "0x1");

    // A call that logs; the pending nonce counts it while it waits.
    auto bump = ethers_sign(R"("type":2,"chainId":913702,"nonce":1,"gasLimit":100000,"maxFeePerGas":2,"maxPriorityFeePerGas":1,"to":")" + contract + "\"");
    const std::string bump_hash = text(bump.get("hash"));
    EXPECT_EQ(result_text(rpc(port, "eth_sendRawTransaction", "[\"" + text(bump.get("raw")) + "\"]")), bump_hash);
    // Waiting for each receipt before sending the next transaction puts the deployment and this
    // call in different blocks, which the one-transaction check at the end depends on.
    GenericJson bump_receipt = wait_receipt(port, bump_hash);
    ASSERT_TRUE(bump_receipt.is_object()) << g.gateway->err();
    EXPECT_EQ(text(bump_receipt.get("status")), "0x1");
    EXPECT_TRUE(bump_receipt.get("contractAddress")->is_null());
    ASSERT_EQ(bump_receipt.get("logs")->as_array()->size(), 1u);
    // The transaction has left slot0 at 1, so the same simulated call now returns 2.
    EXPECT_EQ(result_text(rpc(port, "eth_call", call)), word(2));
    EXPECT_EQ(result_text(rpc(port, "eth_getTransactionCount", "[\"" + me + "\",\"pending\"]")), "0x2");
    const std::string block = text(bump_receipt.get("blockNumber"));

    std::string upper_contract = contract;
    for (size_t i = 2; i < upper_contract.size(); ++i) upper_contract[i] = char(std::toupper(static_cast<unsigned char>(upper_contract[i])));
    // Gives the number of matching logs, or 999 when the answer is an error. Without that value a
    // refused filter would look like one that matched nothing.
    auto logs = [&](const std::string& filter) {
        auto a = rpc(port, "eth_getLogs", "[" + filter + "]");
        const GenericJson* r = result(a);
        return r && r->as_array() ? r->as_array()->size() : size_t(999);
    };
    // The contract logs the new counter value both as its topic and as its data, so this word
    // serves for both checks.
    const std::string topic = word(1);
    // The address filter must work regardless of the case of its hex digits.
    EXPECT_EQ(logs(R"({"fromBlock":"earliest","address":")" + upper_contract + "\"}"), 1u);
    // An empty list of addresses matches no log, unlike a filter that leaves the address out.
    EXPECT_EQ(logs(R"({"fromBlock":"earliest","address":[]})"), 0u);
    EXPECT_EQ(logs(R"({"fromBlock":"earliest","topics":[")" + topic + "\"]}"), 1u);
    // Topics are matched by position. The log has just one, so a filter that wants something in
    // second place cannot match it.
    EXPECT_EQ(logs(R"({"fromBlock":"earliest","topics":[null,")" + topic + "\"]}"), 0u);
    // An empty list of alternatives at a position leaves nothing that could match, so the gateway
    // returns no logs.
    EXPECT_EQ(logs(R"({"fromBlock":"earliest","topics":[[]]})"), 0u);
    EXPECT_EQ(logs(R"({"fromBlock":"earliest","topics":[")" + word(9) + "\"]}"), 0u);
    // An upper bound beyond the head is allowed and covers what exists; the reversed range in the
    // next check gives an empty list rather than an error.
    EXPECT_EQ(logs(R"({"fromBlock":")" + block + R"(","toBlock":"0xffff"})"), 1u);
    EXPECT_EQ(logs(R"({"fromBlock":"0x5","toBlock":"0x3"})"), 0u);
    EXPECT_EQ(logs(R"({"blockHash":")" + text(bump_receipt.get("blockHash")) + "\"}"), 1u);
    auto one = result_of(rpc(port, "eth_getLogs", R"([{"fromBlock":"earliest"}])"));
    // Over the whole chain there is one log: neither funding nor deployment emitted any.
    ASSERT_TRUE(one && one->as_array() && one->as_array()->size() == 1);
    const GenericJson& log = (*one->as_array())[0];
    EXPECT_EQ(text(log.get("address")), contract);
    EXPECT_EQ(text(log.get("data")), topic);
    EXPECT_EQ(text(log.get("transactionHash")), bump_hash);
    EXPECT_EQ(text(log.get("logIndex")), "0x0");
    // A fromBlock of null is not the same as one left out: it counts as a malformed tag. The
    // unknown block hash further down is an error too, not an empty list.
    EXPECT_EQ(text(rpc(port, "eth_getLogs", R"([{"fromBlock":null}])").get("error")->get("message")), "bad block tag");
    EXPECT_EQ(text(rpc(port, "eth_getLogs", R"([{"address":5}])").get("error")->get("message")), "bad address filter");
    EXPECT_EQ(rpc(port, "eth_getLogs", R"([{"blockHash":"0x00"}])").get("error")->dump(),
              R"({"code":-32001,"message":"block not found"})");

    auto status_now = result_of(rpc(port, "zavelo_status"));
    ASSERT_TRUE(status_now);
    // Both transactions are finalised, so nothing may be left in the queue.
    EXPECT_EQ(status_now->get("queued")->as_u64(), 0u);
    EXPECT_TRUE(status_now->get("last_error")->is_null());
    auto full = result_of(rpc(port, "eth_getBlockByNumber", "[\"" + block + "\",true]"));
    ASSERT_TRUE(full && full->is_object());
    ASSERT_EQ(full->get("transactions")->as_array()->size(), 1u);
    EXPECT_EQ(text((*full->get("transactions")->as_array())[0].get("hash")), bump_hash);
    // The block contains a log, so its bloom filter must have bits set.
    EXPECT_NE(text(full->get("logsBloom")), "0x" + std::string(512, '0'));
}

// Transactions whose state changes are undone from frames that have already returned: a contract
// that changes state and calls itself until a descendant runs out of gas, and creations whose child
// changes state before the parent halts. Calls, estimates and submissions all get an answer, the
// gateway keeps serving, and what is finalised carries Ethereum's status and gas.
TEST(GatewayDevnet, self_reverting_state_changes_are_answered_and_the_gateway_keeps_serving) {
    FundedGateway g;
    g.start();
    if (::testing::Test::HasFatalFailure()) return;
    const uint16_t port = g.port();
    const std::string me = g.evm_address;
    // Counted here, not asked of the gateway. Nine transactions follow: three deployments, three
    // calls and three failing creations, and the failing ones use up their nonce as well.
    uint64_t nonce = 0;
    // Signs the next transaction with these fields, sends it and waits for its receipt.
    auto send = [&](const std::string& fields) {
        auto tx = ethers_sign(R"("type":2,"chainId":913702,"nonce":)" + std::to_string(nonce++) +
                              R"(,"maxFeePerGas":1,"maxPriorityFeePerGas":0,)" + fields);
        EXPECT_EQ(result_text(rpc(port, "eth_sendRawTransaction", "[\"" + text(tx.get("raw")) + "\"]")),
                  text(tx.get("hash")));
        return wait_receipt(port, text(tx.get("hash")));
    };
    // op; slot0 += 1; CALL(gas, self); STOP. The deepest call runs out of gas and is undone.
    auto deployer = [](const std::string& runtime) {
        char len[3];
        std::snprintf(len, sizeof len, "%02x", unsigned(runtime.size() / 2));
        return "60" + std::string(len) + "8060095f395ff3" + runtime;
    };
    // The five zeros are the return and argument ranges and the value; ADDRESS and GAS follow as
    // target and gas. A call can pass on at most 63/64 of the remaining gas, so each caller keeps
    // a little when its child runs out, enough for the final STOP, which is free.
    auto self_caller = [&](const std::string& op) { return deployer(op + "5f546001015f55" "5f5f5f5f5f305af1" "00"); };
    struct Deployed {
        const char* name;
        std::string init;
        std::string address;
    };
    // SELFDESTRUCT costs gas of its own, which the 1/64 left after a full-gas call would not cover
    // in the deep frames; that is why the third contract hands on only half.
    std::vector<Deployed> contracts = {
        {"log", self_caller("5f5fa0"), ""},       // LOG0
        {"tstore", self_caller("60015f5d"), ""},  // TSTORE(0, 1)
        // Calls itself with half its gas (the other half pays for what follows), then leaves its
        // balance to 0xbe.
        {"selfdestruct", deployer("5f546001015f55" "5f5f5f5f5f30" "60025a04" "f1" "60beff"), ""}};
    // By reference, because the address from the receipt is stored back into the entry for the
    // calls below.
    for (auto& c : contracts) {
        SCOPED_TRACE(c.name);
        GenericJson receipt = send(R"("gasLimit":100000,"data":"0x)" + c.init + "\"");
        ASSERT_TRUE(receipt.is_object()) << g.gateway->err();
        ASSERT_EQ(text(receipt.get("status")), "0x1");
        c.address = text(receipt.get("contractAddress"));
    }

    // The same amount as the 0x1d4c0 in the simulated calls, so that simulation and transaction
    // recurse under the same limit; change both together.
    const uint64_t gas = 120000;
    for (const auto& c : contracts) {
        SCOPED_TRACE(c.name);
        const std::string call = "[{\"from\":\"" + me + "\",\"to\":\"" + c.address + "\",\"gas\":\"0x1d4c0\"},\"latest\"]";
        // The simulated call must come back with a result, not an error: the failure deep inside
        // does not reach the outermost frame.
        EXPECT_TRUE(rpc(port, "eth_call", call).get("result")) << rpc(port, "eth_call", call).dump();
        EXPECT_TRUE(result_text(rpc(port, "eth_estimateGas", call)).starts_with("0x"));
        GenericJson receipt = send(R"("gasLimit":)" + std::to_string(gas) + R"(,"to":")" + c.address + "\"");
        ASSERT_TRUE(receipt.is_object()) << g.gateway->err();
        // Every frame but the deepest returns normally: the transaction succeeds within its gas.
        EXPECT_EQ(text(receipt.get("status")), "0x1");
        // Strictly less than the limit: only the frame that ran out lost all its gas, and the
        // outermost one still had some left.
        const uint64_t used = std::stoull(text(receipt.get("gasUsed")).substr(2), nullptr, 16);
        EXPECT_GT(used, 21000u);
        EXPECT_LT(used, gas);
        if (std::string(c.name) == "log") {
            // Each frame logs before it calls itself, so more than ten surviving logs show that
            // the recursion went deep and that undoing the last frame did not take its callers'
            // logs along.
            EXPECT_GT(receipt.get("logs")->as_array()->size(), 10u);
        }
    }

    // Creations whose child changes state and stops, then the parent hits INVALID: everything is
    // undone and all gas is spent.
    for (const auto& [name, child] : {std::pair{"tstore", "604260015d00"}, std::pair{"log", "60006000a000"},
                                      std::pair{"selfdestruct", "60bcff000000"}}) {
        SCOPED_TRACE(name);
        // MSTORE right-aligns the six bytes in the 32-byte word at 0, so they lie at offset 26
        // (0x1a). CREATE is given that offset, size 6 and value 0, and the byte fe then halts the
        // parent.
        const std::string init = std::string("65") + child + "600052" "6006601a6000f0" "fe";
        // From an address that holds nothing, as anyone on the public gateway may ask.
        const std::string free_call =
            R"([{"from":"0x00000000000000000000000000000000000000aa","data":"0x)" + init + "\"},\"latest\"]";
        // Result or error are both acceptable here and for the estimate. What counts is that an
        // answer comes at all, so that the gateway has survived the request.
        const GenericJson answer = rpc(port, "eth_call", free_call);
        EXPECT_TRUE(answer.get("result") || answer.get("error")) << answer.dump();
        const GenericJson estimate = rpc(port, "eth_estimateGas", free_call);
        EXPECT_TRUE(estimate.get("result") || estimate.get("error")) << estimate.dump();
        GenericJson receipt = send(R"("gasLimit":60000,"data":"0x)" + init + "\"");
        ASSERT_TRUE(receipt.is_object()) << g.gateway->err();
        EXPECT_EQ(text(receipt.get("status")), "0x0");
        // 0xea60 is 60000, the full gas limit: INVALID consumes whatever remains.
        EXPECT_EQ(text(receipt.get("gasUsed")), "0xea60");
        EXPECT_TRUE(receipt.get("contractAddress")->is_null());
        // The log of the LOG0 child is undone together with its parent, although the child itself
        // had ended normally.
        EXPECT_EQ(receipt.get("logs")->dump(), "[]");
    }
    // All nine transactions count, the three failed creations included.
    EXPECT_EQ(result_text(rpc(port, "eth_getTransactionCount", "[\"" + me + "\",\"latest\"]")), "0x9");
    EXPECT_EQ(result_text(rpc(port, "eth_chainId")), "0xdf126");
}

// The contract is deployed over plain JSON-RPC first; then a separate node process, given only the
// URL, the key and the contract address, reads and bumps it through ethers and reports what it saw
// as one JSON object.
TEST(GatewayDevnet, ethers_json_rpc_provider_as_outside_client) {
    FundedGateway g;
    g.start();
    if (::testing::Test::HasFatalFailure()) return;
    const uint16_t port = g.port();
    auto deploy = ethers_sign(R"("type":2,"chainId":913702,"nonce":0,"gasLimit":200000,"maxFeePerGas":2,"maxPriorityFeePerGas":1,"data":"0x)" + INIT + "\"");
    ASSERT_EQ(result_text(rpc(port, "eth_sendRawTransaction", "[\"" + text(deploy.get("raw")) + "\"]")), text(deploy.get("hash")));
    GenericJson receipt = wait_receipt(port, text(deploy.get("hash")));
    ASSERT_TRUE(receipt.is_object()) << g.gateway->err();
    const std::string contract = text(receipt.get("contractAddress"));

    auto r = t::run({"node", "evm-rpc/tests/peers/provider_client.mjs"}, {},
                    "{\"url\":\"http://127.0.0.1:" + std::to_string(port) + "\",\"sk\":\"" + SK +
                        "\",\"contract\":\"" + contract + "\"}");
    auto seen = GenericJson::parse(r.out);
    ASSERT_TRUE(seen && seen->is_object()) << r.out << r.err;
    ASSERT_EQ(seen->get("error"), nullptr) << r.out << g.gateway->err();
    EXPECT_EQ(text(seen->get("chainId")), "913702");
    // The deployment used nonce 0, so the client must find 1 as its next one.
    EXPECT_EQ(seen->get("nonce")->as_u64(), 1u);
    // The runtime returns slot0 + 1 without keeping it in a call: 1 while the counter is 0, and 2
    // after the client's transaction has stored 1.
    EXPECT_EQ(text(seen->get("callBefore")), word(1));
    EXPECT_EQ(text(seen->get("callAfter")), word(2));
    EXPECT_EQ(seen->get("status")->as_u64(), 1u);
    EXPECT_EQ(text(seen->get("hash")), text(seen->get("receiptHash")));
    EXPECT_EQ(seen->get("logs")->as_u64(), 1u);
    EXPECT_EQ(text(seen->get("topic")), word(1));  // the stored counter after its first bump
    ASSERT_TRUE(seen->get("blockTxs")->as_array());
    // The deployment was finalised before the client started, so the client's transaction is alone
    // in its block.
    EXPECT_EQ(seen->get("blockTxs")->dump(), "[\"" + text(seen->get("hash")) + "\"]");
}

// Blocks finalisation, watches one transfer fail, then removes the obstacle and sends the same
// bytes again. The journal file has to be in place before the first send, or the transfer could be
// finalised before the refusal takes effect.
TEST(GatewayDevnet, a_failed_batch_is_reported_and_can_be_sent_again) {
    FundedGateway g;
    g.start();
    if (::testing::Test::HasFatalFailure()) return;
    const uint16_t port = g.port();
    // A pending commit journal makes every BFT finalisation refuse at once.
    t::write_file(g.net.home() / "pending.json", "{}");
    // A plain transfer of 7 to an address that holds nothing, so the balance at the end tells how
    // often it was carried out.
    auto tx = ethers_sign(R"("type":2,"chainId":913702,"nonce":0,"gasLimit":21000,"maxFeePerGas":2,"maxPriorityFeePerGas":1,"to":"0x3535353535353535353535353535353535353535","value":7)");
    const std::string raw = text(tx.get("raw"));
    const std::string hash = text(tx.get("hash"));
    // Accepting a transaction and finalising it are separate steps: the sender gets the hash here,
    // and the refusal shows up only later in the status.
    ASSERT_EQ(result_text(rpc(port, "eth_sendRawTransaction", "[\"" + raw + "\"]")), hash);
    const std::string refused = "port count mismatch or pending commit; resume first";
    std::optional<GenericJson> status;
    // Up to 100 tries 100 ms apart, so about ten seconds. If the failure does not appear, the last
    // status seen is kept and shows up in the comparison below.
    for (int i = 0; i < 100; ++i) {
        status = result_of(rpc(port, "zavelo_txStatus", "[\"" + hash + "\"]"));
        if (status && text(status->get("status")) == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), R"({"status":"failed","error":")" + refused + "\"}");
    auto overall = result_of(rpc(port, "zavelo_status"));
    ASSERT_TRUE(overall);
    EXPECT_EQ(text(overall->get("last_error")), refused);
    // A failed transaction leaves the queue; it is not retried behind the sender's back.
    EXPECT_EQ(overall->get("queued")->as_u64(), 0u);
    EXPECT_NE(g.gateway->err().find("evm-rpc: finalize failed: " + refused), std::string::npos);

    // Sent again once the journal is gone, it is queued anew and included.
    std::filesystem::remove(g.net.home() / "pending.json");
    // The same bytes must be taken again. A hash that has failed does not count as a duplicate,
    // unlike one that is queued or included.
    ASSERT_EQ(result_text(rpc(port, "eth_sendRawTransaction", "[\"" + raw + "\"]")), hash);
    GenericJson receipt = wait_receipt(port, hash);
    ASSERT_TRUE(receipt.is_object()) << g.gateway->err();
    // The earlier "failed" entry has to give way once the transaction is in a block.
    EXPECT_EQ(result_of(rpc(port, "zavelo_txStatus", "[\"" + hash + "\"]"))->dump(), R"({"status":"included"})");
    // 7 and not 14: of the two submissions only the second took effect.
    EXPECT_EQ(result_text(rpc(port, "eth_getBalance", R"(["0x3535353535353535353535353535353535353535"])")), "0x7");
}

// Runs both commands against a devnet with default options. Each must end by itself with status 1
// and one clear line on standard error, and they stop at different checks: `serve` at the missing
// EVM mode, `fund` at the missing BFT-lab mode.
TEST(GatewayDevnet, a_devnet_without_evm_or_bft_is_refused) {
    t::Devnet net;
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    // `serve` normally keeps running, so getting a status back at all depends on its refusing the
    // genesis at start-up.
    auto serve = t::run({KELVARIN_EVM_RPC_PROGRAM, "serve", "--home", net.home().string(), "--port",
                         std::to_string(t::single_node_port())});
    EXPECT_EQ(serve.status, 1);
    EXPECT_EQ(serve.err,
              "error: this devnet genesis has no evm_mode; kelvarin-evm-rpc needs an EVM (v1.8.0) genesis\n");
    auto fund = t::run({KELVARIN_EVM_RPC_PROGRAM, "fund", "--home", net.home().string(), "--to",
                        "0x3535353535353535353535353535353535353535", "--amount", "10"});
    EXPECT_EQ(fund.status, 1);
    EXPECT_EQ(fund.err, "error: this devnet is not in BFT-lab mode\n");
}

}  // namespace
