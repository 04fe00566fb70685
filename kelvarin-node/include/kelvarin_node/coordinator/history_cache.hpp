#pragma once
// The coordinator's verified copy of a validator's chain history, brought up to a validator's
// head from its summary and pages of at most 8 blocks, each block re-executed before it counts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kelvarin_node/coordinator/peers.hpp"

namespace kelvarin_node::coordinator {

using kelvarin_core::json::u128;

// A verified chain document, shared read-only.
using SharedChain = std::shared_ptr<const Json>;

inline constexpr uint64_t MAX_ANNOUNCED_HEIGHT = 10000000;
inline constexpr uint64_t HISTORY_PAGE_BLOCKS = 8;
inline constexpr std::string_view SUMMARY_PATH = "/chain/summary";
inline constexpr std::string_view BLOCKS_PATH_PREFIX = "/chain/blocks/";

inline constexpr std::string_view E_SUMMARY_SHAPE = "invalid summary shape";
inline constexpr std::string_view E_ANNOUNCED_HEIGHT = "invalid announced chain height";
inline constexpr std::string_view E_HEAD_STATE = "head/claimed state inconsistent with verified history";
inline constexpr std::string_view E_CACHED_IDENTITY = "cached chain identity/height mismatch";
inline constexpr std::string_view E_GENESIS_ORIGIN = "invalid genesis origin";
inline constexpr std::string_view E_GENESIS_COMMITMENT = "untrusted genesis commitment";
inline constexpr std::string_view E_HISTORICAL_PAGE = "missing/malformed historical page";

// A GET of a path on one peer; the reply parsed, or the request's rejection.
using PathGetter = std::function<Result<Json>(const std::string& path)>;
// Takes one block of a walk; an error ends the walk and is returned unchanged.
using BlockSink = std::function<Result<void>(const Json& block)>;

// Hands the peer's blocks at positions from, from + 1, ..., to - 1 to `sink` in order, fetched
// by `get` in pages of at most 8 blocks, so that no answer grows with the chain. A page that the
// peer refuses as too large is asked again with half as many blocks.
Result<void> walk_block_pages(const PathGetter& get, u128 from, u128 to, const BlockSink& sink);
// Takes one page of a walk (consecutive blocks, in order); an error ends the walk.
using PageSink = std::function<Result<void>(List& blocks)>;
// Work on a page that needs nothing of the pages before it (checks ahead of its commits).
using PagePrepare = std::function<void(const List& blocks)>;
// The same walk a page at a time, with the next page read and prepared (on a thread of its own)
// while `sink` works on the current one, so that fetching, parsing and `prepare` overlap the
// caller's work. `get` and `prepare` must be callable from that thread.
Result<void> stream_block_pages(const PathGetter& get, u128 from, u128 to, const PageSink& sink,
                                const PagePrepare& prepare = {});

struct HistoryCache {
    // The last verified history (genesis, origin, total_supply, state, blocks), or none.
    SharedChain chain;
    uint64_t rebuilds = 0;
    uint64_t appended_blocks = 0;
    // Blocks of this height and above stay whole; older ones are retired as they are verified,
    // for callers that need the head rather than the history's transactions (0: all whole).
    u128 whole_from = 0;
    // How many of the newest blocks stay whole as the history grows (SIZE_MAX: all), for
    // coordinators that only extend the chain, so that their memory does not grow with it.
    size_t keep_newest = SIZE_MAX;

    // A verified history matching the summary (the `/chain/summary` answer of `port`, or its
    // error, returned unchanged). Fetches missing blocks from that port only. On success the
    // result is also the cache's chain; on failure the cache keeps what it held.
    Result<SharedChain> synchronize_with_summary(const PeerClient& peer, uint16_t port, const Result<Json>& summary);
};

}  // namespace kelvarin_node::coordinator
