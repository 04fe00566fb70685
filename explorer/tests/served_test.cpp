// The explorer served on loopback over a node directory: its API answers end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_explorer/entry.hpp"
#include "support/fixture.hpp"
#include "support/temp_dir.hpp"

using kelvarin_core::json::GenericJson;
using namespace explorer_test;
namespace ex = kelvarin_explorer;

namespace {

// Runs the real request handler on a background thread, over a node directory in tmp. The service
// is opened but not refreshed, so a test that needs chain data must call refresh first.
class Served : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the node and the service are gone before their
    // directory is removed.
    kelvarin_fixture::TempDir tmp;
    std::unique_ptr<NodeDir> node;
    std::shared_ptr<ex::Service> service;
    // Written by the test thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop{false};
    // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
    // the process.
    std::thread loop;
    uint16_t port = 0;

    void SetUp() override {
        node = std::make_unique<NodeDir>(tmp / "home");
        // Five blocks of two transactions each: the source of the 5 and 10 expected below.
        node->add_blocks(5, 2);
        start(std::nullopt);
    }
    // Opens the service, binds a port and starts serving. Without settings the guard is switched
    // off, so ordinary tests can send many requests without meeting the rate limit.
    void start(std::optional<kelvarin_node::guard::GuardSettings> guard_settings) {
        auto svc = ex::Service::open(tmp / "index.sqlite3", ex::ChainSource::discover(tmp / "home"));
        ASSERT_TRUE(svc.has_value()) << svc.error();
        service = *svc;
        kelvarin_node::guard::GuardSettings gs;
        gs.enabled = false;
        std::shared_ptr<kelvarin_ui::guard::RequestGuard> guard(
            new kelvarin_ui::guard::RequestGuard(guard_settings.value_or(gs)));
        // Port 0 lets the system choose a free one. The socket is bound before the thread starts,
        // so a test can connect as soon as start returns.
        auto server = kelvarin_ui::httpx::Server::bind("127.0.0.1", 0);
        ASSERT_TRUE(server.has_value());
        port = server->local_port();
        auto handler = ex::make_handler(service, guard, tmp / "ui");
        // The server moves into a shared pointer held by the lambda, because the local variable
        // ends with start while the thread goes on. The lambda also uses this to read stop, so the
        // fixture has to outlive the thread.
        loop = std::thread([this, s = std::make_shared<kelvarin_ui::httpx::Server>(std::move(*server)), handler] {
            s->serve_until(stop, handler, std::string(ex::kPolicy));
        });
    }
    void TearDown() override {
        // The flag must be set before the join, or the join would wait for a loop that has no
        // reason to end.
        stop = true;
        // If an assertion in start failed before the thread was created, there is nothing to join.
        if (loop.joinable()) loop.join();
    }
    // Checks the status and parses the body. These checks do not stop the test, and a body that
    // does not parse gives an empty value, so later lookups on it can fail too.
    GenericJson get_json(const std::string& target, int want_status = 200) {
        auto r = http_get(port, target);
        EXPECT_EQ(r.status, want_status) << target << " " << r.body;
        auto j = GenericJson::parse(r.body);
        EXPECT_TRUE(j.has_value()) << r.body;
        return j ? *j : GenericJson();
    }
};

// Lists the keys in their stored order with a comma after each, so a comparison covers the order
// of fields as well as their names. The value must be an object.
std::string keys_of(const GenericJson& o) {
    std::string out;
    for (const auto& [k, v] : *o.as_object()) out += k + ",";
    return out;
}

}  // namespace

TEST_F(Served, health_before_and_after_the_first_refresh) {
    auto h = get_json("/api/health");
    EXPECT_EQ(keys_of(h), "explorer,version,indexed_height,snapshot_loaded,last_error,source_mode,last_error_at,");
    // The whole text is compared, so a new field, a changed order or different spacing fails here.
    EXPECT_EQ(h.dump(), R"({"explorer":"up","version":"2.4.0.dev0","indexed_height":0,"snapshot_loaded":false,"last_error":null,"source_mode":"single","last_error_at":null})");
    // Health answers before the first refresh, but routes that need the chain give 503 until a
    // snapshot is loaded.
    EXPECT_EQ(get_json("/api/stats", 503).dump(), R"({"error":"chain snapshot not loaded yet"})");
    ASSERT_TRUE(service->refresh().has_value());
    h = get_json("/api/health");
    EXPECT_EQ(*h.get("indexed_height")->as_u64(), 5u);
    EXPECT_EQ(*h.get("snapshot_loaded"), GenericJson(true));
}

