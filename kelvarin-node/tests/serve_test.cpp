// A node served from an init home, driven over real loopback HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/http/server.hpp"
#include "kelvarin_node/sjson.hpp"
#include "support/flood.hpp"
#include "support/test_support.hpp"

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
namespace t = kelvarin_node::testing;

namespace {

// Below the kernel's ephemeral range (from 32768), which other tests' client connections fill,
// and below the devnet tests' band (from 22000).
uint16_t test_port() { return t::single_node_port(); }

// A served node process, killed when the object ends.
class Served {
public:
    // Returns in the parent right after the fork, when the node may not be listening yet; tests
    // call wait_for_status before they rely on it.
    Served(const std::filesystem::path& home, uint16_t port) {
        pid_ = fork();
        if (pid_ == 0) {
            std::string p = std::to_string(port);
            // The argument list is variadic, so the closing null needs its cast to be passed as a
            // pointer.
            execl(t::node_program().c_str(), "kelvarin-node", "serve", "--home", home.c_str(), "--node", "0",
                  "--port", p.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
            // that the child copied from the test process.
            _exit(127);
        }
    }
    ~Served() {
        // SIGKILL cannot be caught or ignored, so the wait that follows ends. The wait reaps the
        // child, and by then its listening socket is closed.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

kelvarin_core::Result<Json> get(kelvarin_node::http::Client& c, uint16_t port, std::string_view path) {
    return c.request("127.0.0.1", port, path, std::nullopt);
}

// The node's /status once it answers (bounded wait), or the last failure.
kelvarin_core::Result<Json> wait_for_status(kelvarin_node::http::Client& client, uint16_t port) {
    // Starts as an error so that the loop below is entered, and so that there is a failure to
    // return.
    kelvarin_core::Result<Json> status = kelvarin_core::err("not started");
    // Stops at the first answer. With none, the sleeps alone take 100 × 100 ms = 10 s, and the
    // error of the last try is returned.
    for (int i = 0; i < 100 && !status; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = get(client, port, "/status");
    }
    return status;
}

}  // namespace

TEST(Serve, node_answers_status_submit_pending_and_refusals_over_http) {
    t::ScratchDir dir;
    const auto home = dir / "home";
    auto init = t::run({t::node_program(), "init", "--home", home.string()});
    ASSERT_EQ(init.status, 0) << init.err;
    const uint16_t port = test_port();
    // Declared after the scratch directory and so destroyed before it: the node is dead before its
    // home goes away.
    Served served(home, port);

    kelvarin_node::http::Client client;
    kelvarin_core::Result<Json> status = wait_for_status(client, port);
    ASSERT_TRUE(status) << status.error().message;
    auto network = *kelvarin_node::sjson::load_file(home / "network.json");
    // A new chain has no blocks, so its height is 0 and its latest hash is the genesis hash
    // itself.
    EXPECT_EQ(*status->get("height"), Json(0));
    EXPECT_EQ(*status->get("genesis_hash"), *network.get("genesis_hash"));
    EXPECT_EQ(*status->get("latest_hash"), *network.get("genesis_hash"));

    // A signed transfer from the funding wallet is pooled once; a repeat is a duplicate.
    auto faucet = *kelvarin_node::sjson::load_file(home / "wallets" / "faucet.json");
    // Amount 5 with nonce 1, the first nonce of a wallet that has sent nothing yet.
    auto tx = kelvarin_core::core::create_signed_tx(faucet, "kelv1" + std::string(40, 'a'), 5, 1, "transfer",
                                                    Json::object());
    ASSERT_TRUE(tx) << tx.error().message;
    auto submitted = client.request("127.0.0.1", port, "/submit", tx->canonical());
    ASSERT_TRUE(submitted) << submitted.error().message;
    EXPECT_EQ(submitted->canonical(), R"({"accepted":true,"pending":1})");
    // The same signed bytes again. The answer is still a success, and the pool count stays at 1.
    auto again = client.request("127.0.0.1", port, "/submit", tx->canonical());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->canonical(), R"({"accepted":true,"duplicate":true,"pending":1})");
    auto pending = get(client, port, "/pending");
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->get("pending")->as_list()->size(), 1u);
    EXPECT_EQ(pending->get("pending")->as_list()->front(), *tx);

    // An entry without a body is sent through get(). The first asks for a page from block 1 while
    // the height is 0; the second asks for 9 blocks, one more than the page of 8 that is answered
    // further down.
    struct Refusal {
        std::string path;
        std::optional<std::string> body;
        std::string text;
    } refusals[] = {
        {"/chain/blocks/1/1", std::nullopt, "start beyond chain height"},
        {"/chain/blocks/0/9", std::nullopt, "not found"},
        {"/nowhere", std::nullopt, "not found"},
        {"/submit", std::string("[1]"), "expected a JSON object"},
        {"/submit", std::string(R"({"a":1.5})"), "floating-point and non-finite JSON numbers are forbidden"},
        {"/vote", std::string(R"({"genesis_hash":"x"})"), "missing authorized proposal signature"},
    };
    for (const auto& r : refusals) {
        auto answer = r.body ? client.request("127.0.0.1", port, r.path, *r.body) : get(client, port, r.path);
        // A refusal arrives as a failed Result, with the node's text somewhere in the message.
        ASSERT_FALSE(answer) << r.path;
        EXPECT_NE(answer.error().message.find(r.text), std::string::npos) << r.path << ": " << answer.error().message;
    }
    auto page = get(client, port, "/chain/blocks/0/8");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->canonical(), R"({"blocks":[],"from":0})");
}

