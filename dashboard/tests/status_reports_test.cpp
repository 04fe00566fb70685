// Reports that need no chain: the gossip status file, the execution policy and readiness.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "kelvarin_dashboard/reports.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
namespace kd = kelvarin_dashboard;

namespace {

// Sets a variable for one scope; nullptr unsets it.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(P2pStatus, file_members_are_checked_one_by_one) {
    TempHome home;
    const auto file = home.path() / "p2p_status.json";
    const std::string def = kd::p2p_default_status().dump();
    EXPECT_EQ(kd::p2p_status(home.path()).dump(), def);
    EXPECT_EQ(*kd::p2p_default_status().as_object()->back().second.as_string(), "none");
    EXPECT_EQ(kd::p2p_default_status().as_object()->size(), 17u);

    const std::string eight(32, 't');
    struct Case {
        std::string file;
        bool fallback;
        std::string expect_part;
    } cases[] = {
        {"{}", false, R"("updated_at":null,"source":"node"})"},
        {R"({"enabled":true,"mode":"privacy","extra":1})", false, R"({"enabled":true,"mode":"privacy","fail_closed":false)"},
        {R"({"mode":"Privacy"})", true, ""},
        {R"({"mode":null})", true, ""},
        {R"({"enabled":null})", true, ""},
        {R"({"transport":["a","a","a","a","a","a","a","a","a"]})", true, ""},
        {R"({"transport":[""]})", true, ""},
        {"{\"transport\":[\"" + std::string(33, 't') + "\"]}", true, ""},
        {"{\"transport\":[\"" + eight + "\",\"" + eight + "\",\"" + eight + "\",\"" + eight + "\",\"" + eight + "\",\"" +
             eight + "\",\"" + eight + "\",\"" + eight + "\"]}",
         false, "\"transport\":[\"" + eight + "\""},
        {R"({"peers_connected":-1})", true, ""},
        {R"({"peers_connected":1.5})", true, ""},
        {R"({"peers_connected":9223372036854775808})", true, ""},
        {R"({"peers_connected":null,"tx_received":9223372036854775807})", false, R"("tx_received":9223372036854775807)"},
        {R"({"last_propagation_ms":12.5})", false, R"("last_propagation_ms":12.5,)"},
        {R"({"last_propagation_ms":-0.5})", true, ""},
        {R"({"last_propagation_ms":null})", false, R"("last_propagation_ms":null,)"},
        {R"({"tor_state":"bootstrapping"})", false, R"("tor_state":"bootstrapping")"},
        {R"({"tor_state":"up"})", true, ""},
        {"{\"updated_at\":\"" + std::string(65, 'x') + "\"}", true, ""},
        {"[1,2]", true, ""},
        {"{broken", true, ""},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
        const std::string got = kd::p2p_status(home.path()).dump();
        if (c.fallback) EXPECT_EQ(got, def) << c.file;
        else {
            EXPECT_NE(got.find(c.expect_part), std::string::npos) << c.file << "\n" << got;
            EXPECT_TRUE(got.ends_with(R"("source":"node"})")) << got;
            EXPECT_EQ(got.find("extra"), std::string::npos);
        }
    }
    // Size limit: 65536 bytes are read, one more is not.
    std::string padded = R"({"enabled":true})";
    padded += std::string(65536 - padded.size(), ' ');
    std::ofstream(file, std::ios::binary | std::ios::trunc) << padded;
    EXPECT_NE(kd::p2p_status(home.path()).dump(), def);
    std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    EXPECT_EQ(kd::p2p_status(home.path()).dump(), def);
}

