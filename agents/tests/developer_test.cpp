// The developer agent with the mock model and a stand-in compiler bridge: source extraction,
// the bridge's answers and failures, draft storage, and the draft endpoints.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "kelvarin_agents/agents/coordinator.hpp"
#include "kelvarin_agents/api.hpp"
#include "kelvarin_agents/developer.hpp"
#include "support/runtime_fixture.hpp"
#include "support/tavro_programs.hpp"
#include "kelvarin_agents/convert.hpp"
#ifdef KELVARIN_WITH_VM
#include "kelvarin_core/contract.hpp"
#include "kelvarin_engine/full_vm.hpp"
#endif

namespace {

using namespace kwp_test;
namespace dev = kelvarin_kwp::agents::developer;
namespace tc = kelvarin_kwp::tavro_compile;
using kelvarin_core::json::GenericJson;

// The draft keeps its results as a bare array, which is wrapped in a JSON value here so that a
// failed assertion can print it.
std::string jsontext_dump(const GenericJson::Array& a) { return GenericJson(a).dump(); }

const std::string BRIDGE = std::string(KELVARIN_SOURCE_DIR) + "/agents/tests/data/stand_in_bridge.py";

// A valid compiled counter (the mock model's contract and tests name its functions), written
// where the stand-in bridge reads it.
std::string program_file(const std::filesystem::path& dir) {
    using tavro_fixture::parse;
    auto p = tavro_fixture::program_shell(2);
    // The two REQUIREs bound the step: by must be above 0 and at most 100 before anything is
    // stored. With count at 0, by 5 stores and returns 5, while by 0 stops at the first REQUIRE
    // and leaves count alone. The on-VM tests below rely on exactly these results.
    tavro_fixture::add_function(
        p, "increment",
        tavro_fixture::function_shell(
            2,
            parse(R"([["LOAD_ARG","by"],["PUSH_UINT",0],["GT"],["REQUIRE"],["LOAD_ARG","by"],["PUSH_UINT",100],["LE"],)"
                  R"(["REQUIRE"],["LOAD_STATE","count"],["LOAD_ARG","by"],["ADD"],["STORE_STATE","count"],)"
                  R"(["LOAD_STATE","count"],["RETURN"]])"),
            "public", "write", kelvarin_core::json::Json("u64"), parse(R"({"by":"u64"})")));
    // A plain read of count with no parameters, which lets a test look at what earlier increment
    // calls left behind.
    tavro_fixture::add_function(p, "get",
                                tavro_fixture::function_shell(2, parse(R"([["LOAD_STATE","count"],["RETURN"]])"), "public",
                                                              "view", kelvarin_core::json::Json("u64")));
    // Sealing comes after both functions are in place. The shell is moved from here, so a function
    // added to p later would not reach the file.
    const auto sealed = tavro_fixture::seal(std::move(p));
    const auto path = dir / "program.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is handed out.
    std::ofstream(path) << sealed.canonical();
    return path.string();
}

// A fence labelled tavro wins over an earlier plain one, as the second case shows. A label
// followed by more words is not taken as a label, so the whole block counts as plain and its first
// line stays in the source. With no fence, the text from the word contract onward is taken and
// trimmed, and a reply without one gives no source at all.
TEST(DeveloperSource, ExtractionTable) {
    struct Case {
        std::string reply;
        std::optional<std::string> source;
    } cases[] = {
        {"```tavro\ncontract A {}\n```", "contract A {}"},
        {"```\nnote\n``` then ```tavro\ncontract B {}\n```", "contract B {}"},
        {"```tavro extra words\ncontract C {}\n```", "tavro extra words\ncontract C {}"},
        {"Here it is:\ncontract D {}\n", "contract D {}"},
        {"contract E {}", "contract E {}"},
        {"no code at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dev::extract_source(c.reply), c.source) << c.reply;
}

TEST(DeveloperSource, KnowledgeBaseCarriesTheLanguageRules) {
    const std::string kb = tc::tavro_knowledge_base();
    EXPECT_TRUE(kb.starts_with("# TAVRO Contract Language \u2014 Knowledge Base for KWP Developer Agents\n"));
    // Each search starts where the previous heading was found, so a heading that is present but
    // out of order fails just like a missing one.
    size_t at = 0;
    for (std::string_view heading : {"## Program structure", "## Rules that always hold",
                                     "## Safety conventions for generated code", "## Canonical example (compiles as-is)"}) {
        const size_t found = kb.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading;
        at = found;  // the sections come in this order
    }
    // These facts are searched from the start of the text each time, so their order and the
    // section they stand in do not matter.
    for (std::string_view fact : {"fn_dsa_1024, caller, block_height", "at most 512 instructions", "stack depth 64",
                                  "at most 2048", "At most 24 functions", "contract SecureCounter",
                                  "fn set_paused(value: bool)", "`compile_contract`"})
        EXPECT_NE(kb.find(fact), std::string::npos) << fact;
    // The example is a complete fenced block the source extraction takes whole.
    const auto example = dev::extract_source(kb.substr(kb.find("## Canonical example")));
    // The loop above has already asserted the last heading, so the substr that feeds this
    // extraction starts at a real position and not at npos.
    ASSERT_TRUE(example);
    // The two closing braces are those of the last function and of the contract. Finding them at
    // the very end shows that the block was not cut short and that its trailing newline was
    // dropped.
    EXPECT_TRUE(example->ends_with("}\n}"));
}

// The text must be valid JSON, because the parse result is dereferenced without a check. It is
// meant for literals and strings built inside the tests.
GenericJson gj(std::string_view text) { return *GenericJson::parse(text); }

// Codes come out in report order and duplicates are kept, so comparing the vector checks the order
// and number of findings as well as their kinds. The report must hold a findings array whose
// entries each have a text code.
std::vector<std::string> finding_codes(const GenericJson& report) {
    std::vector<std::string> out;
    for (const auto& f : *report.get("findings")->as_array()) out.push_back(*f.get("code")->as_string());
    return out;
}

// A function entry that the screening itself finds nothing in.
std::string fn(std::string_view code, std::string_view mode = "write") {
    // The code argument is spliced in as raw JSON, so it must be the text of a complete
    // instruction array. The declared write to c is the same for every mode.
    return std::string(R"({"visibility":"public","mode":")") + std::string(mode) +
           R"(","effects":{"reads":[],"writes":["c"],"events":[]},"code":)" + std::string(code) + "}";
}

// The scores add up by finding: 40 for a write that makes the verdict dangerous, 20 for a medium
// one, 5 for a division. The owner-only writer has both DIV and MOD but gets one division finding,
// so it scores 40 + 5 = 45. Three divisions give 15 and stay safe, while four give 20 and turn to
// caution.
TEST(DeveloperAudit, FindingsVerdictAndScore) {
    // This has no REQUIRE but is in read mode, so the division is the sole finding it brings.
    // Repeating it under other names raises the score in steps of 5.
    const std::string div = fn(R"([["LOAD_ARG","a"],["DIV"]])", "read");
    // The guard cases show how REQUIRE is recognised: it counts when nested in IF and SC_AND
    // branches, but not when it is merely the operand of a PUSH. The last case gives neither mode
    // nor effects, and the STORE_STATE in its code is enough to treat it as a writer.
    const struct {
        std::string name, functions, invariants;
        std::vector<std::string> codes;
        std::string verdict;
        uint64_t score;
    } cases[] = {
        {"unguarded writer", R"({"inc":)" + fn(R"([["STORE_STATE","c"]])") + "}", "[]", {"unguarded_public_write"}, "dangerous", 40},
        {"invariants only", R"({"inc":)" + fn(R"([["STORE_STATE","c"]])") + "}", R"([[["LOAD_STATE","c"]]])",
         {"public_write_invariants_only"}, "caution", 20},
        {"nested guard", R"({"inc":)" + fn(R"([["IF",[["IF",[["SC_AND",[["REQUIRE"]]]],[]]],[]]])") + "}", "[]", {}, "safe", 0},
        {"guard as a plain text", R"({"inc":)" + fn(R"([["PUSH","REQUIRE"]])") + "}", "[]", {"unguarded_public_write"}, "dangerous", 40},
        {"guarded external call", R"({"inc":)" + fn(R"([["REQUIRE"],["INVOKE","kelv1x","f"]])") + "}", "[]",
         {"public_external_call"}, "caution", 20},
        {"owner-only writer that divides",
         R"({"set":{"visibility":"owner","mode":"write","effects":{"writes":["c"],"events":[]},"code":[["DIV"],["MOD"]]}})", "[]",
         {"non_public_write", "division_runtime_check"}, "dangerous", 45},
        {"four divisions", "{\"a\":" + div + ",\"b\":" + div + ",\"c\":" + div + ",\"d\":" + div + "}", "[]",
         std::vector<std::string>(4, "division_runtime_check"), "caution", 20},
        {"three divisions", "{\"a\":" + div + ",\"b\":" + div + ",\"c\":" + div + "}", "[]",
         std::vector<std::string>(3, "division_runtime_check"), "safe", 15},
        {"mode from the code", R"({"inc":{"visibility":"public","code":[["STORE_STATE","c"]]}})", "[]",
         {"unguarded_public_write"}, "dangerous", 40},
    };
    for (const auto& c : cases) {
        const auto program = gj(R"({"code_hash":"h","functions":)" + c.functions + R"(,"invariants":)" + c.invariants + "}");
        // No grant and no test results are passed, so the findings, verdict and score rest on the
        // program alone.
        const auto report = dev::audit_program(program, std::nullopt, {});
        EXPECT_EQ(finding_codes(report), c.codes) << c.name;
        EXPECT_EQ(*report.get("verdict")->as_string(), c.verdict) << c.name;
        EXPECT_EQ(report.get("score")->as_u64(), c.score) << c.name;
        EXPECT_EQ(*report.get("audited_code_hash")->as_string(), "h") << c.name;
    }
    // Six medium findings: the score is capped, the verdict stays caution.
    std::string six = "{";
    // The functions have no REQUIRE, but the program carries an invariant, so each one is worth
    // 20. The sum would be 6 * 20 = 120, which is reported as 100.
    for (int i = 0; i < 6; ++i) six += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":" + fn(R"([["STORE_STATE","c"]])");
    const auto capped = dev::audit_program(gj(R"({"code_hash":"h","invariants":[[["X"]]],"functions":)" + six + "}}"), std::nullopt, {});
    EXPECT_EQ(capped.get("score")->as_u64(), 100u);
    // A score of 100 with a verdict of caution shows that the verdict is not read off the score
    // alone: a single finding worth 40 is already dangerous.
    EXPECT_EQ(*capped.get("verdict")->as_string(), "caution");
}

// The notes are compared as text, including the None and Some(5) spellings of an optional, so
// changing how a limit is printed breaks this test.
TEST(DeveloperAudit, CapabilityNotes) {
    kelvarin_kwp::capability::GrantView grant;
    grant.calls_used = 3;
    grant.expires_height = 1200;
    dev::GeneratedTestResult pass{"t1", true, "ok", 1}, fail{"t2", false, "x", std::nullopt};
    auto notes = [](const GenericJson& r) { return r.get("capability_notes")->dump(); };
    // This program has no functions table, so there is no note about calling its methods, just the
    // grant and the test tally. One of the two results passed, hence 1/2.
    EXPECT_EQ(notes(dev::audit_program(gj(R"({"code_hash":5})"), grant, {pass, fail})),
              R"x(["agent grant: max_calls None, calls_used 3, expires_height 1200; deployment itself is owner-signed and does not )x"
              R"x(consume agent call budget","generated unit tests: 1/2 passed (all must pass before deployment)"])x");
    grant.max_calls = 5;
    // An empty function table differs from an absent one: it is enough to bring in the note on
    // method calls, with an empty list between the parentheses.
    const auto with_functions = dev::audit_program(gj(R"({"functions":{}})"), grant, {});
    EXPECT_EQ(with_functions.get("capability_notes")->as_array()->size(), 3u);
    EXPECT_NE(notes(with_functions).find("calls to its methods () require"), std::string::npos);
    EXPECT_NE(notes(with_functions).find("max_calls Some(5)"), std::string::npos);
    EXPECT_NE(notes(dev::audit_program(gj("{}"), std::nullopt, {})).find("no on-chain grant exists"), std::string::npos);
    // A code_hash that is not text is reported as an empty string and is not treated as an error.
    EXPECT_EQ(*dev::audit_program(gj(R"({"code_hash":5})"), grant, {}).get("audited_code_hash")->as_string(), "");
}

