/*
 * Checks how the bot reads a network's health and turns it into embeds, alerts and command
 * replies. Fixture points the configured dashboard, explorer and RPC addresses at one loopback
 * server that answers from Routes, so a test sets a route and then calls the code that fetches it.
 * The alert and status-message tests pass hand-built snapshots instead and look at what FakeChat
 * recorded. Routes and stored settings carry over from step to step within a test, so the order of
 * the steps matters.
 */
#include <gtest/gtest.h>

#include "support/bot_support.hpp"
#include "zavelo_vozudida/handlers.hpp"
#include "zavelo_vozudida/monitor.hpp"
#include "zavelo_vozudida/util.hpp"

using namespace zavelo_vozudida;
using monitor::Json;

namespace {

struct Routes {
    std::mutex mu;
    std::map<std::string, bot_test::Reply> map;
    void set(const std::string& path, int status, const std::string& body) {
        std::lock_guard l(mu);
        map[path] = {status, body};
    }
    bot_test::Reply get(const bot_test::Request& r) {
        std::lock_guard l(mu);
        // A POST is looked up by path and exact body, because the JSON-RPC calls share one path; a
        // test must write the JSON just as the bot serialises it. Other methods go by the target
        // alone.
        std::string key = r.method == "POST" ? "POST " + r.target + " " + r.body : r.target;
        if (auto it = map.find(key); it != map.end()) return it->second;
        return {404, "{}"};
    }
};

struct Fixture {
    Routes routes;
    bot_test::FakeServer server{[this](const bot_test::Request& r) { return routes.get(r); }};
    bot_test::ScratchDir dir;
    std::shared_ptr<state::BotState> st;
    bot_test::FakeChat chat;
    explicit Fixture(bool evm = false) {
        auto cfg = config::Config::defaults();
        cfg.dashboard_api_base = server.base() + "/dash";
        cfg.explorer_api_base = server.base() + "/exp";
        cfg.evm_rpc_url = server.base() + "/rpc";
        cfg.monitor_evm_enabled = evm;
        st = bot_test::make_state(dir, cfg);
        // Must be set before resolve_names, which looks the channels up by name. The tests tell
        // status posts from alerts by the ids 701 and 702.
        chat.guild_channels = {{701, "network-status"}, {702, "network-alerts"}};
        util::resolve_names(chat, *st, 1);
    }
};

Json parse(const std::string& s) { return *Json::parse(s); }

}  // namespace

TEST(Monitor, LooseNumberReaders) {
    EXPECT_EQ(monitor::j_u64(parse(R"({"height":"123"})"), {"height"}), 123u);
    // A value that is no whole unsigned number makes the reader go on to the next key: "-5" is
    // passed over for 7 and 12.5 for 8, where the plus sign is allowed.
    EXPECT_EQ(monitor::j_u64(parse(R"({"height":"-5","latest_height":7})"), {"height", "latest_height"}), 7u);
    EXPECT_EQ(monitor::j_u64(parse(R"({"height":12.5,"latest_height":"+8"})"), {"height", "latest_height"}), 8u);
    EXPECT_FALSE(monitor::j_u64(parse(R"({"height":"+"})"), {"height"}));
    // Repeated 0x prefixes are stripped, leaving 1f = 31; an upper-case 0X, a bare prefix and a
    // JSON number are refused.
    EXPECT_EQ(monitor::parse_hex_u64(Json("0x0x1f")), 31u);
    EXPECT_FALSE(monitor::parse_hex_u64(Json("0X1f")));
    EXPECT_FALSE(monitor::parse_hex_u64(Json("0x")));
    EXPECT_FALSE(monitor::parse_hex_u64(Json(uint64_t{5})));
    EXPECT_EQ(monitor::effective_interval(0), 15u);
    EXPECT_EQ(monitor::effective_interval(10), 15u);
    EXPECT_EQ(monitor::effective_interval(16), 16u);
    EXPECT_EQ(monitor::format_utc(1797402600), "2026-12-16 06:30:00 UTC");
}

