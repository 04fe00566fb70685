// The program verifier: the document's shape for its version, its declarations, every code
// block, the effect manifests and the code hash, checked in that order.
#include "kelvarin_core/tavro/verify_program.hpp"

#include <array>
#include <span>
#include <vector>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/tavro/check_code.hpp"
#include "kelvarin_core/tavro_effects.hpp"

namespace kelvarin_core::tavro {

namespace {

using json::Json;
using json::List;
using json::Object;

constexpr std::string_view E_TOO_LARGE = "compiled program too large";
constexpr std::string_view E_MALFORMED = "malformed program";
constexpr std::string_view E_V4_MANIFEST = "invalid TAVRO v4/v5 security/execution manifest";
constexpr std::string_view E_V5_PROOF = "invalid TAVRO v5 compact proof preference";
constexpr std::string_view E_NAME = "unsupported program version/name";
constexpr std::string_view E_STATE_LAYOUT = "bad state layout";
constexpr std::string_view E_STATE_DESCRIPTOR = "bad state descriptor";
constexpr std::string_view E_STATE_INITIAL = "bad state initializer";
constexpr std::string_view E_EVENT_TABLE = "invalid event table";
constexpr std::string_view E_EVENT_DESCRIPTOR = "invalid event descriptor";
constexpr std::string_view E_EVENT_FIELD_DESCRIPTOR = "invalid event field descriptor";
constexpr std::string_view E_EVENT_FIELD = "invalid/duplicate event field";
constexpr std::string_view E_INVARIANT_TABLE = "invalid invariant table";
constexpr std::string_view E_INVARIANT_CONTEXT = "invariant cannot depend on execution context";
constexpr std::string_view E_INVARIANT_BRANCH = "branch result is unsupported in invariants";
constexpr std::string_view E_FUNCTION_TABLE = "bad function table";
constexpr std::string_view E_FUNCTION_DESCRIPTOR = "bad function descriptor";
constexpr std::string_view E_SIGNATURE = "bad function signature";
constexpr std::string_view E_PARAMETER = "bad parameter";
constexpr std::string_view E_PUBLIC_SEND = "resource send requires owner-only function";
constexpr std::string_view E_PUBLIC_SEND_COMPILER = "cross-contract resource send requires an owner-only function";
constexpr std::string_view E_RETURN_TYPE = "bad return type";
constexpr std::string_view E_MODE = "bad function effect mode";
constexpr std::string_view E_MANIFEST = "effect manifest mismatch";
constexpr std::string_view E_VIEW_EFFECT = "view effect violation";
constexpr std::string_view E_MISSING_RETURN = "missing return on some control flow path";
constexpr std::string_view E_HASH = "compiled program hash mismatch";

constexpr std::string_view M_VERSION = "version";
constexpr std::string_view M_NAME = "name";
constexpr std::string_view M_STATE = "state";
constexpr std::string_view M_FUNCTIONS = "functions";
constexpr std::string_view M_CODE_HASH = "code_hash";
constexpr std::string_view M_EVENTS = "events";
constexpr std::string_view M_INVARIANTS = "invariants";
constexpr std::string_view M_SIGNATURES = "signatures";
constexpr std::string_view M_PARALLEL = "parallel";
constexpr std::string_view M_COMPACT_PROOF = "compact_proof";
constexpr std::string_view M_TYPE = "type";
constexpr std::string_view M_INITIAL = "initial";
constexpr std::string_view M_VISIBILITY = "visibility";
constexpr std::string_view M_PARAMS = "params";
constexpr std::string_view M_CODE = "code";
constexpr std::string_view M_RETURN_TYPE = "return_type";
constexpr std::string_view M_MODE = "mode";
constexpr std::string_view M_EFFECTS = "effects";

constexpr std::string_view AUTO = "auto";
constexpr std::string_view PREFER_FN_DSA = "prefer_fn_dsa_1024";
constexpr std::string_view VIS_PUBLIC = "public";
constexpr std::string_view VIS_OWNER = "owner";
constexpr std::string_view MODE_VIEW = "view";
constexpr std::string_view MODE_WRITE = "write";
constexpr std::string_view OP_LOAD_CTX = "LOAD_CTX";
constexpr std::string_view OP_IF_RESULT = "IF_RESULT";

constexpr size_t MAX_STATE_FIELDS = 32;
constexpr size_t MAX_EVENTS = 16;
constexpr size_t MAX_EVENT_FIELDS = 6;
constexpr size_t MAX_INVARIANTS = 16;
constexpr size_t MAX_FUNCTIONS = 24;
constexpr size_t MAX_PARAMS = 8;
// Invariants and version 1 functions are held to the rules of this version.
constexpr int BASE_CHECK_VERSION = 2;

constexpr std::array<std::string_view, 5> V1_MEMBERS = {M_VERSION, M_NAME, M_STATE, M_FUNCTIONS, M_CODE_HASH};
constexpr std::array<std::string_view, 7> V2_MEMBERS = {M_VERSION, M_NAME,   M_STATE,     M_FUNCTIONS,
                                                        M_CODE_HASH, M_EVENTS, M_INVARIANTS};
constexpr std::array<std::string_view, 9> V4_MEMBERS = {M_VERSION, M_NAME,       M_STATE,     M_FUNCTIONS, M_CODE_HASH,
                                                        M_EVENTS,  M_INVARIANTS, M_SIGNATURES, M_PARALLEL};
constexpr std::array<std::string_view, 10> V5_MEMBERS = {M_VERSION,  M_NAME,       M_STATE,       M_FUNCTIONS,
                                                         M_CODE_HASH, M_EVENTS,    M_INVARIANTS,  M_SIGNATURES,
                                                         M_PARALLEL,  M_COMPACT_PROOF};
constexpr std::array<std::string_view, 3> V1_FUNCTION_MEMBERS = {M_VISIBILITY, M_PARAMS, M_CODE};
constexpr std::array<std::string_view, 6> FUNCTION_MEMBERS = {M_VISIBILITY,  M_PARAMS, M_CODE,
                                                              M_RETURN_TYPE, M_MODE,   M_EFFECTS};

std::span<const std::string_view> program_members(int version) {
    switch (version) {
        case 1: return V1_MEMBERS;
        case 2:
        case 3: return V2_MEMBERS;
        case 4: return V4_MEMBERS;
        default: return V5_MEMBERS;
    }
}

bool text_is(const Json* v, std::string_view text) { return v && v->is_str() && *v->as_str() == text; }

// The declarations that the code of every function and invariant is checked against.
struct Declarations {
    Dialect dialect = Dialect::Chain;
    int version = 0;
    TypeMap state;
    EventTable events;
};

Result<void> check_state(const Json& state, Declarations& decl) {
    const Object* fields = state.as_object();
    if (!fields || fields->size() > MAX_STATE_FIELDS) return err(E_STATE_LAYOUT);
    for (const auto& [name, descriptor] : *fields) {
        if (!descriptor.is_object() || !identifier(name) || !descriptor.key_set_eq({M_TYPE, M_INITIAL}))
            return err(E_STATE_DESCRIPTOR);
        const std::string* type = descriptor.get(M_TYPE)->as_str();
        auto vt = type ? value_type(*type) : std::nullopt;
        if (!vt || !typed(*descriptor.get(M_INITIAL), *type)) return err(E_STATE_INITIAL);
        decl.state.emplace(name, *vt);
    }
    return {};
}

Result<void> check_events(const Json& events, Declarations& decl) {
    const Object* table = events.as_object();
    if (!table || table->size() > MAX_EVENTS) return err(E_EVENT_TABLE);
    for (const auto& [name, field_list] : *table) {
        const List* fields = field_list.as_list();
        if (!fields || !identifier(name) || decl.state.contains(name) || fields->size() > MAX_EVENT_FIELDS)
            return err(E_EVENT_DESCRIPTOR);
        std::vector<EventField> declared;
        for (const Json& f : *fields) {
            const List* pair = f.as_list();
            if (!pair || pair->size() != 2) return err(E_EVENT_FIELD_DESCRIPTOR);
            auto type = scalar_type((*pair)[1]);
            if (!identifier((*pair)[0]) || !type) return err(E_EVENT_FIELD);
            const std::string& field_name = *(*pair)[0].as_str();
            for (const EventField& earlier : declared) {
                if (earlier.name == field_name) return err(E_EVENT_FIELD);
            }
            declared.push_back({field_name, *type});
        }
        decl.events.emplace(name, std::move(declared));
    }
    return {};
}

Result<void> check_invariant_table(const Json& invariants, const Declarations& decl) {
    const List* blocks = invariants.as_list();
    if (!blocks || blocks->size() > MAX_INVARIANTS) return err(E_INVARIANT_TABLE);
    static const TypeMap no_params;
    for (const Json& block : *blocks) {
        if (auto n = count_instructions(block); !n) return std::unexpected(n.error());
        const bool compiler = decl.dialect == Dialect::Compiler;
        // The compiler names a branch result in an invariant before looking at the code's types.
        if (compiler && contains_opcode(block, OP_IF_RESULT)) return err(E_INVARIANT_BRANCH);
        CheckContext ctx;
        ctx.dialect = decl.dialect;
        ctx.code = &block;
        ctx.state_types = &decl.state;
        ctx.params = &no_params;
        ctx.events = &decl.events;
        ctx.view = true;
        ctx.version = BASE_CHECK_VERSION;
        if (auto r = check_code(ctx); !r) return std::unexpected(r.error());
        // Invariants must hold of storage at rest, whoever calls and whenever.
        if (contains_opcode(block, OP_LOAD_CTX) || (!compiler && contains_opcode(block, OP_IF_RESULT)))
            return err(E_INVARIANT_CONTEXT);
    }
    return {};
}

Result<void> check_function(const std::string& name, const Json& fn, const Declarations& decl) {
    const bool v1 = decl.version == 1;
    if (!fn.is_object() || !identifier(name) || decl.state.contains(name) || decl.events.contains(name) ||
        !fn.key_set_eq(v1 ? std::span<const std::string_view>(V1_FUNCTION_MEMBERS) : FUNCTION_MEMBERS))
        return err(E_FUNCTION_DESCRIPTOR);
    const Object* params = fn.get(M_PARAMS)->as_object();
    const Json* visibility = fn.get(M_VISIBILITY);
    if (!params || !(text_is(visibility, VIS_PUBLIC) || text_is(visibility, VIS_OWNER)) || params->size() > MAX_PARAMS)
        return err(E_SIGNATURE);
    TypeMap param_types;
    for (const auto& [param, type_name] : *params) {
        if (!identifier(param)) return err(E_PARAMETER);
        auto type = scalar_type(type_name);
        if (decl.state.contains(param) || !type) return err(E_PARAMETER);
        param_types.emplace(param, *type);
    }
    const Json& code = *fn.get(M_CODE);
    if (auto n = count_instructions(code); !n) return std::unexpected(n.error());
    if (!text_is(visibility, VIS_OWNER) && contains_resource_send(code))
        return err(decl.dialect == Dialect::Compiler ? E_PUBLIC_SEND_COMPILER : E_PUBLIC_SEND);

    CheckContext ctx;
    ctx.dialect = decl.dialect;
    ctx.code = &code;
    ctx.state_types = &decl.state;
    ctx.params = &param_types;
    if (v1) {
        // Version 1 declares no events, so every EMIT is refused.
        ctx.version = BASE_CHECK_VERSION;
    } else {
        const Json* return_type = fn.get(M_RETURN_TYPE);
        std::optional<ValueType> declared_return;
        if (!return_type->is_null()) {
            declared_return = scalar_type(*return_type);
            if (!declared_return) return err(E_RETURN_TYPE);
        }
        const Json* mode = fn.get(M_MODE);
        const bool view = text_is(mode, MODE_VIEW);
        if (!view && !text_is(mode, MODE_WRITE)) return err(E_MODE);
        const Effects effects = analyze_effects(code);
        if (!(effects.to_json() == *fn.get(M_EFFECTS))) return err(E_MANIFEST);
        if (view && (!effects.writes.empty() || !effects.events.empty())) return err(E_VIEW_EFFECT);
        if (declared_return && !always_returns(code)) return err(E_MISSING_RETURN);
        ctx.events = &decl.events;
        ctx.return_type = declared_return;
        ctx.view = view;
        ctx.version = decl.version;
    }
    if (auto r = check_code(ctx); !r) return std::unexpected(r.error());
    return {};
}

Result<void> check_code_hash(const Json& program) {
    const Json* stated = program.get(M_CODE_HASH);
    if (!stated || !stated->is_str()) return err(E_HASH);
    // The digest of the document without its hash, hashed member by member rather than copied:
    // every stored program is checked again before each call.
    std::vector<std::pair<std::string, json::CanonPart>> parts;
    for (const auto& [name, value] : *program.as_object()) {
        if (name != M_CODE_HASH) parts.emplace_back(name, json::CanonPart::value(value));
    }
    auto digest = json::sha3_256_canonical_object_parts(std::move(parts));
    if (!digest || hex::encode(*digest) != *stated->as_str()) return err(E_HASH);
    return {};
}

}  // namespace

Result<void> verify_program(const Json& program, Dialect dialect) {
    if (program.canonical().size() > MAX_PROGRAM_BYTES) return err(E_TOO_LARGE);
    if (!program.is_object()) return err(E_MALFORMED);
    const Json* version_value = program.get(M_VERSION);
    const json::i128* version = version_value ? version_value->as_int() : nullptr;
    if (!version || *version < 1 || *version > 5) return err(E_MALFORMED);
    Declarations decl;
    decl.dialect = dialect;
    decl.version = static_cast<int>(*version);
    if (!program.key_set_eq(program_members(decl.version))) return err(E_MALFORMED);
    if (decl.version >= 4 && !(text_is(program.get(M_SIGNATURES), AUTO) && text_is(program.get(M_PARALLEL), AUTO)))
        return err(E_V4_MANIFEST);
    if (decl.version == 5 && !text_is(program.get(M_COMPACT_PROOF), PREFER_FN_DSA)) return err(E_V5_PROOF);
    if (!identifier(*program.get(M_NAME))) return err(E_NAME);

    if (auto r = check_state(*program.get(M_STATE), decl); !r) return r;
    if (decl.version >= 2) {
        if (auto r = check_events(*program.get(M_EVENTS), decl); !r) return r;
        if (auto r = check_invariant_table(*program.get(M_INVARIANTS), decl); !r) return r;
    }
    const Object* functions = program.get(M_FUNCTIONS)->as_object();
    if (!functions || functions->empty() || functions->size() > MAX_FUNCTIONS) return err(E_FUNCTION_TABLE);
    for (const auto& [name, fn] : *functions) {
        if (auto r = check_function(name, fn, decl); !r) return r;
    }
    return check_code_hash(program);
}

}  // namespace kelvarin_core::tavro
