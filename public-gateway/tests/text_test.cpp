#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zavelo_public_proxy/gateway.hpp"
#include "zavelo_public_proxy/pyjson.hpp"
#include "zavelo_public_proxy/pyutil.hpp"

using namespace zavelo_public_proxy;

TEST(PyJson, RoundTripsAndStrictness) {
  struct Case { const char* in; bool strict; const char* out; };
  const Case cases[] = {
      {"[1, 2.5, -0, 1e400]", false, "[1, 2.5, 0, Infinity]"},
      {"{\"a\":1,\"b\":2,\"a\":3}", false, "{\"a\": 3, \"b\": 2}"},
      {"1234567890123456789012345678901234567890", true, "1234567890123456789012345678901234567890"},
      {"[NaN,-Infinity]", false, "[NaN, -Infinity]"},
      {"\xEF\xBB\xBF{\"k\": \"\\ud83d\\ude00\\u00e9/\\u007f\"}", true, "{\"k\": \"\\ud83d\\ude00\\u00e9/\\u007f\"}"},
      {"\"\\ude00\\ud83dx\"", true, "\"\\ufffd\\ufffdx\""},
  };
  for (const auto& c : cases) {
    auto r = pyjson::parse(c.in, c.strict);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(pyjson::dumps(*r.value), c.out) << c.in;
  }
  for (const char* bad : {"[1, 2.5]", "{\"a\":1,\"a\":2}", "NaN", "1e3", "[1,]", "{\"a\":1,}", "01", "1 2", "",
                          "\"\xff\""})
    EXPECT_FALSE(pyjson::parse(bad, true).ok()) << bad;
}

TEST(PyJson, DepthLimitIsFatalKind) {
  std::string ok = std::string(501, '[') + std::string(501, ']');
  EXPECT_TRUE(pyjson::parse(ok, true).ok());
  auto r = pyjson::parse(std::string(502, '[') + std::string(502, ']'), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure, pyjson::ParseFailure::TooDeep);
  EXPECT_EQ(pyjson::parse("[1,", true).failure, pyjson::ParseFailure::Malformed);
}

TEST(PyJson, FloatRepr) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},        {100, "100.0"},        {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {0.0001, "0.0001"},  {0.00001, "1e-05"},    {1.5e300, "1.5e+300"},        {5e-324, "5e-324"},
      {-2.5, "-2.5"},      {1.0 / 3, "0.3333333333333333"}, {-0.0, "-0.0"},    {0.0, "0.0"}};
  for (auto [x, text] : cases) EXPECT_EQ(pyjson::py_float_repr(x), text);
}

TEST(PyJson, PyStrAndTruthiness) {
  auto arr = pyjson::Value::array({s("it's"), int_(1), pyjson::Value::null(), pyjson::Value::boolean(true)});
  EXPECT_EQ(pyjson::py_str(arr), "[\"it's\", 1, None, True]");
  EXPECT_EQ(pyjson::py_str(obj({{"k", s("v")}})), "{'k': 'v'}");
  EXPECT_TRUE(s("0").truthy());
  EXPECT_FALSE(int_(0).truthy());
  EXPECT_FALSE(obj({}).truthy());
  EXPECT_TRUE(pyjson::Value::floating(std::nan("")).truthy());
  auto twice = obj({{"x", int_(1)}, {"x", int_(2)}});
  EXPECT_EQ(twice.get("x")->text, "2");
  EXPECT_EQ(arr.get("x"), nullptr);
}

