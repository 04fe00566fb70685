#pragma once
// The bridge programs' only road to a Solana cluster: seven methods of the cluster's JSON-RPC
// API with typed results. Everything reads at "confirmed" except the blockhash ("finalized").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_bridge_tools/jsonrpc.hpp"
#include "kelvarin_bridge_tools/solana.hpp"

namespace kelvarin_bridge_tools::solana_rpc {

using Value = jsonrpc::Value;

inline constexpr std::string_view LABEL = "Solana";
inline constexpr size_t MAX_REPLY_BYTES = 2'000'000;
inline constexpr uint64_t TIMEOUT_SECS = 30;
inline constexpr std::string_view ERR_MALFORMED = "Solana RPC result malformed";

struct TransactionInfo {
    Bytes raw;
    solana::ParsedTransaction parsed;
    Value err;  // the reply's meta.err; null on success or when absent
    uint64_t slot = 0;
};

struct AccountInfo {
    Bytes data;
    uint64_t lamports = 0;
    Key owner{};
    bool executable = false;
};

class SolanaRpcLike {
public:
    virtual ~SolanaRpcLike() = default;
    virtual Result<uint64_t> get_balance(const Key& pubkey) = 0;
    virtual Result<std::optional<TransactionInfo>> get_transaction(std::string_view signature) = 0;
    virtual Result<std::optional<AccountInfo>> get_account_info(const Key& pubkey) = 0;
    virtual Result<std::string> send_transaction(ByteView transaction) = 0;
    virtual Result<Key> get_latest_blockhash() = 0;
    // The status object, or none when the cluster does not know the signature.
    virtual Result<std::optional<Value>> get_signature_status(std::string_view signature) = 0;
    virtual Result<uint64_t> get_minimum_balance_for_rent_exemption(uint64_t size) = 0;
};

// One client per task; its only state is the request counter (the first request has id 1).
class SolanaRPC final : public SolanaRpcLike {
public:
    static Result<SolanaRPC> make(std::string endpoint, std::shared_ptr<transport::Transport> transport);

    Result<uint64_t> get_balance(const Key& pubkey) override;
    Result<std::optional<TransactionInfo>> get_transaction(std::string_view signature) override;
    Result<std::optional<AccountInfo>> get_account_info(const Key& pubkey) override;
    Result<std::string> send_transaction(ByteView transaction) override;
    Result<Key> get_latest_blockhash() override;
    Result<std::optional<Value>> get_signature_status(std::string_view signature) override;
    Result<uint64_t> get_minimum_balance_for_rent_exemption(uint64_t size) override;

    const std::string& endpoint() const { return endpoint_; }
    // Any other method of the cluster, under the same settings and request counter.
    Result<Value> call(std::string_view method, Value params);

private:
    SolanaRPC(std::string endpoint, std::shared_ptr<transport::Transport> transport)
        : endpoint_(std::move(endpoint)), transport_(std::move(transport)) {}

    std::string endpoint_;
    std::shared_ptr<transport::Transport> transport_;
    uint64_t next_id_ = 0;
};

}  // namespace kelvarin_bridge_tools::solana_rpc
