#pragma once
// The devnet coordinator: opened from a home directory, it drives the validators over the node
// HTTP API. The pieces every kind of finalisation shares (peers, fan-out, best verified chain,
// vote collection, the pending journal and the commit step) are public here so that the
// single-round finaliser and a BFT round driver both build on them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_core/genesis.hpp"
#include "kelvarin_node/coordinator/helpers.hpp"
#include "kelvarin_node/coordinator/history_cache.hpp"
#include "kelvarin_node/coordinator/peers.hpp"
#include "kelvarin_node/coordinator/stragglers.hpp"

namespace kelvarin_node::coordinator {

inline constexpr std::string_view PENDING_FILE = "pending.json";
// The block being voted on, written before any validator is asked to sign it.
inline constexpr std::string_view PROPOSAL_FILE = "proposal.json";
inline constexpr std::string_view NETWORK_FILE = "network.json";
// The coordinator's last verified head, kept between processes so a new one resumes from it.
inline constexpr std::string_view HISTORY_FILE = "history.json";
inline constexpr std::string_view FAUCET_FILE = "wallets/faucet.json";
inline constexpr std::string_view TRANSPORT_MTLS = "mtls";
inline constexpr std::string_view COMMIT_PATH = "/commit";
inline constexpr std::string_view STATUS_PATH = "/status";
inline constexpr std::string_view VOTE_PATH = "/vote";
inline constexpr std::string_view CHAIN_PATH = "/chain";
// Answers still outstanding are awaited this long by `send` and when a coordinator is dropped.
inline constexpr std::chrono::seconds SETTLE_TIMEOUT{30};
inline constexpr size_t MAX_BATCH_TXS = 100;
inline constexpr size_t FAILURE_TEXT_CHARS = 300;
inline constexpr size_t NO_CHAIN_NOTES_CHARS = 240;

inline constexpr std::string_view E_NO_PENDING = "no pending block to resume";
inline constexpr std::string_view E_PENDING_GENESIS = "pending genesis mismatch";
inline constexpr std::string_view E_SUMMARY_FETCH = "summary fetch failed";
inline constexpr std::string_view E_UNTRUSTED_PEER_CHAIN = "untrusted proposal chain";
inline constexpr std::string_view E_CONFLICTING_CHAIN = "conflicting certified BFT chain at same height";
inline constexpr std::string_view E_NO_TRUSTED_CHAIN = "no trusted validator chain available: ";
inline constexpr std::string_view E_BATCH_SIZE = "batch must contain 1..100 signed transactions";
inline constexpr std::string_view E_UNTRUSTED_CHAIN = "untrusted chain from proposer";
inline constexpr std::string_view E_PENDING_EXISTS = "pending commit exists; use 'resume' before next send";
inline constexpr std::string_view E_KEY_NOT_GENESIS = "local coordinator key does not match trusted genesis";
inline constexpr std::string_view E_BFT_COMMITTEE = "duplicate or invalid BFT committee";
inline constexpr std::string_view E_NON_POSITIVE_WEIGHT = "non-positive total voting weight";
inline constexpr std::string_view E_MALFORMED_VOTE = "malformed BFT vote";
inline constexpr std::string_view E_UNAUTHORIZED_VOTE = "duplicate or unauthorized BFT vote";
inline constexpr std::string_view E_INVALID_VOTE_SIGNATURE = "invalid BFT signature";
inline constexpr std::string_view E_INVALID_ROUND = "invalid BFT round";
inline constexpr std::string_view E_PROPOSAL_GENESIS = "journalled proposal belongs to another network; remove proposal.json";
inline constexpr std::string_view E_PROPOSAL_UNREADABLE = "journalled proposal unreadable (remove proposal.json to go on): ";

// The answers of one `/commit` fan-out that had not all arrived when its call returned.
struct CommitAnswers {
    FanOutReceiver answers;
    std::string expected_hash;
    uint64_t remaining = 0;
    // The ports whose answers are still due.
    std::set<uint16_t> outstanding;
};

// What a failed BFT attempt hands back so that the cached history is restored.
struct RollbackRecord {
    Json chain;                 // the chain after the local commit
    Json previous_state;
    u128 previous_blocks = 0;
    bool taken_from_history = false;
};

// Called once, right after the `/commit` requests have been started.
using ProgressAction = std::function<void()>;

// (algorithm, public key) of a validator; a missing member counts as "".
using ValidatorKey = std::pair<std::string, std::string>;
ValidatorKey validator_key(const Json& entry);
std::set<ValidatorKey> validator_keys(const List& entries);

// Accepted votes of one phase of one round, counted by stake or by head.
struct VoteAccumulator {
    bool weighted = false;
    kelvarin_core::core::VoteWeights weights;
    i128 threshold = 0;
    i128 weight = 0;
    std::string message;
    std::vector<Json> votes;
    std::optional<std::string> last_error;
    std::set<ValidatorKey> validators;
    std::set<ValidatorKey> seen;

