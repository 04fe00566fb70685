// Statements for locals, state writes, conditionals, bounded loops, returns, requirements and
// helper calls, and the statement dispatch.
#include <algorithm>

#include "compiler.hpp"

namespace tavro_compiler::compiler {

using namespace codeutil;

CResult<bool> Compiler::statement(Scope& s, Value& code, size_t first) {
    if (at_end()) return fail("unsupported statement None");
    const std::string kw = tokens[pos].text;
    auto done = [](CResult<void> r) -> CResult<bool> {
        if (!r) return std::unexpected(r.error());
        return false;
    };
    if (kw == "let") return ++pos, let_statement(s, code);
    if (kw == "set") return ++pos, done(set_statement(s, code));
    if (kw == "if") return ++pos, if_statement(s, code);
    if (kw == "while") return ++pos, done(loop_statement(s, code, true));
    if (kw == "repeat") return ++pos, done(loop_statement(s, code, false));
    if (kw == "return") return ++pos, return_statement(s, code);
    if (kw == "require") return ++pos, done(require_statement(s, code));
    if (kw == "call") return ++pos, done(call_statement(s, code));
    if (kw == "put") return ++pos, done(put_statement(s, code));
    if (kw == "move") return ++pos, done(move_statement(s, code));
    if (kw == "send") return ++pos, done(send_statement(s, code, first));
    if (kw == "drain") return ++pos, done(drain_statement());
    if (kw == "borrow") return ++pos, done(borrow_statement(s, code, false));
    if (kw == "borrow_mut") return ++pos, done(borrow_statement(s, code, true));
    if (kw == "emit") return ++pos, done(emit_statement(s, code));
    if (kw == "invoke") return ++pos, done(invoke_statement(s, code));
    return fail("unsupported statement " + kw);
}

CResult<bool> Compiler::let_statement(Scope& s, Value& code) {
    const size_t name_pos = pos;
    // The context names are reserved words; a local that tries to take one gets the local's message.
    if (cur_is("caller") || cur_is("block_height")) return fail_at("duplicate or reserved local", name_pos);
    auto n = name();
    if (!n) return std::unexpected(n.error());
    if (s.taken.contains(*n) || *n == "block_height" || *n == "caller" || field(*n))
        return fail_at("duplicate or reserved local", name_pos);
    std::optional<std::string> declared;
    if (eat(":")) {
        auto t = typ(true, true, true);
        if (!t) return std::unexpected(t.error());
        declared = *t;
    }
    TRY_VOID(need("="));
    if (cur_is("call") && peek(2) == "(") {
        ++pos;
        auto r = helper_call(s, true, declared);
        if (!r) return std::unexpected(r.error());
        append_all(code, r->code);
        s.taken.insert(*n);
        const std::string slot = r->slot.value_or(*n);
        if (r->type == T_RESOURCE) {
            env_set(s.env, *n, EnvEntry::owned(slot));
            s.live.insert(*n);
        } else {
            env_set(s.env, *n, EnvEntry::local(r->type.value_or(""), slot));
        }
        return false;
    }
    if (declared && is_mutable_scalar_reference(*declared)) return fail_at("mutable reference binding requires a helper call");
    if (declared && is_reference_type(*declared)) {
        TRY_VOID(need("ref"));
        const size_t ref_pos = pos;
        auto referent = name();
        if (!referent) return std::unexpected(referent.error());
        TRY_VOID(need(";"));
        const std::string base = declared->substr(4);
        const EnvEntry* e = env_get(s.env, *referent);
        if (!e || (e->type != *declared && e->type != base))
            return fail_at("reference binding requires an in-scope " + base, ref_pos);
        if (*declared == "ref resource" && e->type != "ref resource")
            return fail_at("owned resources require a scoped borrow", ref_pos);
        EnvEntry entry = e->type == *declared ? *e : EnvEntry::local(*declared, e->slot_for(*referent));
        env_set(s.env, *n, std::move(entry));
        s.taken.insert(*n);
        return false;
    }
    if (declared == T_RESOURCE) return resource_binding(s, code, *n);
    const size_t expr_pos = pos;
    auto e = expr(s.env, 1);
    if (!e) return std::unexpected(e.error());
    if (declared && *declared != e->type) return fail_at("let initializer type mismatch", expr_pos);
    TRY_VOID(need(";"));
    append_all(code, e->code);
    const std::string slot = local_slot(*n, s.slots);
    code.as_list_mut()->push_back(inst_s("STORE_LOCAL", slot));
    env_set(s.env, *n, EnvEntry::local(e->type, slot));
    s.taken.insert(*n);
    return false;
}

CResult<void> Compiler::set_statement(Scope& s, Value& code) {
    auto f = name();
    if (!f) return std::unexpected(f.error());
    const FieldDef* def = field(*f);
    if (!def) return fail("set only writes declared state or a mutable state alias");
    if (def->type == T_RESOURCE) return fail("resource cannot be copied or directly assigned; use move");
    TRY_VOID(guard_write({*f}));
    if (in_view) return fail("view function cannot write state");
    TRY_VOID(need("="));
    const size_t expr_pos = pos;
    auto e = expr(s.env, 1);
    if (!e) return std::unexpected(e.error());
    if (e->type != def->type) return fail_at("state assignment type mismatch", expr_pos);
    TRY_VOID(need(";"));
    append_all(code, e->code);
    code.as_list_mut()->push_back(inst_s("STORE_STATE", *f));
    return {};
}

CResult<bool> Compiler::if_statement(Scope& s, Value& code) {
    TRY_VOID(need("("));
    auto cond = expr(s.env, 1);
    if (!cond) return std::unexpected(cond.error());
    TRY_VOID(need(")"));
    if (cond->type != T_BOOL) return fail("if expects bool");

    Scope then_s = s;
    then_s.depth = s.depth + 1;
    auto then_code = block(then_s);
    if (!then_code) return std::unexpected(then_code.error());
    auto then_result = std::exchange(helper_result, std::nullopt);

    Scope else_s = s;
    else_s.depth = s.depth + 1;
    Value else_code = Value::list();
    if (eat("else")) {
        auto e = block(else_s);
        if (!e) return std::unexpected(e.error());
        else_code = std::move(*e);
    }
    auto else_result = std::exchange(helper_result, std::nullopt);

    if (!then_result && !else_result) {
        const bool t = always_returns(*then_code), e = always_returns(else_code);
        if (t) {
            s.live = e ? NameSet{} : else_s.live;
        } else {
            if (!e && then_s.live != else_s.live) return fail("linear resource must be consumed on all continuing branches");
            s.live = then_s.live;
        }
        append_all(code, cond->code);
        code.as_list_mut()->push_back(inst_if(std::move(*then_code), std::move(else_code)));
        return false;
    }
    if (!then_result || !else_result) return fail("helper branch return must be at the end and occur in both arms");
    s.live.clear();
    append_all(code, cond->code);
    const std::string ret = helper_return_type.value_or("");
    if (!is_reference_type(ret)) {
        std::string slot = generated_slot(s.slots);
        helper_result = slot;
        kelvarin_core::json::List desc{Value(slot), Value(ret), Value(*then_result), Value(*else_result)};
        code.as_list_mut()->push_back(Value(kelvarin_core::json::List{
            Value("IF_RESULT"), std::move(*then_code), std::move(else_code), Value(std::move(desc))}));
    } else {
        if (*then_result != *else_result) return fail("reference branches must return the same referent");
        helper_result = *then_result;
        code.as_list_mut()->push_back(inst_if(std::move(*then_code), std::move(else_code)));
    }
    if (auto n = count_instructions(code); !n) return std::unexpected(n.error());
    return true;
}

CResult<void> Compiler::loop_statement(Scope& s, Value& code, bool is_while) {
    const std::string keyword = is_while ? "while" : "repeat";
    std::optional<TypedCode> cond;
    if (is_while) {
        TRY_VOID(need("("));
        const size_t cond_pos = pos;
        auto c = expr(s.env, 1);
        if (!c) return std::unexpected(c.error());
        TRY_VOID(need(")"));
        if (c->type != T_BOOL) return fail_at("while condition must be bool", cond_pos);
        TRY_VOID(need("limit"));
        cond = std::move(*c);
    }
    if (at_end()) return std::unexpected(end_of_source());
    const size_t n_pos = pos;
    const std::string n_text = tokens[pos++].text;
    const std::string range_msg = (is_while ? std::string("while limit") : std::string("repeat count")) +
                                  " must be an integer literal between 1 and " + std::to_string(MAX_LOOP_COUNT);
    if (n_text.empty() || !std::ranges::all_of(n_text, [](char ch) { return ch >= '0' && ch <= '9'; }))
        return fail_at(range_msg, n_pos);
    auto count = uint_literal(n_text, n_pos);
    if (!count) return std::unexpected(count.error());
    if (*count < 1 || *count > MAX_LOOP_COUNT) return fail_at(range_msg, n_pos);

    Scope body_s = s;
    body_s.depth = s.depth + 1;
    body_s.helper_tail = false;
    auto body = block(body_s);
    if (!body) return std::unexpected(body.error());
    if (always_returns(*body)) return fail_at(keyword + " body must have a continuing path", n_pos);
    if (body_s.live != s.live)
        return fail_at(keyword + " must preserve outer resource ownership on continuing paths", n_pos);

    auto b = count_instructions(*body);
    if (!b) return std::unexpected(b.error());
    size_t c = 0;
    if (cond) {
        auto cc = count_instructions(cond->code);
        if (!cc) return std::unexpected(cc.error());
        c = *cc;
    }
    const size_t cost = is_while ? (c + *b + 5) * *count - 2 : (*b + 2) * *count;
    auto so_far = count_instructions(code);
    if (!so_far) return std::unexpected(so_far.error());
    if (*so_far + cost > INSTRUCTION_BUDGET) return fail_at("expanded " + keyword + " exceeds instruction budget", n_pos);

    auto* out = code.as_list_mut();
    std::string guard;
    for (uint64_t i = 0; i < *count; ++i) {
        if (!is_while) {
            out->push_back(inst_b("PUSH_BOOL", true));
        } else {
            if (i == 0) {
                append_all(code, cond->code);
            } else {
                out->push_back(inst_s("LOAD_LOCAL", guard));
                out->push_back(inst_code("SC_AND", cond->code));
            }
            guard = generated_slot(s.slots);
            out->push_back(inst_s("STORE_LOCAL", guard));
            out->push_back(inst_s("LOAD_LOCAL", guard));
        }
        out->push_back(inst_if(*body, Value::list()));
    }
    return {};
}

CResult<bool> Compiler::return_statement(Scope& s, Value& code) {
    const size_t operand = pos;
    if (!in_helper) {
        needs_v2 = true;
        if (!return_type) return fail("return requires a declared return type");
        auto e = expr(s.env, 1);
        if (!e) return std::unexpected(e.error());
        if (e->type != *return_type) return fail_at("return type mismatch", operand);
        TRY_VOID(need(";"));
        if (!s.live.empty()) return fail("linear resource must be consumed before return");
        append_all(code, e->code);
        code.as_list_mut()->push_back(inst0("RETURN"));
        return false;
    }
    if (!helper_return_type) return fail("return requires a declared return type");
    const std::string ret = *helper_return_type;
    if (!s.helper_tail) return fail(ret + " helper return must be at the end of its outermost block");
    if (ret == T_RESOURCE) {
        auto n = name();
        if (!n) return std::unexpected(n.error());
        TRY_VOID(need(";"));
        if (!s.live.contains(*n)) return fail_at("helper must return a live resource", operand);
        if (s.live.size() > 1) return fail_at("other resources must be consumed before helper return", operand);
        s.live.erase(*n);
        const EnvEntry* e = env_get(s.env, *n);
        helper_result = e ? e->slot_for(*n) : *n;
        return true;
    }
    if (is_reference_type(ret)) {
        auto n = name();
        if (!n) return std::unexpected(n.error());
        TRY_VOID(need(";"));
        const EnvEntry* e = env_get(s.env, *n);
        if (!e || e->type != ret) return fail_at("reference return type mismatch", operand);
        if (!s.live.empty()) return fail_at("resources must be consumed before helper return", operand);
        helper_result = e->slot_for(*n);
        return true;
    }
    auto e = expr(s.env, 1);
    if (!e) return std::unexpected(e.error());
    TRY_VOID(need(";"));
    if (e->type != ret) return fail_at("helper return type mismatch", operand);
    if (!s.live.empty()) return fail_at("resources must be consumed before helper return", operand);
    const std::string slot = generated_slot(s.slots);
    append_all(code, e->code);
    code.as_list_mut()->push_back(inst_s("STORE_LOCAL", slot));
    helper_result = slot;
    return true;
}

CResult<void> Compiler::require_statement(Scope& s, Value& code) {
    TRY_VOID(need("("));
    auto e = expr(s.env, 1);
    if (!e) return std::unexpected(e.error());
    TRY_VOID(need(")"));
    TRY_VOID(need(";"));
    if (e->type != T_BOOL) return fail("require expects bool");
    append_all(code, e->code);
    code.as_list_mut()->push_back(inst0("REQUIRE"));
    return {};
}

CResult<void> Compiler::call_statement(Scope& s, Value& code) {
    auto r = helper_call(s, false, std::nullopt);
    if (!r) return std::unexpected(r.error());
    append_all(code, r->code);
    return {};
}

}  // namespace tavro_compiler::compiler
