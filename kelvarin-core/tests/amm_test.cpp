#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>

#include "kelvarin_core/amm.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/modules.hpp"
#include "support/eth_signer.hpp"

using namespace kelvarin_core;
using amm::apply_amm;
using json::i128;
using json::Json;
using json::u128;

namespace {

const i128 MAX = 9223372036854775807LL;
const std::string ALICE = "kelv1" + std::string(40, 'a');
const std::string BOB = "kelv1" + std::string(40, 'b');
const eth_test::Bytes ALICE_SK = eth_test::key(0x11);
const eth_test::Bytes BOB_SK = eth_test::key(0x22);
const eth_test::Bytes CAROL_SK = eth_test::key(0x33);
const std::string ALICE_EVM = eth_test::address_of(ALICE_SK);
const std::string BOB_EVM = eth_test::address_of(BOB_SK);
const std::string CAROL_EVM = eth_test::address_of(CAROL_SK);

// The link signature of the EVM key behind `evm` (any case) for `who`; none for unknown keys.
std::optional<std::string> link_signature(const std::string& who, const std::string& evm, std::string_view genesis = "") {
    const std::string lower = bridge::evm_lower(evm);
    for (const auto* sk : {&ALICE_SK, &BOB_SK, &CAROL_SK})
        if (eth_test::address_of(*sk) == lower)
            return eth_test::personal_sign(bridge::evm_control_message(bridge::EVM_PURPOSE_AMM_LINK, who, genesis), *sk);
    return std::nullopt;
}
const std::string POOL = *amm::pool_id_for("ZUQ", "ZEDI");

Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
}

Json tx(const std::string& sender, std::string_view kind, i128 amount, Json policy, i128 nonce = 1) {
    return obj({{"sender", sender}, {"recipient", sender}, {"kind", kind}, {"amount", amount},
                {"nonce", nonce}, {"policy", std::move(policy)}});
}

// Alice and Bob with native and EVM funds; no pool yet.
Json funded_state() {
    return obj({{"balances", obj({{ALICE.c_str(), i128(10'000'000)}, {BOB.c_str(), i128(10'000'000)}})},
                {"evm_balances", obj({{ALICE_EVM.c_str(), i128(10'000'000)}, {BOB_EVM.c_str(), i128(10'000'000)}})},
                {"nonces", Json::object()},
                {"fee_pool", i128(0)}});
}

Json create_pool_tx(const std::string& who = ALICE) {
    return tx(who, "amm_create_pool", 0, obj({{"asset_a", "ZUQ"}, {"asset_b", "ZEDI"}}));
}
Json add_tx(const std::string& who, i128 a, i128 b, std::optional<std::string> evm = std::nullopt, i128 min_shares = 0) {
    Json p = obj({{"pool_id", POOL}, {"amount_b", b}, {"min_shares", min_shares}});
    if (evm) p.set("evm_address", *evm);
    if (auto sig = evm ? link_signature(who, *evm) : std::nullopt) p.set("evm_signature", *sig);
    return tx(who, "amm_add_liquidity", a, p);
}
Json remove_tx(const std::string& who, i128 shares, i128 min_a = 0, i128 min_b = 0) {
    return tx(who, "amm_remove_liquidity", shares, obj({{"pool_id", POOL}, {"min_a", min_a}, {"min_b", min_b}}));
}
Json swap_tx(const std::string& who, std::string_view asset_in, i128 amount, i128 min_out = 0,
             std::optional<std::string> evm = std::nullopt, std::optional<i128> max_height = std::nullopt) {
    Json p = obj({{"pool_id", POOL}, {"asset_in", asset_in}, {"min_out", min_out}});
    if (evm) p.set("evm_address", *evm);
    if (auto sig = evm ? link_signature(who, *evm) : std::nullopt) p.set("evm_signature", *sig);
    if (max_height) p.set("max_height", *max_height);
    return tx(who, "amm_swap", amount, p);
}

