// The command-line programs, run as processes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Cli : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tavro_cli_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
    // Runs a program of the build with arguments and optional standard input.
    Outcome run(const std::string& program, const std::string& args, const std::string& input = "") {
        auto in = write("stdin.txt", input);
        auto cmd = std::string(TAVRO_BIN_DIR) + "/" + program + " " + args + " <" + in.string() + " >" +
                   (dir / "out.txt").string() + " 2>" + (dir / "err.txt").string();
        int raw = std::system(cmd.c_str());
        return Outcome{WEXITSTATUS(raw), slurp(dir / "out.txt"), slurp(dir / "err.txt")};
    }
    std::string fixture(const std::string& name) {
        return (fs::path(KELVARIN_SOURCE_DIR) / "toolchain/tests/fixtures" / name).string();
    }
};

TEST_F(Cli, UsageAndUnreadableFiles) {
    auto r = run("tavro-compiler", "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: tavro-compiler <compile|verify|tokens|digest|driver> ...\n");
    EXPECT_EQ(run("tavro-compiler", "build x").status, 2);
    r = run("tavro-compiler", "compile");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: tavro-compiler compile <source.tavro>\n");
    auto bad = write("bad.tavro", "contract \xff");
    r = run("tavro-compiler", "compile " + bad.string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("cannot read " + bad.string() + ": ", 0), 0u) << r.err;
    r = run("tavro-compiler", "tokens " + (dir / "missing").string());
    EXPECT_EQ(r.status, 2);
    // A path that opens but cannot be read is an unreadable file, not an empty source.
    for (const char* command : {"compile ", "verify ", "digest ", "driver --out r.json --ops "}) {
        r = run("tavro-compiler", command + dir.string());
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, "cannot read " + dir.string() + ": Is a directory\n") << command;
        EXPECT_EQ(r.out, "") << command;
    }
}

TEST_F(Cli, CompileTokensVerifyDigest) {
    auto src = write("c.tavro", "contract C {");
    auto r = run("tavro-compiler", "tokens " + src.string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[[\"contract\",0],[\"C\",9],[\"{\",11]]\n");
    r = run("tavro-compiler", "compile " + src.string() + " ignored.tavro");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "missing contract closing brace at offset 12\n");
    EXPECT_EQ(r.out, "");

    r = run("tavro-compiler", "compile " + fixture("counter.tavro"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto program = write("p.json", r.out);
    auto v = run("tavro-compiler", "verify " + program.string());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "{\"ok\":true}\n");
    auto d = run("tavro-compiler", "digest " + program.string());
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(r.out.find("\"code_hash\":\"" + d.out.substr(0, 64) + "\""), std::string::npos);

    auto flt = write("f.json", "1.5");
    v = run("tavro-compiler", "verify " + flt.string());
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "malformed or unsafe bytecode: non-integer numbers are not supported\n");
    d = run("tavro-compiler", "digest " + flt.string());
    EXPECT_EQ(d.status, 101);
    EXPECT_NE(d.err.find("parse program json"), std::string::npos);
    // The verifier's own refusal, for a tampered program.
    std::string tampered = r.out;
    tampered[tampered.find("\"version\":1")+10] = '2';
    v = run("tavro-compiler", "verify " + write("t.json", tampered).string());
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "malformed program\n");
}

TEST_F(Cli, Driver) {
    auto ops = write("ops.json", R"({"ops":[{"id":"a","op":"build"},{"id":"b","op":"compile"},)"
                                 R"({"id":"c","op":"compile","source":"contract C { fn f() { } }"},)"
                                 R"({"id":"d","op":"verify"},{"op":5}]})");
    auto out = dir / "r.json";
    auto r = run("tavro-compiler", "driver --out " + out.string() + " --ops " + ops.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(out);
    EXPECT_EQ(text.find("{\"results\":[{\"error\":\"unsupported op build\",\"id\":\"a\",\"status\":\"reject\"},"
                        "{\"error\":\"expected contract, got None at offset 0\",\"error_type\":\"CompileError\","
                        "\"id\":\"b\",\"status\":\"reject\"},{\"code_hash\":"),
              0u)
        << text;
    EXPECT_NE(text.find("\"id\":\"c\",\"program\":{"), std::string::npos);
    EXPECT_NE(text.find("{\"error\":\"unsupported op \",\"id\":\"\",\"status\":\"reject\"}]"), std::string::npos);
    EXPECT_NE(text.find("\"id\":\"d\",\"status\":\"reject\""), std::string::npos);
    EXPECT_NE(text.back(), '\n');

    auto list = write("list.json", "[1]");
    ASSERT_EQ(run("tavro-compiler", "driver --ops " + list.string() + " --out " + out.string()).status, 0);
    EXPECT_EQ(slurp(out).rfind("{\"results\":[],\"variant\":", 0), 0u);

    r = run("tavro-compiler", "driver --ops " + ops.string());
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("--out required"), std::string::npos);
    r = run("tavro-compiler", "driver --out x --ops");
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("--ops required"), std::string::npos);
    r = run("tavro-compiler", "driver --ops " + write("bad.json", "{").string() + " --out " + out.string());
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("parse ops json"), std::string::npos);
    r = run("tavro-compiler", "driver --ops " + ops.string() + " --out " + (dir / "no/such/dir").string());
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("write results"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "no"));
    // A results path that cannot be replaced leaves what is there untouched and no stray file.
    fs::create_directory(dir / "taken");
    r = run("tavro-compiler", "driver --ops " + ops.string() + " --out " + (dir / "taken").string());
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("write results"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind(".kelvarin-write-", 0), std::string::npos) << entry.path();
}

