// The start-up decisions of the node's gossip plane, in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "kelvarin_node/p2p/maybe_start.hpp"
#include "kelvarin_node/p2p/plane.hpp"
#include "kelvarin_node/p2p/status.hpp"
#include "support/node_fixture.hpp"

namespace {

namespace t = kelvarin_node::testing;
namespace p2p = kelvarin_node::p2p;
using kelvarin_core::json::Json;

// start_with clears these names before and after a run, so a variable that a case sets must be
// listed here or its value would leak into the next case.
const char* const VARS[] = {"ZAVELO_P2P",      "ZAVELO_P2P_GENESIS", "ZAVELO_P2P_LISTEN",   "ZAVELO_P2P_BOOTNODES",
                            "ZAVELO_P2P_MODE", "ZAVELO_P2P_HEIGHT",  "ZAVELO_P2P_DANDELION"};

// err holds what reached standard error during the start and the wait after it; status keeps its
// default value when no status file could be loaded.
struct Started {
    std::string err;
    Json status;
};

// Runs maybe_start for node 0 of a fresh devnet home under exactly these plane variables.
Started start_with(const t::DevnetHome& home, const std::map<std::string, std::string>& vars,
                   std::optional<Json> chain_override = std::nullopt) {
    for (const char* v : VARS) ::unsetenv(v);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    auto node = std::make_shared<kelvarin_node::node::LockedNode>(home.open(0));
    // The chain is replaced in memory, and this has to happen before maybe_start is handed the
    // node.
    if (chain_override) node->node.chain = *chain_override;
    auto bus = std::make_shared<kelvarin_node::node::AnnounceBus>();
    testing::internal::CaptureStderr();
    p2p::maybe_start(home.home(), *kelvarin_node::sjson::load_file(home.home() / "network.json"), node, bus);
    // The wait lasts at most 100 sleeps of 20 ms, about 2 s, and ends once the status file exists.
    // A file left by an earlier run on the same home would end it at once and be read as this
    // run's result, so a caller that reuses a home removes the file first.
    Started s;
    // A plane that starts reports a failure of its driver from its own thread, a moment later.
    for (int i = 0; i < 100 && !std::filesystem::exists(home.home() / "p2p_status.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.err = testing::internal::GetCapturedStderr();
    for (const char* v : VARS) ::unsetenv(v);
    auto parsed = kelvarin_node::sjson::load_file(home.home() / "p2p_status.json");
    if (parsed) s.status = *parsed;
    return s;
}

TEST(P2pPlane, start_up_outcomes) {
    t::DevnetHome home;
    std::string upper = home.genesis_hash();
    for (char& c : upper) c = char(std::toupper(c));
    std::string other = home.genesis_hash();
    // A leading 0 becomes 1 and anything else becomes 0, so the value keeps its length and stays
    // hex but cannot equal the genesis hash.
    other[0] = other[0] == '0' ? '1' : '0';
    struct Case {
        std::string name;
        std::map<std::string, std::string> vars;
        // Compared exactly, so the lines count too: most refusals print just the down line, while
        // privacy without relays prints the starting line before its failure.
        std::string err;   // what standard error shows
        // Empty skips the status check, as for the case that starts. A plane that is down still
        // names a mode other than off.
        std::string mode;  // the status file's mode
    } cases[] = {
        {"switched off", {}, "", "off"},
        {"bad height", {{"ZAVELO_P2P", "1"}, {"ZAVELO_P2P_HEIGHT", "x"}},
         "kelvarin-node: p2p plane down: ZAVELO_P2P_HEIGHT is not a number: invalid digit found in string\n",
         "highspeed"},
        {"unknown mode, privacy by prefix", {{"ZAVELO_P2P", "1"}, {"ZAVELO_P2P_MODE", "Privacy-X"}},
         "kelvarin-node: p2p plane down: unknown ZAVELO_P2P_MODE: \"privacy-x\"\n", "privacy"},
        {"genesis mismatch",
         {{"ZAVELO_P2P", "1"}, {"ZAVELO_P2P_GENESIS", other}, {"ZAVELO_P2P_LISTEN", "/ip4/127.0.0.1/tcp/0"}},
         "kelvarin-node: p2p plane down: ZAVELO_P2P_GENESIS does not match the node genesis; plane stays down "
         "(fail-closed)\n",
         "highspeed"},
        {"privacy without relays",
         {{"ZAVELO_P2P", "on"}, {"ZAVELO_P2P_MODE", "privacy"}},
         "kelvarin-node: p2p plane starting (mode privacy)\nkelvarin-node: p2p plane down: privacy mode: at least one "
         "bootnode (relay) is required; without a relay no connection is possible (fail-closed)\n",
         "privacy"},
        {"upper-case genesis starts",
         {{"ZAVELO_P2P", "1"}, {"ZAVELO_P2P_GENESIS", upper}, {"ZAVELO_P2P_LISTEN", "/ip4/127.0.0.1/tcp/0"}},
         "kelvarin-node: p2p plane starting (mode highspeed)\n",
         ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(home.home() / "p2p_status.json");
        auto s = start_with(home, c.vars);
        EXPECT_EQ(s.err, c.err) << c.name;
        if (!c.mode.empty()) {
            // Fatal because the next line dereferences the key lookup; a failure here ends the
            // test and the remaining cases do not run.
            ASSERT_TRUE(s.status.is_object()) << c.name;
            EXPECT_EQ(*s.status.get("mode"), Json(c.mode)) << c.name;
        }
    }
}

TEST(P2pPlane, a_chain_without_a_genesis_hash_keeps_the_plane_down) {
    t::DevnetHome home;
    auto s = start_with(home, {{"ZAVELO_P2P", "1"}}, Json::parse(R"({"blocks":[]})").value());
    EXPECT_EQ(s.err, "kelvarin-node: p2p plane down: node genesis hash is not 32-byte hex\n");
    // enabled says that the plane was switched on, not that it is running.
    EXPECT_EQ(*s.status.get("enabled"), Json(true));
    EXPECT_EQ(*s.status.get("peers_connected"), Json(0));
}

TEST(P2pPlane, seed_files_publish_an_address_and_connect_the_nodes_of_one_home) {
    t::ScratchDir dir;
    const auto seeds = dir.path() / "p2p-seeds";
    auto cfg = kelvarin_p2p::config::Config::defaults();
    // Port 0 lets the system pick a free port, so both nodes can share this configuration; the
    // port actually chosen has to be learnt at run time.
    cfg.listen = {*kelvarin_p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    auto a = kelvarin_p2p::node::spawn(cfg);
    auto b = kelvarin_p2p::node::spawn(cfg);
    ASSERT_TRUE(a && b);
    // Files that are not seeds, or that cannot be read as an address, are passed over.
    std::filesystem::create_directories(seeds);
    // This one holds a well-formed address under the wrong extension; the next has the right
    // extension but unusable content.
    t::write_file(seeds / "node9.txt", "/ip4/127.0.0.1/tcp/1");
    t::write_file(seeds / "node8.addr", "not an address");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread ta(p2p::seed_task, seeds, "node0", a->handle, a->peer_id, stop);
    std::thread tb(p2p::seed_task, seeds, "node1", b->handle, b->peer_id, stop);
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
        auto peers = a->handle.peers();
        // Exactly one peer, and it must be b: a failed peers() call or an empty list just means
        // another round, for up to 100 rounds of 50 ms.
        connected = peers && peers->size() == 1 && peers->front() == b->peer_id;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Not fatal on purpose: returning here would destroy two threads that are still joinable,
    // which terminates the process.
    EXPECT_TRUE(connected);
    const std::string own = t::read_file(seeds / "node0.addr");
    EXPECT_TRUE(own.starts_with("/ip4/127.0.0.1/tcp/")) << own;
    EXPECT_TRUE(own.ends_with("/p2p/" + a->peer_id.to_string())) << own;
    *stop = true;
    // The seed threads use the nodes' handles, so both are joined before either node is shut down.
    ta.join();
    tb.join();
    for (auto* s : {&*a, &*b}) {
        (void)s->handle.shutdown();
        s->task.join();
    }
}

}  // namespace
