#pragma once
// The developer agent's contract drafts, the outside compiler bridge, the development run and
// the deployment task and check of a draft.
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/policy.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_agents/store.hpp"

namespace kelvarin_kwp::agents::developer {

using error::KwpError;
using error::Result;
using kelvarin_core::json::GenericJson;

inline constexpr std::string_view DRAFTS_FILE = "drafts.json";

enum class DraftStatus : uint8_t { Draft, CompileFailed, TestsFailed, AuditRejected, Ready, Deployed, Failed };
std::string_view as_str(DraftStatus s);
std::string_view display_name(DraftStatus s);

struct CompileAttempt {
    uint32_t generation = 0;
    std::string error_type, message;
    bool operator==(const CompileAttempt&) const = default;
};

// Tests, their results, the audit and the gas report are kept as the JSON they were stored as.
struct DraftRecord {
    std::string draft_id, agent_id, spec;
    DraftStatus status = DraftStatus::Draft;
    std::optional<std::string> source;
    std::optional<GenericJson> program;
    std::optional<std::string> program_name, code_hash;
    uint32_t generations = 0, llm_calls = 0;
    std::vector<CompileAttempt> compile_attempts;
    GenericJson::Array tests, test_results;
    std::optional<GenericJson> audit, gas;
    std::optional<std::string> failure_reason, deployed_contract;
    std::optional<int64_t> deployed_height;
    std::optional<std::string> deployed_tx_hash;
    uint64_t created_at = 0, updated_at = 0;
    bool operator==(const DraftRecord&) const = default;
};

GenericJson to_json(const DraftRecord& d);
jsontext::Read<DraftRecord> draft_from(const GenericJson& v);

Result<std::vector<DraftRecord>> load_drafts(const store::AgentStore& st);
Result<void> upsert_draft(const store::AgentStore& st, const DraftRecord& d);
Result<void> mark_deployed(const store::AgentStore& st, std::string_view draft_id, std::string_view contract,
                           int64_t height, std::string_view tx_hash);

struct DeploymentVerification {
    std::string draft_id;
    std::optional<std::string> contract;
    bool present_on_chain = false, code_hash_matches = false, storage_matches_initials = false;
    std::optional<std::string> committed_verdict;
    bool ok = false;
    std::vector<std::string> details;
};
GenericJson to_json(const DeploymentVerification& v);
Result<DeploymentVerification> verify_deployment(const chain::ChainClient& chain, const DraftRecord& d);

// ---- deployment ----

// What a deploy step needs, held for the step only: the owner's unlocked key, the program in
// chain form, its code hash, and the facts the policy decides on.
struct DeployExecution {
    keystore::SignerHandle owner_key;
    kelvarin_core::json::Json program;
    std::string code_hash;
    policy::DeployFacts facts;
};
// A refusal is a text that becomes the task's deny reason.
std::expected<DeployExecution, std::string> prepare_deploy(const runtime::Shared& shared, const store::AgentStore& st,
                                                           std::string_view owner, std::string_view draft_id);

// ---- generated tests, gas report, audit ----

struct GeneratedTest {
    std::string name, function;
    GenericJson args;
    std::string caller;
    bool expect_failure = false;
    std::optional<GenericJson> expect_return;
    std::map<std::string, GenericJson> expect_storage;
};
struct GeneratedTestResult {
    std::string name;
    bool passed = false;
    std::string detail;
    std::optional<int64_t> gas_used;
};
GenericJson to_json(const GeneratedTest& t);
GenericJson to_json(const GeneratedTestResult& r);

bool is_valid_address(std::string_view text);
std::string test_generation_system_prompt(const GenericJson& program);
Result<std::vector<GeneratedTest>> parse_generated_tests(std::string_view reply, const GenericJson& program);
std::vector<GeneratedTestResult> run_generated_tests(const GenericJson& program, std::string_view owner,
                                                     const std::vector<GeneratedTest>& tests, int64_t height);
std::string failure_list(const std::vector<GeneratedTestResult>& results);

// The static deployment estimate: instructions of all functions and invariants, no measurements.
// The stored form of a gas report, measured gas per function in name order.
GenericJson gas_report_json(int64_t estimate, std::string_view method, const std::map<std::string, int64_t>& measured);
GenericJson gas_report(const GenericJson& program);
// The static deployment estimate with the largest measured gas of each tested function.
GenericJson gas_report_with_tests(const GenericJson& program, const std::vector<GeneratedTest>& tests,
                                  const std::vector<GeneratedTestResult>& results);
// Equal kind and value: integers never equal floats, arrays element by element, objects by
// their members in any order.
bool json_equal(const GenericJson& a, const GenericJson& b);
// Whether an instruction list holds the opcode as the head of itself or of any nested list.
bool code_has_opcode(const GenericJson& code, std::string_view op);
// A copy of the program whose functions all carry "effects" and "mode", derived from their code
// where the compiled program left them out.
GenericJson normalize_program(const GenericJson& program);
// The audit report: screening, own findings, capability notes, verdict and score.
GenericJson audit_program(const GenericJson& program, const std::optional<capability::GrantView>& grant,
                          const std::vector<GeneratedTestResult>& results);

// ---- the development run ----

// One model call of a development run: budget, access, the call, usage, charge and audit entry.
// A failure is the text the run records as the draft's failure reason.
std::expected<llm::LlmResponse, std::string> llm_call(const runtime::Shared& s, const store::AgentStore& st,
                                                      const model::AgentRecord& agent, const llm::LlmRequest& request,
                                                      std::string_view draft_id, std::string_view purpose);
// Turns a specification into a new draft by generations of code, compilation and generated tests,
// then audits and measures a verified program; `max_attempts` is bounded to 1..5.
Result<DraftRecord> run_development(const runtime::Shared& s, const store::AgentStore& st,
                                    const model::AgentRecord& agent, std::string_view spec, uint64_t max_attempts);

// The source in a model reply: the first fenced block that holds a contract, else the text from
// a line starting with "contract ".
std::optional<std::string> extract_source(std::string_view reply);

}  // namespace kelvarin_kwp::agents::developer

namespace kelvarin_kwp::tavro_compile {

using kelvarin_core::json::GenericJson;

struct CompileFailure {
    std::string error_type, message;
};

class TavroCompiler {
public:
    static error::Result<TavroCompiler> from_env();
    TavroCompiler(std::string interpreter, std::string bridge, std::string tree)
        : interpreter_(std::move(interpreter)), bridge_(std::move(bridge)), tree_(std::move(tree)) {}
    // Runs the bridge once; blocks up to the time-out.
    std::expected<GenericJson, CompileFailure> compile(std::string_view source) const;
    // `compile` on a thread of its own with copies of the settings and source, so the caller can
    // wait without holding anything; a task that throws surfaces from the future's get().
    std::future<std::expected<GenericJson, CompileFailure>> compile_async(std::string source) const;
    void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

private:
    std::string interpreter_, bridge_, tree_;
    std::chrono::milliseconds timeout_ = std::chrono::seconds(30);
};

std::string tavro_knowledge_base();

}  // namespace kelvarin_kwp::tavro_compile
