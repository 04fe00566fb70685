// The block walk of the bytecode checker: instruction dispatch, the returned flag, the stack
// budget and the end-of-block rules for the stack, branch results and resource scope.
#include <algorithm>

#include "block_checker.hpp"
#include "kelvarin_core/tavro_effects.hpp"

namespace kelvarin_core::tavro {

namespace detail {

namespace {

constexpr std::string_view E_UNREACHABLE = "unreachable instruction after guaranteed return";
constexpr std::string_view E_MALFORMED = "malformed instruction";
constexpr std::string_view E_EXPORT_BORROWED = "cannot export resource during bytecode borrow";
constexpr std::string_view E_STATEMENT_IN_EXPRESSION = "statement forbidden in short-circuit expression";
constexpr std::string_view E_OVERFLOW = "stack overflow";
constexpr std::string_view E_BLOCK_RESULT = "bad stack result at statement boundary";
constexpr std::string_view E_BRANCH_RESULT = "invalid or consumed branch result";
constexpr std::string_view E_UNCONSUMED = "linear resource left unconsumed";
constexpr std::string_view E_ESCAPE = "linear resource cannot escape its lexical scope";

constexpr std::string_view PUSH_PREFIX = "PUSH_";
constexpr std::string_view OP_RETURN = "RETURN";
constexpr std::string_view OP_IF = "IF";
constexpr std::string_view OP_BORROW_LOCAL = "BORROW_LOCAL";
constexpr std::string_view OP_UPDATE_LOCAL = "UPDATE_LOCAL";

using Handler = Result<void> (BlockChecker::*)(const List&);

struct OpSpec {
    std::string_view name;
    size_t elements;  // opcode included
    int min_version;
    bool statement;
    Handler handler;
};

using B = BlockChecker;
constexpr int ALL = 1;
constexpr int V3 = LINEAR_VERSION;

// Literal pushes are recognised by their prefix before this table is consulted.
constexpr OpSpec OPS[] = {
    {"LOAD_ARG", 2, ALL, false, &B::load_arg},
    {"LOAD_STATE", 2, ALL, false, &B::load_state},
    {"LOAD_LOCAL", 2, ALL, false, &B::load_local},
    {"LOAD_CTX", 2, ALL, false, &B::load_ctx},
    {"ADD", 1, ALL, false, &B::numeric_op},
    {"SUB", 1, ALL, false, &B::numeric_op},
    {"MUL", 1, ALL, false, &B::numeric_op},
    {"DIV", 1, ALL, false, &B::numeric_op},
    {"MOD", 1, ALL, false, &B::numeric_op},
    {"LT", 1, ALL, false, &B::ordering_op},
    {"LE", 1, ALL, false, &B::ordering_op},
    {"GT", 1, ALL, false, &B::ordering_op},
    {"GE", 1, ALL, false, &B::ordering_op},
    {"EQ", 1, ALL, false, &B::equality_op},
    {"NE", 1, ALL, false, &B::equality_op},
    {"AND", 1, ALL, false, &B::boolean_op},
    {"OR", 1, ALL, false, &B::boolean_op},
    {"NOT", 1, ALL, false, &B::not_op},
    {"SC_AND", 2, ALL, false, &B::short_circuit},
    {"SC_OR", 2, ALL, false, &B::short_circuit},
    {"REQUIRE", 1, ALL, true, &B::require_op},
    {"IF", 3, ALL, true, &B::if_op},
    {"IF_RESULT", 4, ALL, true, &B::if_result},
    {"RETURN", 1, ALL, true, &B::return_op},
    {"STORE_LOCAL", 2, ALL, true, &B::store_local},
    {"STORE_STATE", 2, ALL, true, &B::store_state},
    {"UPDATE_LOCAL", 2, ALL, true, &B::update_local},
    {"EMIT", 3, ALL, true, &B::emit},
    {"INVOKE", 4, V3, true, &B::invoke},
    {"LOAD_RESOURCE_BALANCE", 2, ALL, false, &B::load_resource_balance},
    {"MOVE_RESOURCE", 3, ALL, true, &B::move_resource},
    {"TAKE_RESOURCE", 3, V3, true, &B::take_resource},
    {"PUT_RESOURCE", 3, V3, true, &B::put_resource},
    {"SEND_RESOURCE", 4, V3, true, &B::send_resource},
    {"BORROW_LOCAL", 4, V3, true, &B::borrow_local},
    {"DRAIN_LOCAL", 3, V3, true, &B::drain_local},
    {"READ_LOCAL_REF", 2, V3, false, &B::read_local_ref},
    {"LOAD_BORROWED_BALANCE", 2, V3, false, &B::load_borrowed_balance},
};

// The compiler keeps the chain's text for the one opcode length of its two balance reads, so that
// a misspelt or misused balance read reads as such; every other unknown or misshapen instruction
// is "malformed instruction".
constexpr size_t BALANCE_OPCODE_CHARS = 21;

size_t utf8_chars(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string_view opcode_error(Dialect dialect, std::string_view name) {
    if (dialect == Dialect::Chain || utf8_chars(name) == BALANCE_OPCODE_CHARS) return E_BAD_OPCODE;
    return E_MALFORMED;
}

// The version from which an opcode exists. The compiler also holds UPDATE_LOCAL to its first
// version; the chain never checks code under version 1, so the difference shows only there.
int min_version(const OpSpec& spec, Dialect dialect) {
    if (dialect == Dialect::Compiler && spec.name == OP_UPDATE_LOCAL) return 2;
    return spec.min_version;
}

const OpSpec* find_op(std::string_view name) {
    auto it = std::find_if(std::begin(OPS), std::end(OPS), [&](const OpSpec& s) { return s.name == name; });
    return it == std::end(OPS) ? nullptr : &*it;
}

}  // namespace

Result<LiveSet> BlockChecker::run() {
    const List* code = ctx_.code ? ctx_.code->as_list() : nullptr;
    if (ctx_.depth > MAX_BLOCK_DEPTH || !code) return err(E_CODE_BLOCK);
    bool returned = false;
    for (const Json& element : *code) {
        if (returned) return err(E_UNREACHABLE);
        const List* insn = element.as_list();
        if (!insn || insn->empty() || !(*insn)[0].is_str()) return err(E_MALFORMED);
        const std::string& name = *(*insn)[0].as_str();
        const OpSpec* spec = find_op(name);
        if (ctx_.expression && spec && spec->statement) return err(E_STATEMENT_IN_EXPRESSION);
        if (name.starts_with(PUSH_PREFIX) && insn->size() == 2) {
            if (auto r = push_literal(*insn); !r) return std::unexpected(r.error());
        } else {
            if (!spec || spec->elements != insn->size() || ctx_.version < min_version(*spec, ctx_.dialect))
                return err(opcode_error(ctx_.dialect, name));
            if (auto r = (this->*spec->handler)(*insn); !r) return std::unexpected(r.error());
        }
        if (stack_.size() > MAX_STACK) return err(E_OVERFLOW);
        returned = name == OP_RETURN || (name == OP_IF && always_returns((*insn)[1]) && always_returns((*insn)[2])) ||
                   (name == OP_BORROW_LOCAL && always_returns((*insn)[1]));
    }
    if (auto r = end_of_block(); !r) return std::unexpected(r.error());
    return std::move(live_);
}

Result<void> BlockChecker::end_of_block() {
    const bool stack_ok = ctx_.expression ? (stack_.size() == 1 && stack_[0] == ValueType::Bool) : stack_.empty();
    if (!stack_ok) return err(E_BLOCK_RESULT);
    if (ctx_.branch_slot) {
        const BranchSlot& slot = *ctx_.branch_slot;
        if (local_type(slot.name) != slot.type) return err(E_BRANCH_RESULT);
        if (slot.type == ValueType::Resource) {
            if (!live_.contains(slot.name)) return err(E_BRANCH_RESULT);
            if (borrowed(slot.name)) return err(compiler() ? E_EXPORT_BORROWED : E_BRANCH_RESULT);
            live_.erase(slot.name);  // handed to the IF_RESULT's destination
        }
    }
    if (ctx_.depth == 0) {
        if (!live_.empty()) return err(E_UNCONSUMED);
    } else if (!std::includes(ctx_.live.begin(), ctx_.live.end(), live_.begin(), live_.end())) {
        return err(E_ESCAPE);
    }
    return {};
}

CheckContext BlockChecker::nested(const Json& block) const {
    CheckContext c;
    c.code = &block;
    c.state_types = ctx_.state_types;
    c.params = ctx_.params;
    c.locals = locals_;
    c.depth = ctx_.depth + 1;
    c.expression = false;
    c.events = ctx_.events;
    c.return_type = ctx_.return_type;
    c.view = ctx_.view;
    c.version = ctx_.version;
    c.live = live_;
    c.borrows = ctx_.borrows;
    c.dialect = ctx_.dialect;
    return c;
}

std::optional<ValueType> BlockChecker::pop() {
    if (stack_.empty()) return std::nullopt;
    ValueType t = stack_.back();
    stack_.pop_back();
    return t;
}

bool BlockChecker::pop_if(ValueType type) {
    if (stack_.empty() || stack_.back() != type) return false;
    stack_.pop_back();
    return true;
}

std::optional<ValueType> BlockChecker::state_type(std::string_view name) const {
    auto it = ctx_.state_types->find(name);
    if (it == ctx_.state_types->end()) return std::nullopt;
    return it->second;
}

bool BlockChecker::resource_field(const Json& operand) const {
    const std::string* s = operand.as_str();
    return s && state_type(*s) == ValueType::Resource;
}

std::optional<ValueType> BlockChecker::local_type(std::string_view name) const {
    auto it = locals_.find(name);
    if (it == locals_.end()) return std::nullopt;
    return it->second;
}

bool BlockChecker::fresh_name(std::string_view name) const {
    return !locals_.contains(name) && !ctx_.params->contains(name) && !ctx_.state_types->contains(name);
}

bool BlockChecker::borrowed(std::string_view slot) const {
    return std::any_of(ctx_.borrows.begin(), ctx_.borrows.end(), [&](const Borrow& b) { return b.slot == slot; });
}

bool BlockChecker::has_borrow(std::string_view slot, BorrowMode mode) const {
    return std::any_of(ctx_.borrows.begin(), ctx_.borrows.end(),
                       [&](const Borrow& b) { return b.slot == slot && b.mode == mode; });
}

bool BlockChecker::live_resource_slot(std::string_view slot) const {
    return live_.contains(slot) && local_type(slot) == ValueType::Resource;
}

}  // namespace detail

Result<LiveSet> check_code(const CheckContext& ctx) {
    static const TypeMap empty;
    if (!ctx.state_types || !ctx.params) {
        // Callers always pass both; an absent one is read as empty rather than dereferenced.
        CheckContext filled = ctx;
        if (!filled.state_types) filled.state_types = &empty;
        if (!filled.params) filled.params = &empty;
        return detail::BlockChecker(filled).run();
    }
    return detail::BlockChecker(ctx).run();
}

}  // namespace kelvarin_core::tavro
