// Checks and transactions of the Solana half of the bridge. Amounts, owners and recipients come
// from the registered intent or the chain's lock, never from the caller (except a holder's own burn).
#include "kelvarin_bridge_tools/solana_coord.hpp"

#include <algorithm>

#include "kelvarin_bridge_tools/base58.hpp"

namespace kelvarin_bridge_tools::solana_coord {

namespace {

using kelvarin_core::json::GenericJson;

template <class T>
T* find_entry(std::vector<std::pair<std::string, T>>& list, std::string_view key) {
    for (auto& [k, v] : list)
        if (k == key) return &v;
    return nullptr;
}

template <class T>
void put_entry(std::vector<std::pair<std::string, T>>& list, std::string_view key, T value) {
    if (T* existing = find_entry(list, key)) *existing = std::move(value);
    else list.emplace_back(std::string(key), std::move(value));
}

Result<Key> bytes32(std::string_view hex_text) {
    auto bytes = hex_decode(hex_text);
    if (!bytes || bytes->size() != 32) return fail(std::string(ERR_ATTESTATION_ENCODING));
    Key k;
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
}

uint64_t read_u64_le(ByteView b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

std::optional<IntentPayload> SolanaSpanCoordinator::intent(std::string_view lock_id) const {
    for (const auto& [k, v] : intents)
        if (k == lock_id) return v;
    return std::nullopt;
}

Result<IntentPayload> SolanaSpanCoordinator::register_intent(const GenericJson& document) {
    auto payload = solana::verify_intent(document);
    if (!payload) return std::unexpected(payload.error());
    return add_checked_intent(*payload);
}

Result<IntentPayload> SolanaSpanCoordinator::add_checked_intent(const IntentPayload& payload) {
    if (payload.dest_mint != base58::b58encode(mint)) return fail(std::string(ERR_INTENT_MINT));
    if (const auto existing = intent(payload.lock_id)) {
        // Registering the same intent again is harmless; a different one for the lock is not.
        if (*existing == payload) return payload;
        return fail(std::string(ERR_INTENT_CONFLICT));
    }
    intents.emplace_back(payload.lock_id, payload);
    return payload;
}

Result<void> SolanaSpanCoordinator::note_mint_relayed(std::string_view lock_id, std::string signature) {
    if (!intent(lock_id)) return fail(std::string(ERR_MINT_UNKNOWN_LOCK));
    put_entry(relayed_mints, lock_id, std::move(signature));
    return {};
}

Result<chain_state::BridgeLock> SolanaSpanCoordinator::check_lock_for_solana(const chain_state::ChainStateView& view,
                                                                             std::string_view genesis,
                                                                             std::string_view lock_id) const {
    const auto registered = intent(lock_id);
    if (!registered) return fail(std::string(ERR_NO_INTENT));
    if (registered->genesis != genesis) return fail(std::string(ERR_GENESIS_MISMATCH));
    const chain_state::BridgeLock* lock = view.lock(lock_id);
    if (!lock) return fail(std::string(ERR_UNKNOWN_LOCK));
    if (lock->dest_evm != chain_state::gateway_evm_address(chain_state::SOLANA_GATEWAY_NAME))
        return fail(std::string(ERR_NOT_GATEWAY));
    if (lock->owner != registered->owner || static_cast<uint64_t>(lock->amount) != registered->amount)
        return fail(std::string(ERR_LOCK_MISMATCH));
    if (lock->status != "minted") return fail(std::string(ERR_NOT_MINTED) + lock->status + ")");
    return *lock;
}

Result<MintPackage> SolanaSpanCoordinator::build_mint_package(const chain_state::ChainStateView& view,
                                                              std::string_view genesis, std::string_view lock_id,
                                                              const std::vector<wallet::Wallet>& attester_wallets) const {
    auto lock = check_lock_for_solana(view, genesis, lock_id);
    if (!lock) return std::unexpected(lock.error());
    auto recipient = base58::b58decode_pubkey(intent(lock_id)->dest_address);
    if (!recipient) return std::unexpected(recipient.error());
    auto message = solana::mint_message(genesis, lock_id, lock->amount, *recipient, mint);
    if (!message) return std::unexpected(message.error());
    MintPackage package{*message, {}, *recipient, lock->amount};
    GenericJson records = GenericJson(GenericJson::Array{});
    for (const auto& w : attester_wallets) {
        auto record = solana::attest_message(w, *message);
        if (!record) return std::unexpected(record.error());
        records.as_array_mut()->push_back(record->to_value());
        package.attestations.push_back(std::move(*record));
    }
    if (auto ok = solana::check_attestations(attesters, *message, records); !ok) return std::unexpected(ok.error());
    return package;
}

Result<std::pair<SignedTransaction, MintPackage>> SolanaSpanCoordinator::build_mint_transaction(
    const chain_state::ChainStateView& view, std::string_view genesis, std::string_view lock_id,
    const std::vector<wallet::Wallet>& attester_wallets, const Key& payer_seed, const Key& blockhash) const {
    auto package = build_mint_package(view, genesis, lock_id, attester_wallets);
    if (!package) return std::unexpected(package.error());
    const auto payer = solana::Keypair::from_seed(payer_seed);
    std::vector<solana::Ed25519Entry> entries;
    for (const auto& record : package->attestations) {
        auto key = bytes32(record.public_key);
        auto sig = hex_decode(record.signature);
        if (!key || !sig || sig->size() != 64) return fail(std::string(ERR_ATTESTATION_ENCODING));
        solana::Ed25519Entry entry;
        entry.public_key = *key;
        std::copy(sig->begin(), sig->end(), entry.signature.begin());
        entry.message = package->message;
        entries.push_back(std::move(entry));
    }
    const Key config = solana::config_pda(program_id).first;
    if (auto id = hex32(lock_id, FIELD_LOCK_ID); !id) return std::unexpected(id.error());
    auto lock_record = solana::processed_lock_pda(program_id, lock_id);
    if (!lock_record) return std::unexpected(lock_record.error());
    const Key token_account = solana::associated_token_address(package->recipient, mint);
    auto mint_ix = solana::bridge_mint_instruction(program_id, payer.public_key(), config, mint, token_account,
                                                   lock_record->first, genesis, lock_id,
                                                   static_cast<uint64_t>(package->amount), package->recipient);
    if (!mint_ix) return std::unexpected(mint_ix.error());
    auto tx = solana::build_transaction({solana::ed25519_verify_instruction(entries), *mint_ix}, payer.public_key(),
                                        blockhash, {payer});
    if (!tx) return std::unexpected(tx.error());
    return std::pair{std::move(*tx), std::move(*package)};
}

Result<AttestationRecord> SolanaSpanCoordinator::attest_release_message(const wallet::Wallet& attester_wallet,
                                                                        std::string_view genesis,
                                                                        std::string_view lock_id,
                                                                        std::string_view burn_signature) const {
    const auto registered = intent(lock_id);
    if (!registered) return fail(std::string(ERR_NO_INTENT));
    auto sig_bytes = base58::b58decode(burn_signature);
    if (!sig_bytes) return std::unexpected(sig_bytes.error());
    if (sig_bytes->size() != 64) return fail(std::string(ERR_BURN_SIGNATURE_LENGTH));
    solana::Signature sig;
    std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
    auto message = solana::release_message(genesis, lock_id, static_cast<int64_t>(registered->amount), sig,
                                           registered->owner);
    if (!message) return std::unexpected(message.error());
    return solana::attest_message(attester_wallet, *message);
}

Result<SignedTransaction> SolanaSpanCoordinator::build_burn_transaction(std::string_view lock_id, uint64_t amount,
                                                                        std::string_view owner_address,
                                                                        const Key& holder_seed,
                                                                        const Key& blockhash) const {
    const auto holder = solana::Keypair::from_seed(holder_seed);
    const Key config = solana::config_pda(program_id).first;
    if (auto id = hex32(lock_id, FIELD_LOCK_ID); !id) return std::unexpected(id.error());
    auto record = solana::burn_record_pda(program_id, lock_id);
    if (!record) return std::unexpected(record.error());
    const Key token_account = solana::associated_token_address(holder.public_key(), mint);
    auto burn_ix = solana::bridge_burn_instruction(program_id, holder.public_key(), config, mint, token_account,
                                                   record->first, lock_id, amount, owner_address);
    if (!burn_ix) return std::unexpected(burn_ix.error());
    return solana::build_transaction({*burn_ix}, holder.public_key(), blockhash, {holder});
}

Result<BurnPackage> SolanaSpanCoordinator::verify_burn_package(solana_rpc::SolanaRpcLike& rpc, std::string_view genesis,
                                                               std::string_view lock_id,
                                                               std::string_view burn_signature,
                                                               const GenericJson& attestations) {
    const auto registered = intent(lock_id);
    if (!registered) return fail(std::string(ERR_NO_INTENT));
    auto sig_bytes = base58::b58decode(burn_signature);
    if (!sig_bytes) return fail(std::string(ERR_BURN_SIGNATURE));
    if (sig_bytes->size() != 64) return fail(std::string(ERR_BURN_SIGNATURE_LENGTH));
    solana::Signature sig;
    std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());

    auto tx = rpc.get_transaction(burn_signature);
    if (!tx) return std::unexpected(tx.error());
    if (!*tx || !(*tx)->err.is_null()) return fail(std::string(ERR_BURN_NOT_FOUND));
    auto record_address = solana::burn_record_pda(program_id, lock_id);
    if (!record_address) return std::unexpected(record_address.error());

    const auto matches = [&](const solana::ParsedInstruction& ix) {
        if (ix.program_id != program_id || ix.data.size() < 41 || ix.data[0] != BURN_TAG) return false;
        if (hex_encode(ByteView(ix.data).subspan(1, 32)) != lock_id) return false;
        if (read_u64_le(ix.data, 33) != registered->amount) return false;
        return std::find(ix.accounts.begin(), ix.accounts.end(), record_address->first) != ix.accounts.end();
    };
    const auto& instructions = (*tx)->parsed.instructions;
    if (std::none_of(instructions.begin(), instructions.end(), matches))
        return fail(std::string(ERR_NO_BURN_INSTRUCTION));

    auto account = rpc.get_account_info(record_address->first);
    if (!account) return std::unexpected(account.error());
    if (!*account || (*account)->owner != program_id) return fail(std::string(ERR_BURN_RECORD_ACCOUNT));
    auto record = solana::decode_burn_record((*account)->data);
    if (!record) return std::unexpected(record.error());
    if (record->lock_id != lock_id || record->amount != registered->amount || record->owner != registered->owner)
        return fail(std::string(ERR_BURN_RECORD_MISMATCH));

    auto message = solana::release_message(genesis, lock_id, static_cast<int64_t>(registered->amount), sig,
                                           registered->owner);
    if (!message) return std::unexpected(message.error());
    if (auto ok = solana::check_attestations(attesters, *message, attestations); !ok)
        return std::unexpected(ok.error());

    BurnPackage package{std::string(lock_id), registered->owner, std::string(burn_signature),
                        base58::b58encode(record->burner), registered->amount};
    put_entry(burns, lock_id, package);
    return package;
}

}  // namespace kelvarin_bridge_tools::solana_coord