TEST(DeveloperGas, StaticEstimateAndMeasurements) {
    // Function e gets 513 instructions, one more than the 512 that the knowledge base allows for a
    // function.
    std::string big = "[";
    for (int i = 0; i < 513; ++i) big += std::string(i ? "," : "") + R"(["NOP"])";
    big += "]";
    const auto program = gj(R"({"functions":{"a":{"code":[["X"],["Y"],["Z"]]},"b":{"code":[["IF",[["X"],["Y"]],[["Z"]]]]},)"
                            R"("c":{},"d":{"code":[["PUSH",1.5]]},"e":{"code":)" + big + R"(}},"invariants":[[["X"],["Y"]]]})");
    // The total of 9 fits 3 for a, 4 for b when IF counts along with both its branches, and 2 for
    // the invariant. The 513 entries of e clearly add nothing, and the report is still produced
    // instead of failing.
    const auto plain = dev::gas_report(program);
    EXPECT_EQ(plain.dump(), R"({"deploy_estimate":9,"deploy_method":"static: total instruction count (functions + invariants); )"
                            R"(the VM meters 1 gas per instruction","per_function_measured":{}})");
    // With neither functions nor invariants the estimate is zero, not an error.
    EXPECT_EQ(dev::gas_report(gj("{}")).get("deploy_estimate")->as_u64(), 0u);
    // The tests have no names while the results are called 1, 2 and 3, so the two lists can be
    // matched by position alone. The fourth test has no result, which must not disturb the report.
    std::vector<dev::GeneratedTest> tests(4);
    tests[0].function = tests[1].function = "inc";
    tests[2].function = "dec";
    tests[3].function = "zap";
    const std::vector<dev::GeneratedTestResult> results = {
        {"1", true, "ok", 10}, {"2", true, "ok", 12}, {"3", false, "call failed: x", std::nullopt}};
    // The readings 10 and 12 for inc come out as the single figure 12. The failed dec call has no
    // gas value and zap has no result, so neither gets a key, not even a null one.
    EXPECT_EQ(dev::gas_report_with_tests(program, tests, results).get("per_function_measured")->dump(), R"({"inc":12})");
}

