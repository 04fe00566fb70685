// The dashboard, wallet and explorer pages in headless Chromium against a served four-validator
// BFT devnet: the head shown within 5 s and followed without a reload, the inclusion proof
// re-checked in the page, a transfer signed with ML-DSA-65 in the wallet page and kept by the
// chain, no console error or policy violation, and the same pages through the public gateway.
// Screenshots of every page go to <build>/ui-screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/store.hpp"
#include "support/devnet.hpp"
#include "support/loopback.hpp"
#include "support/served_program.hpp"

using kelvarin_core::json::GenericJson;
using kelvarin_core::json::Json;
namespace t = kelvarin_node::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBin = KELVARIN_BINARY_DIR;
const std::string kChromium = "/usr/bin/chromium";

bool answers(uint16_t port, const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        if (dash_test::http_get(port, path).status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string text_of(const GenericJson* v) { return v && v->as_string() ? *v->as_string() : std::string(); }

// The report's step of that name, or null.
const GenericJson* step(const GenericJson& report, std::string_view name) {
    const GenericJson* steps = report.get("steps");
    if (!steps || !steps->as_array()) return nullptr;
    for (const auto& s : *steps->as_array())
        if (text_of(s.get("name")) == name) return &s;
    return nullptr;
}

}  // namespace

TEST(UiBrowser, pages_follow_the_chain_and_the_wallet_signs_a_transfer_the_chain_keeps) {
    ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is a test peer: run scripts/install-deps.sh";
    ASSERT_TRUE(fs::exists(fs::path(KELVARIN_SOURCE_DIR) / "node_modules/playwright-core"))
        << "playwright-core is a test peer: run `npm ci` at the source root";
    ASSERT_TRUE(fs::exists(kBin + "/share/kelvarin/ui/zuq_wallet_v13.js"))
        << "the wallet bundle was not built: run `npm ci`, then build the kelvarin_ui target";

    t::DevnetOptions o;
    o.consensus = "bft-lab";
    o.secure = true;
    o.init_args = {"--native-symbol", "ZUQ", "--genesis-supply", "500000000"};
    t::Devnet net(o);
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    auto sent = net.send(5);
    ASSERT_EQ(sent.status, 0) << sent.err;

    // Neither program is told where its pages are: both fall back to the pages the build staged.
    const uint16_t base = t::reserved_port_block(10000, 500, 4);
    const uint16_t dash_port = base, expl_port = base + 1, gw_dash = base + 2, gw_expl = base + 3;
    const fs::path home = net.home();
    dash_test::ServedProgram dashboard({kBin + "/dashboard/kelvarin-dashboard", "--home", home.string(), "--port",
                                        std::to_string(dash_port), "--enable-devnet-services", "--enable-faucet"},
                                       home / "dashboard.log");
    dash_test::ServedProgram explorer({kBin + "/explorer/kelvarin-explorer", "--home", home.string(), "--port",
                                       std::to_string(expl_port), "--index", (home / "explorer-index.sqlite3").string(),
                                       "--refresh-interval", "0.2"},
                                      home / "explorer.log");
    fs::create_directories(home / "downloads");
    dash_test::ServedProgram gateway(
        {kBin + "/public-gateway/zavelo-public-proxy"}, home / "gateway.log",
        {{"ZUQ_PROXY_DASH_LISTEN", "127.0.0.1:" + std::to_string(gw_dash)},
         {"ZUQ_PROXY_EXPL_LISTEN", "127.0.0.1:" + std::to_string(gw_expl)},
         {"ZUQ_PROXY_DASH_TARGET", "127.0.0.1:" + std::to_string(dash_port)},
         {"ZUQ_PROXY_EXPL_TARGET", "127.0.0.1:" + std::to_string(expl_port)},
         {"ZUQ_PROXY_FAUCET_DB", (home / "faucet_public.sqlite3").string()},
         {"ZUQ_PROXY_DOWNLOAD_DIR", (home / "downloads").string()}});
    ASSERT_TRUE(answers(dash_port, "/")) << dashboard.log();
    ASSERT_TRUE(answers(expl_port, "/")) << explorer.log();
    ASSERT_TRUE(answers(gw_dash, "/")) << gateway.log();
    ASSERT_TRUE(answers(gw_expl, "/")) << gateway.log();

    const fs::path shots = kBin + "/ui-screenshots";
    fs::create_directories(shots);
    for (const auto& f : fs::directory_iterator(shots)) fs::remove(f.path());
    const std::string recipient = t::TEST_RECIPIENT;
    const auto url = [](uint16_t port) { return "\"http://127.0.0.1:" + std::to_string(port) + "\""; };
    const std::string request = "{\"dashboard\":" + url(dash_port) + ",\"explorer\":" + url(expl_port) +
                                ",\"gateway_dashboard\":" + url(gw_dash) + ",\"gateway_explorer\":" + url(gw_expl) +
                                ",\"node_program\":\"" + t::node_program() + "\",\"home\":\"" + home.string() +
                                "\",\"recipient\":\"" + recipient + "\",\"shots\":\"" + shots.string() +
                                "\",\"chromium\":\"" + kChromium + "\"}";
    const auto driven = t::run({"node", std::string(KELVARIN_SOURCE_DIR) + "/dashboard/tests/peers/ui_browser.mjs"}, {},
                               request);
    ASSERT_EQ(driven.status, 0) << driven.err;
    auto parsed = GenericJson::parse(driven.out);
    ASSERT_TRUE(parsed) << driven.out << driven.err;
    const GenericJson& report = *parsed;
    const std::string context = driven.out + "\n--- dashboard log\n" + dashboard.log();
    ASSERT_EQ(report.get("failure"), nullptr) << context;
    EXPECT_EQ(report.get("problems")->as_array()->size(), 0u) << context;

    // The head within 5 s (the driver's waits are 5 s long), then the next block without a reload.
    for (const char* name : {"dashboard_head", "explorer_head"}) {
        const GenericJson* s = step(report, name);
        ASSERT_NE(s, nullptr) << name << context;
        EXPECT_LE(*s->get("ms")->as_u64(), 5000u) << name;
    }
    const GenericJson* after = step(report, "after_send");
    ASSERT_NE(after, nullptr) << context;
    // The timings, for a person reading the test log.
    std::cout << "head shown after (ms): dashboard " << step(report, "dashboard_head")->get("ms")->dump() << ", explorer "
              << step(report, "explorer_head")->get("ms")->dump() << "; next block shown after (ms): dashboard "
              << after->get("dashboard_ms")->dump() << ", explorer " << after->get("explorer_ms")->dump() << "\n";
    EXPECT_EQ(*after->get("height")->as_u64(), 2u);
    EXPECT_EQ(after->get("dashboard_reloaded")->dump(), "false") << context;
    EXPECT_EQ(after->get("explorer_reloaded")->dump(), "false") << context;

    // The page's own Merkle check of the sent transaction's inclusion proof.
    const GenericJson* tx = step(report, "dashboard_tx");
    ASSERT_NE(tx, nullptr) << context;
    EXPECT_EQ(text_of(tx->get("proof_badge")), "✓") << context;
    EXPECT_EQ(text_of(tx->get("hash_badge")), "✓") << context;
    const GenericJson* views = step(report, "dashboard_views");
    ASSERT_NE(views, nullptr) << context;
    for (const auto& [view, drawn] : *views->get("drawn")->as_object()) EXPECT_EQ(text_of(&drawn), "ok") << view;

    // The wallet page's transfers, one relayed by the dashboard and one through the gateway: in
    // every validator's chain, from the page's address, and every chain replays from genesis.
    const GenericJson* dapp = step(report, "dapp");
    const GenericJson* gateway_dapp = step(report, "gateway_dapp");
    ASSERT_NE(dapp, nullptr) << context;
    ASSERT_NE(gateway_dapp, nullptr) << context;
    const std::string address = text_of(dapp->get("address"));
    EXPECT_EQ(text_of(gateway_dapp->get("address")), address);
    const struct {
        std::string hash, amount;
    } transfers[] = {{text_of(dapp->get("transfer")), "3"}, {text_of(gateway_dapp->get("transfer")), "2"}};
    for (const auto& tr : transfers) ASSERT_EQ(tr.hash.size(), 64u) << context;
    for (int n = 0; n < net.nodes(); ++n) {
        const fs::path node = home / ("node" + std::to_string(n));
        auto chain = kelvarin_core::store::load_chain_dir(node);
        ASSERT_TRUE(chain.has_value()) << chain.error().message;
        for (const auto& tr : transfers) {
            const Json* found = nullptr;
            for (const Json& block : *chain->get("blocks")->as_list())
                for (const Json& item : *block.get("transactions")->as_list())
                    if (kelvarin_core::json::digest(item) == tr.hash) found = &item;
            ASSERT_NE(found, nullptr) << "node " << n << " lacks " << tr.hash;
            EXPECT_EQ(*found->get("sender")->as_str(), address);
            EXPECT_EQ(*found->get("recipient")->as_str(), recipient);
            EXPECT_EQ(found->get("amount")->canonical(), tr.amount);
            EXPECT_EQ(*found->get("auth")->get("algorithm")->as_str(), "ML-DSA-65");
        }
        auto verified = t::run({KELVARIN_CORE_CLI_PROGRAM, "verify-chain", "--home", node.string()});
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_NE(verified.out.find("\"ok\":true"), std::string::npos) << verified.out;
    }
    EXPECT_EQ(text_of(step(report, "gateway") ? step(report, "gateway")->get("proof_badge") : nullptr), "✓") << context;

    for (const char* page : {"dashboard-overview", "dashboard-overview-after-send", "dashboard-overview-ja",
                             "dashboard-tx", "explorer-home", "explorer-tx", "explorer-address", "dapp",
                             "gateway-dashboard", "gateway-dapp", "gateway-explorer"})
        EXPECT_TRUE(fs::exists(shots / (std::string(page) + ".png"))) << page;
}