TEST(Monitor, SnapshotRules) {
    Fixture f;
    // No route is set, so dashboard and explorer would both answer 404, yet only one problem is
    // listed. Latency is present because it is measured for a failed answer too.
    auto snap = monitor::fetch_snapshot(*f.st);
    EXPECT_FALSE(snap.api_ok);
    EXPECT_FALSE(snap.healthy);
    ASSERT_EQ(snap.problems.size(), 1u);
    EXPECT_TRUE(snap.latency_ms.has_value());
    EXPECT_FALSE(snap.height);

    f.routes.set("/dash/api/status", 200, "{}");
    snap = monitor::fetch_snapshot(*f.st);
    EXPECT_TRUE(snap.api_ok && snap.healthy);

    // Only a boolean true counts as online, so "yes" leaves 3 of 4. A node without an id takes its
    // position, 3 for the last, and the lag is 100 - 94 = 6.
    f.routes.set("/dash/api/status", 200,
                 R"({"validators":4,"height":100,"nodes":[{"online":true},{"online":true},{"id":7,"online":true},{"online":"yes"}],
                     "condition":"degraded"})");
    f.routes.set("/dash/api/overview", 200, R"({"chainId":"zavelo-devnet-1"})");
    f.routes.set("/exp/api/health", 200, R"({"indexed_height":94,"last_error":null})");
    snap = monitor::fetch_snapshot(*f.st);
    EXPECT_EQ(snap.chain_id, "zavelo-devnet-1");
    EXPECT_EQ(snap.validators_online, 3u);
    EXPECT_EQ(snap.validators_total, 4u);
    EXPECT_EQ(snap.nodes[2].index, 7u);
    EXPECT_EQ(snap.nodes[3].index, 3u);
    EXPECT_EQ(snap.explorer_lag, 6);
    ASSERT_EQ(snap.problems.size(), 3u);  // validators offline, condition, explorer lag
    // A lag of 100 - 95 = 5 is still accepted where 6 was not. An empty last_error counts as an
    // error although null did not, and -1 validators gives no total, so the offline node is not
    // reported as a problem.
    f.routes.set("/exp/api/health", 200, R"({"indexed_height":95,"last_error":""})");
    f.routes.set("/dash/api/status", 200, R"({"validators":-1,"height":100,"chain_id":"c","nodes":[{"online":false}]})");
    snap = monitor::fetch_snapshot(*f.st);
    EXPECT_FALSE(snap.validators_total);
    EXPECT_EQ(snap.explorer_lag, 5);
    EXPECT_EQ(snap.problems, (std::vector<std::string>{f.st->i18n.t("en", "monitor.problem.explorer_error")}));
}

TEST(Monitor, EvmCalls) {
    Fixture f(true);
    f.routes.set("/dash/api/status", 200, R"({"chain_id":"c"})");
    f.routes.set(R"(POST /rpc {"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]})", 200, R"({"result":"0xdf16"})");
    // eth_syncing returns an object while a node syncs, so an object reads as true whatever it
    // holds. The height has no route set, which leaves evm_height empty without spoiling the other
    // values.
    f.routes.set(R"(POST /rpc {"id":1,"jsonrpc":"2.0","method":"eth_syncing","params":[]})", 200, R"({"result":{"x":1}})");
    auto snap = monitor::fetch_snapshot(*f.st);
    EXPECT_EQ(snap.evm_chain_id, 0xdf16u);
    EXPECT_FALSE(snap.evm_height);
    EXPECT_EQ(snap.evm_syncing, true);
    auto e = monitor::status_embed(*f.st, snap, "en");
    EXPECT_EQ(e.fields.size(), 12u);
    EXPECT_EQ(e.fields[10].value, f.st->i18n.t("en", "unavailable"));
}

