/*
 * Checks how node settings are read from the process environment, how privacy mode vets its
 * addresses, and how the resulting configuration shapes the network behaviour. The environment
 * tests put variables in place with a helper, call the reader, and look at a two-layer result: the
 * outer layer carries an error, the inner one is empty when the plane is switched off. The
 * environment is shared by the whole process, so variables are cleared before a case sets its own.
 * The remaining tests build configurations or addresses directly and need no environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "kelvarin_p2p/config.hpp"

namespace {

using namespace kelvarin_p2p;
using namespace kelvarin_p2p::config;

// A variable missing from this list would not be cleared and could leak in from the shell or an
// earlier case.
const char* const VARS[] = {"ZAVELO_P2P",      "ZAVELO_P2P_GENESIS", "ZAVELO_P2P_LISTEN",   "ZAVELO_P2P_BOOTNODES",
                            "ZAVELO_P2P_MODE", "ZAVELO_P2P_HEIGHT",  "ZAVELO_P2P_DANDELION"};

// Sets exactly the given plane variables for one case.
void set_env(const std::map<std::string, std::string>& vars) {
    // Clearing comes first, so a variable left out of the map is truly unset. One mapped to an
    // empty string stays set but empty, which the reader can tell apart.
    for (const char* v : VARS) ::unsetenv(v);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
}

// A new key is generated per call, so a test that needs the same id in input and expected text
// must keep the returned string.
std::string peer_text() { return Keypair::generate().peer_id().to_string(); }

TEST(Config, SwitchOffReadsNothingElse) {
    for (const char* off : {"", " Off ", "0", "FALSE"}) {
        // "zz" is not hex and would be an error if it were read, so success here proves the reader
        // stops at the switch.
        std::map<std::string, std::string> vars{{"ZAVELO_P2P_GENESIS", "zz"}};
        // The empty entry stands for an unset switch; the others show that case and surrounding
        // blanks are ignored.
        if (*off) vars["ZAVELO_P2P"] = off;
        set_env(vars);
        auto c = Config::from_env();
        ASSERT_TRUE(c.has_value()) << off;
        EXPECT_FALSE(c->has_value()) << off;
    }
    set_env({{"ZAVELO_P2P", "yes"}});
    EXPECT_EQ(Config::from_env().error().message, R"(unknown ZAVELO_P2P value: "yes")");
}

TEST(Config, EnvironmentErrorsAndValues) {
    // One variable is wrong per rejected case, so the message can only come from it. 63 digits
    // fail as odd before length is considered, 62 decode to 31 bytes, and 18446744073709551616 is
    // 2^64, one past the 64-bit maximum.
    struct Case {
        std::map<std::string, std::string> vars;
        std::string error;  // empty: accepted
    } cases[] = {
        {{{"ZAVELO_P2P_GENESIS", std::string(63, 'a')}}, "ZAVELO_P2P_GENESIS is not hex: Odd number of digits"},
        {{{"ZAVELO_P2P_GENESIS", std::string(62, 'a')}}, "ZAVELO_P2P_GENESIS must be 32 bytes (64 hex chars)"},
        {{{"ZAVELO_P2P_GENESIS", ""}}, "ZAVELO_P2P_GENESIS must be 32 bytes (64 hex chars)"},
        {{{"ZAVELO_P2P_GENESIS", " " + std::string(64, 'A') + " "}}, ""},
        {{{"ZAVELO_P2P_HEIGHT", "-1"}}, "ZAVELO_P2P_HEIGHT is not a number: invalid digit found in string"},
        {{{"ZAVELO_P2P_HEIGHT", "18446744073709551616"}},
         "ZAVELO_P2P_HEIGHT is not a number: number too large to fit in target type"},
        {{{"ZAVELO_P2P_HEIGHT", " "}}, "ZAVELO_P2P_HEIGHT is not a number: cannot parse integer from empty string"},
        {{{"ZAVELO_P2P_MODE", "off"}}, R"(unknown ZAVELO_P2P_MODE: "off")"},
        {{{"ZAVELO_P2P_MODE", "tor"}},
         R"(Tor privacy mode was removed (owner decision 2026-11-17); use "privacy" (Circuit Relay v2 + Dandelion++))"},
        {{{"ZAVELO_P2P_DANDELION", "maybe"}}, R"(unknown ZAVELO_P2P_DANDELION value: "maybe")"},
        {{{"ZAVELO_P2P_LISTEN", "/ip4/1.2.3.4/tcp/x"}},
         R"(ZAVELO_P2P_LISTEN: invalid multiaddr "/ip4/1.2.3.4/tcp/x": invalid tcp value: invalid port)"},
    };
    for (auto& c : cases) {
        c.vars["ZAVELO_P2P"] = "on";
        set_env(c.vars);
        auto r = Config::from_env();
        if (c.error.empty()) {
            // The streamed error is evaluated only when the assertion fails, so reading it here
            // does not touch the error of a successful result.
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_TRUE(r->has_value());
        } else {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Config, ListsHeightModeAndDandelion) {
    // The listen text splits at its three commas into four pieces, of which three are blank and
    // dropped, leaving one address. A blank bootnode list is likewise empty rather than an error,
    // and "+7" is accepted as 7.
    set_env({{"ZAVELO_P2P", "TRUE"},
             {"ZAVELO_P2P_LISTEN", " , /ip4/127.0.0.1/tcp/4001 ,, "},
             {"ZAVELO_P2P_BOOTNODES", "   "},
             {"ZAVELO_P2P_HEIGHT", "+7"},
             {"ZAVELO_P2P_DANDELION", "TRUE"}});
    auto c = Config::from_env();
    ASSERT_TRUE(c && *c);
    ASSERT_EQ((*c)->listen.size(), 1u);
    EXPECT_EQ((*c)->listen[0].to_string(), "/ip4/127.0.0.1/tcp/4001");
    EXPECT_TRUE((*c)->bootnodes.empty());
    EXPECT_EQ((*c)->start_height, 7u);
    EXPECT_EQ((*c)->mode, Mode::Highspeed);
    EXPECT_TRUE((*c)->dandelion_enabled());

    // An empty listen value means no addresses, whereas an empty genesis is an error. Dandelion is
    // left unset, so its being enabled below follows from the privacy mode.
    set_env({{"ZAVELO_P2P", "1"}, {"ZAVELO_P2P_LISTEN", ""}, {"ZAVELO_P2P_MODE", "  Privacy-Light "}});
    testing::internal::CaptureStderr();
    c = Config::from_env();
    // Capture ends before the assertions, because a failing ASSERT returns from the test and would
    // leave stderr redirected.
    std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c && *c);
    EXPECT_TRUE((*c)->listen.empty());
    EXPECT_EQ((*c)->mode, Mode::Privacy);
    EXPECT_TRUE((*c)->dandelion_enabled());
    // The warning quotes the value as it was set, blanks and capitals included, although matching
    // ignores both.
    EXPECT_NE(warning.find(R"(ZAVELO_P2P_MODE value "  Privacy-Light " is a deprecated alias)"), std::string::npos);
    for (const char* v : VARS) ::unsetenv(v);
}

TEST(Config, PrivacyValidationFailsClosed) {
    const std::string id = peer_text();
    struct Case {
        std::vector<std::string> boot, listen;
        std::string error;
    } cases[] = {
        {{}, {"/p2p-circuit"}, "privacy mode: at least one bootnode (relay) is required; without a relay no connection is possible (fail-closed)"},
        {{"/ip4/10.0.0.1/tcp/4001"}, {"/p2p-circuit"},
         "privacy mode: bootnode /ip4/10.0.0.1/tcp/4001 must end with /p2p/<relay-peer-id> (fail-closed)"},
        {{"/ip4/10.0.0.1/tcp/4001/p2p/" + id + "/p2p-circuit"}, {},
         "privacy mode: bootnode /ip4/10.0.0.1/tcp/4001/p2p/" + id +
             "/p2p-circuit contains /p2p-circuit; a bootnode must be the relay's own address (fail-closed)"},
        {{"/ip4/10.0.0.1/tcp/4001/p2p/" + id}, {"/ip4/0.0.0.0/tcp/0"},
         "privacy mode: listen address /ip4/0.0.0.0/tcp/0 would bind a direct transport; the only accepted listen "
         "entry is the bare /p2p-circuit reservation marker (fail-closed)"},
        {{"/ip4/10.0.0.1/tcp/4001/p2p/" + id}, {"/p2p-circuit"}, ""},
    };
    for (const auto& c : cases) {
        // The lists are emptied below so that only the addresses of the case are judged, whatever
        // the defaults hold.
        Config cfg = Config::defaults();
        cfg.mode = Mode::Privacy;
        cfg.bootnodes.clear();
        cfg.listen.clear();
        for (const auto& b : c.boot) cfg.bootnodes.push_back(*Multiaddr::parse(b));
        for (const auto& l : c.listen) cfg.listen.push_back(*Multiaddr::parse(l));
        // The bootnode ending in /p2p-circuit also lacks a final peer id, yet the circuit message
        // is expected, so that check has to run before the one on the ending.
        auto r = cfg.validate_privacy();
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << r.error().message;
        else
            EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(Config, QuicDialBind) {
    struct Case {
        std::vector<std::string> listen;
        DialBind expected;
    } cases[] = {
        {{"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"}, {std::nullopt, std::nullopt}},
        {{"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/udp/2/quic-v1"}, {"127.0.0.1", "::1"}},
        {{"/ip4/10.0.0.5/tcp/1", "/ip4/10.0.0.6/udp/2/quic-v1"}, {"10.0.0.6", std::nullopt}},
        {{"/p2p-circuit"}, {std::nullopt, std::nullopt}},
        {{"/ip6/::1/tcp/1"}, {"127.0.0.1", "::1"}},
    };
    for (const auto& c : cases) {
        std::vector<Multiaddr> l;
        for (const auto& s : c.listen) l.push_back(*Multiaddr::parse(s));
        EXPECT_EQ(quic_dial_bind(l), c.expected) << c.listen[0];
    }
}

TEST(Config, MultiaddrTextRoundTripAndBootnodeSplit) {
    const std::string id = peer_text();
    // The port is parsed to a number and printed from it, so 04001 comes back as 4001.
    auto a = Multiaddr::parse("/ip4/10.0.0.1/tcp/04001/p2p/" + id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), "/ip4/10.0.0.1/tcp/4001/p2p/" + id);
    // The pair holds the peer id first and the address without its /p2p part second; an address
    // with no peer id gives an empty result.
    auto split = split_bootnode(*a);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first.to_string(), id);
    EXPECT_EQ(split->second.to_string(), "/ip4/10.0.0.1/tcp/4001");
    EXPECT_FALSE(split_bootnode(*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")));
    // In turn: no leading slash, an octet above 255, a protocol without its value, an unknown
    // protocol, and a character outside base58.
    for (const char* bad : {"ip4/1.2.3.4", "/ip4/300.1.1.1", "/tcp", "/bogus/1", "/p2p/notbase58!"})
        EXPECT_FALSE(Multiaddr::parse(bad)) << bad;
}

}  // namespace

#include "kelvarin_p2p/behaviour.hpp"
#include "kelvarin_p2p/envelope.hpp"

namespace {

TEST(Behaviour, SettingsFollowTheConfiguration) {
    auto k = kelvarin_p2p::Keypair::generate();
    auto c = kelvarin_p2p::config::Config::defaults();
    // 50 ms lies below the floor and is raised to 100 ms; the 1000 ms used further down passes
    // unchanged.
    c.heartbeat_ms = 50;
    c.genesis.fill(7);
    auto b = kelvarin_p2p::behaviour::Behaviour::new_(k, {k.peer_id()}, c);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->gossip.heartbeat, std::chrono::milliseconds(100));
    EXPECT_EQ(b->gossip.mesh_n_low, 2u);
    // Payloads travel as hex, so the 1048576-byte cap becomes 2097152 characters. This limit
    // leaves 524288 bytes for the other envelope fields.
    EXPECT_EQ(b->gossip.max_transmit_size, 2621440u);
    EXPECT_EQ(b->topics, (std::vector<std::string>{
                             kelvarin_p2p::envelope::topic_name(c.genesis, kelvarin_p2p::envelope::TopicKind::Tx),
                             kelvarin_p2p::envelope::topic_name(c.genesis, kelvarin_p2p::envelope::TopicKind::Block)}));
    EXPECT_EQ(b->relay_server.max_reservations, 128u);
    EXPECT_EQ(b->autonat.boot_delay, std::chrono::seconds(15));
    c.mode = kelvarin_p2p::config::Mode::Privacy;
    c.heartbeat_ms = 1000;
    b = kelvarin_p2p::behaviour::Behaviour::new_(k, {k.peer_id()}, c);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->gossip.heartbeat, std::chrono::milliseconds(1000));
    EXPECT_EQ(b->relay_server.max_reservations, 0u);
    // 315360000 seconds is 3650 days, so a running node in privacy mode practically never
    // refreshes.
    EXPECT_EQ(b->autonat.refresh_interval, std::chrono::seconds(315360000));
}

}  // namespace
