#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "kelvarin_node/http/guard.hpp"

namespace {

using kelvarin_node::guard::GuardSettings;
using kelvarin_node::guard::RequestGuard;
using Clock = RequestGuard::Clock;
using std::chrono::milliseconds;

// Sets or clears environment variables for one test and restores nothing: every test that
// reads the environment sets all the variables it depends on.
void set_env(const char* name, const char* value) {
    if (value == nullptr)
        ::unsetenv(name);
    else
        ::setenv(name, value, 1);
}

void clear_guard_env() {
    for (auto n : {"ZAVELO_NET_GUARD", "ZAVELO_NET_RATE_PER_SEC", "ZAVELO_NET_RATE_BURST", "ZAVELO_NET_MAX_CONN_PER_IP",
                   "ZAVELO_NET_MAX_MESSAGE_BYTES", "ZAVELO_NET_MAX_DEPTH", "ZAVELO_NET_IDLE_TIMEOUT_SEC"})
        ::unsetenv(n);
}

TEST(GuardEnv, IntegerSettingReadsOnlyPlainSignedDecimals) {
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {
        {nullptr, 7}, {"", 7}, {"12", 12}, {"+12", 12}, {"-3", -3}, {" 12", 7}, {"12 ", 7}, {"1e3", 7},
        {"abc", 7},   {"+", 7}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 7},
    };
    for (const auto& c : cases) {
        set_env("KELVARIN_TEST_INT", c.value);
        EXPECT_EQ(kelvarin_node::guard::env_int("KELVARIN_TEST_INT", 7), c.expected) << (c.value ? c.value : "unset");
    }
}

TEST(GuardEnv, FloatSettingAcceptsDecimalInfinityAndNan) {
    struct Case {
        const char* value;
        double expected;  // NAN means "is nan"
    } cases[] = {
        {nullptr, 2.5}, {"1.5", 1.5}, {"+3", 3.0}, {"-0.25", -0.25}, {".5", 0.5}, {"5.", 5.0},
        {"1e2", 100.0}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"NaN", NAN}, {" 1", 2.5},
        {"0x10", 2.5},  {"1e", 2.5}, {"", 2.5}, {"abc", 2.5},
    };
    for (const auto& c : cases) {
        set_env("KELVARIN_TEST_FLOAT", c.value);
        double got = kelvarin_node::guard::env_float("KELVARIN_TEST_FLOAT", 2.5);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.value;
        else
            EXPECT_EQ(got, c.expected) << (c.value ? c.value : "unset");
    }
}

TEST(GuardEnv, SettingsBelowTheirFloorsAreRaisedAndNanBecomesTheFloor) {
    clear_guard_env();
    set_env("ZAVELO_NET_RATE_PER_SEC", "-5");
    set_env("ZAVELO_NET_RATE_BURST", "nan");
    set_env("ZAVELO_NET_MAX_CONN_PER_IP", "0");
    set_env("ZAVELO_NET_MAX_MESSAGE_BYTES", "-1");
    set_env("ZAVELO_NET_MAX_DEPTH", "3");
    set_env("ZAVELO_NET_IDLE_TIMEOUT_SEC", "0.2");
    GuardSettings s = RequestGuard::from_env().settings();
    EXPECT_EQ(s.rate_per_sec, 0.0);
    EXPECT_EQ(s.burst, 1.0);
    EXPECT_EQ(s.max_conn_per_ip, 1);
    EXPECT_EQ(s.max_message_bytes, 1);
    EXPECT_EQ(s.max_depth, 8);
    EXPECT_EQ(s.idle_timeout_sec, 1.0);
    clear_guard_env();
}

TEST(GuardEnv, DefaultsAndTheSwitchIsOffOnlyForExactlyZero) {
    clear_guard_env();
    GuardSettings d = RequestGuard::from_env().settings();
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.rate_per_sec, 300.0);
    EXPECT_EQ(d.burst, 600.0);
    EXPECT_EQ(d.max_conn_per_ip, 32);
    EXPECT_EQ(d.max_message_bytes, 16000000);
    EXPECT_EQ(d.max_depth, 64);
    EXPECT_EQ(d.idle_timeout_sec, 8.0);
    for (auto [value, enabled] : {std::pair{"0", false}, {"", true}, {"off", true}, {"00", true}, {" 0", true}}) {
        set_env("ZAVELO_NET_GUARD", value);
        EXPECT_EQ(RequestGuard::from_env().enabled(), enabled) << '"' << value << '"';
    }
    set_env("ZAVELO_NET_MAX_DEPTH", " 12");
    EXPECT_EQ(RequestGuard::from_env().settings().max_depth, 64);
    clear_guard_env();
}

TEST(GuardRate, NewAddressGetsTheBurstThenTheRefillRate) {
    RequestGuard g(GuardSettings{});  // 300/s, burst 600
    auto t0 = Clock::now();
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(g.check_request_at("10.0.0.1", t0).has_value()) << i;
    auto refused = g.check_request_at("10.0.0.1", t0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "rate limit exceeded for peer");
    // Another address has its own bucket.
    EXPECT_TRUE(g.check_request_at("10.0.0.2", t0).has_value());
    // One second later: 300 more.
    auto t1 = t0 + std::chrono::seconds(1);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(g.check_request_at("10.0.0.1", t1).has_value()) << i;
    EXPECT_FALSE(g.check_request_at("10.0.0.1", t1).has_value());
}