TEST(PyUtil, NormIpAndIpv6Text) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1234:5678::1", "2001:db8:1234::/48"},
      {"2001:0db8:0000:ffff::1", "2001:db8::/48"},
      {"::ffff:203.0.113.7", "::/48"},
      {"203.0.113.07", nullptr}, {"203.0.113.256", nullptr}, {"203.0.113", nullptr}, {"1.2.3.4.5", nullptr},
      {"fe80::1%eth0", nullptr}, {"[::1]", nullptr}, {"caf\xc3\xa9::1", nullptr}, {"", nullptr}};
  for (auto [in, out] : cases) {
    auto r = pyutil::norm_ip(in);
    if (out) EXPECT_EQ(r.value_or("<none>"), out) << in;
    else EXPECT_FALSE(r) << in;
  }
  EXPECT_EQ(pyutil::format_ipv6(*pyutil::parse_ipv6("2001:db8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
  EXPECT_EQ(pyutil::format_ipv6(*pyutil::parse_ipv6("1:0:2:3:4:5:6:7")), "1:0:2:3:4:5:6:7");
  EXPECT_EQ(pyutil::format_ipv6(*pyutil::parse_ipv6("::")), "::");
  EXPECT_EQ(pyutil::format_ipv6(*pyutil::parse_ipv6("::ffff:1.2.3.4")), "::ffff:102:304");
}

TEST(PyUtil, ReprDateAndPhrases) {
  EXPECT_EQ(pyutil::py_repr("it's"), "\"it's\"");
  EXPECT_EQ(pyutil::py_repr("a'b\""), "'a\\'b\"'");
  EXPECT_EQ(pyutil::py_repr("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\t\x07"), "'\\xe9\\u20ac\\U0001f600\\t\\x07'");
  EXPECT_EQ(pyutil::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(pyutil::http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(pyutil::reason_phrase(431).value_or(""), "Request Header Fields Too Large");
  EXPECT_FALSE(pyutil::reason_phrase(306));
  EXPECT_EQ(pyutil::html_escape("a<b>&c\"'"), "a&lt;b&gt;&amp;c\"'");
}

TEST(Gateway, SplitHostPort) {
  const std::tuple<const char*, const char*, unsigned> cases[] = {
      {"example", "example", 8765},      {"h:", "h:", 8765},           {"h:x", "h:x", 8765},
      {"h:70000", "h:70000", 8765},      {"h:+81", "h", 81},           {"[::1]:9000", "[::1]", 9000},
      {"::1", ":", 1},                   {":80", "", 80}};
  for (auto [in, host, port] : cases) {
    auto [h, p] = split_hostport(in, 8765);
    EXPECT_EQ(h, host) << in;
    EXPECT_EQ(p, port) << in;
  }
}

TEST(Gateway, TokenBucketRefillsAtRate) {
  Buckets b;
  auto t0 = Clock::now();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(take(b, "k", t0, 0.2, 6.0));
  EXPECT_FALSE(take(b, "k", t0, 0.2, 6.0));
  EXPECT_FALSE(take(b, "k", t0 + std::chrono::seconds(4), 0.2, 6.0));
  // The refused call kept its fractional level, so one more second completes the token.
  EXPECT_TRUE(take(b, "k", t0 + std::chrono::seconds(5), 0.2, 6.0));
}

// 20,001 new addresses in a burst: the table stays bounded by dropping the buckets nearest to
// full one at a time, so a client already limited stays limited and the global buckets stay.
TEST(Gateway, AFloodOfNewAddressesResetsNoLimitAndKeepsTheGlobalBuckets) {
  Buckets b(20000);
  auto t0 = Clock::now();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(take(b, "198.51.100.1", t0, 15.0, 120.0));
  EXPECT_FALSE(take(b, "198.51.100.1", t0, 15.0, 120.0));
  EXPECT_TRUE(take(b, "*global*", t0, 100.0, 300.0));
  EXPECT_TRUE(take(b, "submit:*global*", t0, 1.0, 20.0));
  for (int i = 0; i <= 20000; ++i) {
    const std::string client = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
    (void)take(b, client, t0 + std::chrono::milliseconds(1), 15.0, 120.0);
  }
  EXPECT_EQ(b.size(), 20002u);  // 20,000 per-client buckets and the two global ones
  EXPECT_TRUE(b.contains("*global*"));
  EXPECT_TRUE(b.contains("submit:*global*"));
  EXPECT_FALSE(take(b, "198.51.100.1", t0 + std::chrono::milliseconds(2), 15.0, 120.0));
}

TEST(Gateway, ApiPassthroughAndPaths) {
  for (const char* ok : {"/api/blocks", "/api/tx/abc_1.2:3-x", "/api/parallel/123456789", "/api/proof/123456789/123456"})
    EXPECT_TRUE(api_allowed(false, ok)) << ok;
  for (const char* bad : {"/api/blocks/", "/api/tx/", "/api/tx/%41", "/api/parallel/0123456789", "/api/proof/1/2/3",
                          "/api/proof/1", "/api/validators"})
    EXPECT_FALSE(api_allowed(false, bad)) << bad;
  EXPECT_TRUE(api_allowed(true, "/api/validators"));
  EXPECT_FALSE(api_allowed(true, "/api/services"));
  EXPECT_EQ(insert_before_close_body("a</body>b</body>").find("<script>"), 1u);
  EXPECT_EQ(insert_before_close_body("no end"), "no end");
  EXPECT_TRUE(is_bot_agent("Mozilla CURL/8"));
  EXPECT_FALSE(is_bot_agent("Mozilla/5.0"));
  EXPECT_EQ(day_key(15 * 3600), "1970-01-02");  // 15:00 UTC is already the next day in UTC+9
  EXPECT_TRUE(valid_evm_address("0xABCDEF0123456789abcdef0123456789ABCDEF01"));
  EXPECT_FALSE(valid_evm_address("0XABCDEF0123456789abcdef0123456789ABCDEF01"));
  EXPECT_FALSE(valid_native_address("kelv1ABCDEF0123456789abcdef0123456789abcdef"));
}

// The inserted script's hash joins the page policy; the hash is checked against openssl's.
TEST(Gateway, PagePolicyAllowsTheFaucetScriptByItsHash) {
  const auto file = std::filesystem::temp_directory_path() / ("faucet-script-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << faucet_script_source();
  std::string hash;
  if (FILE* p = ::popen(("openssl dgst -sha256 -binary " + file.string() + " | openssl base64 -A").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) hash += buf;
    ::pclose(p);
  }
  std::filesystem::remove(file);
  ASSERT_EQ(hash.size(), 44u) << hash;
  const std::string h = "'sha256-" + hash + "'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default-src 'none'; script-src 'self'; style-src 'self'",
       "default-src 'none'; script-src 'self' " + h + "; style-src 'self'"},
      {"default-src 'self'", "default-src 'self'; script-src 'self' " + h},
      {"default-src 'none'", "default-src 'none'; script-src " + h},
      {"script-src 'none'; img-src 'self'", "script-src " + h + "; img-src 'self'"},
      {"script-src 'self' 'unsafe-inline'", "script-src 'self' 'unsafe-inline'"},
      {"img-src 'self'", "img-src 'self'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csp_allowing_faucet_script(in), out) << in;
}
