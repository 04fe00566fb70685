// The signed transaction document: unsigned body, signing messages and the writer.
#include "kelvarin_core/tx.hpp"

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"

namespace kelvarin_core::core {

namespace {

std::string tagged(std::string_view tag, std::string_view body) {
    std::string msg;
    msg.reserve(tag.size() + 1 + body.size());
    msg.append(tag);
    msg.push_back('\0');
    msg.append(body);
    return msg;
}

Json copy_or_null(const Json& obj, std::string_view key) {
    const Json* v = obj.get(key);
    return v ? *v : Json();
}

}  // namespace

std::string unsigned_body_text(const Json& tx) {
    const json::Object* obj = tx.as_object();
    if (!obj || !obj->contains(TX_AUTH)) return tx.canonical();
    // The canonical text of the object without its auth member, written without copying the rest.
    std::string out;
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : *obj) {
        if (k == TX_AUTH) continue;
        if (!first) out.push_back(',');
        first = false;
        json::write_py_string(k, out);
        out.push_back(':');
        v.write_canonical(out);
    }
    out.push_back('}');
    return out;
}

std::string tx_signing_message(std::string_view body_text, bool v2) {
    return tagged(v2 ? TX_TAG_V2 : TX_TAG_V1, body_text);
}

std::string vozudida_signing_message(std::string_view body_text, bool v2) {
    return tagged(v2 ? VOZUDIDA_TAG_V2 : VOZUDIDA_TAG_V1, body_text);
}

Result<Json> create_signed_tx_impl(const Json& wallet, std::string_view recipient, i128 amount, i128 nonce,
                                   std::string_view kind, Json policy, std::optional<std::string_view> sender,
                                   const std::vector<Json>* vozudidas, bool v2, bool include_public_key) {
    std::string from = sender ? std::string(*sender) : text_of(wallet, WALLET_ADDRESS);
    Json tx = Json::object();
    tx.set(std::string(TX_CHAIN_ID), CHAIN_ID);
    tx.set(std::string(TX_KIND), kind);
    tx.set(std::string(TX_SENDER), from);
    tx.set(std::string(TX_RECIPIENT), recipient);
    tx.set(std::string(TX_AMOUNT), amount);
    tx.set(std::string(TX_NONCE), nonce);
    tx.set(std::string(TX_FEE), FEE);
    tx.set(std::string(TX_POLICY), std::move(policy));
    const std::string body = tx.canonical();

    const std::string algorithm = text_of(wallet, AUTH_ALGORITHM);
    auto signature = crypto::sign(algorithm, text_of(wallet, WALLET_PRIVATE_KEY),
                                  crypto::as_bytes(tx_signing_message(body, v2)));
    if (!signature) return err(signature.error());
    Json auth = Json::object();
    auth.set(std::string(AUTH_ALGORITHM), algorithm);
    if (!v2 || include_public_key) auth.set(std::string(AUTH_PUBLIC_KEY), copy_or_null(wallet, AUTH_PUBLIC_KEY));
    auth.set(std::string(AUTH_SIGNATURE), std::move(*signature));

    if (vozudidas) {
        const std::string message = vozudida_signing_message(body, v2);
        json::List votes;
        for (const Json& identity : *vozudidas) {
            const std::string alg = text_of(identity, AUTH_ALGORITHM);
            Json vote = Json::object();
            if (v2) {
                auto addr = crypto::address(alg, text_of(identity, AUTH_PUBLIC_KEY));
                if (!addr) return err(addr.error());
                vote.set(std::string(VOTE_ADDRESS), std::move(*addr));
            } else {
                vote.set(std::string(AUTH_ALGORITHM), alg);
                vote.set(std::string(AUTH_PUBLIC_KEY), copy_or_null(identity, AUTH_PUBLIC_KEY));
            }
            auto sig = crypto::sign(alg, text_of(identity, WALLET_PRIVATE_KEY), crypto::as_bytes(message));
            if (!sig) return err(sig.error());
            vote.set(std::string(AUTH_SIGNATURE), std::move(*sig));
            votes.push_back(std::move(vote));
        }
        auth.set(std::string(AUTH_VOZUDIDA_VOTES), Json(std::move(votes)));
    }
    tx.set(std::string(TX_AUTH), std::move(auth));
    return tx;
}

Result<Json> create_signed_tx(const Json& wallet, std::string_view recipient, i128 amount, i128 nonce,
                              std::string_view kind, Json policy, std::optional<std::string_view> sender,
                              const std::vector<Json>* vozudidas) {
    return create_signed_tx_impl(wallet, recipient, amount, nonce, kind, std::move(policy), sender, vozudidas, false,
                                 true);
}

Result<Json> create_signed_tx_v2(const Json& wallet, std::string_view recipient, i128 amount, i128 nonce,
                                 std::string_view kind, Json policy, std::optional<std::string_view> sender,
                                 const std::vector<Json>* vozudidas, bool include_public_key) {
    return create_signed_tx_impl(wallet, recipient, amount, nonce, kind, std::move(policy), sender, vozudidas, true,
                                 include_public_key);
}

Result<Json> create_signed_tx_for_state(const Json& state, const Json& wallet, std::string_view recipient, i128 amount,
                                        i128 nonce, std::string_view kind, Json policy) {
    const Json* format = state.get(K_TX_FORMAT);
    if (!format || !format->is_str() || *format->as_str() != TX_FORMAT_V2)
        return create_signed_tx(wallet, recipient, amount, nonce, kind, std::move(policy));
    // A slim chain keeps registered keys in its state; the key travels only until it is known there.
    const Json* address = wallet.get("address");
    const Json* keys = state.get(K_KEYS);
    const bool known = address && address->is_str() && keys && keys->get(*address->as_str());
    return create_signed_tx_v2(wallet, recipient, amount, nonce, kind, std::move(policy), std::nullopt, nullptr, !known);
}

}  // namespace kelvarin_core::core
