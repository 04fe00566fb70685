// The relay's calls on its peers: the attester, the Solana cluster and the dashboard.
#include <algorithm>
#include <functional>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_core/tx.hpp"
#include "span_relay/relay.hpp"

namespace span_relay {

namespace ks = kelvarin_span_relay;

// Asks the attester for attestations, searches a Solana address for the transaction that minted a
// lock, and signs and submits the relay's own transactions through the dashboard. Failures come
// back as text, and a failed call to a peer ends the function that made it. The search is built in
// layers: successful_signatures pages through the listing, bridge_signatures fetches what it lists
// and keeps the transactions with a matching instruction, and recover_mint_signature takes the
// oldest of these. submit_internal reads the account first, because the nonce and key registration
// found there shape what it signs.
Text<Json> request_attestations(const Service& service, std::string_view action, const Json& intent,
                                const std::optional<std::string>& burn_signature) {
    Json body = Json::object();
    body.insert("action", Json(std::string(action)));
    const Json* lock_id = intent.is_object() ? intent.get("lock_id") : nullptr;
    // An intent without a lock_id still goes out, with a default value in its place; this function
    // does not check the intent itself.
    body.insert("lock_id", lock_id ? *lock_id : Json());
    body.insert("intent", intent);
    if (burn_signature) body.insert("burn_tx_signature", Json(*burn_signature));
    auto r = ks::post_json(service.conf.attester_url + "/attest", body);
    if (!r) return std::unexpected(r.error());
    // Only 200 counts as success. A 403 with the error text "cap reached" comes back as "attester
    // refused (403): cap reached".
    if (r->first == 200) {
        const Json* list = r->second.is_object() ? r->second.get("attestations") : nullptr;
        if (!list || !list->is_array()) return std::unexpected(std::string("attester response missing attestations"));
        return *list;
    }
    const Json* error = r->second.is_object() ? r->second.get("error") : nullptr;
    const std::string message = error && error->is_string() ? *error->as_string() : "attester error";
    return std::unexpected("attester refused (" + std::to_string(r->first) + "): " + message);
}

// The result keeps the order of the listing, newest first, and leaves out transactions that failed
// on the chain.
Text<std::vector<std::string>> successful_signatures(kb::solana_rpc::SolanaRPC& rpc, const kb::Key& address) {
    std::vector<std::string> out;
    std::optional<std::string> before;
    // Page back from the newest with `before` until a short page: anyone can list transactions at
    // an address, so the one that matters may sit behind any number of others.
    for (size_t page = 0; page < MAX_SIGNATURE_PAGES; ++page) {
        Json options = Json::object();
        options.insert("limit", Json(SIGNATURE_LIST_LIMIT));
        options.insert("commitment", Json("confirmed"));
        if (before) options.insert("before", Json(*before));
        auto result = rpc.call("getSignaturesForAddress", Json(Json::Array{Json(kb::base58::b58encode(address)), options}));
        if (!result) return std::unexpected(result.error().text());
        const auto* list = result->as_array();
        if (!list) return out;
        // Cleared for each page, so that a page without a single signature ends the loop below
        // instead of being asked for again.
        before.reset();
        for (const auto& entry : *list) {
            const Json* err = entry.is_object() ? entry.get("err") : nullptr;
            const Json* sig = entry.is_object() ? entry.get("signature") : nullptr;
            // The cursor moves over failed transactions too. If only successful ones set it, a
            // full page of failures would leave it empty and end the search early.
            if (sig && sig->is_string()) before = *sig->as_string();
            if (err && err->is_null() && sig && sig->is_string()) out.push_back(*sig->as_string());
        }
        // When the last page happens to be full, one more call is made; it lists nothing and ends
        // here.
        if (list->size() < SIGNATURE_LIST_LIMIT || !before) return out;
    }
    // Running out of pages is an error and not a shortened list, because the missing entries would
    // be the oldest ones, where the bridge's own transaction is expected.
    return std::unexpected("more than " + std::to_string(MAX_SIGNATURE_PAGES * SIGNATURE_LIST_LIMIT) +
                           " transactions listed at " + kb::base58::b58encode(address));
}

// Makes one get_transaction call for each listed signature. A call that fails ends the whole
// search with its error, while a lookup that comes back empty is skipped.
Text<std::vector<std::string>> bridge_signatures(kb::solana_rpc::SolanaRPC& rpc, const kb::Key& address,
                                                 const std::function<bool(const kb::solana::ParsedInstruction&)>& carries) {
    auto listed = successful_signatures(rpc, address);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> out;
    // Oldest first: the bridge's own transaction created the account, so it is the first to list.
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
        auto tx = rpc.get_transaction(*it);
        if (!tx) return std::unexpected(tx.error().text());
        // The listing's err was already null; the fetched transaction carries an err of its own,
        // which must be null as well.
        if (!*tx || !(*tx)->err.is_null()) continue;
        const auto& ixs = (*tx)->parsed.instructions;
        if (std::any_of(ixs.begin(), ixs.end(), carries)) out.push_back(*it);
    }
    return out;
}