// Replies come from a model, so the reader must find the JSON inside surrounding prose and name
// the exact test and field at fault. These messages are pinned word for word.
TEST(DeveloperTests, SuiteReaderRefusals) {
    // The parameter odd has a type the suite reader does not accept for any value tried here, not
    // even 1, which would fit in a u8.
    const auto program = gj(R"({"functions":{"inc":{"params":{"by":"u64","to":"address","on":"bool","odd":"u8"}},)"
                            R"("get":{"params":{}}},"state":{"count":{"initial":0}}})");
    const std::string ok_test = R"({"function":"get"})";
    // Given values are checked before absent ones: by -1 is refused for its type although to, on
    // and odd are missing too. A u64 must be a plain integer, so 1.0 and "5" are refused while
    // 18446744073709551615, the largest one, passes. Addresses must be in lower case. The long
    // case passes by, to and on, and is stopped at odd.
    const struct {
        std::string reply, error;  // error empty: the reply reads
    } cases[] = {
        {"no json here", "test reply contains no JSON"},
        {"{ not closed", "test reply is not JSON"},
        {"] before [", "test reply is not JSON"},
        {"Here:\n```json\n[" + ok_test + "]\n```\nDone.", ""},
        {R"({"tests":[)" + ok_test + R"(],"notes":1})", "unknown test-suite field: notes"},
        {"{}", "test suite must carry a tests array"},
        {"[]", "test suite must contain 1..=8 tests"},
        {"[1]", "test #0 must be an object"},
        {"[" + ok_test + R"(,{"function":"get","why":1}])", "test #1: unknown field why"},
        {R"([{"args":{}}])", "test #0: function required"},
        {R"([{"function":"nope"}])", "test #0: unknown function nope"},
        {R"([{"function":"get","args":[]}])", "test #0: args must be an object"},
        {R"([{"function":"get","args":{"x":1}}])", "test #0: unknown arg x"},
        {R"([{"function":"inc","args":{"by":-1}}])", "test #0: arg by does not match type u64"},
        {R"([{"function":"inc","args":{"by":1.0}}])", "test #0: arg by does not match type u64"},
        {R"([{"function":"inc","args":{"by":"5"}}])", "test #0: arg by does not match type u64"},
        {R"([{"function":"inc","args":{"by":1,"to":"kelv1ABCDEF0000000000000000000000000000000000"}}])",
         "test #0: arg to does not match type address"},
        {R"([{"function":"inc","args":{"by":18446744073709551615,"to":"kelv1abcdef0000000000000000000000000000000000","on":true,"odd":1}}])",
         "test #0: arg odd does not match type u8"},
        {R"([{"function":"inc","args":{"by":0}}])", "test #0: missing arg to"},
        {R"([{"function":"get","caller":"Anyone"}])", "test #0: caller must be owner|anyone"},
        {R"([{"function":"get","expect_storage":[]}])", "test #0: expect_storage must be an object"},
        {R"([{"function":"get","expect_storage":{"total":1}}])", "test #0: expect_storage names unknown state field total"},
    };
    for (const auto& c : cases) {
        auto got = dev::parse_generated_tests(c.reply, program);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.reply << ": " << got.error().to_string();
        } else {
            ASSERT_FALSE(got) << c.reply;
            // Errors carry the prefix of their kind, so the table holds just the part after it.
            EXPECT_EQ(got.error().to_string(), "invalid: " + c.error) << c.reply;
        }
    }
    // Nine tests is one above the limit of eight, and each is valid by itself, so the count is the
    // sole reason for the refusal.
    std::string nine = "[";
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + ok_test;
    EXPECT_EQ(dev::parse_generated_tests(nine + "]", program).error().to_string(), "invalid: test suite must contain 1..=8 tests");
    // The program is looked at before the entries: the reply [1] would otherwise be refused
    // because its test is not an object.
    EXPECT_EQ(dev::parse_generated_tests("[1]", gj("{}")).error().to_string(), "invalid: program has no function table");
    EXPECT_EQ(dev::parse_generated_tests("[" + ok_test + "]", gj("{}")).error().to_string(),
              "invalid: program has no function table");
    // Defaults: a name from the position, caller owner, no failure expected, no return checked.
    auto read = *dev::parse_generated_tests(R"([{"function":"get","caller":5,"expect_failure":"yes"},)"
                                            R"({"name":"","function":"get","expect_return":null}])", program);
    // A missing name is built from the zero-based position plus one, so the first test becomes
    // test_1. The error messages above use the bare index, where the same test is #0.
    EXPECT_EQ(read[0].name, "test_1");
    // A caller of the wrong JSON type falls back to owner instead of being refused, unlike the
    // text Anyone in the table above. The text yes for expect_failure likewise counts as false.
    EXPECT_EQ(read[0].caller, "owner");
    EXPECT_FALSE(read[0].expect_failure);
    EXPECT_FALSE(read[0].expect_return);
    // A name that is present but empty is kept as it is; the default applies to an absent one.
    EXPECT_EQ(read[1].name, "");
    // An explicit null is an expectation of its own, that the call returns null. Leaving the key
    // out means that the return value is not checked.
    EXPECT_TRUE(read[1].expect_return);
    // Passed tests are left out, and the lines are joined without a newline at the end.
    EXPECT_EQ(dev::failure_list({{"a", true, "ok", 1}, {"b", false, "x", {}}, {"c", false, "y", {}}}),
              "- test 'b': x\n- test 'c': y");
}

