#pragma once
// The first shielded pool: its record, commitment tree, pool address and the three
// transaction kinds, whose proofs an outside prover-verifier program checks.
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_core/rescue.hpp"

namespace kelvarin_core::stark {

using json::i128;
using json::Json;

inline constexpr std::string_view K_STARK_POOL = "stark_pool";
inline constexpr i128 GENESIS_DEPTH = 20;
inline constexpr i128 GENESIS_ROOT_WINDOW = 100;
// Absolute path of the prover-verifier program; when unset, the one this build installs is used.
inline constexpr std::string_view RUNNER_ENV = "ZAVELO_STARK_RUNNER";
// How long one run may take, in milliseconds, before it is killed and the proof refused.
inline constexpr std::string_view RUNNER_TIMEOUT_ENV = "ZAVELO_STARK_RUNNER_TIMEOUT_MS";
inline constexpr int DEFAULT_RUNNER_TIMEOUT_MS = 20'000;

// Adds the empty pool record and the pool address's zero balance.
Result<void> init_pool(Json& state, i128 depth, i128 root_window);
// Appends one leaf to a pool record's tree (frontier, leaves, leaf_count, root, roots).
Result<void> insert_leaf(Json& record, const rescue::Digest& leaf);
std::string pool_address();
i128 pool_int(const Json& record, std::string_view member);
i128 balance_of(const Json& state, std::string_view address);
void set_balance(Json& state, std::string_view address, i128 amount);

// The field element that binds a withdrawal's public inputs to a native address.
Result<uint64_t> recipient_id(std::string_view address);
// True for "kelv1" followed by 40 lowercase hex digits.
bool is_native_address(std::string_view address);
Result<const Json*> pool_ref(const Json& state);
Result<Json*> pool_mut(Json& state);
// A public input given as a decimal text of digits only; `name` goes into the rejection.
Result<i128> parse_decimal(const Json& value, std::string_view name);
// A public digest given as a list of four decimal texts, each below the field modulus.
Result<rescue::Digest> parse_pi_digest(const Json& value, std::string_view name);
// The pool address holds total_in - total_out - fees.
Result<void> assert_invariant(const Json& state, const Json& record);

// The spend public inputs of the first pool.
struct SpendInputs {
    rescue::Digest root{};
    rescue::Digest nullifier{};
    rescue::Digest out_commitment{};
    i128 fee = 0;
    i128 payout = 0;
    i128 recipient = 0;
    i128 depth = 0;
};
Result<SpendInputs> parse_public_inputs(const Json& value);
Result<void> check_root_and_nullifier(const Json& record, const SpendInputs& inputs);

// Applies stark_deposit, stark_spend or stark_withdraw; the state is unchanged on rejection.
Result<void> apply_stark(Json& state, const Json& tx);
// Work-copy steps of apply_stark.
Result<void> apply_deposit(Json& work, std::string_view sender, i128 amount, const rescue::Digest& commitment);
Result<void> apply_spend(Json& work, const Json& proof, const Json& public_inputs);
Result<void> apply_withdraw(Json& work, const Json& proof, const Json& public_inputs, std::string_view recipient);

// Hands the proof and public inputs to the prover-verifier program; fails closed. Inside a
// replay of the node's own certified store the proof is taken as checked and nothing is run.
Result<void> verify_or_reject(const Json& proof, const Json& public_inputs);
// Runs the prover-verifier for a stark_spend or stark_withdraw transaction ahead of its
// application, so that a server can do the slow part without holding its state lock; the
// next verify_or_reject of the same proof and inputs takes the verdict instead of running the
// program again. Any other transaction is ignored.
void prefetch_runner_verdict(const Json& tx);

}  // namespace kelvarin_core::stark
