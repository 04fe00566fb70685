#pragma once
// The walk of one code block by the bytecode checker. The instruction handlers are spread over
// instructions.cpp (typed stack, loads, operators, plain statements), branches.cpp (nested
// blocks), resources.cpp (linear resources) and borrows.cpp (borrowed resource slots).
#include <string_view>
#include <vector>

#include "kelvarin_core/tavro/check_code.hpp"

namespace kelvarin_core::tavro::detail {

using json::Json;
using json::List;

inline constexpr size_t MAX_STACK = 64;

inline constexpr std::string_view E_BAD_OPCODE = "forbidden or malformed opcode";
inline constexpr std::string_view E_CODE_BLOCK = "invalid code block";
inline constexpr std::string_view E_UNDERFLOW = "stack underflow";
inline constexpr std::string_view E_BAD_IF_CONDITION = "bad IF condition";
inline constexpr std::string_view E_BRANCH_MISMATCH = "linear branch ownership mismatch";

// The first version that has the cross-contract, resource and borrowing instructions.
inline constexpr int LINEAR_VERSION = 3;

class BlockChecker {
public:
    explicit BlockChecker(const CheckContext& ctx) : ctx_(ctx), locals_(ctx.locals), live_(ctx.live) {}
    Result<LiveSet> run();

    // Handlers: each gets the whole instruction, its element count already checked.
    Result<void> push_literal(const List& insn);
    Result<void> load_arg(const List& insn);
    Result<void> load_state(const List& insn);
    Result<void> load_local(const List& insn);
    Result<void> load_ctx(const List& insn);
    Result<void> numeric_op(const List& insn);
    Result<void> ordering_op(const List& insn);
    Result<void> equality_op(const List& insn);
    Result<void> boolean_op(const List& insn);
    Result<void> not_op(const List& insn);
    Result<void> short_circuit(const List& insn);
    Result<void> require_op(const List& insn);
    Result<void> if_op(const List& insn);
    Result<void> if_result(const List& insn);
    Result<void> return_op(const List& insn);
    Result<void> store_local(const List& insn);
    Result<void> store_state(const List& insn);
    Result<void> update_local(const List& insn);
    Result<void> emit(const List& insn);
    Result<void> invoke(const List& insn);
    Result<void> load_resource_balance(const List& insn);
    Result<void> move_resource(const List& insn);
    Result<void> take_resource(const List& insn);
    Result<void> put_resource(const List& insn);
    Result<void> send_resource(const List& insn);
    Result<void> borrow_local(const List& insn);
    Result<void> drain_local(const List& insn);
    Result<void> read_local_ref(const List& insn);
    Result<void> load_borrowed_balance(const List& insn);

private:
    Result<void> end_of_block();
    bool compiler() const { return ctx_.dialect == Dialect::Compiler; }

    // The context of a statement block nested in this one at the current point.
    CheckContext nested(const Json& block) const;
    std::optional<ValueType> pop();
    // Pops the top type when it is `type`; false (stack unchanged) otherwise.
    bool pop_if(ValueType type);
    void push(ValueType type) { stack_.push_back(type); }

    std::optional<ValueType> state_type(std::string_view name) const;
    bool resource_field(const Json& operand) const;
    std::optional<ValueType> local_type(std::string_view name) const;
    // Not a local, a parameter or a state field: free to declare.
    bool fresh_name(std::string_view name) const;
    bool borrowed(std::string_view slot) const;
    bool has_borrow(std::string_view slot, BorrowMode mode) const;
    // A live slot that is declared as a resource local.
    bool live_resource_slot(std::string_view slot) const;

    const CheckContext& ctx_;
    TypeMap locals_;
    LiveSet live_;
    std::vector<ValueType> stack_;
};

// The text of operand i, or nullptr when it is not a text.
inline const std::string* text_operand(const List& insn, size_t i) { return insn[i].as_str(); }

}  // namespace kelvarin_core::tavro::detail