TEST(DeveloperDrafts, StoredFormIsReadStrictly) {
    // The status is missing here on purpose, because the read helper adds it and lets a case
    // choose its value.
    const std::string head = R"("draft_id":"d","agent_id":"a","spec":"s","generations":1,"llm_calls":2,"created_at":3,"updated_at":4)";
    // Extra members are appended as raw text, so more has to be empty or begin with a comma.
    auto read = [&](const std::string& more, const std::string& status = "ready") {
        return dev::draft_from(gj("{" + head + R"(,"status":")" + status + "\"" + more + "}"));
    };
    // The smallest draft: lists empty, optionals absent; written back with all 21 keys.
    auto minimal = read("");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(dev::to_json(*minimal).as_object()->size(), 21u);
    EXPECT_TRUE(minimal->tests.empty() && minimal->test_results.empty() && minimal->compile_attempts.empty());
    // Status names are matched with their case, so Ready is not accepted for ready.
    EXPECT_FALSE(read("", "Ready"));

    // The member named extra is unknown to the reader. It is there to show that unknown members
    // inside a section are tolerated and not written back.
    const std::string audit = R"("audit":{"verdict":"safe","score":5,"findings":[{"severity":"low","code":"c","message":"m"}],)"
                              R"("functions_examined":1,"capability_notes":["n"],"audited_code_hash":"h","extra":1})";
    // The functions are given in the order z, a, so the check on the written form can show that
    // they come back sorted by name.
    const std::string gas = R"("gas":{"deploy_estimate":9,"deploy_method":"static","per_function_measured":{"z":1,"a":2}})";
    const std::string test = R"("tests":[{"name":"t","function":"f","args":{},"caller":"owner"}])";
    const std::string result = R"("test_results":[{"name":"t","passed":true,"detail":"ok"}])";
    // An unknown member at the top level does not make the draft unreadable either. Strictness
    // concerns missing fields and bad values.
    auto full = read("," + audit + "," + gas + "," + test + "," + result + R"(,"unknown":true)");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->audit->dump(), R"({"verdict":"safe","score":5,"findings":[{"severity":"low","code":"c","message":"m"}],)"
                                   R"("functions_examined":1,"capability_notes":["n"],"audited_code_hash":"h"})");
    // Measurements are written in key order whatever order they were read in, which keeps the
    // stored text stable from one save to the next.
    EXPECT_EQ(full->gas->dump(), R"({"deploy_estimate":9,"deploy_method":"static","per_function_measured":{"a":2,"z":1}})");
    // Fields that a stored test may leave out are filled in on reading, so writing gives the full
    // form: no failure expected, no return value and no storage to check.
    EXPECT_EQ(GenericJson(full->tests).dump(), R"([{"name":"t","function":"f","args":{},"caller":"owner","expect_failure":false,)"
                                               R"("expect_return":null,"expect_storage":{}}])");
    EXPECT_EQ(GenericJson(full->test_results).dump(), R"([{"name":"t","passed":true,"detail":"ok","gas_used":null}])");

    // Each entry breaks one thing in a draft that is otherwise readable, so the fault text can
    // name just that field. The second audit case has every field but uses an unknown severity,
    // and the message has to quote it.
    const struct {
        std::string more, fault;
    } refused[] = {
        {R"(,"audit":{"verdict":"safe","findings":[],"functions_examined":0,"capability_notes":[],"audited_code_hash":""})",
         "missing field `score`"},
        {R"(,"audit":{"verdict":"safe","score":0,"findings":[{"severity":"grave","code":"c","message":"m"}],)"
         R"("functions_examined":0,"capability_notes":[],"audited_code_hash":""})",
         "grave"},
        {R"(,"gas":{"deploy_estimate":9,"deploy_method":"static"})", "missing field `per_function_measured`"},
        {R"(,"tests":[{"function":"f","args":{},"caller":"owner"}])", "missing field `name`"},
        {R"(,"test_results":[{"name":"t","detail":"ok"}])", "missing field `passed`"},
        {R"(,"compile_attempts":[{"generation":1,"error_type":"E"}])", "missing field `message`"},
    };
    for (const auto& r : refused) {
        auto got = read(r.more);
        ASSERT_FALSE(got) << r.more;
        EXPECT_NE(got.error().find(r.fault), std::string::npos) << got.error();
    }
    // This draft lacks generations while the optional sections are absent as well, so the message
    // shows that the counter is required and does not default to zero.
    auto no_generations = dev::draft_from(gj(R"({"draft_id":"d","agent_id":"a","spec":"s","status":"draft","llm_calls":0,)"
                                             R"("created_at":0,"updated_at":0})"));
    ASSERT_FALSE(no_generations);
    EXPECT_EQ(no_generations.error(), "missing field `generations`");
}

// A chain whose only answer is its committed contracts map.
struct ContractsOnly final : kelvarin_kwp::chain::ChainClient {
    using Json = kelvarin_core::json::Json;
    // Every other query goes through this helper and answers with a not-enabled error. If
    // verification began to depend on more than the contracts map, it would meet a failure instead
    // of made-up chain data.
    template <class T>
    static kelvarin_kwp::error::Result<T> none() {
        return kelvarin_kwp::error::fail(kelvarin_kwp::error::KwpError::not_enabled("test chain"));
    }
    // The test fills this before use. It maps a contract address to its owner, program and
    // storage.
    Json contracts;
    kelvarin_kwp::error::Result<Json> contracts_snapshot() const override { return contracts; }
    kelvarin_kwp::error::Result<uint64_t> height() const override { return none<uint64_t>(); }
    kelvarin_kwp::error::Result<Json> state_snapshot() const override { return none<Json>(); }
    kelvarin_kwp::error::Result<int64_t> balance(std::string_view) const override { return none<int64_t>(); }
    kelvarin_kwp::error::Result<uint64_t> nonce(std::string_view) const override { return none<uint64_t>(); }
    kelvarin_kwp::error::Result<std::optional<kelvarin_kwp::capability::GrantView>> grant(std::string_view) const override {
        return none<std::optional<kelvarin_kwp::capability::GrantView>>();
    }
    kelvarin_kwp::error::Result<void> simulate(const Json&) const override { return none<void>(); }
    kelvarin_kwp::error::Result<std::optional<uint64_t>> find_tx(std::string_view) const override {
        return none<std::optional<uint64_t>>();
    }
    kelvarin_kwp::error::Result<std::vector<kelvarin_kwp::chain::TxHistoryEntry>> tx_history(std::string_view,
                                                                                             size_t) const override {
        return none<std::vector<kelvarin_kwp::chain::TxHistoryEntry>>();
    }
    kelvarin_kwp::error::Result<kelvarin_kwp::chain::ChainStats> chain_stats() const override {
        return none<kelvarin_kwp::chain::ChainStats>();
    }
    kelvarin_kwp::error::Result<kelvarin_kwp::chain::SubmitOutcome> submit(const Json&) override {
        return none<kelvarin_kwp::chain::SubmitOutcome>();
    }
    kelvarin_kwp::error::Result<GenericJson> context_summary(std::string_view) const override { return none<GenericJson>(); }
};