    // The committee must hold 4 or 7 distinct validators.
    static Result<VoteAccumulator> new_(const List& committee, const std::optional<kelvarin_core::core::VoteWeights>& weights,
                                        std::string_view genesis_hash, std::string_view phase, i128 height, i128 round,
                                        std::string_view block_hash);
    // True when the accepted weight has reached the threshold after this vote.
    bool add(const Json& vote);
};

// Seconds spent in each phase of the latest BFT attempt, by phase name.
using PhaseTimings = std::map<std::string, double>;
// Asked once per committed block for the batch to prepare next; nothing when there is none.
using NextBatchSource = std::function<std::optional<List>()>;

// The head a proposal was built on. Holding the head rather than the chain keeps the verified
// history singly owned, so the next block is committed onto it in place instead of on a copy.
struct ChainHead {
    u128 height = 0;
    std::string tip;
    bool operator==(const ChainHead&) const = default;
};
// A verified chain's head; its tip hash commits to the state, so equal heads hold equal states.
ChainHead head_of(const Json& chain);

// A proposal prepared for the next batch while the previous block's commits were in flight.
struct PreparedBatch {
    List batch;
    ChainHead chain;         // the head it was prepared on
    Json proposal;
    Json post_state;  // what executing the proposal on that head gave
    std::string proposal_text;     // its canonical text
    std::string leader_signature;  // over the first-round leader request without proof, or ""
};

// A proposal already built for this batch, reusable while its chain is still the best one.
struct BftPrior {
    ChainHead chain;
    Json proposal;
    Json post_state;
    std::string proposal_text;
    std::string leader_signature;
};

// A single-round block certified on this coordinator's own execution, kept until its commit
// step so that a quorum's acknowledgement extends the history without executing it again.
struct OwnBlock {
    ChainHead parent;
    Json block;
    Json post_state;
};

inline constexpr std::string_view E_NOT_BFT = "this devnet is not in BFT-lab mode";
inline constexpr std::string_view E_BFT_PENDING = "port count mismatch or pending commit; resume first";
inline constexpr std::string_view E_COORDINATOR_IDENTITY = "coordinator genesis identity mismatch";
// Rounds after the last one the loop may try.
inline constexpr i128 MAX_BFT_ROUND = 999;

inline constexpr std::string_view E_DIVERGENCE = "committed history divergence";
inline constexpr std::string_view E_CATCH_UP_TIME = "catch-up time bound reached";

// Brings validator `to`, whose head is block `have` (0: genesis) with hash `tip`, forward to
// height `want` of validator `from`'s chain: checks that the head is a block of that chain, then
// reads the missing certified blocks in bounded pages and posts them to `to`'s /commit in order,
// so that `to` re-executes and checks each one. Past `deadline` no further block is posted.
// Returns the last /commit answer, or none when nothing was posted.
Result<std::optional<Json>> bring_forward(const PeerClient& peer, uint16_t from, uint16_t to, u128 have,
                                          const std::string& tip, u128 want, const std::string& genesis,
                                          std::optional<std::chrono::steady_clock::time_point> deadline);

// One validator's head as it reported it (not verified).
struct PeerHead {
    uint16_t port = 0;
    ChainHead head;
};

struct Coordinator {
    Json network;
    Json faucet;
    PeerClient peer;
    std::vector<uint16_t> ports;
    std::filesystem::path home;
    HistoryCache history;
    std::vector<CommitAnswers> inflight_commits;
    uint64_t late_commit_deliveries_ok = 0;
    uint64_t late_commit_deliveries_failed = 0;
    std::optional<PreparedBatch> pipeline;
    std::optional<OwnBlock> own_block;
    // Validators that missed a deadline; they are not waited for again until they answer in time.
    Stragglers stragglers;
    // What this coordinator last wrote to or read from the proposal journal (an empty inner
    // value: no journal), so that each block reads the file at most once.
    mutable std::optional<std::optional<Json>> proposal_record;
    // The canonical text of the entry `journal` last wrote, which is also the `/commit` body;
    // taken by the next `resume_with` that is handed the entry.
    std::shared_ptr<const std::string> pending_text;
    // The history was loaded from HISTORY_FILE rather than verified in this process; when no
    // validator's chain extends it, it is dropped and the history is rebuilt from the genesis.
    bool history_resumed = false;
    // The heads validators reported during the last head check, in arrival or port order.
    std::vector<PeerHead> reported_heads;

