// The bridge service programs as processes: exit statuses, the streams they write, and the
// start-up refusals that need no network.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Runs the built bridge programs through the shell and checks their exit status and both output
// streams. Each test builds a private directory tree, points the programs at it through
// environment variables, and adds one missing piece at a time, so that every start gets a step
// further and stops at the next refusal. The order of the steps therefore matters: a later
// expectation relies on the files that earlier runs created.
struct Ran {
    int status;
    std::string out;
    std::string err;
};

// Runs a command line through the shell with the given environment prefix.
Ran run(const std::string& env, const std::string& program, const std::string& args, const fs::path& dir) {
    // Both files are overwritten by the next run in the same directory, so their text is read into
    // the result before returning.
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    const std::string cmd = env + " " + std::string(KELVARIN_BINARY_DIR) + "/bridge/" + program + " " + args + " >" + out +
                            " 2>" + err;
    const int rc = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        FILE* f = std::fopen(p.c_str(), "r");
        std::string s;
        if (!f) return s;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
        return s;
    };
    // A shell that did not exit normally gives -1, which no expected exit status can match.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

}  // namespace

TEST(BridgePrograms, relay_wallet_and_start_refusals) {
    // The process id keeps test processes running at the same time apart, and the remove_all
    // clears what an aborted run with the same id left behind.
    const fs::path dir = fs::temp_directory_path() / ("bridge-programs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bridge" / "keys");
    const std::string env = "BRIDGE_DIR=" + (dir / "bridge").string() + " ZAVELO_HOME=" + (dir / "home").string();

    auto missing = run(env, "span-relay", "", dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("span-relay: cannot read relay wallet (run span-relay init-wallet first): ")) << missing.err;

    auto created = run(env, "span-relay", "init-wallet extra-ignored", dir);
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(created.out.starts_with("relay wallet created: kelv1")) << created.out;
    auto again = run(env, "span-relay", "init-wallet", dir);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "span-relay init-wallet: " + (dir / "bridge" / "keys" / "relay-wallet.json").string() +
                             " already exists; refusing to overwrite\n");

    // The wallet exists by now, so the same command as the first run gets past it and stops at the
    // payer key instead.
    auto no_payer = run(env, "span-relay", "", dir);
    EXPECT_EQ(no_payer.status, 1);
    EXPECT_TRUE(no_payer.err.starts_with("span-relay: cannot load Solana payer keypair: ")) << no_payer.err;
    EXPECT_TRUE(no_payer.out.empty());

    auto attester = run(env, "span-attester", "", dir);
    EXPECT_EQ(attester.status, 1);
    EXPECT_TRUE(attester.err.starts_with("span-attester: cannot read validator home node0: ")) << attester.err;
    fs::remove_all(dir);
}

TEST(BridgePrograms, relay_start_needs_a_chain_and_an_undamaged_state) {
    const fs::path dir = fs::temp_directory_path() / ("bridge-relay-start-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bridge" / "keys");
    fs::create_directories(dir / "home");
    // env -u drops two variables the caller's shell may have set, so that the outcome depends on
    // the files written here.
    const std::string env = "env -u BRIDGE_RESIDENT_GENESIS -u BRIDGE_TX_FORMAT BRIDGE_DIR=" + (dir / "bridge").string() +
                            " ZAVELO_HOME=" + (dir / "home").string();
    ASSERT_EQ(run(env, "span-relay", "init-wallet", dir).status, 0);
    // With the wallet and these five key files in place, a start gets past its key checks and
    // reaches the genesis.
    for (const char* k : {"payer", "attester0", "attester1", "attester2", "attester3"})
        ASSERT_EQ(run("", "solana-span", std::string("gen-keypair --out ") + (dir / "bridge" / "keys" / k).string() + ".json", dir).status, 0);
    // The placeholder genesis of the build is no chain to serve.
    auto no_home = run(env, "span-relay", "", dir);
    EXPECT_EQ(no_home.status, 1);
    EXPECT_TRUE(no_home.err.starts_with("span-relay: no resident genesis: ")) << no_home.err;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next program starts.
    std::ofstream(dir / "home" / "network.json") << R"({"genesis_hash":")" + std::string(64, 'a') + R"(","tx_format":"slim-v3"})";
    auto format = run(env, "span-relay", "", dir);
    EXPECT_EQ(format.status, 1);
    EXPECT_NE(format.err.find("uses the transaction format \"slim-v3\", which the bridge cannot sign"), std::string::npos) << format.err;
    // A damaged state file stops the relay with one line; the file is left as it was.
    std::ofstream(dir / "home" / "network.json", std::ios::trunc) << R"({"genesis_hash":")" + std::string(64, 'a') + R"(","tx_format":null})";
    fs::create_directories(dir / "bridge" / "relay");
    std::ofstream(dir / "bridge" / "relay" / "state.json") << R"({"records":{},"daily":{"day":"2026-01-01","solana_minted":)";
    auto damaged = run(env, "span-relay", "", dir);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err, "span-relay: relay state " + (dir / "bridge" / "relay" / "state.json").string() +
                               " is damaged (EOF while parsing a value at line 1 column 59); repair it or move it aside before starting\n");
    EXPECT_TRUE(damaged.out.empty());
    fs::remove_all(dir);
}