TEST(DeveloperDeployment, VerificationAgainstCommittedState) {
    ContractsOnly chain;
    chain.contracts = *kelvarin_core::json::Json::parse(
        R"({"kelv1c":{"owner":"kelv1o","program":{"code_hash":"h","functions":{"get":{"mode":"view","visibility":"public"}}},)"
        R"("storage":{"count":3,"m":{"a":2,"b":1}}}})");
    // The record is built by hand and changed step by step below, so each report differs from the
    // one before it by a known edit.
    dev::DraftRecord d;
    d.draft_id = "draft-1";
    d.code_hash = "h";
    // The field gone has no initial value and is absent from the committed storage. It produces no
    // line in the details, so just the fields with an initial are compared.
    d.program = gj(R"({"code_hash":"h","state":{"count":{"initial":0},"m":{"initial":{"b":1,"a":2}},"gone":{}}})");
    // The draft is captured by reference, so each call sees the latest edits. The result is
    // dereferenced directly because a failed check is expected as a report with ok false, not as
    // an error.
    auto verify = [&] { return dev::to_json(*dev::verify_deployment(chain, d)).dump(); };

    // Without a deployed address the checks stop at once: the contract and verdict stay null and
    // the single detail gives the reason.
    EXPECT_EQ(verify(), R"({"draft_id":"draft-1","contract":null,"present_on_chain":false,"code_hash_matches":false,)"
                        R"("storage_matches_initials":false,"committed_verdict":null,"ok":false,"details":["draft has not been deployed"]})");
    // This address is not in the committed map, so the report names it but has nothing to compare.
    d.deployed_contract = "kelv1x";
    EXPECT_EQ(verify(), R"({"draft_id":"draft-1","contract":"kelv1x","present_on_chain":false,"code_hash_matches":false,)"
                        R"("storage_matches_initials":false,"committed_verdict":null,"ok":false,)"
                        R"("details":["contract kelv1x not found in committed state"]})");
    // Calls changed the counter: storage no longer holds the initials, but the deployment is sound.
    // An object initial matches whatever the order of its members.
    d.deployed_contract = "kelv1c";
    // Here ok is true although storage_matches_initials is false, so the storage comparison does
    // not decide the outcome. Only count gets a line, 3 against 0; m agrees in spite of its member
    // order.
    EXPECT_EQ(verify(), R"({"draft_id":"draft-1","contract":"kelv1c","present_on_chain":true,"code_hash_matches":true,)"
                        R"("storage_matches_initials":false,"committed_verdict":"safe","ok":true,"details":[)"
                        R"x("committed code_hash h (draft: Some(\"h\"))",)x"
                        R"x("storage count = 3, initial was 0 (post-deploy calls change storage; this is informational once calls occurred)",)x"
                        R"x("committed-state screening: Safe (score 0)"]})x");
    // The program inside the draft still carries h, the same as the committed one. With the
    // draft's own code_hash gone there is nothing to pin the contract to, and ok turns false.
    d.code_hash.reset();
    const auto unpinned = *dev::verify_deployment(chain, d);
    EXPECT_EQ(unpinned.details.at(0), "committed code_hash h (draft: None)");
    EXPECT_FALSE(unpinned.ok);
}

class Developer : public RuntimeFixture {
protected:
    // Environment variables are shared by the whole process, so everything is set again for each
    // test. A test may then unset or replace the bridge and interpreter settings without harming
    // the next one.
    void SetUp() override {
        RuntimeFixture::SetUp();
#ifdef KELVARIN_WITH_VM
        // The tests that expect a ready draft or real gas figures sit behind the same macro, since
        // they need contract calls to be executed by this engine.
        kelvarin_core::contract::register_call_engine(&kelvarin_engine::full_vm::execute_with_settlement);
#endif
        ::setenv("KWP_TAVRO_BRIDGE", BRIDGE.c_str(), 1);
        ::setenv("KWP_TAVRO_PYTHON", "python3", 1);
        ::setenv("KWP_TAVRO_TREE", root.c_str(), 1);
        ::setenv("STAND_IN_PROGRAM", program_file(root).c_str(), 1);
        ::unsetenv("STAND_IN_MODE");
    }
    // The mode is cleared here as well, so a test that stops at a failed assertion does not leave
    // the bridge in a broken mode.
    void TearDown() override {
        ::unsetenv("STAND_IN_MODE");
        RuntimeFixture::TearDown();
    }
    // This builds a new compiler from the environment on each call, so a test must change its
    // variables before calling it.
    tc::TavroCompiler compiler() { return *tc::TavroCompiler::from_env(); }
};

TEST_F(Developer, BridgeAnswersAndFailures) {
    auto ok = compiler().compile("contract A {}");
    ASSERT_TRUE(ok) << ok.error().error_type << ": " << ok.error().message;
    EXPECT_EQ(*ok->get("name")->as_string(), "Sample");
    EXPECT_EQ(kelvarin_core::tavro::verify_program(*kelvarin_kwp::convert::to_core(*ok)).has_value(), true);
    // The initial value is missing before the semicolon. The refusal has to arrive with the
    // compiler's own error type and message, not as a bridge failure.
    auto refused = compiler().compile("state x: u64 = ;");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_type, "ParseError");
    EXPECT_EQ(refused.error().message, "expected a literal");
    // In both modes the bridge starts but gives no usable answer. When there is no output at all,
    // its stderr text goes into the message, as that is the one clue to what happened.
    struct Case {
        std::string mode, prefix;
    } cases[] = {{"garbage", "malformed bridge reply: "}, {"silent", "compiler bridge produced no output (stderr: bridge crashed)"}};
    for (const auto& c : cases) {
        ::setenv("STAND_IN_MODE", c.mode.c_str(), 1);
        auto r = compiler().compile("contract A {}");
        ASSERT_FALSE(r);
        // The separate error type matters to a development run: a ParseError leads to another
        // generation, while a bridge failure ends the run.
        EXPECT_EQ(r.error().error_type, "BridgeError");
        EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    }
    ::setenv("STAND_IN_MODE", "sleep", 1);
    auto c = compiler();
    c.set_timeout(std::chrono::milliseconds(300));
    // The limit is printed in whole seconds, so 300 ms appears as 0s.
    EXPECT_EQ(c.compile("contract A {}").error().message, "compiler bridge timed out after 0s");
    // Two compilations on their own threads at once, each with its own child.
    ::unsetenv("STAND_IN_MODE");
    // Both compilations are started before either result is fetched, so they can overlap. One
    // succeeds and the other is refused, which would reveal answers that got swapped between them.
    auto first = compiler().compile_async("contract A {}");
    auto second = compiler().compile_async("contract B { state x: u64 = ; }");
    EXPECT_TRUE(first.get());
    EXPECT_EQ(second.get().error().error_type, "ParseError");
    ::setenv("KWP_TAVRO_PYTHON", "/nonexistent/python", 1);
    // The interpreter is replaced after both futures have been collected, so no compilation from
    // above is still running while the environment changes. The message must name the path that
    // could not be started.
    EXPECT_TRUE(compiler().compile("x").error().message.starts_with("cannot start TAVRO compiler bridge (/nonexistent/python): "));
}

