// Long liveness runs, out of the default suite (label soak): 50 sends killed at random moments in
// each consensus mode, and the time of 20 sends with one validator hung (SIGSTOP) against 20
// with that validator killed, interleaved and printed as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "support/devnet.hpp"
#include "support/liveness.hpp"

namespace t = kelvarin_node::testing;
using kelvarin_core::json::Json;

namespace {

t::DevnetOptions mode(const char* consensus) {
    t::DevnetOptions o;
    o.consensus = consensus;
    return o;
}

void expect_one_head(const t::Devnet& net) {
    auto heads = net.heads();
    ASSERT_EQ(heads.size(), size_t(net.nodes()));
    for (const auto& h : heads) EXPECT_EQ(h, heads.front());
}

void kill_loop(const char* consensus, unsigned seed) {
    t::Devnet net(mode(consensus));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    const auto outcome = t::kill_sends_at_random(net, 50, seed);
    for (const auto& f : outcome.failures) ADD_FAILURE() << f;
    std::printf("%-12s 50 killed sends: %d left a journalled block that the next send finalised first, "
                "%d left a pending commit for resume\n",
                consensus, outcome.recovered, outcome.resumed);
    expect_one_head(net);
}

// Seconds of each of `count` sends.
std::vector<double> timed_sends(const t::Devnet& net, int count, int first_amount) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = net.send(first_amount + i);
        out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"quorum_committed\":true"), std::string::npos) << r.out;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Four rounds of five sends with validator 3 killed, then five with it hung, so that both
// conditions see the same machine load.
void straggler_table(const char* consensus) {
    t::Devnet net(mode(consensus));
    ASSERT_TRUE(net.initialised()) << net.init_error();
    ASSERT_TRUE(net.start_all()) << net.logs();
    timed_sends(net, 2, 1);  // warm-up

    std::vector<double> killed, stopped;
    int amount = 10;
    for (int round = 0; round < 4; ++round) {
        net.kill_node(3);
        for (double s : timed_sends(net, 5, amount)) killed.push_back(s);
        amount += 5;
        ASSERT_TRUE(net.start(3)) << net.logs();
        auto synced = net.command({"sync", "--from-port", std::to_string(net.port(0)), "--to-port",
                                   std::to_string(net.port(3))});
        ASSERT_EQ(synced.status, 0) << synced.err;
        net.pause_node(3);
        for (double s : timed_sends(net, 5, amount)) stopped.push_back(s);
        amount += 5;
        net.resume_node(3);
    }

    const double mk = median(killed), ms = median(stopped);
    const double worst = *std::max_element(stopped.begin(), stopped.end());
    std::printf("%-12s 20 sends each | validator killed: median %7.1f ms | hung (SIGSTOP): median %7.1f ms, "
                "max %7.1f ms | median ratio %.2f, worst hung / median killed %.2f\n",
                consensus, mk * 1000, ms * 1000, worst * 1000, ms / mk, worst / mk);
    EXPECT_LE(ms, 2 * mk);
}

}  // namespace

TEST(LivenessSoak, fifty_single_round_sends_killed_at_random_moments) { kill_loop("single-round", 101); }
TEST(LivenessSoak, fifty_bft_sends_killed_at_random_moments) { kill_loop("bft-lab", 202); }
TEST(LivenessSoak, single_round_sends_with_a_hung_validator_against_a_killed_one) { straggler_table("single-round"); }
TEST(LivenessSoak, bft_sends_with_a_hung_validator_against_a_killed_one) { straggler_table("bft-lab"); }
