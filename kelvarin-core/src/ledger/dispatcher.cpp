// The transaction dispatcher: chain settings, document shape, authorisation, vozudida approvals,
// common field checks, the kind's handler and the bookkeeping of fee and nonce.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/policy.hpp"
#include "kelvarin_core/tavro_address.hpp"
#include "kelvarin_core/tx.hpp"
#include "ledger/pending_kinds.hpp"

namespace kelvarin_core::core {

namespace {

constexpr std::string_view E_TX_FORMAT = "unknown tx format";
constexpr std::string_view E_TAVRO_RESOURCES = "unknown tavro resources mode";
constexpr std::string_view E_ECDSA_MODE = "unknown ecdsa mode";
constexpr std::string_view E_FIELDS = "unknown or missing tx fields";
constexpr std::string_view E_CHAIN_OR_KIND = "invalid chain or tx kind";
constexpr std::string_view E_AUTH_STRUCTURE = "invalid auth structure";
constexpr std::string_view E_AGENT_KEY = "AI agent key not authorized";
constexpr std::string_view E_SENDER_KEY = "invalid sender/public key";
constexpr std::string_view E_NOT_OWNER = "public key does not own sender address";
constexpr std::string_view E_KEY_MISMATCH = "public key does not match registered key";
constexpr std::string_view E_NOT_REGISTERED = "sender key not registered";
constexpr std::string_view E_ALG_MISMATCH = "algorithm does not match registered key";
constexpr std::string_view E_SIGNATURE = "invalid signature";
constexpr std::string_view E_UNEXPECTED_VOTES = "unexpected vozudida approvals";
constexpr std::string_view E_VOTE_LIST = "bad vozudida approval list";
constexpr std::string_view E_VOTE_MALFORMED = "malformed vozudida approval";
constexpr std::string_view E_VOTE_UNAUTHORIZED = "unauthorized or duplicate vozudida";
constexpr std::string_view E_VOTE_SIGNATURE = "invalid vozudida signature";
constexpr std::string_view E_THRESHOLD = "vozudida approval threshold not reached";
constexpr std::string_view E_RECIPIENT = "invalid recipient";
constexpr std::string_view E_FEE = "fee must equal 1 for this prototype";
constexpr std::string_view E_NONCE = "nonce mismatch / replay";
constexpr std::string_view E_POLICY = "invalid policy";
constexpr std::string_view E_FEE_POOL = "fee pool overflow";

constexpr std::string_view P_VOZUDIDAS = "vozudidas";
constexpr std::string_view P_VOZUDIDA_THRESHOLD = "vozudida_threshold";

constexpr std::array<std::string_view, 9> TX_KEYS = {TX_AMOUNT, TX_AUTH, TX_CHAIN_ID, TX_FEE, TX_KIND,
                                                     TX_NONCE,  TX_POLICY, TX_RECIPIENT, TX_SENDER};

enum class Handler { Transfer, EvmFund, Admin, StakeFamily, Module };

struct KindRow {
    std::string_view kind;
    Handler handler;
};

constexpr std::array<KindRow, 37> KINDS = {{
    {"transfer", Handler::Transfer},
    {"set_policy", Handler::Admin},
    {"grant_agent", Handler::Admin},
    {"revoke_agent", Handler::Admin},
    {"agent_transfer", Handler::Transfer},
    {"agent_call_contract", Handler::Admin},
    {"deploy_contract", Handler::Admin},
    {"call_contract", Handler::Admin},
    {"evm_fund", Handler::EvmFund},
    {"stake", Handler::StakeFamily},
    {"unstake", Handler::StakeFamily},
    {"withdraw_stake", Handler::StakeFamily},
    {"delegate", Handler::Module},
    {"undelegate", Handler::Module},
    {"withdraw_delegated", Handler::Module},
    {"distribute_staking_rewards", Handler::Module},
    {"claim_staking_rewards", Handler::Module},
    {"slash_equivocation", Handler::Module},
    {"bridge_lock", Handler::Module},
    {"bridge_mint", Handler::Module},
    {"bridge_burn", Handler::Module},
    {"bridge_release", Handler::Module},
    {"stark_deposit", Handler::Module},
    {"stark_spend", Handler::Module},
    {"stark_withdraw", Handler::Module},
    {"stark_v2_deposit", Handler::Module},
    {"stark_v2_transfer", Handler::Module},
    {"stark_v2_withdraw", Handler::Module},
    {"starkx_configure", Handler::Module},
    {"starkx_deposit", Handler::Module},
    {"starkx_sync", Handler::Module},
    {"starkx_transfer", Handler::Module},
    {"starkx_withdraw", Handler::Module},
    {"amm_create_pool", Handler::Module},
    {"amm_add_liquidity", Handler::Module},
    {"amm_remove_liquidity", Handler::Module},
    {"amm_swap", Handler::Module},
}};

constexpr std::string_view EVM_RAW_TRANSFER = "evm_raw_transfer";

const KindRow* find_kind(std::string_view kind) {
    for (const auto& row : KINDS)
        if (row.kind == kind) return &row;
    return nullptr;
}

bool is_agent_kind(std::string_view kind) { return kind == "agent_transfer" || kind == "agent_call_contract"; }

struct Settings {
    bool v2 = false;
    bool send_enabled = false;
    bool ecdsa_on = false;
};

// A setting counts only when its key exists; any value other than the accepted text refuses.
Result<Settings> read_settings(const Json& state) {
    Settings s;
    if (!state.is_object()) return s;
    auto setting = [&](std::string_view key, std::string_view accepted, std::string_view error,
                       bool& on) -> Result<void> {
        const Json* v = state.get(key);
        if (!v) return {};
        if (!v->is_str() || *v->as_str() != accepted) return err(error);
        on = true;
        return {};
    };
    if (auto r = setting(K_TX_FORMAT, TX_FORMAT_V2, E_TX_FORMAT, s.v2); !r) return err(r.error());
    if (auto r = setting(K_TAVRO_RESOURCES, TAVRO_RESOURCES_SEND, E_TAVRO_RESOURCES, s.send_enabled); !r)
        return err(r.error());
    if (auto r = setting(K_ECDSA_MODE, ECDSA_MODE_ON, E_ECDSA_MODE, s.ecdsa_on); !r) return err(r.error());
    return s;
}

bool has_keys(const Json& obj, std::initializer_list<std::string_view> keys) { return obj.key_set_eq(keys); }

bool is_ecdsa(std::string_view algorithm) { return algorithm == crypto::ECDSA_SECP256K1; }

// Who signed: the key that verifies the sender's signature and the address it speaks for.
struct Signer {
    std::string algorithm;
    std::string public_key;
    std::string address;
    std::optional<KeyRegistration> registration;
};

Result<Signer> authorise_v1(const Json& auth, std::string_view kind, const std::string& sender,
                            const std::string& message, const Settings& s) {
    if (!has_keys(auth, {AUTH_ALGORITHM, AUTH_PUBLIC_KEY, AUTH_SIGNATURE}) &&
        !has_keys(auth, {AUTH_ALGORITHM, AUTH_PUBLIC_KEY, AUTH_SIGNATURE, AUTH_VOZUDIDA_VOTES}))
        return err(E_AUTH_STRUCTURE);
    Signer signer{text_of(auth, AUTH_ALGORITHM), text_of(auth, AUTH_PUBLIC_KEY), {}, std::nullopt};
    if (is_ecdsa(signer.algorithm) && !s.ecdsa_on) return err(E_SENDER_KEY);
    auto addr = crypto::address(signer.algorithm, signer.public_key);
    if (!addr) return err(E_SENDER_KEY);
    if (!is_agent_kind(kind) && *addr != sender) return err(E_NOT_OWNER);
    if (!crypto::verify(signer.algorithm, signer.public_key, crypto::as_bytes(message),
                        text_view(auth, AUTH_SIGNATURE)))
        return err(E_SIGNATURE);
    signer.address = std::move(*addr);
    return signer;
}

Result<Signer> authorise_v2(const Json& state, const Json& auth, std::string_view kind, const std::string& sender,
                            const std::string& message, const Settings& s) {
    const bool with_key = auth.get(AUTH_PUBLIC_KEY) != nullptr;
    if (!has_keys(auth, {AUTH_ALGORITHM, AUTH_SIGNATURE}) &&
        !has_keys(auth, {AUTH_ALGORITHM, AUTH_PUBLIC_KEY, AUTH_SIGNATURE}) &&
        !has_keys(auth, {AUTH_ALGORITHM, AUTH_SIGNATURE, AUTH_VOZUDIDA_VOTES}) &&
        !has_keys(auth, {AUTH_ALGORITHM, AUTH_PUBLIC_KEY, AUTH_SIGNATURE, AUTH_VOZUDIDA_VOTES}))
        return err(E_AUTH_STRUCTURE);
    if (is_agent_kind(kind) && with_key) return err(E_AUTH_STRUCTURE);
    Signer signer{text_of(auth, AUTH_ALGORITHM), {}, {}, std::nullopt};
    const Json* keys = state.get(K_KEYS);
    const Json* registered = keys ? keys->get(sender) : nullptr;

    if (is_agent_kind(kind)) {
        const Json* agents = state.get(K_AGENTS);
        const Json* grant = agents ? agents->get(sender) : nullptr;
        if (!grant) return err(E_AGENT_KEY);
        if (text_of(*grant, AUTH_ALGORITHM) != signer.algorithm) return err(E_SENDER_KEY);
        if (is_ecdsa(signer.algorithm) && !s.ecdsa_on) return err(E_SENDER_KEY);
        signer.public_key = text_of(*grant, AUTH_PUBLIC_KEY);
        auto addr = crypto::address(signer.algorithm, signer.public_key);
        if (!addr) return err(E_SENDER_KEY);
        signer.address = std::move(*addr);
    } else if (with_key) {
        signer.public_key = text_of(auth, AUTH_PUBLIC_KEY);
        if (is_ecdsa(signer.algorithm) && !s.ecdsa_on) return err(E_SENDER_KEY);
        auto addr = crypto::address(signer.algorithm, signer.public_key);
        if (!addr) return err(E_SENDER_KEY);
        if (*addr != sender) return err(E_NOT_OWNER);
        if (registered) {
            const Json* ra = registered->get(AUTH_ALGORITHM);
            const Json* rk = registered->get(AUTH_PUBLIC_KEY);
            if (!ra || !ra->is_str() || *ra->as_str() != signer.algorithm || !rk || !rk->is_str() ||
                *rk->as_str() != signer.public_key)
                return err(E_KEY_MISMATCH);
        } else {
            signer.registration = KeyRegistration{sender, signer.algorithm, signer.public_key};
        }
        signer.address = std::move(*addr);
    } else {
        if (!registered) return err(E_NOT_REGISTERED);
        if (text_of(*registered, AUTH_ALGORITHM) != signer.algorithm) return err(E_ALG_MISMATCH);
        if (is_ecdsa(signer.algorithm) && !s.ecdsa_on) return err(E_SIGNATURE);
        signer.public_key = text_of(*registered, AUTH_PUBLIC_KEY);
        signer.address = sender;
    }
    if (!crypto::verify(signer.algorithm, signer.public_key, crypto::as_bytes(message),
                        text_view(auth, AUTH_SIGNATURE)))
        return err(E_SIGNATURE);
    return signer;
}

struct Vozudida {
    std::string address;  // V2 only
    std::string algorithm;
    std::string public_key;
};

Result<void> check_vozudidas(const Json& state, const Json& auth, const std::string& sender,
                             const std::string& body, const Settings& s) {
    const Json* policies = state.get(K_POLICIES);
    const Json* policy = policies ? policies->get(sender) : nullptr;
    static const Json ZERO(0);
    static const Json EMPTY_LIST = Json::list();
    const Json* threshold = policy ? policy->get(P_VOZUDIDA_THRESHOLD) : nullptr;
    if (!threshold) threshold = &ZERO;
    const Json* votes = auth.get(AUTH_VOZUDIDA_VOTES);
    if (!votes) votes = &EMPTY_LIST;

    if (!truthy(*threshold)) {
        if (truthy(*votes)) return err(E_UNEXPECTED_VOTES);
        return {};
    }
    const Json* listed = policy ? policy->get(P_VOZUDIDAS) : nullptr;
    const json::List* entries = listed ? listed->as_list() : nullptr;
    std::vector<Vozudida> vozudidas;
    if (entries) {
        for (const Json& e : *entries) {
            const Json* alg = e.get(AUTH_ALGORITHM);
            const Json* pk = e.get(AUTH_PUBLIC_KEY);
            if (s.v2) {
                std::string a = text_of(e, AUTH_ALGORITHM), k = text_of(e, AUTH_PUBLIC_KEY);
                if (auto addr = crypto::address(a, k)) vozudidas.push_back({std::move(*addr), std::move(a), std::move(k)});
            } else if (alg && alg->is_str() && pk && pk->is_str()) {
                vozudidas.push_back({{}, *alg->as_str(), *pk->as_str()});
            }
        }
    }
    const json::List* vote_list = votes->as_list();
    const size_t allowed = s.v2 ? (entries ? entries->size() : 0) : vozudidas.size();
    if (!vote_list || vote_list->size() > allowed) return err(E_VOTE_LIST);

    const std::string message = vozudida_signing_message(body, s.v2);
    std::vector<bool> approved(vozudidas.size(), false);
    size_t approvals = 0;
    for (const Json& vote : *vote_list) {
        const Vozudida* who = nullptr;
        size_t index = 0;
        if (s.v2) {
            if (!has_keys(vote, {VOTE_ADDRESS, AUTH_SIGNATURE})) return err(E_VOTE_MALFORMED);
            const std::string addr = text_of(vote, VOTE_ADDRESS);
            for (; index < vozudidas.size(); ++index)
                if (vozudidas[index].address == addr) break;
        } else {
            if (!has_keys(vote, {AUTH_ALGORITHM, AUTH_PUBLIC_KEY, AUTH_SIGNATURE})) return err(E_VOTE_MALFORMED);
            const std::string alg = text_of(vote, AUTH_ALGORITHM), pk = text_of(vote, AUTH_PUBLIC_KEY);
            for (; index < vozudidas.size(); ++index)
                if (vozudidas[index].algorithm == alg && vozudidas[index].public_key == pk) break;
        }
        if (index == vozudidas.size() || approved[index]) return err(E_VOTE_UNAUTHORIZED);
        who = &vozudidas[index];
        if (is_ecdsa(who->algorithm) && !s.ecdsa_on) return err(E_VOTE_SIGNATURE);
        if (!crypto::verify(who->algorithm, who->public_key, crypto::as_bytes(message),
                            text_view(vote, AUTH_SIGNATURE)))
            return err(E_VOTE_SIGNATURE);
        approved[index] = true;
        ++approvals;
    }
    if (threshold->is_int() && i128(approvals) < *threshold->as_int()) return err(E_THRESHOLD);
    return {};
}

}  // namespace

Result<std::optional<KeyRegistration>> apply_tx_inner(Json& state, const Json& tx, i128 height,
                                                      std::string_view genesis_hash,
                                                      evm_contract::EvmBlockCtx* ctx) {
    if (tx.is_object()) {
        const Json* kind = tx.get(TX_KIND);
        if (kind && kind->is_str() && *kind->as_str() == EVM_RAW_TRANSFER) {
            if (auto r = route_evm_raw(state, tx, height); !r) return err(r.error());
            return std::nullopt;
        }
    }
    auto settings = read_settings(state);
    if (!settings) return err(settings.error());

    const json::Object* doc = tx.as_object();
    if (!doc || doc->size() != TX_KEYS.size() ||
        !std::all_of(TX_KEYS.begin(), TX_KEYS.end(), [&](std::string_view k) { return doc->contains(k); }))
        return err(E_FIELDS);

    const std::string kind = text_of(tx, TX_KIND);
    const KindRow* row = find_kind(kind);
    if (text_of(tx, TX_CHAIN_ID) != CHAIN_ID || !row) return err(E_CHAIN_OR_KIND);

    const std::string body = unsigned_body_text(tx);
    const std::string sender = text_of(tx, TX_SENDER);
    const std::string message = tx_signing_message(body, settings->v2);
    const Json& auth = *tx.get(TX_AUTH);
    auto signer = settings->v2 ? authorise_v2(state, auth, kind, sender, message, *settings)
                               : authorise_v1(auth, kind, sender, message, *settings);
    if (!signer) return err(signer.error());
    if (auto r = check_vozudidas(state, auth, sender, body, *settings); !r) return err(r.error());

    const std::string recipient = text_of(tx, TX_RECIPIENT);
    if (!tavro::is_address(recipient)) return err(E_RECIPIENT);
    auto nonce = policy::check_int(*tx.get(TX_NONCE), TX_NONCE, false);
    if (!nonce) return err(nonce.error());
    auto fee = policy::check_int(*tx.get(TX_FEE), TX_FEE, true);
    if (!fee) return err(fee.error());
    if (*fee != FEE) return err(E_FEE);
    auto amount = policy::check_int(*tx.get(TX_AMOUNT), TX_AMOUNT, true);
    if (!amount) return err(amount.error());
    const i128 balance = balance_of(state, sender);
    if (*nonce != nonce_of(state, sender) + 1) return err(E_NONCE);
    const Json& payload = *tx.get(TX_POLICY);
    if (!payload.is_object()) return err(E_POLICY);

    const bool dispatcher_books = row->handler == Handler::Transfer || row->handler == Handler::EvmFund ||
                                  row->handler == Handler::Admin;
    // The fee pool is bounded by the supply; a pool at the 64-bit limit can only be a corrupt state,
    // and adding to it must not overflow.
    if (dispatcher_books) {
        const Json* pool = state.get(K_FEE_POOL);
        if (pool && pool->is_int() && *pool->as_int() >= MAX_AMOUNT) return err(E_FEE_POOL);
    }

    Result<void> handled;
    switch (row->handler) {
        case Handler::Transfer:
            handled = apply_transfer(state, tx, height, sender, recipient, balance, *amount, signer->algorithm,
                                     signer->public_key);
            break;
        case Handler::EvmFund: handled = apply_evm_fund(state, tx, height, sender, balance, *amount); break;
        case Handler::Admin:
            handled = apply_admin_or_contract(state, tx, height, sender, recipient, balance, *amount, signer->address,
                                              signer->algorithm, signer->public_key, payload,
                                              settings->send_enabled);
            break;
        case Handler::StakeFamily: handled = apply_stake_family(state, tx, height, sender, balance, *amount); break;
        case Handler::Module: handled = route_module_kind(state, tx, kind, height, genesis_hash, ctx); break;
    }
    if (!handled) return err(handled.error());

    if (dispatcher_books && state.is_object()) {
        state.set(std::string(K_FEE_POOL), int_member(state, K_FEE_POOL) + FEE);
        set_in_map(state, K_NONCES, sender, *nonce);
    }
    return std::move(signer->registration);
}

Result<void> apply_tx_with_ctx(Json& state, const Json& tx, i128 height, std::string_view genesis_hash,
                               evm_contract::EvmBlockCtx* ctx) {
    auto routed = route_evm(state, tx, height, ctx);
    if (!routed) return err(routed.error());
    if (*routed == EvmRoute::Handled) return {};
    auto registration = apply_tx_inner(state, tx, height, genesis_hash, ctx);
    if (!registration) return err(registration.error());
    if (*registration) {
        Json key = Json::object();
        key.set(std::string(AUTH_ALGORITHM), (*registration)->algorithm);
        key.set(std::string(AUTH_PUBLIC_KEY), (*registration)->public_key);
        set_in_map(state, K_KEYS, (*registration)->address, std::move(key));
    }
    return {};
}

Result<void> apply_tx(Json& state, const Json& tx, i128 height, std::string_view genesis_hash) {
    return apply_tx_with_ctx(state, tx, height, genesis_hash, nullptr);
}

}  // namespace kelvarin_core::core
