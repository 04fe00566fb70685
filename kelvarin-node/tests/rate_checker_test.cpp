// The outside rate checker (tests/peers/rate_checker.mjs, @noble/post-quantum) as a test peer:
// it measures a benchmark run on the mutual-TLS BFT devnet and finds every block it can trust,
// and it refuses blocks whose hash, votes or transaction signatures were tampered with.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "kelvarin_core/store.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/devnet.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace t = kelvarin_node::testing;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;

// The path is relative, so it resolves against the working directory of the node process that runs
// it.
constexpr const char* CHECKER = "kelvarin-node/tests/peers/rate_checker.mjs";

// An integer member of a one-line JSON report (the reports hold fractions too, which the chain's
// integer-only reader refuses); -1 when it is missing.
i128 int_at(const std::string& report, const std::string& key) {
    // The opening quote keeps a key from matching the tail of a longer one: "height" does not
    // match inside "start_height". The colon must follow directly, so the report has to be written
    // without spaces.
    const std::string marker = "\"" + key + "\":";
    const size_t at = report.find(marker);
    if (at == std::string::npos) return -1;
    const std::string rest = report.substr(at + marker.size());
    // A value that starts with a minus sign or a quote also gives -1. Reading stops at the first
    // character that is not a digit, so 12.5 comes back as 12.
    return rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0])) ? -1 : i128(std::stoll(rest));
}
// A text member of such a report, "" when missing.
std::string text_at(const std::string& report, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const size_t at = report.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    // The text ends at the next quote and escapes are not decoded. Without a closing quote the
    // count is still huge, and substr cuts it to the rest of the report.
    return report.substr(start, report.find('"', start) - start);
}

TEST(RateChecker, measures_a_bench_run_on_the_mtls_bft_devnet) {
    t::DevnetOptions options;
    options.secure = true;
    options.consensus = "bft-lab";
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();

    const auto ready = net.home() / "checker.ready";
    t::RunResult checked;
    // The thread fills `checked` by reference, so it may be read only after the join. No ASSERT
    // may return between here and the join, because destroying a joinable std::thread ends the
    // whole process.
    std::thread checker([&] {
        checked = t::run({"node", CHECKER, "--home", net.home().string(), "--after-blocks", "1", "--idle", "4",
                          "--wait", "120", "--ready", ready.string()});
    });
    // The checker knows its start height before the benchmark funds its senders.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Kept in a variable and asserted after the join, since a timeout here must not leave the test
    // while the checker thread is running.
    const bool started = std::filesystem::exists(ready);
    const auto bench = net.command({"bench", "--seconds", "3", "--target-tps", "200", "--txs-per-block", "20"});
    checker.join();
    ASSERT_TRUE(started) << checked.err;
    ASSERT_EQ(bench.status, 0) << bench.err;
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;

    EXPECT_NE(bench.out.find(R"("tx_format":"v1","txs_per_block":20)"), std::string::npos) << bench.out;
    // One progress line a second on standard error, the report alone on standard output.
    EXPECT_NE(bench.err.find("bench: 1 s submitted "), std::string::npos) << bench.err;
    EXPECT_NE(bench.err.find(" finalised "), std::string::npos) << bench.err;

    const std::string& result = checked.out;
    ASSERT_NE(result.find(R"("ok":true)"), std::string::npos) << result;
    // Asked once the benchmark and the checker have both ended, so that the two heights compared
    // below belong to the finished run.
    const Json status = net.status();
    ASSERT_TRUE(status.is_list() && !status.as_list()->empty()) << status.canonical();
    const Json* h = status.as_list()->front().get("height");
    const i128 height = h && h->is_int() ? *h->as_int() : -1;
    EXPECT_EQ(int_at(result, "blocks_checked"), height) << result;
    // Every block carries at least a quorum of prevotes and of precommits, each checked.
    EXPECT_GE(int_at(result, "votes_checked"), 6 * height) << result;
    // A weaker bound than for the votes: one signed transaction for each block is enough.
    EXPECT_GE(int_at(result, "tx_signatures_checked"), height) << result;
    // Every transfer the benchmark confirmed is in the window (the funding block is not).
    EXPECT_GE(int_at(result, "window_transactions"), int_at(bench.out, "confirmed_transactions")) << result;
    // Submitted transactions need not all be confirmed, so this count is the upper bound of the
    // window and the confirmed count is the lower one.
    EXPECT_LE(int_at(result, "window_transactions"), int_at(bench.out, "submitted_transactions")) << result;
    EXPECT_GT(int_at(result, "window_blocks"), 0) << result;
}

// A validator that serves this chain (plain HTTP, loopback) to the checker.
struct FakeValidator {
    Json summary;
    // A copy of the chain's blocks that a test may alter before serve(); summary and status keep
    // the height and tip hash taken at construction.
    List blocks;
    Json status;
    // Declared last and so destroyed first: its handler reads the other members through `this`.
    // For the same reason the object must stay in place while it serves.
    std::unique_ptr<kelvarin_test::TestServer> server;

