// The native AMM: the pool list and swap quotes on the request's snapshot.
#include <string>

#include "kelvarin_core/amm.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_node/http/utf8.hpp"
#include "kelvarin_ui/jsutil.hpp"

namespace kelvarin_dashboard {

namespace amm = kelvarin_core::amm;
using kelvarin_core::json::Object;
using kelvarin_core::json::u128;
using kelvarin_ui::jsutil::int_value;

namespace {

// The 0.3% fee is held in two forms: these 30 basis points are what the answers report, while
// 997/1000 below enters the arithmetic of amm_get_amount_in. Changing one alone would make the
// reported fee disagree with the quoted amount.
constexpr int64_t kFeeBps = 30;
constexpr i128 kFeeNumerator = 997;
constexpr i128 kFeeDenominator = 1000;
constexpr i128 kBps = 10000;
constexpr std::string_view kPoolNote =
    "native constant-product AMM (x*y=k, 0.3% fee kept in pool); reserves are pool-account ledger balances; "
    "research devnet only";
constexpr std::string_view kNeedsExactlyOne = "quote needs exactly one ";
constexpr std::string_view kAmountsIntegers = "quote amounts must be integers";
constexpr std::string_view kNoPool = "no amm pool for that pair";
constexpr std::string_view kNotPoolAsset = "asset_in is not one of the pool assets";
constexpr std::string_view kBadMode = "mode must be exact_in or exact_out";
constexpr std::string_view kExactIn = "exact_in";
constexpr std::string_view kExactOut = "exact_out";

DErr bad(std::string_view text) { return api_err(400, text); }

// The one non-empty value of a parameter, else the "exactly one" failure.
DResult<std::string> one(const Query& query, std::string_view name) {
    // A repeated parameter is refused just like a missing or empty one, so a query naming two
    // values never has one of them picked silently.
    const auto it = query.find(std::string(name));
    if (it == query.end() || it->second.size() != 1 || it->second[0].empty())
        return std::unexpected(bad(std::string(kNeedsExactlyOne) + std::string(name)));
    return it->second[0];
}

// Trimmed of Unicode white space, "_" removed, then an optionally signed decimal in 128 bits.
DResult<i128> parse_amount(std::string_view raw) {
    if (!kelvarin_core::utf8::valid(raw)) return std::unexpected(bad(kAmountsIntegers));
    std::string text;
    // The trim runs before the underscores go, so " 1_000 " becomes "1000".
    for (char c : kelvarin_node::http::trim_ws(raw))
        if (c != '_') text.push_back(c);
    std::string_view digits = text;
    // parse_i128 takes an optional "-"; a "+" is the other accepted sign, never both.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // Without this test "+-5" would lose its plus sign and then be read as -5.
        if (digits.starts_with('-')) return std::unexpected(bad(kAmountsIntegers));
    }
    auto n = kelvarin_core::json::parse_i128(digits);
    // The sign is not judged here: a negative number parses, and amm_get_amount_in later refuses
    // an amount below 1.
    if (!n) return std::unexpected(bad(kAmountsIntegers));
    return *n;
}

DErr overflow() { return bad(amm::E_OVERFLOW); }

// Signed overflow is undefined behaviour in C++, so the product is formed with a checked builtin.
// An empty result must be tested by the caller, which turns it into overflow().
std::optional<i128> mul(i128 a, i128 b) {
    i128 r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

}  // namespace

// The reserve is the ledger balance of an account derived from the pool id, not a field of the
// pool record. ZUQ is looked up in "balances" and any other name in "evm_balances". A missing
// ledger, a missing account or a value that is not an integer counts as 0, which amm_get_amount_in
// reports as no liquidity.
i128 amm_reserve(const Json& state, const Json& pool, std::string_view asset) {
    const std::string key = get_str(pool, "id").value_or("");
    const bool native = asset == amm::ZUQ;
    const Json* ledger = state.get(native ? "balances" : "evm_balances");
    if (!ledger) return 0;
    const Json* v = ledger->get(native ? amm::pool_native_account(key) : amm::pool_evm_account(key));
    return v && v->as_int() ? *v->as_int() : 0;
}

DResult<i128> amm_get_amount_out(i128 amount_in, i128 reserve_in, i128 reserve_out) {
    auto out = amm::get_amount_out(amount_in, reserve_in, reserve_out);
    if (!out) return std::unexpected(bad(out.error().message));
    return *out;
}

// Finds the smallest safe-side input by dividing reserve_in * amount_out * 1000 by (reserve_out -
// amount_out) * 997 and adding 1. With reserves of 1000 and 1000 and 100 wanted, 100000000 /
// 897300 floors to 111, so the answer is 112.
DResult<i128> amm_get_amount_in(i128 amount_out, i128 reserve_in, i128 reserve_out) {
    if (amount_out < 1) return std::unexpected(bad(kQuoteOutput));
    if (reserve_in < 1 || reserve_out < 1) return std::unexpected(bad(amm::E_NO_LIQUIDITY));
    // Asking for the whole reserve would make the denominator 0, and asking for more would make it
    // negative.
    if (amount_out >= reserve_out) return std::unexpected(bad(kOutputMeetsReserve));
    // The 256-bit product keeps large reserves exact; only a quotient beyond 128 bits fails.
    const auto scaled_out = mul(amount_out, kFeeDenominator);
    const auto denominator = mul(reserve_out - amount_out, kFeeNumerator);
    if (!scaled_out || !denominator) return std::unexpected(overflow());
    // The casts to unsigned keep their values because the checks above leave all three operands
    // positive.
    const auto q = amm::mul_div_floor(u128(reserve_in), u128(*scaled_out), u128(*denominator));
    // The bound leaves room for the added 1: the largest quotient accepted is 2^127 - 2, which
    // gives exactly the i128 maximum.
    if (!q || *q >= (u128(1) << 127) - 1) return std::unexpected(overflow());
    return i128(*q) + 1;
}

// Compares the price obtained with the price the reserves imply, in basis points. With reserves of
// 1000 and 1000, 112 in and 100 out, 1000 * 1000000 / 112000 floors to 8928, so the impact is
// 10000 - 8928 = 1072. Flooring the ratio rounds the impact up.
DResult<i128> amm_price_impact_bps(i128 amount_in, i128 reserve_in, i128 reserve_out) {
    auto out = amm_get_amount_out(amount_in, reserve_in, reserve_out);
    if (!out) return out;
    const auto scaled = mul(*out, kBps);
    const auto denominator = mul(amount_in, reserve_out);
    if (!scaled || !denominator) return std::unexpected(overflow());
    const auto q = amm::mul_div_floor(u128(reserve_in), u128(*scaled), u128(*denominator));
    // A ratio above 10000 would make the result negative, so it is answered with the overflow
    // error too.
    if (!q || *q > u128(kBps)) return std::unexpected(overflow());
    return kBps - i128(*q);
}

DResult<Value> route_amm(const ReadView& view) {
    Value::Array rows;
    for (const auto& [id, record] : map_of(view.state(), amm::K_AMM_POOLS)) {
        const auto side = [&](std::string_view key) { return amm_reserve(view.state(), record, get_str(record, key).value_or("")); };
        const i128 ra = side("asset_a"), rb = side("asset_b");
        uint64_t providers = 0;
        // Each comparison adds 0 or 1, so holders whose shares are zero, negative or not an
        // integer are left out of the count.
        if (const Json* s = record.get("shares"); s && s->as_object())
            for (const auto& [who, n] : *s->as_object()) providers += n.as_int() && *n.as_int() > 0;
        const auto member = [&](std::string_view key) {
            const Json* m = record.get(key);
            return m ? j2v(*m) : Value();
        };
        Value row = Value::object();
        row.insert("pool_id", id);
        row.insert("asset_a", member("asset_a"));
        row.insert("asset_b", member("asset_b"));
        row.insert("reserve_a", int_value(ra));
        row.insert("reserve_b", int_value(rb));
        row.insert("total_shares", member("total_shares"));
        row.insert("providers", providers);
        // An empty reserve gives null instead of a division by zero. With 200 of a and 300 of b
        // this price is 1.5; doubles are for display here, and the quotes use integers.
        row.insert("price_a_in_b", ra == 0 ? Value() : Value(double(rb) / double(ra)));
        row.insert("price_b_in_a", rb == 0 ? Value() : Value(double(ra) / double(rb)));
        rows.push_back(std::move(row));
    }
    Value o = Value::object();
    // The count is taken before the rows are moved into the answer, since the moved array can no
    // longer be relied on for its size.
    const uint64_t count = rows.size();
    o.insert("pools", std::move(rows));
    o.insert("pool_count", count);
    o.insert("assets", Value(Value::Array{std::string(amm::ZUQ), std::string(amm::ZEDI)}));
    o.insert("fee_bps", kFeeBps);
    o.insert("height", uint64_t(view.blocks().size()));
    o.insert("note", std::string(kPoolNote));
    return o;
}

// Resolves the pool first, then the direction, the mode and the amount, and the first failure
// decides the answer: an unknown pool gives 404 even when asset_in is also missing.
DResult<Value> Dashboard::amm_quote(const ReadView& view, const Query& query) const {
    auto asset_a = one(query, "asset_a");
    if (!asset_a) return std::unexpected(asset_a.error());
    auto asset_b = one(query, "asset_b");
    if (!asset_b) return std::unexpected(asset_b.error());
    // The chain's own pair rule: known names, distinct, order-free id.
    auto pool_id = amm::pool_id_for(*asset_a, *asset_b);
    if (!pool_id) return std::unexpected(bad(pool_id.error().message));
    const Object& pools = map_of(view.state(), amm::K_AMM_POOLS);
    const auto found = pools.find(*pool_id);
    if (found == pools.end()) return std::unexpected(api_err(404, kNoPool));
    const Json& record = found->second;

    auto asset_in = one(query, "asset_in");
    if (!asset_in) return std::unexpected(asset_in.error());
    const std::string rec_a = get_str(record, "asset_a").value_or("");
    const std::string rec_b = get_str(record, "asset_b").value_or("");
    if (*asset_in != rec_a && *asset_in != rec_b) return std::unexpected(bad(kNotPoolAsset));
    // The direction follows the names in the pool record, so the order in which the request gave
    // asset_a and asset_b does not matter.
    const std::string asset_out = *asset_in == rec_a ? rec_b : rec_a;
    const i128 reserve_in = amm_reserve(view.state(), record, *asset_in);
    const i128 reserve_out = amm_reserve(view.state(), record, asset_out);

    std::string mode(kExactIn);
    // Leaving mode out means exact_in, but a mode that is present and empty or repeated fails in
    // one() instead of falling back.
    if (query.contains("mode")) {
        auto m = one(query, "mode");
        if (!m) return std::unexpected(m.error());
        if (*m != kExactIn && *m != kExactOut) return std::unexpected(bad(kBadMode));
        mode = *m;
    }
    const bool exact_in = mode == kExactIn;
    // Just the amount that belongs to the mode is read; the other one is ignored if sent.
    auto raw = one(query, exact_in ? "amount_in" : "amount_out");
    if (!raw) return std::unexpected(raw.error());
    auto amount = parse_amount(*raw);
    if (!amount) return std::unexpected(amount.error());
    i128 amount_in = *amount, amount_out = *amount;
    if (exact_in) {
        auto out = amm_get_amount_out(amount_in, reserve_in, reserve_out);
        if (!out) return std::unexpected(out.error());
        amount_out = *out;
    } else {
        auto in = amm_get_amount_in(amount_out, reserve_in, reserve_out);
        if (!in) return std::unexpected(in.error());
        amount_in = *in;
    }
    // In exact_out mode the impact is worked out from the rounded-up amount_in through the forward
    // quote, so the output it uses need not equal the amount requested.
    auto impact = amm_price_impact_bps(amount_in, reserve_in, reserve_out);
    if (!impact) return std::unexpected(impact.error());

    const Json* id = record.get("id");
    Value o = Value::object();
    o.insert("pool_id", id ? j2v(*id) : Value());
    o.insert("asset_in", *asset_in);
    o.insert("asset_out", asset_out);
    o.insert("amount_in", int_value(amount_in));
    o.insert("amount_out", int_value(amount_out));
    o.insert("reserve_in", int_value(reserve_in));
    o.insert("reserve_out", int_value(reserve_out));
    o.insert("price_impact_bps", int_value(*impact));
    o.insert("fee_bps", kFeeBps);
    o.insert("height", uint64_t(view.blocks().size()));
    return o;
}

}  // namespace kelvarin_dashboard