i128 at(const Json& state, std::string_view map, std::string_view key) {
    const Json* m = state.get(map);
    const Json* v = m ? m->get(key) : nullptr;
    return v && v->is_int() ? *v->as_int() : 0;
}
i128 reserve(const Json& s, std::string_view asset) { return amm::reserve_of(s, POOL, asset); }
const Json& pool(const Json& s) { return *s.get("amm_pools")->get(POOL); }
i128 shares(const Json& s, std::string_view holder) { return at(pool(s), "shares", holder); }

void ok(Json& state, const Json& t, i128 height = 10) {
    auto r = apply_amm(state, t, height, "");
    ASSERT_TRUE(r) << r.error().message;
}
void ok_on(Json& state, const Json& t, std::string_view genesis) {
    auto r = apply_amm(state, t, 10, genesis);
    ASSERT_TRUE(r) << r.error().message;
}

// A pool with reserves (a, b) deposited by Alice through her linked EVM address.
Json pool_state(i128 a, i128 b) {
    Json s = funded_state();
    ok(s, create_pool_tx());
    ok(s, add_tx(ALICE, a, b, ALICE_EVM));
    return s;
}

TEST(AmmPricing, SwapOutputRoundsDownAndNeedsLiquidity) {
    EXPECT_EQ(*amm::get_amount_out(1000, 1'000'000, 1'000'000), 996);
    EXPECT_EQ(amm::get_amount_out(1000, 0, 1'000'000).error().message, "amm pool has no liquidity");
    EXPECT_EQ(amm::get_amount_out(1000, 1'000'000, 0).error().message, "amm pool has no liquidity");
    EXPECT_EQ(amm::get_amount_out(0, 5, 5).error().message, "amm quote needs a positive integer input");
    // Inputs at the stored limit: the product needs more than 128 bits and must still be exact.
    const i128 out = *amm::get_amount_out(MAX, MAX, MAX);
    const u128 num = u128(MAX) * 997;  // fits; times MAX it does not
    EXPECT_EQ(out, i128(*amm::mul_div_floor(num, u128(MAX), u128(MAX) * 1000 + num)));
    EXPECT_EQ(out, MAX * 997 / 1997);  // floor(997 M^2 / (1997 M)) = floor(997 M / 1997)
}

TEST(AmmPricing, MulDivFloorKeepsTheFullProduct) {
    const u128 two100 = u128(1) << 100;
    EXPECT_EQ(*amm::mul_div_floor(two100, two100, u128(1) << 90), u128(1) << 110);
    EXPECT_EQ(*amm::mul_div_floor(~u128(0), ~u128(0), ~u128(0)), ~u128(0));
    EXPECT_EQ(*amm::mul_div_floor(7, 3, 2), u128(10));
    EXPECT_FALSE(amm::mul_div_floor(1, 1, 0));
    EXPECT_FALSE(amm::mul_div_floor(~u128(0), 2, 1));  // quotient above 128 bits
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const u128 a = rng() >> (rng() % 64), b = rng() >> (rng() % 64), c = (rng() >> (rng() % 64)) | 1;
        EXPECT_EQ(*amm::mul_div_floor(a, b, c), a * b / c);  // a * b fits in 128 bits here
    }
}

TEST(AmmPricing, IntegerSquareRootIsTheFloor) {
    std::mt19937_64 rng(11);
    for (u128 p : {u128(0), u128(1), u128(2), u128(3), u128(4), u128(1'000'000), u128(1'002'001), u128(MAX) * u128(MAX)}) {
        const u128 s = amm::isqrt(p);
        EXPECT_LE(s * s, p);
        EXPECT_GT((s + 1) * (s + 1), p);
    }
    for (int i = 0; i < 2000; ++i) {
        const u128 p = (u128(rng() >> 1) * u128(rng() >> 1)) >> (rng() % 100);
        const u128 s = amm::isqrt(p);
        EXPECT_TRUE(s * s <= p && (s + 1) * (s + 1) > p);
    }
}

