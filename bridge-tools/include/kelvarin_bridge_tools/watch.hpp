#pragma once
// The external-lock watcher's module: confirms one lock event of an Ethereum-style chain on two
// independent providers, and keeps each confirmed observation once in an append-only store.
// An observation is a report: it never authorizes a mint or a release.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_bridge_tools/error.hpp"
#include "kelvarin_bridge_tools/transport.hpp"
#include "kelvarin_core/generic_json.hpp"

namespace kelvarin_bridge_tools::watch {

using Value = kelvarin_core::json::GenericJson;
using u128 = unsigned __int128;

inline constexpr uint64_t RPC_TIMEOUT_SECS = 8;
inline constexpr size_t MAX_RPC_REPLY = 200'000;
inline constexpr size_t MAX_LOGS = 500;
inline constexpr uint64_t MAX_LOG_INDEX = 1'000'000;
inline constexpr std::string_view STATUS_TEXT = "finalized-tag-observed-two-rpc-NOT-light-client";

inline constexpr std::string_view ERR_HTTPS_ONLY = "external bridge RPC requires HTTPS authority only";
inline constexpr std::string_view ERR_SAME_HOST = "RPC endpoints must have different hostnames";
inline constexpr std::string_view ERR_CHAIN_ID = "invalid expected external chain ID";
inline constexpr std::string_view ERR_ALLOWLIST = "invalid allowlisted bridge contract or event topic";
inline constexpr std::string_view ERR_TX_OR_INDEX = "invalid transaction or log index";
inline constexpr std::string_view ERR_METHOD = "unapproved RPC method";
inline constexpr std::string_view ERR_REDIRECT = "RPC redirect denied";
inline constexpr std::string_view ERR_UNAVAILABLE = "RPC endpoint unavailable";
inline constexpr std::string_view ERR_OVERSIZED = "RPC response oversized";
inline constexpr std::string_view ERR_MALFORMED = "RPC response malformed/error";
inline constexpr std::string_view ERR_NUMERIC = "invalid Ethereum numeric encoding";
inline constexpr std::string_view ERR_TOO_LARGE = "Ethereum quantity too large to record";
inline constexpr std::string_view ERR_CHAIN_MISMATCH = "external RPC chain ID mismatch";
inline constexpr std::string_view ERR_NO_HEAD = "no finalized head/receipt";
inline constexpr std::string_view ERR_HEAD_HASH = "invalid finalized head hash";
inline constexpr std::string_view ERR_EVENTS = "malformed event list";
inline constexpr std::string_view ERR_BLOCK = "missing external source block";
inline constexpr std::string_view ERR_NOT_FINAL = "transaction is not at or below finalized head";
inline constexpr std::string_view ERR_FAILED_TX = "unconfirmed/failed external transaction";
inline constexpr std::string_view ERR_EVENT = "expected external lock event absent/ambiguous";
inline constexpr std::string_view ERR_DISAGREE = "RPC providers disagree about source receipt/event";
inline constexpr std::string_view ERR_AUTHORIZES = "observation must not authorize asset movement";
inline constexpr std::string_view ERR_OBSERVATION = "malformed observation";

Result<std::string> endpoint_hostname(std::string_view url);
bool is_addr(std::string_view text);
bool is_hex32(std::string_view text);
Result<u128> eth_uint(const Value* value);

class EthereumObserver {
public:
    static Result<EthereumObserver> make(std::string endpoint_a, std::string endpoint_b, int64_t expected_chain_id,
                                         std::string_view contract, std::string_view topic0,
                                         std::shared_ptr<transport::Transport> transport);
    Result<Value> observe(std::string_view tx_hash, uint64_t log_index);
    Result<Value> observe_endpoint(const std::string& url, std::string_view tx_hash, uint64_t log_index);
    Result<Value> rpc(const std::string& url, std::string_view method, Value params);

private:
    EthereumObserver() = default;
    std::string endpoint_a_, endpoint_b_, contract_, topic0_;
    int64_t expected_chain_id_ = 0;
    std::shared_ptr<transport::Transport> transport_;
};

class ObservationStore {
public:
    static Result<ObservationStore> make(const std::string& path);
    // True when a new row was written, false when the event was stored already.
    Result<bool> record(const Value& observation) const;
    const std::string& path() const { return path_; }

private:
    explicit ObservationStore(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace kelvarin_bridge_tools::watch
