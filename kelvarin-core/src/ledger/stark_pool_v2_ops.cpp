// The second shielded pool's transactions: deposit, transfer and withdraw.
#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/stark_v2.hpp"
#include "ledger/pool_tree.hpp"

namespace kelvarin_core::stark_v2 {

namespace {

using stark::balance_of;
using stark::pool_int;
using stark::set_balance;

constexpr stark::EntryTexts ENTRY{
    .pool_member = K_STARK_POOL_V2,
    .no_registry = "stark pool v2 requires a fresh ZUQ genesis (validator registry)",
    .not_initialized = "stark pool v2 not initialized",
    .bad_envelope = "stark v2 transactions require signed self-recipient and policy object",
    .bad_amount = "invalid stark v2 amount",
    .no_fee_balance = "insufficient stark v2 fee balance",
};
constexpr std::string_view NOT_INITIALIZED = "stark pool v2 not initialized";
constexpr std::string_view UNKNOWN_OP = "unknown stark v2 operation";
constexpr std::string_view TRANSFER_POLICY = "stark_v2_transfer requires proof and public_inputs policy";
constexpr std::string_view TRANSFER_AMOUNT = "stark v2_transfer amount must be zero";
constexpr std::string_view WITHDRAW_POLICY = "stark_v2_withdraw requires proof, public_inputs and recipient policy";
constexpr std::string_view WITHDRAW_AMOUNT = "stark v2_withdraw amount must be zero";
constexpr std::string_view DEPOSIT_POLICY = "stark_v2_deposit requires commitment and proof policy";
// The form without a proof let a deposit name a note worth more than it paid.
constexpr std::string_view DEPOSIT_NEEDS_PROOF =
    "stark_v2_deposit requires a proof that the commitment holds the deposited amount (policy: commitment, proof)";
constexpr std::string_view MALFORMED_DEPOSIT_PROOF = "malformed stark v2 deposit proof";
constexpr std::string_view INVALID_DEPOSIT_PROOF = "invalid stark v2 deposit proof";
constexpr std::string_view MALFORMED_DIGEST = "malformed stark digest";
constexpr std::string_view BAD_DEPOSIT = "invalid stark v2 deposit amount or insufficient balance";
constexpr std::string_view TREE_FULL = "stark pool v2 tree is full";
constexpr std::string_view DEPOSIT_BALANCE = "insufficient balance for stark v2 deposit";
constexpr std::string_view DEPTH_MISMATCH = "stark v2 depth mismatch";
constexpr std::string_view TRANSFER_MODE = "stark v2 transfer requires a transfer-mode proof";
constexpr std::string_view TRANSFER_PUBLIC = "stark v2 transfer must not carry an out amount or recipient";
constexpr std::string_view BAD_RECIPIENT = "invalid stark v2 recipient address";
constexpr std::string_view WITHDRAW_MODE = "stark v2 withdraw requires a withdraw-mode proof";
constexpr std::string_view NO_PAYOUT = "stark v2 withdraw requires a public out amount";
constexpr std::string_view BINDING = "stark v2 recipient binding mismatch";
constexpr std::string_view AUX1_BINDING = "stark v2 withdraw aux1 must bind the recipient";
constexpr std::string_view AUX2_ZERO = "stark v2 withdraw aux2 must be the zero digest";
constexpr std::string_view UNDERFLOW = "stark v2 pool balance underflow";
constexpr std::string_view PAYOUT_OVERFLOW = "stark v2 payout balance overflow";
constexpr std::string_view STALE_ROOT = "unknown or stale stark v2 root";
constexpr std::string_view SPENT = "stark v2 nullifier already spent";
constexpr std::string_view INVARIANT = "stark pool v2 accounting invariant violated";

void add_int(Json& record, std::string_view member, i128 delta) {
    record.set(std::string(member), pool_int(record, member) + delta);
}

}  // namespace

Result<const Json*> pool_v2_ref(const Json& state) {
    const Json* p = state.get(K_STARK_POOL_V2);
    if (!p || !p->is_object()) return err(NOT_INITIALIZED);
    return p;
}

Result<Json*> pool_v2_mut(Json& state) {
    Json* p = state.get_mut(K_STARK_POOL_V2);
    if (!p || !p->is_object()) return err(NOT_INITIALIZED);
    return p;
}

Result<void> check_root_and_nullifier_v2(const Json& pool, const PublicInputsV2& in) {
    if (!stark::list_has_text(pool.get("roots"), rescue::digest_hex(in.root))) return err(STALE_ROOT);
    if (stark::list_has_text(pool.get("nullifiers"), rescue::digest_hex(in.nullifier))) return err(SPENT);
    return {};
}

Result<void> assert_invariant_v2(const Json& state, const Json& pool) {
    if (pool_int(pool, "total_in") - pool_int(pool, "total_out") != balance_of(state, pool_v2_address()))
        return err(INVARIANT);
    return {};
}

Result<void> apply_deposit_v2(Json& work, std::string_view sender, i128 amount, const rescue::Digest& commitment) {
    auto pool = pool_v2_mut(work);
    if (!pool) return err(pool.error());
    if (stark::tree_lacks_room(**pool, 1)) return err(TREE_FULL);
    if (balance_of(work, sender) < amount) return err(DEPOSIT_BALANCE);
    const std::string pool_addr = pool_v2_address();
    set_balance(work, sender, balance_of(work, sender) - amount);
    set_balance(work, pool_addr, balance_of(work, pool_addr) + amount);
    add_int(**pool, "total_in", amount);
    if (auto r = stark::insert_leaf(**pool, commitment); !r) return r;
    return assert_invariant_v2(work, **pool);
}

Result<void> apply_transfer_v2(Json& work, const Json& proof, const Json& public_inputs) {
    auto in = parse_public_inputs_v2(public_inputs);
    if (!in) return err(in.error());
    auto pool = pool_v2_mut(work);
    if (!pool) return err(pool.error());
    if (pool_int(**pool, "depth") != in->depth) return err(DEPTH_MISMATCH);
    if (in->mode != 1) return err(TRANSFER_MODE);
    if (in->out_amount != 0 || in->recipient != 0) return err(TRANSFER_PUBLIC);
    if (auto r = check_root_and_nullifier_v2(**pool, *in); !r) return r;
    if (stark::tree_lacks_room(**pool, 2)) return err(TREE_FULL);
    if (auto r = verify_or_reject_v2(proof, *in); !r) return r;
    stark::append_text(**pool, "nullifiers", rescue::digest_hex(in->nullifier));
    if (auto r = stark::insert_leaf(**pool, in->aux1); !r) return r;
    if (auto r = stark::insert_leaf(**pool, in->aux2); !r) return r;
    return assert_invariant_v2(work, **pool);
}

Result<void> apply_withdraw_v2(Json& work, const Json& proof, const Json& public_inputs, std::string_view recipient) {
    if (!stark::is_native_address(recipient)) return err(BAD_RECIPIENT);
    auto in = parse_public_inputs_v2(public_inputs);
    if (!in) return err(in.error());
    auto id = stark::recipient_id(recipient);
    if (!id) return err(BAD_RECIPIENT);
    auto pool = pool_v2_mut(work);
    if (!pool) return err(pool.error());
    if (pool_int(**pool, "depth") != in->depth) return err(DEPTH_MISMATCH);
    if (in->mode != 2) return err(WITHDRAW_MODE);
    if (in->out_amount < 1) return err(NO_PAYOUT);
    if (in->recipient != i128(*id)) return err(BINDING);
    if (in->aux1 != rescue::Digest{*id, 0, 0, 0}) return err(AUX1_BINDING);
    if (in->aux2 != rescue::Digest{0, 0, 0, 0}) return err(AUX2_ZERO);
    if (auto r = check_root_and_nullifier_v2(**pool, *in); !r) return r;
    const std::string pool_addr = pool_v2_address();
    if (balance_of(work, pool_addr) < in->out_amount) return err(UNDERFLOW);
    if (balance_of(work, recipient) > stark::MAX_I64 - in->out_amount) return err(PAYOUT_OVERFLOW);
    if (auto r = verify_or_reject_v2(proof, *in); !r) return r;
    stark::append_text(**pool, "nullifiers", rescue::digest_hex(in->nullifier));
    add_int(**pool, "total_out", in->out_amount);
    set_balance(work, pool_addr, balance_of(work, pool_addr) - in->out_amount);
    set_balance(work, recipient, balance_of(work, recipient) + in->out_amount);
    return assert_invariant_v2(work, **pool);
}

Result<void> apply_stark_v2(Json& state, const Json& tx) {
    auto entry = stark::check_entry(state, tx, ENTRY);
    if (!entry) return err(entry.error());
    const stark::Entry& e = *entry;
    Json work = state;
    const Json& policy = e.policy;
    if (e.kind == "stark_v2_transfer") {
        if (!policy.key_set_eq({"proof", "public_inputs"})) return err(TRANSFER_POLICY);
        if (e.amount != 0) return err(TRANSFER_AMOUNT);
        if (auto r = apply_transfer_v2(work, *policy.get("proof"), *policy.get("public_inputs")); !r) return r;
    } else if (e.kind == "stark_v2_withdraw") {
        if (!policy.key_set_eq({"proof", "public_inputs", "recipient"})) return err(WITHDRAW_POLICY);
        if (e.amount != 0) return err(WITHDRAW_AMOUNT);
        const std::string* r = policy.get("recipient")->as_str();
        if (auto res = apply_withdraw_v2(work, *policy.get("proof"), *policy.get("public_inputs"), r ? *r : "");
            !res)
            return res;
    } else if (e.kind == "stark_v2_deposit") {
        // Blocks certified before deposits carried proofs still replay from the node's own store.
        const bool legacy = policy.key_set_eq({"commitment"});
        if (legacy && !core::in_certified_replay()) return err(DEPOSIT_NEEDS_PROOF);
        if (!legacy && !policy.key_set_eq({"commitment", "proof"})) return err(DEPOSIT_POLICY);
        const std::string* text = policy.get("commitment")->as_str();
        if (!text) return err(MALFORMED_DIGEST);
        auto commitment = rescue::digest_from_hex(*text);
        if (!commitment) return err(commitment.error());
        if (e.amount < 1 || e.amount >= e.balance) return err(BAD_DEPOSIT);
        if (auto r = apply_deposit_v2(work, e.sender, e.amount, *commitment); !r) return r;
        if (!legacy)
            if (auto r = stark_v2::verify_deposit_or_reject(*policy.get("proof"), *commitment, e.amount,
                                                            MALFORMED_DEPOSIT_PROOF, INVALID_DEPOSIT_PROOF);
                !r)
                return r;
    } else {
        return err(UNKNOWN_OP);
    }
    stark::charge_fee_and_nonce(work, tx, e.sender);
    state = std::move(work);
    return {};
}

}  // namespace kelvarin_core::stark_v2