TEST(AmmPricing, LiquidityQuotes) {
    EXPECT_EQ(amm::quote_add_liquidity(0, 0, 0, 1000, 1000).error().message,
              "initial liquidity below the minimum-liquidity lock");
    EXPECT_EQ(*amm::quote_add_liquidity(0, 0, 0, 1001, 1001), 1);
    EXPECT_EQ(*amm::quote_add_liquidity(0, 0, 0, 4000, 9000), 5000);
    EXPECT_EQ(*amm::quote_add_liquidity(6000, 4000, 9000, 400, 900), 600);
    EXPECT_EQ(amm::quote_add_liquidity(6000, 0, 9000, 400, 900).error().message, "amm pool has no liquidity");
    EXPECT_EQ(amm::quote_remove_liquidity(6000, 4000, 9000, 3000)->first, 2000);
    EXPECT_EQ(amm::quote_remove_liquidity(6000, 4000, 9000, 3000)->second, 4500);
    EXPECT_EQ(amm::quote_remove_liquidity(0, 4000, 9000, 1).error().message,
              "amm quote needs a live pool and positive shares");
}

TEST(AmmPools, IdentityAndAccounts) {
    EXPECT_EQ(*amm::pool_id_for("ZEDI", "ZUQ"), POOL);
    EXPECT_EQ(POOL.size(), 64u);
    EXPECT_EQ(amm::pool_id_for("ZUQ", "ETH").error().message, "unknown amm asset");
    EXPECT_EQ(amm::pool_id_for("ZUQ", "ZUQ").error().message, "amm pool needs two distinct assets");
    const std::string native = amm::pool_native_account(POOL), evm = amm::pool_evm_account(POOL);
    EXPECT_TRUE(native.starts_with("kelv1"));
    EXPECT_EQ(native.size(), 45u);
    EXPECT_TRUE(evm.starts_with("0x"));
    EXPECT_EQ(evm.size(), 42u);
    EXPECT_EQ(amm::pool_account("ZUQ", POOL), native);
    EXPECT_EQ(amm::pool_account("ZEDI", POOL), evm);
}

TEST(AmmTx, CreateDepositWithdrawAndSwap) {
    Json s = funded_state();
    ok(s, create_pool_tx());
    const Json& p = pool(s);
    EXPECT_EQ(core::text_of(p, "asset_a"), "ZEDI");  // byte-wise smaller
    EXPECT_EQ(core::text_of(p, "asset_b"), "ZUQ");
    EXPECT_EQ(at(s, "balances", amm::pool_native_account(POOL)), 0);
    EXPECT_TRUE(s.get("balances")->get(amm::pool_native_account(POOL)));
    EXPECT_TRUE(s.get("evm_balances")->get(amm::pool_evm_account(POOL)));
    EXPECT_EQ(at(s, "balances", ALICE), 10'000'000 - 1);
    EXPECT_EQ(at(s, "fee_pool", ""), 0);
    EXPECT_EQ(*s.get("fee_pool")->as_int(), 1);
    EXPECT_EQ(*s.get("nonces")->get(ALICE)->as_int(), 1);
    EXPECT_EQ(apply_amm(s, create_pool_tx(BOB), 10, "").error().message, "amm pool already exists");

    // Asset A is "ZEDI": 4000 from the EVM account, 9000 "ZUQ" from the native balance.
    ok(s, add_tx(ALICE, 4000, 9000, ALICE_EVM));
    EXPECT_EQ(shares(s, ALICE), 5000);
    EXPECT_EQ(shares(s, amm::pool_native_account(POOL)), 1000);
    EXPECT_EQ(core::int_member(pool(s), "total_shares"), 6000);
    EXPECT_EQ(reserve(s, "ZEDI"), 4000);
    EXPECT_EQ(reserve(s, "ZUQ"), 9000);
    EXPECT_EQ(at(s, "evm_balances", ALICE_EVM), 10'000'000 - 4000);
    EXPECT_EQ(at(s, "balances", ALICE), 10'000'000 - 2 - 9000);  // two fees
    EXPECT_EQ(core::text_of(*s.get("amm_evm_links"), ALICE), ALICE_EVM);

    // The link is remembered; a later deposit matching the ratio exactly mints proportionally.
    ok(s, add_tx(ALICE, 400, 900));
    EXPECT_EQ(shares(s, ALICE), 5600);
    Json before = s;
    EXPECT_EQ(apply_amm(s, add_tx(ALICE, 400, 901), 10, "").error().message,
              "amm deposit must match the pool ratio exactly");
    EXPECT_EQ(s, before);

    // Burning pays both assets pro rata and rounds down.
    ok(s, remove_tx(ALICE, 3300));
    EXPECT_EQ(reserve(s, "ZEDI"), 4400 - 4400 * 3300 / 6600);
    EXPECT_EQ(reserve(s, "ZUQ"), 9900 - 9900 * 3300 / 6600);
    EXPECT_EQ(shares(s, ALICE), 2300);
    ok(s, remove_tx(ALICE, 2300));
    EXPECT_FALSE(pool(s).get("shares")->get(ALICE));  // a holder at 0 disappears
    EXPECT_EQ(core::int_member(pool(s), "total_shares"), 1000);
}

