// Code walkers and effect summaries over compiled contract code.
#include "kelvarin_core/tavro_effects.hpp"

#include <set>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/tavro_address.hpp"

namespace kelvarin_core::tavro {

namespace {

using json::Json;

constexpr std::string_view OP_IF = "IF";
constexpr std::string_view OP_IF_RESULT = "IF_RESULT";
constexpr std::string_view OP_SC_AND = "SC_AND";
constexpr std::string_view OP_SC_OR = "SC_OR";
constexpr std::string_view OP_BORROW_LOCAL = "BORROW_LOCAL";
constexpr std::string_view OP_LOAD_STATE = "LOAD_STATE";
constexpr std::string_view OP_LOAD_RESOURCE_BALANCE = "LOAD_RESOURCE_BALANCE";
constexpr std::string_view OP_STORE_STATE = "STORE_STATE";
constexpr std::string_view OP_TAKE_RESOURCE = "TAKE_RESOURCE";
constexpr std::string_view OP_PUT_RESOURCE = "PUT_RESOURCE";
constexpr std::string_view OP_DRAIN_LOCAL = "DRAIN_LOCAL";
constexpr std::string_view OP_MOVE_RESOURCE = "MOVE_RESOURCE";
constexpr std::string_view OP_SEND_RESOURCE = "SEND_RESOURCE";
constexpr std::string_view OP_INVOKE = "INVOKE";
constexpr std::string_view OP_EMIT = "EMIT";
constexpr std::string_view OP_RETURN = "RETURN";

constexpr std::string_view M_READS = "reads";
constexpr std::string_view M_WRITES = "writes";
constexpr std::string_view M_EVENTS = "events";

// The opcode of an instruction that is a non-empty array starting with a text.
const std::string* opcode(const Json& insn) {
    const json::List* l = insn.as_list();
    if (!l || l->empty()) return nullptr;
    return (*l)[0].as_str();
}

// Pushes the nested blocks an instruction opens (at least three elements for the IF forms, two
// for the single-block forms); later pushes are taken first.
void push_nested(const Json& insn, const std::string& op, std::vector<const Json*>& work) {
    const json::List& l = *insn.as_list();
    if ((op == OP_IF || op == OP_IF_RESULT) && l.size() >= 3) {
        work.push_back(&l[1]);
        work.push_back(&l[2]);
    } else if ((op == OP_SC_AND || op == OP_SC_OR || op == OP_BORROW_LOCAL) && l.size() >= 2) {
        work.push_back(&l[1]);
    }
}

// Operand i as text; missing or not text gives "" so that a malformed instruction still shows.
std::string operand(const Json& insn, size_t i) {
    const json::List& l = *insn.as_list();
    if (i >= l.size() || !l[i].is_str()) return {};
    return *l[i].as_str();
}

Json text_list(const std::vector<std::string>& v) {
    json::List l;
    l.reserve(v.size());
    for (const auto& s : v) l.emplace_back(s);
    return Json(std::move(l));
}

}  // namespace

Json Effects::to_json() const {
    Json out = Json::object();
    out.set(std::string(M_READS), text_list(reads));
    out.set(std::string(M_WRITES), text_list(writes));
    out.set(std::string(M_EVENTS), text_list(events));
    return out;
}

std::vector<const Json*> flatten_code(const Json& code) {
    std::vector<const Json*> out;
    std::vector<const Json*> work{&code};
    while (!work.empty()) {
        const Json* block = work.back();
        work.pop_back();
        const json::List* l = block->as_list();
        if (!l) continue;
        for (const Json& insn : *l) {
            out.push_back(&insn);
            if (const std::string* op = opcode(insn)) push_nested(insn, *op, work);
        }
    }
    return out;
}

bool contains_opcode(const Json& code, std::string_view op) {
    for (const Json* insn : flatten_code(code)) {
        const std::string* name = opcode(*insn);
        if (name && *name == op) return true;
    }
    return false;
}

bool contains_resource_send(const Json& code) { return contains_opcode(code, OP_SEND_RESOURCE); }

Effects analyze_effects(const Json& code) {
    std::set<std::string> reads, writes, events;
    std::vector<const Json*> work{&code};
    while (!work.empty()) {
        const Json* block = work.back();
        work.pop_back();
        const json::List* l = block->as_list();
        if (!l) continue;
        for (const Json& insn : *l) {
            const std::string* op = opcode(insn);
            if (!op) continue;
            if (*op == OP_LOAD_STATE || *op == OP_LOAD_RESOURCE_BALANCE) {
                reads.insert(operand(insn, 1));
            } else if (*op == OP_STORE_STATE) {
                writes.insert(operand(insn, 1));
            } else if (*op == OP_TAKE_RESOURCE) {
                reads.insert(operand(insn, 1));
                writes.insert(operand(insn, 1));
            } else if (*op == OP_PUT_RESOURCE || *op == OP_DRAIN_LOCAL) {
                reads.insert(operand(insn, 2));
                writes.insert(operand(insn, 2));
            } else if (*op == OP_MOVE_RESOURCE) {
                for (size_t i : {1, 2}) {
                    reads.insert(operand(insn, i));
                    writes.insert(operand(insn, i));
                }
            } else if (*op == OP_SEND_RESOURCE) {
                reads.insert(operand(insn, 1));
                writes.insert(operand(insn, 1));
                writes.insert(std::string(EXTERNAL_PREFIX) + operand(insn, 2));
            } else if (*op == OP_INVOKE) {
                writes.insert(std::string(EXTERNAL_PREFIX) + operand(insn, 1));
            } else if (*op == OP_EMIT) {
                events.insert(operand(insn, 1));
            } else {
                push_nested(insn, *op, work);
            }
        }
    }
    return Effects{{reads.begin(), reads.end()}, {writes.begin(), writes.end()}, {events.begin(), events.end()}};
}

Result<size_t> count_instructions(const Json& code) {
    struct Pending {
        const Json* block;
        int depth;
    };
    size_t total = 0;
    std::vector<Pending> work{{&code, 0}};
    while (!work.empty()) {
        const Pending p = work.back();
        work.pop_back();
        const json::List* l = p.block->as_list();
        if (p.depth > MAX_BLOCK_DEPTH || !l) return err(E_NESTED_BLOCK);
        for (const Json& insn : *l) {
            const std::string* op = opcode(insn);
            if (!op) return err(E_MALFORMED_BYTECODE);
            if (++total > MAX_CODE_INSTRUCTIONS) return err(E_INSTRUCTION_BUDGET);
            const json::List& parts = *insn.as_list();
            const size_t n = parts.size();
            if ((*op == OP_IF && n == 3) || (*op == OP_IF_RESULT && n == 4)) {
                work.push_back({&parts[1], p.depth + 1});
                work.push_back({&parts[2], p.depth + 1});
            } else if (((*op == OP_SC_AND || *op == OP_SC_OR) && n == 2) || (*op == OP_BORROW_LOCAL && n == 4)) {
                work.push_back({&parts[1], p.depth + 1});
            }
        }
    }
    return total;
}

bool always_returns(const Json& code) {
    const json::List* l = code.as_list();
    if (!l || l->empty()) return false;
    for (const Json& insn : *l) {
        const std::string* op = opcode(insn);
        if (!op) continue;
        const json::List& parts = *insn.as_list();
        if (*op == OP_RETURN) return true;
        if (*op == OP_IF && parts.size() == 3 && always_returns(parts[1]) && always_returns(parts[2])) return true;
        if (*op == OP_BORROW_LOCAL && parts.size() == 4 && always_returns(parts[1])) return true;
    }
    return false;
}

}  // namespace kelvarin_core::tavro