TEST(Monitor, AlertStateTable) {
    Fixture f;
    monitor::MonitorSnapshot healthy;
    healthy.healthy = true;
    monitor::MonitorSnapshot sick;
    sick.problems = {"p"};
    auto alerts = [&] {
        size_t n = 0;
        for (auto& [ch, m] : f.chat.sent) n += ch == 702 ? 1 : 0;
        return n;
    };
    monitor::handle_alerts(f.chat, *f.st, 1, healthy);
    EXPECT_EQ(alerts(), 0u);  // first healthy cycle: nothing
    monitor::handle_alerts(f.chat, *f.st, 1, sick);
    EXPECT_EQ(alerts(), 1u);
    monitor::handle_alerts(f.chat, *f.st, 1, sick);
    EXPECT_EQ(alerts(), 1u);  // within the cool-down
    f.st->db.set_setting("monitor_last_alert:1", std::to_string(db::now_ts() - 1800));
    monitor::handle_alerts(f.chat, *f.st, 1, sick);
    EXPECT_EQ(alerts(), 2u);  // reminder
    // Recovery is not held back by the cool-down: the reminder went out only a moment ago.
    monitor::handle_alerts(f.chat, *f.st, 1, healthy);
    EXPECT_EQ(alerts(), 3u);  // recovery
    EXPECT_EQ(f.chat.sent.back().second.embeds[0].colour, util::kMint);
    EXPECT_EQ(f.st->db.get_setting("monitor_healthy:1"), "1");
}

TEST(Monitor, StatusMessageIsEditedOrReplaced) {
    Fixture f;
    monitor::MonitorSnapshot s;
    s.healthy = true;
    monitor::update_status_message(f.chat, *f.st, 1, s);
    auto id = f.st->db.get_setting("status_msg:1");
    ASSERT_TRUE(id);
    monitor::update_status_message(f.chat, *f.st, 1, s);
    EXPECT_TRUE(f.chat.called("edit_message 701 " + *id));
    EXPECT_EQ(f.st->db.get_setting("status_msg:1"), id);
    // The edit now fails, so a new message is posted and its id replaces the stored one.
    f.chat.messages.clear();  // deleted by someone
    monitor::update_status_message(f.chat, *f.st, 1, s);
    EXPECT_NE(f.st->db.get_setting("status_msg:1"), id);
}

TEST(NetworkCommands, ValidatorsAndBlock) {
    Fixture f;
    auto validators = bot_test::command("validators", 5);
    commands::interaction_create(f.chat, *f.st, validators);
    EXPECT_EQ(f.chat.responses.back().content, f.st->i18n.t("en", "not_available_yet"));
    f.routes.set("/dash/api/status", 200, R"({"nodes":[{"index":2,"online":true,"height":40},{"online":false,"id":7}]})");
    commands::interaction_create(f.chat, *f.st, validators);
    // The second node shows as 1, its position: its id of 7 is not used here, unlike in the
    // snapshot.
    EXPECT_EQ(f.chat.responses.back().embeds.at(0).description,
              "Node 2: online (height 40)\nNode 1: offline (height n/a)");
    commands::interaction_create(f.chat, *f.st, bot_test::command("block", 5));
    EXPECT_EQ(f.chat.responses.back().content, f.st->i18n.t("en", "block.not_found"));
    f.routes.set("/exp/api/block/0", 200, R"({"block_hash":"abc","transactions":[1,2,3]})");
    // Height 0 is a real block and must not be taken for a missing option.
    commands::interaction_create(f.chat, *f.st, bot_test::command("block", 5, 1, R"([{"name":"height","type":4,"value":0}])"));
    auto& e = f.chat.responses.back().embeds.at(0);
    EXPECT_EQ(e.fields[0].value, "`abc`");
    EXPECT_EQ(e.fields[1].value, "3");
    commands::interaction_create(f.chat, *f.st, bot_test::command("status", 5));
    EXPECT_EQ(f.chat.responses.back().content, f.st->i18n.t("en", "not_available_yet"));
}
