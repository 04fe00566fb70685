// The Solana client against a loopback JSON-RPC stand-in of a cluster.
#include <gtest/gtest.h>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/base64.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"
#include "support/fake_server.hpp"

using namespace kelvarin_bridge_tools;
using namespace kelvarin_bridge_tools::solana_rpc;
using bridge_testing::FakeRpc;
using Json = kelvarin_core::json::GenericJson;

namespace {

// ASSERT cannot be used in a function that returns a value, so bad text is recorded as a failure
// and a null value is returned to let the test go on without dereferencing an error.
Json parse(const std::string& text) {
    auto v = Json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// Throws if the endpoint is refused, which GoogleTest reports as a failed test. The FakeRpc must
// outlive the client's calls, because it is the server they reach.
SolanaRPC client(const FakeRpc& rpc) {
    auto c = SolanaRPC::make(rpc.url(), std::make_shared<transport::HttpTransport>(transport::HttpTransport::make()));
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
}

Key key_of(uint8_t b) {
    Key k{};
    k.fill(b);
    return k;
}

// Built from fixed seeds and a fixed blockhash, and ed25519 signing is deterministic, so the bytes
// and the signature are the same in every run. The instruction data is arbitrary: the transaction
// is only encoded and parsed here, not executed.
solana::SignedTransaction sample_transaction() {
    const auto payer = solana::Keypair::from_seed(key_of(7));
    solana::Instruction ix{solana::system_program_id(), {{payer.public_key(), true, true}, {key_of(9), false, true}}, {1, 2, 3}};
    auto tx = solana::build_transaction({ix}, payer.public_key(), key_of(3), {payer});
    if (!tx) throw std::runtime_error(tx.error().text());
    return *tx;
}

}  // namespace

// One client makes the five calls, and ids count up from 1 across methods. The order of the calls
// therefore decides which id each expected body carries.
TEST(SolanaRpc, requests_carry_counting_ids_and_exact_params) {
    FakeRpc rpc;
    rpc.on_result("getBalance", parse(R"({"context":{"slot":1},"value":42})"));
    rpc.on_result("getLatestBlockhash", parse(R"({"value":{"blockhash":")" + base58::b58encode(key_of(5)) + R"(","lastValidBlockHeight":9}})"));
    rpc.on_result("getMinimumBalanceForRentExemption", Json(uint64_t{890880}));
    rpc.on_result("getSignatureStatuses", parse(R"({"value":[{"confirmationStatus":"confirmed","err":null}]})"));
    rpc.on_result("sendTransaction", Json("5sig"));
    auto c = client(rpc);
    EXPECT_EQ(c.get_balance(Key{}).value(), 42u);
    EXPECT_EQ(c.get_latest_blockhash().value(), key_of(5));
    EXPECT_EQ(c.get_minimum_balance_for_rent_exemption(165).value(), 890880u);
    // The cluster answers with a list, one entry per signature asked for. The client asks for one
    // and hands back its entry without the list.
    auto status = c.get_signature_status("abc").value();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), R"({"confirmationStatus":"confirmed","err":null})");
    // The three bytes 1, 2, 3 become AQID in the request, which shows that the transaction is sent
    // as base64.
    EXPECT_EQ(c.send_transaction(as_bytes("\x01\x02\x03")).value(), "5sig");

    const auto raw = rpc.raw_requests();
    // Stops the test if the count is off, since the loop below uses the number of requests to
    // index the expected bodies.
    ASSERT_EQ(raw.size(), 5u);
    // Bodies are compared as text, so member order and spacing count as well. The blockhash is
    // asked for at "finalized", while the balance uses "confirmed".
    const char* expected[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":["11111111111111111111111111111111",{"commitment":"confirmed"}]})",
        R"({"jsonrpc":"2.0","id":2,"method":"getLatestBlockhash","params":[{"commitment":"finalized"}]})",
        R"({"jsonrpc":"2.0","id":3,"method":"getMinimumBalanceForRentExemption","params":[165]})",
        R"({"jsonrpc":"2.0","id":4,"method":"getSignatureStatuses","params":[["abc"]]})",
        R"({"jsonrpc":"2.0","id":5,"method":"sendTransaction","params":["AQID",{"encoding":"base64","skipPreflight":false,"preflightCommitment":"confirmed"}]})",
    };
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i].body, expected[i]);
}

