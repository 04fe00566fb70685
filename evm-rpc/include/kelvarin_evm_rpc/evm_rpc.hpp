#pragma once
// kelvarin-evm-rpc: a loopback JSON-RPC 2.0 gateway onto the chain's EVM subledger. It keeps a
// replica of the validators' verified chain in memory, re-executes each new block for its EVM
// receipts, answers the eth_/net_/web3_ methods from that, and finalises queued raw Ethereum
// transactions into blocks through the coordinator's BFT rounds.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvarin_ui/server_core.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_evm/tx.hpp"

namespace kelvarin_evm_rpc::evm_rpc {

using kelvarin_core::json::GenericJson;
using kelvarin_core::json::Json;
using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 32>;
using Address = kelvarin_evm::Address;
using kelvarin_evm::U256;

inline constexpr std::string_view SERVICE = "kelvarin-evm-rpc/1.8.2";
inline constexpr uint64_t CHAIN_ID = 913702;
inline constexpr std::string_view CHAIN_ID_HEX = "0xdf126";
inline constexpr std::string_view DEFAULT_HOME = ".kelvarin-network";
inline constexpr uint16_t DEFAULT_PORT = 47945;
inline constexpr size_t MAX_WORKERS = 32;
// At most this many workers run EVM calls or log scans at once, so cheap methods always find one.
inline constexpr size_t MAX_HEAVY_CALLS = 24;
// The wall-clock time one eth_call, eth_estimateGas or eth_getLogs may take; past it the EVM or
// the log scan stops and the client gets WORK_BUDGET_CODE with the budget in the message.
inline constexpr std::chrono::milliseconds WORK_BUDGET{10000};
inline constexpr int64_t WORK_BUDGET_CODE = -32005;
inline constexpr size_t MAX_BODY = 4194304;
inline constexpr size_t MAX_BATCH = 100;
inline constexpr size_t QUEUE_LIMIT = 256;
inline constexpr size_t FAILED_LIMIT = 256;
inline constexpr uint64_t LOG_RANGE_LIMIT = 10000;
inline constexpr uint64_t CALL_GAS_CAP = 16777216;
inline constexpr uint64_t BLOCK_GAS_LIMIT = 30000000;
inline constexpr uint64_t BLOCK_EPOCH = 1767225600;
inline constexpr std::string_view TX_CHAIN_ID = "kelvarin-local-devnet-10";

struct Queued {
    Json tx;
    kelvarin_evm::SignedTx signed_tx;
    std::string raw;
};

struct EvmTx {
    Json receipt;
    kelvarin_evm::SignedTx signed_tx;
    size_t index = 0;
    uint64_t first_log_index = 0;
    std::string raw;
    std::string kind;
};

struct BlockInfo {
    std::string hash;
    std::string parent_hash;
    std::string tx_root;
    std::string state_root;
    std::vector<EvmTx> evm_txs;
    std::optional<std::string> receipts_root;
    uint64_t height = 0;
    uint64_t gas_used = 0;
    std::array<uint8_t, 256> logs_bloom{};
    size_t size = 0;
};

// Followed blocks and their hash indexes. Blocks are only ever appended, and a deque keeps every
// element in place while it grows, so a block found under the shared lock stays readable after.
class BlockStore {
public:
    size_t size() const;
    const BlockInfo& at(size_t height) const;
    std::optional<uint64_t> block_height(const std::string& hash) const;
    std::optional<std::pair<uint64_t, size_t>> tx_position(const std::string& hash) const;
    void append(BlockInfo block);

private:
    mutable std::shared_mutex mu_;
    std::deque<BlockInfo> blocks_;
    std::unordered_map<std::string, uint64_t> by_hash_;
    std::unordered_map<std::string, std::pair<uint64_t, size_t>> tx_by_hash_;
};

// The first size() blocks of a store, as one state or snapshot sees them: copying a view copies no
// block, and what a later state appended stays out of an earlier view.
class BlockView {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const BlockInfo& operator[](size_t height) const { return store_->at(height); }
    const BlockInfo& back() const { return (*this)[count_ - 1]; }
    std::optional<uint64_t> find_block(const std::string& hash) const;
    std::optional<std::pair<uint64_t, size_t>> find_tx(const std::string& hash) const;
    bool has_tx(const std::string& hash) const { return find_tx(hash).has_value(); }
    // Adds a block after the last one of this view. The store either ends there too or already
    // holds the same block there (a view that fell behind); anything else is refused.
    std::expected<void, std::string> push_back(BlockInfo block);

private:
    std::shared_ptr<BlockStore> store_;
    size_t count_ = 0;
};

// The follower's working chain document (genesis and the other top-level members, the blocks as
// hash, height and state root, and the state after the last of them), brought forward in place.
struct Replay;

struct Shared {
    std::deque<std::pair<std::string, std::string>> failed;
    BlockView blocks;
    // The state after the head block; never changed once published, replaced for every new block.
    std::shared_ptr<const Json> state;
    std::shared_ptr<Replay> replay;
    std::vector<Queued> queue;
    std::optional<std::string> last_error;

