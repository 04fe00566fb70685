#pragma once
// The one place where the Solana half of the bridge decides whether value may move: registered
// intents, the lock checks before a Solana mint, the mint and burn transactions, and the
// verification of a holder's burn before a release on the chain.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_bridge_tools/chain_state.hpp"
#include "kelvarin_bridge_tools/solana.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"
#include "kelvarin_bridge_tools/wallet.hpp"

namespace kelvarin_bridge_tools::solana_coord {

using solana::AttestationRecord;
using solana::AttesterSet;
using solana::IntentPayload;
using solana::SignedTransaction;

inline constexpr std::string_view ERR_INTENT_MINT = "intent mint is not the zEDI mint";
inline constexpr std::string_view ERR_INTENT_CONFLICT = "conflicting intent for lock";
inline constexpr std::string_view ERR_MINT_UNKNOWN_LOCK = "mint relayed for unknown lock";
inline constexpr std::string_view ERR_NO_INTENT = "no registered intent for lock";
inline constexpr std::string_view ERR_GENESIS_MISMATCH = "intent genesis mismatch";
inline constexpr std::string_view ERR_UNKNOWN_LOCK = "unknown bridge lock on ZAVELO";
inline constexpr std::string_view ERR_NOT_GATEWAY = "lock destination is not the Solana gateway";
inline constexpr std::string_view ERR_LOCK_MISMATCH = "lock does not match the registered intent";
inline constexpr std::string_view ERR_NOT_MINTED = "lock must be internally minted before Solana mint (status=";
inline constexpr std::string_view ERR_ATTESTATION_ENCODING = "malformed attestation encoding";
inline constexpr std::string_view ERR_BURN_SIGNATURE = "invalid burn transaction signature";
inline constexpr std::string_view ERR_BURN_SIGNATURE_LENGTH = "invalid burn transaction signature length";
inline constexpr std::string_view ERR_BURN_NOT_FOUND = "burn transaction not found or failed";
inline constexpr std::string_view ERR_NO_BURN_INSTRUCTION = "transaction contains no matching burn instruction";
inline constexpr std::string_view ERR_BURN_RECORD_ACCOUNT = "burn record account missing or foreign-owned";
inline constexpr std::string_view ERR_BURN_RECORD_MISMATCH = "burn record does not match the lock/intent";

inline constexpr uint8_t BURN_TAG = 3;

struct MintPackage {
    Bytes message;
    std::vector<AttestationRecord> attestations;
    Key recipient{};
    int64_t amount = 0;
};

struct BurnPackage {
    std::string lock_id;
    std::string owner;
    std::string burn_tx_signature;
    std::string burner;  // base58
    uint64_t amount = 0;
    bool operator==(const BurnPackage&) const = default;
};

class SolanaSpanCoordinator {
public:
    SolanaSpanCoordinator(AttesterSet attesters, const Key& program_id, const Key& mint)
        : attesters(std::move(attesters)), program_id(program_id), mint(mint) {}

    std::optional<IntentPayload> intent(std::string_view lock_id) const;
    Result<IntentPayload> register_intent(const kelvarin_core::json::GenericJson& intent);
    // Adds an intent that was verified when it was first received (the relay's own records).
    Result<IntentPayload> add_checked_intent(const IntentPayload& payload);
    Result<void> note_mint_relayed(std::string_view lock_id, std::string signature);

    Result<chain_state::BridgeLock> check_lock_for_solana(const chain_state::ChainStateView& view, std::string_view genesis,
                                                          std::string_view lock_id) const;
    Result<MintPackage> build_mint_package(const chain_state::ChainStateView& view, std::string_view genesis,
                                           std::string_view lock_id,
                                           const std::vector<wallet::Wallet>& attester_wallets) const;
    Result<std::pair<SignedTransaction, MintPackage>> build_mint_transaction(
        const chain_state::ChainStateView& view, std::string_view genesis, std::string_view lock_id,
        const std::vector<wallet::Wallet>& attester_wallets, const Key& payer_seed, const Key& blockhash) const;
    Result<AttestationRecord> attest_release_message(const wallet::Wallet& attester_wallet, std::string_view genesis,
                                                     std::string_view lock_id, std::string_view burn_signature) const;
    Result<SignedTransaction> build_burn_transaction(std::string_view lock_id, uint64_t amount,
                                                     std::string_view owner_address, const Key& holder_seed,
                                                     const Key& blockhash) const;
    Result<BurnPackage> verify_burn_package(solana_rpc::SolanaRpcLike& rpc, std::string_view genesis,
                                            std::string_view lock_id, std::string_view burn_signature,
                                            const kelvarin_core::json::GenericJson& attestations);

    AttesterSet attesters;
    std::vector<std::pair<std::string, IntentPayload>> intents;
    std::vector<std::pair<std::string, std::string>> relayed_mints;
    std::vector<std::pair<std::string, BurnPackage>> burns;
    Key program_id{};
    Key mint{};
};

}  // namespace kelvarin_bridge_tools::solana_coord