TEST(AutoReport, settings_from_the_environment) {
    struct Case {
        const char* workers;
        const char* backend;
        std::string want;  // "workers backend parity" or "typed"
    } cases[] = {
        {nullptr, nullptr, "4 smart false"},
        {" 8 ", "dual-verified", "8 dual-verified true"},
        {"+16", "smart-verified", "16 smart-verified true"},
        {"17", nullptr, "typed"},
        {"0", nullptr, "typed"},
        {"-1", nullptr, "typed"},
        {"", nullptr, "typed"},
        {nullptr, "Smart", "typed"},
        {nullptr, " smart", "typed"},
        {nullptr, "", "typed"},
    };
    for (const auto& c : cases) {
        EnvVar w("KELVARIN_EXEC_WORKERS", c.workers);
        EnvVar b("KELVARIN_EXEC_BACKEND", c.backend);
        auto r = kd::auto_report();
        if (c.want == "typed") {
            EXPECT_EQ(err_of(r), "typed:ValueError") << (c.workers ? c.workers : "-") << (c.backend ? c.backend : "-");
            continue;
        }
        ASSERT_TRUE(r.has_value());
        const std::string got = std::to_string(*r->get("local_workers")->as_u64()) + " " +
                                *r->get("local_execution_backend")->as_string() + " " +
                                r->get("canonical_serial_parity_enabled")->dump();
        EXPECT_EQ(got, c.want);
    }
    auto r = kd::auto_report();
    ASSERT_TRUE(r.has_value());
    std::string keys;
    for (const auto& [k, v] : *r->as_object()) keys += k + ",";
    EXPECT_EQ(keys,
              "feature,available_post_quantum_signatures,fn_dsa,compact_proof_future_plan,compact_proof_strict_now,"
              "signature_selection,local_execution_backend,canonical_serial_parity_modes,canonical_serial_parity_enabled,"
              "parity_scope,local_workers,scope,");
    const auto& plan = *r->get("compact_proof_future_plan")->as_object();
    EXPECT_EQ(plan.front().first, "current_algorithm");
    EXPECT_EQ(plan.back().first, "required_before_activation");
    EXPECT_EQ(*r->get("compact_proof_strict_now")->as_string(), "REJECT_MIN_SECURITY_OR_COMPACT_UNAVAILABLE");
    // The policy hash is the digest of the other members, and differs between the two forms.
    auto lenient = kd::compact_proof_plan(false);
    auto strict = kd::compact_proof_plan(true);
    EXPECT_NE(*kd::get_str(lenient, "policy_hash"), *kd::get_str(strict, "policy_hash"));
    auto without = lenient;
    without.as_object_mut()->erase("policy_hash");
    EXPECT_EQ(*kd::get_str(lenient, "policy_hash"), kelvarin_core::json::digest(without));
}

TEST(Readiness, report_shape_and_path_lookup) {
    TempHome home;
    const auto tool = home.path() / "tool";
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(tool.c_str(), 0644);
    fs::create_directories(home.path() / "dir");
    {
        EnvVar p("PATH", home.path().c_str());
        EXPECT_FALSE(kd::which("tool"));  // no execute bit
        EXPECT_FALSE(kd::which("dir"));
        ::chmod(tool.c_str(), 0701);
        EXPECT_TRUE(kd::which("tool"));
    }
    {
        const auto cwd = fs::current_path();
        fs::current_path(home.path());
        EnvVar p("PATH", ("/nonexistent::" + home.path().string() + "/none").c_str());
        EXPECT_TRUE(kd::which("tool"));  // the empty entry is the working directory
        EnvVar unset("PATH", nullptr);
        EXPECT_TRUE(kd::which("tool"));
        fs::current_path(cwd);
        EXPECT_FALSE(kd::which("tool"));
    }
    const auto r = kd::readiness_report();
    EXPECT_EQ(r.get("local_checks")->dump(), "{}");
    EXPECT_EQ(*r.get("release_decision")->as_string(), "NO-GO");
    EXPECT_EQ(*r.get("environment")->get("machine")->as_string(), "x86_64");
    const auto& gates = *r.get("blocking_gates")->as_array();
    ASSERT_EQ(gates.size(), 13u);
    for (const auto& g : gates) EXPECT_EQ(*g.get("status")->as_string(), "NOT CERTIFIED");
    EXPECT_EQ(*gates[5].get("id")->as_string(), "native_full_parity");
    EXPECT_TRUE(r.get("research_capabilities")->get("evm_standard_raw_tx")->as_string()->starts_with(
        "two separate modes: 913701 off-consensus disposable lab; 913702 BFT-committed SIMPLE VALUE TRANSFER subledger;"));
    // The interpreter probe runs once; its answer stays for the process.
    EXPECT_EQ(kd::python_version(), kd::python_version());
    EXPECT_EQ(r.get("environment")->get("python")->is_null(), !kd::python_version().has_value());
}
