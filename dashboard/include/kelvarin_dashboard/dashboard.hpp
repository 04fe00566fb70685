#pragma once
// The dashboard's read API: one router over a verified snapshot, and the views it dispatches to.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_dashboard/cache.hpp"

namespace kelvarin_node::http {
class Client;
}

namespace kelvarin_dashboard {

using Value = kelvarin_core::json::GenericJson;
using kelvarin_core::json::List;
using Query = std::map<std::string, std::vector<std::string>>;
template <typename T>
using DResult = std::expected<T, DErr>;

inline constexpr std::string_view kEndpointNotFound = "API endpoint not found";
// A path address that fails `is_addr`.
inline constexpr std::string_view kInvalidAddress = "invalid address";

struct ReadView;

struct Dashboard {
    std::shared_ptr<kelvarin_node::http::Client> client;  // absent: every probe is "URLError"
    std::string consensus;
    std::optional<std::string> tls_home;
    std::shared_ptr<VerifiedCache> cache;
    unsigned validator_count = 0;
    std::optional<uint16_t> base_port;

    // One GET under "/api/": the route's answer or its error.
    DResult<Value> api(std::string_view path, const Query& query) const;
    DResult<Value> overview(const Snapshot& snapshot) const;
    std::vector<Value> peers() const;
    // GET /api/amm/quote: one swap priced on the snapshot (an estimate, not a reservation).
    DResult<Value> amm_quote(const ReadView& view, const Query& query) const;
};

// What the router prepares for every route of one request: the snapshot's blocks and state,
// borrowed from it rather than copied per request. A view filled by hand owns what it is given.
struct ReadView {
    std::shared_ptr<const Snapshot> snapshot;

    static ReadView of(std::shared_ptr<const Snapshot> snapshot);
    // The served blocks; all but the newest few may be stubs (see block()).
    const List& blocks() const;
    uint64_t height() const { return blocks().size(); }
    const Json& state() const;
    const ChainIndex& index() const;
    // The whole block at a height (1-based, within height()), read from the store when only its
    // stub is held; a typed error when the store no longer holds it.
    DResult<std::shared_ptr<const Json>> block(uint64_t height) const;
    void set_blocks(List blocks);
    void set_state(Json state);

private:
    const List* blocks_ = nullptr;
    const Json* state_ = nullptr;
    std::shared_ptr<const List> own_blocks_;
    std::shared_ptr<const Json> own_state_;
    std::shared_ptr<const ChainIndex> index_;
};

// Shared helpers of the read routes.
DResult<int64_t> bounded(const Query& query, std::string_view name, int64_t fallback, int64_t max);
std::optional<std::string> get_str(const Json& value, std::string_view key);
// The object under `key`; an empty one when missing or not an object.
const kelvarin_core::json::Object& map_of(const Json& value, std::string_view key);
bool is_addr(std::string_view text);
// 64 characters, each a digit or a lowercase a..f (block and transaction hashes).
bool is_hex64(std::string_view text);
Json state_of(const Json& chain);
// A chain value as a generic value (members in canonical order; integers beyond 64 bits as doubles).
Value j2v(const Json& value);
Value brief_block(const Json& block);
Value brief_tx(const Json& tx, i128 height, size_t index);
// The chain's fixed number of logical shards.
inline constexpr size_t kShardCount = 4;
// Logical shard 0..3 of a native address.
DResult<int> partition(std::string_view address);
// The chain's Merkle root of each shard's part of the state; "ValueError" when they cannot be computed.
DResult<std::vector<std::string>> partition_roots(const Json& state);
DResult<Value> execution_plan(const List& txs);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" of a Unix time.
std::string sampled_at_text(int64_t secs, int64_t nanos);

// Routes (the router hands each the request's view).
DResult<Value> route_blocks(const ReadView& view, const Query& query);
DResult<Value> route_block(const ReadView& view, std::string_view ident);
DResult<Value> route_transactions(const ReadView& view, const Query& query);
DResult<Value> route_tx(const ReadView& view, std::string_view path);
DResult<Value> route_wallet_history(const ReadView& view, std::string_view address);
DResult<Value> route_proof(const ReadView& view, std::string_view path);
DResult<Value> route_account(const ReadView& view, std::string_view address);
DResult<Value> route_search(const ReadView& view, const Query& query);
DResult<Value> route_staking(const ReadView& view, const Json& genesis);
DResult<Value> route_staking_account(const ReadView& view, std::string_view address);
DResult<Value> route_parallel_head(const ReadView& view);
DResult<Value> route_parallel(const ReadView& view, std::string_view height);
DResult<Value> route_amm(const ReadView& view);
DResult<Value> route_shards(const ReadView& view);
DResult<Value> route_agents(const ReadView& view);
DResult<Value> route_starkx(const ReadView& view);
// Constant status reports (built afresh per request; they never read the chain).
Value interop_report();
Value compatibility_report();
inline constexpr std::string_view kContractNotFound = "contract not found";
DResult<Value> route_contracts(const ReadView& view);
DResult<Value> route_contract(const ReadView& view, std::string_view address);

// AMM pricing on signed 128-bit integers with the chain's 0.3% fee; failures are 400s.
inline constexpr std::string_view kQuoteOutput = "amm quote needs a positive integer output";
inline constexpr std::string_view kOutputMeetsReserve = "amm output meets or exceeds the reserve";
// The reserve a pool record holds of an asset: native balance for "ZUQ", EVM balance otherwise; 0 when absent.
i128 amm_reserve(const Json& state, const Json& pool, std::string_view asset);
DResult<i128> amm_get_amount_out(i128 amount_in, i128 reserve_in, i128 reserve_out);
// Rounded down, plus 1 always.
DResult<i128> amm_get_amount_in(i128 amount_out, i128 reserve_in, i128 reserve_out);
// Shortfall of the execution price against the spot price, in basis points.
DResult<i128> amm_price_impact_bps(i128 amount_in, i128 reserve_in, i128 reserve_out);

}  // namespace kelvarin_dashboard
