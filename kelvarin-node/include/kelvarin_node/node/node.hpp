#pragma once
// One validator's whole state while it serves: key, chain, journals, pending pool, store.
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_core/store.hpp"
#include "kelvarin_node/admission.hpp"

namespace kelvarin_node::node {

using kelvarin_core::Reject;
using kelvarin_core::Result;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;

inline constexpr std::string_view CONSENSUS_BFT = "bft-lab";
inline constexpr std::string_view CONSENSUS_SINGLE_ROUND = "single-round";
inline constexpr std::string_view VALIDATOR_FILE = "validator.json";
inline constexpr std::string_view LOCKS_FILE = "locks.json";
inline constexpr std::string_view BFT_FILE = "bft.json";
inline constexpr size_t POOL_CAP = 1024;
// Peer chains and every chain view are bounded by this much canonical text.
inline constexpr size_t SYNC_CAP_BYTES = 8000000;
// Blocks below the newest few are kept in memory by hash, height and state root only; pages,
// `/chain` and sync comparisons read them whole from the store.
inline constexpr size_t RECENT_BLOCKS = 8;
// The refusal of a block page whose text would exceed that bound.
inline constexpr std::string_view E_PAGE_CAP = "historical page exceeds bounded response";

// Refusals of a block offered for commit.
inline constexpr std::string_view E_COMMIT_REQUEST = "wrong genesis / commit request";
inline constexpr std::string_view E_COMMIT_BLOCK = "invalid block";
inline constexpr std::string_view E_COMMIT_MODE = "block consensus mode mismatch";

// A new transaction or chain tip for the gossip plane.
struct Announce {
    enum class Kind { Tx, Block } kind = Kind::Tx;
    Json tx;
    i128 height = 0;
    std::string hash;

    static Announce of_tx(Json tx) { return Announce{Kind::Tx, std::move(tx), 0, {}}; }
    static Announce of_block(i128 height, std::string hash) { return Announce{Kind::Block, Json(), height, std::move(hash)}; }
};

// Bounded queue between the node and the gossip plane; the oldest entry gives way when full.
class AnnounceBus {
public:
    static constexpr size_t CAPACITY = 4096;
    void push(Announce a);
    std::vector<Announce> drain();
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<Announce> queue_;
};

void note_announce(const std::shared_ptr<AnnounceBus>& bus, Announce a);

// The BFT journal as the validator directory `dir` holds it on disk (bft.json and the changes
// logged after it), read without changing anything; null when there is neither file.
Result<Json> read_bft_journal(const std::filesystem::path& dir);

class Node {
public:
    static Result<Node> new_(const std::filesystem::path& home, std::string_view trusted_genesis_hash,
                             std::string_view consensus);

    std::string genesis_hash() const;
    i128 height() const;
    List validator_set() const;

    // Pending pool.
    Result<Json> submit_tx(const Json& tx);
    Json pending_txs() const;
    void prune_pending(const List& committed);
    void set_announce_bus(std::shared_ptr<AnnounceBus> bus) { announce = std::move(bus); }

    // Chain growth.
    Result<Json> accept_block(const Json& request);
    // Consecutive certified blocks on top of the head, each checked as accept_block checks it
    // (blocks at or below the head are passed over), stored with one durable write. The status
    // after the last, or the refusal of the first block refused (the blocks
    // before it stay accepted, as one accept_block each would have left them).
    Result<Json> accept_run(std::span<const Json> blocks);
    Result<Json> sync(const Json& request);

    // Read-only views.
    Json status() const;
    Result<Json> public_chain() const;
    Result<Json> public_summary() const;
    Result<Json> public_blocks(i128 start, i128 count) const;
    Json starkx_state() const;

    // Voting.
    Result<Json> vote(const Json& body);
    Result<Json> bft_propose(const Json& body);
    Result<Json> bft_prevote(const Json& body);
    // Passes a candidate (its `hash` value, may be absent) for (height, round) unless the node is
    // locked on another block at that height and `valid_proof` does not unlock it.
    Result<void> check_lock(i128 height, i128 round, const Json* candidate, const Json* valid_proof) const;
    Result<Json> bft_precommit(const Json& body);
    Result<Json> bft_timeout(const Json& body);
    Result<Json> sign_bft_once(i128 height, i128 round, std::string_view phase, std::string_view block_hash);
    Result<Json> sign_precommit(i128 height, i128 round, std::string_view block_hash);

