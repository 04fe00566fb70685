// Bytecode checker: borrows of live resource slots and the reads and drains they permit.
#include "block_checker.hpp"

namespace kelvarin_core::tavro::detail {

namespace {

constexpr std::string_view E_BORROW_SLOT = "invalid bytecode borrow slot";
constexpr std::string_view E_BORROW_MODE = "invalid bytecode borrow mode";
constexpr std::string_view E_BORROW = "invalid or conflicting bytecode borrow";
constexpr std::string_view E_DRAIN = "invalid exclusive resource drain";
constexpr std::string_view E_REF_SLOT = "invalid borrow slot";
constexpr std::string_view E_REF_LIVE = "borrowed balance requires a live resource slot";
constexpr std::string_view E_REF_BORROW = "borrowed balance requires a live resource slot and active borrow";

constexpr std::string_view MODE_EXCLUSIVE = "exclusive";
constexpr std::string_view MODE_SHARED = "shared";

}  // namespace

Result<void> BlockChecker::borrow_local(const List& insn) {
    // The compiler looks at the body first and reads a non-text slot or mode as a failed borrow.
    if (compiler() && !insn[1].is_list()) return err(E_CODE_BLOCK);
    const std::string* slot = text_operand(insn, 2);
    if (!slot) return err(compiler() ? E_BORROW : E_BORROW_SLOT);
    const std::string* mode_name = text_operand(insn, 3);
    if (!mode_name) return err(compiler() ? E_BORROW : E_BORROW_MODE);
    if (ctx_.view || !live_.contains(*slot)) return err(E_BORROW);
    BorrowMode mode;
    if (*mode_name == MODE_EXCLUSIVE) {
        if (borrowed(*slot)) return err(E_BORROW);
        mode = BorrowMode::Exclusive;
    } else if (*mode_name == MODE_SHARED) {
        if (has_borrow(*slot, BorrowMode::Exclusive)) return err(E_BORROW);
        mode = BorrowMode::Shared;
    } else {
        return err(E_BORROW);
    }
    CheckContext inner = nested(insn[1]);
    inner.borrows.push_back(Borrow{*slot, mode});
    inner.view = false;
    auto live = check_code(inner);
    if (!live) return std::unexpected(live.error());
    live_ = std::move(*live);
    return {};
}

Result<void> BlockChecker::drain_local(const List& insn) {
    const std::string* slot = text_operand(insn, 1);
    if (!slot || !insn[2].is_str() || ctx_.view || !live_.contains(*slot) ||
        !has_borrow(*slot, BorrowMode::Exclusive) || !resource_field(insn[2]) || !pop_if(ValueType::U64))
        return err(E_DRAIN);
    return {};
}

Result<void> BlockChecker::read_local_ref(const List& insn) {
    const std::string* slot = text_operand(insn, 1);
    if (compiler()) {
        if (!slot || !live_resource_slot(*slot) || !borrowed(*slot)) return err(E_REF_BORROW);
    } else {
        if (!slot) return err(E_REF_SLOT);
        if (!live_resource_slot(*slot) || !borrowed(*slot)) return err(E_REF_LIVE);
    }
    push(ValueType::U64);
    return {};
}

Result<void> BlockChecker::load_borrowed_balance(const List& insn) {
    const std::string* slot = text_operand(insn, 1);
    if (!slot) return err(compiler() ? E_REF_LIVE : E_REF_SLOT);
    if (!live_resource_slot(*slot)) return err(E_REF_LIVE);
    push(ValueType::U64);
    return {};
}

}  // namespace kelvarin_core::tavro::detail