    // The chain needs at least one block, because the tip hash comes from the last one.
    explicit FakeValidator(const Json& chain) {
        blocks = *chain.get("blocks")->as_list();
        const std::string tip = *blocks.back().get("hash")->as_str();
        summary = Json::object();
        for (const char* key : {"genesis", "origin", "state", "total_supply"}) summary.set(key, *chain.get(key));
        summary.set("height", Json(i128(blocks.size())));
        summary.set("latest_hash", Json(tip));
        status = Json::object();
        status.set("height", Json(i128(blocks.size())));
        status.set("latest_hash", Json(tip));
        status.set("genesis_hash", *chain.get("genesis")->get("hash"));
    }
    void serve() {
        namespace http = kelvarin_node::http;
        auto handler = std::make_shared<const http::Handler>([this](const http::Request& r) {
            if (r.path == "/chain/summary") return http::Response::ok(summary.canonical());
            if (r.path == "/status") return http::Response::ok(status.canonical());
            size_t start = 0;
            size_t count = 0;
            // Both numbers must parse, and the start must lie within the list for the iterators
            // below to be valid. Anything else falls through to the 404.
            if (std::sscanf(r.path.c_str(), "/chain/blocks/%zu/%zu", &start, &count) == 2 && start < blocks.size()) {
                // The page is clipped at the tip: with 2 blocks, start 1 and count 8 the end is
                // min(2, 9) = 2, which gives one block.
                List page(blocks.begin() + long(start), blocks.begin() + long(std::min(blocks.size(), start + count)));
                Json out = Json::object();
                out.set("from", Json(i128(start)));
                out.set("blocks", Json(std::move(page)));
                return http::Response::ok(out.canonical());
            }
            return http::Response::error(404, "not found");
        });
        server = std::make_unique<kelvarin_test::TestServer>(handler, kelvarin_test::test_guard_settings());
    }
};

// Changes one digit and keeps the length and the hex form, so the value still decodes and only its
// content is wrong. The string must have at least 11 characters.
void flip_hex(Json& text_value) {
    std::string s = *text_value.as_str();
    s[10] = s[10] == '0' ? '1' : '0';
    text_value = Json(s);
}

// The hash covers the block without its own hash and certificate. Recomputing it after a change
// lets the checker get past the hash comparison to the check that a case is about. The members are
// erased from a copy, so the block keeps its certificate.
void rehash(Json& block) {
    Json header = block;
    header.as_object_mut()->erase("hash");
    header.as_object_mut()->erase("certificate");
    block.set("hash", Json(kelvarin_core::json::digest(header)));
}

TEST(RateChecker, refuses_blocks_whose_hash_votes_or_signatures_were_tampered_with) {
    t::DevnetOptions options;
    options.consensus = "bft-lab";
    t::Devnet net(options);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    for (int amount : {3, 4}) ASSERT_EQ(net.send(amount).status, 0);
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node0");
    ASSERT_TRUE(chain) << chain.error().message;
    // The two sends must have made two blocks; the sound case below relies on that number.
    ASSERT_EQ(chain->get("blocks")->as_list()->size(), 2u);

    struct Case {
        const char* name;
        void (*tamper)(Json& first_block);
        const char* error;  // "" when the chain is sound
    };
    // Each case breaks one thing and names the error it must cause. The changed amount keeps the
    // old hash on purpose, while the transaction signature case rehashes, as it would otherwise
    // stop at the hash mismatch too.
    const Case cases[] = {
        {"sound", [](Json&) {}, ""},
        {"amount changed", [](Json& b) {
             Json& tx = b.get_mut("transactions")->as_list_mut()->back();
             tx.set("amount", Json(i128(999)));
         }, "block 1: hash mismatch"},
        {"transaction signature", [](Json& b) {
             Json& tx = b.get_mut("transactions")->as_list_mut()->back();
             flip_hex(*tx.get_mut("auth")->get_mut("signature"));
             rehash(b);
         }, "signature invalid"},
        {"prevote signature", [](Json& b) {
             // Votes sit in the certificate, which the block hash leaves out, so no rehash is
             // needed here.
             flip_hex(*b.get_mut("certificate")->get_mut("prevotes")->as_list_mut()->front().get_mut("signature"));
         }, "block 1 prevotes: vote signature invalid"},
        {"precommits short of a quorum", [](Json& b) {
             // The two precommits left are unaltered, so the refusal is about their number and not
             // their signatures.
             b.get_mut("certificate")->get_mut("precommits")->as_list_mut()->resize(2);
         }, "block 1 precommits: no quorum"},
    };
    for (const Case& c : cases) {
        // A new copy of the chain for each case, so that changes do not add up from one case to
        // the next.
        FakeValidator fake(*chain);
        c.tamper(fake.blocks.front());
        fake.serve();
        kelvarin_node::testing::ScratchDir home;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the checker starts. It names one validator at the fake server's port.
        std::ofstream(home.path() / "network.json")
            << R"({"base_port":)" << fake.server->port() << R"(,"transport":"loopback-http","validator_count":1})";
        const auto run = t::run({"node", CHECKER, "--home", home.path().string(), "--from", "0", "--idle", "1",
                                 "--sample-every", "1"});
        const std::string& result = run.out;
        if (*c.error == '\0') {
            EXPECT_EQ(run.status, 0) << c.name << ": " << run.out << run.err;
            EXPECT_EQ(int_at(result, "blocks_checked"), 2) << run.out;
            EXPECT_EQ(int_at(result, "tx_signatures_checked"), 2) << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 1) << c.name << ": " << run.out << run.err;
        // The expected text need only be part of the reported error, which may say more.
        EXPECT_NE(text_at(result, "error").find(c.error), std::string::npos) << c.name << ": " << run.out << run.err;
    }
}

}  // namespace
