#pragma once
// Operations that put the bridge's transactions on the Solana cluster and watch them land. The
// sending operations return once the cluster accepted the transaction; `wait_status` follows it.
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_bridge_tools/chain_state.hpp"
#include "kelvarin_bridge_tools/keypair.hpp"
#include "kelvarin_bridge_tools/solana_coord.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"

namespace kelvarin_bridge_tools::solana_relayer {

inline constexpr std::string_view ERR_ALREADY_SETUP = "bridge config already initialised";
inline constexpr std::string_view ERR_TX_FAILED = "transaction failed: ";
inline constexpr std::string_view ERR_WAIT_TIMEOUT = "timed out waiting for transaction confirmation";
inline constexpr std::string_view ERR_TOKEN_ACCOUNT_SIZE = "unexpected token account size";
inline constexpr size_t TOKEN_ACCOUNT_BYTES = 165;
inline constexpr size_t TOKEN_AMOUNT_OFFSET = 64;
// What every caller waits for a sent transaction.
inline constexpr double CONFIRM_TIMEOUT_SECS = 90.0;

struct SetupOutcome {
    std::string config;
    std::string mint;
    std::string mint_authority;
    std::string signature;
    kelvarin_core::json::GenericJson to_value() const;
};

Result<SetupOutcome> setup_bridge(solana_rpc::SolanaRpcLike& rpc, const Key& program_id, const Keypair& payer,
                                  const Keypair& mint, const solana::AttesterSet& attesters);
Result<std::string> update_attesters(solana_rpc::SolanaRpcLike& rpc, const Key& program_id, const Keypair& authority,
                                     const solana::AttesterSet& attesters);
Result<std::string> relay_mint(solana_rpc::SolanaRpcLike& rpc, solana_coord::SolanaSpanCoordinator& coordinator,
                               const chain_state::ChainStateView& view, std::string_view genesis,
                               std::string_view lock_id, const std::vector<wallet::Wallet>& attester_wallets,
                               const Keypair& payer);
Result<std::string> relay_burn(solana_rpc::SolanaRpcLike& rpc, const solana_coord::SolanaSpanCoordinator& coordinator,
                               std::string_view lock_id, uint64_t amount, std::string_view owner, const Key& burner_seed);
// Queries at once and then once a second until confirmed, failed or past the time-out.
Result<void> wait_status(solana_rpc::SolanaRpcLike& rpc, std::string_view signature, double timeout_secs);
// A missing account holds 0 tokens.
Result<uint64_t> token_amount(solana_rpc::SolanaRpcLike& rpc, const Key& token_account);

}  // namespace kelvarin_bridge_tools::solana_relayer