// There are three outcomes: an error when the cluster could not give an answer, an empty value
// when the processed account or a matching mint is not found, and otherwise the signature of the
// oldest mint. A caller must not take the error for "not minted".
Text<std::optional<std::string>> recover_mint_signature(const std::string& solana_url, std::string_view lock_id) {
    auto rpc = Service::rpc(solana_url);
    if (!rpc) return std::unexpected(rpc.error());
    const kb::Key program = ks::program_id();
    auto processed = kb::solana::processed_lock_pda(program, lock_id);
    if (!processed) return std::unexpected(processed.error().text());
    auto account = rpc->get_account_info(processed->first);
    if (!account) return std::unexpected(account.error().text());
    if (!*account) return std::optional<std::string>{};
    // Being listed at the account is not enough: an instruction must pass as this program's mint
    // for this very lock and account.
    auto mints = bridge_signatures(*rpc, processed->first, [&](const kb::solana::ParsedInstruction& ix) {
        return kb::solana::is_bridge_mint_of(ix, program, lock_id, processed->first);
    });
    if (!mints) return std::unexpected(mints.error());
    if (mints->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(mints->front());
}

// Signs with the service's wallet, gives the service's own address for both address arguments, and
// returns the tx_hash from the receipt.
Text<std::string> submit_internal(const Service& service, std::string_view kind, i128 amount, const Json& payload) {
    auto account = ks::fetch_account(service.conf, service.address);
    if (!account) return std::unexpected(account.error());
    i128 nonce = 0;
    // The number may be held signed or unsigned, so both forms are tried. A nonce of 7 makes the
    // transaction carry 8; an account without a nonce counts as 0, so its transaction carries 1.
    if (const Json* n = account->is_object() ? account->get("nonce") : nullptr) {
        if (const auto* i = std::get_if<int64_t>(&n->variant())) nonce = *i;
        else if (const auto* u = std::get_if<uint64_t>(&n->variant()); u && *u <= static_cast<uint64_t>(INT64_MAX))
            nonce = static_cast<i128>(*u);
    }
    const Json* registered = account->is_object() ? account->get("key_registered") : nullptr;
    // Only a literal true counts as registered. With anything else the v2 builder gets true as its
    // last argument; the older format has no such argument.
    const bool key_registered = registered && *registered == Json(true);
    auto policy = kelvarin_core::json::Json::from_generic(payload);
    if (!policy) return std::unexpected(policy.error().message);
    // In the chain's own format: a node of a v1 chain refuses a v2 signature as invalid.
    auto tx = service.conf.tx_format == ks::TX_FORMAT_SLIM_V2
                  ? kelvarin_core::core::create_signed_tx_v2(service.wallet, service.address, amount, nonce + 1, kind,
                                                             std::move(*policy), service.address, nullptr, !key_registered)
                  : kelvarin_core::core::create_signed_tx(service.wallet, service.address, amount, nonce + 1, kind,
                                                          std::move(*policy), service.address);
    if (!tx) return std::unexpected("build " + std::string(kind) + " tx: " + tx.error().message);
    auto receipt = ks::submit_tx(service.conf, *tx);
    if (!receipt) return std::unexpected(receipt.error());
    const Json* hash = receipt->is_object() ? receipt->get("tx_hash") : nullptr;
    if (!hash || !hash->is_string()) return std::unexpected(std::string("submit receipt missing tx_hash"));
    return *hash->as_string();
}

}  // namespace span_relay
