// Helpers that both proof-checked pools apply: entry checks, stark fee, public-input readers.
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/stark.hpp"
#include "ledger/pool_tree.hpp"

namespace kelvarin_core::stark {

namespace {

constexpr std::string_view BAD_RECIPIENT = "invalid stark recipient address";
constexpr std::string_view NOT_INITIALIZED = "stark pool not initialized";
constexpr std::string_view MALFORMED_PI = "malformed stark public inputs (";
constexpr std::string_view ADDRESS_PREFIX = "kelv1";
constexpr std::string_view K_REGISTRY = "registry";

}  // namespace

Result<Entry> check_entry(const Json& state, const Json& tx, const EntryTexts& texts) {
    const Json* registry = state.get(K_REGISTRY);
    const json::Object* reg = registry ? registry->as_object() : nullptr;
    if (!reg || reg->empty()) return err(texts.no_registry);
    if (!state.get(texts.pool_member)) return err(texts.not_initialized);
    Entry e;
    e.sender = core::text_of(tx, "sender");
    const Json* recipient = tx.get("recipient");
    const Json* policy = tx.get("policy");
    if (!tx.is_object() || !recipient || !recipient->is_str() || *recipient->as_str() != e.sender || !policy ||
        !policy->is_object())
        return err(texts.bad_envelope);
    e.kind = core::text_of(tx, "kind");
    const Json* amount = tx.get("amount");
    if (!amount || !amount->is_int() || *amount->as_int() < 0 || *amount->as_int() > MAX_I64)
        return err(texts.bad_amount);
    e.amount = *amount->as_int();
    e.balance = balance_of(state, e.sender);
    const Json* fee_pool = state.get(core::K_FEE_POOL);
    if (e.balance < 1 || (fee_pool && fee_pool->is_int() && *fee_pool->as_int() >= MAX_I64))
        return err(texts.no_fee_balance);
    e.policy = *policy;
    return e;
}

void charge_fee_and_nonce(Json& work, const Json& tx, std::string_view sender) {
    set_balance(work, sender, balance_of(work, sender) - 1);
    work.set(std::string(core::K_FEE_POOL), core::int_member(work, core::K_FEE_POOL) + 1);
    if (Json* nonces = work.get_mut(core::K_NONCES); nonces && nonces->is_object()) {
        const Json* nonce = tx.get("nonce");
        nonces->set(std::string(sender), nonce ? *nonce : Json());
    }
}

bool list_has_text(const Json* list, std::string_view text) {
    const json::List* l = list ? list->as_list() : nullptr;
    if (!l) return false;
    for (const auto& entry : *l)
        if (const std::string* s = entry.as_str(); s && *s == text) return true;
    return false;
}

void append_text(Json& record, std::string_view member, std::string text) {
    if (Json* l = record.get_mut(member); l && l->is_list()) l->as_list_mut()->emplace_back(std::move(text));
}

bool tree_lacks_room(const Json& record, i128 room) {
    i128 depth = pool_int(record, "depth");
    i128 count = pool_int(record, "leaf_count");
    // A depth outside 0..126 cannot come from a pool this system created; treat it as full.
    if (depth < 0 || depth > 126) return true;
    return (i128(1) << int(depth)) < count + room;
}

bool is_native_address(std::string_view a) {
    if (a.size() != 45 || a.substr(0, 5) != ADDRESS_PREFIX) return false;
    for (char c : a.substr(5))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<uint64_t> recipient_id(std::string_view address) {
    if (!is_native_address(address)) return err(BAD_RECIPIENT);
    uint64_t limbs[7] = {};
    for (size_t i = 0; i < address.size(); ++i)
        limbs[i / 7] |= uint64_t(uint8_t(address[i])) << (8 * (i % 7));
    return rescue::hash_elements(limbs)[0];
}

Result<const Json*> pool_ref(const Json& state) {
    const Json* p = state.get(K_STARK_POOL);
    if (!p || !p->is_object()) return err(NOT_INITIALIZED);
    return p;
}

Result<Json*> pool_mut(Json& state) {
    Json* p = state.get_mut(K_STARK_POOL);
    if (!p || !p->is_object()) return err(NOT_INITIALIZED);
    return p;
}

Result<i128> parse_decimal(const Json& value, std::string_view name) {
    const std::string* s = value.as_str();
    auto bad = [&] { return err(std::string(MALFORMED_PI) + std::string(name) + ")"); };
    if (!s || s->empty()) return bad();
    for (char c : *s)
        if (c < '0' || c > '9') return bad();
    auto v = json::parse_i128(*s);
    if (!v) return bad();
    return *v;
}

Result<rescue::Digest> parse_pi_digest(const Json& value, std::string_view name) {
    const json::List* l = value.as_list();
    if (!l || l->size() != 4) return err(std::string(MALFORMED_PI) + std::string(name) + ")");
    i128 parsed[4];
    for (size_t i = 0; i < 4; ++i) {
        auto v = parse_decimal((*l)[i], name);
        if (!v) return err(v.error());
        parsed[i] = *v;
    }
    rescue::Digest d{};
    for (size_t i = 0; i < 4; ++i) {
        if (parsed[i] >= i128(rescue::P)) return err(std::string(MALFORMED_PI) + std::string(name) + " out of field)");
        d[i] = uint64_t(parsed[i]);
    }
    return d;
}

}  // namespace kelvarin_core::stark
