#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvarin_node/http/client.hpp"
#include "kelvarin_node/http/server.hpp"
#include "kelvarin_node/tls/devnet_certs.hpp"
#include "kelvarin_node/tls/tls_config.hpp"
#include "support/flood.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace http = kelvarin_node::http;
namespace tls = kelvarin_node::tls;
using kelvarin_test::run_command;
using kelvarin_test::TestServer;
using kelvarin_test::TlsHome;

// One TLS home and one mutual-TLS echo server for the whole suite: certificate generation is
// the slow part.
class MutualTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TlsHome();
        ASSERT_TRUE(home_->ok()) << "openssl could not build the test certificates";
        auto cfg = tls::server_config(home_->path(), "node0");
        ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
        auto settings = kelvarin_test::test_guard_settings();
        guard_ = new std::shared_ptr<kelvarin_node::guard::RequestGuard>(
            std::make_shared<kelvarin_node::guard::RequestGuard>(settings));
        server_ = new TestServer(kelvarin_test::echo_handler(*guard_), settings, *cfg);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete guard_;
        delete home_;
    }
    static std::string port() { return std::to_string(server_->port()); }
    static std::string tls_file(const std::string& name) { return (home_->path() / "tls" / name).string(); }

    static TlsHome* home_;
    static std::shared_ptr<kelvarin_node::guard::RequestGuard>* guard_;
    static TestServer* server_;
};
TlsHome* MutualTls::home_ = nullptr;
std::shared_ptr<kelvarin_node::guard::RequestGuard>* MutualTls::guard_ = nullptr;
TestServer* MutualTls::server_ = nullptr;

TEST_F(MutualTls, OurClientRoundTripsByIpAndByLocalhostOnAKeptConnection) {
    auto cfg = tls::client_config(home_->path());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    http::Client client(*cfg);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        for (int i = 0; i < 3; ++i) {
            auto r = client.request(host, server_->port(), "/echo", std::string_view(R"({"n":1})"));
            ASSERT_TRUE(r.has_value()) << host << ": " << r.error().message;
            EXPECT_EQ(*r->get("body")->as_str(), R"({"n":1})");
        }
    }
    EXPECT_EQ(client.pooled_peers(), 2u);
}

TEST_F(MutualTls, CurlWithTheAuthorityAndClientCertificateIsServed) {
    auto r = run_command("curl -sS --max-time 10 --cacert " + tls_file("ca.pem") + " --cert " + tls_file("cli.pem") +
                         " --key " + tls_file("cli.key") + " https://127.0.0.1:" + port() + "/ping");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"({"pong":true})");
    // A node certificate serves as a client certificate as well.
    auto as_node = run_command("curl -sS --max-time 10 --cacert " + tls_file("ca.pem") + " --cert " +
                               tls_file("node0.pem") + " --key " + tls_file("node0.key") + " https://localhost:" +
                               port() + "/ping");
    EXPECT_EQ(as_node.out, R"({"pong":true})");
}

TEST_F(MutualTls, ClientsWithoutAnAcceptableCertificateOrTls13AreRefused) {
    std::string base = "curl -sS --max-time 10 --cacert " + tls_file("ca.pem") + " ";
    std::string other = (home_->other()).string();
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"no client certificate", base + "https://127.0.0.1:" + port() + "/ping"},
        {"client certificate of another authority",
         base + "--cert " + other + "/cli.pem --key " + other + "/cli.key https://127.0.0.1:" + port() + "/ping"},
        {"TLS 1.2 only", "openssl s_client -connect 127.0.0.1:" + port() + " -tls1_2 -CAfile " + tls_file("ca.pem") +
                             " -cert " + tls_file("cli.pem") + " -key " + tls_file("cli.key") + " </dev/null"},
        {"plain HTTP on the TLS port", "curl -sS --max-time 10 http://127.0.0.1:" + port() + "/ping"},
    };
    for (const auto& c : cases) {
        auto r = run_command(c.command);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_EQ(r.out.find("pong"), std::string::npos) << c.name;
    }
    ASSERT_TRUE(server_->wait_active_at_most(0));
    // The refusals cost the server nothing lasting.
    auto ok = run_command(base + "--cert " + tls_file("cli.pem") + " --key " + tls_file("cli.key") +
                          " https://127.0.0.1:" + port() + "/ping");
    EXPECT_EQ(ok.out, R"({"pong":true})");
}

