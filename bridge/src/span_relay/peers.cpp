// The relay's calls on its peers: the attester, the Solana cluster and the dashboard.
#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_core/tx.hpp"
#include "span_relay/relay.hpp"

namespace span_relay {

namespace ks = kelvarin_span_relay;

Text<Json> request_attestations(const Service& service, std::string_view action, const Json& intent,
                                const std::optional<std::string>& burn_signature) {
    Json body = Json::object();
    body.insert("action", Json(std::string(action)));
    const Json* lock_id = intent.is_object() ? intent.get("lock_id") : nullptr;
    body.insert("lock_id", lock_id ? *lock_id : Json());
    body.insert("intent", intent);
    if (burn_signature) body.insert("burn_tx_signature", Json(*burn_signature));
    auto r = ks::post_json(service.conf.attester_url + "/attest", body);
    if (!r) return std::unexpected(r.error());
    if (r->first == 200) {
        const Json* list = r->second.is_object() ? r->second.get("attestations") : nullptr;
        if (!list || !list->is_array()) return std::unexpected(std::string("attester response missing attestations"));
        return *list;
    }
    const Json* error = r->second.is_object() ? r->second.get("error") : nullptr;
    const std::string message = error && error->is_string() ? *error->as_string() : "attester error";
    return std::unexpected("attester refused (" + std::to_string(r->first) + "): " + message);
}

Text<std::vector<std::string>> successful_signatures(kb::solana_rpc::SolanaRPC& rpc, const kb::Key& address) {
    Json options = Json::object();
    options.insert("limit", Json(SIGNATURE_LIST_LIMIT));
    options.insert("commitment", Json("confirmed"));
    auto result = rpc.call("getSignaturesForAddress", Json(Json::Array{Json(kb::base58::b58encode(address)), options}));
    if (!result) return std::unexpected(result.error().text());
    std::vector<std::string> out;
    if (const auto* list = result->as_array()) {
        for (const auto& entry : *list) {
            const Json* err = entry.is_object() ? entry.get("err") : nullptr;
            const Json* sig = entry.is_object() ? entry.get("signature") : nullptr;
            if (err && err->is_null() && sig && sig->is_string()) out.push_back(*sig->as_string());
        }
    }
    return out;
}

Text<std::optional<std::string>> recover_mint_signature(const std::string& solana_url, std::string_view lock_id) {
    auto rpc = Service::rpc(solana_url);
    if (!rpc) return std::unexpected(rpc.error());
    auto processed = kb::solana::processed_lock_pda(ks::program_id(), lock_id);
    if (!processed) return std::unexpected(processed.error().text());
    auto account = rpc->get_account_info(processed->first);
    if (!account) return std::unexpected(account.error().text());
    if (!*account) return std::optional<std::string>{};
    auto signatures = successful_signatures(*rpc, processed->first);
    if (!signatures) return std::unexpected(signatures.error());
    // Newest first: the last listed success is the mint that created the account.
    if (signatures->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(signatures->back());
}

Text<std::string> submit_internal(const Service& service, std::string_view kind, i128 amount, const Json& payload) {
    auto account = ks::fetch_account(service.conf, service.address);
    if (!account) return std::unexpected(account.error());
    i128 nonce = 0;
    if (const Json* n = account->is_object() ? account->get("nonce") : nullptr) {
        if (const auto* i = std::get_if<int64_t>(&n->variant())) nonce = *i;
        else if (const auto* u = std::get_if<uint64_t>(&n->variant()); u && *u <= static_cast<uint64_t>(INT64_MAX))
            nonce = static_cast<i128>(*u);
    }
    const Json* registered = account->is_object() ? account->get("key_registered") : nullptr;
    const bool key_registered = registered && *registered == Json(true);
    auto policy = kelvarin_core::json::Json::from_generic(payload);
    if (!policy) return std::unexpected(policy.error().message);
    auto tx = kelvarin_core::core::create_signed_tx_v2(service.wallet, service.address, amount, nonce + 1, kind,
                                                       std::move(*policy), service.address, nullptr, !key_registered);
    if (!tx) return std::unexpected("build " + std::string(kind) + " tx: " + tx.error().message);
    auto receipt = ks::submit_tx(service.conf, *tx);
    if (!receipt) return std::unexpected(receipt.error());
    const Json* hash = receipt->is_object() ? receipt->get("tx_hash") : nullptr;
    if (!hash || !hash->is_string()) return std::unexpected(std::string("submit receipt missing tx_hash"));
    return *hash->as_string();
}

}  // namespace span_relay
