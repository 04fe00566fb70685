// Confirmed AI-agent grants: limits, spending, call budget and expiry per owner.
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_ui/jsutil.hpp"

namespace kelvarin_dashboard {

namespace {

// Lists every agent grant in the state with its limits, its use so far and whether it has expired.
// Each grant is joined by owner with the separate agent_spent map, and its agent address is
// derived from the stored algorithm and public key. Expiry is judged against the number of blocks
// in the view, which is also reported as the height.
constexpr std::string_view kAgentsNote = "confirmed delegation state, read-only; no AI model runs on-chain";

// A missing member and one that is not an integer both read as 0.
i128 int_or_zero(const Json& grant, std::string_view key) {
    const Json* v = grant.get(key);
    return v && v->as_int() ? *v->as_int() : 0;
}

// Passes the stored value on whatever its type; only a missing member gives the fallback, null by
// default.
Value copied(const Json& grant, std::string_view key, Value fallback = Value()) {
    const Json* v = grant.get(key);
    return v ? j2v(*v) : fallback;
}

}  // namespace

DResult<Value> route_agents(const ReadView& view) {
    using kelvarin_ui::jsutil::int_value;
    const i128 height = i128(view.blocks().size());
    const auto& spent = map_of(view.state(), "agent_spent");
    Value::Array items;
    for (const auto& [owner, grant] : map_of(view.state(), "agents")) {
        const i128 max_calls = int_or_zero(grant, "max_calls");
        const i128 calls_used = int_or_zero(grant, "calls_used");
        // One grant the chain cannot turn into an address fails the whole list rather than hiding it.
        auto agent = kelvarin_core::crypto::address(get_str(grant, "algorithm").value_or(""),
                                                    get_str(grant, "public_key").value_or(""));
        if (!agent) return std::unexpected(value_error());
        const Json* expires = grant.get("expires_height");
        // A grant without an integer expiry counts as expired, and the expiry height itself is
        // already too late: with expires_height 100 the grant is live at 99 blocks and expired at
        // 100.
        const bool expired = !expires || !expires->as_int() || height >= *expires->as_int();
        const auto sp = spent.find(owner);
        Value o = Value::object();
        o.insert("owner", owner);
        o.insert("agent_algorithm", copied(grant, "algorithm"));
        o.insert("agent_address", *agent);
        o.insert("expires_height", copied(grant, "expires_height"));
        o.insert("expired", expired);
        o.insert("max_transfer", copied(grant, "max_transfer"));
        o.insert("max_total", copied(grant, "max_total"));
        o.insert("spent", sp == spent.end() ? Value(0) : j2v(sp->second));
        o.insert("allowed_calls", copied(grant, "allowed_calls", Value(Value::Array{})));
        o.insert("max_calls", int_value(max_calls));
        o.insert("calls_used", int_value(calls_used));
        // An overused budget shows 0, never a negative number: 5 allowed and 7 used gives 0, not
        // -2.
        o.insert("remaining_calls", int_value(max_calls > calls_used ? max_calls - calls_used : 0));
        o.insert("max_call_gas", int_value(int_or_zero(grant, "max_call_gas")));
        items.push_back(std::move(o));
    }
    Value o = Value::object();
    // Taken before the items are moved into the answer, after which their size can no longer be
    // relied on.
    const uint64_t count = items.size();
    o.insert("items", std::move(items));
    o.insert("count", count);
    o.insert("height", uint64_t(view.blocks().size()));
    o.insert("note", std::string(kAgentsNote));
    return o;
}

}  // namespace kelvarin_dashboard
