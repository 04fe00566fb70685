// Contract drafts in drafts.json, the deployment check of a draft and source extraction.
#include <algorithm>

#include "kelvarin_agents/convert.hpp"
#include "kelvarin_agents/agents/security.hpp"
#include "kelvarin_agents/developer.hpp"
#include "kelvarin_agents/keystore.hpp"
#include "kelvarin_core/json.hpp"
#include "try.hpp"

namespace kelvarin_kwp::agents::developer {

namespace {

using runtime::obj;
// Indexed by the numeric value of DraftStatus, and draft_from turns a position here back into the
// enum. The order must follow the enumerators, and changing a text makes drafts already stored
// under the old one unreadable.
constexpr std::string_view STATUS_TEXTS[] = {"draft", "compile_failed", "tests_failed", "audit_rejected", "ready", "deployed", "failed"};
// Runs parallel to STATUS_TEXTS and needs the same order; these names are for display and are not
// read back.
constexpr std::string_view STATUS_NAMES[] = {"Draft", "CompileFailed", "TestsFailed", "AuditRejected", "Ready", "Deployed", "Failed"};

GenericJson opt_text(const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(nullptr); }

// A missing key and an explicit null both read as absent, which matches opt_text writing null. A
// value of another type is an error, not an absence.
jsontext::Read<std::optional<std::string>> opt_string(const GenericJson* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = jsontext::read_string(*v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// Reads at 64 bits first so that too large a number is rejected instead of wrapped: 4294967295
// passes, while 4294967296 would otherwise become 0.
jsontext::Read<uint32_t> read_u32(const GenericJson& v) {
    auto n = jsontext::read_u64(v);
    if (!n) return std::unexpected(n.error());
    if (*n > UINT32_MAX) return std::unexpected("invalid value: integer `" + std::to_string(*n) + "`, expected u32");
    return uint32_t(*n);
}

jsontext::Read<CompileAttempt> attempt_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"generation", "error_type", "message"};
    jsontext::Fields f;
    // The position of a key in names is its position in f.at, and the last argument lists the
    // positions that must be present. That is why the required entries are dereferenced without a
    // null check.
    KWP_TRY(f, jsontext::collect(v, names, "struct CompileAttempt", {0, 1, 2}));
    CompileAttempt a;
    KWP_TRY(a.generation, read_u32(*f.at[0]));
    KWP_TRY(a.error_type, jsontext::read_string(*f.at[1]));
    KWP_TRY(a.message, jsontext::read_string(*f.at[2]));
    return a;
}

// The stored forms of a draft's tests, results, audit and gas report: each is read as its record
// (required keys present, every value of its type, unknown keys dropped) and kept in its written form.
jsontext::Read<GenericJson> test_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"name", "function", "args", "caller", "expect_failure", "expect_return", "expect_storage"};
    jsontext::Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct GeneratedTest", {0, 1, 2, 3}));
    GeneratedTest t;
    KWP_TRY(t.name, jsontext::read_string(*f.at[0]));
    KWP_TRY(t.function, jsontext::read_string(*f.at[1]));
    t.args = jsontext::collapse(*f.at[2]);
    KWP_TRY(t.caller, jsontext::read_string(*f.at[3]));
    // Positions 4 to 6 are not in the required list, so each is tested for null before use; when
    // missing, the field keeps the value GeneratedTest starts with.
    if (f.at[4]) KWP_TRY(t.expect_failure, jsontext::read_bool(*f.at[4]));
    // A null expect_return means that the test states no expected value, the same as leaving the
    // key out.
    if (f.at[5] && !f.at[5]->is_null()) t.expect_return = jsontext::collapse(*f.at[5]);
    if (f.at[6]) {
        const auto* m = f.at[6]->as_object();
        if (!m) return std::unexpected(jsontext::invalid_type(*f.at[6], "a map"));
        for (const auto& [k, e] : *m) t.expect_storage[k] = jsontext::collapse(e);
    }
    // Writing the record out again is what drops unknown keys and gives each stored test the same
    // shape.
    return to_json(t);
}