TEST_F(Served, blocks_block_tx_and_address_answer_from_the_index) {
    ASSERT_TRUE(service->refresh().has_value());
    auto stats = get_json("/api/stats");
    EXPECT_EQ(*stats.get("height")->as_u64(), 5u);
    EXPECT_EQ(*stats.get("total_transactions")->as_u64(), 10u);
    EXPECT_EQ(*stats.get("latest_block")->get("hash")->as_string(), node->tip_hash());
    EXPECT_EQ(*stats.get("source_node")->as_u64(), 0u);

    // Blocks are listed newest first: page 1 holds 5 and 4, page 2 holds 3 and 2, so its first
    // item is height 3.
    auto blocks = get_json("/api/blocks?limit=2&page=2");
    EXPECT_EQ(keys_of(blocks), "total,page,limit,items,");
    EXPECT_EQ(*blocks.get("total")->as_u64(), 5u);
    ASSERT_EQ(blocks.get("items")->as_array()->size(), 2u);
    EXPECT_EQ(*(*blocks.get("items")->as_array())[0].get("height")->as_u64(), 3u);
    EXPECT_EQ(keys_of((*blocks.get("items")->as_array())[0]),
              "height,hash,parent_hash,tx_root,state_root,transactions,signatures,certificate_mode,timestamp,proposer,");

    // Leading zeros are accepted in a height, so 0003 means block 3.
    auto block = get_json("/api/block/0003");
    EXPECT_EQ(*block.get("signatures")->as_u64(), 3u);
    EXPECT_EQ(*block.get("certificate_mode")->as_string(), "signed-quorum");
    EXPECT_EQ(block.get("shard_roots")->dump(), "{}");
    ASSERT_EQ(block.get("txs")->as_array()->size(), 2u);
    const auto& tx0 = (*block.get("txs")->as_array())[0];
    const std::string tx_hash = *tx0.get("hash")->as_string();
    // Asking by hash must give exactly the same text as asking by height.
    EXPECT_EQ(get_json("/api/block/" + *block.get("hash")->as_string()).dump(), block.dump());

    auto tx = get_json("/api/tx/" + tx_hash);
    EXPECT_EQ(*tx.get("block_hash")->as_string(), *block.get("hash")->as_string());
    EXPECT_EQ(*tx.get("raw")->get("sender")->as_string(), addr(0));
    EXPECT_EQ(*tx.get("status")->as_string(), "confirmed");

    auto a = get_json("/api/address/" + addr(0));
    EXPECT_EQ(*a.get("type")->as_string(), "account");
    EXPECT_EQ(*a.get("balance")->as_u64(), uint64_t(*node->chain().get("state")->get("balances")->get(addr(0))->as_int()));
    // The address takes part in five of the ten transactions.
    EXPECT_EQ(*a.get("transactions")->get("total")->as_u64(), 5u);

    // Both filters apply together, and the total counts only the rows that pass them.
    auto filtered = get_json("/api/txs?kind=transfer&address=" + addr(4));
    EXPECT_EQ(*filtered.get("total")->as_u64(), 5u);
    // An address the chain has never seen is no error: it is answered with a zero balance, and its
    // letters come back in the case in which they were asked.
    auto evm = get_json("/api/address/0xABCDEFabcdef0123456789012345678901234567");
    EXPECT_EQ(*evm.get("address")->as_string(), "0xABCDEFabcdef0123456789012345678901234567");
    EXPECT_EQ(*evm.get("balance")->as_u64(), 0u);
}