// 99 clients submitting at the same moment, each on its own connection: every one gets an HTTP
// answer (accepted, or refused with a JSON error), none a silently closed connection.
TEST(Serve, a_burst_of_concurrent_submissions_is_answered_in_full) {
    t::ScratchDir dir;
    const auto home = dir / "home";
    auto init = t::run({t::node_program(), "init", "--home", home.string()});
    ASSERT_EQ(init.status, 0) << init.err;
    const uint16_t port = test_port();
    Served served(home, port);
    kelvarin_node::http::Client client;
    kelvarin_core::Result<Json> status = wait_for_status(client, port);
    ASSERT_TRUE(status) << status.error().message;

    const size_t clients = 99;
    auto faucet = *kelvarin_node::sjson::load_file(home / "wallets" / "faucet.json");
    std::vector<std::string> requests;
    // Everything is signed before a thread starts, so that the signing does not spread the burst
    // out. The nonces run from 1 to 99, one for each client.
    for (size_t i = 0; i < clients; ++i) {
        auto tx = kelvarin_core::core::create_signed_tx(faucet, "kelv1" + std::string(40, 'a'), 1, i128(i + 1),
                                                        "transfer", Json::object());
        ASSERT_TRUE(tx) << tx.error().message;
        const std::string body = tx->canonical();
        // The request is written by hand for the raw connection, so Content-Length must be the
        // exact byte count of the body.
        requests.push_back("POST /submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Sized up front and never resized: each thread writes only its own slot, so no lock is
    // needed, and the slots are read after the joins.
    std::vector<std::optional<t::Timed>> answers(clients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            answers[i] = t::timed_request(port, requests[i], "127.0.0.1", std::chrono::milliseconds(30'000));
        });
    for (auto& th : threads) th.join();
    size_t accepted = 0, refused = 0;
    for (size_t i = 0; i < clients; ++i) {
        ASSERT_TRUE(answers[i].has_value()) << "client " << i << " got no answer";
        const std::string& a = answers[i]->answer;
        EXPECT_TRUE(a.starts_with("HTTP/1.1 ")) << a;
        // The order of arrival is open, so a nonce may come before its predecessor and be refused.
        // The split between accepted and refused is therefore printed and not asserted.
        if (a.find(R"("accepted":true)") != std::string::npos) ++accepted;
        else if (a.find(R"({"error":)") != std::string::npos) ++refused;  // e.g. a nonce out of turn
        else ADD_FAILURE() << a;
    }
    // The 0 is fixed text: the ASSERT above leaves the test earlier if a client got no answer.
    std::printf("99 concurrent /submit: %zu accepted, %zu refused with a JSON error, 0 closed\n", accepted, refused);
}

TEST(Serve, refuses_a_key_file_readable_by_others_and_a_public_bind_without_mtls) {
    t::ScratchDir dir;
    const auto home = dir / "home";
    ASSERT_EQ(t::run({t::node_program(), "init", "--home", home.string()}).status, 0);
    // Runs before the key file's mode is changed, so the bind address is the only thing wrong with
    // this start. These starts must end by themselves, hence t::run and not Served.
    auto public_bind = t::run({t::node_program(), "serve", "--home", home.string(), "--node", "1", "--bind", "0.0.0.0"});
    EXPECT_EQ(public_bind.status, 1);
    EXPECT_EQ(public_bind.err, "error: non-loopback bind requires mTLS transport\n");
    // 0640 is 0600 plus read permission for the group, the smallest step that lets someone other
    // than the owner read the key.
    chmod((home / "node1" / "validator.json").c_str(), 0640);
    auto loose = t::run({t::node_program(), "serve", "--home", home.string(), "--node", "1"});
    EXPECT_EQ(loose.status, 1);
    EXPECT_EQ(loose.err, "error: validator key file must be 0600\n");
    // Without --node the missing option is what gets reported, even though node1's key file still
    // has the loose mode.
    auto no_node = t::run({t::node_program(), "serve", "--home", home.string()});
    EXPECT_EQ(no_node.err, "error: --node is required\n");
}

TEST(Serve, port_taken_by_another_listener_reports_the_bind_failure) {
    t::ScratchDir dir;
    const auto home = dir / "home";
    ASSERT_EQ(t::run({t::node_program(), "init", "--home", home.string()}).status, 0);
    const uint16_t port = test_port();
    // The listener has to live until the node has tried the port, so it stays in a local variable
    // for the whole test.
    auto taken = kelvarin_node::http::TcpListener::bind("127.0.0.1", port);
    ASSERT_TRUE(taken) << taken.error().message;
    auto r = t::run({t::node_program(), "serve", "--home", home.string(), "--node", "0", "--port", std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    // The number of EADDRINUSE differs between systems, so the expected text is built from the
    // constant.
    EXPECT_EQ(r.err, "error: cannot bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error " +
                         std::to_string(EADDRINUSE) + ")\n");
}
