// Bytecode checker: IF and IF_RESULT, whose two blocks must agree on which resources they leave
// live, and the branch result that IF_RESULT hands to a new local.
#include "block_checker.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"
#include "kelvarin_core/tavro_effects.hpp"

namespace kelvarin_core::tavro::detail {

namespace {

constexpr std::string_view E_RESULT_DESCRIPTOR = "invalid branch result descriptor";
constexpr size_t DESCRIPTOR_ELEMENTS = 4;  // destination, kind, then-slot, else-slot

}  // namespace

Result<void> BlockChecker::if_op(const List& insn) {
    if (!pop_if(ValueType::Bool)) return err(E_BAD_IF_CONDITION);
    if (compiler() && (!insn[1].is_list() || !insn[2].is_list())) return err(E_CODE_BLOCK);
    auto then_live = check_code(nested(insn[1]));
    if (!then_live) return std::unexpected(then_live.error());
    auto else_live = check_code(nested(insn[2]));
    if (!else_live) return std::unexpected(else_live.error());
    const bool then_returns = always_returns(insn[1]);
    const bool else_returns = always_returns(insn[2]);
    // A branch that always returns hands nothing on; the other branch decides what stays live.
    if (then_returns && else_returns) {
        live_.clear();
    } else if (then_returns) {
        live_ = std::move(*else_live);
    } else if (else_returns) {
        live_ = std::move(*then_live);
    } else {
        if (*then_live != *else_live) return err(E_BRANCH_MISMATCH);
        live_ = std::move(*then_live);
    }
    return {};
}

Result<void> BlockChecker::if_result(const List& insn) {
    if (!pop_if(ValueType::Bool)) return err(E_BAD_IF_CONDITION);
    const List* d = insn[3].as_list();
    if (!d || d->size() != DESCRIPTOR_ELEMENTS) return err(E_RESULT_DESCRIPTOR);
    const std::string* destination = (*d)[0].as_str();
    const std::string* kind_name = (*d)[1].as_str();
    if (!destination || !kind_name || !identifier(*destination) || !identifier((*d)[2]) || !identifier((*d)[3]))
        return err(E_RESULT_DESCRIPTOR);
    auto kind = value_type(*kind_name);
    if (!kind || !fresh_name(*destination)) return err(E_RESULT_DESCRIPTOR);
    if (*kind == ValueType::Resource && (ctx_.view || ctx_.version < LINEAR_VERSION)) return err(E_RESULT_DESCRIPTOR);

    // On the chain neither branch may return: the result must reach the destination. The compiler
    // keeps the function's return type in both branches.
    CheckContext then_ctx = nested(insn[1]);
    if (!compiler()) then_ctx.return_type.reset();
    then_ctx.branch_slot = BranchSlot{*(*d)[2].as_str(), *kind};
    auto then_live = check_code(then_ctx);
    if (!then_live) return std::unexpected(then_live.error());
    CheckContext else_ctx = nested(insn[2]);
    if (!compiler()) else_ctx.return_type.reset();
    else_ctx.branch_slot = BranchSlot{*(*d)[3].as_str(), *kind};
    auto else_live = check_code(else_ctx);
    if (!else_live) return std::unexpected(else_live.error());
    if (*then_live != *else_live) return err(E_BRANCH_MISMATCH);

    live_ = std::move(*then_live);
    locals_.emplace(*destination, *kind);
    if (*kind == ValueType::Resource) live_.insert(*destination);
    return {};
}

}  // namespace kelvarin_core::tavro::detail
