#include "codeutil.hpp"

namespace tavro_compiler::codeutil {

using kelvarin_core::json::List;

Value inst0(std::string_view op) { return Value(List{Value(op)}); }
Value inst_b(std::string_view op, bool b) { return Value(List{Value(op), Value(b)}); }
Value inst_s(std::string_view op, std::string_view s) { return Value(List{Value(op), Value(s)}); }
Value inst_u(std::string_view op, uint64_t u) {
    return Value(List{Value(op), Value(static_cast<kelvarin_core::json::i128>(u))});
}
Value inst_if(Value then_code, Value else_code) {
    return Value(List{Value("IF"), std::move(then_code), std::move(else_code)});
}
Value inst_ss(std::string_view op, std::string_view a, std::string_view b) {
    return Value(List{Value(op), Value(a), Value(b)});
}
Value inst_code(std::string_view op, Value code) { return Value(List{Value(op), std::move(code)}); }

void append_all(Value& dst, const Value& src) {
    auto* d = dst.as_list_mut();
    for (const auto& i : *src.as_list()) d->push_back(i);
}

bool always_returns(const Value& code) { return kelvarin_core::tavro::always_returns(code); }

CResult<size_t> count_instructions(const Value& code) {
    auto n = kelvarin_core::tavro::count_instructions(code);
    if (!n) return fail(n.error().message);
    return *n;
}

std::string_view opcode(const Value& inst) {
    const auto* l = inst.as_list();
    if (!l || l->empty() || !(*l)[0].is_str()) return {};
    return *(*l)[0].as_str();
}

bool contains_opcode(const Value& code, std::string_view op) {
    for (const auto* inst : flatten_code(code))
        if (opcode(*inst) == op) return true;
    return false;
}

}  // namespace tavro_compiler::codeutil
