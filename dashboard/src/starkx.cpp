// The EVM-verified shielded pool: configuration, escrow and tree sizes, read only (no proof is checked).
#include "kelvarin_core/starkx.hpp"
#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_ui/jsutil.hpp"

namespace kelvarin_dashboard {

namespace {

// Both a missing value and one of another type read as 0, so the amounts in the report are always
// integers.
i128 int_or_zero(const Json* value) { return value && value->as_int() ? *value->as_int() : 0; }

// Gives the length alone, so the commitments and nullifiers themselves do not go into the answer.
uint64_t length_of(const Json* value) { return value && value->as_list() ? value->as_list()->size() : 0; }

}  // namespace

DResult<Value> route_starkx(const ReadView& view) {
    namespace starkx = kelvarin_core::starkx;
    using kelvarin_ui::jsutil::int_value;
    // Static because `pool` may be bound to it as a reference.
    static const Json absent;
    const Json* member = view.state().get(starkx::K_STARKX_POOL);
    const bool activated = member && member->as_object();
    // get() on a non-object finds nothing, so every pool member then reads as absent.
    const Json& pool = activated ? *member : absent;
    // Copies a pool member whatever its type, and gives null when it is absent, so the keys stay
    // the same before activation.
    const auto copied = [&](std::string_view key) {
        const Json* v = pool.get(key);
        return v ? j2v(*v) : Value();
    };
    const Json* configured = pool.get("configured");
    // The escrow is an ordinary balance in the state, not a pool member, so it is reported even
    // when the pool is not activated.
    const Json* escrow = nullptr;
    if (const Json* balances = view.state().get("balances")) escrow = balances->get(starkx::pool_x_address());

    Value o = Value::object();
    o.insert("activated", activated);
    // Only a real JSON true counts; a missing member, a number or a string gives false.
    o.insert("configured", configured && configured->as_bool() ? *configured->as_bool() : false);
    o.insert("admin", copied("admin"));
    o.insert("verifier", copied("verifier"));
    o.insert("registry", copied("registry"));
    o.insert("height", uint64_t(view.blocks().size()));
    o.insert("activation_height", int_value(starkx::ACTIVATION_HEIGHT));
    o.insert("total_shielded", int_value(int_or_zero(pool.get("total_shielded"))));
    o.insert("escrow_balance", int_value(int_or_zero(escrow)));
    o.insert("commitments", length_of(pool.get("commitments")));
    o.insert("nullifiers", length_of(pool.get("nullifiers")));
    o.insert("leaf_count", int_value(int_or_zero(pool.get("leaf_count"))));
    o.insert("current_root", copied("current_root"));
    return o;
}

}  // namespace kelvarin_dashboard
