// The node HTTP API in-process: route table, status codes and the order of the request pipeline.
#include <gtest/gtest.h>

#include "kelvarin_node/http/server.hpp"
#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
namespace http = kelvarin_node::http;
using kelvarin_node::guard::GuardSettings;
using kelvarin_node::guard::RequestGuard;
using t::Json;
using t::List;

namespace {

constexpr size_t BODY_LIMIT = 4194304;
constexpr size_t SYNC_BODY_LIMIT = 8000000;

// An object body of exactly `size` bytes, padded with white space so that the parser's
// limits on string data and value count stay out of the way: {"pad":1   …   }.
std::string object_of_size(size_t size) {
    const std::string head = R"({"pad":1)", tail = "}";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

std::string error_of(const http::Response& r) {
    auto v = kelvarin_node::sjson::parse_strict(r.body, kelvarin_node::sjson::NETWORK_LIMITS);
    const Json* e = v ? v->get("error") : nullptr;
    return e && e->is_str() ? *e->as_str() : "<no error: " + r.body + ">";
}

class Routes : public ::testing::Test {
protected:
    // A generous guard by default; tests that count tokens build their own.
    void SetUp() override { use_guard(GuardSettings{}); }

    void use_guard(GuardSettings s) {
        if (!node_) node_ = std::make_shared<kelvarin_node::node::LockedNode>(home.open(0));
        guard = std::make_shared<RequestGuard>(s);
        handler = kelvarin_node::node::make_handler(node_, guard);
    }
    http::Response call(std::string method, std::string path, std::string body = {}) {
        return (*handler)(http::Request{std::move(method), std::move(path), std::move(body), "10.0.0.1"});
    }

    t::DevnetHome home;
    std::shared_ptr<kelvarin_node::node::LockedNode> node_;
    std::shared_ptr<RequestGuard> guard;
    http::SharedHandler handler;
};

}  // namespace

TEST_F(Routes, UnknownMethodOrPathIsNotFound) {
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        {"HEAD", "/status"}, {"PUT", "/submit"},       {"get", "/status"},        {"GET", "/submit"},
        {"POST", "/status"}, {"POST", "/vote?x=1"},    {"POST", "/submit/"},      {"GET", "/status/"},
        {"GET", "/Status"},  {"GET", "/status?x=1"},   {"GET", "/chain/blocks"},  {"GET", "/nowhere"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, "{}");
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
        EXPECT_EQ(r.body, R"({"error":"not found"})") << c.method << " " << c.path;
    }
}

TEST_F(Routes, BlockPagePathsAreStrict) {
    // The genesis-only chain has no blocks; a valid path reaches the handler and is answered 200.
    for (const char* ok : {"/chain/blocks/0/1", "/chain/blocks/00000000/8", "/chain/blocks/0/5"}) {
        auto r = call("GET", ok);
        EXPECT_EQ(r.status, 200) << ok << " " << r.body;
        EXPECT_EQ(r.body, R"({"blocks":[],"from":0})") << ok;
    }
    // Start 12 is read as 12 (leading zeros allowed) and refused by the handler, not by the router.
    auto beyond = call("GET", "/chain/blocks/00000012/8");
    EXPECT_EQ(beyond.status, 400);
    EXPECT_NE(beyond.body, R"({"error":"not found"})");
    for (const char* bad : {"/chain/blocks/000000000/1", "/chain/blocks/1a/1", "/chain/blocks//1", "/chain/blocks/0/0",
                            "/chain/blocks/0/9", "/chain/blocks/0/10", "/chain/blocks/0/1/", "/chain/blocks/0",
                            "/chain/blocks/0/1/2", "/chain/blocks/+1/1", "/chain/blocks/0/"}) {
        auto r = call("GET", bad);
        EXPECT_EQ(r.status, 404) << bad;
        EXPECT_EQ(error_of(r), "not found") << bad;
    }
}