TEST_F(Cli, VerifierProgramsAgree) {
    auto compiled = run("tavro-compiler", "compile " + fixture("escrow.tavro"));
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {compiled.out, "{\"ok\":true}\n"},
        {"", ""},
        {"{\"version\":1}", "{\"ok\":false,\"error\":\"malformed program\"}\n"},
        {"\xff", "{\"ok\":false,\"error\":\"read stdin failed\"}\n"},
    };
    for (const auto& [input, expected] : inputs) {
        auto full = run("tavro-verify-full", "", input);
        auto light = run("tavro-verify-l", "", input);
        EXPECT_EQ(full.out, light.out);
        EXPECT_EQ(full.status, light.status);
        if (!expected.empty()) {
            EXPECT_EQ(full.out, expected);
        }
        EXPECT_EQ(full.status, expected == "{\"ok\":true}\n" ? 0 : 1);
    }
    EXPECT_EQ(run("tavro-verify-full", "", "").out.rfind("{\"ok\":false,\"error\":\"invalid JSON: ", 0), 0u);
}

// The compiler's verify command reports in the compiler's texts; the two verifier programs speak
// for the chain and keep its texts.
TEST_F(Cli, CompilerAndChainTexts) {
    auto compiled = run("tavro-compiler", "compile " + fixture("counter.tavro"));
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    auto program = tavro_compiler::json::parse(compiled.out);
    ASSERT_TRUE(program.has_value());
    program->get_mut("functions")->get_mut("reset")->get_mut("code")->as_list_mut()->push_back(
        tavro_compiler::json::parse(R"(["JUMP"])").value());
    program->set("code_hash", tavro_compiler::json::program_digest(*program));
    const std::string text = program->canonical();

    auto own = run("tavro-compiler", "verify " + write("p.json", text).string());
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.err, "malformed instruction\n");
    for (const char* chain : {"tavro-verify-full", "tavro-verify-l"}) {
        auto r = run(chain, "", text);
        EXPECT_EQ(r.status, 1) << chain;
        EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"forbidden or malformed opcode\"}\n") << chain;
    }
}

#ifdef TAVRO_HAVE_RUNNER
TEST_F(Cli, RunnerCallsTheVm) {
    auto compiled = run("tavro-compiler", "compile " + fixture("counter.tavro"));
    ASSERT_EQ(compiled.status, 0);
    const std::string owner = "kelv1" + std::string(40, '1');
    std::string req = R"({"program":)" + compiled.out.substr(0, compiled.out.size() - 1) +
                      R"(,"storage":{"count":3},"owner":")" + owner + R"(","function":"bump","args":{"by":4},)"
                      R"("caller":")" + owner + R"(","block_height":1,"gas_limit":1000})";
    auto r = run("tavro-runner", "", req);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"storage\":{\"count\":7}"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');

    r = run("tavro-runner", "", "{");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("TAVRO native VM: ", 0), 0u);
    std::string no_gas = req;
    no_gas.erase(no_gas.find(",\"gas_limit\":1000"), 17);
    r = run("tavro-runner", "", no_gas);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "TAVRO native VM: missing gas_limit\n");
    // Input past 256 KiB is cut before parsing.
    r = run("tavro-runner", "", req + std::string(262144, ' ') + "x");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("tavro-runner", "", std::string(262140, ' ') + req);
    EXPECT_EQ(r.status, 1);
}
#endif

}  // namespace
