// The mint and verify-burn commands: one lock across the bridge by hand.
#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/relayer.hpp"
#include "solana_span/solana_span.hpp"

namespace solana_span {

namespace {

// The steps both commands begin with: the coordinator session, and the intent file registered
// with the coordinator.
Text<CoordinatorSession> open_session(const Opts& opts) {
    // The session comes first, so the program id, the cluster and the attester keys are all
    // checked before --intent is even looked for.
    auto session = open_coordinator(opts);
    if (!session) return std::unexpected(session.error());
    auto intent_path = opts.require("intent");
    if (!intent_path) return std::unexpected(intent_path.error());
    auto intent = read_json_file(*intent_path);
    if (!intent) return std::unexpected(intent.error());
    // Registration has to come before any step that names the lock, since the coordinator finds
    // the intent by its lock id.
    if (auto r = session->bundle.coordinator.register_intent(*intent); !r) return std::unexpected(r.error().text());
    return session;
}

}  // namespace

// Relays a mint signed by the given attesters, waits for it and reports the recipient's token
// balance. The options are checked one after another, and all of them before anything is relayed.
Text<Json> cmd_mint(const Opts& opts) {
    auto session = open_session(opts);
    if (!session) return std::unexpected(session.error());
    // These names refer to the parts inside session and copy nothing, so session must stay alive
    // until the function returns.
    auto& [rpc, bundle] = *session;
    auto state_path = opts.require("state");
    if (!state_path) return std::unexpected(state_path.error());
    auto state = read_json_file(*state_path);
    if (!state) return std::unexpected(state.error());
    // The chain's view comes from the --state file, so the mint is judged by the state saved
    // there.
    auto view = kb::chain_state::ChainStateView::from_state_json(*state);
    if (!view) return std::unexpected(view.error().text());
    auto payer = load_keypair_option(opts, "payer");
    if (!payer) return std::unexpected(payer.error());
    auto lock_id = opts.require("lock-id");
    if (!lock_id) return std::unexpected(lock_id.error());
    auto genesis = opts.require("genesis");
    if (!genesis) return std::unexpected(genesis.error());

    auto signature = kb::solana_relayer::relay_mint(rpc, bundle.coordinator, *view, *genesis, *lock_id, bundle.wallets, *payer);
    if (!signature) return std::unexpected(signature.error().text());
    // Waiting comes before the balance is read. Without it token_report could show the account as
    // it was before the mint.
    auto waited = kb::solana_relayer::wait_status(rpc, *signature, kb::solana_relayer::CONFIRM_TIMEOUT_SECS);
    if (!waited) return std::unexpected(waited.error().text());
    const auto registered = bundle.coordinator.intent(*lock_id);
    if (!registered) return std::unexpected(std::string(kb::solana_coord::ERR_NO_INTENT));
    // The recipient is taken from the registered intent, so the reported token account is the one
    // belonging to the intent's destination address and the coordinator's mint.
    auto recipient = kb::base58::b58decode_pubkey(registered->dest_address);
    if (!recipient) return std::unexpected(recipient.error().text());
    const kb::Key ata = kb::solana::associated_token_address(*recipient, bundle.coordinator.mint);
    return token_report(rpc, *signature, ata);
}

// Collects a release attestation from the attesters and has the coordinator check the package
// against the cluster. Unlike cmd_mint it needs neither a payer nor a state file.
Text<Json> cmd_verify_burn(const Opts& opts) {
    auto session = open_session(opts);
    if (!session) return std::unexpected(session.error());
    auto& [rpc, bundle] = *session;
    auto lock_id = opts.require("lock-id");
    if (!lock_id) return std::unexpected(lock_id.error());
    auto genesis = opts.require("genesis");
    if (!genesis) return std::unexpected(genesis.error());
    auto burn_signature = opts.require("burn-signature");
    if (!burn_signature) return std::unexpected(burn_signature.error());

    Json attestations(Json::Array{});
    // Every loaded wallet has to attest, not just enough of them to reach the threshold: the first
    // one that fails ends the command.
    for (const auto& w : bundle.wallets) {
        auto record = bundle.coordinator.attest_release_message(w, *genesis, *lock_id, *burn_signature);
        if (!record) return std::unexpected(record.error().text());
        attestations.as_array_mut()->push_back(record->to_value());
    }
    auto burn = bundle.coordinator.verify_burn_package(rpc, *genesis, *lock_id, *burn_signature, attestations);
    if (!burn) return std::unexpected(burn.error().text());
    // The report is filled from the verified burn and not from the options, so it shows what the
    // check found.
    Json out = Json::object();
    out.insert("lock_id", burn->lock_id);
    out.insert("amount", burn->amount);
    out.insert("owner", burn->owner);
    out.insert("burn_tx_signature", burn->burn_tx_signature);
    out.insert("burner", burn->burner);
    return out;
}

}  // namespace solana_span
