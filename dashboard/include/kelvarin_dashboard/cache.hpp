#pragma once
// The verified chain cache: every local validator's chain re-verified from genesis, the most
// replicated head served as one immutable snapshot, rebuilt only when a chain file changes.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvarin_core/json.hpp"

namespace kelvarin_dashboard {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

// The error of the cache and of every read route.
struct ApiError {
    uint16_t status;
    std::string message;
    bool operator==(const ApiError&) const = default;
};
struct TypedError {
    std::string class_name;  // such as "ValueError"; answered as 503 with a fixed text
    bool operator==(const TypedError&) const = default;
};
using DErr = std::variant<ApiError, TypedError>;

inline constexpr std::string_view kValueError = "ValueError";
inline constexpr std::string_view kTypedErrorText = "台帳の読み取り・検証に失敗しました";
inline constexpr std::string_view kNoVerifiedChain =
    "検証できる台帳がありません。ノードを起動するか台帳を確認してください。";
inline constexpr std::string_view kDisagreeWarning =
    "Local validator snapshots disagree on block height/hash; showing most replicated verified head";

DErr api_err(uint16_t status, std::string_view message);
DErr value_error();

// What the block list of a served chain shows for one block without its transactions.
struct BlockBrief {
    i128 height = 0;
    std::optional<std::string> hash, parent_hash, tx_root, state_root;
    uint64_t transactions = 0;
    uint64_t signatures = 0;
    std::string certificate_mode;
    static BlockBrief of(const Json& block);
};

// The look-ups that would otherwise scan every block: block briefs and hashes by height,
// transaction ids and addresses to heights, running transaction counts. Blocks are added in
// height order as they are verified; a reader passes its own height and sees nothing above it,
// so one index serves every snapshot of the chain it grows with.
class ChainIndex {
public:
    using Digest = std::array<uint8_t, 32>;
    void add(const Json& block);
    uint64_t size() const;
    // Transactions in blocks 1..height.
    uint64_t txs_through(uint64_t height) const;
    std::optional<BlockBrief> brief(uint64_t height) const;
    std::optional<uint64_t> block_height(std::string_view hash, uint64_t max_height) const;
    // The newest (height, position) of the transaction with this id, at or below max_height.
    std::optional<std::pair<uint64_t, size_t>> tx_at(std::string_view id, uint64_t max_height) const;
    // Heights of the blocks with a transaction sent or received by the address, newest first.
    std::vector<uint64_t> heights_of(std::string_view address, uint64_t max_height) const;

private:
    struct DigestHash {
        size_t operator()(const Digest& d) const;
    };
    mutable std::shared_mutex mu_;
    std::vector<BlockBrief> briefs_;
    std::vector<uint64_t> tx_total_;
    std::unordered_map<Digest, uint64_t, DigestHash> blocks_;
    std::unordered_map<Digest, std::pair<uint64_t, size_t>, DigestHash> txs_;
    std::unordered_map<std::string, std::vector<uint64_t>> addresses_;
};

// Blocks older than this many below the tip are held as stubs (hash, height, state root) and
// read from the source's store when a page needs them.
inline constexpr size_t kWholeBlocks = 8;

struct Snapshot {
    std::vector<std::string> warnings;
    std::shared_ptr<const Json> chain;
    unsigned source_node = 0;
    std::shared_ptr<const ChainIndex> index;
    // The store retired blocks are read from (empty when every block is held whole).
    std::filesystem::path store_dir;
    // A retired block read from the store, checked against its stub's hash; none when unreadable.
    std::shared_ptr<const Json> stored_block(uint64_t height) const;
};

// True when the block is a stub left in place of a retired block.
bool is_stub(const Json& block);

struct Source {
    unsigned node = 0;
    std::filesystem::path dir;
};

// (inode, size, nanosecond part of the modification time); all -1 when unreadable.
using FileMarker = std::array<int64_t, 3>;
// The file markers of chain.kv.sqlite3, chain.kv.sqlite3-wal and chain.json of one source, and
// the store's own tip: file metadata alone can look unchanged across a commit (the write-ahead
// log is reset to the same size at a checkpoint), the tip never does.
struct SourceMarker {
    std::array<FileMarker, 3> files{};
    i128 tip_height = -1;  // -1 when the store's tip cannot be read
    std::string tip_hash;
    bool operator==(const SourceMarker&) const = default;
};
using MarkerSet = std::vector<SourceMarker>;

class VerifiedCache {
public:
    VerifiedCache(std::filesystem::path home, std::optional<std::string> genesis_hash, unsigned validator_count);

    std::expected<std::shared_ptr<const Snapshot>, DErr> read();
    void mark_confirmed();
    int64_t last_confirmed() const;

    std::vector<Source> sources() const;
    // How many snapshots were built, and how many source chains were loaded and verified whole
    // for them (the rest were verified block by block on top of a verified chain).
    uint64_t rebuilds() const { return rebuilds_.load(); }
    uint64_t whole_verifications() const { return whole_verifications_.load(); }
    static SourceMarker marker(const std::filesystem::path& dir);

    const std::filesystem::path& home() const { return home_; }
    const std::optional<std::string>& genesis_hash() const { return genesis_hash_; }
    unsigned validator_count() const { return validator_count_; }

private:
    std::filesystem::path home_;
    std::optional<std::string> genesis_hash_;
    unsigned validator_count_;
    // What a source contributed at the last rebuild: whether its store was loaded and verified
    // whole under this chain.json marker, so that later blocks are verified alone against it.
    struct SourceState {
        bool verified_whole = false;
        FileMarker json_marker{};
    };
    using Entry = std::pair<MarkerSet, std::shared_ptr<const Snapshot>>;
    std::expected<std::shared_ptr<const Snapshot>, DErr> rebuild(const std::vector<Source>& srcs);
    // The cached snapshot when it was built for these markers (and it is confirmed as served);
    // otherwise none, and with `stale` the outdated entry is taken out of the cache into it.
    std::shared_ptr<const Snapshot> hit(const MarkerSet& markers, std::optional<Entry>* stale);

    mutable std::mutex cached_mu_;
    std::optional<Entry> cached_;
    // One rebuild at a time: requests that miss meanwhile wait and are then served its result.
    std::mutex rebuild_mu_;
    std::vector<SourceState> source_states_;  // guarded by rebuild_mu_
    std::atomic<uint64_t> rebuilds_{0};
    std::atomic<uint64_t> whole_verifications_{0};
    mutable std::mutex confirmed_mu_;
    int64_t last_confirmed_ = 0;
};

}  // namespace kelvarin_dashboard
