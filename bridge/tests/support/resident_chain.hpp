#pragma once
// A devnet home written by the tests: four ed25519-demo validators (node<i>/validator.json), a
// network.json and node 0's chain.json, whose blocks are finalised here with those validators'
// votes. It stands in for the chain the bridge services serve, with the same files a node keeps.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_bridge_tools/wallet.hpp"
#include "kelvarin_core/json.hpp"

namespace bridge_testing {

class ResidentChain {
public:
    using CoreJson = kelvarin_core::json::Json;
    using i128 = kelvarin_core::json::i128;

    // A new home whose genesis gives the whole supply to `funder`; `tx_format` null or "slim-v2".
    ResidentChain(std::filesystem::path home, const kelvarin_bridge_tools::wallet::Wallet& funder,
                  std::optional<std::string> tx_format = std::nullopt);

    // The home that `kelvarin-node init` made: its validators' keys finalise the blocks here.
    static ResidentChain adopt(std::filesystem::path home);
    // A transfer from the genesis wallet (wallets/faucet.json of an adopted home) to the address.
    std::expected<void, std::string> fund(const std::string& address, i128 amount);

    const std::filesystem::path& home() const { return home_; }
    std::string genesis() const;
    bool slim() const { return tx_format_.has_value(); }

    // A transaction of the wallet to itself (as bridge transactions are), in the chain's format.
    CoreJson sign(const kelvarin_bridge_tools::wallet::Wallet& w, std::string_view kind, i128 amount, CoreJson policy,
                  std::optional<std::string> recipient = std::nullopt);
    // Finalises one block of the transactions and rewrites node 0's chain.json.
    std::expected<void, std::string> commit(const std::vector<CoreJson>& txs);
    // Three of the four validators' attestations of the action on the lock, as the chain checks them.
    CoreJson attest(std::string_view action, const std::string& lock_id);

    // The holder's lock of `amount` toward the Solana gateway, optionally minted too; its id.
    std::string lock(const kelvarin_bridge_tools::wallet::Wallet& holder, i128 amount, bool minted);

    // What the dashboard and the explorer read from the state.
    i128 nonce(const std::string& address);
    bool key_registered(const std::string& address);
    kelvarin_core::json::GenericJson locks_listing();

    ResidentChain(ResidentChain&& other) noexcept
        : home_(std::move(other.home_)), tx_format_(std::move(other.tx_format_)), validators_(std::move(other.validators_)),
          funder_(std::move(other.funder_)), chain_(std::move(other.chain_)) {}

private:
    ResidentChain() = default;
    std::filesystem::path home_;
    std::optional<std::string> tx_format_;
    std::vector<CoreJson> validators_;  // wallet documents
    CoreJson funder_;                   // the genesis wallet of an adopted home
    CoreJson chain_;
    std::mutex mu_;
};

}  // namespace bridge_testing
