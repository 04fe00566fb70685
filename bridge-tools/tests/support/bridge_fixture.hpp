#pragma once
// Shared fixtures of the bridge tests: keys, a holder with a signed intent, attester wallets,
// a chain view holding the holder's lock, and an in-memory cluster behind `SolanaRpcLike`.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/chain_state.hpp"
#include "kelvarin_bridge_tools/solana_coord.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"

namespace bridge_testing {

namespace kb = kelvarin_bridge_tools;
using GenericJson = kelvarin_core::json::GenericJson;

inline kb::Key key(uint8_t tag) {
    kb::Key k{};
    k.fill(tag);
    return k;
}

inline const std::string GENESIS = std::string(60, 'a') + "0123";
inline const std::string LOCK = std::string(60, 'b') + "4567";
inline constexpr uint64_t AMOUNT = 500;

inline kb::Key program_id() { return key(0x50); }
inline kb::Key wrapped_mint() { return key(0x12); }

std::vector<kb::wallet::Wallet> attester_wallets(int n);
kb::solana::AttesterSet attester_set(const std::vector<kb::wallet::Wallet>& wallets);

struct Holder {
    kb::wallet::Wallet wallet = kb::wallet::Wallet::from_demo_seed(key(0x42));
    kb::Key solana_seed = key(0x43);
    std::string genesis = GENESIS;
    std::string mint = kb::base58::b58encode(wrapped_mint());
    std::string lock = LOCK;
    std::string dest() const;
    kb::solana::IntentPayload payload(uint64_t amount = AMOUNT) const;
    GenericJson document(const kb::solana::IntentPayload& payload) const;
    GenericJson signed_intent(uint64_t amount = AMOUNT) const { return document(payload(amount)); }
};

// A chain view with the holder's lock toward the Solana gateway.
kb::chain_state::ChainStateView view_with_lock(const Holder& holder, std::string status, int64_t amount = AMOUNT,
                                               std::string dest_evm = kb::chain_state::solana_gateway_evm_address());

// An in-memory cluster: accounts, transactions and signature statuses set by the test.
class FakeCluster final : public kb::solana_rpc::SolanaRpcLike {
public:
    std::map<kb::Key, kb::solana_rpc::AccountInfo> accounts;
    std::map<std::string, kb::solana_rpc::TransactionInfo> transactions;
    std::deque<std::optional<GenericJson>> statuses;  // handed out in order, the last one repeated
    std::optional<GenericJson> default_status;        // when `statuses` is empty
    std::vector<kb::Bytes> sent;
    std::vector<std::string> calls;
    kb::Key blockhash = key(0x77);
    std::optional<std::string> send_error;
    // getSignaturesForAddress entries per address, newest first.
    std::map<kb::Key, std::vector<GenericJson>> address_signatures;

    kb::Result<uint64_t> get_balance(const kb::Key&) override;
    kb::Result<std::optional<kb::solana_rpc::TransactionInfo>> get_transaction(std::string_view signature) override;
    kb::Result<std::optional<kb::solana_rpc::AccountInfo>> get_account_info(const kb::Key& pubkey) override;
    kb::Result<std::string> send_transaction(kb::ByteView transaction) override;
    kb::Result<kb::Key> get_latest_blockhash() override;
    kb::Result<std::optional<GenericJson>> get_signature_status(std::string_view signature) override;
    kb::Result<uint64_t> get_minimum_balance_for_rent_exemption(uint64_t size) override;
};

// The bridge program's burn record of the holder's burn of `amount` for the holder's lock.
kb::Bytes burn_record_data(const Holder& holder, uint64_t amount = AMOUNT);
// A holder's burn as the cluster holds it: the transaction, its burn record and its listing.
std::string put_burn_on_cluster(FakeCluster& cluster, const Holder& holder, const kb::Key& program, const kb::Key& mint,
                                uint64_t amount = AMOUNT);
std::string read_text(const std::string& path);
GenericJson parse_json(const std::string& text);

// Runs a node script of tests/peers with the JSON input; returns its parsed output.
GenericJson run_peer(const std::string& script, const GenericJson& input);

}  // namespace bridge_testing