jsontext::Read<GenericJson> test_result_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"name", "passed", "detail", "gas_used"};
    jsontext::Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct GeneratedTestResult", {0, 1, 2}));
    GeneratedTestResult r;
    KWP_TRY(r.name, jsontext::read_string(*f.at[0]));
    KWP_TRY(r.passed, jsontext::read_bool(*f.at[1]));
    KWP_TRY(r.detail, jsontext::read_string(*f.at[2]));
    // gas_used may be missing or null, and r.gas_used then keeps its initial state.
    if (f.at[3] && !f.at[3]->is_null()) KWP_TRY(r.gas_used, jsontext::read_i64(*f.at[3]));
    return to_json(r);
}

jsontext::Read<GenericJson> gas_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"deploy_estimate", "deploy_method", "per_function_measured"};
    jsontext::Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct GasReport", {0, 1, 2}));
    int64_t estimate = 0;
    KWP_TRY(estimate, jsontext::read_i64(*f.at[0]));
    std::string method;
    KWP_TRY(method, jsontext::read_string(*f.at[1]));
    const auto* m = f.at[2]->as_object();
    if (!m) return std::unexpected(jsontext::invalid_type(*f.at[2], "a map"));
    std::map<std::string, int64_t> measured;
    // One measurement that is not an integer fails the whole report, so a partly filled map is
    // never returned.
    for (const auto& [k, e] : *m) KWP_TRY(measured[k], jsontext::read_i64(e));
    return gas_report_json(estimate, method, measured);
}

// All six keys are required. The findings and notes are read into typed values first and then
// rebuilt as JSON, so one malformed finding makes the whole draft unreadable, not just its audit.
jsontext::Read<GenericJson> audit_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"verdict", "score", "findings", "functions_examined", "capability_notes",
                                          "audited_code_hash"};
    jsontext::Fields f;
    KWP_TRY(f, jsontext::collect(v, names, "struct AuditReport", {0, 1, 2, 3, 4, 5}));
    std::string verdict, hash;
    KWP_TRY(verdict, jsontext::read_string(*f.at[0]));
    uint32_t score = 0;
    // Read through read_u32 for the range check, then widened to 64 bits below because that is the
    // width the JSON value is built with.
    KWP_TRY(score, read_u32(*f.at[1]));
    std::vector<security::Finding> findings;
    KWP_TRY(findings, model::list_from(*f.at[2], security::finding_from));
    uint64_t examined = 0;
    KWP_TRY(examined, jsontext::read_u64(*f.at[3]));
    std::vector<std::string> notes;
    KWP_TRY(notes, model::list_from(*f.at[4], jsontext::read_string));
    KWP_TRY(hash, jsontext::read_string(*f.at[5]));
    GenericJson::Array fl, nl;
    for (const auto& x : findings) fl.push_back(security::to_json(x));
    for (const auto& n : notes) nl.emplace_back(n);
    return obj({{"verdict", verdict},
                {"score", GenericJson(uint64_t(score))},
                {"findings", GenericJson(std::move(fl))},
                {"functions_examined", GenericJson(examined)},
                {"capability_notes", GenericJson(std::move(nl))},
                {"audited_code_hash", hash}});
}

// A missing list reads as empty.
jsontext::Read<GenericJson::Array> json_list(const GenericJson* v, jsontext::Read<GenericJson> (*one)(const GenericJson&)) {
    // Only an absent key is treated as empty here; a null that is present goes on to list_from
    // like any other value.
    if (!v) return GenericJson::Array{};
    return model::list_from(*v, one);
}

// Replaces the whole file with the given list, so the caller must hold the file's lock from its
// load until this returns, as upsert_draft and mark_deployed do.
Result<void> save_drafts(const store::AgentStore& st, const std::vector<DraftRecord>& list) {
    GenericJson::Array out;
    for (const auto& d : list) out.push_back(to_json(d));
    return store::write_pretty(st.dir() / DRAFTS_FILE, GenericJson(std::move(out)));
}

}  // namespace

std::string_view as_str(DraftStatus s) { return STATUS_TEXTS[size_t(s)]; }
std::string_view display_name(DraftStatus s) { return STATUS_NAMES[size_t(s)]; }