TEST(SolanaRpc, transaction_lookup) {
    const auto tx = sample_transaction();
    const std::string b64 = base64::encode(tx.bytes);
    FakeRpc rpc;
    int call = 0;
    // The reply depends on how many requests have come before, so the lookups below must stay in
    // the same order as the cases.
    rpc.on("getTransaction", [&](const Json& req) {
        // In order: a null result, a transaction that failed on chain, one without slot and meta,
        // one whose transaction is not a list, and one whose text is not base64.
        switch (call++) {
            case 0: return FakeRpc::reply(req, Json());
            case 1: return FakeRpc::reply(req, parse(R"({"slot":77,"meta":{"err":{"InstructionError":[0,"Custom"]}},"transaction":[")" + b64 + R"(","base64"]})"));
            case 2: return FakeRpc::reply(req, parse(R"({"transaction":[")" + b64 + R"(","base64"]})"));
            case 3: return FakeRpc::reply(req, parse(R"({"transaction":"not-an-array"})"));
            default: return FakeRpc::reply(req, parse(R"({"transaction":["***","base64"]})"));
        }
    });
    auto c = client(rpc);
    // The call succeeds but holds no transaction: an unknown signature is not an error.
    EXPECT_FALSE(c.get_transaction("s").value());
    auto failed = c.get_transaction("s").value();
    // A transaction that failed on chain is still returned, with its error attached. Callers must
    // look at err before treating it as done.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->raw, tx.bytes);
    EXPECT_EQ(failed->slot, 77u);
    EXPECT_EQ(failed->err.dump(), R"({"InstructionError":[0,"Custom"]})");
    // The transaction's first signature, read from the decoded bytes, must be the one reported
    // when it was built.
    EXPECT_EQ(base58::b58encode(failed->parsed.signatures.at(0)), tx.signature);
    auto no_slot = c.get_transaction("s").value();
    ASSERT_TRUE(no_slot);
    // A reply without a slot gives 0, and one without meta gives a null error, the same value as
    // for a transaction that succeeded.
    EXPECT_EQ(no_slot->slot, 0u);
    EXPECT_TRUE(no_slot->err.is_null());
    // Two requests, two kinds of damage: the first meets the string in place of the list, the
    // second the invalid base64. Both must give the same error.
    EXPECT_EQ(c.get_transaction("s").error().text(), "Solana RPC result malformed");
    EXPECT_EQ(c.get_transaction("s").error().text(), "Solana RPC result malformed");
    EXPECT_EQ(rpc.raw_requests().at(0).body,
              R"({"jsonrpc":"2.0","id":1,"method":"getTransaction","params":["s",{"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0}]})");
}

TEST(SolanaRpc, account_lookup_table) {
    const std::string owner = base58::b58encode(key_of(4));
    struct Case {
        std::string result;
        std::string error;  // empty: success
        bool present;
    };
    const std::vector<Case> cases = {
        {R"({"value":null})", "", false},
        {R"({"context":{}})", "", false},
        {R"({"value":{"data":["AAEC","base64"],"owner":")" + owner + R"(","lamports":5,"executable":true}})", "", true},
        {R"({"value":{"data":"AAEC","owner":")" + owner + R"("}})", "Solana RPC result malformed", false},
        {R"({"value":{"data":["AAEC","base64"],"owner":7}})", "Solana RPC result malformed", false},
        {R"({"value":{"data":["AAEC","base64"],"owner":"0OIl"}})", "invalid base58 character", false},
        {R"({"value":{"data":["AAEC","base64"],"owner":"1111"}})", "Solana public key must decode to 32 bytes", false},
    };
    for (const auto& c : cases) {
        // A new server and client per case keep a canned reply from leaking into the next row.
        FakeRpc rpc;
        rpc.on_result("getAccountInfo", parse(c.result));
        auto cl = client(rpc);
        auto r = cl.get_account_info(key_of(1));
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.result;
            EXPECT_EQ(r.error().text(), c.error) << c.result;
            continue;
        }
        ASSERT_TRUE(r) << c.result << ": " << r.error().text();
        // Must come before the checks on the contents, which dereference the optional account.
        ASSERT_EQ(r->has_value(), c.present) << c.result;
        if (c.present) {
            // AAEC is base64 for the bytes 0, 1, 2.
            EXPECT_EQ((*r)->data, (Bytes{0, 1, 2}));
            EXPECT_EQ((*r)->owner, key_of(4));
            EXPECT_EQ((*r)->lamports, 5u);
            EXPECT_TRUE((*r)->executable);
        }
    }
}

