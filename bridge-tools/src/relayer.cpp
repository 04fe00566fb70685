// Set-up, attester update, mint and burn relay, confirmation wait and token balances.
#include "kelvarin_bridge_tools/relayer.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "kelvarin_bridge_tools/base58.hpp"

namespace kelvarin_bridge_tools::solana_relayer {

namespace {

Result<std::string> send(solana_rpc::SolanaRpcLike& rpc, const std::vector<solana::Instruction>& instructions,
                         const Keypair& payer, const Key& blockhash, const std::vector<Keypair>& signers) {
    auto tx = solana::build_transaction(instructions, payer.public_key(), blockhash, signers);
    if (!tx) return std::unexpected(tx.error());
    return rpc.send_transaction(tx->bytes);
}

}  // namespace

kelvarin_core::json::GenericJson SetupOutcome::to_value() const {
    auto v = kelvarin_core::json::GenericJson::object();
    v.insert("config", config);
    v.insert("mint", mint);
    v.insert("mint_authority", mint_authority);
    v.insert("signature", signature);
    return v;
}

Result<SetupOutcome> setup_bridge(solana_rpc::SolanaRpcLike& rpc, const Key& program_id, const Keypair& payer,
                                  const Keypair& mint, const solana::AttesterSet& attesters) {
    const Key config = solana::config_pda(program_id).first;
    auto existing = rpc.get_account_info(config);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return fail(std::string(ERR_ALREADY_SETUP));
    auto blockhash = rpc.get_latest_blockhash();
    if (!blockhash) return std::unexpected(blockhash.error());
    auto rent = rpc.get_minimum_balance_for_rent_exemption(solana::MINT_ACCOUNT_BYTES);
    if (!rent) return std::unexpected(rent.error());
    const std::vector<solana::Instruction> instructions = {
        solana::system_create_account(payer.public_key(), mint.public_key(), *rent, solana::MINT_ACCOUNT_BYTES,
                                      solana::token_program_id()),
        solana::bridge_initialize_instruction(program_id, payer.public_key(), config, mint.public_key(), attesters)};
    auto signature = send(rpc, instructions, payer, *blockhash, {payer, mint});
    if (!signature) return std::unexpected(signature.error());
    return SetupOutcome{base58::b58encode(config), base58::b58encode(mint.public_key()),
                        base58::b58encode(solana::mint_authority_pda(program_id).first), *signature};
}

Result<std::string> update_attesters(solana_rpc::SolanaRpcLike& rpc, const Key& program_id, const Keypair& authority,
                                     const solana::AttesterSet& attesters) {
    const Key config = solana::config_pda(program_id).first;
    auto blockhash = rpc.get_latest_blockhash();
    if (!blockhash) return std::unexpected(blockhash.error());
    return send(rpc, {solana::bridge_update_attesters_instruction(program_id, authority.public_key(), config, attesters)},
                authority, *blockhash, {authority});
}

Result<std::string> relay_mint(solana_rpc::SolanaRpcLike& rpc, solana_coord::SolanaSpanCoordinator& coordinator,
                               const chain_state::ChainStateView& view, std::string_view genesis,
                               std::string_view lock_id, const std::vector<wallet::Wallet>& attester_wallets,
                               const Keypair& payer) {
    const auto intent = coordinator.intent(lock_id);
    if (!intent) return fail(std::string(solana_coord::ERR_NO_INTENT));
    auto owner = base58::b58decode_pubkey(intent->dest_address);
    if (!owner) return std::unexpected(owner.error());
    const Key token_account = solana::associated_token_address(*owner, coordinator.mint);
    auto account = rpc.get_account_info(token_account);
    if (!account) return std::unexpected(account.error());
    if (!*account) {
        // The recipient's token account must exist before the mint can credit it.
        auto blockhash = rpc.get_latest_blockhash();
        if (!blockhash) return std::unexpected(blockhash.error());
        auto created = send(rpc, {solana::ata_create_instruction(payer.public_key(), token_account, *owner, coordinator.mint)},
                            payer, *blockhash, {payer});
        if (!created) return std::unexpected(created.error());
    }
    auto blockhash = rpc.get_latest_blockhash();
    if (!blockhash) return std::unexpected(blockhash.error());
    auto built = coordinator.build_mint_transaction(view, genesis, lock_id, attester_wallets, payer.secret(), *blockhash);
    if (!built) return std::unexpected(built.error());
    auto signature = rpc.send_transaction(built->first.bytes);
    if (!signature) return std::unexpected(signature.error());
    if (auto noted = coordinator.note_mint_relayed(lock_id, *signature); !noted) return std::unexpected(noted.error());
    return *signature;
}

Result<std::string> relay_burn(solana_rpc::SolanaRpcLike& rpc, const solana_coord::SolanaSpanCoordinator& coordinator,
                               std::string_view lock_id, uint64_t amount, std::string_view owner,
                               const Key& burner_seed) {
    auto blockhash = rpc.get_latest_blockhash();
    if (!blockhash) return std::unexpected(blockhash.error());
    auto tx = coordinator.build_burn_transaction(lock_id, amount, owner, burner_seed, *blockhash);
    if (!tx) return std::unexpected(tx.error());
    return rpc.send_transaction(tx->bytes);
}

Result<void> wait_status(solana_rpc::SolanaRpcLike& rpc, std::string_view signature, double timeout_secs) {
    // A time-out that is not a positive number allows the first query only.
    const double secs = std::isfinite(timeout_secs) && timeout_secs > 0 ? std::min(timeout_secs, 1e9) : 0.0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(secs));
    for (;;) {
        auto status = rpc.get_signature_status(signature);
        if (!status) return std::unexpected(status.error());
        if (*status && (*status)->is_object()) {
            const auto* err = (*status)->get("err");
            if (err && !err->is_null()) return fail(std::string(ERR_TX_FAILED) + err->dump());
            const auto* confirmation = (*status)->get("confirmationStatus");
            const std::string* level = confirmation ? confirmation->as_string() : nullptr;
            if (level && (*level == "confirmed" || *level == "finalized")) return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(ERR_WAIT_TIMEOUT));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

Result<uint64_t> token_amount(solana_rpc::SolanaRpcLike& rpc, const Key& token_account) {
    auto account = rpc.get_account_info(token_account);
    if (!account) return std::unexpected(account.error());
    if (!*account) return uint64_t{0};
    const Bytes& data = (*account)->data;
    if (data.size() != TOKEN_ACCOUNT_BYTES) return fail(std::string(ERR_TOKEN_ACCOUNT_SIZE));
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data[TOKEN_AMOUNT_OFFSET + i]) << (8 * i);
    return v;
}

}  // namespace kelvarin_bridge_tools::solana_relayer
