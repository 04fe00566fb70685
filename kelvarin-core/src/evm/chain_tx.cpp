// "evm_raw_contract" and "evm_raw_transfer" on a chain whose EVM mode is on: checks, execution by
// the registered engine over the JSON state, the protocol's own fee rule, write-back and receipts.
#include <atomic>
#include <limits>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/hex.hpp"

namespace kelvarin_core::evm_contract {

namespace {

using u128 = unsigned __int128;
using json::i128;
using json::Json;

constexpr u128 U128_MAX = std::numeric_limits<u128>::max();
constexpr i128 BOUND = i128(1) << 63;  // amounts stay below 2^63
constexpr size_t MAX_RAW_TEXT = 2 + 2 * 1048576;

std::atomic<const EvmEngine*> registered{nullptr};

u128 sat_mul(u128 a, u128 b) { return (a != 0 && b > U128_MAX / a) ? U128_MAX : a * b; }
u128 sat_add(u128 a, u128 b) { return a > U128_MAX - b ? U128_MAX : a + b; }

bool is_zero(const Address& a) {
    for (uint8_t b : a)
        if (b) return false;
    return true;
}

std::optional<u128> value_u128(const U256& v) {
    for (size_t i = 0; i < 16; ++i)
        if (v.be[i]) return std::nullopt;
    u128 out = 0;
    for (size_t i = 16; i < 32; ++i) out = (out << 8) | v.be[i];
    return out;
}

std::unexpected<Reject> not_available(std::string_view kind) {
    return err("transaction kind not available in this build: " + std::string(kind));
}

i128 fee_pool_of(const Json& state) {
    const Json* p = state.get("fee_pool");
    const i128* v = p ? p->as_int() : nullptr;
    return v ? *v : 0;
}

}  // namespace

void register_evm_engine(const EvmEngine* engine) { registered.store(engine); }
const EvmEngine* evm_engine() { return registered.load(); }

Result<Bytes> parse_raw(const Json& tx, std::string_view kind) {
    if (!tx.key_set_eq({"chain_id", "kind", "raw"})) return err(evm::E_ENVELOPE);
    const Json* chain = tx.get("chain_id");
    const Json* k = tx.get("kind");
    if (!chain->is_str() || *chain->as_str() != evm::ENVELOPE_CHAIN_ID || !k->is_str() || *k->as_str() != kind)
        return err(evm::E_ENVELOPE);
    const std::string* raw = tx.get("raw")->as_str();
    if (!raw || raw->size() < 4 || raw->size() > MAX_RAW_TEXT || raw->size() % 2 != 0 || (*raw)[0] != '0' ||
        (*raw)[1] != 'x')
        return err(evm::E_ENCODING);
    for (size_t i = 2; i < raw->size(); ++i) {
        const char c = (*raw)[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return err(evm::E_ENCODING);
    }
    auto bytes = hex::decode(std::string_view(*raw).substr(2));
    if (!bytes) return err(evm::E_ENCODING);
    return std::move(*bytes);
}

Json receipt(const kelvarin_evm::SignedTx& tx, std::string_view kind, bool success, uint64_t gas_used,
             uint64_t cumulative_gas_used, u128 effective_gas_price, u128 fee, u128 burned,
             const std::optional<Address>& contract_address, const std::vector<kelvarin_evm::LogEntry>& logs) {
    Json r = Json::object();
    r.set("tx_hash", hex_b256(tx.hash));
    r.set("kind", std::string(kind));
    r.set("type", Json(static_cast<unsigned>(tx.tx_type)));
    r.set("from", hex_addr(tx.from));
    r.set("to", tx.to ? Json(hex_addr(*tx.to)) : Json());
    r.set("nonce", Json(static_cast<unsigned long long>(tx.nonce)));
    r.set("value", Json(i128(value_u128(tx.value).value_or(0))));
    r.set("contract_address", contract_address ? Json(hex_addr(*contract_address)) : Json());
    r.set("status", Json(success ? 1 : 0));
    r.set("gas_used", Json(static_cast<unsigned long long>(gas_used)));
    r.set("cumulative_gas_used", Json(static_cast<unsigned long long>(cumulative_gas_used)));
    r.set("effective_gas_price", Json(i128(effective_gas_price)));
    r.set("fee", Json(i128(fee)));
    r.set("burned", Json(i128(burned)));
    Json list = Json::list();
    for (const auto& log : logs) {
        Json entry = Json::object();
        entry.set("address", hex_addr(log.address));
        Json topics = Json::list();
        for (const auto& t : log.topics) topics.as_list_mut()->push_back(Json(hex_b256(t)));
        entry.set("topics", std::move(topics));
        entry.set("data", "0x" + hex::encode(log.data));
        list.as_list_mut()->push_back(std::move(entry));
    }
    r.set("logs", std::move(list));
    return r;
}

Result<bool> dispatch(Json& state, const Json& tx, EvmBlockCtx* ctx, i128 height) {
    const Json* kind = tx.is_object() ? tx.get("kind") : nullptr;
    const std::string* k = kind ? kind->as_str() : nullptr;
    if (!k || (*k != KIND_CONTRACT && *k != KIND_TRANSFER)) return false;
    if (!state.is_object() || !state.get("evm_mode")) return false;
    auto on = evm_enabled(state);
    if (!on) return std::unexpected(on.error());
    if (*k == KIND_TRANSFER) {
        if (auto r = apply_transfer_flagged(state, tx, ctx, height); !r) return std::unexpected(r.error());
        return true;
    }
    if (!ctx) return err(E_NEEDS_CONTEXT);
    if (auto r = apply_contract(state, tx, *ctx); !r) return std::unexpected(r.error());
    return true;
}

Result<void> apply_contract(Json& state, const Json& tx, EvmBlockCtx& ctx) {
    const EvmEngine* engine = evm_engine();
    if (!engine) return not_available(KIND_CONTRACT);
    auto raw = parse_raw(tx, KIND_CONTRACT);
    if (!raw) return std::unexpected(raw.error());
    auto decoded = engine->decode(*raw, EVM_CHAIN_ID);
    if (!decoded) return err(std::string(evm::E_ENCODING) + ": " + decoded.error());
    const kelvarin_evm::SignedTx& t = *decoded;
    if (is_zero(t.from)) return err(E_ZERO_SENDER);
    if (t.to && is_zero(*t.to)) return err(E_ZERO_TARGET);
    if (t.gas_limit > EVM_TX_GAS_CAP) return err(E_TX_GAS_CAP);
    if (ctx.cumulative_gas_used + t.gas_limit < ctx.cumulative_gas_used ||
        ctx.cumulative_gas_used + t.gas_limit > EVM_BLOCK_GAS_LIMIT)
        return err(E_BLOCK_GAS);
    if (t.max_fee_per_gas == 0) return err(E_FEE_CAP);
    const std::string sender = hex_addr(t.from);
    if (evm::evm_map_get(state, K_EVM_NONCES, sender) != i128(t.nonce)) return err(evm::E_NONCE);

    const i128 h = i128(ctx.number);
    const auto value = value_u128(t.value);
    const u128 upfront = evm::scaled_fee(sat_mul(t.gas_limit, t.max_fee_per_gas), h);
    if (!value || *value >= u128(BOUND) || upfront >= u128(BOUND) || *value + upfront >= u128(BOUND))
        return err(E_UPFRONT_BOUNDS);
    const i128 value_amount = i128(*value);
    const i128 balance = map_int(state, sender);
    if (balance < value_amount + i128(upfront)) return err(E_CONTRACT_FUNDS);

    // The engine charges nothing for gas; the protocol prices the gas afterwards.
    BlockInfo block = ctx.block_context();
    block.basefee = 0;
    kelvarin_evm::TxRequest request = kelvarin_evm::TxRequest::from_signed(t);
    request.gas_price = 0;
    if (t.tx_type == 2) request.priority_fee = 0;
    const JsonSource source(state, ctx.block_hashes);
    auto outcome = engine->transact(source, block, request);
    if (!outcome) {
        const auto& e = outcome.error();
        const char* how = e.kind == kelvarin_evm::ExecError::Invalid ? " validation rejected: " : " fatal: ";
        return err(std::string(engine->name) + how + e.message);
    }
    const kelvarin_evm::Outcome& o = *outcome;

    const u128 price = std::min(t.max_fee_per_gas, sat_add(t.max_priority_fee_per_gas, 1));
    const bool product_overflows = price != 0 && o.gas_used > U128_MAX / price;
    if (h < evm::FEE_SCALE_HEIGHT && product_overflows) return err(E_UPFRONT_BOUNDS);
    const u128 fee = evm::scaled_fee(sat_mul(o.gas_used, price), h);
    if (fee >= u128(BOUND)) return err(E_UPFRONT_BOUNDS);

    // No value may appear from nowhere; what disappeared (a self-destruct to itself) is burned.
    std::map<Address, i128> new_balance;
    i128 sum_old = 0, sum_new = 0;
    for (const auto& [addr, c] : o.changes) {
        const i128 old = map_int(state, hex_addr(addr));
        i128 now = 0;
        if (!c.destroyed) {
            auto amount = u256_to_amount(c.balance);
            if (!amount) return std::unexpected(amount.error());
            now = *amount;
        }
        if (__builtin_add_overflow(sum_old, old, &sum_old)) return err(E_BALANCE_BOUNDS);
        sum_new += now;
        new_balance[addr] = now;
    }
    if (sum_new > sum_old) return err(E_VALUE_CREATED);
    const i128 burned = sum_old - sum_new;

    const bool sender_changed = o.changes.contains(t.from);
    const i128 stored = map_int(state, sender);
    if (sender_changed) {
        if (new_balance[t.from] < i128(fee)) return err(E_FEE_ACCOUNTING);
        new_balance[t.from] -= i128(fee);
    } else if (stored < i128(fee)) {
        return err(E_FEE_ACCOUNTING);
    }
    const i128 pool = fee_pool_of(state);
    if (burned >= BOUND || pool + burned + i128(fee) >= BOUND) return err(evm::E_FEE_POOL_OVERFLOW);
    // Checked in full before the first write, so the write-back cannot stop half-way.
    if (auto w = check_writable(state, o.changes); !w) return std::unexpected(w.error());

    for (const auto& [addr, c] : o.changes)
        if (auto w = write_back(state, addr, c, new_balance[addr]); !w) return std::unexpected(w.error());
    if (!sender_changed) {
        evm::set_in_map(state, K_EVM_BALANCES, sender, Json(stored - i128(fee)));
        evm::set_in_map(state, K_EVM_NONCES, sender, Json(static_cast<unsigned long long>(t.nonce + 1)));
    }
    state.set("fee_pool", Json(pool + burned + i128(fee)));

    ctx.cumulative_gas_used += o.gas_used;
    const u128 effective = o.gas_used == 0 ? 0 : fee / o.gas_used;
    ctx.receipts.push_back(receipt(t, KIND_CONTRACT, o.status.kind == kelvarin_evm::ExecStatus::Success, o.gas_used,
                                   ctx.cumulative_gas_used, effective, fee, u128(burned), o.created, o.logs));
    return {};
}

Result<void> apply_transfer_flagged(Json& state, const Json& tx, EvmBlockCtx* ctx, i128 height) {
    const EvmEngine* engine = evm_engine();
    if (!engine) return not_available(KIND_TRANSFER);
    auto raw = parse_raw(tx, KIND_TRANSFER);
    if (!raw) return std::unexpected(raw.error());
    auto decoded = engine->decode(*raw, EVM_CHAIN_ID);
    if (!decoded || decoded->tx_type != 2) return err(evm::E_ENCODING);
    const kelvarin_evm::SignedTx& t = *decoded;
    if (t.to) {
        const Json* hashes = state.get(K_EVM_CODE_HASH);
        if (hashes && hashes->is_object() && hashes->get(hex_addr(*t.to))) return err(E_TRANSFER_TO_CONTRACT);
    }
    if (ctx) {
        if (t.gas_limit > EVM_TX_GAS_CAP) return err(E_TX_GAS_CAP);
        if (ctx->cumulative_gas_used + t.gas_limit < ctx->cumulative_gas_used ||
            ctx->cumulative_gas_used + t.gas_limit > EVM_BLOCK_GAS_LIMIT)
            return err(E_BLOCK_GAS);
    }
    if (auto r = evm::apply_evm_raw(state, tx, height); !r) return r;
    if (ctx) {
        ctx->cumulative_gas_used += evm::INTRINSIC_GAS;
        const u128 price = std::min(t.max_fee_per_gas, sat_add(t.max_priority_fee_per_gas, 1));
        const u128 fee = evm::scaled_fee(sat_mul(evm::INTRINSIC_GAS, price), height);
        ctx->receipts.push_back(receipt(t, KIND_TRANSFER, true, evm::INTRINSIC_GAS, ctx->cumulative_gas_used,
                                        fee / evm::INTRINSIC_GAS, fee, 0, std::nullopt, {}));
    }
    return {};
}

}  // namespace kelvarin_core::evm_contract
