/*
 * Screens a deployed contract's stored record against a few fixed rules and turns the findings
 * into a capped score and a verdict. screen_contract looks the address up in a snapshot of the
 * chain's contracts and hands the record to screen_program, which gathers findings first and
 * tallies them at the end. The text and point tables are indexed by the enum values, so tables and
 * enums have to change together. The JSON writers serve the API replies, and finding_from reads a
 * single finding back.
 */
#include "kelvarin_agents/agents/security.hpp"

#include <algorithm>

namespace kelvarin_kwp::agents::security {

namespace {

// The position of a word is the numeric value of its Severity. finding_from relies on this in the
// other direction too, casting the index of the matched word back to the enum, so a reordering
// would change what stored findings mean.
constexpr std::string_view SEVERITY_TEXTS[] = {"low", "medium", "high"};
constexpr std::string_view VERDICT_TEXTS[] = {"safe", "caution", "dangerous", "not_a_contract"};
constexpr std::string_view VERDICT_NAMES[] = {"Safe", "Caution", "Dangerous", "NotAContract"};
// Points for a finding, indexed by Severity: low 5, medium 20, high 40.
constexpr uint32_t POINTS[] = {5, 20, 40};
constexpr uint32_t MAX_SCORE = 100;
// One medium finding (20) is enough for Caution, while a lone low one (5) still leaves the verdict
// at Safe.
constexpr uint32_t CAUTION_FROM = 20;

// A missing field is passed on as null, so a caller can chain a lookup and test the result once.
const std::string* text_of(const Json* v) { return v ? v->as_str() : nullptr; }

// An absent value, a value that is not a list and an empty list all give false.
bool non_empty_list(const Json* v) { return v && v->is_list() && !v->as_list()->empty(); }

}  // namespace

std::string_view as_str(Severity s) { return SEVERITY_TEXTS[size_t(s)]; }
std::string_view as_str(RiskVerdict v) { return VERDICT_TEXTS[size_t(v)]; }
std::string_view display_name(RiskVerdict v) { return VERDICT_NAMES[size_t(v)]; }

void push(std::vector<Finding>& findings, Severity s, std::string code, std::string message) {
    findings.push_back({s, std::move(code), std::move(message)});
}

// Works on the record alone and makes no chain call. The checks append to r.findings and leave
// score and verdict untouched until the tally at the end; a record without a program is the
// exception and returns early.
ContractRisk screen_program(std::string_view label, const Json& record) {
    ContractRisk r;
    r.contract = std::string(label);
    const Json* program = record.get("program");
    // With no program there is nothing further to inspect, so score (40) and verdict are set by
    // hand here because the tally below is skipped. The name and the function count keep their
    // defaults.
    if (!program) {
        push(r.findings, Severity::High, "storage_without_program", "contract record has storage but no program");
        r.score = POINTS[size_t(Severity::High)];
        r.verdict = RiskVerdict::Dangerous;
        return r;
    }
    if (const std::string* name = text_of(program->get("name"))) r.name = *name;
    const std::string* hash = text_of(program->get("code_hash"));
    // A missing hash and an empty one count the same: 20 points, which is enough for Caution
    // without further findings.
    if (!hash || hash->empty())
        push(r.findings, Severity::Medium, "no_code_hash",
             "program carries no code_hash; deployed code cannot be pinned to an audited hash");
    const Json* functions = program->get("functions");
    // A table that is absent or not an object is a medium finding. A table that is present but
    // empty is a low one, since the program did declare it.
    if (!functions || !functions->is_object()) {
        push(r.findings, Severity::Medium, "no_function_table", "program declares no function table");
    } else if (functions->as_object()->empty()) {
        push(r.findings, Severity::Low, "no_functions", "program declares no callable functions");
    } else {
        // Counts the whole table, including functions the loop then skips for not being in write
        // mode.
        r.functions_examined = functions->as_object()->size();
        for (const auto& [name, f] : *functions->as_object()) {  // the map keeps byte order
            const std::string* mode = text_of(f.get("mode"));
            // A function with no mode, or with a mode other than "write", adds no finding.
            if (!mode || *mode != "write") continue;
            const std::string* vis = text_of(f.get("visibility"));
            // A write function that states no visibility is treated as non-public and gets the
            // high finding as well.
            if (!vis || *vis != "public")
                push(r.findings, Severity::High, "non_public_write",
                     "function '" + name + "' is " + (vis ? *vis : std::string()) +
                         "-visibility and state-mutating: a privileged backdoor-class entry point");
            const Json* effects = f.get("effects");
            const Json* writes = effects && effects->is_object() ? effects->get("writes") : nullptr;
            const Json* events = effects && effects->is_object() ? effects->get("events") : nullptr;
            // One non-empty list, writes or events, is enough to pass. This check is independent
            // of the visibility check, so a single function can raise both findings: 40 + 20 = 60.
            if (!non_empty_list(writes) && !non_empty_list(events))
                push(r.findings, Severity::Medium, "undeclared_effects",
                     "function '" + name + "' is write-mode but declares no state writes or events");
        }
    }
    // The sum stays uncapped while the reported score stops at MAX_SCORE: five high findings add
    // up to 200 and are reported as 100.
    uint32_t sum = 0;
    bool high = false;
    for (const auto& f : r.findings) {
        sum += POINTS[size_t(f.severity)];
        high = high || f.severity == Severity::High;
    }
    r.score = std::min(sum, MAX_SCORE);
    // A high finding decides the verdict whatever the sum is. Without one the sum decides: no hash
    // plus an empty function table gives 20 + 5 = 25, hence Caution.
    r.verdict = high ? RiskVerdict::Dangerous : sum >= CAUTION_FROM ? RiskVerdict::Caution : RiskVerdict::Safe;
    return r;
}

// A failed snapshot is an error, but an address without a contract is a normal result with its own
// verdict, so callers have to look at the verdict and not just at success.
error::Result<ContractRisk> screen_contract(const chain::ChainClient& chain, std::string_view address) {
    auto contracts = chain.contracts_snapshot();
    if (!contracts) return error::fail(contracts.error());
    if (const Json* record = contracts->get(address)) return screen_program(address, *record);
    ContractRisk r;
    r.contract = std::string(address);
    r.verdict = RiskVerdict::NotAContract;
    // This finding explains the verdict and is not tallied: the score keeps its default.
    push(r.findings, Severity::Medium, "not_a_contract", "address has no deployed contract in committed state");
    return r;
}

GenericJson to_json(const Finding& f) {
    GenericJson o = GenericJson::object();
    o.insert("severity", std::string(as_str(f.severity)));
    o.insert("code", f.code);
    o.insert("message", f.message);
    return o;
}

GenericJson to_json(const ContractRisk& r) {
    GenericJson::Array findings;
    for (const auto& f : r.findings) findings.push_back(to_json(f));
    GenericJson o = GenericJson::object();
    o.insert("contract", r.contract);
    o.insert("name", r.name);
    o.insert("verdict", std::string(as_str(r.verdict)));
    o.insert("score", uint64_t(r.score));
    o.insert("findings", GenericJson(std::move(findings)));
    o.insert("functions_examined", r.functions_examined);
    return o;
}

// The three fields are required, which is why their slots are dereferenced without a null test.
// The first one that fails to read ends the decoding, and its error is returned as it is.
jsontext::Read<Finding> finding_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"severity", "code", "message"};
    auto f = jsontext::collect(v, names, "struct Finding", {0, 1, 2});
    if (!f) return std::unexpected(f.error());
    auto sev = jsontext::read_variant(*f->at[0], SEVERITY_TEXTS, "enum Severity");
    if (!sev) return std::unexpected(sev.error());
    auto code = jsontext::read_string(*f->at[1]);
    if (!code) return std::unexpected(code.error());
    auto msg = jsontext::read_string(*f->at[2]);
    if (!msg) return std::unexpected(msg.error());
    return Finding{Severity(*sev), std::move(*code), std::move(*msg)};
}

}  // namespace kelvarin_kwp::agents::security