TEST_F(Developer, ShippedBridgeIsFoundBesideTheProgramAndParallelRunsCountEveryModelCall) {
    // Only the documented settings: no bridge, interpreter or compiler named.
    ::unsetenv("KWP_TAVRO_BRIDGE");
    ::unsetenv("KWP_TAVRO_PYTHON");
    ::unsetenv("KWP_TAVRO_COMPILER");
    auto ok = compiler().compile(
        "contract Counter {\n  state count: u64 = 0;\n  pub view fn get() -> u64 {\n    return count;\n  }\n}\n");
    ASSERT_TRUE(ok) << ok.error().error_type << ": " << ok.error().message;
    EXPECT_EQ(*ok->get("name")->as_string(), "Counter");
    auto refused = compiler().compile("contract Counter {\n  state count: u64 = ;\n}\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_type, "CompileError");
    EXPECT_FALSE(refused.error().message.empty());

    auto a = make_agent("developer");
    constexpr int runs = 30;
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes to its own
    // slot, so no lock is needed. The slots are read after every thread has been joined.
    std::vector<std::optional<dev::DraftRecord>> drafts(runs);
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&, i] {
            // A failed run leaves its slot empty, and the loop after the join turns that into a
            // test failure. The index is captured by value because the loop goes on changing it.
            auto d = rt->develop_contract(a.agent_id, "a counter " + std::to_string(i), 3);
            if (d) drafts[size_t(i)] = std::move(*d);
        });
    for (auto& t : threads) t.join();
    uint64_t calls = 0;
    for (const auto& d : drafts) {
        ASSERT_TRUE(d);
#ifdef KELVARIN_WITH_VM
        EXPECT_EQ(d->status, dev::DraftStatus::Ready) << d->failure_reason.value_or("");
#endif
        calls += d->llm_calls;
    }
    EXPECT_GE(calls, uint64_t(runs));
    // The 30 runs add to one usage counter of the same agent. If two of them read the old value
    // and each wrote back its own sum, the stored total would fall below the sum over the drafts.
    EXPECT_EQ(rt->shared()->store->agent_store(a.agent_id)->load_usage()->llm_calls, calls);
}

TEST_F(Developer, RunCompilesTestsAndAuditsADraft) {
    auto generic = make_agent();
    // The kind of the agent is checked with a specification that is itself fine, so the refusal
    // can come from nothing else.
    EXPECT_EQ(rt->develop_contract(generic.agent_id, "a counter", std::nullopt).error().to_string(),
              "invalid: contract development requires a developer-kind agent (this agent is kind 'generic')");
    auto a = make_agent("developer");
    // Blank is meant in the Unicode sense: the second text consists of an ideographic space, a
    // no-break space and a tab, and it counts as empty just like the first.
    for (std::string_view blank : {" \n ", "\u3000\u00a0\t"})
        EXPECT_EQ(rt->develop_contract(a.agent_id, blank, std::nullopt).error().to_string(),
                  "invalid: specification must be 1..=8192 chars");
    // This is one character over the limit of 8192.
    EXPECT_EQ(rt->develop_contract(a.agent_id, std::string(8193, 'x'), std::nullopt).error().to_string(),
              "invalid: specification must be 1..=8192 chars");

    // The first source does not compile; the retry's does.
    auto d = rt->develop_contract(a.agent_id, "a counter MOCK_BROKEN_ONCE", 3);
    ASSERT_TRUE(d) << d.error().to_string();
    // Only the failed compilation is recorded as an attempt, so there is one entry while
    // generations stands at 2: the broken source and its replacement.
    ASSERT_EQ(d->compile_attempts.size(), 1u);
    EXPECT_EQ(d->compile_attempts[0].error_type, "ParseError");
    EXPECT_EQ(d->generations, 2u);
    EXPECT_EQ(d->program_name, std::optional<std::string>("Sample"));
#ifdef KELVARIN_WITH_VM
    // The mock's three tests pass on the VM, the audit finds nothing high: the draft is ready.
    ASSERT_EQ(d->status, dev::DraftStatus::Ready) << d->failure_reason.value_or("") << jsontext_dump(d->test_results);
    ASSERT_EQ(d->test_results.size(), 3u);
    // The measured gas comes from the generated tests that called increment successfully, so a
    // value here shows that their results reached the gas report.
    EXPECT_EQ(d->gas->get("per_function_measured")->get("increment")->dump() != "null", true);
    // The audit names the hash of the program it examined. If the two differed, the verdict would
    // belong to other code than the draft holds.
    EXPECT_EQ(*d->audit->get("audited_code_hash")->as_string(), *d->code_hash);
#endif
    auto stored = *dev::load_drafts(*rt->shared()->store->agent_store(a.agent_id));
    ASSERT_EQ(stored.size(), 1u);
    // Comparing the full written form shows that the stored draft is the finished one and not a
    // state saved midway through the run.
    EXPECT_EQ(dev::to_json(stored[0]).dump(), dev::to_json(*d).dump());
    // Two generations need at least two model calls; any calls beyond those are allowed for by the
    // lower bound.
    EXPECT_GE(rt->shared()->store->agent_store(a.agent_id)->load_usage()->llm_calls, 2u);

    // A bridge failure ends the run at once.
    ::setenv("STAND_IN_MODE", "garbage", 1);
    // Five generations are allowed here, but the count stops at 1, as another source would not
    // cure a bad bridge. The run still returns a draft, with the failure recorded in it, instead
    // of an error.
    auto failed = *rt->develop_contract(a.agent_id, "another", 5);
    EXPECT_EQ(failed.status, dev::DraftStatus::Failed);
    EXPECT_TRUE(failed.failure_reason->starts_with("compiler bridge error: malformed bridge reply: "));
    EXPECT_EQ(failed.generations, 1u);
}

