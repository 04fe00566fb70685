// Resident memory of the dashboard program serving a store of full 100-transfer ML-DSA blocks at
// growing heights: it holds the head state, a few whole blocks and a compact index, not the chain.
// KELVARIN_DASHBOARD_REFERENCE may name another dashboard program to measure side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvarin_core/store.hpp"
#include "support/dash_fixture.hpp"
#include "support/loopback.hpp"
#include "support/served_program.hpp"
#include "test_support.hpp"

using namespace dash_test;

namespace {

constexpr size_t kPerBlock = 100;

// VmRSS and VmHWM of a process, in MB.
std::pair<double, double> memory_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    double rss = 0, hwm = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024.0;
        if (line.starts_with("VmHWM:")) hwm = std::atof(line.c_str() + 6) / 1024.0;
    }
    return {rss, hwm};
}

// Waits for the served program to answer at the chain's height, reads the pages that touch old
// blocks, and reports its memory.
std::pair<double, double> read_pages(const ServedProgram& p, uint16_t port, const Json& chain) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    const std::string height = "\"height\":" + std::to_string(chain.get("blocks")->as_list()->size()) + ",";
    while (http_get(port, "/api/overview").body.find(height) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "dashboard did not serve: " << p.log();
            return {0, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto& blocks = *chain.get("blocks")->as_list();
    const std::string old_tx = kelvarin_core::json::digest(blocks[1].get("transactions")->as_list()->front());
    EXPECT_EQ(http_get(port, "/api/tx/" + old_tx).status, 200);
    EXPECT_EQ(http_get(port, "/api/block/3").status, 200);
    EXPECT_EQ(http_get(port, "/api/transactions?page=40&limit=100").status, 200);
    EXPECT_EQ(http_get(port, "/api/blocks?limit=100").status, 200);
    return memory_mb(p.pid());
}

std::pair<double, double> served_memory(const std::string& program, uint16_t port, const fs::path& home,
                                        const Json& chain) {
    ServedProgram p({program, "--home", home.string(), "--port", std::to_string(port)}, home / "dashboard.log");
    return read_pages(p, port, chain);
}

}  // namespace

TEST(DashboardMemorySoak, resident_memory_stays_flat_as_the_served_store_grows) {
    const std::string ours = std::string(KELVARIN_BINARY_DIR) + "/dashboard/kelvarin-dashboard";
    const char* reference = std::getenv("KELVARIN_DASHBOARD_REFERENCE");
    auto t = test_chain::make(kelvarin_core::crypto::ED25519_DEMO, kelvarin_core::crypto::ML_DSA_65);
    TempHome home;
    std::vector<double> following_rss;
    // One program left running while the store grows: it verifies only the new blocks.
    const uint16_t ports = kelvarin_node::testing::reserved_port_block(20000, 500, 2);
    const uint16_t follow_port = ports + 1;
    std::unique_ptr<ServedProgram> follower;
    for (size_t height : {size_t(40), size_t(80), size_t(160)}) {
        const size_t have = t.chain.get("blocks")->as_list()->size();
        for (size_t b = have; b < height; ++b) {
            auto done = kelvarin_core::core::local_finalize(
                t.chain, test_chain::transfers(t.funder, 1 + kelvarin_core::json::i128(kPerBlock * b), kPerBlock, 3, b),
                test_chain::first_n(t.validators, 3));
            ASSERT_TRUE(done.has_value()) << done.error().message;
        }
        fs::remove(home.path() / kelvarin_core::store::STORE_FILE_NAME);
        {
            auto store = kelvarin_core::store::NodeStore::open(home.path() / kelvarin_core::store::STORE_FILE_NAME);
            ASSERT_TRUE(store && store->import_chain(t.chain));
        }
        const auto [rss, hwm] = served_memory(ours, ports, home.path(), t.chain);
        std::printf("SOAK height=%zu store_mb=%.1f rss_mb=%.1f peak_mb=%.1f\n", height,
                    double(fs::file_size(home.path() / kelvarin_core::store::STORE_FILE_NAME)) / 1e6, rss, hwm);
        std::fflush(stdout);  // the served child must not inherit buffered lines
        EXPECT_GT(rss, 0) << "the program ended early";
        if (!follower)
            follower = std::make_unique<ServedProgram>(
                std::vector<std::string>{ours, "--home", home.path().string(), "--port", std::to_string(follow_port)},
                home.path() / "follower.log");
        const auto [follow_rss, follow_hwm] = read_pages(*follower, follow_port, t.chain);
        std::printf("SOAK following height=%zu rss_mb=%.1f peak_mb=%.1f\n", height, follow_rss, follow_hwm);
        following_rss.push_back(follow_rss);
        std::fflush(stdout);
        if (reference) {
            const auto [ref_rss, ref_hwm] = served_memory(reference, ports, home.path(), t.chain);
            std::printf("SOAK reference height=%zu rss_mb=%.1f peak_mb=%.1f\n", height, ref_rss, ref_hwm);
            std::fflush(stdout);
        }
    }
    // Four times the blocks may not double what a running dashboard keeps resident.
    EXPECT_LT(following_rss.back(), 2 * following_rss.front());
}