TEST(AmmTx, SwapPaysTheQuoteAndGrowsTheProduct) {
    Json s = pool_state(1'000'000, 1'000'000);
    const i128 bob_before = at(s, "evm_balances", BOB_EVM);
    ok(s, swap_tx(BOB, "ZUQ", 1000, 996, BOB_EVM));
    EXPECT_EQ(at(s, "evm_balances", BOB_EVM), bob_before + 996);
    EXPECT_EQ(at(s, "balances", BOB), 10'000'000 - 1 - 1000);
    EXPECT_EQ(reserve(s, "ZUQ"), 1'001'000);
    EXPECT_EQ(reserve(s, "ZEDI"), 1'000'000 - 996);
    EXPECT_GT(reserve(s, "ZUQ") * reserve(s, "ZEDI"), i128(1'000'000) * 1'000'000);
    // And back: ZEDI in from the linked account, ZUQ out to the native balance.
    ok(s, swap_tx(BOB, "ZEDI", 996, 1));
    EXPECT_EQ(at(s, "evm_balances", BOB_EVM), bob_before);
}

TEST(AmmTx, SwapDeadlineIsInclusive) {
    Json s = pool_state(1'000'000, 1'000'000);
    ok(s, swap_tx(BOB, "ZEDI", 10, 0, BOB_EVM, 10), 10);
    Json before = s;
    EXPECT_EQ(apply_amm(s, swap_tx(BOB, "ZEDI", 10, 0, std::nullopt, 9), 10, "").error().message,
              "amm swap expired (max_height passed)");
    EXPECT_EQ(s, before);
}

TEST(AmmTx, FeeNeedsOneUnitAndNothingElse) {
    Json s = funded_state();
    s.get_mut("balances")->set(ALICE, i128(1));
    ok(s, create_pool_tx());
    EXPECT_EQ(at(s, "balances", ALICE), 0);
    Json t = funded_state();
    t.get_mut("balances")->set(ALICE, i128(0));
    Json before = t;
    EXPECT_EQ(apply_amm(t, create_pool_tx(), 10, "").error().message, "insufficient amm fee balance");
    EXPECT_EQ(t, before);
}

