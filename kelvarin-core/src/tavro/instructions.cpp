// Bytecode checker: literal pushes, loads, operators and the statements that touch no resource.
#include <set>

#include "block_checker.hpp"
#include "kelvarin_core/tavro/verify_program.hpp"

namespace kelvarin_core::tavro::detail {

namespace {

constexpr std::string_view E_BAD_PUSH = "bad PUSH instruction";
constexpr std::string_view E_LOAD_NAME = "invalid load name";
constexpr std::string_view E_RAW_RESOURCE = "raw resource loads are forbidden";
constexpr std::string_view E_NUMERIC = "bad numeric op";
constexpr std::string_view E_EQUALITY = "bad equality op";
constexpr std::string_view E_BOOLEAN = "bad boolean op";
constexpr std::string_view E_NOT = "bad NOT";
constexpr std::string_view E_SHORT_CIRCUIT = "short-circuit operator requires boolean left operand";
constexpr std::string_view E_REQUIRE = "bad REQUIRE";
constexpr std::string_view E_RETURN = "invalid return type";
constexpr std::string_view E_RESOURCE_TO_LOCAL = "resource values cannot be copied to locals";
constexpr std::string_view E_LOCAL_DECLARATION = "invalid local declaration";
constexpr std::string_view E_VIEW_WRITE = "view cannot write state";
constexpr std::string_view E_STATE_TYPE = "state assignment type mismatch";
constexpr std::string_view E_LOCAL_UPDATE = "invalid scalar local update";
constexpr std::string_view E_VIEW_EMIT = "view cannot emit events";
constexpr std::string_view E_EMISSION = "invalid event emission";
constexpr std::string_view E_EVENT_COUNT = "event argument count mismatch";
constexpr std::string_view E_EVENT_TYPE = "event argument type mismatch";
constexpr std::string_view E_INVOKE_LIVE = "cross-contract invoke forbidden with live linear resource";
constexpr std::string_view E_INVOCATION = "invalid contract invocation";
constexpr std::string_view E_INVOKE_DUPLICATE = "duplicate/malformed invoke arguments";
constexpr std::string_view E_INVOKE_ARGUMENT = "malformed invoke argument";
constexpr std::string_view E_INVOKE_TYPE = "invoke argument type mismatch";

constexpr std::string_view CTX_CALLER = "caller";
constexpr std::string_view CTX_BLOCK_HEIGHT = "block_height";
constexpr size_t MAX_INVOKE_ARGS = 8;

// The literal push opcodes and the type each pushes.
struct Literal {
    std::string_view opcode;
    std::string_view type_name;
    ValueType type;
};
constexpr Literal LITERALS[] = {{"PUSH_UINT", TYPE_U64, ValueType::U64},
                                {"PUSH_BOOL", TYPE_BOOL, ValueType::Bool},
                                {"PUSH_ADDRESS", TYPE_ADDRESS, ValueType::Address}};

}  // namespace

Result<void> BlockChecker::push_literal(const List& insn) {
    const std::string& op = *insn[0].as_str();
    for (const Literal& lit : LITERALS) {
        if (op != lit.opcode) continue;
        if (!typed(insn[1], lit.type_name)) return err(E_BAD_PUSH);
        push(lit.type);
        return {};
    }
    return err(E_BAD_PUSH);
}

Result<void> BlockChecker::load_arg(const List& insn) {
    const std::string* name = text_operand(insn, 1);
    if (!name) return err(E_LOAD_NAME);
    auto it = ctx_.params->find(*name);
    if (it == ctx_.params->end()) return err(E_LOAD_NAME);
    push(it->second);
    return {};
}

Result<void> BlockChecker::load_state(const List& insn) {
    const std::string* name = text_operand(insn, 1);
    auto type = name ? state_type(*name) : std::nullopt;
    if (!type) return err(E_LOAD_NAME);
    if (*type == ValueType::Resource) return err(E_RAW_RESOURCE);
    push(*type);
    return {};
}

Result<void> BlockChecker::load_local(const List& insn) {
    const std::string* name = text_operand(insn, 1);
    auto type = name ? local_type(*name) : std::nullopt;
    if (!type) return err(E_LOAD_NAME);
    if (*type == ValueType::Resource) return err(E_RAW_RESOURCE);
    push(*type);
    return {};
}

Result<void> BlockChecker::load_ctx(const List& insn) {
    const std::string* key = text_operand(insn, 1);
    if (key && *key == CTX_CALLER) {
        push(ValueType::Address);
    } else if (key && *key == CTX_BLOCK_HEIGHT) {
        push(ValueType::U64);
    } else {
        return err(E_LOAD_NAME);
    }
    return {};
}

// Arithmetic and ordering: two "u64" operands.
Result<void> BlockChecker::numeric_op(const List&) {
    if (stack_.size() < 2) return err(E_UNDERFLOW);
    if (!pop_if(ValueType::U64) || !pop_if(ValueType::U64)) return err(E_NUMERIC);
    push(ValueType::U64);
    return {};
}

Result<void> BlockChecker::ordering_op(const List&) {
    if (stack_.size() < 2) return err(E_UNDERFLOW);
    if (!pop_if(ValueType::U64) || !pop_if(ValueType::U64)) return err(E_NUMERIC);
    push(ValueType::Bool);
    return {};
}

Result<void> BlockChecker::equality_op(const List&) {
    if (stack_.size() < 2) return err(E_UNDERFLOW);
    const ValueType right = *pop();
    const ValueType left = *pop();
    if (left != right) return err(E_EQUALITY);
    push(ValueType::Bool);
    return {};
}

Result<void> BlockChecker::boolean_op(const List&) {
    if (stack_.size() < 2) return err(E_UNDERFLOW);
    if (!pop_if(ValueType::Bool) || !pop_if(ValueType::Bool)) return err(E_BOOLEAN);
    push(ValueType::Bool);
    return {};
}

Result<void> BlockChecker::not_op(const List&) {
    if (!pop_if(ValueType::Bool)) return err(E_NOT);
    push(ValueType::Bool);
    return {};
}

Result<void> BlockChecker::short_circuit(const List& insn) {
    if (!pop_if(ValueType::Bool)) return err(E_SHORT_CIRCUIT);
    CheckContext inner = nested(insn[1]);
    inner.expression = true;
    // The operand block can consume nothing (it holds no statement); its live set is not used.
    if (auto r = check_code(inner); !r) return std::unexpected(r.error());
    push(ValueType::Bool);
    return {};
}

Result<void> BlockChecker::require_op(const List&) {
    if (!pop_if(ValueType::Bool)) return err(E_REQUIRE);
    return {};
}

Result<void> BlockChecker::return_op(const List&) {
    if (!ctx_.return_type || !live_.empty() || !pop_if(*ctx_.return_type)) return err(E_RETURN);
    return {};
}

Result<void> BlockChecker::store_local(const List& insn) {
    auto type = pop();
    if (!type) return err(E_UNDERFLOW);
    if (*type == ValueType::Resource) return err(E_RESOURCE_TO_LOCAL);
    const std::string* name = text_operand(insn, 1);
    if (!name || !identifier(*name) || !fresh_name(*name)) return err(E_LOCAL_DECLARATION);
    locals_.emplace(*name, *type);
    return {};
}

Result<void> BlockChecker::store_state(const List& insn) {
    auto type = pop();
    if (!type) return err(E_UNDERFLOW);
    const std::string* field = text_operand(insn, 1);
    if (!field && !compiler()) return err(E_LOCAL_DECLARATION);
    if (ctx_.view) return err(E_VIEW_WRITE);
    auto declared = field ? state_type(*field) : std::nullopt;
    if (!declared || *declared != *type || *declared == ValueType::Resource) return err(E_STATE_TYPE);
    return {};
}

Result<void> BlockChecker::update_local(const List& insn) {
    const std::string* name = text_operand(insn, 1);
    if (!name) return err(E_LOCAL_UPDATE);
    auto type = pop();
    if (!type) return err(compiler() ? E_LOCAL_UPDATE : E_UNDERFLOW);
    if (*type == ValueType::Resource || local_type(*name) != type) return err(E_LOCAL_UPDATE);
    return {};
}

Result<void> BlockChecker::emit(const List& insn) {
    if (ctx_.view) return err(E_VIEW_EMIT);
    const std::string* name = text_operand(insn, 1);
    const json::i128* count = insn[2].as_int();
    if (!ctx_.events || !name || !count) return err(E_EMISSION);
    auto event = ctx_.events->find(*name);
    if (event == ctx_.events->end()) return err(E_EMISSION);
    const std::vector<EventField>& fields = event->second;
    if (*count != static_cast<json::i128>(fields.size()) || stack_.size() < fields.size()) return err(E_EVENT_COUNT);
    const size_t base = stack_.size() - fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (stack_[base + i] != fields[i].type) return err(E_EVENT_TYPE);
    }
    stack_.resize(base);
    return {};
}

