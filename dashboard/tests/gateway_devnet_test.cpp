// The devnet gateway end to end: a four-validator BFT devnet over mutual TLS served as real
// processes, the dashboard program relaying a signed transfer and a faucet claim into blocks.
#include <gtest/gtest.h>

#include <thread>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/wallet.hpp"
#include "support/devnet.hpp"
#include "support/loopback.hpp"
#include "support/served_program.hpp"

using kelvarin_core::json::GenericJson;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
namespace t = kelvarin_node::testing;

namespace {

std::string dashboard_program() { return std::string(KELVARIN_BINARY_DIR) + "/dashboard/kelvarin-dashboard"; }

// The dashboard program as a child process, killed when the object ends.
class DashboardProcess {
public:
    DashboardProcess(const std::filesystem::path& home, uint16_t port, std::vector<std::string> extra)
        : port_(port), program_(args(home, port, std::move(extra)), home / "dashboard.log") {}
    bool wait_ready() const {
        for (int i = 0; i < 200; ++i) {
            if (dash_test::http_get(port_, "/api/services").status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string log() const { return program_.log(); }

private:
    static std::vector<std::string> args(const std::filesystem::path& home, uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> a{dashboard_program(), "--home", home.string(), "--port", std::to_string(port),
                                   "--ui-dir", (home / "ui").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    uint16_t port_;
    dash_test::ServedProgram program_;
};

GenericJson parsed(const dash_test::HttpAnswer& r) {
    auto v = GenericJson::parse(r.body);
    return v ? *v : GenericJson();
}

}  // namespace

TEST(GatewayDevnet, relays_a_signed_transfer_and_a_faucet_claim_through_bft) {
    t::DevnetOptions o;
    o.consensus = "bft-lab";
    o.secure = true;
    o.init_args = {"--native-symbol", "ZUQ", "--genesis-supply", "500000000"};
    t::Devnet net(o);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();

    const uint16_t port = t::single_node_port();
    DashboardProcess dash(net.home(), port, {"--enable-devnet-services", "--enable-faucet"});
    ASSERT_TRUE(dash.wait_ready()) << dash.log();
    EXPECT_NE(dash_test::http_get(port, "/api/services").body.find(R"("web_signed_transactions":true,"faucet_claims":true)"),
              std::string::npos);

    // A transfer signed by the operator wallet, in the chain's own transaction format.
    auto wallet = kelvarin_node::wallet::load_wallet(net.home() / "wallets/faucet.json");
    ASSERT_TRUE(wallet.has_value()) << wallet.error();
    auto chain = kelvarin_core::store::load_chain_dir(net.home() / "node0");
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    const Json* fmt = chain->get("genesis")->get("tx_format");
    const bool v2 = fmt && fmt->as_str() && *fmt->as_str() == "slim-v2";
    const std::string recipient = t::TEST_RECIPIENT;
    auto tx = v2 ? kelvarin_core::core::create_signed_tx_v2(*wallet, recipient, 25, 1, "transfer", Json::object(),
                                                            std::nullopt, nullptr, true)
                 : kelvarin_core::core::create_signed_tx(*wallet, recipient, 25, 1, "transfer", Json::object());
    ASSERT_TRUE(tx.has_value()) << tx.error().message;

    // Refused before the lock and before any network access.
    auto bad = dash_test::http_post(port, "/api/transactions/submit", R"({"tx":{"kind":"set_policy"}})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error": "web relay accepts only allowlisted native ZUQ operations"})");
    bad = dash_test::http_post(port, "/api/transactions/submit", R"({"tx":{},"more":1})");
    EXPECT_EQ(bad.status, 404);

    auto r = dash_test::http_post(port, "/api/transactions/submit", "{\"tx\":" + tx->canonical() + "}");
    ASSERT_EQ(r.status, 200) << r.body << "\n" << dash.log();
    GenericJson answer = parsed(r);
    EXPECT_EQ(*answer.get("height")->as_u64(), 1u);
    EXPECT_EQ(answer.get("block_hash")->as_string()->size(), 64u);
    EXPECT_EQ(*answer.get("tx_hash")->as_string(), kelvarin_core::json::digest(*tx));
    EXPECT_EQ(r.body.substr(0, 10), R"({"height":)");
    EXPECT_NE(r.body.find(R"(,"quorum_committed":true})"), std::string::npos);

    // The same transaction again: the nonce is spent, nothing reaches the validators.
    r = dash_test::http_post(port, "/api/transactions/submit", "{\"tx\":" + tx->canonical() + "}");
    EXPECT_EQ(r.status, 400) << r.body;

    // A faucet claim, forwarded by a local front end for its visitor.
    const std::string claimant = "kelv1" + std::string(40, 'b');
    const std::string body = R"({"address":")" + claimant + "\"}";
    std::vector<std::pair<std::string, std::string>> fwd = {
        {"Host", "127.0.0.1:" + std::to_string(port)},
        {"Origin", "http://127.0.0.1:" + std::to_string(port)},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(body.size())},
        {"x-zuq-public-client-ip", "203.0.113.9"}};
    // Without its wallet the faucet refuses without naming server files, and holds nothing back:
    // once the wallet is there again, the same address claims.
    const auto wallet_file = net.home() / "wallets/faucet.json";
    std::filesystem::rename(wallet_file, net.home() / "faucet.json.away");
    r = dash_test::http_post(port, "/api/faucet/claim", body, fwd);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error": "faucet wallet unavailable; try again later"})");
    std::filesystem::rename(net.home() / "faucet.json.away", wallet_file);
    r = dash_test::http_post(port, "/api/faucet/claim", body, fwd);
    ASSERT_EQ(r.status, 200) << r.body << "\n" << dash.log();
    answer = parsed(r);
    EXPECT_EQ(*answer.get("height")->as_u64(), 2u);

