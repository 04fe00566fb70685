#pragma once
// The daemon's own chain: reads answered from the chain document held in memory and each
// accepted transaction sealed at once into a block certified by validator keys held here; the
// daemon's chain is also journaled to a block store in its data directory.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/keystore.hpp"
#include "kelvarin_core/capability.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"

namespace kelvarin_kwp::capability {

using kelvarin_core::json::Json;

// One agent grant as the chain state holds it, with the derived agent key address.
struct GrantView {
    std::optional<kelvarin_core::capability::AgentCallScope> scope;
    std::vector<std::string> allow_recipients;
    std::string algorithm, public_key, agent_key_address;
    int64_t max_transfer = 0, expires_height = 0, calls_used = 0;
    std::optional<int64_t> max_total, max_calls, max_call_gas;
    int64_t spent = 0;
    std::string address;
    Json grant;

    // Nothing when the state's "agents" object has no member for the address.
    static error::Result<std::optional<GrantView>> from_state(const Json& state, std::string_view agent_address);
};

}  // namespace kelvarin_kwp::capability

namespace kelvarin_core::store {
class NodeStore;
}

namespace kelvarin_kwp::chain {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;
using kelvarin_core::json::Json;

inline constexpr std::string_view E_OWNER_NO_ADDRESS = "owner wallet missing address";
inline constexpr std::string_view TX_FORMAT = "slim-v2";
// The daemon's lasting chain under the data directory: the block store and the addresses of
// the owner and validator keys, whose secrets stay in the key vault.
inline constexpr std::string_view CHAIN_DIR = "chain";
inline constexpr std::string_view IDENTITY_FILE = "identity.json";
inline constexpr std::string_view E_CHAIN_STORE = "chain store: ";
inline constexpr std::string_view E_IDENTITY = "chain identity: ";
inline constexpr size_t VALIDATOR_COUNT = 4;

struct SubmitOutcome {
    std::string block_hash, tx_hash;
    uint64_t height = 0;
};

struct TxHistoryEntry {
    uint64_t height = 0;
    std::string tx_hash, kind, sender, recipient;
    int64_t amount = 0;
    std::string direction;
    GenericJson to_json() const;
};

struct ChainStats {
    uint64_t height = 0, total_blocks = 0, total_txs = 0;
    std::optional<uint64_t> validators;
    uint64_t contracts = 0, grants = 0;
    GenericJson to_json() const;
};

class ChainClient {
public:
    virtual ~ChainClient() = default;
    virtual Result<uint64_t> height() const = 0;
    virtual Result<Json> state_snapshot() const = 0;
    virtual Result<int64_t> balance(std::string_view address) const = 0;
    virtual Result<uint64_t> nonce(std::string_view address) const = 0;
    virtual Result<std::optional<capability::GrantView>> grant(std::string_view agent_address) const = 0;
    virtual Result<Json> contracts_snapshot() const = 0;
    virtual Result<void> simulate(const Json& tx) const = 0;
    virtual Result<std::optional<uint64_t>> find_tx(std::string_view tx_hash) const = 0;
    virtual Result<std::vector<TxHistoryEntry>> tx_history(std::string_view address, size_t limit) const = 0;
    virtual Result<ChainStats> chain_stats() const = 0;
    virtual Result<SubmitOutcome> submit(const Json& tx) = 0;
    virtual Result<GenericJson> context_summary(std::string_view address) const = 0;
};

class LocalChainClient final : public ChainClient {
public:
    static Result<std::shared_ptr<LocalChainClient>> create(const Json& owner_wallet, std::vector<Json> validator_wallets,
                                                            int64_t supply);
    // The chain kept in `data_dir`/chain: made on the first start (owner and validator keys
    // created in `vault`), later replayed from the block store and checked against the stored
    // key addresses. Every accepted block is committed to the store before `submit` answers.
    static Result<std::shared_ptr<LocalChainClient>> open_persistent(const std::filesystem::path& data_dir,
                                                                     const keystore::Keystore& vault, int64_t supply);
    const std::string& owner_address() const { return owner_address_; }

    const std::string& genesis_hash() const { return genesis_hash_; }
    // A copy of the whole chain document.
    Json chain_document() const;

    Result<uint64_t> height() const override;
    Result<Json> state_snapshot() const override;
    Result<int64_t> balance(std::string_view address) const override;
    Result<uint64_t> nonce(std::string_view address) const override;
    Result<std::optional<capability::GrantView>> grant(std::string_view agent_address) const override;
    Result<Json> contracts_snapshot() const override;
    Result<void> simulate(const Json& tx) const override;
    Result<std::optional<uint64_t>> find_tx(std::string_view tx_hash) const override;
    Result<std::vector<TxHistoryEntry>> tx_history(std::string_view address, size_t limit) const override;
    Result<ChainStats> chain_stats() const override;
    Result<SubmitOutcome> submit(const Json& tx) override;
    Result<GenericJson> context_summary(std::string_view address) const override;

    ~LocalChainClient() override;

private:
    LocalChainClient(Json chain, std::vector<Json> wallets, std::string genesis_hash);

    mutable std::mutex mu_;
    Json chain_;
    std::vector<Json> wallets_;  // validator wallets, private keys included
    const std::string genesis_hash_;
    std::string owner_address_;
    std::unique_ptr<kelvarin_core::store::NodeStore> store_;  // none for a chain held in memory only
};

}  // namespace kelvarin_kwp::chain