// Clients without a certificate that trickle a ClientHello hold no request slot: a certified client
// from another address is answered within a second, and the trickling costs a bounded number of
// threads (the per-address cap's worth, each for one short handshake deadline).
TEST_F(MutualTls, TrickledHandshakesNeitherHoldSlotsNorStopCertifiedClients) {
    const size_t clients = std::getenv("KELVARIN_SOAK") ? 200 : 60;
    const size_t threads_before = kelvarin_node::testing::thread_count();
    // A TLS handshake record header announcing a long ClientHello, then its bytes one at a time.
    const std::string hello_start = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    kelvarin_node::testing::Flood flood({.port = server_->port(), .slow = clients,
                                         .interval = std::chrono::milliseconds(1000), .trickle = hello_start});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string certified = "curl -sS --max-time 10 --interface 127.0.0.2 -w ' %{time_total}' --cacert " +
                                  tls_file("ca.pem") + " --cert " + tls_file("cli.pem") + " --key " +
                                  tls_file("cli.key") + " https://127.0.0.1:" + port() + "/ping";
    size_t peak_threads = 0;
    for (int round = 0; round < 4; ++round) {
        peak_threads = std::max(peak_threads, kelvarin_node::testing::thread_count());
        auto r = run_command(certified);
        ASSERT_EQ(r.out.rfind(R"({"pong":true} )", 0), 0u) << r.out;
        const double seconds = std::stod(r.out.substr(r.out.find(' ') + 1));
        EXPECT_LT(seconds, 1.0) << "round " << round;
        std::printf("certified /ping during %zu trickled handshakes: %.4f s\n", clients, seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    EXPECT_EQ(server_->active(), 0u);  // none of the trickling connections ever held a slot
    const size_t cap = size_t(kelvarin_test::test_guard_settings().max_conn_per_ip);
    EXPECT_LE(peak_threads, threads_before + cap + 4);  // + the flood's own thread and the server's
    std::printf("threads: %zu before, %zu at peak (per-address cap %zu)\n", threads_before, peak_threads, cap);
}

TEST_F(MutualTls, OurClientRefusesAServerOfAnotherAuthorityOrAPlainPeer) {
    // A client home whose authority is the other one: the server's certificate does not chain.
    TlsHome stranger;
    ASSERT_TRUE(stranger.ok());
    std::filesystem::copy_file(stranger.other() / "ca.pem", stranger.path() / "tls" / "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(stranger.other() / "cli.pem", stranger.path() / "tls" / "cli.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(stranger.other() / "cli.key", stranger.path() / "tls" / "cli.key",
                               std::filesystem::copy_options::overwrite_existing);
    auto cfg = tls::client_config(stranger.path());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    http::Client client(*cfg);
    auto r = client.request("127.0.0.1", server_->port(), "/ping", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("peer " + port() + " unavailable: io: ")) << r.error().message;

    auto plain_guard = std::make_shared<kelvarin_node::guard::RequestGuard>(kelvarin_test::test_guard_settings());
    TestServer plain(kelvarin_test::echo_handler(plain_guard), kelvarin_test::test_guard_settings());
    auto own = tls::client_config(home_->path());
    http::Client tls_client(*own);
    EXPECT_FALSE(tls_client.request("127.0.0.1", plain.port(), "/ping", std::nullopt).has_value());
}

TEST(TlsFiles, DevnetHomeCertificatesServeMutualTlsBetweenNodesAndCoordinator) {
    TlsHome scratch;  // only for its temporary directory
    auto home = scratch.path() / "devnet";
    auto made = tls::generate_transport(home, 3, {"127.0.0.1", "192.0.2.7", "127.0.0.1"});
    ASSERT_TRUE(made.has_value()) << made.error();
    auto server_cfg = tls::server_config(home, "node1");
    ASSERT_TRUE(server_cfg.has_value()) << server_cfg.error().message;
    auto settings = kelvarin_test::test_guard_settings();
    auto guard = std::make_shared<kelvarin_node::guard::RequestGuard>(settings);
    TestServer node1(kelvarin_test::echo_handler(guard), settings, *server_cfg);
    auto client_cfg = tls::client_config(home);
    ASSERT_TRUE(client_cfg.has_value()) << client_cfg.error().message;
    http::Client coordinator(*client_cfg);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto r = coordinator.request(host, node1.port(), "/ping", std::nullopt);
        ASSERT_TRUE(r.has_value()) << host << ": " << r.error().message;
    }
}

TEST(TlsFiles, LoaderErrorsNameTheFile) {
    TlsHome home;
    ASSERT_TRUE(home.ok());
    auto dir = home.path() / "tls";
    std::filesystem::copy_file(dir / "node0.pem", dir / "certonly.key");
    std::ofstream(dir / "junk.pem") << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    std::ofstream(dir / "empty.pem") << "nothing here\n";

    auto no_key = tls::load_key(dir / "certonly.key");
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error().message, "no private key in " + (dir / "certonly.key").string());
    auto no_certs = tls::load_certs(dir / "empty.pem");
    ASSERT_FALSE(no_certs.has_value());
    EXPECT_EQ(no_certs.error().message, "no certificates in " + (dir / "empty.pem").string());
    auto junk = tls::load_certs(dir / "junk.pem");
    ASSERT_FALSE(junk.has_value());
    EXPECT_TRUE(junk.error().message.starts_with("cannot parse " + (dir / "junk.pem").string() + ": "));
    auto missing = tls::server_config(home.path(), "node7");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.starts_with("cannot read " + (dir / "node7.pem").string() + ": "))
        << missing.error().message;
    std::filesystem::remove(dir / "ca.pem");
    auto no_ca = tls::client_config(home.path());
    ASSERT_FALSE(no_ca.has_value());
    EXPECT_TRUE(no_ca.error().message.starts_with("cannot read " + (dir / "ca.pem").string() + ": "));
}

TEST(TlsFiles, KeysLoadInPkcs8AndSec1Forms) {
    TlsHome home;
    ASSERT_TRUE(home.ok());
    auto dir = home.path() / "tls";
    ASSERT_TRUE(tls::load_key(dir / "cli.key").has_value());  // PKCS#8
    ASSERT_EQ(run_command("openssl ec -in " + (dir / "cli.key").string() + " -out " + (dir / "sec1.key").string()).status, 0);
    std::ifstream in(dir / "sec1.key");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "-----BEGIN EC PRIVATE KEY-----");
    EXPECT_TRUE(tls::load_key(dir / "sec1.key").has_value());
    auto certs = tls::load_certs(dir / "cli.pem");
    ASSERT_TRUE(certs.has_value());
    EXPECT_EQ(certs->size(), 1u);
}

}  // namespace