TEST_F(Developer, DraftEndpointsDeployOnlyReadyDrafts) {
    auto a = make_agent("developer");
    auto router = kelvarin_kwp::api::router(rt);
    auto call = [&](std::string method, std::string target) {
        return router.dispatch({std::move(method), std::move(target), std::nullopt, ""});
    };
    const std::string base = "/api/kwp/agents/" + a.agent_id + "/drafts";
    EXPECT_EQ(call("GET", base).body, "[]");
    auto st = *rt->shared()->store->agent_store(a.agent_id);
    // The status is left at its default, which is the Draft that the refusal below quotes.
    dev::DraftRecord draft;
    draft.draft_id = "draft-1";
    draft.agent_id = a.agent_id;
    draft.spec = "s";
    // The draft is written straight to the store, so the endpoint is tested without a development
    // run before it.
    ASSERT_TRUE(dev::upsert_draft(st, draft));
    auto refused = call("POST", base + "/draft-1/deploy");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(*GenericJson::parse(refused.body)->get("error")->as_string(),
              "denied: draft is not deployable (status: Draft); only drafts that passed compilation, generated tests and "
              "the security audit can be deployed");
    // An unknown draft is a 404, while a known one in the wrong state is a 403.
    EXPECT_EQ(call("POST", base + "/draft-9/deploy").status, 404);

    draft.status = dev::DraftStatus::Ready;
    // Saving under the same id replaces the stored draft, so the next request finds it ready.
    ASSERT_TRUE(dev::upsert_draft(st, draft));
    auto first = call("POST", base + "/draft-1/deploy");
    ASSERT_EQ(first.status, 200) << first.body;
    auto task = *GenericJson::parse(first.body);
    // This draft has no program, hash or gas report. The instruction and rationale are still
    // built, with empty text in those places and 0 for the estimate.
    EXPECT_EQ(*task.get("instruction")->as_string(), "Deploy audited TAVRO draft draft-1 (code_hash )");
    EXPECT_NE(task.get("plan")->get("rationale")->as_string()->find("(contract , code_hash )"), std::string::npos);
    // The three escaped bytes are the UTF-8 form of the almost-equal sign.
    EXPECT_NE(task.get("plan")->get("rationale")->as_string()->find("deploy \xe2\x89\x88 0 (static)"), std::string::npos);
    // Asking for a deployment does not use up the draft: it stays ready, and a second request
    // creates a task of its own.
    auto second = *GenericJson::parse(call("POST", base + "/draft-1/deploy").body);
    EXPECT_NE(*second.get("task_id")->as_string(), *task.get("task_id")->as_string());
    EXPECT_EQ(rt->list_tasks(a.agent_id)->size(), 2u);

    auto verify = *GenericJson::parse(call("GET", base + "/draft-1/verify").body);
    // Two deploy tasks exist by now, but verification goes by the draft's recorded contract, which
    // is still missing.
    EXPECT_EQ(verify.get("ok")->dump(), "false");
    EXPECT_EQ(verify.get("details")->dump(), R"(["draft has not been deployed"])");
    ASSERT_TRUE(dev::mark_deployed(st, "draft-1", "kelv1c", 4, "ab"));
    EXPECT_EQ(dev::load_drafts(st)->at(0).status, dev::DraftStatus::Deployed);
    // Marking an unknown draft is refused, so no record is created for it.
    EXPECT_EQ(dev::mark_deployed(st, "d-1", "x", 1, "y").error().to_string(), "not found: draft d-1");
}

TEST_F(Developer, ConcurrentDraftWritersKeepEveryDraft) {
    auto a = make_agent("developer");
    auto st = *rt->shared()->store->agent_store(a.agent_id);
    dev::DraftRecord base;
    base.agent_id = a.agent_id;
    base.spec = "s";
    base.draft_id = "draft-0";
    // The draft to be marked must be stored before the threads start, since marking one that does
    // not exist yet is an error.
    ASSERT_TRUE(dev::upsert_draft(st, base));
    // Development runs add drafts while a deploy step marks the first one deployed.
    std::vector<std::thread> writers;
    // Every id combines the writer and the step, as in draft-3-7, so no writer replaces another's
    // draft and the final number is predictable.
    for (int w = 1; w <= 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 10; ++i) {
                dev::DraftRecord d = base;
                d.draft_id = "draft-" + std::to_string(w) + "-" + std::to_string(i);
                EXPECT_TRUE(dev::upsert_draft(st, d));
            }
        });
    // This thread changes an existing entry while the others add new ones to the same agent's
    // drafts. Saving an outdated list from either side would lose drafts or undo the mark.
    writers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(dev::mark_deployed(st, "draft-0", "kelv1c", i, "ab"));
    });
    for (auto& t : writers) t.join();
    auto drafts = *dev::load_drafts(st);
    // Four writers with ten drafts each, plus draft-0, make 41.
    EXPECT_EQ(drafts.size(), 41u);
    // The marked draft keeps its place at the front: updating it changes the entry where it
    // stands.
    EXPECT_EQ(drafts.at(0).status, dev::DraftStatus::Deployed);
    // The marks come from a single thread in rising order, so the last one, with height 9, has to
    // remain.
    EXPECT_EQ(drafts.at(0).deployed_height, 9);
}

#ifdef KELVARIN_WITH_VM
TEST_F(Developer, GeneratedTestsRunInOrderOnAPrivateRegistry) {
    std::ifstream in(program_file(root));
    const auto program = *GenericJson::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // The owner has the form of a real address, kelv1 and 40 lower-case hex digits, so that the
    // calls themselves can go through.
    const std::string owner = "kelv1" + std::string(40, 'a');
    auto test = [](std::string fn, GenericJson args, bool fail, std::optional<GenericJson> ret = std::nullopt,
                   std::map<std::string, GenericJson> storage = {}) {
        return dev::GeneratedTest{"t", std::move(fn), std::move(args), "owner", fail, std::move(ret), std::move(storage)};
    };
    // The tests share one registry, so each starts from what the last one left: count goes to 5,
    // stays at 5 when by 0 is refused, then goes to 6. The two reads therefore expect 6, and
    // running them in another order or on fresh registries would give other results.
    const std::vector<dev::GeneratedTest> tests = {
        test("increment", gj(R"({"by":5})"), false, gj("5"), {{"count", gj("5")}}),
        test("increment", gj(R"({"by":0})"), true),
        test("increment", gj(R"({"by":1})"), true),  // succeeds, so its write stays
        test("get", gj("{}"), false, gj("6.0"), {{"count", gj("7")}, {"other", gj("1")}}),
        test("get", gj("{}"), false, gj("6")),
    };
    const auto results = dev::run_generated_tests(program, owner, tests, 1);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_TRUE(results[0].passed) << results[0].detail;
    EXPECT_EQ(results[0].detail, "ok");
    EXPECT_TRUE(results[0].gas_used);
    EXPECT_TRUE(results[1].passed);
    EXPECT_TRUE(results[1].detail.starts_with("failed as expected: ")) << results[1].detail;
    // A refused call has no gas figure, even though the test passes.
    EXPECT_FALSE(results[1].gas_used);
    EXPECT_FALSE(results[2].passed);
    // The flag expect_failure judges the outcome but does not undo anything, which is why the
    // reads after it find 6 and not 5.
    EXPECT_EQ(results[2].detail, "expected the call to fail, but it succeeded");
    EXPECT_TRUE(results[2].gas_used);
    EXPECT_FALSE(results[3].passed);
    // All mismatches are gathered into one line instead of stopping at the first. The integer 6
    // does not equal 6.0, and a storage field that does not exist reads as null.
    EXPECT_EQ(results[3].detail, "return value 6 != expected 6.0; storage count = 6, expected 7; storage other = null, expected 1");
    EXPECT_TRUE(results[4].passed) << results[4].detail;

    // A registry that cannot be called fails every test, expected failures included or not.
    const auto bad_owner = dev::run_generated_tests(program, "owner", {tests[0], tests[1]}, 1);
    // The text owner is not an address, so the call fails before the contract's own checks can
    // matter.
    EXPECT_EQ(bad_owner[0].detail.rfind("call failed: ", 0), 0u) << bad_owner[0].detail;
    // The second test expects a failure and gets one, so it passes whatever the cause of that
    // failure was.
    EXPECT_TRUE(bad_owner[1].passed);
    // The extra member has no effect on the functions, but a fraction cannot be converted to the
    // on-chain form. The fault thus lies in setting up the registry and not in a call.
    GenericJson fractional = program;
    fractional.insert("extra", gj("1.5"));
    for (const auto& r : dev::run_generated_tests(fractional, owner, {tests[0], tests[1]}, 1)) {
        // This is where setup faults differ from failed calls: the test that expects a failure
        // does not pass either, because no call was made.
        EXPECT_FALSE(r.passed);
        EXPECT_EQ(r.detail, "registry conversion failed: invalid: non-integer number not supported on-chain: 1.5");
    }
}