TEST_F(Served, refusals_and_errors) {
    ASSERT_TRUE(service->refresh().has_value());
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The pairs mark the borders between refusals. %2B5 decodes to +5, and a sign is not allowed
    // in limit. Nine query fields fail as a whole, with 503 instead of 400. Block 99 is well
    // formed but absent, hence 404, while the 20-digit number is refused as an identifier.
    // Transaction hashes must be in lower case: the same length gives 400 with A and 404 with a.
    const std::vector<Case> cases = {
        {"/api/blocks?limit=101", 400, R"({"error":"limit must be 1..100"})"},
        {"/api/blocks?limit=%2B5", 400, R"({"error":"invalid limit"})"},
        {"/api/blocks?limit=1&limit=2", 400, R"({"error":"invalid limit"})"},
        {"/api/blocks?a&b&c&d&e&f&g&h&i", 503, R"({"error":"explorer snapshot unavailable","type":"ValueError"})"},
        {"/api/block/-1", 400, R"({"error":"invalid block identifier"})"},
        {"/api/block/99", 404, R"({"error":"block not found"})"},
        {"/api/block/0", 404, R"({"error":"block not found"})"},
        {"/api/block/12345678901234567890", 400, R"({"error":"invalid block identifier"})"},
        {"/api/tx/" + std::string(64, 'A'), 400, R"({"error":"invalid transaction hash"})"},
        {"/api/tx/" + std::string(64, 'a'), 404, R"({"error":"transaction not found"})"},
        {"/api/txs?kind=Transfer", 400, R"({"error":"invalid kind filter"})"},
        {"/api/txs?kind=a&kind=b", 400, R"({"error":"invalid kind"})"},
        {"/api/txs?address=KELV1", 400, R"({"error":"invalid address filter"})"},
        {"/api/address/0X0000000000000000000000000000000000000000", 400, R"({"error":"invalid address"})"},
        {"/api/blocks/", 404, R"({"error":"API endpoint not found"})"},
        {"/api/", 404, R"({"error":"API endpoint not found"})"},
        {"/api", 404, R"({"error":"not found"})"},
        {"/about/", 404, R"({"error":"not found"})"},
        {"/assets/explorer.css", 404, R"({"error":"resource not found"})"},
    };
    for (const auto& c : cases) {
        auto r = http_get(port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // The path is valid for GET, so the 405 comes from the method alone; HEAD is refused in the
    // same way.
    auto post = http_raw(port, "POST /api/health HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, R"({"error":"explorer is read-only"})");
    auto head = http_raw(port, "HEAD /api/health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.status, 405);
}

TEST_F(Served, responses_carry_the_fixed_security_headers) {
    auto r = http_get(port, "/api/health");
    EXPECT_NE(r.head.find("HTTP/1.0 200 OK\r\n"), std::string::npos);
    for (const char* h : {"X-Content-Type-Options: nosniff", "X-Frame-Options: DENY", "Referrer-Policy: no-referrer",
                          "Cache-Control: no-store", "Content-Type: application/json; charset=utf-8"})
        EXPECT_NE(r.head.find(h), std::string::npos) << h;
    EXPECT_NE(r.head.find("Content-Security-Policy: " + std::string(ex::kPolicy)), std::string::npos);
    // The check above compares the header with the constant itself and would follow any edit to
    // it. Fixing the length makes most edits to the policy show up here.
    EXPECT_EQ(ex::kPolicy.size(), 152u);
}

namespace {
// The same server with the guard switched on. No blocks are added and no refresh is run, because
// the health route answers without a snapshot.
class Limited : public Served {
protected:
    void SetUp() override {
        node = std::make_unique<NodeDir>(tmp / "home");
        kelvarin_node::guard::GuardSettings gs;
        gs.enabled = true;
        // With no refill, the single request allowed by the burst is all a peer ever gets, so the
        // result does not depend on how fast the test runs.
        gs.rate_per_sec = 0.0;
        gs.burst = 1.0;
        start(gs);
    }
};
}  // namespace

TEST_F(Limited, the_guard_refuses_after_the_burst_and_refused_methods_do_not_count) {
    // This goes first on purpose: if the refused POST used up the burst of 1, the GET after it
    // would get 429 instead of 200.
    EXPECT_EQ(http_raw(port, "POST /api/health HTTP/1.0\r\n\r\n").status, 405);
    EXPECT_EQ(http_get(port, "/api/health").status, 200);
    // The same request again, now with the burst spent.
    auto r = http_get(port, "/api/health");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"rate limit exceeded for peer"})");
}