TEST_F(Routes, BodySizeLimitsPerPath) {
    EXPECT_EQ(error_of(call("POST", "/submit", "")), "request size invalid");
    EXPECT_EQ(call("POST", "/submit", "").status, 409);

    // At the limit the body passes the size check and reaches the handler; one byte more does not.
    auto at_limit = call("POST", "/submit", object_of_size(BODY_LIMIT));
    EXPECT_EQ(at_limit.status, 409);
    EXPECT_EQ(error_of(at_limit), "unknown or missing tx fields");
    EXPECT_EQ(error_of(call("POST", "/submit", object_of_size(BODY_LIMIT + 1))), "request size invalid");
    EXPECT_EQ(error_of(call("POST", "/commit", object_of_size(BODY_LIMIT + 1))), "request size invalid");

    // /sync takes up to 8000000 bytes.
    EXPECT_EQ(error_of(call("POST", "/sync", object_of_size(BODY_LIMIT + 1))), "invalid sync request");
    EXPECT_EQ(error_of(call("POST", "/sync", object_of_size(SYNC_BODY_LIMIT))), "invalid sync request");
    EXPECT_EQ(error_of(call("POST", "/sync", object_of_size(SYNC_BODY_LIMIT + 1))), "request size invalid");
}

TEST_F(Routes, BodiesMustBeStrictJsonObjects) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {"[1]", "expected a JSON object"},
        {"7", "expected a JSON object"},
        {R"("text")", "expected a JSON object"},
        {"null", "expected a JSON object"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/submit", c.body);
        EXPECT_EQ(r.status, 409) << c.body;
        EXPECT_EQ(error_of(r), c.error) << c.body;
    }
    // Parser refusals come back with the parser's own message.
    for (const char* body : {R"({"a":1.5})", R"({"a":1,"a":2})", R"({"a":1)"}) {
        auto r = call("POST", "/submit", body);
        EXPECT_EQ(r.status, 409) << body;
        auto parsed = kelvarin_node::sjson::parse_strict(body, kelvarin_node::sjson::NETWORK_LIMITS);
        ASSERT_FALSE(parsed) << body;
        EXPECT_EQ(error_of(r), parsed.error()) << body;
    }
}

TEST_F(Routes, GuardRefusalIsTooManyRequestsAndUnknownGetsStillCount) {
    GuardSettings s;
    s.rate_per_sec = 0.0;
    s.burst = 1.0;
    use_guard(s);
    // A POST to an unknown path is turned away before the guard: the token is still there.
    EXPECT_EQ(call("POST", "/vote?x=1", "{}").status, 404);
    EXPECT_EQ(call("POST", "/submit", "[1]").status, 409);  // takes the only token
    auto refused = call("POST", "/submit", "[1]");
    EXPECT_EQ(refused.status, 429);
    EXPECT_FALSE(error_of(refused).empty());

    // A GET of an unknown path is counted before the path is looked at.
    use_guard(s);
    EXPECT_EQ(call("GET", "/nowhere").status, 404);
    EXPECT_EQ(call("GET", "/status").status, 429);
}

TEST_F(Routes, ProposalGuardRunsOnVotingRoutesOnlyAndBeforeTheHandler) {
    // A batch of 101 transactions is refused by admission on the guarded routes; the timeout
    // route never looks at a proposal, and the handler answers with its own refusal instead.
    List txs(101, t::transfer(home.faucet(), 1));
    Json body(t::Object{{"genesis_hash", Json(home.genesis_hash())},
                        {"proposal", Json(t::Object{{"transactions", Json(txs)}})}});
    for (const char* path : {"/vote", "/bft/propose", "/bft/prevote", "/bft/precommit"}) {
        auto r = call("POST", path, body.canonical());
        EXPECT_EQ(r.status, 409) << path;
        EXPECT_EQ(error_of(r), "batch must contain 1..100 signed transactions") << path;
    }
    auto timeout = call("POST", "/bft/timeout", body.canonical());
    EXPECT_EQ(timeout.status, 409);
    EXPECT_NE(error_of(timeout), "batch must contain 1..100 signed transactions");
}

TEST_F(Routes, SuccessIsTheCanonicalResultItself) {
    auto status = call("GET", "/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body, node_->node.status().canonical());
    auto submitted = call("POST", "/submit", t::transfer(home.faucet(), 1).canonical());
    EXPECT_EQ(submitted.status, 200);
    EXPECT_EQ(submitted.body, R"({"accepted":true,"pending":1})");
    auto pending = call("GET", "/pending");
    EXPECT_EQ(pending.status, 200);
    EXPECT_EQ(pending.body, node_->node.pending_txs().canonical());
}
