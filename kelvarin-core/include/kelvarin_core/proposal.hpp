#pragma once
// Block proposals: the candidate next block of a chain and the state after it.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::core {

using json::i128;
using json::Json;

inline constexpr size_t MAX_BLOCK_TXS = 100;
inline constexpr size_t MAX_BLOCK_TX_BYTES = 4000000;
inline constexpr size_t STATE_PARTITIONS = 4;
inline constexpr size_t TX_BYTES_HINT = 7000;
inline constexpr std::string_view PROPOSAL_MEMO_ENV = "KELVARIN_PROPOSAL_MEMO";
inline constexpr size_t PROPOSAL_MEMO_CAPACITY = 4;

inline constexpr std::string_view E_TX_CAP = "block transaction cap exceeded";
inline constexpr std::string_view E_BYTES_CAP = "block bytes cap exceeded";
inline constexpr std::string_view E_TX_ENCODING = "invalid tx encoding";
inline constexpr std::string_view E_HEADER_KEYS = "internal header keys";

// Block document members (the chain-document and genesis names live in genesis.hpp).
inline constexpr std::string_view B_CHAIN_ID = "chain_id";
inline constexpr std::string_view B_HEIGHT = "height";
inline constexpr std::string_view B_PARENT_HASH = "parent_hash";
inline constexpr std::string_view B_TRANSACTIONS = "transactions";
inline constexpr std::string_view B_TX_ROOT = "tx_root";
inline constexpr std::string_view B_SHARD_ROOTS = "shard_roots";
inline constexpr std::string_view B_STATE_ROOT = "state_root";
inline constexpr std::string_view B_EVM_RECEIPTS_ROOT = "evm_receipts_root";
inline constexpr std::string_view B_HASH = "hash";
inline constexpr std::string_view B_CERTIFICATE = "certificate";

// Byte offsets [start, end) of one transaction's canonical text inside the encoded list.
struct TxSpan {
    size_t start;
    size_t end;
};

struct EncodedTxs {
    std::string bytes;  // "[" canonical texts joined by "," "]"
    std::vector<TxSpan> spans;
};

struct ProposalResult {
    Json block;
    Json post_state;
};

struct ProposalWithReceipts {
    Json block;
    Json post_state;
    std::vector<Json> receipts;
};

EncodedTxs encode_tx_list(const json::List& txs);
// digest of the state's canonical text.
std::string state_root(const Json& state);

Result<ProposalResult> proposal(const Json& chain, const json::List& txs);
Result<ProposalResult> proposal_owned(const Json& chain, json::List txs);
Result<ProposalWithReceipts> proposal_with_receipts(const Json& chain, const json::List& txs);
Result<ProposalWithReceipts> proposal_full(const Json& chain, json::List txs, std::string_view encoded,
                                           const std::vector<TxSpan>& spans);

// One remembered proposal.
struct ProposalMemoEntry {
    i128 block_count = 0;
    std::string genesis_hash;
    std::string parent;
    std::string encoded_txs;
    Json pre_state;
    Json block;
    Json post_state;
};

struct ProposalMemo {
    std::mutex mutex;
    std::deque<ProposalMemoEntry> entries;  // oldest first, at most 4
};

// The process-wide memo, created empty on first use.
ProposalMemo& proposal_memo();
// Off only when KELVARIN_PROPOSAL_MEMO is exactly "0"; read on every call.
bool proposal_memo_enabled();

// Empties the proposal memo and the memo of block header digests, for benchmarks and tests in
// which one process stands for several (a coordinator and a validator).
void forget_proposals();

// What a proposal request is remembered by; the pre-state is compared separately.
struct ProposalMemoKey {
    i128 block_count = 0;
    std::string genesis_hash;
    std::string parent;
    std::string encoded_txs;
};

// The key of a chain document that takes part in a memo; none when it does not.
std::optional<ProposalMemoKey> memo_key(const Json& chain, std::string encoded_txs);
// Copies of the block and post-state remembered for the key and this pre-state. Another route
// of execution may keep its own memo of the same form.
std::optional<ProposalResult> memo_lookup(const ProposalMemoKey& key, const Json& pre_state,
                                          ProposalMemo& memo = proposal_memo());
void memo_store(ProposalMemoKey key, const Json& pre_state, const ProposalResult& result,
                ProposalMemo& memo = proposal_memo());

}  // namespace kelvarin_core::core