// Writes every key, with null for absent values, so a stored draft has the same keys whatever
// stage it reached. The names must agree with the list in draft_from; a key renamed on one side
// only is lost or fails on the next load.
GenericJson to_json(const DraftRecord& d) {
    GenericJson::Array attempts;
    for (const auto& a : d.compile_attempts)
        attempts.push_back(obj({{"generation", GenericJson(uint64_t(a.generation))},
                                {"error_type", a.error_type},
                                {"message", a.message}}));
    return obj({{"draft_id", d.draft_id},
                {"agent_id", d.agent_id},
                {"spec", d.spec},
                {"status", std::string(as_str(d.status))},
                {"source", opt_text(d.source)},
                {"program", d.program ? *d.program : GenericJson(nullptr)},
                {"program_name", opt_text(d.program_name)},
                {"code_hash", opt_text(d.code_hash)},
                {"generations", GenericJson(uint64_t(d.generations))},
                {"llm_calls", GenericJson(uint64_t(d.llm_calls))},
                {"compile_attempts", GenericJson(std::move(attempts))},
                {"tests", GenericJson(d.tests)},
                {"test_results", GenericJson(d.test_results)},
                {"audit", d.audit ? *d.audit : GenericJson(nullptr)},
                {"gas", d.gas ? *d.gas : GenericJson(nullptr)},
                {"failure_reason", opt_text(d.failure_reason)},
                {"deployed_contract", opt_text(d.deployed_contract)},
                {"deployed_height", d.deployed_height ? GenericJson(*d.deployed_height) : GenericJson(nullptr)},
                {"deployed_tx_hash", opt_text(d.deployed_tx_hash)},
                {"created_at", GenericJson(d.created_at)},
                {"updated_at", GenericJson(d.updated_at)}});
}

// The inverse of to_json. Tests, results, audit and gas go through their own readers, which check
// and normalise them, while the compiled program is kept as JSON without a check of its structure.
jsontext::Read<DraftRecord> draft_from(const GenericJson& v) {
    constexpr std::string_view names[] = {
        "draft_id", "agent_id", "spec", "status", "source", "program", "program_name", "code_hash",
        "generations", "llm_calls", "compile_attempts", "tests", "test_results", "audit", "gas",
        "failure_reason", "deployed_contract", "deployed_height", "deployed_tx_hash", "created_at", "updated_at"};
    jsontext::Fields f;
    // These numbers are positions in names, so a key inserted in the middle shifts them as well as
    // each f.at index below. The optional keys may be missing, so a stored draft without them
    // still loads.
    KWP_TRY(f, jsontext::collect(v, names, "struct DraftRecord", {0, 1, 2, 3, 8, 9, 19, 20}));
    DraftRecord d;
    KWP_TRY(d.draft_id, jsontext::read_string(*f.at[0]));
    KWP_TRY(d.agent_id, jsontext::read_string(*f.at[1]));
    KWP_TRY(d.spec, jsontext::read_string(*f.at[2]));
    size_t st;
    // read_variant gives the position of the text in STATUS_TEXTS: "ready" is at position 4 and
    // becomes DraftStatus(4). A text that is not in the table is an error.
    KWP_TRY(st, jsontext::read_variant(*f.at[3], STATUS_TEXTS, "enum DraftStatus"));
    d.status = DraftStatus(st);
    KWP_TRY(d.source, opt_string(f.at[4]));
    if (f.at[5] && !f.at[5]->is_null()) d.program = jsontext::collapse(*f.at[5]);
    KWP_TRY(d.program_name, opt_string(f.at[6]));
    KWP_TRY(d.code_hash, opt_string(f.at[7]));
    KWP_TRY(d.generations, read_u32(*f.at[8]));
    KWP_TRY(d.llm_calls, read_u32(*f.at[9]));
    // A draft without this key keeps an empty list of attempts.
    if (f.at[10]) KWP_TRY(d.compile_attempts, model::list_from(*f.at[10], attempt_from));
    KWP_TRY(d.tests, json_list(f.at[11], test_from));
    KWP_TRY(d.test_results, json_list(f.at[12], test_result_from));
    if (f.at[13] && !f.at[13]->is_null()) KWP_TRY(d.audit, audit_from(*f.at[13]));
    if (f.at[14] && !f.at[14]->is_null()) KWP_TRY(d.gas, gas_from(*f.at[14]));
    KWP_TRY(d.failure_reason, opt_string(f.at[15]));
    KWP_TRY(d.deployed_contract, opt_string(f.at[16]));
    if (f.at[17] && !f.at[17]->is_null()) KWP_TRY(d.deployed_height, jsontext::read_i64(*f.at[17]));
    KWP_TRY(d.deployed_tx_hash, opt_string(f.at[18]));
    KWP_TRY(d.created_at, jsontext::read_u64(*f.at[19]));
    KWP_TRY(d.updated_at, jsontext::read_u64(*f.at[20]));
    return d;
}

