// The first shielded pool's transactions: deposit, spend and withdraw.
#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/stark_v2.hpp"
#include "ledger/pool_tree.hpp"

namespace kelvarin_core::stark {

namespace {

constexpr EntryTexts ENTRY{
    .pool_member = K_STARK_POOL,
    .no_registry = "stark pool requires a fresh ZUQ genesis (validator registry)",
    .not_initialized = "stark pool not initialized",
    .bad_envelope = "stark transactions require signed self-recipient and policy object",
    .bad_amount = "invalid stark amount",
    .no_fee_balance = "insufficient stark fee balance",
};
constexpr std::string_view UNKNOWN_OP = "unknown stark operation";
constexpr std::string_view SPEND_POLICY = "stark_spend requires proof and public_inputs policy";
constexpr std::string_view SPEND_AMOUNT = "stark_spend amount must be zero";
constexpr std::string_view WITHDRAW_POLICY = "stark_withdraw requires proof, public_inputs and recipient policy";
constexpr std::string_view WITHDRAW_AMOUNT = "stark_withdraw amount must be zero";
constexpr std::string_view DEPOSIT_POLICY = "stark_deposit requires commitment and proof policy";
// The form without a proof let a deposit name a note worth more than it paid.
constexpr std::string_view DEPOSIT_NEEDS_PROOF =
    "stark_deposit requires a proof that the commitment holds the deposited amount (policy: commitment, proof)";
constexpr std::string_view MALFORMED_DEPOSIT_PROOF = "malformed stark deposit proof";
constexpr std::string_view INVALID_DEPOSIT_PROOF = "invalid stark deposit proof";
constexpr std::string_view MALFORMED_DIGEST = "malformed stark digest";
constexpr std::string_view BAD_DEPOSIT = "invalid stark deposit amount or insufficient balance";
constexpr std::string_view NOTE_RANGE = "stark deposit amount out of note range";
constexpr std::string_view TREE_FULL = "stark pool tree is full";
constexpr std::string_view DEPOSIT_BALANCE = "insufficient balance for stark deposit";
constexpr std::string_view MALFORMED_PI = "malformed stark public inputs";
constexpr std::string_view PI_DEPTH = "malformed stark public inputs (depth)";
constexpr std::string_view PI_RANGE = "malformed stark public inputs (scalar range)";
constexpr std::string_view DEPTH_MISMATCH = "stark depth mismatch";
constexpr std::string_view SPEND_PUBLIC = "stark spend must not carry a payout or recipient";
constexpr std::string_view BAD_RECIPIENT = "invalid stark recipient address";
constexpr std::string_view NO_PAYOUT = "stark withdraw requires a public payout";
constexpr std::string_view BINDING = "stark recipient binding mismatch";
constexpr std::string_view STALE_ROOT = "unknown or stale stark root";
constexpr std::string_view SPENT = "stark nullifier already spent";
constexpr std::string_view UNDERFLOW = "stark pool balance underflow";
constexpr std::string_view PAYOUT_OVERFLOW = "stark payout balance overflow";
constexpr std::string_view INVARIANT = "stark pool accounting invariant violated";
constexpr std::string_view FEE_POOL_OVERFLOW = "stark fee pool overflow";
constexpr i128 SCALAR_MAX = 4294967295;

void add_int(Json& record, std::string_view member, i128 delta) {
    record.set(std::string(member), pool_int(record, member) + delta);
}

// Checks shared by a spend and a withdrawal once the public inputs are parsed.
Result<Json*> checked_pool(Json& work, const SpendInputs& in) {
    auto pool = pool_mut(work);
    if (!pool) return err(pool.error());
    if (pool_int(**pool, "depth") != in.depth) return err(DEPTH_MISMATCH);
    return pool;
}

// Records the nullifier and the new note, and pays the pool fee into fee_pool.
Result<void> spend_note(Json& pool, const SpendInputs& in) {
    append_text(pool, "nullifiers", rescue::digest_hex(in.nullifier));
    if (auto r = insert_leaf(pool, in.out_commitment); !r) return r;
    add_int(pool, "fees", in.fee);
    return {};
}

}  // namespace

Result<void> assert_invariant(const Json& state, const Json& record) {
    i128 held = balance_of(state, pool_address());
    if (held != pool_int(record, "total_in") - pool_int(record, "total_out") - pool_int(record, "fees"))
        return err(INVARIANT);
    return {};
}

Result<SpendInputs> parse_public_inputs(const Json& v) {
    if (!v.key_set_eq({"root", "nullifier", "out_commitment", "fee", "payout", "recipient", "depth"}))
        return err(MALFORMED_PI);
    SpendInputs in;
    const i128* depth = v.get("depth")->as_int();
    if (!depth || *depth < 1 || *depth > 20) return err(PI_DEPTH);
    in.depth = *depth;
    auto fee = parse_decimal(*v.get("fee"), "fee");
    if (!fee) return err(fee.error());
    auto payout = parse_decimal(*v.get("payout"), "payout");
    if (!payout) return err(payout.error());
    auto recipient = parse_decimal(*v.get("recipient"), "recipient");
    if (!recipient) return err(recipient.error());
    if (*fee > SCALAR_MAX || *payout > SCALAR_MAX || *recipient >= i128(rescue::P)) return err(PI_RANGE);
    in.fee = *fee, in.payout = *payout, in.recipient = *recipient;
    auto root = parse_pi_digest(*v.get("root"), "root");
    if (!root) return err(root.error());
    auto nullifier = parse_pi_digest(*v.get("nullifier"), "nullifier");
    if (!nullifier) return err(nullifier.error());
    auto out = parse_pi_digest(*v.get("out_commitment"), "out_commitment");
    if (!out) return err(out.error());
    in.root = *root, in.nullifier = *nullifier, in.out_commitment = *out;
    return in;
}

Result<void> check_root_and_nullifier(const Json& record, const SpendInputs& in) {
    if (!list_has_text(record.get("roots"), rescue::digest_hex(in.root))) return err(STALE_ROOT);
    if (list_has_text(record.get("nullifiers"), rescue::digest_hex(in.nullifier))) return err(SPENT);
    return {};
}

Result<void> apply_deposit(Json& work, std::string_view sender, i128 amount, const rescue::Digest& commitment) {
    auto pool = pool_mut(work);
    if (!pool) return err(pool.error());
    if (amount >= NOTE_LIMIT) return err(NOTE_RANGE);
    if (tree_lacks_room(**pool, 1)) return err(TREE_FULL);
    const Json* balances = work.get(core::K_BALANCES);
    const Json* entry = balances ? balances->get(sender) : nullptr;
    if (!entry || !entry->is_int() || *entry->as_int() < amount) return err(DEPOSIT_BALANCE);
    const std::string pool_addr = pool_address();
    set_balance(work, sender, balance_of(work, sender) - amount);
    set_balance(work, pool_addr, balance_of(work, pool_addr) + amount);
    Json& record = **pool_mut(work);
    add_int(record, "total_in", amount);
    if (auto r = insert_leaf(record, commitment); !r) return r;
    return assert_invariant(work, record);
}

Result<void> apply_spend(Json& work, const Json& proof, const Json& public_inputs) {
    auto in = parse_public_inputs(public_inputs);
    if (!in) return err(in.error());
    auto pool = checked_pool(work, *in);
    if (!pool) return err(pool.error());
    if (in->payout != 0 || in->recipient != 0) return err(SPEND_PUBLIC);
    if (auto r = check_root_and_nullifier(**pool, *in); !r) return r;
    if (tree_lacks_room(**pool, 1)) return err(TREE_FULL);
    const std::string pool_addr = pool_address();
    if (balance_of(work, pool_addr) < in->fee) return err(UNDERFLOW);
    if (auto r = verify_or_reject(proof, public_inputs); !r) return r;
    if (auto r = spend_note(**pool, *in); !r) return r;
    set_balance(work, pool_addr, balance_of(work, pool_addr) - in->fee);
    work.set(std::string(core::K_FEE_POOL), core::int_member(work, core::K_FEE_POOL) + in->fee);
    return assert_invariant(work, **pool_mut(work));
}

Result<void> apply_withdraw(Json& work, const Json& proof, const Json& public_inputs, std::string_view recipient) {
    if (!is_native_address(recipient)) return err(BAD_RECIPIENT);
    auto in = parse_public_inputs(public_inputs);
    if (!in) return err(in.error());
    auto pool = checked_pool(work, *in);
    if (!pool) return err(pool.error());
    if (in->payout < 1) return err(NO_PAYOUT);
    auto id = recipient_id(recipient);
    if (!id) return err(id.error());
    if (in->recipient != i128(*id)) return err(BINDING);
    if (auto r = check_root_and_nullifier(**pool, *in); !r) return r;
    if (tree_lacks_room(**pool, 1)) return err(TREE_FULL);
    const std::string pool_addr = pool_address();
    if (balance_of(work, pool_addr) < in->payout + in->fee) return err(UNDERFLOW);
    if (balance_of(work, recipient) + in->payout > MAX_I64) return err(PAYOUT_OVERFLOW);
    if (auto r = verify_or_reject(proof, public_inputs); !r) return r;
    if (auto r = spend_note(**pool, *in); !r) return r;
    add_int(**pool, "total_out", in->payout);
    set_balance(work, pool_addr, balance_of(work, pool_addr) - in->payout - in->fee);
    set_balance(work, recipient, balance_of(work, recipient) + in->payout);
    work.set(std::string(core::K_FEE_POOL), core::int_member(work, core::K_FEE_POOL) + in->fee);
    return assert_invariant(work, **pool_mut(work));
}

Result<void> apply_stark(Json& state, const Json& tx) {
    auto entry = check_entry(state, tx, ENTRY);
    if (!entry) return err(entry.error());
    const Entry& e = *entry;
    Json work = state;
    const Json& policy = e.policy;
    if (e.kind == "stark_spend") {
        if (!policy.key_set_eq({"proof", "public_inputs"})) return err(SPEND_POLICY);
        if (e.amount != 0) return err(SPEND_AMOUNT);
        if (auto r = apply_spend(work, *policy.get("proof"), *policy.get("public_inputs")); !r) return r;
    } else if (e.kind == "stark_withdraw") {
        if (!policy.key_set_eq({"proof", "public_inputs", "recipient"})) return err(WITHDRAW_POLICY);
        if (e.amount != 0) return err(WITHDRAW_AMOUNT);
        const std::string* r = policy.get("recipient")->as_str();
        if (auto res = apply_withdraw(work, *policy.get("proof"), *policy.get("public_inputs"), r ? *r : "");
            !res)
            return res;
    } else if (e.kind == "stark_deposit") {
        // Blocks certified before deposits carried proofs still replay from the node's own store.
        const bool legacy = policy.key_set_eq({"commitment"});
        if (legacy && !core::in_certified_replay()) return err(DEPOSIT_NEEDS_PROOF);
        if (!legacy && !policy.key_set_eq({"commitment", "proof"})) return err(DEPOSIT_POLICY);
        const std::string* text = policy.get("commitment")->as_str();
        if (!text) return err(MALFORMED_DIGEST);
        auto commitment = rescue::digest_from_hex(*text);
        if (!commitment) return err(commitment.error());
        if (e.amount <= 0 || e.amount > e.balance - 1) return err(BAD_DEPOSIT);
        if (auto r = apply_deposit(work, e.sender, e.amount, *commitment); !r) return r;
        if (!legacy)
            if (auto r = stark_v2::verify_deposit_or_reject(*policy.get("proof"), *commitment, e.amount,
                                                            MALFORMED_DEPOSIT_PROOF, INVALID_DEPOSIT_PROOF);
                !r)
                return r;
    } else {
        return err(UNKNOWN_OP);
    }
    charge_fee_and_nonce(work, tx, e.sender);
    if (core::int_member(work, core::K_FEE_POOL) > MAX_I64) return err(FEE_POOL_OVERFLOW);
    state = std::move(work);
    return {};
}

}  // namespace kelvarin_core::stark
