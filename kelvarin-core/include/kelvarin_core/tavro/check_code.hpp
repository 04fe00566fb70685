#pragma once
// The bytecode checker: the static type, linearity and borrow check of one code block of a
// compiled contract program, nested blocks included.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::tavro {

inline constexpr std::string_view TYPE_U64 = "u64";
inline constexpr std::string_view TYPE_BOOL = "bool";
inline constexpr std::string_view TYPE_ADDRESS = "address";
inline constexpr std::string_view TYPE_RESOURCE = "resource";

// "resource" names a state field or a local holding a linear amount; it never reaches the stack.
enum class ValueType : uint8_t { U64, Bool, Address, Resource };

// Any of the four type names.
std::optional<ValueType> value_type(std::string_view name);
// A text naming "u64", "bool" or "address": the types of parameters, event fields and results.
std::optional<ValueType> scalar_type(const json::Json& name);
std::string_view type_name(ValueType type);

using TypeMap = std::map<std::string, ValueType, std::less<>>;
struct EventField {
    std::string name;
    ValueType type;
};
// Event name to its fields in declaration order.
using EventTable = std::map<std::string, std::vector<EventField>, std::less<>>;
// Local names that currently hold a linear resource.
using LiveSet = std::set<std::string, std::less<>>;

// Whose rules a program is checked by. The chain's verifier decides what may be deployed and
// called, so its behaviour and texts are fixed by the programs already stored. The compiler checks
// its own output with the same walk but a few stricter or more precise texts, which it reports to
// authors: unknown opcodes are "malformed instruction", operands of the wrong kind fail the
// operand's own check, and the messages of branch results, borrows and sends say more.
enum class Dialect : uint8_t { Chain, Compiler };

enum class BorrowMode : uint8_t { Exclusive, Shared };
struct Borrow {
    std::string slot;
    BorrowMode mode;
};
// The local that both blocks of an IF_RESULT must leave filled.
struct BranchSlot {
    std::string name;
    ValueType type;
};

// Everything one call of the checker is given. A nested block gets a copy, adjusted.
struct CheckContext {
    const json::Json* code = nullptr;
    const TypeMap* state_types = nullptr;  // the program's state layout
    const TypeMap* params = nullptr;       // the function's parameters; empty for invariants
    TypeMap locals;                        // visible at block entry
    int depth = 0;                         // 0 for a function body or invariant
    bool expression = false;               // the operand block of SC_AND / SC_OR: must yield one bool
    const EventTable* events = nullptr;    // absent for version 1 functions
    std::optional<ValueType> return_type;
    bool view = false;
    int version = 2;  // version 1 code is checked under the version 2 rules
    LiveSet live;
    std::vector<Borrow> borrows;
    std::optional<BranchSlot> branch_slot;
    Dialect dialect = Dialect::Chain;
};

// Checks one block; the live resources after it, or the first refusal. `state_types` and
// `params` must be set.
Result<LiveSet> check_code(const CheckContext& ctx);

}  // namespace kelvarin_core::tavro
