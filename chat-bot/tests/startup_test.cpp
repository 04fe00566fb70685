/*
 * Starts the built bot program as a child process and checks how its startup ends. Each test makes
 * a scratch directory, runs the program there through a shell with a cleared environment, then
 * judges exit status, captured output and the files left behind. The program gets its settings
 * from the given variables and from a .env file in that directory. One test points it at a
 * loopback server that answers 401, so the token it sent can be read back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/bot_support.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
    int status;
    std::string out, err;
};

// Runs the program in `cwd` with exactly the given environment.
Run run_bot(const fs::path& cwd, const std::string& env) {
    // env -i drops the caller's variables, so a token set on the developer's machine can't leak
    // in; PATH is given back so that timeout is found. `env` is pasted unquoted: NAME=value pairs
    // parted by spaces, with no spaces inside a value.
    std::string cmd = "cd '" + cwd.string() + "' && env -i PATH=/usr/bin:/bin " + env + " timeout 20 '" + VOZUDIDA_PROGRAM +
                      "' >out.txt 2>err.txt";
    int rc = std::system(cmd.c_str());
    auto slurp = [&](const char* name) {
        std::ifstream in(cwd / name);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Status -1 means the shell didn't exit normally. A hung program is ended by timeout with
    // status 124, so it can't pass for the expected 1.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp("out.txt"), slurp("err.txt")};
}

std::string locales() { return std::string(KELVARIN_SOURCE_DIR) + "/chat-bot/locales"; }

}  // namespace

TEST(Startup, MissingTokenStopsBeforeTheDatabase) {
    bot_test::ScratchDir dir;
    auto r = run_bot(dir.path(), "LOCALES_DIR=" + locales());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: DISCORD_TOKEN is not set; the bot cannot start without it\n")) << r.err;
    EXPECT_NE(r.err.find("Caused by"), std::string::npos);
    // The last test shows the database at data/vozudida.sqlite3, so a missing data directory
    // proves that startup stopped earlier.
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST(Startup, MissingLocaleFileIsNamed) {
    bot_test::ScratchDir dir;
    fs::create_directories(dir.path() / "loc");
    fs::copy_file(locales() + "/en.json", dir.path() / "loc" / "en.json");
    auto r = run_bot(dir.path(), "DISCORD_TOKEN=t LOCALES_DIR=loc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: failed to read locale file loc/ja.json"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
    // This is valid JSON, but the value is a number rather than a text, and loading must still
    // refuse it.
    std::ofstream(dir.path() / "loc" / "ja.json") << R"({"a": 1})";
    r = run_bot(dir.path(), "DISCORD_TOKEN=t LOCALES_DIR=loc");
    EXPECT_NE(r.err.find("Error: failed to parse locale file loc/ja.json"), std::string::npos) << r.err;
}

TEST(Startup, EnvironmentWinsOverDotenvAndRefusedTokenExits) {
    bot_test::FakeServer chat([](const bot_test::Request&) { return bot_test::Reply{401, R"({"message":"401: Unauthorized"})"}; });
    bot_test::ScratchDir dir;
    // The API base stands only in .env, so a request reaching the server proves the file was read
    // even though the token comes from the environment. GUILD_ID=abc isn't a number and must end
    // up as guild_scoped=false.
    std::ofstream(dir.path() / ".env") << "DISCORD_TOKEN=from-file\nDISCORD_API_BASE=" << chat.base() << "\nGUILD_ID=abc\n";
    auto r = run_bot(dir.path(), "DISCORD_TOKEN=from-env LOCALES_DIR=" + locales());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the token"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("starting ZAVELO Vozudida ai_enabled=false model=gpt-5-nano guild_scoped=false"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "vozudida.sqlite3"));
    auto reqs = chat.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].headers["authorization"], "Bot from-env");
    EXPECT_EQ(r.out.find("from-env"), std::string::npos);  // the token is never logged
    // With no token in the environment, the same .env now supplies it.
    r = run_bot(dir.path(), "LOCALES_DIR=" + locales());
    EXPECT_EQ(chat.requests().back().headers["authorization"], "Bot from-file");
}
