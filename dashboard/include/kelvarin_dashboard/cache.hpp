#pragma once
// The verified chain cache: every local validator's chain re-verified from genesis, the most
// replicated head served as one immutable snapshot, rebuilt only when a chain file changes.
#include <array>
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
// chain.kv.sqlite3, chain.kv.sqlite3-wal, chain.json of one source.
using SourceMarker = std::array<FileMarker, 3>;
using MarkerSet = std::vector<SourceMarker>;

class VerifiedCache {
public:
    VerifiedCache(std::filesystem::path home, std::optional<std::string> genesis_hash, unsigned validator_count);

    std::expected<std::shared_ptr<const Snapshot>, DErr> read();
    void mark_confirmed();
    int64_t last_confirmed() const;

    std::vector<Source> sources() const;
    static SourceMarker marker(const std::filesystem::path& dir);

    const std::filesystem::path& home() const { return home_; }
    const std::optional<std::string>& genesis_hash() const { return genesis_hash_; }
    unsigned validator_count() const { return validator_count_; }

private:
    std::filesystem::path home_;
    std::optional<std::string> genesis_hash_;
    unsigned validator_count_;
    mutable std::mutex cached_mu_;
    std::optional<std::pair<MarkerSet, std::shared_ptr<const Snapshot>>> cached_;
    mutable std::mutex confirmed_mu_;
    int64_t last_confirmed_ = 0;
};

}  // namespace kelvarin_dashboard
