// Statements for linear resources, scoped borrows, events and cross-contract calls.
#include <algorithm>

#include "compiler.hpp"

namespace tavro_compiler::compiler {

using namespace codeutil;

namespace {

bool quoted_address(std::string_view t) {
    return t.size() >= 2 && t.front() == '"' && t.back() == '"' && is_address(strip_quotes(t));
}
}  // namespace

CResult<bool> Compiler::resource_binding(Scope& s, Value& code, const std::string& local) {
    if (in_view) return fail("view function cannot take resources");
    needs_v2 = needs_v3 = true;
    if (!cur_is("move")) {
        TRY_VOID(need("take"));
        auto f = name();
        if (!f) return std::unexpected(f.error());
        if (!is_resource_field(*f)) return fail("take needs resource state");
        TRY_VOID(need("("));
        auto q = expr(s.env, 1);
        if (!q) return std::unexpected(q.error());
        TRY_VOID(need(")"));
        TRY_VOID(need(";"));
        if (q->type != T_U64) return fail("take quantity must be u64");
        TRY_VOID(guard_write({*f}));
        append_all(code, q->code);
        const std::string slot = local_slot(local, s.slots);
        code.as_list_mut()->push_back(inst_ss("TAKE_RESOURCE", *f, slot));
        env_set(s.env, local, EnvEntry::owned(slot));
        s.taken.insert(local);
        s.live.insert(local);
        return false;
    }
    ++pos;  // "move"
    const size_t src_pos = pos;
    auto src = name();
    if (!src) return std::unexpected(src.error());
    TRY_VOID(need(";"));
    if (!s.live.contains(*src)) return fail_at("move requires one live resource (unknown or already moved)", src_pos);
    const EnvEntry* e = env_get(s.env, *src);
    if (!e) return fail("internal: live resource without an entry");
    env_set(s.env, local, *e);
    s.taken.insert(local);
    s.live.erase(*src);
    s.live.insert(local);
    return true;
}

CResult<void> Compiler::put_statement(Scope& s, Value& code) {
    needs_v2 = needs_v3 = true;
    if (in_view) return fail("view cannot move assets");
    const size_t local_pos = pos;
    auto local = name();
    if (!local) return std::unexpected(local.error());
    TRY_VOID(need("->"));
    const size_t field_pos = pos;
    auto f = name();
    if (!f) return std::unexpected(f.error());
    TRY_VOID(need(";"));
    if (!s.live.contains(*local)) return fail_at("put must consume one live resource (unknown or already moved)", local_pos);
    if (!is_resource_field(*f)) return fail_at("put requires a resource state destination", field_pos);
    TRY_VOID(guard_write({*f}));
    s.live.erase(*local);
    const EnvEntry* e = env_get(s.env, *local);
    code.as_list_mut()->push_back(inst_ss("PUT_RESOURCE", e ? e->slot_for(*local) : *local, *f));
    return {};
}

CResult<void> Compiler::move_statement(Scope& s, Value& code) {
    if (in_view) return fail("view function cannot move resources");
    auto src = name();
    if (!src) return std::unexpected(src.error());
    TRY_VOID(need("->"));
    auto dst = name();
    if (!dst) return std::unexpected(dst.error());
    if (*src == *dst || !is_resource_field(*src) || !is_resource_field(*dst))
        return fail("move requires two different resource state fields");
    TRY_VOID(need("("));
    auto q = expr(s.env, 1);
    if (!q) return std::unexpected(q.error());
    TRY_VOID(need(")"));
    TRY_VOID(need(";"));
    if (q->type != T_U64) return fail("move quantity must be u64");
    TRY_VOID(guard_write({*src, *dst}));
    append_all(code, q->code);
    code.as_list_mut()->push_back(inst_ss("MOVE_RESOURCE", *src, *dst));
    return {};
}

CResult<void> Compiler::send_statement(Scope& s, Value& code, size_t first) {
    if (in_helper || in_view || !s.live.empty() || !borrows.empty())
        return fail_at("resource send requires a write function with no live locals or borrows", first);
    needs_v2 = needs_v3 = true;
    const size_t field_pos = pos;
    auto f = name();
    if (!f) return std::unexpected(f.error());
    if (!is_resource_field(*f)) return fail_at("send requires a resource state field", field_pos);
    TRY_VOID(need("->"));
    const size_t addr_pos = pos;
    auto addr = take();
    if (!addr) return std::unexpected(addr.error());
    if (!quoted_address(*addr)) return fail_at("send requires a literal contract address", addr_pos);
    TRY_VOID(need("."));
    auto fn = name();
    if (!fn) return std::unexpected(fn.error());
    TRY_VOID(need("("));
    auto q = expr(s.env, 1);
    if (!q) return std::unexpected(q.error());
    TRY_VOID(need(")"));
    TRY_VOID(need(";"));
    if (q->type != T_U64) return fail_at("send quantity must be u64", field_pos);
    append_all(code, q->code);
    code.as_list_mut()->push_back(Value(kelvarin_core::json::List{Value("SEND_RESOURCE"), Value(*f),
                                                                  Value(strip_quotes(*addr)), Value(*fn)}));
    return {};
}

CResult<void> Compiler::drain_statement() {
    const size_t name_pos = pos;
    auto n = name();
    if (!n) return std::unexpected(n.error());
    return fail_at("drain requires an exclusive resource alias", name_pos);
}

CResult<void> Compiler::borrow_statement(Scope& s, Value& code, bool exclusive) {
    const std::string kind = exclusive ? "exclusive" : "shared";
    auto f = name();
    if (!f) return std::unexpected(f.error());
    if (env_get(s.env, *f) || !field(*f)) return fail("borrow requires an existing state field");
    if (exclusive && in_view) return fail("view cannot take exclusive borrow");
    for (const auto& [bf, bk] : borrows)
        if (bf == *f && (exclusive || bk != "shared")) return fail("conflicting state field borrow: " + *f);
    needs_v2 = true;
    borrows.emplace_back(*f, kind);
    Scope inner = s;
    inner.depth = s.depth + 1;
    inner.helper_tail = false;
    auto body = block(inner);
    borrows.pop_back();
    if (!body) return std::unexpected(body.error());
    // The body shares the caller's live resources and slot names.
    s.live = std::move(inner.live);
    s.slots = std::move(inner.slots);
    append_all(code, *body);
    return {};
}

CResult<void> Compiler::emit_statement(Scope& s, Value& code) {
    needs_v2 = true;
    if (in_view) return fail("view function cannot emit events");
    auto n = name();
    if (!n) return std::unexpected(n.error());
    auto ev = std::ranges::find_if(events, [&](const auto& e) { return e.first == *n; });
    if (ev == events.end()) return fail("unknown event");
    TRY_VOID(need("("));
    bool first = true;
    for (const auto& [fname, ftype] : ev->second) {
        if (!first) TRY_VOID(need(","));
        first = false;
        const size_t arg_pos = pos;
        auto a = expr(s.env, 1);
        if (!a) return std::unexpected(a.error());
        if (a->type != ftype) return fail_at("event argument type mismatch", arg_pos);
        append_all(code, a->code);
    }
    TRY_VOID(need(")"));
    TRY_VOID(need(";"));
    code.as_list_mut()->push_back(Value(kelvarin_core::json::List{
        Value("EMIT"), Value(*n), Value(static_cast<kelvarin_core::json::i128>(ev->second.size()))}));
    return {};
}

CResult<void> Compiler::invoke_statement(Scope& s, Value& code) {
    if (in_helper) return fail("cross-contract invoke forbidden in helper");
    needs_v2 = needs_v3 = true;
    if (in_view) return fail("view cannot invoke another contract");
    if (!borrows.empty()) return fail("cross-contract invoke forbidden while borrowed");
    if (!s.live.empty()) return fail("cross-contract invoke forbidden with live linear resource");
    auto addr = take();
    if (!addr) return std::unexpected(addr.error());
    if (!quoted_address(*addr)) return fail("invoke requires a literal contract address");
    TRY_VOID(need("."));
    auto fn = name();
    if (!fn) return std::unexpected(fn.error());
    TRY_VOID(need("("));
    kelvarin_core::json::List args;
    std::vector<std::string> names;
    if (!cur_is(")")) {
        while (true) {
            auto a = name();
            if (!a) return std::unexpected(a.error());
            if (std::ranges::find(names, *a) != names.end()) return fail("duplicate invoke argument");
            TRY_VOID(need("="));
            auto e = expr(s.env, 1);
            if (!e) return std::unexpected(e.error());
            append_all(code, e->code);
            names.push_back(*a);
            args.push_back(Value(kelvarin_core::json::List{Value(*a), Value(e->type)}));
            if (args.size() > MAX_INVOKE_ARGS) return fail("too many invoke arguments");
            if (cur_is(")")) break;
            TRY_VOID(need(","));
        }
    }
    ++pos;  // ")"
    TRY_VOID(need(";"));
    code.as_list_mut()->push_back(Value(kelvarin_core::json::List{Value("INVOKE"), Value(strip_quotes(*addr)),
                                                                  Value(*fn), Value(std::move(args))}));
    return {};
}

}  // namespace tavro_compiler::compiler
