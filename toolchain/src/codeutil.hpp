#pragma once
// Code lists as data: the instruction builders, and the walks (flattening, counting, the
// always-returns test and effects), which are the chain's own so that compiler and chain judge
// code the same way.
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "kelvarin_core/tavro_effects.hpp"

namespace tavro_compiler::codeutil {

using json::Value;
using kelvarin_core::tavro::Effects;
using kelvarin_core::tavro::analyze_effects;
using kelvarin_core::tavro::flatten_code;

Value inst0(std::string_view op);
Value inst_b(std::string_view op, bool b);
Value inst_s(std::string_view op, std::string_view s);
Value inst_u(std::string_view op, uint64_t u);
Value inst_if(Value then_code, Value else_code);
Value inst_ss(std::string_view op, std::string_view a, std::string_view b);
Value inst_code(std::string_view op, Value code);
// Appends every instruction of src to the code list dst.
void append_all(Value& dst, const Value& src);

bool always_returns(const Value& code);
// Instruction total with nested blocks, or the budget/shape error.
CResult<size_t> count_instructions(const Value& code);
// True when an instruction with this opcode occurs anywhere in the code.
bool contains_opcode(const Value& code, std::string_view op);
// The opcode of an instruction, or empty.
std::string_view opcode(const Value& inst);

}  // namespace tavro_compiler::codeutil