TEST(SolanaRpc, result_shapes_and_errors) {
    // A balance must be a non-negative whole number in JSON number form. A negative, a fraction
    // and a quoted number are all refused, not rounded or converted.
    for (const char* bad : {"-1", "1.5", "\"7\""}) {
        FakeRpc rpc;
        rpc.on_result("getBalance", parse(std::string(R"({"value":)") + bad + "}"));
        auto c = client(rpc);
        EXPECT_EQ(c.get_balance(Key{}).error().text(), "Solana RPC result malformed") << bad;
    }
    // Each of these shapes means that no status is known yet. The call succeeds with an empty
    // value, so a caller polling for confirmation can simply ask again.
    for (const char* statuses : {R"({"value":[null]})", R"({"value":[]})", R"({})", "null"}) {
        FakeRpc rpc;
        rpc.on_result("getSignatureStatuses", parse(statuses));
        auto c = client(rpc);
        auto r = c.get_signature_status("x");
        ASSERT_TRUE(r) << statuses;
        EXPECT_FALSE(*r) << statuses;
    }
    FakeRpc rpc;
    // The cluster's error object is passed on whole, printed with single quotes instead of as
    // JSON. Callers that match on this text depend on that form.
    rpc.on_error("sendTransaction", parse(R"({"code":-32002,"message":"Transaction simulation failed","data":{"logs":[]}})"));
    // The client's second request has id 2, so a reply with id 99 does not belong to it. The error
    // speaks of the response, not the result, because the envelope is rejected before its contents
    // are read.
    rpc.on("getLatestBlockhash", [](const Json&) {
        return bridge_testing::http_response(200, R"({"jsonrpc":"2.0","id":99,"result":{}})");
    });
    auto c = client(rpc);
    EXPECT_EQ(c.send_transaction(as_bytes("x")).error().text(),
              "Solana RPC error: {'code': -32002, 'message': 'Transaction simulation failed', 'data': {'logs': []}}");
    EXPECT_EQ(c.get_latest_blockhash().error().text(), "Solana RPC response malformed");
}

TEST(SolanaRpc, construction_applies_the_endpoint_rules) {
    auto t = std::make_shared<transport::HttpTransport>(transport::HttpTransport::make());
    // A private network address is not loopback, so plain HTTP to it is refused.
    EXPECT_EQ(SolanaRPC::make("http://10.1.2.3:8899", t).error().text(), "Solana RPC over HTTP is only allowed for loopback");
    EXPECT_EQ(SolanaRPC::make("ws://127.0.0.1", t).error().text(), "invalid Solana RPC endpoint");
    EXPECT_EQ(SolanaRPC::make("https://k:s@rpc.example", t).error().text(),
              "Solana RPC endpoint must not carry credentials/fragment");
    // Scheme and host are matched without regard to case, but the endpoint is kept exactly as
    // given.
    EXPECT_EQ(SolanaRPC::make("HTTP://LOCALHOST:8899", t)->endpoint(), "HTTP://LOCALHOST:8899");
}

TEST(Base64, round_trips_and_refuses_non_canonical_text) {
    // Covers inputs that need two, one and no padding characters, and bytes above 0x7f, whose
    // encoding uses the slash of the standard alphabet.
    const std::pair<std::string, std::string> known[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
    for (const auto& [plain, text] : known) {
        EXPECT_EQ(base64::encode(as_bytes(plain)), text);
        auto back = base64::decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    // Zh== is refused for its spare bits: one byte fills 8 of the 12 bits in two characters and
    // the other 4 must be zero. The g of Zg== is 100000, but h is 100001. The other entries have
    // missing, excess or misplaced padding, a line break, or a character of the URL alphabet.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm-v", "=Zm9", "Zg==Zg==", "Zm8=Zm8="})
        EXPECT_FALSE(base64::decode(bad)) << bad;
}