Result<void> BlockChecker::invoke(const List& insn) {
    if (!live_.empty()) return err(E_INVOKE_LIVE);
    const List* args = insn[3].as_list();
    const std::string* target = text_operand(insn, 1);
    if (!args || ctx_.view || !target || !is_address(*target) || !identifier(insn[2]) || args->size() > MAX_INVOKE_ARGS)
        return err(E_INVOCATION);
    for (const Json& a : *args) {
        const List* d = a.as_list();
        if (!d || d->size() != 2 || !(*d)[0].is_str()) return err(compiler() ? E_INVOKE_DUPLICATE : E_INVOCATION);
    }
    std::set<std::string_view> names;
    for (const Json& a : *args) {
        if (!names.insert(*(*a.as_list())[0].as_str()).second) return err(E_INVOKE_DUPLICATE);
    }
    std::vector<ValueType> types;
    for (const Json& a : *args) {
        const List& d = *a.as_list();
        auto type = scalar_type(d[1]);
        if (!identifier(d[0]) || !type) return err(E_INVOKE_ARGUMENT);
        types.push_back(*type);
    }
    if (stack_.size() < types.size()) return err(E_INVOKE_TYPE);
    const size_t base = stack_.size() - types.size();
    for (size_t i = 0; i < types.size(); ++i) {
        if (stack_[base + i] != types[i]) return err(E_INVOKE_TYPE);
    }
    // A call's return value is not available to the caller's code.
    stack_.resize(base);
    return {};
}

}  // namespace kelvarin_core::tavro::detail