// Takes no lock itself, since the functions that change the file already hold it when they call
// this.
Result<std::vector<DraftRecord>> load_drafts(const store::AgentStore& st) {
    auto v = store::read_json(st.dir() / DRAFTS_FILE);
    if (!v) return error::fail(v.error());
    // No stored value means that no draft has been saved yet, which is an empty list and not an
    // error.
    if (!*v) return std::vector<DraftRecord>{};
    auto list = model::list_from(**v, draft_from);
    // Content that cannot be read must be an error: if it came back as an empty list, the next
    // upsert_draft would overwrite all stored drafts with a single one.
    if (!list) return error::fail(KwpError::from_json(list.error()));
    return std::move(*list);
}

// The pipeline and the agent's worker both rewrite the whole file; each load, change and save
// holds the file's lock so that neither drops the other's draft.
Result<void> upsert_draft(const store::AgentStore& st, const DraftRecord& d) {
    std::lock_guard g(store::file_lock(st.dir() / DRAFTS_FILE));
    auto list = load_drafts(st);
    if (!list) return error::fail(list.error());
    // A draft with the same id is replaced in its place, so the list keeps its order; a new id
    // goes to the end. The record is replaced whole, so the caller's copy must carry each field
    // that should survive.
    auto it = std::find_if(list->begin(), list->end(), [&](const DraftRecord& x) { return x.draft_id == d.draft_id; });
    if (it != list->end()) *it = d;
    else list->push_back(d);
    return save_drafts(st, *list);
}

// Loads the draft afresh under the lock and changes only its deployment fields, status and time,
// so it needs no earlier copy of the record and does not undo other changes to it.
Result<void> mark_deployed(const store::AgentStore& st, std::string_view draft_id, std::string_view contract,
                           int64_t height, std::string_view tx_hash) {
    std::lock_guard g(store::file_lock(st.dir() / DRAFTS_FILE));
    auto list = load_drafts(st);
    if (!list) return error::fail(list.error());
    auto it = std::find_if(list->begin(), list->end(), [&](const DraftRecord& x) { return x.draft_id == draft_id; });
    // An unknown id returns before the save, so the file stays as it was.
    if (it == list->end()) return error::fail(KwpError::not_found("draft " + std::string(draft_id)));
    it->status = DraftStatus::Deployed;
    it->deployed_contract = std::string(contract);
    it->deployed_height = height;
    it->deployed_tx_hash = std::string(tx_hash);
    it->updated_at = model::now_unix();
    return save_drafts(st, *list);
}

GenericJson to_json(const DeploymentVerification& v) {
    GenericJson::Array details;
    for (const auto& d : v.details) details.emplace_back(d);
    return obj({{"draft_id", v.draft_id},
                {"contract", opt_text(v.contract)},
                {"present_on_chain", v.present_on_chain},
                {"code_hash_matches", v.code_hash_matches},
                {"storage_matches_initials", v.storage_matches_initials},
                {"committed_verdict", opt_text(v.committed_verdict)},
                {"ok", v.ok},
                {"details", GenericJson(std::move(details))}});
}