TEST(GuardRate, RefusalMovesTheRefillClockAndAZeroRateNeverRefills) {
    GuardSettings s;
    s.rate_per_sec = 1.0;
    s.burst = 1.0;
    RequestGuard g(s);
    auto t0 = Clock::now();
    EXPECT_TRUE(g.check_request_at("a", t0).has_value());
    EXPECT_FALSE(g.check_request_at("a", t0 + milliseconds(600)).has_value());
    // 1.0 s after the first request but only 0.4 s after the refusal: 0.6 + 0.4 = 1.0 token.
    EXPECT_TRUE(g.check_request_at("a", t0 + milliseconds(1000)).has_value());
    // A clock that goes backwards refills nothing.
    EXPECT_FALSE(g.check_request_at("a", t0).has_value());

    s.rate_per_sec = 0.0;
    s.burst = 3.0;
    RequestGuard z(s);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(z.check_request_at("b", t0).has_value());
    EXPECT_FALSE(z.check_request_at("b", t0 + std::chrono::hours(1000)).has_value());
}

TEST(GuardRate, IdleFullBucketsAreDroppedSoTheTableStaysBounded) {
    GuardSettings s;
    s.rate_per_sec = 10.0;
    s.burst = 5.0;
    RequestGuard g(s);
    auto t = Clock::now();
    // Waves of one-off addresses, each wave long after the previous one refilled.
    for (int wave = 0; wave < 10; ++wave) {
        t += std::chrono::seconds(10);
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(g.check_request_at("w" + std::to_string(wave) + "-" + std::to_string(i), t));
    }
    EXPECT_LT(g.bucket_count(), 8192u);
    // A drained address is never forgotten while it is still below its capacity.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(g.check_request_at("busy", t).has_value());
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(g.check_request_at("x" + std::to_string(i), t));
    EXPECT_FALSE(g.check_request_at("busy", t).has_value());
}

TEST(GuardConn, PerAddressCapCountsAndReleases) {
    GuardSettings s;
    s.max_conn_per_ip = 2;
    RequestGuard g(s);
    EXPECT_TRUE(g.acquire_conn("a"));
    EXPECT_TRUE(g.acquire_conn("a"));
    EXPECT_FALSE(g.acquire_conn("a"));
    EXPECT_TRUE(g.acquire_conn("b"));
    g.release_conn("a");
    EXPECT_TRUE(g.acquire_conn("a"));
    g.release_conn("a");
    g.release_conn("a");
    g.release_conn("a");  // more releases than acquisitions leave no negative count
    g.release_conn("b");
    EXPECT_EQ(g.conn_entry_count(), 0u);
    EXPECT_TRUE(g.acquire_conn("a"));
    EXPECT_TRUE(g.acquire_conn("a"));
    EXPECT_FALSE(g.acquire_conn("a"));
}

TEST(GuardPayload, SizeAndBracketDepthOutsideStrings) {
    GuardSettings s;
    s.max_message_bytes = 200;
    RequestGuard g(s);
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    struct Case {
        std::string body;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {nested(64), nullptr},
        {nested(65), "JSON nesting too deep"},
        {std::string(64, '{'), nullptr},
        {"[\"" + std::string(100, '[') + "\"]", nullptr},
        {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", nullptr},
        {R"(["\\")" + nested(64), "JSON nesting too deep"},  // the escaped backslash ends the string
        {"]]]]" + nested(64), nullptr},                        // a negative depth is carried along
        {R"(["\"\"\\")" + nested(63), nullptr},  // several escapes in one string, then depth 64
        {R"(["\"\"\\")" + nested(64), "JSON nesting too deep"},
        {"[\"[[[\\", nullptr},  // an unclosed string ending in a backslash
        {R"(["a\"b\\c\\",)" + nested(64), "JSON nesting too deep"},  // escapes in a string
        {R"(["a\"[[)" + nested(63) + "\\", nullptr},                  // ends inside an escape
        {R"(["\")" + std::string(64, '[') + R"(\""])", nullptr},          // escaped quotes inside a string
        {std::string(200, ' '), nullptr},
        {std::string(201, ' '), "request body too large"},
    };
    for (const auto& c : cases) {
        auto r = g.check_payload(c.body);
        if (c.refusal == nullptr)
            EXPECT_TRUE(r.has_value()) << c.body;
        else
            EXPECT_EQ(r.has_value() ? "" : r.error().message, c.refusal) << c.body;
    }
}

TEST(GuardOff, SwitchedOffGuardChecksNothingButKeepsItsTimeoutAndBodyCap) {
    GuardSettings s;
    s.enabled = false;
    s.max_conn_per_ip = 1;
    s.burst = 1;
    s.rate_per_sec = 0;
    s.max_message_bytes = 10;
    s.idle_timeout_sec = 3;
    RequestGuard g(s);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(g.acquire_conn("a"));
        EXPECT_TRUE(g.check_request("a").has_value());
    }
    EXPECT_TRUE(g.check_payload(std::string(1000, '[')).has_value());
    EXPECT_EQ(g.idle_timeout_sec(), 3.0);
    EXPECT_EQ(g.max_message_bytes(), 10u);
    EXPECT_EQ(g.conn_entry_count(), 0u);
    EXPECT_EQ(g.bucket_count(), 0u);
}

}  // namespace
