#pragma once
// Static walks over compiled contract code: the flattened instruction list, resource sends,
// the effect summary of a function, and the address a deployment creates.
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_core/tavro/addresses.hpp"

namespace kelvarin_core::tavro {

// The target of an invoked or paid contract appears among the writes as this prefix + address.
inline constexpr std::string_view EXTERNAL_PREFIX = "@external:";

// Which state fields a piece of code reads and writes, and which events it emits.
struct Effects {
    std::vector<std::string> reads;   // byte order, each once
    std::vector<std::string> writes;  // byte order, each once, "@external:" entries included
    std::vector<std::string> events;  // byte order, each once

    json::Json to_json() const;
    bool operator==(const Effects&) const = default;
};

// Every element of the code and of its nested blocks (then/else of IF and IF_RESULT, the block of
// SC_AND, SC_OR and BORROW_LOCAL). Pointers into `code`, valid while it lives.
std::vector<const json::Json*> flatten_code(const json::Json& code);
// True when some instruction, nested blocks included, has the opcode `op`.
bool contains_opcode(const json::Json& code, std::string_view op);
// True when some instruction, nested blocks included, is a SEND_RESOURCE.
bool contains_resource_send(const json::Json& code);
// The effect summary of a code value; never fails, unreadable operands count as "".
Effects analyze_effects(const json::Json& code);

inline constexpr std::string_view E_NESTED_BLOCK = "invalid or deeply nested bytecode block";
inline constexpr std::string_view E_MALFORMED_BYTECODE = "malformed bytecode instruction";
inline constexpr std::string_view E_INSTRUCTION_BUDGET = "instruction budget exceeded";
// Deepest block nesting (the top level is 0) and instruction total of one function or invariant.
inline constexpr int MAX_BLOCK_DEPTH = 5;
inline constexpr size_t MAX_CODE_INSTRUCTIONS = 512;

// Total instructions of a block and its nested blocks, checked against the nesting and size budget
// before any type-checking. Descends only into nested blocks of exactly the well-formed shape.
Result<size_t> count_instructions(const json::Json& code);
// True when every path through the block ends in RETURN, judged from its top level and through
// the two forms that can guarantee it: IF (both branches) and BORROW_LOCAL (its block).
bool always_returns(const json::Json& code);

}  // namespace kelvarin_core::tavro
