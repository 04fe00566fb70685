// The gateway's checks that need no validators: the relay allowlist, construction refusals and
// the caller address form.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvarin_dashboard/gateway.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
namespace kd = kelvarin_dashboard;

TEST(DevnetGateway, relay_allowlist) {
    for (const char* k : {"transfer", "stake", "withdraw_delegated", "distribute_staking_rewards", "bridge_release"})
        EXPECT_TRUE(kd::relay_allows(k)) << k;
    for (const char* k : {"set_policy", "slash_equivocation", "evm_fund", "Transfer", "", "deploy_contract"})
        EXPECT_FALSE(kd::relay_allows(k)) << k;
}

TEST(DevnetGateway, construction_refusals) {
    TempHome home;
    auto missing = kd::Gateway::create(home.path(), false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    struct Case {
        std::string network, want;
    } cases[] = {
        {"{not json", ""},
        {R"({"native_symbol":"ZUQ","consensus":"bft-lab"})", std::string(kd::kNotDevnet)},
        {R"({"native_symbol":"XYZ","consensus":"bft-lab","transport":"mtls"})", std::string(kd::kNotDevnet)},
        {R"({"native_symbol":"ZUQ","consensus":"single-round","transport":"mtls"})", std::string(kd::kNotDevnet)},
        {R"({"native_symbol":"ZUQ","consensus":"bft-lab","transport":"mtls","encrypted_keys":true})",
         std::string(kd::kEncryptedKeys)},
    };
    for (const auto& c : cases) {
        std::ofstream(home.path() / "network.json", std::ios::trunc) << c.network;
        auto g = kd::Gateway::create(home.path(), true);
        ASSERT_FALSE(g.has_value()) << c.network;
        if (!c.want.empty()) {
            EXPECT_EQ(g.error(), c.want);
        }
    }
    // A refused construction leaves no faucet ledger behind.
    EXPECT_FALSE(fs::exists(home.path() / kd::kFaucetDbFile));
}

TEST(DevnetGateway, caller_addresses_in_standard_form) {
    EXPECT_EQ(kd::normal_ip("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(kd::normal_ip("::FFFF:192.0.2.7"), "::ffff:192.0.2.7");
    EXPECT_EQ(kd::normal_ip("2001:DB8:0:0:0:0:0:1"), "2001:db8::1");
    for (const char* bad : {"192.0.2.7:5000", "", "example.org", "[::1]", "1.2.3"})
        EXPECT_FALSE(kd::normal_ip(bad).has_value()) << bad;
}