// Compares a draft with what the chain now holds. A draft that was never deployed or a contract
// that is not found is a normal result with a line in details; an error is returned only when the
// snapshot cannot be fetched.
Result<DeploymentVerification> verify_deployment(const chain::ChainClient& chain, const DraftRecord& d) {
    DeploymentVerification v;
    v.draft_id = d.draft_id;
    if (!d.deployed_contract) {
        v.details.emplace_back("draft has not been deployed");
        return v;
    }
    const std::string& address = *d.deployed_contract;
    v.contract = address;
    auto contracts = chain.contracts_snapshot();
    if (!contracts) return error::fail(contracts.error());
    const auto* entry = contracts->is_object() ? contracts->get(address) : nullptr;
    if (!entry) {
        v.details.push_back("contract " + address + " not found in committed state");
        return v;
    }
    v.present_on_chain = true;
    // Stays empty when the committed entry has no program or no text code_hash.
    std::string committed;
    if (const auto* program = entry->get("program"))
        if (const auto* h = program->get("code_hash"); h && h->as_str()) committed = *h->as_str();
    // The emptiness test comes first so that a missing committed hash cannot match a draft whose
    // own hash is an empty string.
    v.code_hash_matches = !committed.empty() && d.code_hash && *d.code_hash == committed;
    v.details.push_back("committed code_hash " + committed + " (draft: " +
                        (d.code_hash ? "Some(" + GenericJson(*d.code_hash).dump() + ")" : std::string("None")) + ")");
    // Starts true and is cleared by the first field that differs, so a draft without a program or
    // without state fields reports a match.
    v.storage_matches_initials = true;
    if (d.program)
        if (const auto* state = d.program->get("state"); state && state->as_object()) {
            const auto* storage = entry->get("storage");
            // Storage that is not an object is treated as missing, and each field then reads as
            // null.
            if (storage && !storage->is_object()) storage = nullptr;
            for (const auto& [name, field] : *state->as_object()) {
                // Both sides fall back to null, so a field with neither an initial nor a stored
                // value counts as equal. With an initial of 0 and a stored 5, the field gets a
                // detail line and the flag turns false.
                const GenericJson initial = field.get("initial") ? *field.get("initial") : GenericJson(nullptr);
                const auto* now = storage ? storage->get(name) : nullptr;
                const GenericJson actual = now ? convert::to_generic(*now) : GenericJson(nullptr);
                if (!json_equal(actual, initial)) {
                    v.details.push_back("storage " + name + " = " + jsontext::compact(actual) + ", initial was " +
                                        jsontext::compact(initial) +
                                        " (post-deploy calls change storage; this is informational once calls occurred)");
                    v.storage_matches_initials = false;
                }
            }
        }
    // Screens the entry taken from the chain, not the draft's own program, so the verdict
    // describes what is really deployed.
    const auto risk = security::screen_program(address, *entry);
    v.details.push_back("committed-state screening: " + std::string(security::display_name(risk.verdict)) + " (score " +
                        std::to_string(risk.score) + ")");
    std::string verdict(security::display_name(risk.verdict));
    // The cast matters because tolower is undefined for negative char values. The detail line
    // above keeps the original spelling; only committed_verdict is in lower case.
    for (auto& c : verdict) c = char(std::tolower(static_cast<unsigned char>(c)));
    v.committed_verdict = verdict;
    // storage_matches_initials is left out on purpose of the result: a contract that has been
    // called normally no longer holds its initial values.
    v.ok = v.code_hash_matches && risk.verdict != security::RiskVerdict::Dangerous;
    return v;
}