    // Reads network.json and the faucet wallet and prepares the client; contacts no node.
    static Result<Coordinator> open(const std::filesystem::path& home);

    Coordinator(Coordinator&& o) noexcept;
    Coordinator& operator=(Coordinator&&) = delete;
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;
    // Waits up to 30 s for commit answers still outstanding, then wipes the faucet key.
    ~Coordinator();

    // network.json's `genesis_hash`, or "".
    std::string genesis_hash() const;
    // floor(2 * validator_count / 3) + 1, or 1 when the count is not an integer.
    uint64_t commit_quorum() const;

    // The longest verified chain of the trusted genesis among the validators.
    Result<SharedChain> best_peer_chain();
    // Brings validators that reported a head behind `head` forward from one that reported
    // `head`, when the gap is small and within a short time; a larger gap is named on stderr.
    void bring_forward_lagging(const ChainHead& head);
    // A private copy of best_peer_chain's chain.
    Result<Json> verified_chain();
    // That validator's chain rebuilt from genesis on a fresh cache.
    Result<SharedChain> verify_peer_independent(uint16_t port);
    // verify_peer_independent for every port, in parallel (one thread each), results in port
    // order; blocks below height `whole_from` are kept by hash, height and state root only.
    std::vector<Result<SharedChain>> verify_peers_independent(u128 whole_from);

    // Starts the history from the head stored by an earlier process of this network, when there
    // is one; the blocks below its tip are then known by hash, height and state root only.
    void resume_history();
    // Stores the history's head (state, tip, and the hashes of the blocks below it) for the next
    // process; a coordinator without a verified history stores nothing.
    Result<void> store_history() const;

    // Writes pending.json (0600) and returns the entry written. `proposal_text`, when given, is
    // the canonical text of the block without its certificate, reused instead of written again.
    Result<Json> journal(const Json& block, const std::string* proposal_text = nullptr);
    // The commit step: posts the journalled block to every validator and reports; removes
    // pending.json once a quorum acknowledged the block's hash. An entry handed in straight from
    // `journal` is posted as the text that was written.
    Result<Json> resume_with(std::optional<Json> entry, const ProgressAction& progress);
    // Counts late `/commit` answers; without a timeout it does not wait, and with one it does
    // not wait for validators known to be slow.
    void settle_commits(std::optional<std::chrono::milliseconds> timeout);
    // Restores the cached history after a failed BFT attempt.
    void park_back(std::optional<RollbackRecord> record);

