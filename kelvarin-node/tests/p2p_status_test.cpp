/*
 * Checks the status document that the gossip plane publishes, and the context it is built from.
 * The document has three forms: off needs no input, down is filled from a context alone, and live
 * adds the node's statistics and the announce and receive counters to that context. Off and down
 * are both held to 17 keys, so a reader finds the same number of fields whether the plane is off
 * or down. The remaining tests cover the timestamp format, the derivation of endpoints from the
 * network description, and a status write that cannot succeed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kelvarin_core/json.hpp"
#include "kelvarin_node/p2p/maybe_start.hpp"
#include "kelvarin_node/p2p/plane.hpp"
#include "kelvarin_node/p2p/status.hpp"

namespace {

namespace p2p = kelvarin_node::p2p;
using kelvarin_core::json::Json;


struct TempDir {
    TempDir() {
        // mkdtemp overwrites the trailing X characters in place, so the template must be a mutable
        // string; the result is copied into path before that string goes away.
        std::string t = (std::filesystem::temp_directory_path() / "kelvarin-p2p-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

TEST(P2pStatus, OffFormHasTheSeventeenKeysWithNullCounters) {
    Json off = p2p::off_status();
    auto keys = off.keys();
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->size(), 17u);
    std::string text = off.canonical();
    // The time depends on the clock, so it is taken from the document itself and spliced into the
    // expected text; its own correctness is not tested here.
    const std::string updated = *off.get("updated_at")->as_str();
    EXPECT_EQ(text, R"({"block_announced":null,"block_received":null,"bootnodes_configured":null,)"
                    R"("dropped_invalid":null,"dropped_replay":null,"enabled":false,"fail_closed":false,)"
                    R"("last_propagation_ms":null,"mode":"off","peers_connected":null,"peers_discovered":null,)"
                    R"("source":"node","tor_state":null,"transports":[],"tx_announced":null,"tx_received":null,)"
                    R"("updated_at":")" + updated + R"("})");
}

// Negative seconds clamp to the epoch, so -5 gives the same text as 0. The other rows cover the
// leap day of 2000, single-digit hours, minutes and seconds, and the last second of February in
// 2100, which is not a leap year.
TEST(P2pStatus, UtcTimestampsAreZeroPaddedCivilDates) {
    struct Case {
        int64_t secs;
        const char* text;
    } cases[] = {{0, "1970-01-01T00:00:00Z"},       {-5, "1970-01-01T00:00:00Z"},
                 {951782400, "2000-02-29T00:00:00Z"}, {1797321909, "2026-12-15T08:05:09Z"},
                 {4107542399, "2100-02-28T23:59:59Z"}};
    for (const auto& c : cases) EXPECT_EQ(p2p::utc_timestamp(c.secs), c.text) << c.secs;
}

TEST(P2pStatus, DownAndLiveForms) {
    p2p::PlaneCtx ctx;
    ctx.mode = "privacy";
    ctx.fail_closed = true;
    ctx.transports = {"relay"};
    ctx.bootnodes_configured = 2;
    Json down = p2p::down_status(ctx);
    EXPECT_EQ(*down.get("mode"), Json("privacy"));
    EXPECT_EQ(*down.get("fail_closed"), Json(true));
    EXPECT_EQ(*down.get("enabled"), Json(true));
    EXPECT_EQ(down.get("transports")->canonical(), R"(["relay"])");
    EXPECT_EQ(*down.get("bootnodes_configured"), Json(2));
    // Counts are 0 when the plane is down, where the off form has null; the propagation time stays
    // null in both.
    EXPECT_EQ(*down.get("tx_received"), Json(0));
    EXPECT_TRUE(down.get("last_propagation_ms")->is_null());
    EXPECT_EQ(down.keys()->size(), 17u);

    kelvarin_p2p::node::Stats stats;
    // Rejects are split by reason: the 5 under replay become dropped_replay, and the 2 under
    // bad_signature go to dropped_invalid.
    stats.rejects = {{"bad_signature", 2}, {"replay", 5}};
    stats.peers_connected = 3;
    stats.peers_discovered = 4;
    // Filled by position, with four different values so that a swapped pair would show below.
    p2p::Counters counters{1, 2, 3, 4};
    Json live = p2p::live_status(ctx, stats, counters);
    EXPECT_EQ(*live.get("dropped_replay"), Json(5));
    EXPECT_EQ(*live.get("dropped_invalid"), Json(2));
    EXPECT_EQ(*live.get("peers_connected"), Json(3));
    EXPECT_EQ(*live.get("peers_discovered"), Json(4));
    EXPECT_EQ(*live.get("tx_announced"), Json(1));
    EXPECT_EQ(*live.get("block_announced"), Json(2));
    EXPECT_EQ(*live.get("tx_received"), Json(3));
    EXPECT_EQ(*live.get("block_received"), Json(4));
    EXPECT_TRUE(live.get("tor_state")->is_null());
}

TEST(P2pStatus, ContextEndpointsFromTheNetwork) {
    auto network = Json::parse(
        R"({"validator_count":3,"base_port":18711,"peer_hosts":["192.0.2.1"],"genesis_hash":"ab","transport":"plain"})");
    TempDir home;
    auto ctx = p2p::build_ctx(home.path, *network, "highspeed", 1);
    ASSERT_TRUE(ctx);
    // Endpoint i uses port 18711 + i and the host at index i; peer_hosts has a single entry, so
    // the second and third fall back to 127.0.0.1.
    std::vector<std::pair<std::string, uint16_t>> expected{{"192.0.2.1", 18711}, {"127.0.0.1", 18712}, {"127.0.0.1", 18713}};
    EXPECT_EQ((*ctx)->endpoints, expected);
    EXPECT_EQ((*ctx)->transports, (std::vector<std::string>{"quic", "tcp"}));
    EXPECT_EQ((*ctx)->genesis_hash, "ab");
    // Mutual TLS without its files: no context, so the plane counts as off.
    TempDir empty;
    auto mtls = Json::parse(R"({"transport":"mtls"})");
    EXPECT_FALSE(p2p::build_ctx(empty.path, *mtls, "highspeed", 0));
}

TEST(P2pStatus, UnwritableHomeIsIgnored) {
    // The parent directory is absent, so the write fails; the test passes as long as the call
    // returns without throwing.
    p2p::write_status("/nonexistent-kelvarin-dir/sub", p2p::off_status());
    SUCCEED();
}

}  // namespace
