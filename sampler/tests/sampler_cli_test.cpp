// The sampler program end to end, with a fake ssh on PATH that plays the probe's part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "sampler/probe.hpp"

namespace fs = std::filesystem;
using namespace zavelo_stability_sampler;

namespace {

const char* kAddress = "kelv10123456789abcdef0123456789abcdef01234567";

const char* kReply =
    R"({"ts_utc": "2026-05-01T10:00:03.123456+00:00", "label": "theirs", "nodes": {"node0": {"tip_height": 12}, "node1": {"tip_height": 12}, "node2": {"tip_height": 12}, "node3": {"tip_height": 12}}, )"
    R"("agreement": {"mismatch_heights": [], "finalized_height": 12, "tip_min": 12, "tip_max": 12, "tip_lag": 0}, "ecdsa": {"registered": true}, "stage4_asset_policy": [{"contract": "c"}], )"
    R"("p2p": {"peers_connected": 3}, "certs": {"node0.pem": {"not_after": "x", "days_remaining": 400.25}}, "processes": {"node0": {}, "node1": {}, "node2": {}, "node3": {}, "evm_rpc": {}}, )"
    R"("evm_rpc": {"eth_chainId": {"values": ["0xdf126"]}, "eth_blockNumber": {"values": ["0xc"], "ms_median": 1.85, "error": null}}})";

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct RunResult {
    int status;
    std::string out, err;
};

class SamplerCli : public ::testing::Test {
protected:
    fs::path root, bin, data;

    void SetUp() override {
        char tmpl[] = "/tmp/sampler_cliXXXXXX";
        root = mkdtemp(tmpl);
        bin = root / "bin";
        data = root / "data";
        fs::create_directories(bin);
        fs::create_directories(data);
        // The fake ssh records its arguments and input, then plays the scenario's output.
        spit(bin / "ssh",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > \"$FAKE_DIR/args\"\n"
             "cat > \"$FAKE_DIR/stdin\"\n"
             "[ -f \"$FAKE_DIR/stderr\" ] && cat \"$FAKE_DIR/stderr\" >&2\n"
             "[ -f \"$FAKE_DIR/stdout\" ] && cat \"$FAKE_DIR/stdout\"\n"
             "exit $(cat \"$FAKE_DIR/status\" 2>/dev/null || echo 0)\n");
        fs::permissions(bin / "ssh", fs::perms::owner_all);
        spit(root / "stdout", std::string("Warning: Permanently added 'devnet' to the list of known hosts.\n") + kReply + "\n");
    }
    void TearDown() override { fs::remove_all(root); }

    RunResult run(const std::string& args, const std::string& host = "devnet") {
        std::string cmd = "cd " + root.string() + " && env HOME=" + root.string() + " FAKE_DIR=" + root.string() +
                          " PATH=" + bin.string() + ":/usr/bin:/bin ZAVELO_SAMPLER_HOST='" + host +
                          "' ZAVELO_SAMPLER_TEST_ADDRESS=" + kAddress + " " SAMPLER_PROGRAM " " + args + " > out 2> err";
        int rc = std::system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(root / "out"), slurp(root / "err")};
    }
};

}  // namespace

