// Helper calls: every call compiles a fresh copy of the helper's body in the caller's context.
#include <algorithm>

#include "compiler.hpp"

namespace tavro_compiler::compiler {

using namespace codeutil;

CResult<InlineResult> Compiler::helper_call(Scope& s, bool binds, std::optional<std::string> expected) {
    const size_t name_pos = pos;
    auto n = name();
    if (!n) return std::unexpected(n.error());
    auto it = std::ranges::find_if(helpers, [&](const auto& h) { return h.first == *n; });
    if (it == helpers.end()) return fail_at("unknown or not-yet-declared helper: " + *n, name_pos);
    const HelperDef def = it->second;  // a copy: nested declarations may grow `helpers`
    if (helper_position && def.body_pos >= *helper_position)
        return fail_at("helper can only call an earlier declaration", name_pos);
    const auto& ret = def.return_type;
    if ((!ret && (binds || expected)) || (ret && !binds) || (expected && ret && *expected != *ret) ||
        (ret && (*ret == T_RESOURCE || is_reference_type(*ret)) && !expected))
        return fail_at("helper return type does not match call binding", name_pos);

    TRY_VOID(need("("));
    Value setup = Value::list();
    Env sub;
    NameSet passed, body_live;
    bool first = true;
    for (const auto& [pname, ptype] : def.params) {
        if (!first) TRY_VOID(need(","));
        first = false;
        const size_t arg_pos = pos;
        if (ptype == T_RESOURCE) {
            auto a = name();
            if (!a || !s.live.contains(*a) || passed.contains(*a))
                return fail_at("helper requires one live resource per argument", arg_pos);
            passed.insert(*a);
            const EnvEntry* e = env_get(s.env, *a);
            sub.emplace_back(pname, EnvEntry::owned(e ? e->slot_for(*a) : *a));
            body_live.insert(pname);
        } else if (is_reference_type(ptype)) {
            auto a = name();
            const EnvEntry* e = a ? env_get(s.env, *a) : nullptr;
            if (!e || e->type != ptype) {
                if (ptype == "ref resource") return fail_at("helper requires a borrowed resource alias", arg_pos);
                return fail_at("helper requires " + ptype + " alias", arg_pos);
            }
            sub.emplace_back(pname, *e);
        } else {
            auto e = expr(s.env, 1);
            if (!e) return std::unexpected(e.error());
            if (e->type != ptype) return fail_at("helper argument type mismatch", arg_pos);
            const std::string slot = generated_slot(s.slots);
            append_all(setup, e->code);
            setup.as_list_mut()->push_back(inst_s("STORE_LOCAL", slot));
            sub.emplace_back(pname, EnvEntry::local(ptype, slot));
        }
    }
    TRY_VOID(need(")"));
    TRY_VOID(need(";"));
    if (++helper_expansions > MAX_HELPER_EXPANSIONS) return fail("helper expansion budget exceeded");

    const size_t resume = pos;
    pos = def.body_pos;
    auto body = helper_body(sub, std::move(body_live), s.depth + 1, s.slots, ret);
    pos = resume;
    if (!body) return std::unexpected(body.error());
    for (const auto& a : passed) s.live.erase(a);
    for (const auto& inst : *body->first.as_list()) setup.as_list_mut()->push_back(inst);
    return InlineResult{std::move(setup), body->second, ret};
}

CResult<std::pair<Value, std::optional<std::string>>> Compiler::helper_body(const Env& env, NameSet live, int depth,
                                                                            NameSet& slots,
                                                                            std::optional<std::string> ret) {
    const bool saved_in = in_helper;
    const auto saved_pos = helper_position;
    const auto saved_ret = helper_return_type;
    const auto saved_result = helper_result;
    in_helper = true;
    helper_position = pos;
    helper_return_type = ret;
    helper_result.reset();

    auto run = [&]() -> CResult<std::pair<Value, std::optional<std::string>>> {
        Scope s;
        s.env = env;
        for (const auto& [n, _] : env) s.taken.insert(n);
        for (const auto& [f, _] : fields) s.taken.insert(f);
        s.depth = depth;
        s.live = std::move(live);
        s.slots = slots;
        s.helper_tail = true;
        auto code = block(s);
        slots = std::move(s.slots);
        if (!code) return std::unexpected(code.error());
        if (auto n = count_instructions(*code); !n) return std::unexpected(n.error());
        if (!s.live.empty()) return fail("helper must consume every resource parameter");
        if (ret && !helper_result) return fail("typed helper requires a tail return");
        return std::pair{std::move(*code), ret ? helper_result : std::nullopt};
    };
    auto result = run();
    in_helper = saved_in;
    helper_position = saved_pos;
    helper_return_type = saved_ret;
    helper_result = saved_result;
    return result;
}

}  // namespace tavro_compiler::compiler
