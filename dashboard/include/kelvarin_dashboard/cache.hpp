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
#include <string>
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

struct Snapshot {
    std::vector<std::string> warnings;
    std::shared_ptr<const Json> chain;
    unsigned source_node = 0;
};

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
