/*
 * Exercises the command-line program end to end: a test starts it as a child process and judges it
 * by its exit status, its two output streams and the files it leaves behind. The fixture first
 * builds a scratch directory holding tiny models, a tokenizer and short texts, and that directory
 * becomes the child's working directory, so relative and default paths resolve inside it. Several
 * tests chain commands, feeding the output file of one run to the next, so the order of runs
 * within a test matters. Where a printed line is not proof enough, the test loads the same files
 * through the library and compares numbers.
 */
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
#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/lora_model.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

namespace fs = std::filesystem;

namespace {

// status holds the exit code, or -1 when the child did not exit normally, for example because a
// signal ended it. A value of 127 means that the child failed to enter its directory or to start
// the program.
struct Run {
    int status;
    std::string out, err;
};

// Reads in binary so that byte-for-byte comparisons hold. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the built program in `cwd` with stdout and stderr captured in files.
Run run(const std::string& cwd, std::vector<std::string> args) {
    // Both paths are built from cwd but opened after the child has changed into it, so cwd has to
    // be absolute; a relative one would be resolved twice.
    std::string out = cwd + "/.stdout", err = cwd + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // _exit rather than exit, so that the forked copy of the test process does not flush
        // inherited stdio buffers or run exit handlers that belong to the parent.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        // O_TRUNC matters because runs in one directory share these two files; without it a short
        // output would keep the tail of a longer earlier one.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // execv needs mutable char pointers and a closing null pointer. They point into prog and
        // into args, which was taken by value, and both stay alive until the process image is
        // replaced.
        std::vector<char*> argv;
        std::string prog = AI_APP_PROGRAM;
        argv.push_back(prog.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached when execv fails, since a successful call does not return.
        _exit(127);
    }
    int status = 0;
    // The captures are read after the child has ended, so its output is complete by then. Both are
    // copied into strings, which lets a later run overwrite the files without changing an earlier
    // result.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// Gives a test its own directory with a safetensors model, a GGUF model, a tokenizer and training
// and evaluation texts. Many tests pass no model path, so they depend on the names chosen here
// being the ones the program looks for by default.
struct CliFixture : ::testing::Test {
    void SetUp() override {
        dir = tiny::make_scratch_dir("cli");
        fs::create_directories(dir + "/models");
        fs::create_directories(dir + "/data");
        // Set before the config and the weights are derived from dims, so that the two files agree
        // on the vocabulary size.
        dims.vocab = 304;
        // The temporary stream closes at the end of the statement, which puts the contents on disk
        // before a child process opens the file.
        std::ofstream(dir + "/models/config.json") << tiny::config_json(dims);
        tiny::write_model(dir + "/models/model.safetensors", tiny::make_weights(dims, 9), true);
        std::ofstream(dir + "/models/tokenizer.json") << tiny::tokenizer_json();
        tiny::write_gguf_model(dir + "/models/qwen3-0.6b-q4_k_m.gguf", 4, 4, tiny::kEndOfText);
        std::string text;
        // Numbers 0 to 19 go into the training text, while the evaluation text uses 99: the same
        // sentence pattern with a number that was not trained on.
        for (int i = 0; i < 20; ++i) text += "ZAVELO is the chain of validators number " + std::to_string(i) + ". ";
        std::ofstream(dir + "/data/train.txt") << text;
        std::ofstream(dir + "/data/eval.txt") << "ZAVELO is the chain of validators number 99. ZAVELO is the chain.";
    }
    void TearDown() override { fs::remove_all(dir); }
    tiny::Dims dims;
    std::string dir;
};

}  // namespace

// Separates two kinds of failure: status 2 with the usage text when no known command is given, and
// status 1 with one error message when a command rejects its options or input.
TEST_F(CliFixture, UsageAndNumberErrors) {
    const std::string usage = "usage: zavelo-ai-app <infer|train-lora|tokenizer-check> [options]\n";
    // No command at all, an unknown one, and a known one in the wrong case, which shows that
    // command names are case-sensitive.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"nope"}, {"Infer"}}) {
        auto r = run(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(usage)) << r.err;  // the line, then every command
        EXPECT_NE(r.err.find("\n  serve "), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    struct Case { std::vector<std::string> args; std::string err; };
    // The complete stderr is compared, so an additional line would fail as well. Port 70000 is
    // made of valid digits but lies above 65535, the largest port, and so gets a different message
    // from -3, whose minus sign is refused as a digit. An empty --adapter value counts as not
    // given.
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
    // Only the beginning is compared: the failed action first, then its cause on an indented line,
    // leaving the rest of the system's wording open.
    auto missing = run(dir, {"tokenizer-check", "--tokenizer", "none.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("Error: read none.json\n\nCaused by:\n    No such file")) << missing.err;
}

TEST_F(CliFixture, InferPrintsContinuationAndStats) {
    // Two lenient cases in one run: a leading plus sign is accepted in a number, and a last option
    // without a value does not make the command fail.
    auto r = run(dir, {"infer", "--prompt", "ZAVELO is", "--max-new", "+4", "--max-new"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("prompt_tokens=")) << r.out;
    EXPECT_NE(r.out.find(" eos=300 "), std::string::npos);
    EXPECT_NE(r.out.find("--- generated ---\nZAVELO is"), std::string::npos);
    EXPECT_NE(r.out.find("\n-----------------\nSTATS {\"prompt_tokens\": "), std::string::npos);
    EXPECT_NE(r.out.find("\"guard_aborted\": false}\n"), std::string::npos);

    // Without --prompt the default prompt is used, and with no new tokens the generated section
    // holds just that prompt. The rate is then expected as the finite figure 1000000000.00, not as
    // NaN or infinity.
    auto zero = run(dir, {"infer", "--max-new", "0"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    EXPECT_NE(zero.out.find("--- generated ---\nZAVELO NETWORK is\n"), std::string::npos);
    EXPECT_NE(zero.out.find("\"generated_tokens\": 0, \"prompt_secs\": 0.000, \"gen_tok_per_sec\": 1000000000.00"),
              std::string::npos) << zero.out;

    // A running process has some resident memory, so a limit of 0 MB is sure to be exceeded. The
    // prompt_tokens line is still expected on stdout, which places the failure after that line is
    // printed.
    auto limited = run(dir, {"infer", "--mem-limit-mb", "0"});
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(limited.err.starts_with("Error: RSS ")) << limited.err;
    EXPECT_TRUE(limited.err.ends_with(" exceeded limit 0 MB\n")) << limited.err;
    EXPECT_TRUE(limited.out.starts_with("prompt_tokens=")) << limited.out;
}

// Merges an adapter through the program, then compares the merged model with the base model plus
// adapter, both run in this process.
TEST_F(CliFixture, MergeWritesAModelThatLoads) {
    auto config = zavelo_ai_app::lora_model::Qwen3Config::parse(tiny::config_json(dims)).value();
    auto store = std::make_shared<zavelo_ai_app::lora_model::AdapterStore>();
    auto model = zavelo_ai_app::lora_model::LoraQwen3::load(dir + "/models/model.safetensors", config,
                                                          zavelo_ai_app::lora_model::LoraSettings{}, store, 32);
    ASSERT_TRUE(model);
    // An adapter whose B matrices are zero adds nothing to the weights, and the comparison below
    // would pass even if the merge did nothing. Filling the tensors with 0.01 makes the product of
    // A and B non-zero.
    for (auto& [name, t] : store->tensors)
        for (auto& v : t->data) v = 0.01f;
    ASSERT_TRUE(store->save(dir + "/adapter.safetensors"));

    // The option given last wins, so rank 8 replaces rank 4, and 1e1 is read as 10. The
    // three-level output directory does not exist yet, so the command has to create it.
    auto r = run(dir, {"merge", "--adapter", "adapter.safetensors", "--out-dir", "out/a/b", "--rank", "4", "--rank", "8",
                       "--alpha", "1e1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("adapter loaded: adapter.safetensors rss=")) << r.out;
    // Two layers with 11 tensors (four projections, two query/key norms, three feed-forward
    // weights, two layer norms) make 22; the embedding and the final norm bring it to 24. The
    // output layer shares the embedding and adds none.
    EXPECT_NE(r.out.find("\nmerged_state_dict done: 24 tensors rss="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nmerged weights written: out/a/b/model.safetensors (24 tensors, "), std::string::npos);
    // The config and tokenizer must be copied byte for byte, so that the output directory can
    // serve as a model directory by itself.
    EXPECT_EQ(slurp(dir + "/out/a/b/config.json"), slurp(dir + "/models/config.json"));
    EXPECT_EQ(slurp(dir + "/out/a/b/tokenizer.json"), slurp(dir + "/models/tokenizer.json"));
    // alpha 10 over rank 8: the merged model equals the adapted one at scale 1.25.
    auto merged = zavelo_ai_app::lora_model::LoraQwen3::load(dir + "/out/a/b/model.safetensors", config, std::nullopt, nullptr, 32);
    auto store2 = std::make_shared<zavelo_ai_app::lora_model::AdapterStore>();
    auto adapted = zavelo_ai_app::lora_model::LoraQwen3::load(dir + "/models/model.safetensors", config,
                                                            zavelo_ai_app::lora_model::LoraSettings{8, 10.0, 42}, store2, 32);
    // The adapter values are read into store2 after the model was built around it, so the
    // comparison relies on the model using its A and B tensors through the shared store.
    ASSERT_TRUE(store2->load(dir + "/adapter.safetensors"));
    auto a = merged->forward_impl({1, 2, 3}, false).value(), b = adapted->forward_impl({1, 2, 3}, false).value();
    // The tolerance has a fixed and a relative part: 0.001 for a logit near 0, and 0.005 for a
    // logit of 4.
    for (size_t i = 0; i < a.numel(); ++i) ASSERT_NEAR(a.data[i], b.data[i], 1e-3 * (1 + std::abs(b.data[i])));

    // The adapter does not fit rank 16. The command has to notice this before it creates the
    // output directory, so that a failed merge leaves nothing behind.
    auto wrong_rank = run(dir, {"merge", "--adapter", "adapter.safetensors", "--out-dir", "never", "--rank", "16"});
    EXPECT_EQ(wrong_rank.status, 1);
    EXPECT_FALSE(fs::exists(dir + "/never"));
}

// Covers the memory probe and the tokenizer check, including their zero-size inputs.
TEST_F(CliFixture, DiagnosticCommands) {
    auto mem = run(dir, {"memprobe", "--iters", "12"});
    ASSERT_EQ(mem.status, 0) << mem.err;
    std::vector<std::string> passes;
    std::istringstream lines(mem.out);
    // Collects the pass number from the lines that start with "fwd ". In "fwd 10 ..." the next
    // space is at index 6, so two characters are taken from index 4.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("fwd ")) passes.push_back(line.substr(4, line.find(' ', 4) - 4));
    // Of twelve passes, the expected ones fit every fifth (0, 5, 10) plus the last three (9, 10,
    // 11), with 10 listed once.
    EXPECT_EQ(passes, (std::vector<std::string>{"0", "5", "9", "10", "11"}));
    EXPECT_TRUE(mem.out.starts_with("loaded rss="));
    auto none = run(dir, {"memprobe", "--iters", "0"});
    EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 2);

    std::ofstream(dir + "/ja.txt") << "ブロックチェーンは分散台帳です。";
    // An entry has the form name:path:characters and entries are separated by semicolons; the
    // empty one between the two semicolons is skipped.
    auto tok = run(dir, {"tokenizer-check", "--tokenizer", "models/tokenizer.json", "--samples", "ja:ja.txt:5;;empty:ja.txt:0"});
    ASSERT_EQ(tok.status, 0) << tok.err;
    // The limit counts characters, not bytes: the first 5 characters of the text take 3 bytes each
    // in UTF-8, hence 15 bytes.
    EXPECT_NE(tok.out.find("TOK {\"sample\": \"ja\", \"chars\": 5, \"bytes\": 15, \"tokens\": "), std::string::npos) << tok.out;
    EXPECT_NE(tok.out.find("\"roundtrip_ok\": true}\n"), std::string::npos);
    // With no characters and no tokens both ratios are 0/0, which is expected as a bare NaN, while
    // the round trip of the empty text still counts as correct.
    EXPECT_NE(tok.out.find("TOK {\"sample\": \"empty\", \"chars\": 0, \"bytes\": 0, \"tokens\": 0, \"tokens_per_char\": NaN, "
                           "\"bytes_per_token\": NaN, \"roundtrip_ok\": true}\n"),
              std::string::npos) << tok.out;
    EXPECT_EQ(run(dir, {"tokenizer-check"}).out, "");
}

// Runs a whole training session: evaluation, generation, training with checkpoints, saving,
// restoring and resuming. A second run then leaves out the restore part.
TEST_F(CliFixture, TrainLoraRunsChecksAndSummarises) {
    fs::create_directories(dir + "/adapters");
    // Evaluating every 2 of 6 steps should give checkpoints at steps 2 and 6, which are looked for
    // below.
    auto r = run(dir, {"train-lora", "--seq-len", "8", "--steps", "6", "--eval-every", "2", "--eval-windows", "2",
                       "--gen-tokens", "3", "--lr", "0.01", "--resume-steps", "2", "--out", "adapters/a.safetensors"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // A leading newline in a fragment pins it to the start of a line. The fragments are searched
    // independently, so their order in the output is not tested. The zero checksum difference and
    // the GEN_MATCH line together show that the adapter read back from disk behaves like the one
    // in memory.
    for (const char* want : {"config: hidden=16 layers=2 heads=4 kv=2 head_dim=8 vocab=304 tie=true\n",
                             "\nSTEP 0 loss=", "\nEVALCHK step=2 eval_ppl=", "\nEVALCHK step=6 eval_ppl=",
                             "\nGEN[before] prompt=\"ZAVELO NETWORKのネイティブ資産は\"\n  -> \"",
                             "\nadapter saved to adapters/a.safetensors (checksum ", "diff=0.000000\n",
                             "\nGEN_MATCH restored==after: true (3 tokens)\n", "\nRESUME_STEP 1 loss=",
                             "\nOVERLAP prompt=\"ZAVELOの開発方針として、MAINNETは\" gen_chars=", "\nSUMMARY {\"train_ppl_before\": "}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("BEST_RESTORED step="), std::string::npos);
    // The metadata file takes the adapter's full name plus a suffix. Its exact opening is
    // compared, so the key order and the indentation are part of what is fixed here.
    auto meta = slurp(dir + "/adapters/a.safetensors.meta.json");
    EXPECT_TRUE(meta.starts_with("{\n  \"adapter_format\": \"F32 safetensors (LoRA A/B only, base frozen)\",\n  \"alpha\": 16.0,"))
        << meta;
    EXPECT_NE(meta.find("\"steps\": 6,"), std::string::npos);
    EXPECT_FALSE(meta.ends_with("\n"));
    EXPECT_TRUE(fs::exists(dir + "/adapters/a.safetensors.best.safetensors"));
    // Training lowers the loss on its own text.
    auto ppl = [&](const char* key) {
        // stod stops at the first character that cannot belong to a number, so the value can be
        // read straight after its key without parsing the SUMMARY line.
        size_t at = r.out.find(key);
        return std::stod(r.out.substr(at + std::string(key).size()));
    };
    EXPECT_LT(ppl("\"train_ppl_after\": "), ppl("\"train_ppl_before\": "));

    // With the restore skipped, the summary still has to carry its restore fields, as an empty
    // list and a zero difference, so readers of that line find the same keys. One step is too few
    // for a checkpoint evaluation here.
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

// Compares gradients from backpropagation with numeric estimates, both taken from the probe's
// printed lines. The run is expected to end with an error, and the lines printed before it are
// what is measured.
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
        // The offsets 9 and 8 are the lengths of "analytic=" and "numeric=", so parsing begins at
        // the first character of the value.
        double analytic = std::stod(line.substr(line.find("analytic=") + 9));
        double numeric = std::stod(line.substr(line.find("numeric=") + 8));
        EXPECT_NE(analytic, 0.0) << line;  // the warm-up step makes A gradients non-zero
        // Single-precision central differences carry noise of about 1e-4 at this step size.
        EXPECT_NEAR(analytic, numeric, 3e-4) << line;
    }
    // Without this count the test would pass when no gradient line was printed, because the loop
    // would have compared nothing.
    EXPECT_EQ(grads, 2);
}

namespace {
// Writes the retrieval index and the questions shared by the rag-eval, eval and rag-embed tests.
// Those tests depend on the wording: q1 and the third item share words with chunks c1 and c2,
// while q2 is meant to match nothing. The third item also has a numeric id, no category and a
// negative max_new, to show that irregular items are accepted.
void write_eval_inputs(const std::string& dir) {
    fs::create_directories(dir + "/eval/results");
    std::ofstream(dir + "/eval/rag_chunks.json") << R"({"chunks":[
        {"id":"c1","source":"docs/chain.md","text":"ZAVELO is the chain of validators","heading":"Chain","lang":"en"},
        {"id":"c2","source":"docs/fees.md","text":"Fees are paid per transaction","lang":"en"},
        {"id":"c3","source":"docs/ja.md","text":"ブロックは二秒ごとに作られます","lang":"ja"}]})";
    std::ofstream(dir + "/eval_items.json") << R"({"items":[
        {"id":"q1","category":"network","prompt":"Question: What is ZAVELO?\nAnswer:","max_new":2},
        {"id":"q2","category":"json","prompt":"質問: 量子とは?\n回答:","max_new":2},
        {"id":7,"prompt":"Question: fees per transaction\nAnswer:","max_new":-1}]})";
}
}  // namespace

// Run without options, so this also fixes the default index, item and output paths.
TEST_F(CliFixture, RagEvalWritesRankings) {
    write_eval_inputs(dir);
    auto r = run(dir, {"rag-eval"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rag-eval: index=eval/rag_chunks.json method=a items=3 -> eval/results/rag_eval.json\n");
    auto file = slurp(dir + "/eval/results/rag_eval.json");
    EXPECT_TRUE(file.starts_with("{\n  \"index\": \"eval/rag_chunks.json\",\n  \"items\": [\n    {\n      \"category\": \"network\",\n"))
        << file;
    // The query is the prompt without its "Question:" label and without the "Answer:" line.
    EXPECT_NE(file.find("\"query\": \"What is ZAVELO?\""), std::string::npos);
    EXPECT_NE(file.find("\"id\": 7,"), std::string::npos);
    EXPECT_NE(file.find("\"category\": null"), std::string::npos);
    EXPECT_TRUE(file.ends_with("\"method\": \"a\"\n}"));
    auto bad = run(dir, {"rag-eval", "--method", "A"});
    EXPECT_EQ(bad.err, "Error: unknown method A (legacy|a|a-rrf)\n");
    // A document without an items list counts as zero items and still succeeds.
    std::ofstream(dir + "/empty.json") << "{}";
    EXPECT_EQ(run(dir, {"rag-eval", "--items", "empty.json", "--out", "e.json"}).out,
              "rag-eval: index=eval/rag_chunks.json method=a items=0 -> e.json\n");
}

// Covers both model backends, the gate that declines to answer, and the contents of the result
// file.
TEST_F(CliFixture, EvalBackendsGateAndResultFile) {
    write_eval_inputs(dir);
    auto r = run(dir, {"eval", "--rag-index", "eval/rag_chunks.json", "--abstain", "1", "--layer3", "1"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(r.out.starts_with("eval: backend=gguf items=3 rag=on\n")) << r.out;
    // q2 finds no chunk, so the first gate layer declines it and the fixed Japanese refusal
    // becomes its output. The other two items go on to the model.
    EXPECT_NE(r.out.find("ITEM 2/3 q2 ABSTAINED layer1 reason=no_retrieval\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ITEM 1/3 q1 prompt_tok="), std::string::npos);
    // The progress line shows a question mark for the item whose id is the number 7, because that
    // id is not a string.
    EXPECT_NE(r.out.find("ITEM 3/3 ? prompt_tok="), std::string::npos);
    EXPECT_NE(r.out.find("eval done: 3 items, peak_rss="), std::string::npos);
    auto file = slurp(dir + "/eval/results.json");
    // The finished file must not carry the "partial" marker.
    EXPECT_EQ(file.find("\"partial\""), std::string::npos);
    EXPECT_NE(file.find("\"output\": \"分かりません（根拠となる情報が見つかりませんでした）\""), std::string::npos);
    EXPECT_NE(file.find("\"layer3\": true"), std::string::npos);
    EXPECT_NE(file.find("\"gate_features\""), std::string::npos);
    EXPECT_NE(file.find("\"gen_tokens\": 2,"), std::string::npos);

    // A ranking file replaces live retrieval; its hits carry coverage 0.
    ASSERT_EQ(run(dir, {"rag-eval"}).status, 0);
    // q1 passed the gate with live retrieval above. Here its coverage of 0 lies below the required
    // 0.5, so it is declined. The --ids filter leaves one item, hence 1/1.
    auto ranked = run(dir, {"eval", "--rag-index", "eval/rag_chunks.json", "--rag-ranking", "eval/results/rag_eval.json",
                            "--abstain", "1", "--gate-min-coverage", "0.5", "--out", "eval/ranked.json", "--ids", "q1"});
    ASSERT_EQ(ranked.status, 0) << ranked.err;
    EXPECT_NE(ranked.out.find("ITEM 1/1 q1 ABSTAINED layer1 reason=low_retrieval_score"), std::string::npos) << ranked.out;

    // The word none selects the base model without an adapter. With the gate off, the file records
    // abstain as null and its items have no abstained field.
    auto lora = run(dir, {"eval", "--backend", "lora", "--adapter", "none", "--max-items", "1", "--out", "eval/lora.json"});
    ASSERT_EQ(lora.status, 0) << lora.err;
    EXPECT_NE(lora.out.find("lora model loaded (adapter=none) rss="), std::string::npos);
    EXPECT_NE(lora.out.find("ITEM 1/1 q1 gen_tok="), std::string::npos);
    auto lfile = slurp(dir + "/eval/lora.json");
    EXPECT_NE(lfile.find("\"abstain\": null"), std::string::npos);
    EXPECT_EQ(lfile.find("\"abstained\""), std::string::npos);

    struct Case { std::vector<std::string> args; std::string err; };
    const Case cases[] = {
        {{"eval", "--backend", "GGUF"}, "Error: unknown backend GGUF\n"},
        {{"eval", "--rag-method", "A"}, "Error: unknown rag-method A (legacy|a|a-rrf)\n"},
        {{"eval", "--abstain", "1"}, "Error: --abstain requires --rag-index (abstention is defined over retrieval evidence)\n"},
        {{"eval", "--rag-top", "-1"}, "Error: invalid digit found in string\n"},
        {{"eval", "--backend", "lora"}, "Error: --adapter is required for the lora backend (or 'none' for base)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(dir, c.args).err, c.err) << c.args[1];
}

// Checks that rag-embed resumes from a partial file, and recomputes one vector independently
// through the library.
TEST_F(CliFixture, RagEmbedPoolsHiddenStatesAndResumes) {
    write_eval_inputs(dir);
    fs::create_directories(dir + "/eval/results");
    std::ofstream(dir + "/chunks.json") << R"({"chunks":[{"id":"c1","source":"s","text":"ZAVELO is the chain","lang":"en"},
        {"id":"c2","text":"validators number 1 2 3 4 5 6"},{"id":"c3","source":"s","text":"ab"}]})";
    // The ranking file made here doubles as the Japanese query list. Its 3 queries and the single
    // English one give the 4 reported below.
    ASSERT_EQ(run(dir, {"rag-eval", "--out", "ja.json"}).status, 0);
    std::ofstream(dir + "/en.json") << R"({"items":[{"id":"e1","category":"c","query":"the chain"}]})";
    // A partial file from an interrupted run: c2 is taken over without being embedded again.
    std::ofstream(dir + "/out.json.partial.jsonl") << R"({"id":"c2","kind":"chunk","record":{"id":"c2","ntokens":99,"vec":[1.0]}})"
                                                   << "\nnot json\n";
    auto r = run(dir, {"rag-embed", "--index", "chunks.json", "--rag-ja", "ja.json", "--rag-en", "en.json", "--out",
                       "out.json", "--max-tokens", "+10"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // One chunk is counted as done although the partial file has two lines: the line that is not
    // JSON is passed over instead of stopping the run.
    EXPECT_NE(r.out.find("rag-embed: resuming from out.json.partial.jsonl (1 chunks, 0 queries already done)\n"), std::string::npos);
    EXPECT_NE(r.out.find("rag-embed: chunks 3/3 elapsed="), std::string::npos);
    EXPECT_NE(r.out.find("rag-embed done: 3 chunks, 4 queries, truncated=2,"), std::string::npos) << r.out;
    // The partial file is removed on success, so a later run does not resume from it.
    EXPECT_FALSE(fs::exists(dir + "/out.json.partial.jsonl"));
    auto doc = kelvarin_core::json::GenericJson::parse(slurp(dir + "/out.json")).value();
    const auto& chunks = *doc.get("chunks")->as_array();
    // A one-number vector cannot come from this model, whose hidden size is 16, so finding the
    // record unchanged shows that it was carried over and not computed again.
    EXPECT_EQ(chunks[1].dump(), R"({"id":"c2","ntokens":99,"vec":[1.0]})");
    EXPECT_EQ(chunks[2].get("lang")->is_null(), true);
    // c1's vector is the mean of the final-normed hidden states, to six decimals.
    auto config = zavelo_ai_app::lora_model::Qwen3Config::parse(tiny::config_json(dims)).value();
    auto model = zavelo_ai_app::lora_model::LoraQwen3::load(dir + "/models/model.safetensors", config, std::nullopt, nullptr, 64).value();
    auto tok = zavelo_ai_app::tokenizer::Tokenizer::from_json(tiny::tokenizer_json()).value();
    auto ids = tok.encode("ZAVELO is the chain", false).value();
    EXPECT_EQ(*chunks[0].get("ntokens")->as_u64(), ids.size());
    ASSERT_GT(ids.size(), 10u);  // counted in full, embedded from its first 10 tokens
    ids.resize(10);
    auto h = model.hidden(ids).value();
    const auto& vec = *chunks[0].get("vec")->as_array();
    ASSERT_EQ(vec.size(), dims.hidden);
    for (size_t c = 0; c < dims.hidden; ++c) {
        float sum = 0;
        // The hidden states are stored row by row, one row per token, so component c of token t
        // lies at t * hidden + c.
        for (size_t t = 0; t < ids.size(); ++t) sum += h.data[t * dims.hidden + c];
        // Rounding to six decimals shifts a value by at most 0.0000005, which leaves half of the
        // tolerance for float error.
        EXPECT_NEAR(std::get<double>(vec[c].variant()), sum / static_cast<float>(ids.size()), 1e-6);
    }
    // English queries follow the Japanese ones, so the last entry has to be English.
    EXPECT_EQ(*doc.get("queries")->as_array()->back().get("lang")->as_string(), "en");
    EXPECT_EQ(run(dir, {"rag-embed", "--max-tokens", "5x"}).err, "Error: invalid digit found in string\n");
}
