#pragma once
// The block executor: the state after a block, exactly as applying its transactions one after
// another gives it, reached through wave segments on worker threads, barriers run alone, and
// cross-shard transfers settled by receipts; sequential execution whenever it cannot vouch.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_exec::engine {

using kelvarin_core::Result;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

inline constexpr size_t MAX_BLOCK_TXS = 100;
inline constexpr size_t MAX_SHARDS = 1024;

inline constexpr std::string_view SEG_WAVE = "wave";
inline constexpr std::string_view SEG_BARRIER = "barrier";
inline constexpr std::string_view SEG_CROSS = "cross";
inline constexpr std::string_view SEG_SERIAL_GUARD = "serial-guard";

inline constexpr std::string_view E_TX_CAP = "block transaction cap exceeded";
inline constexpr std::string_view E_SHARD_COUNT = "invalid shard count";
inline constexpr std::string_view E_CROSS_RECIPIENT = "cross recipient missing";
inline constexpr std::string_view E_CROSS_AMOUNT = "cross amount not an integer";
inline constexpr std::string_view E_RECIPIENT_OVERFLOW = "recipient balance overflow";
inline constexpr std::string_view E_UNSETTLED = "cross-shard receipts left unsettled at segment end";
inline constexpr std::string_view E_FEE_POOL_LIMIT = "fee pool at its limit";

enum class Class { Wave, Barrier, Cross };

struct SegmentInfo {
    std::string kind;
    size_t len = 0;
    std::optional<size_t> waves;     // "wave" segments only
    std::optional<bool> fell_back;   // "wave" segments only
    bool operator==(const SegmentInfo&) const = default;
};

struct ExecInfo {
    std::vector<SegmentInfo> segments;
    std::optional<std::string> fallback_reason;
    size_t shard_count = 0;
    size_t workers = 0;
    size_t tx_count = 0;
    size_t wave_txs = 0;
    size_t barrier_txs = 0;
    size_t cross_txs = 0;
    size_t receipts_settled = 0;
    size_t waves = 0;
    size_t sequential_wave_segments = 0;
    bool fell_back = false;
};

struct BlockOutcome {
    Json state;
    ExecInfo info;
};

Result<BlockOutcome> execute_block(const Json& state, const kelvarin_core::json::List& txs, i128 height,
                                   std::string_view genesis_hash, size_t shard_count, size_t workers);

// True when in-order execution of the batch costs less than this executor: every transaction
// is a native transfer, whose application is a few map updates, so the analysis, projected
// copies and merge cost more than running them one after another (signatures are checked in
// parallel either way).
bool in_order_pays(const kelvarin_core::json::List& txs);

// Executes the whole block in order from the input state, keeping the report filled so far.
Result<BlockOutcome> sequential_fallback(const Json& state, std::span<const Json> txs, i128 height,
                                         std::string_view genesis_hash, ExecInfo report, std::string_view reason);

// The class of one transaction against the block's input state (Wave or Barrier from the access
// analysis, Cross for a native transfer between shards); an error when the analysis fails.
Result<Class> classify(const Json& tx, const Json& state, size_t shard_count);

}  // namespace kelvarin_exec::engine