    // The starting value for a checked genesis chain document (no blocks).
    static Shared initial(Json genesis_chain);
    uint64_t head() const { return blocks.empty() ? 0 : uint64_t(blocks.size() - 1); }
};

// The mutex that owns `Shared` and the condition variable the producer waits on. `snapshot` is
// an immutable copy of the followed chain that the follower replaces whenever it grows: calls,
// estimates and log queries run on it without holding `mu`, so a long one never delays the rest.
// A copy shares the blocks, the indexes and the state, so publishing costs no more per block at
// height 1000 than at height 10.
struct SharedCell {
    std::mutex mu;
    std::condition_variable cv;
    Shared state;
    std::shared_ptr<const Shared> snapshot;
    // EVM executions and log scans running now; beyond MAX_HEAVY_CALLS a request is refused.
    std::atomic<size_t> heavy{0};
    // Per-request work budget of the heavy methods (WORK_BUDGET unless a test shortens it).
    std::chrono::milliseconds work_budget = WORK_BUDGET;

    // Replaces the snapshot with the current state; `mu` must be held.
    void publish() { snapshot = std::make_shared<const Shared>(state); }
};
using SharedHandle = std::shared_ptr<SharedCell>;

struct RpcError {
    int64_t code = 0;
    std::string message;
    std::optional<GenericJson> data;
};
using RpcResult = std::expected<GenericJson, RpcError>;

// ---- encodings ----
std::string qty(uint64_t v);
std::string qty(unsigned __int128 v);
std::string qty(const U256& v);
std::string hex_bytes(std::span<const uint8_t> b);
// "0x" prefix (lowercase x, text of 2 or more characters) removed, then even-length hex.
std::optional<Bytes> data_hex(std::string_view text);

// ---- parameter readers ----
std::expected<Address, RpcError> parse_addr(const GenericJson* v);
std::expected<std::optional<U256>, RpcError> parse_qty(const GenericJson* v);
std::expected<uint64_t, RpcError> block_number(const Shared& s, const GenericJson* v);
const Json* map_get(const Json& state, std::string_view table, std::string_view key);

// ---- objects ----
std::array<uint8_t, 256> bloom_of(const std::vector<const Json*>& receipts);
GenericJson block_object(const BlockInfo& block, bool full);
struct Placement {
    const BlockInfo* block;
    size_t index;
    const Json* receipt;
};
GenericJson tx_object(const kelvarin_evm::SignedTx& tx, std::optional<Placement> placement);
std::vector<GenericJson> log_objects(const BlockInfo& block, const EvmTx& tx);
GenericJson receipt_object(const BlockInfo& block, const EvmTx& tx);

// ---- follower and producer ----
std::expected<size_t, std::string> follow(Shared& s, const Json& verified_chain);
// Makes `next` (a followed copy of the snapshot) the state, keeping the queue and failure records
// of the current state minus what `next` has included, and publishes it; `mu` must be held.
void adopt(SharedCell& cell, Shared next);
[[noreturn]] void producer(std::filesystem::path home, SharedHandle handle);

// ---- JSON-RPC ----
RpcResult dispatch(const SharedHandle& handle, const std::string& method, const GenericJson& params);
GenericJson handle_one(const SharedHandle& handle, const GenericJson& request);
GenericJson handle_body(const SharedHandle& handle, std::string_view body);
// The whole HTTP answer with the gateway's headers.
std::string response_bytes(std::string_view status, std::string_view body, bool keep_alive);
// The gateway's limits and request handling on the shared connection core.
kelvarin_ui::httpx::Limits server_limits();
kelvarin_ui::httpx::Program server_program(SharedHandle handle);

// ---- entry ----
int main(const std::vector<std::string>& args);
int cmd_serve(const std::vector<std::string>& args);
int cmd_fund(const std::vector<std::string>& args);
// A command's flag value: the argument after the first occurrence, absent when it is last.
std::optional<std::string> flag(const std::vector<std::string>& args, std::string_view name);
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace kelvarin_evm_rpc::evm_rpc
