// JSON-RPC requests and reply checks, Python-worded decode errors and the endpoint rules.
#include <gtest/gtest.h>

#include "kelvarin_bridge_tools/jsonrpc.hpp"

using namespace kelvarin_bridge_tools;
using namespace kelvarin_bridge_tools::jsonrpc;

namespace {

// Answers every post with one canned response and remembers what was sent.
class CannedTransport final : public transport::Transport {
public:
    transport::TextResult<transport::Response> answer;
    std::string sent_url;
    std::string sent_body;
    uint64_t sent_timeout = 0;
    transport::TextResult<transport::Response> post(std::string_view url, ByteView body, uint64_t timeout) override {
        sent_url = std::string(url);
        sent_body.assign(body.begin(), body.end());
        sent_timeout = timeout;
        return answer;
    }
};

transport::Response resp(uint16_t status, std::string body) { return {status, Bytes(body.begin(), body.end())}; }

Value balance_params() {
    Value opts = Value::object();
    opts.insert("commitment", Value("confirmed"));
    return Value(Value::Array{Value("11111111111111111111111111111111"), opts});
}

}  // namespace

TEST(JsonRpc, request_body_is_compact_and_ordered) {
    CannedTransport t;
    t.answer = resp(200, R"({"jsonrpc":"2.0","id":1,"result":5})");
    auto r = rpc_call(t, "http://127.0.0.1:8899", 1, "getBalance", balance_params(), 1000, "Solana", 30);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Value(uint64_t{5}));
    EXPECT_EQ(t.sent_body,
              R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":["11111111111111111111111111111111",{"commitment":"confirmed"}]})");
    EXPECT_EQ(t.sent_timeout, 30u);
}

TEST(JsonRpc, reply_checks_table) {
    struct Case {
        transport::TextResult<transport::Response> answer;
        std::optional<std::string> error;  // none: success
        Value result;
    };
    const std::string big = R"({"jsonrpc":"2.0","id":7,"result":")" + std::string(50, 'x') + "\"}";
    const Case cases[] = {
        {resp(200, R"({"jsonrpc":"2.0","id":7,"result":null})"), std::nullopt, Value()},
        {resp(200, R"({"jsonrpc":"2.0","id":7})"), std::nullopt, Value()},
        {resp(200, R"({"jsonrpc":"2.0","id":7.0,"result":"ok"})"), std::nullopt, Value("ok")},
        {resp(200, R"({"jsonrpc":"2.0","id":"7","result":"ok"})"), "Solana RPC response malformed", Value()},
        {resp(200, R"({"jsonrpc":"2.0","id":8,"result":"ok"})"), "Solana RPC response malformed", Value()},
        {resp(200, R"({"jsonrpc":"2.0","result":"ok"})"), "Solana RPC response malformed", Value()},
        {resp(200, R"([1,2])"), "Solana RPC response malformed", Value()},
        {resp(200, R"({"jsonrpc":"2.0","id":7,"error":null})"), "Solana RPC error: None", Value()},
        {resp(200, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params"},"result":1})"),
         "Solana RPC error: {'code': -32602, 'message': 'Invalid params'}", Value()},
        {resp(301, "whatever"), "Solana RPC redirect denied", Value()},
        {resp(399, ""), "Solana RPC redirect denied", Value()},
        {resp(429, "slow down"), "Solana RPC transport failure: HTTP status 429", Value()},
        {resp(200, "<html>Bad gateway</html>"), "Expecting value: line 1 column 1 (char 0)", Value()},
        {resp(200, ""), "Expecting value: line 1 column 1 (char 0)", Value()},
        {resp(200, "\n\n  oops"), "Expecting value: line 3 column 3 (char 2)", Value()},
        {std::unexpected(std::string("connect failure: refused")), "Solana RPC transport failure: connect failure: refused",
         Value()},
    };
    for (const auto& c : cases) {
        CannedTransport t;
        t.answer = c.answer;
        auto r = rpc_call(t, "u", 7, "m", Value(Value::Array{}), 1000, "Solana", 30);
        const std::string what = c.answer ? std::string(c.answer->body.begin(), c.answer->body.end()) : c.answer.error();
        if (c.error) {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error(), *c.error) << what;
        } else {
            ASSERT_TRUE(r) << what << ": " << r.error();
            EXPECT_EQ(*r, c.result) << what;
        }
    }
}

TEST(JsonRpc, truncated_json_reports_the_parser_description) {
    CannedTransport t;
    t.answer = resp(200, R"({"jsonrpc":"2.0","id":1,"res)");
    auto r = rpc_call(t, "u", 1, "m", Value(Value::Array{}), 1000, "Ethereum", 30);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("JSON decode error: ")) << r.error();
    EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

TEST(JsonRpc, size_limit_is_inclusive_and_checked_before_parsing) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"result":1})";
    for (const auto& [limit, ok] : std::vector<std::pair<size_t, bool>>{{body.size(), true}, {body.size() - 1, false}}) {
        CannedTransport t;
        t.answer = resp(200, body);
        auto r = rpc_call(t, "u", 1, "m", Value(Value::Array{}), limit, "Solana", 30);
        EXPECT_EQ(r.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(r.error(), "Solana RPC response oversized");
        }
    }
    CannedTransport t;
    t.answer = resp(200, "<" + std::string(2000, 'x'));
    auto r = rpc_call(t, "u", 1, "m", Value(Value::Array{}), 1000, "Solana", 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Solana RPC response oversized");
}

TEST(JsonRpc, endpoint_parts_table) {
    struct Case {
        const char* url;
        EndpointParts parts;
    };
    const Case cases[] = {
        {"https://u@host/#", {"https", "host", true, false, false}},
        {"https://host/#x", {"https", "host", false, false, true}},
        {"HTTP://LOCALHOST:8899", {"http", "localhost", false, false, false}},
        {"http://:pw@[::1]:8899/", {"http", "::1", false, true, false}},
        {"http://user:@127.0.0.1", {"http", "127.0.0.1", true, false, false}},
        {"localhost:8899", {"", "localhost", false, false, false}},
        {"https://[::1", {"https", "::1", false, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint_parts(c.url), c.parts) << c.url;
}

TEST(JsonRpc, endpoint_rules_table) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.devnet.solana.com", ""},
        {"HTTP://LOCALHOST:8899", ""},
        {"http://127.0.0.1:8899/", ""},
        {"http://[::1]:8899", ""},
        {"https://host/#", ""},
        {"http://10.0.0.1:8899", "Solana RPC over HTTP is only allowed for loopback"},
        {"http://localhost.evil.com", "Solana RPC over HTTP is only allowed for loopback"},
        {"ftp://127.0.0.1", "invalid Solana RPC endpoint"},
        {"127.0.0.1:8899", "invalid Solana RPC endpoint"},
        {"https://", "invalid Solana RPC endpoint"},
        {"https://u:p@host", "Solana RPC endpoint must not carry credentials/fragment"},
        {"https://host/#frag", "Solana RPC endpoint must not carry credentials/fragment"},
        {"http://user@localhost", "Solana RPC endpoint must not carry credentials/fragment"},
    };
    for (const auto& [url, error] : cases) {
        auto r = check_endpoint(url);
        if (*error == 0) {
            EXPECT_TRUE(r) << url << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << url;
            EXPECT_EQ(r.error().text(), error) << url;
        }
    }
}
