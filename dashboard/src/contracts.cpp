// Deployed tavro contracts: the list and one contract's storage and function signatures.
#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard {

namespace {

// Both routes read the map under this key in the view's state and build their answer as a Value
// tree: a row for each contract, or one contract in detail. Owner and storage come from the record
// itself, while name, code hash and functions come from its nested program. A missing member
// becomes a null Value through the shared helper.
constexpr std::string_view kContracts = "contracts";

Value member(const Json& value, std::string_view key) {
    const Json* m = value.get(key);
    return m ? j2v(*m) : Value();
}

// A record without `program` reads as a null program, so every program member is null.
const Json& program_of(const Json& record) {
    // Static because the function returns a reference, so the fallback has to outlive the call.
    static const Json none;
    const Json* p = record.get("program");
    return p ? *p : none;
}

}  // namespace

DResult<Value> route_contracts(const ReadView& view) {
    Value::Array rows;
    for (const auto& [address, record] : map_of(view.state(), kContracts)) {
        const Json& program = program_of(record);
        Value row = Value::object();
        row.insert("address", address);
        row.insert("name", member(program, "name"));
        row.insert("owner", member(record, "owner"));
        // The list carries just the count; route_contract gives the signatures.
        row.insert("functions", uint64_t(map_of(program, "functions").size()));
        row.insert("code_hash", member(program, "code_hash"));
        rows.push_back(std::move(row));
    }
    return Value(std::move(rows));
}

DResult<Value> route_contract(const ReadView& view, std::string_view address) {
    // A malformed address gets 400 before any lookup; a well-formed one with no contract gets 404
    // below.
    if (!is_addr(address)) return std::unexpected(api_err(400, kInvalidAddress));
    const auto& contracts = map_of(view.state(), kContracts);
    const auto it = contracts.find(address);
    if (it == contracts.end()) return std::unexpected(api_err(404, kContractNotFound));
    const Json& record = it->second;
    const Json& program = program_of(record);
    Value functions = Value::object();
    // Copies visibility and params alone, so anything else stored under a function stays out of
    // the answer.
    for (const auto& [name, fn] : map_of(program, "functions")) {
        Value f = Value::object();
        f.insert("visibility", member(fn, "visibility"));
        f.insert("params", member(fn, "params"));
        functions.insert(name, std::move(f));
    }
    Value o = Value::object();
    o.insert("address", std::string(address));
    o.insert("name", member(program, "name"));
    o.insert("owner", member(record, "owner"));
    o.insert("code_hash", member(program, "code_hash"));
    o.insert("storage", member(record, "storage"));
    o.insert("functions", std::move(functions));
    return o;
}

}  // namespace kelvarin_dashboard
