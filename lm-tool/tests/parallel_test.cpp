// The data-parallel pool hands every index to exactly one worker, whether the workers are still
// spinning from the last job or asleep, and whether parts are fixed or taken in chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zavelo_ai_app/parallel.hpp"

using namespace zavelo_ai_app;

TEST(ParallelPool, EveryIndexOnceInFixedPartsAndChunks) {
    parallel::set_workers(4);
    struct Case { size_t count, chunk; };  // chunk 0: fixed parts
    const Case cases[] = {{0, 0}, {1, 0}, {3, 0}, {1000, 0}, {0, 7}, {5, 7}, {1000, 1}, {1000, 32}, {1001, 1000}};
    for (int round = 0; round < 2000; ++round) {
        const Case& c = cases[round % std::size(cases)];
        std::vector<std::atomic<int>> seen(c.count);
        auto body = [&](size_t begin, size_t end) {
            ASSERT_LE(begin, end);
            ASSERT_LE(end, c.count);
            for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
        };
        if (c.chunk == 0) parallel::parallel_for(c.count, body);
        else parallel::parallel_chunks(c.count, c.chunk, body);
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "count " << c.count << " chunk " << c.chunk << " index " << i;
        // Now and then a pause long enough for the workers to go to sleep between jobs.
        if (round % 400 == 399) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