// Every refusal from a small fixture; the state must come back byte-identical.
TEST(AmmTx, RefusalsLeaveTheStateUntouched) {
    const Json base = pool_state(4000, 9000);  // Alice: 5000 shares, linked to ALICE_EVM
    Json unlinked = create_pool_tx();
    unlinked.set("kind", "amm_swap");
    struct Case {
        const char* name;
        Json t;
        std::string message;
        std::function<void(Json&)> setup = nullptr;
    };
    Json other_recipient = swap_tx(BOB, "ZUQ", 10);
    other_recipient.set("recipient", ALICE);
    Json no_amount = swap_tx(BOB, "ZUQ", 10);
    no_amount.as_object_mut()->erase("amount");
    Json policy_list = swap_tx(BOB, "ZUQ", 10);
    policy_list.set("policy", Json::list());
    Json mixed = add_tx(ALICE, 400, 900, "0x" + std::string(39, 'a') + "B");  // bad checksum
    const std::vector<Case> cases = {
        {"recipient", other_recipient, "amm transactions require signed self-recipient and policy object"},
        {"policy type", policy_list, "amm transactions require signed self-recipient and policy object"},
        {"no amount", no_amount, "invalid amm amount"},
        {"amount too big", swap_tx(BOB, "ZUQ", MAX + 1), "invalid amm amount"},
        {"negative amount", swap_tx(BOB, "ZUQ", -1), "invalid amm amount"},
        {"fee pool full", swap_tx(BOB, "ZUQ", 10), "insufficient amm fee balance",
         [](Json& s) { s.set("fee_pool", MAX); }},
        {"unknown kind", tx(BOB, "amm_flash_loan", 0, Json::object()), "unknown amm operation"},
        {"create policy", tx(BOB, "amm_create_pool", 0, obj({{"asset_a", "ZUQ"}})),
         "amm_create_pool requires exactly asset_a and asset_b"},
        {"create amount", tx(BOB, "amm_create_pool", 5, obj({{"asset_a", "ZUQ"}, {"asset_b", "ZEDI"}})),
         "amm_create_pool requires amount 0"},
        {"create asset", tx(BOB, "amm_create_pool", 0, obj({{"asset_a", "ZUQ"}, {"asset_b", i128(1)}})),
         "unknown amm asset"},
        {"create twice", tx(BOB, "amm_create_pool", 0, obj({{"asset_a", "ZEDI"}, {"asset_b", "ZUQ"}})),
         "amm pool already exists"},
        {"add policy", tx(ALICE, "amm_add_liquidity", 400, obj({{"pool_id", POOL}, {"amount_b", i128(900)}})),
         "invalid amm_add_liquidity policy"},
        {"no pool id", tx(ALICE, "amm_add_liquidity", 4, obj({{"pool_id", i128(1)}, {"amount_b", i128(9)}, {"min_shares", i128(0)}})),
         "amm policy needs a pool_id"},
        {"unknown pool", tx(ALICE, "amm_add_liquidity", 4, obj({{"pool_id", "ff"}, {"amount_b", i128(9)}, {"min_shares", i128(0)}})),
         "unknown amm pool"},
        {"amount_b type", tx(ALICE, "amm_add_liquidity", 4, obj({{"pool_id", POOL}, {"amount_b", "9"}, {"min_shares", i128(0)}})),
         "invalid amm amount_b"},
        {"zero deposit", add_tx(ALICE, 0, 900), "liquidity amounts must be positive"},
        {"ratio", add_tx(ALICE, 400, 901), "amm deposit must match the pool ratio exactly"},
        {"min shares", add_tx(ALICE, 400, 900, std::nullopt, 601), "liquidity mint below min_shares (slippage)"},
        {"bad checksum", mixed, "invalid amm EVM address"},
        {"zero evm", add_tx(ALICE, 400, 900, "0x" + std::string(40, '0')), "invalid amm EVM address"},
        {"other link", add_tx(ALICE, 400, 900, BOB_EVM), "EVM address does not match the linked address"},
        {"no link", add_tx(BOB, 400, 900), "an EVM address must be linked for this amm operation"},
        {"funds", add_tx(ALICE, 400'000, 900'000), "insufficient amm funds",
         [](Json& s) { s.get_mut("balances")->set(ALICE, i128(100)); }},
        {"one-sided", add_tx(ALICE, 400, 900), "amm pool has a one-sided reserve",
         [](Json& s) { s.get_mut("evm_balances")->set(amm::pool_evm_account(POOL), i128(0)); }},
        {"deposit overflow", add_tx(ALICE, 4000, 9000), "amm balance overflow",
         [](Json& s) {
             const i128 m = (MAX - 5000) / 9;  // on the ratio, but the ZUQ reserve is near the limit
             s.get_mut("evm_balances")->set(amm::pool_evm_account(POOL), 4 * m);
             s.get_mut("balances")->set(amm::pool_native_account(POOL), 9 * m);
             s.get_mut("amm_pools")->get_mut(POOL)->set("total_shares", MAX / 2);
         }},
        {"remove policy", tx(ALICE, "amm_remove_liquidity", 5, obj({{"pool_id", POOL}})), "invalid amm_remove_liquidity policy"},
        {"min_a type", tx(ALICE, "amm_remove_liquidity", 5, obj({{"pool_id", POOL}, {"min_a", i128(-1)}, {"min_b", i128(0)}})),
         "invalid amm min_a"},
        {"burn zero", remove_tx(ALICE, 0), "shares to burn must be positive"},
        {"burn too many", remove_tx(ALICE, 5001), "insufficient LP shares"},
        {"burn other's", remove_tx(BOB, 1), "insufficient LP shares"},
        {"payout slippage", remove_tx(ALICE, 3000, 2001), "liquidity payout below min (slippage)"},
        {"dust", remove_tx(ALICE, 1), "liquidity payout is dust",
         [](Json& s) {
             Json* p = s.get_mut("amm_pools")->get_mut(POOL);
             p->set("total_shares", MAX);
         }},
        {"swap policy", tx(BOB, "amm_swap", 5, obj({{"pool_id", POOL}, {"asset_in", "ZUQ"}})), "invalid amm_swap policy"},
        {"swap extra key", tx(BOB, "amm_swap", 5, obj({{"pool_id", POOL}, {"asset_in", "ZUQ"}, {"min_out", i128(0)}, {"to", "x"}})),
         "invalid amm_swap policy"},
        {"expired", swap_tx(BOB, "ZUQ", 10, 0, BOB_EVM, 9), "amm swap expired (max_height passed)"},
        {"max_height type", swap_tx(BOB, "ZUQ", 10, 0, BOB_EVM, -1), "invalid amm max_height"},
        {"asset_in", swap_tx(BOB, "ETH", 10), "asset_in is not one of the pool assets"},
        {"min_out type", tx(BOB, "amm_swap", 5, obj({{"pool_id", POOL}, {"asset_in", "ZUQ"}, {"min_out", "1"}})),
         "invalid amm min_out"},
        {"swap zero", swap_tx(BOB, "ZUQ", 0), "swap input must be positive"},
        {"swap dust", swap_tx(BOB, "ZUQ", 1, 0, BOB_EVM), "swap output out of range"},
        {"swap slippage", swap_tx(BOB, "ZUQ", 1000, 1000, BOB_EVM), "swap output below min_out (slippage)"},
        {"swap no link", swap_tx(BOB, "ZUQ", 1000), "an EVM address must be linked for this amm operation"},
        {"swap funds", swap_tx(BOB, "ZEDI", 1000, 0, BOB_EVM), "insufficient amm funds",
         [](Json& s) { s.get_mut("evm_balances")->set(BOB_EVM, i128(999)); }},
        {"no liquidity", swap_tx(BOB, "ZUQ", 1000, 0, BOB_EVM), "amm pool has no liquidity",
         [](Json& s) { s.get_mut("balances")->set(amm::pool_native_account(POOL), i128(0)); }},
        {"payout overflow", swap_tx(BOB, "ZUQ", 1'000'000, 0, BOB_EVM), "amm balance overflow",
         [](Json& s) { s.get_mut("evm_balances")->set(BOB_EVM, MAX); }},
    };
    for (const auto& c : cases) {
        Json s = base;
        if (c.setup) c.setup(s);
        const Json before = s;
        auto r = apply_amm(s, c.t, 10, "");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_EQ(s, before) << c.name;
    }
}