TEST_F(Developer, ApprovedDeploymentPutsTheReadyDraftOnChain) {
    // An owner whose key the daemon's vault holds, funded and granting the agent's key.
    auto& keys = *rt->shared()->keystore;
    const auto owner_key = *keys.create_key("ed25519-demo");
    fund(owner_key.address, 1000);
    const auto agent_key = *keys.create_key("ed25519-demo");
    model::AgentRecord a{agent_key.address, owner_key.address, "developer", "dev", agent_key.algorithm,
                         agent_key.public_key, model::AgentStatus::Running, model::now_unix()};
    // The record is saved first and registered after that, so the agent exists in the store when
    // the runtime takes it up.
    ASSERT_TRUE(rt->shared()->store->agent_store(a.agent_id)->save_agent(a));
    ASSERT_TRUE(rt->register_agent(a));
    // The grant ties the agent's own key to the owner's account, with a transfer limit of 10, an
    // end at height 1000 and an empty recipient list.
    Json policy = Json::object();
    policy.set("algorithm", a.algorithm);
    policy.set("public_key", a.public_key);
    policy.set("max_transfer", Json(10));
    policy.set("expires_height", Json(1000));
    policy.set("allow_recipients", Json::list());
    const auto signer = *keys.unlock(owner_key.address);
    const auto nonce = *chain_client->nonce(owner_key.address);
    // The owner signs the grant, using the nonce just read from the chain.
    auto grant_tx = kelvarin_core::core::create_signed_tx_v2(signer.wallet(), owner_key.address, 0, nonce, "grant_agent",
                                                             policy, std::nullopt, nullptr, true);
    ASSERT_TRUE(grant_tx) << grant_tx.error().message;
    ASSERT_TRUE(chain_client->submit(*grant_tx));
    set_mode("testnet_write");

    auto d = rt->develop_contract(a.agent_id, "a counter", 3);
    ASSERT_TRUE(d && d->status == dev::DraftStatus::Ready) << (d ? d->failure_reason.value_or("") : d.error().to_string());
    // The draft was asserted to be ready above, which is the state this call requires.
    auto t = rt->submit_deploy_task(a.agent_id, d->draft_id);
    ASSERT_TRUE(t) << t.error().to_string();
    // The task must halt for approval by itself. Reaching this state before approve is called
    // shows that the deployment does not go ahead unattended in this mode.
    auto waiting = *rt->wait_task(a.agent_id, t->task_id, std::chrono::seconds(20));
    ASSERT_EQ(waiting.state, TaskState::AwaitingApproval) << waiting.deny_reason.value_or("") << waiting.error.value_or("");
    ASSERT_TRUE(rt->approve(a.agent_id, t->task_id));
    auto done = settle(a.agent_id, t->task_id, TaskState::AwaitingApproval);
    ASSERT_EQ(done.state, TaskState::Done) << done.deny_reason.value_or("") << done.error.value_or("");
    const auto deployed = dev::load_drafts(*rt->shared()->store->agent_store(a.agent_id))->at(0);
    EXPECT_EQ(deployed.status, dev::DraftStatus::Deployed);
    ASSERT_TRUE(deployed.deployed_contract);
    // The address in the result of the task's first step has to match the one stored in the draft,
    // since later verification looks the contract up by the stored one.
    EXPECT_EQ(*done.steps[0].result->get("contract")->as_string(), *deployed.deployed_contract);
    auto v = *rt->verify_deployment(a.agent_id, d->draft_id);
    EXPECT_TRUE(v.ok) << GenericJson(dev::to_json(v)).dump();
    // No call has been made since the deployment, so the storage still holds the initial values.
    // That would change with the first successful increment.
    EXPECT_TRUE(v.storage_matches_initials);
    // A deployed draft is no longer deployable.
    EXPECT_TRUE(rt->submit_deploy_task(a.agent_id, d->draft_id).error().to_string().starts_with(
        "denied: draft is not deployable (status: Deployed)"));
}
#endif

}  // namespace

namespace {
// The coordinator hands a development instruction to the developer agent's pipeline and reports
// the draft as the assignment.
TEST_F(Developer, CoordinatorRoutesDevelopmentToThePipeline) {
    namespace coord = kelvarin_kwp::agents::coordinator;
    // Both agents must exist before the dispatch, as the coordinator needs a developer to route
    // the instruction to.
    auto boss = make_agent("coordinator");
    auto a = make_agent("developer");
    coord::Coordinator c(rt);
    auto report = c.dispatch(boss.agent_id, "write a contract: a counter", std::chrono::seconds(5));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->routed_kinds, std::vector<std::string>{"developer"});
    // If the routing was refused, the first refusal is printed, because an empty assignment list
    // alone would not tell why.
    ASSERT_EQ(report->assignments.size(), 1u) << (report->refusals.empty() ? "" : report->refusals[0]);
    const auto& d = report->assignments[0];
    EXPECT_EQ(d.kind, "developer");
    EXPECT_EQ(d.agent_id, a.agent_id);
    ASSERT_TRUE(d.result);
    // The assignment's task_id holds the draft id here, so a caller looks it up among the drafts
    // of the agent.
    EXPECT_EQ(*d.result->get("draft_id")->as_string(), d.task_id);
    // In the same way the state is the draft's status, such as ready or failed. The test accepts
    // either, as long as both places agree.
    EXPECT_EQ(*d.result->get("status")->as_string(), d.state);
    auto drafts = *dev::load_drafts(*rt->shared()->store->agent_store(a.agent_id));
    // Exactly one stored draft shows that the instruction ran through the pipeline once.
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].draft_id, d.task_id);
}
}  // namespace
