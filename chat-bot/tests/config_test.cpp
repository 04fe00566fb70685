/*
 * Checks how settings are read from environment variables and how the text of a dotenv file is put
 * into that environment. The tests change the real environment of the process, so they clean up
 * the variables they touch; otherwise one test's values would leak into the next. The common rule
 * is that a value that cannot be parsed gives way to the default or to an unset option rather than
 * an error, while a missing or blank token stops loading.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "zavelo_vozudida/config.hpp"
#include "zavelo_vozudida/startup.hpp"

using namespace zavelo_vozudida;

namespace {

// Unsets the recorded variables when the test ends, also when an ASSERT leaves it early. Earlier
// values are not put back: a variable that was set before the test is gone afterwards.
struct EnvGuard {
    std::vector<std::string> names;
    ~EnvGuard() {
        for (auto& n : names) unsetenv(n.c_str());
    }
    void set(const std::string& n, const std::string& v) {
        names.push_back(n);
        setenv(n.c_str(), v.c_str(), 1);
    }
};

}  // namespace

TEST(Config, TokenIsRequiredAndCheckedFirst) {
    unsetenv("DISCORD_TOKEN");
    auto c = config::Config::from_env();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "DISCORD_TOKEN is not set; the bot cannot start without it");
    EnvGuard g;
    // Blanks alone count as empty, with a message of their own that differs from the one for a
    // missing variable.
    g.set("DISCORD_TOKEN", "   ");
    c = config::Config::from_env();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "DISCORD_TOKEN is empty");
    g.set("DISCORD_TOKEN", " abc ");
    c = config::Config::from_env();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->discord_token, " abc ");  // stored untrimmed
}

TEST(Config, ParseRulesFallBackToDefaults) {
    EnvGuard g;
    g.set("DISCORD_TOKEN", "t");
    g.set("MONITOR_EVM_ENABLED", "  Yes ");
    g.set("CAPTCHA_RISK_THRESHOLD", "-5");
    // The interval is unsigned, so -1 does not parse and 60 is used, while the signed risk
    // threshold above accepts -5 as it is.
    g.set("MONITOR_INTERVAL_SECS", "-1");
    g.set("AI_MONTHLY_CAP_USD", "1e1");
    g.set("STAFF_ROLE_NAMES", "Moderator, ,Admin,");
    // Both trailing slashes are dropped from this base address, but the one in EVM_RPC_URL is
    // kept.
    g.set("DASHBOARD_API_BASE", "http://x:1//");
    g.set("EVM_RPC_URL", "http://e/");
    g.set("DATABASE_PATH", "");
    g.set("GUILD_ID", "letters");
    g.set("OPENAI_API_KEY", "   ");
    g.set("TRUSTED_DOMAINS", "");
    auto c = config::Config::from_env();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->monitor_evm_enabled);
    EXPECT_EQ(c->captcha_risk_threshold, -5);
    EXPECT_EQ(c->monitor_interval_secs, 60u);
    EXPECT_DOUBLE_EQ(c->ai_monthly_cap_usd, 10.0);
    EXPECT_EQ(c->staff_role_names, (std::vector<std::string>{"Moderator", "Admin"}));
    EXPECT_EQ(c->dashboard_api_base, "http://x:1");
    EXPECT_EQ(c->evm_rpc_url, "http://e/");
    EXPECT_EQ(c->database_path, "");
    EXPECT_FALSE(c->guild_id);
    EXPECT_FALSE(c->openai_api_key);
    EXPECT_TRUE(c->trusted_domains.empty());
}

TEST(Config, ScalarReadersTable) {
    struct Case {
        const char* value;
        int64_t want_int;
        double want_double;
        bool want_bool;
    };
    // "+12" parses as an integer but "40.0" and "12.5" do not, giving the default 7. Twenty nines
    // overflow int64_t and fall back too, while the double reader returns 1e20. For booleans, "on"
    // and "TRUE" are true but "y" and "enabled" are not.
    const Case cases[] = {
        {"40.0", 7, 40.0, false}, {"word", 7, 1.5, false}, {"+12", 12, 12.0, false}, {"12.5", 7, 12.5, false},
        {"on", 7, 1.5, true},     {"y", 7, 1.5, false},    {"enabled", 7, 1.5, false}, {"99999999999999999999", 7, 1e20, false},
        {"TRUE", 7, 1.5, true},   {"", 7, 1.5, false},
    };
    for (const auto& c : cases) {
        setenv("VOZ_T", c.value, 1);
        EXPECT_EQ(config::env_parse("VOZ_T", int64_t{7}), c.want_int) << c.value;
        EXPECT_DOUBLE_EQ(config::env_parse("VOZ_T", 1.5), c.want_double) << c.value;
        EXPECT_EQ(config::env_bool("VOZ_T"), c.want_bool) << c.value;
    }
    unsetenv("VOZ_T");
    EXPECT_FALSE(config::env_bool("VOZ_T"));
}

TEST(Dotenv, ReadingRules) {
    EnvGuard g;
    // apply_dotenv sets these variables itself, so their names are handed to the guard for
    // clean-up. VD_SET gets its value beforehand to show that the environment wins over the file.
    for (auto n : {"VD_A", "VD_B", "VD_C", "VD_D", "VD_E", "VD_F", "VD_SET", "export VD_G"}) g.names.push_back(n);
    setenv("VD_SET", "from-env", 1);
    apply_dotenv(
        "VD_A=\"'quoted'\"\r\n"
        "VD_B=x=y\n"
        "VD_C=value # not a comment\n"
        "   # VD_D=comment\n"
        "no equals sign\n"
        "VD_E = \"  spaced inside  \"  \n"
        "VD_SET=from-file\n"
        "VD_F=first\n"
        "VD_F=second\n"
        "export VD_G=1\n");
    // The carriage return and both layers of quotes are gone.
    EXPECT_STREQ(std::getenv("VD_A"), "quoted");
    EXPECT_STREQ(std::getenv("VD_B"), "x=y");
    EXPECT_STREQ(std::getenv("VD_C"), "value # not a comment");
    EXPECT_EQ(std::getenv("VD_D"), nullptr);
    EXPECT_STREQ(std::getenv("VD_E"), "  spaced inside  ");
    EXPECT_STREQ(std::getenv("VD_SET"), "from-env");
    // The first of two lines for one name stays, since the variable is already set when the second
    // is read.
    EXPECT_STREQ(std::getenv("VD_F"), "first");
    // The word export is not stripped; it becomes part of the variable's name.
    EXPECT_STREQ(std::getenv("export VD_G"), "1");
}
