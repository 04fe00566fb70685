// The four bridge transaction kinds: lock native units in escrow, mint them as wrapped units on
// the EVM subledger, burn them and release the escrow. Writes are staged until the last check.
#include <algorithm>
#include <array>
#include <string>

#include "kelvarin_core/amm.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/modules.hpp"
#include "kelvarin_core/staking.hpp"
#include "kelvarin_core/tx.hpp"
#include "modules/staged_state.hpp"

namespace kelvarin_core::bridge {

namespace {

using core::FEE;
using core::MAX_AMOUNT;
using json::i128;
using json::Json;
using modules::StagedState;

constexpr std::string_view LOCK = "bridge_lock";
constexpr std::string_view MINT = "bridge_mint";
constexpr std::string_view BURN = "bridge_burn";
constexpr std::string_view RELEASE = "bridge_release";
constexpr std::array<std::string_view, 4> KINDS = {LOCK, MINT, BURN, RELEASE};

constexpr std::string_view K_LOCKS = "bridge_locks";
constexpr std::string_view K_ESCROW = "bridge_escrow";
constexpr std::string_view K_WRAPPED = "bridge_wrapped";

constexpr std::string_view P_DEST_EVM = "dest_evm";
constexpr std::string_view P_LOCK_ID = "lock_id";
constexpr std::string_view P_ATTESTATIONS = "attestations";

constexpr std::string_view L_ID = "id";
constexpr std::string_view L_OWNER = "owner";
constexpr std::string_view L_DEST_EVM = "dest_evm";
constexpr std::string_view L_AMOUNT = "amount";
constexpr std::string_view L_STATUS = "status";
constexpr std::string_view L_HEIGHT = "height";
constexpr std::string_view S_LOCKED = "locked";
constexpr std::string_view S_MINTED = "minted";
constexpr std::string_view S_BURNED = "burned";
constexpr std::string_view S_RELEASED = "released";

constexpr std::string_view E_REGISTRY = "bridge requires a fresh ZUQ genesis (validator registry)";
constexpr std::string_view E_SHAPE = "bridge transactions require signed self-recipient and policy object";
constexpr std::string_view E_AMOUNT = "invalid bridge amount";
constexpr std::string_view E_FEE_BALANCE = "insufficient bridge fee balance";
constexpr std::string_view E_UNKNOWN_OPERATION = "unknown bridge operation";
constexpr std::string_view E_LOCK_POLICY = "bridge_lock requires exactly a dest_evm policy";
constexpr std::string_view E_DESTINATION = "invalid bridge destination EVM address";
constexpr std::string_view E_LOCK_AMOUNT = "invalid lock amount or insufficient balance";
constexpr std::string_view E_COLLISION = "bridge lock id collision";
constexpr std::string_view E_POLICY = "invalid bridge policy";
constexpr std::string_view E_UNKNOWN_LOCK = "unknown bridge lock";
constexpr std::string_view E_MINT_POLICY = "bridge_mint requires lock_id and attestations";
constexpr std::string_view E_BURN_POLICY = "bridge_burn requires lock_id and evm_signature policy";
constexpr std::string_view E_BURN_POLICY_GATEWAY = "bridge_burn of a lock bound for the Solana gateway takes exactly a lock_id policy";
// The form without a signature let a lock's owner take units its destination had since spent or
// received from elsewhere.
constexpr std::string_view E_BURN_NEEDS_SIGNATURE =
    "bridge_burn requires evm_signature by the lock's destination EVM address";
constexpr std::string_view E_RELEASE_POLICY = "bridge_release requires lock_id and attestations";
constexpr std::string_view E_NOT_OWNER = "only the lock owner may burn its wrapped balance";
constexpr std::string_view E_NOT_LOCKED = "bridge lock is not in locked status (replay or wrong order)";
constexpr std::string_view E_NOT_MINTED = "bridge lock is not in minted status (replay or wrong order)";
constexpr std::string_view E_NOT_BURNED = "bridge lock is not in burned status (replay or wrong order)";
constexpr std::string_view E_MINT_AMOUNT = "bridge mint amount must equal the locked amount";
constexpr std::string_view E_BURN_AMOUNT = "bridge burn amount must equal the locked amount";
constexpr std::string_view E_RELEASE_AMOUNT = "bridge release amount must equal the locked amount";
constexpr std::string_view E_WRAPPED_OVERFLOW = "wrapped balance overflow";
constexpr std::string_view E_BURN_FUNDS = "insufficient wrapped balance to burn";
constexpr std::string_view E_RELEASE_OVERFLOW = "release balance overflow";
constexpr std::string_view E_ESCROW_UNDERFLOW = "bridge escrow underflow";
// Totals the ledger keeps beside the balances; refused rather than wrapped.
constexpr std::string_view E_ESCROW_OVERFLOW = "bridge escrow overflow";

struct Ctx {
    StagedState& s;
    const Json& tx;
    const Json& policy;
    const std::string& sender;
    i128 amount;
    i128 balance;  // the sender's native balance before the transaction
    i128 height;
    std::optional<std::string_view> genesis;
};

// The lock record as read: absent or mistyped members count as empty or 0.
struct LockView {
    const Json* record = nullptr;
    std::string id, owner, dest_evm, status;
    bool owner_is_text = false;
    i128 amount = 0;
};

std::optional<i128> add(i128 a, i128 b) {
    i128 r;
    if (__builtin_add_overflow(a, b, &r) || r > MAX_AMOUNT) return std::nullopt;
    return r;
}

void set_status(StagedState& s, const LockView& lock, std::string_view status) {
    if (!lock.record->is_object()) return;
    Json record = *lock.record;
    record.set(std::string(L_STATUS), status);
    s.put(K_LOCKS, lock.id, std::move(record), false);
}

Result<void> lock(Ctx& c) {
    if (!c.policy.key_set_eq({P_DEST_EVM})) return err(E_LOCK_POLICY);
    const std::string* dest = c.policy.get(P_DEST_EVM)->as_str();
    if (!dest || !validate_evm_address(*dest)) return err(E_DESTINATION);
    const std::string lower = evm_lower(*dest);
    // Units minted to the pool's EVM account would join its reserve, and the owner's later burn
    // would take them out of the reserve again, shrinking the pool's product.
    if (lower == EVM_ZERO_ADDRESS || amm::is_pool_evm_account(lower)) return err(E_DESTINATION);
    if (c.amount <= 0 || c.amount >= c.balance) return err(E_LOCK_AMOUNT);
    const Json* nonce = c.tx.get(core::TX_NONCE);
    const std::string id = lock_id_for(c.genesis, c.sender, nonce && nonce->is_int() ? *nonce->as_int() : 0);
    if (c.s.entry(K_LOCKS, id)) return err(E_COLLISION);
    const auto escrow = add(c.s.int_member(K_ESCROW), c.amount);
    if (!escrow) return err(E_ESCROW_OVERFLOW);
    Json record = Json::object();
    record.set(std::string(L_ID), id);
    record.set(std::string(L_OWNER), c.sender);
    record.set(std::string(L_DEST_EVM), lower);
    record.set(std::string(L_AMOUNT), c.amount);
    record.set(std::string(L_STATUS), S_LOCKED);
    record.set(std::string(L_HEIGHT), c.height);
    c.s.put(K_LOCKS, id, std::move(record), false);
    c.s.put(core::K_BALANCES, c.sender, c.balance - c.amount - FEE, false);
    c.s.put_member(K_ESCROW, *escrow);
    return {};
}

Result<void> mint(Ctx& c, const LockView& l) {
    if (!c.policy.key_set_eq({P_LOCK_ID, P_ATTESTATIONS})) return err(E_MINT_POLICY);
    if (l.status != S_LOCKED) return err(E_NOT_LOCKED);
    if (c.amount != l.amount) return err(E_MINT_AMOUNT);
    if (auto r = check_attestations(c.s.base(), c.genesis, ACTION_MINT, *l.record,
                                    *c.policy.get(P_ATTESTATIONS));
        !r)
        return r;
    const auto wrapped_balance = add(c.s.int_entry(core::K_EVM_BALANCES, l.dest_evm), c.amount);
    const auto wrapped_total = add(c.s.int_member(K_WRAPPED), c.amount);
    if (!wrapped_balance || !wrapped_total) return err(E_WRAPPED_OVERFLOW);
    c.s.put(core::K_EVM_BALANCES, l.dest_evm, *wrapped_balance);
    c.s.put_member(K_WRAPPED, *wrapped_total);
    set_status(c.s, l, S_MINTED);
    c.s.put(core::K_BALANCES, c.sender, c.balance - FEE, false);
    return {};
}

Result<void> burn(Ctx& c, const LockView& l) {
    // Burns certified before burns took a signature still replay from the node's own store, and a
    // lock bound for the Solana gateway is burned by its owner alone: no key exists for the
    // gateway's address, and only the bridge moves its balance.
    const bool legacy = c.policy.key_set_eq({P_LOCK_ID});
    const bool keyless = l.dest_evm == gateway_evm_address(SOLANA_GATEWAY_NAME);
    if (legacy && !keyless && !core::in_certified_replay()) return err(E_BURN_NEEDS_SIGNATURE);
    if (!legacy && keyless) return err(E_BURN_POLICY_GATEWAY);
    if (!legacy && !c.policy.key_set_eq({P_LOCK_ID, P_EVM_SIGNATURE})) return err(E_BURN_POLICY);
    if (!l.owner_is_text || l.owner != c.sender) return err(E_NOT_OWNER);
    if (l.status != S_MINTED) return err(E_NOT_MINTED);
    if (c.amount != l.amount) return err(E_BURN_AMOUNT);
    // The units leave the destination's balance, so its key must agree to this burn of this lock.
    if (!legacy)
        if (auto r = check_evm_control(*c.policy.get(P_EVM_SIGNATURE), l.dest_evm,
                                       std::string(EVM_PURPOSE_BRIDGE_BURN) + ":" + l.id, c.sender,
                                       c.genesis.value_or(""));
            !r)
            return r;
    const i128 held = c.s.int_entry(core::K_EVM_BALANCES, l.dest_evm);
    if (held < c.amount) return err(E_BURN_FUNDS);
    c.s.put(core::K_EVM_BALANCES, l.dest_evm, held - c.amount);
    c.s.put_member(K_WRAPPED, c.s.int_member(K_WRAPPED) - c.amount);
    set_status(c.s, l, S_BURNED);
    c.s.put(core::K_BALANCES, c.sender, c.balance - FEE, false);
    return {};
}

Result<void> release(Ctx& c, const LockView& l) {
    if (!c.policy.key_set_eq({P_LOCK_ID, P_ATTESTATIONS})) return err(E_RELEASE_POLICY);
    if (l.status != S_BURNED) return err(E_NOT_BURNED);
    if (c.amount != l.amount) return err(E_RELEASE_AMOUNT);
    if (auto r = check_attestations(c.s.base(), c.genesis, ACTION_RELEASE, *l.record,
                                    *c.policy.get(P_ATTESTATIONS));
        !r)
        return r;
    const auto owner_balance = add(c.s.int_entry(core::K_BALANCES, l.owner), c.amount);
    if (!owner_balance) return err(E_RELEASE_OVERFLOW);
    const i128 escrow = c.s.int_member(K_ESCROW);
    if (escrow < c.amount) return err(E_ESCROW_UNDERFLOW);
    c.s.put_member(K_ESCROW, escrow - c.amount);
    c.s.put(core::K_BALANCES, l.owner, *owner_balance, false);
    set_status(c.s, l, S_RELEASED);
    // The fee after the credit: an owner releasing its own lock pays it from the released units.
    c.s.put(core::K_BALANCES, c.sender, c.s.int_entry(core::K_BALANCES, c.sender) - FEE, false);
    return {};
}

Result<LockView> find_lock(const Ctx& c) {
    if (!c.policy.key_set_eq({P_LOCK_ID}) && !c.policy.key_set_eq({P_LOCK_ID, P_ATTESTATIONS}) &&
        !c.policy.key_set_eq({P_LOCK_ID, P_EVM_SIGNATURE}))
        return err(E_POLICY);
    LockView l;
    l.record = c.s.entry(K_LOCKS, core::text_of(c.policy, P_LOCK_ID));
    if (!l.record) return err(E_UNKNOWN_LOCK);
    l.id = core::text_of(*l.record, L_ID);
    l.owner = core::text_of(*l.record, L_OWNER);
    const Json* owner = l.record->get(L_OWNER);
    l.owner_is_text = owner && owner->is_str();
    l.dest_evm = core::text_of(*l.record, L_DEST_EVM);
    l.status = core::text_of(*l.record, L_STATUS);
    l.amount = core::int_member(*l.record, L_AMOUNT);
    return l;
}

}  // namespace

bool is_bridge_kind(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

Result<void> apply_bridge(Json& state, const Json& tx, i128 height, std::string_view genesis_hash) {
    const Json* registry = state.get(staking::K_REGISTRY);
    if (!registry || !registry->is_object() || registry->as_object()->empty()) return err(E_REGISTRY);
    const std::string sender = core::text_of(tx, core::TX_SENDER);
    const Json* recipient = tx.get(core::TX_RECIPIENT);
    const Json* policy = tx.get(core::TX_POLICY);
    if (!recipient || !recipient->is_str() || *recipient->as_str() != sender || !policy || !policy->is_object())
        return err(E_SHAPE);
    const Json* amount_json = tx.get(core::TX_AMOUNT);
    const i128* amount = amount_json ? amount_json->as_int() : nullptr;
    if (!amount || *amount < 0 || *amount > MAX_AMOUNT) return err(E_AMOUNT);
    const i128 balance = core::balance_of(state, sender);
    if (balance < FEE || core::int_member(state, core::K_FEE_POOL) >= MAX_AMOUNT) return err(E_FEE_BALANCE);

    StagedState s(state);
    s.ensure_map(K_LOCKS);
    // A caller without a genesis hash gives the empty text; the lock id and the attestations then
    // carry null.
    const std::optional<std::string_view> genesis =
        genesis_hash.empty() ? std::nullopt : std::optional<std::string_view>(genesis_hash);
    Ctx c{s, tx, *policy, sender, *amount, balance, height, genesis};
    const std::string kind = core::text_of(tx, core::TX_KIND);
    Result<void> done;
    if (kind == LOCK) {
        done = lock(c);
    } else if (kind == MINT || kind == BURN || kind == RELEASE) {
        auto l = find_lock(c);
        if (!l) return err(l.error());
        done = kind == MINT ? mint(c, *l) : kind == BURN ? burn(c, *l) : release(c, *l);
    } else {
        done = err(E_UNKNOWN_OPERATION);
    }
    if (!done) return done;

    s.put_member(core::K_FEE_POOL, s.int_member(core::K_FEE_POOL) + FEE);
    const Json* nonce = tx.get(core::TX_NONCE);
    s.put(core::K_NONCES, sender, nonce ? *nonce : Json(), false);
    s.commit(state);
    return {};
}

}  // namespace kelvarin_core::bridge