    Json wallet;
    Json chain;
    Json locks;
    Json bft;
    std::vector<Json> pending;
    std::unordered_set<std::string> pending_ids;
    admission::SenderRateLimiter limiter;
    std::shared_ptr<AnnounceBus> announce;
    // Mutable: the read-only views read retired blocks back through the same connection.
    mutable kelvarin_core::store::NodeStore store;
    std::filesystem::path home;
    std::string consensus;

private:
    // The canonical text size of the chain's blocks, kept per head so that a refusal of `/chain`
    // costs nothing proportional to the chain. It stands for the head (height, tip hash) it was
    // counted for and is recounted once when the chain changed another way.
    struct BlocksText {
        i128 height = -1;
        std::string tip;
        size_t bytes = 0;
    };
    size_t blocks_text_bytes() const;
    // The chain's blocks at positions [from, to), whole: retired ones read back from the store.
    Result<List> whole_blocks(size_t from, size_t to) const;
    // The chain document with every block whole (for answers bounded by SYNC_CAP_BYTES).
    Result<Json> whole_chain() const;
    // Retires the blocks below the newest RECENT_BLOCKS; a failure leaves them whole.
    void retire_old_blocks() noexcept;
    // Called once a block is appended in place; keeps the count current without a recount.
    void note_chain_grew() noexcept;
    mutable BlocksText blocks_text_;

    Node(Json wallet, Json chain, Json locks, Json bft, admission::SenderRateLimiter limiter,
         kelvarin_core::store::NodeStore store, std::filesystem::path home, std::string consensus);
    // Writes `journal` to the BFT journal's files and adopts it only when the write succeeded;
    // unsynced when `sync` is false (for changes whose loss after a crash is harmless).
    Result<void> save_bft(Json journal, bool sync = true);
    // Sizes of locks.json and of the BFT journal's log as this node last wrote them.
    uint64_t locks_bytes_ = 0;
    uint64_t bft_log_bytes_ = 0;
    // The digest of each pooled transaction, in pool order, taken when it was submitted, so
    // that pruning the pool at every commit does not hash the whole pool again.
    std::vector<std::string> pending_digests_;

    // The pool as it stays on a head: the transactions that still apply in order, and their digests.
    struct PoolView {
        std::vector<Json> pending;
        std::unordered_set<std::string> ids;
        std::vector<std::string> digests;  // of `pending`, in its order
    };
    PoolView pruned_pool(const Json& head, const List& committed) const;
    void adopt_pool(PoolView view) noexcept;

    // The head state with every pooled transaction applied in pool order, kept between
    // submissions so that a new one is tried alone on a copy of it instead of after a replay of
    // the whole pool. It stands for the head (height, tip hash) and the pool (size, last digest)
    // it was built on, and is dropped whenever either changes in another way.
    struct PoolTrial {
        Json state;
        i128 height = 0;
        std::string tip;
        size_t size = 0;
        std::string last_id;
    };
    bool pool_trial_current() const;
    std::optional<PoolTrial> pool_trial_;
};

// The domain tag of the coordinator's signature over a single-round proposal.
inline constexpr std::string_view PROPOSAL_AUTH_TAG = "KELVARIN/DEVNET/PROPOSAL/V1";
// What that signature covers: the tag, one zero byte, canonical {genesis_hash, proposal}.
std::string proposal_auth_message(const Json& genesis_hash, const Json& proposal);
// Tags of the BFT requests: the coordinator's leader request and timeout trigger, and the
// leader's signature over its proposal envelope.
inline constexpr std::string_view LEADER_REQUEST_TAG = "KELVARIN/BFT-LEADER-REQUEST/V1";
inline constexpr std::string_view PROPOSER_TAG = "KELVARIN/BFT-PROPOSER/V1";
inline constexpr std::string_view TIMEOUT_TRIGGER_TAG = "KELVARIN/BFT-TIMEOUT-TRIGGER/V1";
// The bytes such a signature covers: the tag, one zero byte, the object's canonical text.
std::string tagged_message(std::string_view tag, const Json& signed_object);

// What checking a run's signatures ahead reads of a chain: its state's transaction format alone,
// which commits do not change, so a thread of its own can use it while the chain moves on.
Json warm_format(const Json& chain);
// The BFT journal without the entries that the block at height h settles.
Json pruned_journal(const Json& bft, i128 h);
// Helpers shared by the handlers.
Reject reject(std::string_view text);
std::optional<std::string> get_str(const Json& value, std::string_view key);
void set_key(Json& value, std::string_view key, Json new_value);
List validator_set(const Json& chain);
Result<std::pair<Json, Json>> proposal_from(const Json& chain, const Json* transactions);

}  // namespace kelvarin_node::node

#include "kelvarin_node/http/guard.hpp"
#include "kelvarin_node/http/server.hpp"

namespace kelvarin_node::node {

// The node behind the one mutex that every route holds for its whole call.
struct LockedNode {
    explicit LockedNode(Node n) : node(std::move(n)) {}
    std::mutex mu;
    Node node;
};
using SharedNode = std::shared_ptr<LockedNode>;

// The node HTTP API: the route table and the pipeline in front of every route.
http::SharedHandler make_handler(SharedNode node, std::shared_ptr<guard::RequestGuard> guard);

}  // namespace kelvarin_node::node
