// What a compiled draft must pass before it can be deployed: generated unit tests run on the
// contract machine in a private registry, the gas report and the program audit.
#include <algorithm>

#include "kelvarin_agents/agents/security.hpp"
#include "kelvarin_agents/convert.hpp"
#include "kelvarin_agents/developer.hpp"
#include "kelvarin_agents/json_text.hpp"
#include "kelvarin_core/contract.hpp"
#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_core/tavro_effects.hpp"

namespace kelvarin_kwp::agents::developer {

namespace {

using runtime::obj;
// Sender passed for tests whose caller is "anyone"; "owner" tests use the owner address given to
// run_generated_tests.
constexpr std::string_view ANYONE = "kelv12222222222222222222222222222222222222222";
// The reply format promised here is enforced by parse_generated_tests: the key names, the limit of
// 8 tests, the two caller values and the three argument types. Change one side and the other must
// follow, or replies that obey the prompt get rejected.
constexpr std::string_view TEST_RULES =
    "Reply with ONE JSON object only:\n"
    R"({"tests": [{"name": "...", "function": "<name>", "args": {...}, "caller": "owner"|"anyone", "expect_failure": false, "expect_return": <value or null>, "expect_storage": {"field": <value>}}]})"
    "\nRules: 1..=8 tests; cover the main success paths, at least one boundary/require failure (expect_failure true), and "
    "read-back via view functions when present. Args must match the declared parameter types exactly (u64 = "
    "non-negative integer, bool, address = \"kelv1...\" string). expect_storage values are the storage AFTER this test's "
    "call, given tests run sequentially. Omit expect_return/expect_storage when not applicable.";

KwpError bad(std::string text) { return KwpError::invalid(std::move(text)); }

// Code that cannot be converted or counted contributes 0, so one bad body lowers the estimate
// instead of failing the whole gas report.
int64_t count_code(const GenericJson& code) {
    auto core = convert::to_core(code);
    if (!core) return 0;
    auto n = kelvarin_core::tavro::count_instructions(*core);
    return n ? int64_t(*n) : 0;
}

}  // namespace

// Deep equality used to match test expectations against machine results. The alternatives held
// must match first, so a number never equals its string form, and an integer never equals the same
// value held as another number type.
bool json_equal(const GenericJson& a, const GenericJson& b) {
    if (a.variant().index() != b.variant().index()) return false;
    if (const auto* x = a.as_array()) {
        const auto* y = b.as_array();
        if (x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!json_equal((*x)[i], (*y)[i])) return false;
        return true;
    }
    if (const auto* x = a.as_object()) {
        const auto* y = b.as_object();
        if (x->size() != y->size()) return false;
        // Looking up by key makes the order of members irrelevant. Since the sizes already match,
        // finding each key of a in b also proves that b has no extra ones.
        for (const auto& [k, v] : *x) {
            const auto* w = b.get(k);
            if (!w || !json_equal(v, *w)) return false;
        }
        return true;
    }
    // Only scalars reach this point, both holding the same alternative, so comparing their
    // serialized text is enough.
    return a.dump() == b.dump();
}

// Depth-first search through nested arrays for one whose first element is the string op. A body
// such as [["IF", c, [["REQUIRE", x]]]] therefore reports REQUIRE although it sits inside a
// branch. A string equal to op in a later position does not count, and objects are not descended
// into.
bool code_has_opcode(const GenericJson& v, std::string_view op) {
    const auto* a = v.as_array();
    if (!a) return false;
    if (!a->empty() && (*a)[0].as_string() && *(*a)[0].as_string() == op) return true;
    return std::any_of(a->begin(), a->end(), [&](const GenericJson& e) { return code_has_opcode(e, op); });
}

// An absent expect_return is written as null, while expect_storage is always an object, empty when
// the test makes no storage claims.
GenericJson to_json(const GeneratedTest& t) {
    GenericJson storage = GenericJson::object();
    for (const auto& [k, v] : t.expect_storage) storage.insert(k, v);
    return obj({{"name", t.name},
                {"function", t.function},
                {"args", t.args},
                {"caller", t.caller},
                {"expect_failure", t.expect_failure},
                {"expect_return", t.expect_return ? *t.expect_return : GenericJson(nullptr)},
                {"expect_storage", std::move(storage)}});
}

// gas_used is null for a test whose call did not complete.
GenericJson to_json(const GeneratedTestResult& r) {
    return obj({{"name", r.name},
                {"passed", r.passed},
                {"detail", r.detail},
                {"gas_used", r.gas_used ? GenericJson(*r.gas_used) : GenericJson(nullptr)}});
}

// Checks shape only: 5 prefix characters plus 40 lowercase hex digits make 45. Uppercase digits
// are refused. The length test must come first because the scan starts at offset 5.
bool is_valid_address(std::string_view t) {
    return t.size() == 45 && t.starts_with("kelv1") &&
           std::all_of(t.begin() + 5, t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Builds the prompt from the compiled program, one line per function followed by the state fields,
// so the model sees the same names and types that parse_generated_tests later checks its reply
// against. Missing parts are tolerated: absent params leave empty parentheses and an absent return
// type prints as null.
std::string test_generation_system_prompt(const GenericJson& program) {
    std::string out = "You write unit tests for a compiled TAVRO contract. Functions:\n";
    if (const auto* fns = program.get("functions"); fns && fns->as_object()) {
        for (const auto& [name, f] : *fns->as_object()) {
            const auto* params = f.get("params");
            const auto* vis = f.get("visibility");
            const auto* ret = f.get("return_type");
            out += "- " + name + "(" + (params ? jsontext::compact(*params) : "") + ") visibility=" +
                   (vis && vis->as_string() ? *vis->as_string() : "") + " returns=" + (ret ? jsontext::compact(*ret) : "null") + "\n";
        }
    }
    const auto* state = program.get("state");
    out += "State fields: " + (state ? jsontext::compact(*state) : std::string()) + "\n" + std::string(TEST_RULES);
    return out;
}

// Turns a model reply into tests that run_generated_tests can execute. Everything is checked
// against the program's own function table and state, and the first violation rejects the whole
// suite with a message naming the test, so the caller never receives a partial list.
Result<std::vector<GeneratedTest>> parse_generated_tests(std::string_view reply, const GenericJson& program) {
    const size_t b = reply.find_first_not_of(" \t\r\n");
    // A reply of nothing but whitespace must become an empty view here, because substr with npos
    // as its start would throw.
    const std::string_view text = b == std::string_view::npos ? std::string_view() : reply.substr(b, reply.find_last_not_of(" \t\r\n") - b + 1);
    // Models often wrap JSON in prose or code fences, so the text is cut from the first opening
    // bracket to the last closing one: 'Here: {"tests": [...]} done' is reduced to the object
    // alone.
    const size_t start = text.find_first_of("{[");
    if (start == std::string_view::npos) return error::fail(bad("test reply contains no JSON"));
    // A closing bracket may exist only before the opening one, as in '] then {', where end is 0
    // and start is 7. Without this test the length computed below would wrap around.
    const size_t end = text.find_last_of("}]");
    if (end == std::string_view::npos || end < start) return error::fail(bad("test reply is not JSON"));
    auto v = GenericJson::parse(text.substr(start, end - start + 1));
    if (!v) return error::fail(bad("test JSON parse failed: " + v.error()));
    // Both a bare array and an object holding "tests" are accepted. The pointer refers into v, so
    // v has to outlive the loop below.
    const GenericJson::Array* suite = v->as_array();
    if (!suite) {
        const auto* o = v->as_object();
        if (!o) return error::fail(bad("test reply must be an object or array"));
        // Strict on extra keys: an object with anything beside "tests" is refused rather than
        // partly read.
        for (const auto& [k, e] : *o)
            if (k != "tests") return error::fail(bad("unknown test-suite field: " + k));
        const auto* t = v->get("tests");
        suite = t ? t->as_array() : nullptr;
        if (!suite) return error::fail(bad("test suite must carry a tests array"));
    }
    if (suite->empty() || suite->size() > 8) return error::fail(bad("test suite must contain 1..=8 tests"));
    const auto* fns = program.get("functions");
    if (!fns || !fns->as_object()) return error::fail(bad("program has no function table"));
    // Stays empty when the program declares no state object, in which case any name in
    // expect_storage is rejected further down.
    std::vector<std::string> fields;
    if (const auto* st = program.get("state"); st && st->as_object())
        for (const auto& [k, e] : *st->as_object()) fields.push_back(k);
    constexpr std::string_view KEYS[] = {"name", "function", "args", "caller", "expect_failure", "expect_return", "expect_storage"};
    std::vector<GeneratedTest> out;
    for (size_t i = 0; i < suite->size(); ++i) {
        const GenericJson& e = (*suite)[i];
        // Error messages count from 0 while default names count from 1, so an unnamed test
        // reported as "test #0" would be called "test_1".
        const std::string at = "test #" + std::to_string(i);
        if (!e.as_object()) return error::fail(bad(at + " must be an object"));
        for (const auto& [k, x] : *e.as_object())
            if (std::find(std::begin(KEYS), std::end(KEYS), k) == std::end(KEYS)) return error::fail(bad(at + ": unknown field " + k));
        GeneratedTest t;
        const auto* fn = e.get("function");
        if (!fn || !fn->as_string()) return error::fail(bad(at + ": function required"));
        t.function = *fn->as_string();
        const auto* decl = fns->get(t.function);
        if (!decl) return error::fail(bad(at + ": unknown function " + t.function));
        const auto* params = decl->get("params");
        // Params that are not an object are treated as none declared, so any supplied argument is
        // then unknown.
        if (params && !params->as_object()) params = nullptr;
        const auto* args = e.get("args");
        t.args = args ? *args : GenericJson::object();
        if (!t.args.as_object()) return error::fail(bad(at + ": args must be an object"));
        for (const auto& [name, value] : *t.args.as_object()) {
            const auto* type = params ? params->get(name) : nullptr;
            if (!type || !type->as_string()) return error::fail(bad(at + ": unknown arg " + name));
            const std::string& ty = *type->as_string();
            // Types must match exactly, with no coercion: "5" in quotes does not fit u64, nor does
            // 1 fit bool. A declared type outside these three fits nothing, and since leaving the
            // argument out is also an error, a function with such a parameter cannot appear in an
            // accepted suite.
            const bool fits = (ty == "u64" && std::holds_alternative<uint64_t>(value.variant())) ||
                              (ty == "bool" && std::holds_alternative<bool>(value.variant())) ||
                              (ty == "address" && value.as_string() && is_valid_address(*value.as_string()));
            if (!fits) return error::fail(bad(at + ": arg " + name + " does not match type " + ty));
        }
        // The loop above refused undeclared names; this one refuses omissions. Together they make
        // the argument names equal the declared ones.
        if (params)
            for (const auto& [p, ty] : *params->as_object())
                if (!t.args.get(p)) return error::fail(bad(at + ": missing arg " + p));
        const auto* caller = e.get("caller");
        // A missing or non-string caller falls back to the owner; only a string with some other
        // value is an error.
        t.caller = caller && caller->as_string() ? *caller->as_string() : "owner";
        if (t.caller != "owner" && t.caller != "anyone") return error::fail(bad(at + ": caller must be owner|anyone"));
        if (const auto* es = e.get("expect_storage")) {
            if (!es->as_object()) return error::fail(bad(at + ": expect_storage must be an object"));
            for (const auto& [f, x] : *es->as_object()) {
                if (std::find(fields.begin(), fields.end(), f) == fields.end())
                    return error::fail(bad(at + ": expect_storage names unknown state field " + f));
                t.expect_storage[f] = x;
            }
        }
        const auto* name = e.get("name");
        t.name = name && name->as_string() ? *name->as_string() : "test_" + std::to_string(i + 1);
        const auto* ef = e.get("expect_failure");
        t.expect_failure = ef && std::holds_alternative<bool>(ef->variant()) && std::get<bool>(ef->variant());
        // Only an omitted key leaves the return value unchecked. An explicit null is stored as an
        // expectation and later compared with what the call returned.
        if (const auto* er = e.get("expect_return")) t.expect_return = *er;
        out.push_back(std::move(t));
    }
    return out;
}

// Runs the tests in order against one registry that holds just this contract, and returns one
// result per test in the same order. State carries forward: if a counter starts at 0 and test 1
// adds 5, test 2 starts from 5, and if test 2 fails, test 3 still sees 5. Reordering or skipping
// tests therefore changes what later expect_storage values mean.
std::vector<GeneratedTestResult> run_generated_tests(const GenericJson& program, std::string_view owner,
                                                     const std::vector<GeneratedTest>& tests, int64_t height) {
    auto derived = kelvarin_core::tavro::derived_address(owner, 424242);
    const std::string address = derived ? *derived : std::string();
    GenericJson storage = GenericJson::object();
    // Storage begins with each field's declared initial value; a field without one starts as null.
    if (const auto* st = program.get("state"); st && st->as_object())
        for (const auto& [k, f] : *st->as_object()) storage.insert(k, f.get("initial") ? *f.get("initial") : GenericJson(nullptr));
    GenericJson registry = GenericJson::object();
    registry.insert(address, obj({{"program", program}, {"storage", std::move(storage)}, {"owner", std::string(owner)}}));
    std::vector<GeneratedTestResult> out;
    for (const auto& t : tests) {
        GeneratedTestResult r{t.name, false, "", std::nullopt};
        const std::string caller = t.caller == "anyone" ? std::string(ANYONE) : std::string(owner);
        auto core = convert::to_core(registry);
        if (!core) {
            // The result is still recorded before moving on, since gas_report_with_tests pairs
            // tests and results by index.
            r.detail = "registry conversion failed: " + core.error().to_string();
            out.push_back(std::move(r));
            continue;
        }
        auto args = convert::to_core(t.args);
        const kelvarin_core::json::Json call_args = args ? *args : kelvarin_core::json::Json::object();
        auto call = kelvarin_core::contract::execute_atomic_call(*core, address, t.function, call_args, caller, height,
                                                                 kelvarin_core::json::Json(2048), false);
        // Any error satisfies expect_failure; its message is recorded in the detail but not
        // compared with anything. The registry is left as it was, and gas_used stays unset, which
        // keeps failed calls out of the measured gas.
        if (!call) {
            r.passed = t.expect_failure;
            r.detail = (t.expect_failure ? "failed as expected: " : "call failed: ") + call.error().message;
            out.push_back(std::move(r));
            continue;
        }
        // Set as soon as the call completes, so a test that later misses its expectations still
        // contributes a gas measurement.
        r.gas_used = int64_t(call->gas_used);
        GenericJson after = convert::to_generic(call->contracts);
        if (t.expect_failure) {
            r.detail = "expected the call to fail, but it succeeded";
        } else {
            // Mismatches are collected instead of stopping at the first, so the detail lists every
            // wrong return value or storage field at once.
            std::vector<std::string> reasons;
            const GenericJson ret = convert::to_generic(call->return_value);
            if (t.expect_return && !json_equal(ret, *t.expect_return))
                reasons.push_back("return value " + jsontext::compact(ret) + " != expected " + jsontext::compact(*t.expect_return));
            const auto* contract = after.get(address);
            if (const auto* st = contract ? contract->get("storage") : nullptr)
                for (const auto& [f, want] : t.expect_storage) {
                    const auto* got = st->get(f);
                    // A field absent from storage compares as null, so expecting null is met by a
                    // missing field too.
                    const GenericJson actual = got ? *got : GenericJson(nullptr);
                    if (!json_equal(actual, want))
                        reasons.push_back("storage " + f + " = " + jsontext::compact(actual) + ", expected " + jsontext::compact(want));
                }
            r.passed = reasons.empty();
            for (size_t i = 0; i < reasons.size(); ++i) r.detail += (i ? "; " : "") + reasons[i];
            if (r.passed) r.detail = "ok";
        }
        // The new state is adopted whenever the call succeeded, even if the test itself did not
        // pass. The move has to stay after the checks, which read from after.
        registry = std::move(after);
        out.push_back(std::move(r));
    }
    return out;
}

// Lists only tests that did not pass, one per line with their detail; the text is empty when there
// are none.
std::string failure_list(const std::vector<GeneratedTestResult>& results) {
    std::string out;
    for (const auto& r : results) {
        if (r.passed) continue;
        if (!out.empty()) out += "\n";
        out += "- test '" + r.name + "': " + r.detail;
    }
    return out;
}

namespace {
constexpr std::string_view GAS_METHOD =
    "static: total instruction count (functions + invariants); the VM meters 1 gas per instruction";

// Adds the instruction counts of each function body and each invariant. Functions of 10 and 14
// instructions with one invariant of 4 give 28. Absent or wrongly shaped sections add nothing.
int64_t deploy_estimate(const GenericJson& program) {
    int64_t estimate = 0;
    if (const auto* fns = program.get("functions"); fns && fns->as_object())
        for (const auto& [k, f] : *fns->as_object())
            if (const auto* code = f.get("code")) estimate += count_code(*code);
    if (const auto* inv = program.get("invariants"); inv && inv->as_array())
        for (const auto& code : *inv->as_array()) estimate += count_code(code);
    return estimate;
}
}  // namespace

// Shared by both report variants so that their layout stays identical; without measurements,
// per_function_measured is an empty object.
GenericJson gas_report_json(int64_t estimate, std::string_view method, const std::map<std::string, int64_t>& measured) {
    GenericJson per = GenericJson::object();
    for (const auto& [k, g] : measured) per.insert(k, GenericJson(g));
    return obj({{"deploy_estimate", GenericJson(estimate)},
                {"deploy_method", std::string(method)},
                {"per_function_measured", std::move(per)}});
}

GenericJson gas_report(const GenericJson& program) { return gas_report_json(deploy_estimate(program), GAS_METHOD, {}); }

// Keeps the highest gas seen per function: three completed calls costing 12, 30 and 18 report 30.
// Functions with no completed call are left out instead of being shown as 0.
GenericJson gas_report_with_tests(const GenericJson& program, const std::vector<GeneratedTest>& tests,
                                  const std::vector<GeneratedTestResult>& results) {
    std::map<std::string, int64_t> measured;
    // Relies on results[i] belonging to tests[i]; the smaller size bounds the loop if the lists
    // differ in length.
    for (size_t i = 0; i < std::min(tests.size(), results.size()); ++i)
        if (results[i].gas_used) measured[tests[i].function] = std::max(measured[tests[i].function], *results[i].gas_used);
    return gas_report_json(deploy_estimate(program), GAS_METHOD, measured);
}

// Works on a copy and fills in effects and mode only where they are absent, so values already in
// the program are kept. The derived mode is "read" when the analysis finds no writes and "write"
// otherwise. audit_program needs the mode to recognise functions that change state.
GenericJson normalize_program(const GenericJson& program) {
    GenericJson normal = program;
    if (auto* fns = normal.get_mut("functions"); fns && fns->as_object_mut()) {
        for (auto& [name, f] : *fns->as_object_mut()) {
            if (!f.as_object()) continue;
            auto code = convert::to_core(f.get("code") ? *f.get("code") : GenericJson(nullptr));
            const auto effects = kelvarin_core::tavro::analyze_effects(code ? *code : kelvarin_core::json::Json());
            if (!f.get("effects")) f.insert("effects", convert::to_generic(effects.to_json()));
            if (!f.get("mode")) f.insert("mode", std::string(effects.writes.empty() ? "read" : "write"));
        }
    }
    return normal;
}

// Starts from the findings of the general screening, adds checks on each function, then turns all
// findings into a score and a verdict. The grant and the test results shape only the notes, and
// neither alters the score.
GenericJson audit_program(const GenericJson& program, const std::optional<capability::GrantView>& grant,
                          const std::vector<GeneratedTestResult>& results) {
    const GenericJson normal = normalize_program(program);
    auto record = convert::to_core(obj({{"program", normal},
                                        {"storage", GenericJson::object()},
                                        {"owner", grant ? grant->address : std::string()}}));
    const auto risk = security::screen_program("(pre-deploy draft)", record ? *record : kelvarin_core::json::Json());
    std::vector<security::Finding> findings = risk.findings;
    const auto* inv = program.get("invariants");
    // An empty invariants array counts as having none, which raises the severity of unguarded
    // writes below from Medium to High.
    const bool has_invariants = inv && inv->as_array() && !inv->as_array()->empty();
    std::vector<std::string> names;
    const auto* fns = normal.get("functions");
    if (fns && fns->as_object()) {
        for (const auto& [name, f] : *fns->as_object()) {
            names.push_back(name);
            const auto* vis = f.get("visibility");
            const auto* mode = f.get("mode");
            const GenericJson code = f.get("code") ? *f.get("code") : GenericJson(nullptr);
            if (vis && vis->as_string() && *vis->as_string() == "public" && mode && mode->as_string() && *mode->as_string() == "write") {
                // The whole body is searched, so a REQUIRE nested in a branch is enough to avoid
                // both findings.
                if (!code_has_opcode(code, "REQUIRE")) {
                    if (!has_invariants)
                        security::push(findings, security::Severity::High, "unguarded_public_write",
                                       "public function '" + name + "' mutates state with no require guard and the program "
                                       "declares no invariants: unbounded public mutation (unlimited-issuance class)");
                    else
                        security::push(findings, security::Severity::Medium, "public_write_invariants_only",
                                       "public function '" + name + "' has no require guard; it relies solely on program invariants");
                }
                // Independent of the guard check: a public write function without REQUIRE that
                // also has INVOKE receives two findings.
                if (code_has_opcode(code, "INVOKE"))
                    security::push(findings, security::Severity::Medium, "public_external_call",
                                   "public function '" + name + "' invokes another contract; review trust assumptions for the callee");
            }
            // Applies to private and read functions as well, and yields one finding per function
            // however many divisions it contains.
            if (code_has_opcode(code, "DIV") || code_has_opcode(code, "MOD"))
                security::push(findings, security::Severity::Low, "division_runtime_check",
                               "function '" + name + "' divides; zero divisors are rejected by the VM at runtime");
        }
    }
    GenericJson::Array notes;
    if (fns && fns->as_object()) {
        std::string joined;
        for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        notes.emplace_back("the contract address is derived at deploy time; calls to its methods (" + joined +
                           ") require a grant whose allowed_calls covers the deployed address \xe2\x80\x94 the current grant "
                           "cannot name it yet");
    }
    if (grant)
        notes.emplace_back("agent grant: max_calls " + (grant->max_calls ? "Some(" + std::to_string(*grant->max_calls) + ")" : std::string("None")) +
                           ", calls_used " + std::to_string(grant->calls_used) + ", expires_height " +
                           std::to_string(grant->expires_height) +
                           "; deployment itself is owner-signed and does not consume agent call budget");
    else
        notes.emplace_back("no on-chain grant exists for this agent's owner; deployment will be denied by policy until a grant is issued");
    // With no results the note reads 0/0.
    const auto passed = std::count_if(results.begin(), results.end(), [](const GeneratedTestResult& r) { return r.passed; });
    notes.emplace_back("generated unit tests: " + std::to_string(passed) + "/" + std::to_string(results.size()) +
                       " passed (all must pass before deployment)");
    uint32_t total = 0;
    bool high = false;
    GenericJson::Array fl;
    for (const auto& f : findings) {
        // High weighs 40, Medium 20 and anything else 5. One Medium and one Low make 25, hence
        // "caution"; three Low make 15 and stay "safe", while a fourth reaches 20 and tips into
        // "caution".
        total += f.severity == security::Severity::High ? 40 : f.severity == security::Severity::Medium ? 20 : 5;
        high = high || f.severity == security::Severity::High;
        fl.push_back(security::to_json(f));
    }
    // A single High finding decides the verdict whatever the total. Only the reported score is
    // capped: three High findings add up to 120 and are shown as 100.
    const std::string verdict = high ? "dangerous" : total >= 20 ? "caution" : "safe";
    // Copied from the program as supplied, not computed here; it ties the report to the code that
    // was examined.
    const auto* hash = program.get("code_hash");
    return obj({{"verdict", verdict},
                {"score", GenericJson(uint64_t(std::min<uint32_t>(total, 100)))},
                {"findings", GenericJson(std::move(fl))},
                {"functions_examined", GenericJson(risk.functions_examined)},
                {"capability_notes", GenericJson(std::move(notes))},
                {"audited_code_hash", hash && hash->as_string() ? *hash->as_string() : std::string()}});
}

}  // namespace kelvarin_kwp::agents::developer
