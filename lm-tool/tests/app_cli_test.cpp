#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/tiny_gguf.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_tokenizer.hpp"
#include "zavelo_ai_app/lora_model.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
    int status;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the built program in `cwd` with stdout and stderr captured in files.
Run run(const std::string& cwd, std::vector<std::string> args) {
    std::string out = cwd + "/.stdout", err = cwd + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        std::string prog = AI_APP_PROGRAM;
        argv.push_back(prog.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

struct CliFixture : ::testing::Test {
    void SetUp() override {
        dir = tiny::make_scratch_dir("cli");
        fs::create_directories(dir + "/models");
        fs::create_directories(dir + "/data");
        dims.vocab = 304;
        std::ofstream(dir + "/models/config.json") << tiny::config_json(dims);
        tiny::write_model(dir + "/models/model.safetensors", tiny::make_weights(dims, 9), true);
        std::ofstream(dir + "/models/tokenizer.json") << tiny::tokenizer_json();
        tiny::write_gguf_model(dir + "/models/qwen3-0.6b-q4_k_m.gguf", 4, 4, tiny::kEndOfText);
        std::string text;
        for (int i = 0; i < 20; ++i) text += "ZAVELO is the chain of validators number " + std::to_string(i) + ". ";
        std::ofstream(dir + "/data/train.txt") << text;
        std::ofstream(dir + "/data/eval.txt") << "ZAVELO is the chain of validators number 99. ZAVELO is the chain.";
    }
    void TearDown() override { fs::remove_all(dir); }
    tiny::Dims dims;
    std::string dir;
};

}  // namespace

TEST_F(CliFixture, UsageAndNumberErrors) {
    const std::string usage = "usage: zavelo-ai-app <infer|train-lora|tokenizer-check> [options]\n";
    for (auto args : std::vector<std::vector<std::string>>{{}, {"nope"}, {"Infer"}}) {
        auto r = run(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
    struct Case { std::vector<std::string> args; std::string err; };
    const Case cases[] = {
        {{"infer", "--max-new", ""}, "Error: cannot parse integer from empty string\n"},
        {{"infer", "--max-new", "-3"}, "Error: invalid digit found in string\n"},
        {{"serve", "--port", "70000"}, "Error: number too large to fit in target type\n"},
        {{"serve", "--abstain", "1"}, "Error: --abstain requires --rag-index (abstention is defined over retrieval evidence)\n"},
        {{"serve", "--abstain-preset", "loose"}, "Error: unknown abstain-preset loose (recommended|max-safe)\n"},
        {{"merge", "--adapter", ""}, "Error: --adapter is required\n"},
        {{"merge"}, "Error: --adapter is required\n"},
        {{"tokenizer-check", "--samples", "a:b"}, "Error: bad --samples entry: a:b\n"},
    };
    for (const auto& c : cases) {
        auto r = run(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    auto missing = run(dir, {"tokenizer-check", "--tokenizer", "none.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("Error: read none.json\n\nCaused by:\n    No such file")) << missing.err;
}

TEST_F(CliFixture, InferPrintsContinuationAndStats) {
    auto r = run(dir, {"infer", "--prompt", "ZAVELO is", "--max-new", "+4", "--max-new"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("prompt_tokens=")) << r.out;
    EXPECT_NE(r.out.find(" eos=300 "), std::string::npos);
    EXPECT_NE(r.out.find("--- generated ---\nZAVELO is"), std::string::npos);
    EXPECT_NE(r.out.find("\n-----------------\nSTATS {\"prompt_tokens\": "), std::string::npos);
    EXPECT_NE(r.out.find("\"guard_aborted\": false}\n"), std::string::npos);

    auto zero = run(dir, {"infer", "--max-new", "0"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    EXPECT_NE(zero.out.find("--- generated ---\nZAVELO NETWORK is\n"), std::string::npos);
    EXPECT_NE(zero.out.find("\"generated_tokens\": 0, \"prompt_secs\": 0.000, \"gen_tok_per_sec\": 1000000000.00"),
              std::string::npos) << zero.out;

    auto limited = run(dir, {"infer", "--mem-limit-mb", "0"});
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(limited.err.starts_with("Error: RSS ")) << limited.err;
    EXPECT_TRUE(limited.err.ends_with(" exceeded limit 0 MB\n")) << limited.err;
    EXPECT_TRUE(limited.out.starts_with("prompt_tokens=")) << limited.out;
}

TEST_F(CliFixture, MergeWritesAModelThatLoads) {
    auto config = zavelo_ai_app::lora_model::Qwen3Config::parse(tiny::config_json(dims)).value();
    auto store = std::make_shared<zavelo_ai_app::lora_model::AdapterStore>();
    auto model = zavelo_ai_app::lora_model::LoraQwen3::load(dir + "/models/model.safetensors", config,
                                                          zavelo_ai_app::lora_model::LoraSettings{}, store, 32);
    ASSERT_TRUE(model);
    for (auto& [name, t] : store->tensors)
        for (auto& v : t->data) v = 0.01f;
    ASSERT_TRUE(store->save(dir + "/adapter.safetensors"));

    auto r = run(dir, {"merge", "--adapter", "adapter.safetensors", "--out-dir", "out/a/b", "--rank", "4", "--rank", "8",
                       "--alpha", "1e1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("adapter loaded: adapter.safetensors rss=")) << r.out;
    EXPECT_NE(r.out.find("\nmerged_state_dict done: 24 tensors rss="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nmerged weights written: out/a/b/model.safetensors (24 tensors, "), std::string::npos);
    EXPECT_EQ(slurp(dir + "/out/a/b/config.json"), slurp(dir + "/models/config.json"));
    EXPECT_EQ(slurp(dir + "/out/a/b/tokenizer.json"), slurp(dir + "/models/tokenizer.json"));
    // alpha 10 over rank 8: the merged model equals the adapted one at scale 1.25.
    auto merged = zavelo_ai_app::lora_model::LoraQwen3::load(dir + "/out/a/b/model.safetensors", config, std::nullopt, nullptr, 32);
    auto store2 = std::make_shared<zavelo_ai_app::lora_model::AdapterStore>();
    auto adapted = zavelo_ai_app::lora_model::LoraQwen3::load(dir + "/models/model.safetensors", config,
                                                            zavelo_ai_app::lora_model::LoraSettings{8, 10.0, 42}, store2, 32);
    ASSERT_TRUE(store2->load(dir + "/adapter.safetensors"));
    auto a = merged->forward_impl({1, 2, 3}, false).value(), b = adapted->forward_impl({1, 2, 3}, false).value();
    for (size_t i = 0; i < a.numel(); ++i) ASSERT_NEAR(a.data[i], b.data[i], 1e-3 * (1 + std::abs(b.data[i])));

    auto wrong_rank = run(dir, {"merge", "--adapter", "adapter.safetensors", "--out-dir", "never", "--rank", "16"});
    EXPECT_EQ(wrong_rank.status, 1);
    EXPECT_FALSE(fs::exists(dir + "/never"));
}

TEST_F(CliFixture, DiagnosticCommands) {
    auto mem = run(dir, {"memprobe", "--iters", "12"});
    ASSERT_EQ(mem.status, 0) << mem.err;
    std::vector<std::string> passes;
    std::istringstream lines(mem.out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("fwd ")) passes.push_back(line.substr(4, line.find(' ', 4) - 4));
    EXPECT_EQ(passes, (std::vector<std::string>{"0", "5", "9", "10", "11"}));
    EXPECT_TRUE(mem.out.starts_with("loaded rss="));
    auto none = run(dir, {"memprobe", "--iters", "0"});
    EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 2);

    std::ofstream(dir + "/ja.txt") << "ブロックチェーンは分散台帳です。";
    auto tok = run(dir, {"tokenizer-check", "--tokenizer", "models/tokenizer.json", "--samples", "ja:ja.txt:5;;empty:ja.txt:0"});
    ASSERT_EQ(tok.status, 0) << tok.err;
    EXPECT_NE(tok.out.find("TOK {\"sample\": \"ja\", \"chars\": 5, \"bytes\": 15, \"tokens\": "), std::string::npos) << tok.out;
    EXPECT_NE(tok.out.find("\"roundtrip_ok\": true}\n"), std::string::npos);
    EXPECT_NE(tok.out.find("TOK {\"sample\": \"empty\", \"chars\": 0, \"bytes\": 0, \"tokens\": 0, \"tokens_per_char\": NaN, "
                           "\"bytes_per_token\": NaN, \"roundtrip_ok\": true}\n"),
              std::string::npos) << tok.out;
    EXPECT_EQ(run(dir, {"tokenizer-check"}).out, "");
}

TEST_F(CliFixture, TrainLoraRunsChecksAndSummarises) {
    fs::create_directories(dir + "/adapters");
    auto r = run(dir, {"train-lora", "--seq-len", "8", "--steps", "6", "--eval-every", "2", "--eval-windows", "2",
                       "--gen-tokens", "3", "--lr", "0.01", "--resume-steps", "2", "--out", "adapters/a.safetensors"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    for (const char* want : {"config: hidden=16 layers=2 heads=4 kv=2 head_dim=8 vocab=304 tie=true\n",
                             "\nSTEP 0 loss=", "\nEVALCHK step=2 eval_ppl=", "\nEVALCHK step=6 eval_ppl=",
                             "\nGEN[before] prompt=\"ZAVELO NETWORKのネイティブ資産は\"\n  -> \"",
                             "\nadapter saved to adapters/a.safetensors (checksum ", "diff=0.000000\n",
                             "\nGEN_MATCH restored==after: true (3 tokens)\n", "\nRESUME_STEP 1 loss=",
                             "\nOVERLAP prompt=\"ZAVELOの開発方針として、MAINNETは\" gen_chars=", "\nSUMMARY {\"train_ppl_before\": "}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("BEST_RESTORED step="), std::string::npos);
    auto meta = slurp(dir + "/adapters/a.safetensors.meta.json");
    EXPECT_TRUE(meta.starts_with("{\n  \"adapter_format\": \"F32 safetensors (LoRA A/B only, base frozen)\",\n  \"alpha\": 16.0,"))
        << meta;
    EXPECT_NE(meta.find("\"steps\": 6,"), std::string::npos);
    EXPECT_FALSE(meta.ends_with("\n"));
    EXPECT_TRUE(fs::exists(dir + "/adapters/a.safetensors.best.safetensors"));
    // Training lowers the loss on its own text.
    auto ppl = [&](const char* key) {
        size_t at = r.out.find(key);
        return std::stod(r.out.substr(at + std::string(key).size()));
    };
    EXPECT_LT(ppl("\"train_ppl_after\": "), ppl("\"train_ppl_before\": "));

    auto skipped = run(dir, {"train-lora", "--seq-len", "8", "--steps", "1", "--eval-windows", "1", "--gen-tokens", "1",
                             "--out", "adapters/b.safetensors", "--skip-restore"});
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_NE(skipped.out.find("\nRESTORE skipped (--skip-restore)\n"), std::string::npos);
    EXPECT_NE(skipped.out.find("\"resume_losses\": [], \"checksum_diff\": 0.000000"), std::string::npos) << skipped.out;
    EXPECT_EQ(skipped.out.find("EVALCHK"), std::string::npos);

    auto probe = run(dir, {"stepprobe"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("\ncheckpointed step ok: loss="), std::string::npos);
}

TEST_F(CliFixture, GradientProbeAgreesWithFiniteDifferences) {
    // The tiny model has two blocks, so the probe ends at the block-13 point after two lines.
    auto r = run(dir, {"probe", "--seq-len", "16"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no grad for l13.gate.a\n");
    EXPECT_NE(r.out.find("\nPROBE loss_full="), std::string::npos) << r.out;
    std::istringstream lines(r.out);
    int grads = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("PROBE_GRAD ")) continue;
        ++grads;
        double analytic = std::stod(line.substr(line.find("analytic=") + 9));
        double numeric = std::stod(line.substr(line.find("numeric=") + 8));
        EXPECT_NE(analytic, 0.0) << line;  // the warm-up step makes A gradients non-zero
        // Single-precision central differences carry noise of about 1e-4 at this step size.
        EXPECT_NEAR(analytic, numeric, 3e-4) << line;
    }
    EXPECT_EQ(grads, 2);
}
