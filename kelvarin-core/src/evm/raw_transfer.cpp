// "evm_raw_transfer" on a chain without EVM mode: a value move inside the native EVM subledger.
// Every check runs before the first write, so a refusal leaves the state as it was.
#include <limits>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::evm {

namespace {

using u128 = unsigned __int128;
constexpr u128 U128_MAX = std::numeric_limits<u128>::max();
constexpr size_t MAX_DATA_TEXT = 2 + 2 * MAX_RAW_TX;  // "0x" + 2,097,152 digits

// The number saturated at 2^bits - 1.
u128 saturating(const Bytes& b, unsigned bits) {
    if (b.size() * 8 > bits) return bits == 128 ? U128_MAX : (u128(1) << bits) - 1;
    u128 v = 0;
    for (uint8_t d : b) v = (v << 8) | d;
    return v;
}

u128 sat_add(u128 a, u128 b) { return a > U128_MAX - b ? U128_MAX : a + b; }
u128 sat_mul(u128 a, u128 b) { return (a != 0 && b > U128_MAX / a) ? U128_MAX : a * b; }

}  // namespace

std::optional<Bytes> parse_data(const Json& value) {
    const std::string* text = value.as_str();
    if (!text || text->size() > MAX_DATA_TEXT) return std::nullopt;
    if (text->size() < 2 || (*text)[0] != '0' || (*text)[1] != 'x' || text->size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve((text->size() - 2) / 2);
    for (size_t i = 2; i < text->size(); i += 2) {
        const int hi = hex::digit_value((*text)[i]), lo = hex::digit_value((*text)[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return out;
}

i128 evm_map_get(const Json& state, std::string_view map, std::string_view address) {
    const Json* m = state.get(map);
    const Json* v = m ? m->get(address) : nullptr;
    const i128* n = v ? v->as_int() : nullptr;
    return n ? *n : 0;
}

u128 scaled_fee(u128 x, i128 height) {
    if (height < FEE_SCALE_HEIGHT) return x;
    const u128 ceil = x / FEE_SCALE_DIVISOR + (x % FEE_SCALE_DIVISOR != 0);
    return std::max<u128>(1, std::min(x, ceil));
}

Result<void> apply_evm_raw(Json& state, const Json& tx, i128 height) {
    // 1. The consensus envelope.
    if (!tx.key_set_eq({"chain_id", "kind", "raw"})) return err(E_ENVELOPE);
    const std::string* chain = tx.get("chain_id")->as_str();
    const std::string* kind = tx.get("kind")->as_str();
    if (!chain || *chain != ENVELOPE_CHAIN_ID || !kind || *kind != KIND_RAW_TRANSFER) return err(E_ENVELOPE);

    // 2-3. One lowercase spelling only, so a transaction has a single envelope text.
    const Json& raw_text = *tx.get("raw");
    auto raw = parse_data(raw_text);
    if (!raw || raw->empty() || "0x" + hex::encode(*raw) != *raw_text.as_str()) return err(E_ENCODING);
    auto recovered = recover_eip1559(*raw);
    if (!recovered) return err(E_ENCODING);
    const Eip1559& t = recovered->tx;

    // 4-5.
    if (!t.to || !t.data.empty() || !t.access_list.empty()) return err(E_NOT_SIMPLE);
    const std::string& sender = recovered->sender;
    const std::string recipient = "0x" + hex::encode(*t.to);
    if (sender == ZERO_ADDRESS || recipient == ZERO_ADDRESS) return err(E_ZERO_ADDRESS);

    // 6-8. Exact fee arithmetic: the fields may be far wider than any ledger integer.
    if (big_cmp(t.gas_limit, big_from_u64(INTRINSIC_GAS)) < 0 || t.max_fee_per_gas.empty()) return err(E_GAS_FEE_CAP);
    const Bytes tip_plus_one = big_add(t.max_priority_fee_per_gas, big_from_u64(1));
    const Bytes price = big_cmp(t.max_fee_per_gas, tip_plus_one) <= 0 ? t.max_fee_per_gas : tip_plus_one;
    const Bytes fee_big = big_mul_small(price);
    const auto value = big_to_i128_bounded(t.value);
    const auto fee = big_to_i128_bounded(fee_big);
    if (!value || !fee || !big_to_i128_bounded(big_add(t.value, fee_big))) return err(E_BOUNDS);
    const i128 charged = i128(scaled_fee(u128(*fee), height));

    // 9. A nonce map that cannot record the new nonce would leave the transaction replayable.
    const Json* nonces = state.get(K_EVM_NONCES);
    if (nonces && !nonces->is_object()) return err(E_NONCE);
    const i128 stored_nonce = evm_map_get(state, K_EVM_NONCES, sender);
    const auto nonce = big_to_i128_bounded(t.nonce);
    if (!nonce || *nonce != stored_nonce) return err(E_NONCE);

    // 10-11.
    const i128 balance = evm_map_get(state, K_EVM_BALANCES, sender);
    if (balance < *value + charged) return err(E_FUNDS);
    const u128 upfront =
        scaled_fee(sat_mul(saturating(t.gas_limit, 64), saturating(t.max_fee_per_gas, 128)), height);
    if (u128(balance) < sat_add(u128(*value), upfront)) return err(E_UPFRONT);

    // 12-13.
    const bool to_self = recipient == sender;
    const i128 recipient_balance = to_self ? 0 : evm_map_get(state, K_EVM_BALANCES, recipient);
    if (!to_self && recipient_balance > AMOUNT_BOUND - *value) return err(E_BALANCE_OVERFLOW);
    const Json* pool_member = state.get(K_FEE_POOL);
    const i128 pool = pool_member && pool_member->as_int() ? *pool_member->as_int() : 0;
    if (pool > AMOUNT_BOUND - charged) return err(E_FEE_POOL_OVERFLOW);

    // 14. Writes.
    set_in_map(state, K_EVM_BALANCES, sender, to_self ? balance - charged : balance - *value - charged);
    if (!to_self) set_in_map(state, K_EVM_BALANCES, recipient, recipient_balance + *value);
    set_in_map(state, K_EVM_NONCES, sender, stored_nonce + 1);
    if (state.is_object()) state.set(std::string(K_FEE_POOL), pool + charged);
    return {};
}

}  // namespace kelvarin_core::evm