    // Collects votes for one phase from every port (but `leave_out`) until the quorum.
    Result<std::vector<Json>> gather_votes(std::string_view route, std::shared_ptr<const std::string> body,
                                           const List& committee,
                                           const std::optional<kelvarin_core::core::VoteWeights>& weights,
                                           std::string_view phase, i128 height, i128 round,
                                           std::string_view block_hash, const std::optional<Json>& vote_in_hand,
                                           std::optional<uint16_t> leave_out);

    // Proposal journal (proposal.json): {consensus, genesis_hash, proposal} and, in BFT mode, the
    // last round started and the latest prevote quorum for the block (`valid_proof`). It is
    // written before any validator is asked to sign the block and removed once the certified
    // block is in the pending journal, so validators are only ever bound to a journalled block.
    // `proposal_text`, when given, is the proposal's canonical text, reused instead of writing it
    // out again.
    Result<void> journal_proposal(const Json& proposal, std::optional<i128> round,
                                  const std::optional<Json>& valid_proof,
                                  const std::string* proposal_text = nullptr);
    // The journal entry; nothing when there is none, an error when it cannot be read.
    Result<std::optional<Json>> journalled_proposal() const;
    void drop_proposal_journal();
    // Refuses a new block at a height whose journalled block is still open.
    Result<void> check_open_proposal(const Json& chain, const Json& proposal) const;
    // Finalises the journalled block when one is open on the best chain (nothing to do gives no
    // report); when no quorum can be had the error says what stops it and what to do. A pending
    // commit is left to `resume`.
    Result<std::optional<Json>> complete_journalled_proposal();

    // Single-round: proposal, journalled, then signed votes, quorum certificate and the local
    // commit check; the certified block.
    Result<Json> certify(const List& batch);
    // The votes, certificate and commit check for a proposal already journalled. With the
    // post-state of this coordinator's own execution of the proposal, the commit check (which
    // would execute it again) is left out and the block is kept in `own_block`.
    Result<Json> certify_proposal(SharedChain chain, const Json& proposal,
                                  std::optional<Json> own_state = std::nullopt);
    // Single-round finalisation: certify, journal, commit step. The commit report.
    Result<Json> finalize(const List& batch);

    // BFT finalisation: rounds from 0, each with its leader, until one commits or the round
    // limit (the caller's, else validator_count) is passed. The commit report with
    // `round_attempts`.
    Result<Json> finalize_bft(const List& batch, PhaseTimings& timings, const std::optional<Json>& valid_proof,
                              std::optional<i128> round_limit);
    // Round 0 reuses the proposal prepared by the previous call when the batch and chain match,
    // and prepares the next batch's proposal while this block's commits are in flight.
    Result<Json> finalize_bft_pipelined(const List& batch, PhaseTimings& timings, const NextBatchSource* next);
    // `journalled`: the open block of the proposal journal, proposed again instead of a new one.
    Result<Json> finalize_bft_rounds(const List& batch, PhaseTimings& timings, const std::optional<Json>& valid_proof,
                                     std::optional<i128> round_limit, i128 first_round,
                                     const Json* journalled = nullptr);
    Result<Json> finalize_bft_attempt(const List& batch, i128 round, PhaseTimings& timings,
                                      const std::optional<Json>& valid_proof, BftPrior* prior,
                                      const NextBatchSource* next, const Json* journalled = nullptr);

private:
    Coordinator() = default;
    // The BFT entries' refusals before any request: the network's mode and a pending journal.
    Result<void> bft_preconditions() const;
    // The journalled prevote quorum of this block, when the journal holds one.
    std::optional<Json> recorded_valid_proof(std::string_view block_hash) const;
    // The leader's reply, waited for at most the leader deadline, or for a leader known slow
    // until a short while after it missed its grace.
    Result<Json> ask_leader(uint16_t port, std::shared_ptr<const std::string> request);
};

}  // namespace kelvarin_node::coordinator
