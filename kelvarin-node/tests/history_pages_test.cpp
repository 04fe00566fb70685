// Walking a peer's blocks in pages with the next page read ahead: every block once, in order,
// each page prepared before it is taken, and the first failure (peer, page shape or taker) ends it.
#include <gtest/gtest.h>

#include <mutex>

#include "kelvarin_node/coordinator/history_cache.hpp"
#include "kelvarin_node/node/node.hpp"

namespace c = kelvarin_node::coordinator;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;

namespace {

// A peer holding blocks 1..height that refuses pages of more than `cap` blocks as too large.
struct FakePeer {
    i128 height = 20;
    i128 cap = 4;
    i128 fail_at = -1;       // a page starting here is refused
    i128 misplace_at = -1;   // a page starting here names another start
    mutable std::mutex mu;
    mutable std::vector<std::string> asked;

    kelvarin_core::Result<Json> get(const std::string& path) const {
        {
            std::lock_guard lk(mu);
            asked.push_back(path);
        }
        const std::string rest = path.substr(c::BLOCKS_PATH_PREFIX.size());
        const i128 start = std::stoll(rest.substr(0, rest.find('/')));
        const i128 count = std::stoll(rest.substr(rest.find('/') + 1));
        if (count > cap) return kelvarin_core::err(std::string(kelvarin_node::node::E_PAGE_CAP));
        if (start == fail_at) return kelvarin_core::err("peer gone");
        List blocks;
        for (i128 h = start + 1; h <= std::min(height, start + count); ++h)
            blocks.push_back(Json(Object{{"height", Json(h)}}));
        const i128 named = start == misplace_at ? start + 1 : start;
        return Json(Object{{"blocks", Json(std::move(blocks))}, {"from", Json(named)}});
    }
};

struct Walk {
    std::vector<i128> taken;
    std::vector<size_t> page_sizes;
    int prepared = 0;  // counted on the reading thread, one page after another
    std::string error = "ok";
};

Walk walk(const FakePeer& peer, i128 from, i128 to, i128 fail_sink_at = -1) {
    Walk w;
    auto r = c::stream_block_pages(
        [&](const std::string& p) { return peer.get(p); }, c::u128(from), c::u128(to),
        [&](List& page) -> kelvarin_core::Result<void> {
            w.page_sizes.push_back(page.size());
            for (const Json& b : page) {
                const i128 h = *b.get("height")->as_int();
                if (h == fail_sink_at) return kelvarin_core::err("taker refused");
                w.taken.push_back(h);
            }
            return {};
        },
        [&](const List&) { ++w.prepared; });
    if (!r) w.error = r.error().message;
    return w;
}

std::vector<i128> range(i128 first, i128 last) {
    std::vector<i128> out;
    for (i128 h = first; h <= last; ++h) out.push_back(h);
    return out;
}

}  // namespace

TEST(HistoryPages, every_block_once_in_order_in_pages_the_peer_accepts) {
    FakePeer peer;
    Walk w = walk(peer, 3, 20);
    EXPECT_EQ(w.error, "ok");
    EXPECT_EQ(w.taken, range(4, 20));
    EXPECT_EQ(w.page_sizes, (std::vector<size_t>{4, 4, 4, 4, 1}));
    EXPECT_EQ(w.prepared, 5);
    // Nothing to walk asks nothing.
    FakePeer idle;
    EXPECT_EQ(walk(idle, 20, 20).page_sizes.size(), 0u);
    EXPECT_TRUE(idle.asked.empty());
}

TEST(HistoryPages, the_first_failure_ends_the_walk) {
    struct Row {
        const char* name;
        i128 fail_at, misplace_at, fail_sink_at;
        std::string error;
        std::vector<i128> taken;
    };
    const std::vector<Row> rows = {
        {"peer refuses the third page", 8, -1, -1, "peer gone", range(1, 8)},
        {"second page names another start", -1, 4, -1, std::string(c::E_HISTORICAL_PAGE), range(1, 4)},
        {"taker refuses block 6", -1, -1, 6, "taker refused", range(1, 5)},
        {"peer refuses the first page", 0, -1, -1, "peer gone", {}},
    };
    for (const auto& row : rows) {
        FakePeer peer;
        peer.fail_at = row.fail_at;
        peer.misplace_at = row.misplace_at;
        Walk w = walk(peer, 0, 20, row.fail_sink_at);
        EXPECT_EQ(w.error, row.error) << row.name;
        EXPECT_EQ(w.taken, row.taken) << row.name;
        // Asked: the first page once too large, the pages taken, the one read ahead.
        EXPECT_LE(peer.asked.size(), 1 + w.page_sizes.size() + 1) << row.name;
    }
}
