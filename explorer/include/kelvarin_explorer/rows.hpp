#pragma once
// Index rows, their readers and brief JSON shapes, and the request checks shared by the routes.
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_explorer/fail.hpp"
#include "kelvarin_ui/httpx.hpp"
#include "kelvarin_ui/jsutil.hpp"
#include "kelvarin_ui/sql.hpp"

namespace kelvarin_explorer {

using kelvarin_core::json::i128;
using kelvarin_ui::httpx::QueryMap;
using kelvarin_ui::jsutil::Value;
using kelvarin_ui::sql::Param;

struct BlockRow {
    int64_t height = 0;
    std::string hash, parent_hash, tx_root, state_root;
    int64_t tx_count = 0, cert_signatures = 0;
    std::string cert_mode, shard_roots;
};

struct TxRow {
    std::string hash;
    int64_t height = 0, idx = 0;
    std::optional<std::string> kind, sender, recipient;
    std::optional<int64_t> amount, fee, nonce;
    std::string raw;
};

// Reads the current row by column name; nothing when a column is missing, NULL or mistyped.
std::optional<BlockRow> block_row_of(const kelvarin_ui::sql::Stmt& st);
std::optional<TxRow> tx_row_of(const kelvarin_ui::sql::Stmt& st);
std::optional<BlockRow> read_block_row(sqlite3* db, std::string_view sql, const std::vector<Param>& params);
// Unreadable rows are skipped; a failing step ends the list.
std::vector<TxRow> read_tx_rows(sqlite3* db, std::string_view sql, const std::vector<Param>& params);

Value brief_block(const BlockRow& row);
Value brief_tx(const TxRow& row);

// A positive decimal parameter no greater than `maximum`; the default when absent.
Out<i128> bounded(const QueryMap& query, const std::string& name, uint64_t fallback, i128 maximum);
// Absent, the one value, or a 400 when given more than once.
Out<std::optional<std::string>> single(const QueryMap& query, const std::string& name);
bool is_hash(std::string_view text);
bool is_evm_addr(std::string_view text);
bool is_native_addr(std::string_view text);
bool all_digits(std::string_view text);
// "0x" and 64 hex digits of either case: an Ethereum transaction hash.
bool is_evm_hash(std::string_view text);
// An EVM address or hash in the lower case the index keeps.
std::string lower_evm(std::string_view text);

// What Ethereum tools call a raw EVM transaction: its hash, sender and recipient ("0x" and lower-case
// hex; no sender when the signature does not recover, no recipient for a contract creation).
struct EvmIdentity {
    std::string hash;
    std::string from;
    std::optional<std::string> to;
};
// Nothing for transactions of other kinds or without a readable "raw" envelope.
std::optional<EvmIdentity> evm_identity(const kelvarin_core::json::Json& tx);

}  // namespace kelvarin_explorer