// Collects what a deployment needs: the owner's key, the converted program and the facts about the
// draft. A missing draft, program or key, or a failed conversion, is an error. Poor audits, failed
// tests, differing hashes and an earlier deployment are only recorded in facts, so the caller has
// to judge them before it uses the result.
std::expected<DeployExecution, std::string> prepare_deploy(const runtime::Shared& shared, const store::AgentStore& st,
                                                           std::string_view owner, std::string_view draft_id) {
    auto drafts = load_drafts(st);
    if (!drafts) return std::unexpected(drafts.error().to_string());
    auto it = std::find_if(drafts->begin(), drafts->end(), [&](const DraftRecord& d) { return d.draft_id == draft_id; });
    if (it == drafts->end()) return std::unexpected(std::string("deploy draft not found"));
    if (!it->program) return std::unexpected(std::string("deploy draft carries no compiled program"));
    const GenericJson& program = *it->program;
    const auto* hash = program.get("code_hash");
    // Kept apart from the text because an absent hash and an empty one both give an empty
    // code_hash; code_hash_matches needs to tell them apart.
    const bool hash_found = hash && hash->as_string();
    const std::string code_hash = hash_found ? *hash->as_string() : std::string();
    policy::DeployFacts facts;
    facts.draft_found = true;
    std::string audited;
    if (!it->audit) {
        facts.security_verdict = "not_audited";
    } else {
        const auto* verdict = it->audit->get("verdict");
        facts.security_verdict = verdict && verdict->as_string() ? *verdict->as_string() : std::string();
        // Only these two exact lower-case verdicts pass; a missing, non-text or unknown verdict
        // does not.
        facts.security_passed = facts.security_verdict == "safe" || facts.security_verdict == "caution";
        const auto* ah = it->audit->get("audited_code_hash");
        audited = ah && ah->as_string() ? *ah->as_string() : std::string();
    }
    // all_of is true for an empty range, so without the first test a draft that has no results at
    // all would count as tested. A result whose passed is missing or not a bool counts as failed.
    facts.tests_passed = !it->test_results.empty() && std::all_of(it->test_results.begin(), it->test_results.end(), [](const GenericJson& r) {
        const auto* p = r.get("passed");
        return p && std::holds_alternative<bool>(p->variant()) && std::get<bool>(p->variant());
    });
    // Ties three hashes together: the one inside the program, the one on the draft and the one
    // that was audited. If the program and the draft say "b" but the audit examined "a", the audit
    // belongs to another program and the fact is false.
    facts.code_hash_matches = hash_found && it->code_hash && *it->code_hash == code_hash && audited == code_hash;
    facts.already_deployed = it->deployed_contract.has_value();
    // The key is unlocked only after the draft and its program have been found, so a request that
    // cannot go ahead does not reach the keystore.
    auto key = shared.keystore->unlock(owner);
    if (!key)
        return std::unexpected("deploy requires the owner signing key in the keystore (deploy_contract is owner-signed): " +
                               key.error().to_string());
    auto core = convert::to_core(program);
    if (!core) return std::unexpected(core.error().to_string());
    // The key and the program are moved into the result, which becomes their owner.
    return DeployExecution{std::move(*key), std::move(*core), code_hash, std::move(facts)};
}

// Finds contract source in a model's reply, trying the fenced blocks first and plain text second.
// It only looks for the word contract and does not check the syntax, so the result may still fail
// to compile.
std::optional<std::string> extract_source(std::string_view reply) {
    auto trim = [](std::string_view s) {
        // For "  ab " the first kept position is 2 and the last is 3, so two characters are
        // copied. A text of white space alone must return early, as there is no such position.
        const size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string_view::npos) return std::string();
        return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
    };
    size_t open = reply.find("```");
    while (open != std::string_view::npos) {
        // The search starts three characters on, past the opening fence, or it would find that
        // same fence again.
        const size_t close = reply.find("```", open + 3);
        // A fence that is never closed, as in a reply that was cut off, ends the block search; the
        // plain-text search below can still find a line in it that starts with "contract ".
        if (close == std::string_view::npos) break;
        std::string_view block = reply.substr(open + 3, close - open - 3);
        std::string_view body = block;
        const size_t nl = block.find('\n');
        if (nl != std::string_view::npos) {
            const std::string tag = trim(block.substr(0, nl));
            // A first line made only of letters, digits and underscores is taken for a language
            // tag and dropped: "tavro" goes, while "contract A {" stays because of its spaces and
            // brace. An empty first line passes the test as well and is dropped.
            if (std::all_of(tag.begin(), tag.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
                body = block.substr(nl + 1);
        }
        // A block without the word, such as a shell command or sample output, is passed over in
        // favour of a later one.
        if (body.find("contract") != std::string_view::npos) return trim(body);
        // Continues behind the closing fence so that it is not mistaken for the opening of the
        // next block.
        open = reply.find("```", close + 3);
    }
    // The leading newline makes sure that the word starts a line and is not part of a sentence; at
    // + 1 then leaves that newline out. Everything to the end of the reply is returned, including
    // any prose after the contract.
    if (const size_t at = reply.find("\ncontract "); at != std::string_view::npos) return trim(reply.substr(at + 1));
    // The first line of the reply has no newline before it, so it needs its own test.
    if (reply.starts_with("contract ")) return trim(reply);
    return std::nullopt;
}

}  // namespace kelvarin_kwp::agents::developer
