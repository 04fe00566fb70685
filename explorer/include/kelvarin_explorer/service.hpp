#pragma once
// The explorer's shared state: its SQLite index, the chain snapshot, the refresh bookkeeping and
// the chain source; with the refresh pass, the API router and the views that read them.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvarin_explorer/chain.hpp"
#include "kelvarin_explorer/rows.hpp"
#include "kelvarin_explorer/source.hpp"

namespace kelvarin_explorer {

inline constexpr std::string_view kIndexFile = "explorer-index.sqlite3";
inline constexpr std::string_view kOpenIndex = "open explorer index";
inline constexpr std::string_view kCreateSchema = "create explorer schema";
inline constexpr std::string_view kNoSnapshot = "chain snapshot not loaded yet";
inline constexpr std::string_view kSourceUnavailable = "chain source unavailable: ";
inline constexpr std::string_view kStoreUnavailable = ": chain store unavailable";
inline constexpr std::string_view kVersion = "2.4.0.dev0";
inline constexpr int64_t kEvmChainId = 913702;

struct Snapshot {
    Json genesis;
    Json state;
    Json total_supply;
};

class Service {
public:
    // Opens (creating) the index, runs the schema and reads the stored height. The error is
    // "open explorer index: ..." or "create explorer schema: ...".
    static std::expected<std::shared_ptr<Service>, std::string> open(const std::filesystem::path& index_path,
                                                                     std::unique_ptr<ChainSource> source);

    // One refresh pass; a failure is also kept as the last error (with its time) until a pass succeeds.
    Out<void> refresh();
    Out<Snapshot> snapshot() const;
    std::optional<std::string> meta_get(const std::string& key) const;
    static void meta_set(sqlite3* index, const std::string& key, const std::string& value);

    // The router and the routes it answers itself.
    Out<Value> api(const std::string& path, const QueryMap& query) const;
    Out<Value> blocks_page(const QueryMap& query) const;
    Out<Value> block_detail(const std::string& id) const;
    Out<Value> txs_page(const QueryMap& query) const;
    Out<Value> tx_detail(const std::string& hash) const;
    Out<Value> address_detail(const std::string& address, const QueryMap& query) const;

    // Summary views and search.
    Out<Value> stats() const;
    Out<Value> validators() const;
    Out<Value> bridge(const QueryMap& query) const;
    Out<Value> stark_pool() const;
    Out<Value> evm() const;
    Out<Value> search(const QueryMap& query) const;
    std::string about_page() const;

    i128 indexed_height() const;
    bool snapshot_loaded() const;
    std::optional<std::string> last_error() const;
    // When the last error was recorded (unix seconds); nullopt while there is none.
    std::optional<int64_t> last_error_at() const;
    int64_t refreshed_at() const;
    const ChainSource& source() const { return *source_; }

private:
    Service() = default;
    Out<void> refresh_pass();
    void record_failure(const Fail& f);

    mutable std::mutex height_mu_;
    i128 indexed_height_ = 0;
    mutable std::mutex error_mu_;
    std::optional<std::string> last_error_;
    int64_t last_error_at_ = 0;
    mutable std::mutex index_mu_;
    kelvarin_ui::sql::Db index_;
    mutable std::mutex snapshot_mu_;
    std::optional<Snapshot> snapshot_;
    mutable std::mutex refreshed_mu_;
    int64_t refreshed_at_ = 0;
    std::unique_ptr<ChainSource> source_;
};

}  // namespace kelvarin_explorer