    // The claimed address is spent for the day; a malformed forwarded client is refused.
    r = dash_test::http_post(port, "/api/faucet/claim", body, fwd);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error": "address already claimed in the last 24 hours or pending manual review"})");
    fwd.back().second = "not-an-ip";
    r = dash_test::http_post(port, "/api/faucet/claim", body, fwd);
    EXPECT_EQ(r.body, R"({"error": "bad forwarded client"})");
    r = dash_test::http_post(port, "/api/faucet/claim", R"({"address":")" + *wallet->get("address")->as_str() + "\"}");
    EXPECT_EQ(r.body, R"({"error": "cannot faucet to operator address"})");

    // Address checks come before the lock; an EVM address in any case is accepted and shares the
    // ledger entry of the native address with the same digits.
    struct Bad {
        std::string body, answer;
    } bads[] = {
        {R"({"address":"kelv1)" + std::string(40, 'B') + "\"}", R"({"error": "invalid ZUQ recipient"})"},
        {R"({"address":7})", R"({"error": "invalid ZUQ recipient"})"},
        {R"({"evm_address":"0x)" + std::string(40, '0') + "\"}", R"({"error": "invalid EVM recipient"})"},
        {R"({"evm_address":"0X)" + std::string(40, 'B') + "\"}",
         R"({"error": "address already claimed in the last 24 hours or pending manual review"})"},
        {R"({"address":"x","evm_address":"y"})", R"({"error": "unknown service request"})"},
    };
    for (const auto& b : bads) EXPECT_EQ(dash_test::http_post(port, "/api/faucet/claim", b.body).body, b.answer) << b.body;
    r = dash_test::http_post(port, "/api/faucet/claim", R"({"evm_address":"0X)" + std::string(40, 'C') + "\"}");
    ASSERT_EQ(r.status, 200) << r.body << "\n" << dash.log();
    EXPECT_EQ(*parsed(r).get("height")->as_u64(), 3u);

    // Every validator holds the three blocks, and the claimants got the faucet amount.
    for (const auto& [height, hash] : net.heads()) EXPECT_EQ(height, 3) << hash;
    auto after = kelvarin_core::store::load_chain_dir(net.home() / "node3");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after->get("state")->get("balances")->get(claimant), Json(i128(10)));
    EXPECT_EQ(*after->get("state")->get("balances")->get(recipient), Json(i128(25)));
    EXPECT_EQ(*after->get("state")->get("evm_balances")->get("0x" + std::string(40, 'c')), Json(i128(10)));
    EXPECT_NE(dash.log().find("\nZAVELO NETWORK Explorer: http://127.0.0.1:" + std::to_string(port) +
                              "\nRead-only / localhost only / research devnet, not mainnet\n"),
              std::string::npos)
        << dash.log();
}

TEST(GatewayDevnet, start_up_refusals) {
    t::ScratchDir dir;
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {{"--enable-faucet"}, "faucet requires explicitly enabled devnet transaction relay\n"},
        {{"--enable-devnet-services"}, "gateway init failed: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{dashboard_program(), "--home", dir.path().string(), "--port", "1"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        auto r = t::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    }
    t::write_file(dir.path() / "network.json", R"({"consensus":"single-round","transport":"mtls","native_symbol":"ZUQ"})");
    auto r = t::run({dashboard_program(), "--home", dir.path().string(), "--enable-devnet-services"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gateway init failed: devnet gateway requires ZUQ mTLS BFT-lab\n");
}