TEST_F(SamplerCli, two_runs_append_samples_then_anomalies_and_replay_checks_them) {
    RunResult first = run("--dir " + data.string() + " --label nightly --label x");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "[nightly] 2026-05-01T10:00:03.123456+00:00 tip=12 finalized=12 mismatch=[] peers=3 "
                         "evm_block_ms_med=1.85 cert_days=400.25 anomalies=[]\n");
    EXPECT_EQ(slurp(root / "args"), "-F\n" + root.string() + "/.ssh/config\ndevnet\n~/zavelo/venv/bin/python\n-\n");
    const std::string script = slurp(root / "stdin");
    EXPECT_NE(script.find("TEST_ADDRESS = \"" + std::string(kAddress) + "\""), std::string::npos);
    EXPECT_NE(script.find("NODE_HOME = None"), std::string::npos);
    EXPECT_TRUE(script.ends_with("main()\n"));

    auto samples = lines_of(slurp(data / "samples.jsonl"));
    ASSERT_EQ(samples.size(), 1u);
    // The reply's own "label" keeps its place and takes the option's value.
    EXPECT_TRUE(samples[0].starts_with(R"({"ts_utc": "2026-05-01T10:00:03.123456+00:00", "label": "nightly", "nodes": )"));
    EXPECT_NE(samples[0].find(R"(, "sampled_at_local": ")"), std::string::npos);
    EXPECT_TRUE(samples[0].ends_with(R"(+00:00", "anomalies": []})"));
    EXPECT_FALSE(fs::exists(data / "anomalies.jsonl"));

    RunResult second = run("--dir " + data.string());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.out.starts_with("[hourly] ")) << second.out;
    EXPECT_TRUE(second.out.ends_with(" anomalies=['no_new_blocks']\n")) << second.out;
    EXPECT_EQ(slurp(data / "anomalies.jsonl"),
              R"j({"ts_utc": "2026-05-01T10:00:03.123456+00:00", "kind": "no_new_blocks", "severity": "info", "detail": "tip unchanged since previous sample (block production is tx-driven; see METHOD.md)"})j"
              "\n");

    const std::string s = (data / "samples.jsonl").string(), a = (data / "anomalies.jsonl").string();
    RunResult replay = run("--replay " + s + " --anomalies " + a);
    EXPECT_EQ(replay.status, 0) << replay.err;
    // Standard output holds the summary lines alone; the final count is on standard error.
    EXPECT_EQ(replay.err, "REPLAY roundtrip 2/2 lines, evaluate 2/2 samples, anomalies.jsonl lines 1/1 match\n");
    auto out = lines_of(replay.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], lines_of(first.out)[0]);

    // Hand-edited files: a re-spaced sample, an extra anomaly line.
    std::string text = slurp(data / "samples.jsonl");
    text.replace(text.find("\"nodes\": "), 9, "\"nodes\":");
    spit(root / "edited.jsonl", "\n" + text + "   \n");
    spit(root / "anoms.jsonl", slurp(data / "anomalies.jsonl") + "{}\n");
    RunResult bad = run("--replay edited.jsonl --anomalies anoms.jsonl");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "REPLAY line 1: round-trip mismatch\nREPLAY anomalies file mismatch: actual 2 lines vs expected 1\n"
                       "REPLAY roundtrip 1/2 lines, evaluate 2/2 samples\n");

    // An edited anomaly list: both texts, and the anomalies file no longer matches.
    text = slurp(data / "samples.jsonl");
    text.replace(text.rfind("\"anomalies\": ["), 14, "\"anomalies\": [{\"kind\": \"x\"}, ");
    spit(root / "edited.jsonl", text);
    bad = run("--replay edited.jsonl --anomalies " + a);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("REPLAY line 2: evaluate mismatch\n  recorded: [{\"kind\": \"x\"}, {\"kind\": \"no_new_blocks\""),
              std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("  first difference at line 1:\n    actual:   {\"ts_utc\""), std::string::npos) << bad.err;

    RunResult missing = run("--replay nowhere.jsonl");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "REPLAY cannot read nowhere.jsonl: No such file or directory\n");
    EXPECT_EQ(missing.out, "");
}

TEST_F(SamplerCli, failed_probes_touch_no_file) {
    struct Case {
        const char* name;
        std::string stdout_text, stderr_text, status, expected_err;
    } cases[] = {
        {"remote traceback", "", std::string(600, 'x') + "ValueError: boom\n", "1",
         "PROBE FAILED: " + std::string(500 - 17, 'x') + "ValueError: boom\n\n"},
        {"silent success", "", "", "0", ""},
        {"last line not JSON", std::string(kReply) + "\nnot json\n", "", "0", ""},
        {"not an object", "[1, 2]\n", "", "0", "probe output must be a JSON object\n"},
        {"reply not UTF-8", std::string("{\"a\": \"\xff\"}\n"), "", "0", ""},
    };
    for (const auto& c : cases) {
        spit(root / "stdout", c.stdout_text);
        spit(root / "stderr", c.stderr_text);
        spit(root / "status", c.status);
        RunResult r = run("--dir " + data.string());
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.expected_err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(fs::is_empty(data)) << c.name;
    }
}

TEST_F(SamplerCli, host_that_ssh_would_read_as_an_option_is_refused) {
    RunResult r = run("--dir " + data.string(), "-oProxyCommand=touch pwned");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PROBE FAILED: ZAVELO_SAMPLER_HOST must name an ssh host alias\n");
    EXPECT_FALSE(fs::exists(root / "args"));
}

TEST_F(SamplerCli, missing_directory_still_prints_the_summary) {
    RunResult r = run("--dir " + (root / "absent").string() + " --label");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("[hourly] 2026-05-01T10:00:03.123456+00:00 tip=12")) << r.out;
    EXPECT_FALSE(fs::exists(root / "absent"));
}

TEST_F(SamplerCli, slow_probe_is_killed_at_the_deadline) {
    spit(bin / "ssh", "#!/bin/sh\nexec sleep 30\n");
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    Settings s;
    s.host = "devnet";
    s.test_address = kAddress;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto reply = run_probe(s, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(reply.has_value());
    EXPECT_TRUE(err.starts_with("PROBE FAILED: ssh probe timed out after ")) << err;
    EXPECT_LT(took, std::chrono::seconds(5));
}