TEST(AmmTx, MixedCaseAddressIsLinkedInLowerCase) {
    // EIP-55: a hex letter is upper case where the keccak of the lower-case digits has a high nibble.
    const std::string lower = CAROL_EVM;
    const auto h = evm::keccak256(std::span(reinterpret_cast<const uint8_t*>(lower.data() + 2), 40));
    std::string checksummed = lower;
    for (size_t i = 0; i < 40; ++i)
        if (checksummed[2 + i] >= 'a' && ((h[i / 2] >> (i % 2 ? 0 : 4)) & 0xf) >= 8) checksummed[2 + i] -= 32;
    ASSERT_NE(checksummed, lower);
    Json s = funded_state();
    s.get_mut("evm_balances")->set(lower, i128(1'000'000));
    ok(s, create_pool_tx());
    ok(s, add_tx(BOB, 4000, 9000, checksummed));
    EXPECT_EQ(core::text_of(*s.get("amm_evm_links"), BOB), lower);
    ok(s, add_tx(BOB, 400, 900, "0x" + std::string(lower.begin() + 2, lower.end())));
    std::string upper = "0x" + lower.substr(2);
    for (auto& ch : upper) if (ch >= 'a' && ch <= 'f') ch = char(ch - 32);
    upper[1] = 'x';
    ok(s, add_tx(BOB, 400, 900, upper));
}

