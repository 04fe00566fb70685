/*
 * Checks the reading of resident memory from process status text and the guard that turns a
 * crossed memory or wall-clock limit into a lasting abort. Samples are fed by hand through tick,
 * or spawn is left to raise the aborted flag by itself; check then returns the recorded reason as
 * an error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zavelo_ai_app/guard.hpp"

using namespace zavelo_ai_app::guard;

TEST(Guard, StatusRssParsing) {
    EXPECT_EQ(parse_status_rss("Name:\tx\nVmPeak:\t 10 kB\nVmRSS:\t  2048 kB\r\nVmData: 1 kB\n"), 2048u * 1024);
    EXPECT_EQ(parse_status_rss("VmRSS: 5 kBkB\n"), 5u * 1024);
    EXPECT_EQ(parse_status_rss("Name: x\n"), 0u);
    EXPECT_EQ(parse_status_rss("VmRSS: lots kB\n"), 0u);
    EXPECT_GT(read_rss_bytes(), 0u);
}

TEST(Guard, MemoryReasonWinsAndStays) {
    ResourceGuard g(1, 0, 0);  // 1 MiB and 0 s: both limits cross in the first tick
    EXPECT_TRUE(g.check());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g.tick(1, 3'000'000);
    ASSERT_FALSE(g.check());
    EXPECT_EQ(g.check().error().message, "RSS 3 MB exceeded limit 1 MB");
    g.trigger_abort("later");
    EXPECT_EQ(g.check().error().message, "RSS 3 MB exceeded limit 1 MB");
    EXPECT_EQ(g.peak_rss.load(), 3'000'000u);
}

TEST(Guard, PeakOnlyGrowsAndWallClockTrips) {
    ResourceGuard g(4096, 3600, 100);
    g.tick(1, 500);
    g.tick(2, 200);
    EXPECT_EQ(g.peak_rss.load(), 500u);
    EXPECT_TRUE(g.check());

    auto spawned = ResourceGuard::spawn(4096, 0);
    // Polls for at most about 100 * 20 ms = 2 s, so the test moves on soon after the abort and
    // cannot hang if none comes.
    for (int i = 0; i < 100 && !spawned->aborted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(spawned->check());
    EXPECT_EQ(spawned->check().error().message, "wall-clock limit 0 s exceeded");

    auto zero_mem = ResourceGuard::spawn(0, 3600);
    for (int i = 0; i < 100 && !zero_mem->aborted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(zero_mem->check());
    EXPECT_TRUE(zero_mem->check().error().message.ends_with("exceeded limit 0 MB"));
}
