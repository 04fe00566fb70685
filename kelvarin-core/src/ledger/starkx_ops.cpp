// Starkx transactions: configuration, deposits, the three statement kinds and their outputs.
#include <cstdlib>
#include <iostream>
#include <limits>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/starkx.hpp"

namespace kelvarin_core::starkx {

namespace {

constexpr std::string_view TRACE_ENV = "ZAVELO_STARKX_TRACE";
constexpr std::string_view EVM_MODE = "evm-cancun-v1";
constexpr i128 MAX_AMOUNT = core::MAX_AMOUNT;
constexpr size_t TREE_CAPACITY = 1024;

constexpr std::string_view X_ACCEPTED_ROOTS = "accepted_roots";
constexpr std::string_view X_ADMIN = "admin";
constexpr std::string_view X_COMMITMENTS = "commitments";
constexpr std::string_view X_CONFIGURED = "configured";
constexpr std::string_view X_CURRENT_ROOT = "current_root";
constexpr std::string_view X_FRONTIER = "frontier";
constexpr std::string_view X_LEAF_COUNT = "leaf_count";
constexpr std::string_view X_NULLIFIERS = "nullifiers";
constexpr std::string_view X_REGISTRY = "registry";
constexpr std::string_view X_TOTAL_SHIELDED = "total_shielded";
constexpr std::string_view X_VERIFIER = "verifier";

// A commitment queued past the tree's capacity could never be synced, so its value would be locked
// for ever; the queue takes no more than the tree holds.
constexpr std::string_view QUEUE_FULL = "starkx commitment queue full (the tree holds 1024 notes)";

// Whether `more` commitments still fit the tree after every one already queued.
bool queue_has_room(const Json& record, size_t more) {
    const Json* q = record.get(X_COMMITMENTS);
    const size_t queued = q && q->is_list() ? q->as_list()->size() : 0;
    return queued + more <= TREE_CAPACITY;
}

constexpr std::array<std::string_view, 7> SYNC_POLICY{"alpha", "k", "pairs", "proof", "proof_params", "public_input",
                                                      "z"};
constexpr std::array<std::string_view, 6> SPEND_POLICY{"alpha", "pairs", "proof", "proof_params", "public_input", "z"};

const std::string* text(const Json& v, std::string_view member) {
    const Json* m = v.get(member);
    return m ? m->as_str() : nullptr;
}

i128 int_or_zero(const Json& v, std::string_view member) {
    const Json* m = v.get(member);
    const i128* i = m ? m->as_int() : nullptr;
    return i ? *i : 0;
}

bool is_true(const Json& v, std::string_view member) {
    const Json* m = v.get(member);
    const bool* b = m ? m->as_bool() : nullptr;
    return b && *b;
}

void append(Json& record, std::string_view member, const Word& w) {
    json::List list = pool_list(record, member);
    list.push_back(Json(word_hex(w)));
    record.set(std::string(member), Json(std::move(list)));
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

Result<EvmAddress> address_member(const Json& v, std::string_view member, std::string_view missing) {
    const Json* m = v.get(member);
    if (!m) return err(missing);
    return parse_evm_address(*m);
}

Result<std::string> apply_statement(Json& work, const Json& policy, std::string_view kind, i128 amount,
                                    evm_contract::EvmBlockCtx& ctx) {
    const bool sync = kind == "starkx_sync";
    const bool shape = sync ? policy.key_set_eq(std::span<const std::string_view>(SYNC_POLICY))
                            : policy.key_set_eq(std::span<const std::string_view>(SPEND_POLICY));
    if (!shape) return err("starkx statement policy shape mismatch");
    if (amount != 0) return err("starkx statement amount must be zero");
    auto record = pool(work);
    if (!record) return std::unexpected(record.error());
    if (!is_true(*record, X_CONFIGURED)) return err("starkx pool not configured");
    auto verifier = address_member(*record, X_VERIFIER, "missing verifier");
    if (!verifier) return std::unexpected(verifier.error());
    auto registry = address_member(*record, X_REGISTRY, "missing registry");
    if (!registry) return std::unexpected(registry.error());

    const Word& program = sync ? sync_program_hash() : transfer_program_hash();
    const size_t image = sync ? SYNC_IMAGE_WORDS : TRANSFER_IMAGE_WORDS;
    const size_t n = sync ? SYNC_OUTPUTS : TRANSFER_OUTPUTS;
    auto verified = verify_statement(work, ctx, *verifier, *registry, program, image, n, policy);
    if (!verified) return std::unexpected(verified.error());
    std::string trace = "register_gas=" + std::to_string(verified->register_gas) +
                        " verify_gas=" + std::to_string(verified->verify_gas);
    ctx.cumulative_gas_used = saturating_add(ctx.cumulative_gas_used, verified->register_gas);
    ctx.cumulative_gas_used = saturating_add(ctx.cumulative_gas_used, verified->verify_gas);

    Result<void> applied = sync                        ? apply_sync(work, policy, verified->outputs)
                           : kind == "starkx_transfer" ? apply_transfer(work, verified->outputs)
                                                       : apply_withdraw(work, verified->outputs);
    if (!applied) return std::unexpected(applied.error());
    return trace;
}

Result<void> apply_deposit(Json& work, const Json& policy, std::string_view sender, i128 amount) {
    if (!policy.key_set_eq({"commitment"})) return err("starkx_deposit requires exactly a commitment policy");
    if (amount == 0) return err("starkx_deposit amount must be positive");
    const i128 balance = balance_of(work, sender);
    if (amount >= balance) return err("insufficient starkx deposit balance");
    if (auto record = pool(work); record && !queue_has_room(*record, 1)) return err(QUEUE_FULL);
    const Json* c = policy.get("commitment");
    if (!c) return err("missing commitment");
    auto commitment = parse_word(*c);
    if (!commitment) return std::unexpected(commitment.error());
    const std::string escrow = pool_x_address();
    set_balance(work, sender, balance - amount);
    set_balance(work, escrow, balance_of(work, escrow) + amount);
    auto record = pool_mut(work);
    if (!record) return std::unexpected(record.error());
    append(**record, X_COMMITMENTS, *commitment);
    (*record)->set(std::string(X_TOTAL_SHIELDED), int_or_zero(**record, X_TOTAL_SHIELDED) + amount);
    return {};
}

Result<void> apply_configure(Json& work, const Json& policy, i128 amount) {
    if (!policy.key_set_eq({"registry", "verifier"})) return err("starkx_configure requires exactly verifier and registry");
    if (amount != 0) return err("starkx_configure amount must be zero");
    auto verifier = address_member(policy, X_VERIFIER, "missing verifier");
    if (!verifier) return std::unexpected(verifier.error());
    auto registry = address_member(policy, X_REGISTRY, "missing registry");
    if (!registry) return std::unexpected(registry.error());
    const std::string v = evm_contract::hex_addr(*verifier);
    const std::string r = evm_contract::hex_addr(*registry);
    const Json* code = work.get(evm_contract::K_EVM_CODE_HASH);
    if (!code || !code->get(v)) return err("starkx verifier address has no deployed code");
    if (!code->get(r)) return err("starkx registry address has no deployed code");
    auto record = pool_mut(work);
    if (!record) return std::unexpected(record.error());
    (*record)->set(std::string(X_VERIFIER), v);
    (*record)->set(std::string(X_REGISTRY), r);
    (*record)->set(std::string(X_CONFIGURED), true);
    return {};
}

// Shared head of transfer and withdraw: the mode, the spent note's root and its nullifier.
Result<void> check_spend(const Json& state, const Words& outputs, uint64_t mode, std::string_view mode_text) {
    if (word_to_u64(outputs[0]) != mode) return err(mode_text);
    auto record = pool(state);
    if (!record) return std::unexpected(record.error());
    if (!list_contains(pool_list(*record, X_ACCEPTED_ROOTS), outputs[1])) return err("starkx root not accepted");
    if (list_contains(pool_list(*record, X_NULLIFIERS), outputs[2])) return err("starkx nullifier already spent");
    return {};
}

}  // namespace

Result<void> apply_sync(Json& state, const Json& policy, const Words& outputs) {
    if (outputs.size() != SYNC_OUTPUTS) return err("starkx output count mismatch");
    const Json* kv = policy.get("k");
    const i128* k = kv ? kv->as_int() : nullptr;
    if (!k) return err("starkx_sync requires k");
    if (*k != 1 && *k != 2) return err("starkx batch must be 1 or 2");
    if (word_to_u64(outputs[0]) != static_cast<uint64_t>(*k)) return err("starkx k mismatch");
    auto record = pool(state);
    if (!record) return std::unexpected(record.error());
    const i128 leaf_count = int_or_zero(*record, X_LEAF_COUNT);
    if (leaf_count < 0 || leaf_count + *k > static_cast<i128>(TREE_CAPACITY)) return err("starkx tree full");
    const json::List queue = pool_list(*record, X_COMMITMENTS);
    const auto at = static_cast<size_t>(leaf_count);
    auto queued = [&](size_t i, const Word& w) {
        const std::string* s = i < queue.size() ? queue[i].as_str() : nullptr;
        return s && *s == word_hex(w);
    };
    if (!queued(at, outputs[1])) return err("starkx batch0 is not the next commitment");
    if (*k == 2 && !queued(at + 1, outputs[2])) return err("starkx batch1 mismatch");
    if (word_to_u64(outputs[3]) != static_cast<uint64_t>(leaf_count)) return err("starkx start index mismatch");
    const std::string* root = text(*record, X_CURRENT_ROOT);
    if ((root ? *root : std::string()) != word_hex(outputs[4])) return err("starkx prev root mismatch");

    auto rec = pool_mut(state);
    if (!rec) return std::unexpected(rec.error());
    json::List frontier;
    for (size_t i = 6; i < SYNC_OUTPUTS; ++i) frontier.push_back(Json(word_hex(outputs[i])));
    (*rec)->set(std::string(X_FRONTIER), Json(std::move(frontier)));
    (*rec)->set(std::string(X_LEAF_COUNT), leaf_count + *k);
    if (!list_contains(pool_list(**rec, X_ACCEPTED_ROOTS), outputs[5])) append(**rec, X_ACCEPTED_ROOTS, outputs[5]);
    (*rec)->set(std::string(X_CURRENT_ROOT), word_hex(outputs[5]));
    return {};
}

Result<void> apply_transfer(Json& state, const Words& outputs) {
    if (outputs.size() != TRANSFER_OUTPUTS) return err("starkx output count mismatch");
    if (auto ok = check_spend(state, outputs, 1, "starkx mode must be 1 (transfer)"); !ok) return ok;
    if (outputs[3] != Word{}) return err("starkx transfer must not carry a public amount");
    auto rec = pool_mut(state);
    if (!rec) return std::unexpected(rec.error());
    if (!queue_has_room(**rec, 2)) return err(QUEUE_FULL);
    append(**rec, X_NULLIFIERS, outputs[2]);
    append(**rec, X_COMMITMENTS, outputs[4]);
    append(**rec, X_COMMITMENTS, outputs[5]);
    return {};
}

Result<void> apply_withdraw(Json& state, const Words& outputs) {
    if (outputs.size() != TRANSFER_OUTPUTS) return err("starkx output count mismatch");
    if (auto ok = check_spend(state, outputs, 2, "starkx mode must be 2 (withdraw)"); !ok) return ok;
    if (outputs[5] != Word{}) return err("starkx withdraw must not create a note");
    const auto amount = word_to_u64(outputs[3]);
    if (!amount) return err("starkx withdraw amount out of range");
    auto record = pool(state);
    if (!record) return std::unexpected(record.error());
    const i128 total = int_or_zero(*record, X_TOTAL_SHIELDED);
    if (total < static_cast<i128>(*amount)) return err("starkx insolvent pool");
    const std::string recipient =
        "kelv1" + hex::encode(std::span<const uint8_t>(outputs[4].data() + 12, outputs[4].size() - 12));
    const std::string escrow = pool_x_address();
    const i128 held = balance_of(state, escrow);
    if (held < static_cast<i128>(*amount)) return err("starkx escrow underflow");
    set_balance(state, escrow, held - *amount);
    set_balance(state, recipient, balance_of(state, recipient) + *amount);
    auto rec = pool_mut(state);
    if (!rec) return std::unexpected(rec.error());
    append(**rec, X_NULLIFIERS, outputs[2]);
    (*rec)->set(std::string(X_TOTAL_SHIELDED), total - static_cast<i128>(*amount));
    return {};
}

Result<void> apply_starkx(Json& state, const Json& tx, i128 height, evm_contract::EvmBlockCtx* ctx) {
    if (!state.is_object() || !state.get(K_STARKX_POOL)) return err("starkx pool not initialized");
    const std::string* mode = text(state, "evm_mode");
    if (!mode || *mode != EVM_MODE) return err("starkx requires an EVM-mode chain (canonical verifier contracts)");
    const std::string* sender_text = tx.is_object() ? text(tx, "sender") : nullptr;
    const std::string sender = sender_text ? *sender_text : std::string();
    const std::string* recipient = tx.is_object() ? text(tx, "recipient") : nullptr;
    const Json* policy = tx.is_object() ? tx.get("policy") : nullptr;
    if (!recipient || *recipient != sender || !policy || !policy->is_object())
        return err("starkx transactions require signed self-recipient and policy object");
    const std::string* kind_text = text(tx, "kind");
    const std::string kind = kind_text ? *kind_text : std::string();
    const Json* amount_value = tx.get("amount");
    const i128* amount = amount_value ? amount_value->as_int() : nullptr;
    if (!amount || *amount < 0 || *amount > MAX_AMOUNT) return err("invalid starkx amount");
    if (kind == "starkx_configure") {
        const Json* record = state.get(K_STARKX_POOL);
        if (is_true(*record, X_CONFIGURED)) return err("starkx pool already configured");
        const std::string* admin = text(*record, X_ADMIN);
        if (!admin || *admin != sender) return err("starkx configure is restricted to the genesis origin");
    }
    const Json* fee_pool = state.get("fee_pool");
    if (balance_of(state, sender) < 1 || (fee_pool && fee_pool->is_int() && *fee_pool->as_int() >= MAX_AMOUNT))
        return err("insufficient starkx fee balance");

    Json work = state;
    std::string trace;
    evm_contract::EvmBlockCtx own;
    if (!ctx) {
        own.number = height < 0 ? 0 : static_cast<uint64_t>(height);
        ctx = &own;
    }
    if (kind == "starkx_sync" || kind == "starkx_transfer" || kind == "starkx_withdraw") {
        auto t = apply_statement(work, *policy, kind, *amount, *ctx);
        if (!t) return std::unexpected(t.error());
        trace = std::move(*t);
    } else if (kind == "starkx_deposit") {
        if (auto ok = apply_deposit(work, *policy, sender, *amount); !ok) return ok;
    } else if (kind == "starkx_configure") {
        if (auto ok = apply_configure(work, *policy, *amount); !ok) return ok;
    } else {
        return err("unknown starkx operation");
    }

    set_balance(work, sender, balance_of(work, sender) - 1);
    const i128 fees = int_or_zero(work, "fee_pool") + 1;
    work.set("fee_pool", fees);
    if (fees > MAX_AMOUNT) return err("starkx fee pool overflow");
    if (Json* nonces = work.get_mut("nonces"); nonces && nonces->is_object()) {
        const Json* nonce = tx.get("nonce");
        nonces->set(sender, nonce ? *nonce : Json());
    }
    state = std::move(work);
    if (std::getenv(TRACE_ENV.data())) std::cerr << "starkx " << kind << " applied " << trace << "\n";
    return {};
}

}  // namespace kelvarin_core::starkx