// A native account moves an EVM address's "ZEDI" only after the address's key agreed to the link,
// over this sender and this genesis.
TEST(AmmTx, LinkingAnEvmAddressNeedsItsKey) {
    const std::string mallory = "kelv1" + std::string(40, 'c');
    Json base = pool_state(1'000'000, 1'000'000);
    base.get_mut("balances")->set(mallory, i128(100'000));
    base.get_mut("evm_balances")->set(CAROL_EVM, i128(50'000));
    auto swap_naming = [&](const std::string& who, std::optional<std::string> sig) {
        Json p = obj({{"pool_id", POOL}, {"asset_in", "ZEDI"}, {"min_out", i128(0)}, {"evm_address", CAROL_EVM}});
        if (sig) p.set("evm_signature", *sig);
        return tx(who, "amm_swap", 5000, p);
    };
    auto sign_for = [&](const std::string& who, std::string_view genesis, const eth_test::Bytes& sk) {
        return eth_test::personal_sign(bridge::evm_control_message(bridge::EVM_PURPOSE_AMM_LINK, who, genesis), sk);
    };
    const std::string good = sign_for(mallory, "g", CAROL_SK);
    std::string high_s = good;
    {
        auto raw = eth_test::unhex(good);
        const eth_test::Bytes s_part(raw.begin() + 32, raw.begin() + 64);
        const eth_test::Bytes twin = eth_test::negate_s(s_part);
        std::fill(raw.begin() + 32, raw.begin() + 64, 0);
        std::copy(twin.begin(), twin.end(), raw.begin() + 64 - twin.size());
        raw[64] = raw[64] == 27 ? 28 : 27;
        high_s = eth_test::hex0x(raw);
    }
    struct Case {
        std::string name;
        Json t;
        std::string refusal;
    };
    const Case cases[] = {
        {"keyless", swap_naming(mallory, std::nullopt), "linking an EVM address requires evm_signature by that address"},
        {"another key", swap_naming(mallory, sign_for(mallory, "g", BOB_SK)), "evm_signature does not prove control of the EVM address"},
        {"signed for another sender", swap_naming(mallory, sign_for(ALICE, "g", CAROL_SK)),
         "evm_signature does not prove control of the EVM address"},
        {"signed for another chain", swap_naming(mallory, sign_for(mallory, "other", CAROL_SK)),
         "evm_signature does not prove control of the EVM address"},
        {"high-s twin", swap_naming(mallory, high_s), "evm_signature does not prove control of the EVM address"},
        {"not a signature", swap_naming(mallory, "0x1234"), "evm_signature does not prove control of the EVM address"},
        {"signature without address",
         tx(mallory, "amm_swap", 5000,
            obj({{"pool_id", POOL}, {"asset_in", "ZEDI"}, {"min_out", i128(0)}, {"evm_signature", good}})),
         "invalid amm_swap policy"},
    };
    for (const Case& c : cases) {
        Json s = base;
        auto r = apply_amm(s, c.t, 10, "g");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.refusal) << c.name;
        EXPECT_EQ(s, base) << c.name;
    }
    // The key's own agreement links it, and the swap spends from it.
    Json s = base;
    ok_on(s, swap_naming(mallory, good), "g");
    EXPECT_EQ(at(s, "evm_balances", CAROL_EVM), 45'000);
    EXPECT_EQ(core::text_of(*s.get("amm_evm_links"), mallory), CAROL_EVM);
}

// The same agreement made by an outside wallet (ethers' signMessage) is accepted.
TEST(AmmTx, LinkSignedByEthersIsAccepted) {
    const std::string sk = "0x" + std::string(64, '7');
    const std::string message = bridge::evm_control_message(bridge::EVM_PURPOSE_AMM_LINK, BOB, "genesis-hash");
    Json req = Json::object();
    req.set("sign_message", obj({{"sk", sk}, {"message", message}}));
    const Json answers = eth_test::ethers(Json(json::List{req}));
    ASSERT_EQ(answers.as_list()->size(), 1u) << "run `npm ci` at the source root";
    const Json& a = (*answers.as_list())[0];
    ASSERT_TRUE(a.get("signature")) << a.canonical();
    const std::string evm = *a.get("address")->as_str();
    Json s = pool_state(1'000'000, 1'000'000);
    s.get_mut("evm_balances")->set(evm, i128(10'000));
    Json p = obj({{"pool_id", POOL}, {"asset_in", "ZEDI"}, {"min_out", i128(0)}, {"evm_address", evm},
                  {"evm_signature", *a.get("signature")}});
    ok_on(s, tx(BOB, "amm_swap", 1000, p), "genesis-hash");
    EXPECT_EQ(at(s, "evm_balances", evm), 9000);
}

// Linking the pool's own EVM account would let a sender pay with the reserve it trades against:
// a swap "selling" ZEDI from the pool to the pool pays out ZUQ for nothing.
TEST(AmmTx, PoolEvmAccountCannotBeLinked) {
    Json s = pool_state(1'000'000, 1'000'000);
    const Json before = s;
    auto r = apply_amm(s, swap_tx(BOB, "ZEDI", 100'000, 0, amm::pool_evm_account(POOL)), 10, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid amm EVM address");
    EXPECT_EQ(s, before);
    EXPECT_TRUE(amm::is_pool_evm_account(amm::pool_evm_account(POOL)));
}

// Random sequences: swaps never shrink the product of the reserves, the native supply is
// constant, shares add up to total_shares, and refused transactions change nothing.
TEST(AmmProperty, RandomSequencesKeepTheInvariants) {
    std::mt19937_64 rng(2024);
    const std::vector<std::string> users = {ALICE, BOB, "kelv1" + std::string(40, 'c')};
    const std::vector<std::string> evms = {ALICE_EVM, BOB_EVM, "0x" + std::string(40, '3')};
    for (int round = 0; round < 20; ++round) {
        Json s = funded_state();
        s.get_mut("balances")->set(users[2], i128(5'000'000));
        ok(s, create_pool_tx());
        ok(s, add_tx(ALICE, 1000 + i128(rng() % 100'000), 1000 + i128(rng() % 100'000), ALICE_EVM));
        for (size_t u = 1; u < users.size(); ++u) s.get_mut("amm_evm_links")->set(users[u], evms[u]);
        const i128 supply = core::native_supply(s);
        int applied = 0;
        for (int step = 0; step < 200; ++step) {
            const size_t u = rng() % users.size();
            const std::optional<std::string> evm = evms[u];
            const i128 ra = reserve(s, "ZEDI"), rb = reserve(s, "ZUQ");
            Json t;
            switch (rng() % 3) {
                case 0: t = swap_tx(users[u], rng() % 2 ? "ZUQ" : "ZEDI", 1 + i128(rng() % 50'000), 0, evm); break;
                case 1: {
                    // A deposit on the ratio: a multiple of the reduced reserve pair.
                    i128 g = std::gcd(ra, rb), k = 1 + i128(rng() % 5);
                    t = add_tx(users[u], ra / g * k, rb / g * k, evm);
                    break;
                }
                default: t = remove_tx(users[u], 1 + i128(rng() % 3000), 0, 0); break;
            }
            const Json before = s;
            auto r = apply_amm(s, t, 1, "");
            if (!r) {
                ASSERT_EQ(s, before) << r.error().message;
                continue;
            }
            ++applied;
            const i128 na = reserve(s, "ZEDI"), nb = reserve(s, "ZUQ");
            if (core::text_of(t, "kind") == "amm_swap") {
                ASSERT_GE(na * nb, ra * rb);
            }
            ASSERT_EQ(core::native_supply(s), supply);
            i128 sum = 0;
            for (const auto& [_, v] : *pool(s).get("shares")->as_object()) sum += *v.as_int();
            ASSERT_EQ(sum, core::int_member(pool(s), "total_shares"));
        }
        EXPECT_GT(applied, 50);
    }
}

}  // namespace
