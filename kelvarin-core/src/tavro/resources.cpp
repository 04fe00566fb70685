// Bytecode checker: linear resources held in state fields and in resource slots (locals).
#include "block_checker.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"

namespace kelvarin_core::tavro::detail {

namespace {

constexpr std::string_view E_BALANCE_ACCESS = "invalid resource balance access";
constexpr std::string_view E_MOVE = "invalid linear resource move";
constexpr std::string_view E_MOVE_QUANTITY = "invalid resource move quantity or effect";
constexpr std::string_view E_ACQUISITION = "invalid resource acquisition";
constexpr std::string_view E_PUT = "linear resource already consumed or invalid destination";
constexpr std::string_view E_PUT_BORROWED = "cannot consume resource during bytecode borrow";
constexpr std::string_view E_SEND = "invalid cross-contract resource send";

}  // namespace

Result<void> BlockChecker::load_resource_balance(const List& insn) {
    if (!resource_field(insn[1])) return err(E_BALANCE_ACCESS);
    push(ValueType::U64);
    return {};
}

Result<void> BlockChecker::move_resource(const List& insn) {
    const std::string* from = text_operand(insn, 1);
    const std::string* to = text_operand(insn, 2);
    if ((!from || !to) && !compiler()) return err(E_MOVE);
    if (ctx_.view || !pop_if(ValueType::U64)) return err(E_MOVE_QUANTITY);
    if (!from || !to || *from == *to || !resource_field(insn[1]) || !resource_field(insn[2])) return err(E_MOVE);
    return {};
}

Result<void> BlockChecker::take_resource(const List& insn) {
    const std::string* field = text_operand(insn, 1);
    const std::string* slot = text_operand(insn, 2);
    if (!field || !slot || ctx_.view || !resource_field(insn[1]) || !identifier(*slot) || !fresh_name(*slot) ||
        !pop_if(ValueType::U64))
        return err(E_ACQUISITION);
    locals_.emplace(*slot, ValueType::Resource);
    live_.insert(*slot);
    return {};
}

Result<void> BlockChecker::put_resource(const List& insn) {
    const std::string* slot = text_operand(insn, 1);
    if (!slot || !insn[2].is_str() || ctx_.view || !live_.contains(*slot) || !resource_field(insn[2]))
        return err(E_PUT);
    if (borrowed(*slot)) return err(E_PUT_BORROWED);
    live_.erase(*slot);  // the slot's whole amount goes into the field
    return {};
}

Result<void> BlockChecker::send_resource(const List& insn) {
    const std::string* recipient = text_operand(insn, 2);
    if (ctx_.view || !ctx_.borrows.empty() || !live_.empty() || !resource_field(insn[1]) || !recipient ||
        !is_address(*recipient) || !identifier(insn[3]) || !pop_if(ValueType::U64))
        return err(E_SEND);
    return {};
}

}  // namespace kelvarin_core::tavro::detail
