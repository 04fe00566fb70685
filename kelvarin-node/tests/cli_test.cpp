// The program entry: argument parsing, dispatch, exit statuses, and verify-key end to end.
#include <gtest/gtest.h>

#include "kelvarin_node/cli.hpp"
#include "kelvarin_node/sjson.hpp"
#include "kelvarin_node/utf8.hpp"
#include "kelvarin_node/wallet.hpp"
#include "support/peers.hpp"
#include "support/test_support.hpp"

namespace {

namespace T = kelvarin_node::testing;
using kelvarin_node::Args;
using kelvarin_core::json::Json;

// Runs the built program as a child process, so these tests see the real exit status, stdout and
// stderr. Callers pass only the words after the program name, because the path goes in front here.
// In env, a name mapped to nullopt stands for a variable the child must not have.
T::RunResult node(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> argv{T::node_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return T::run(argv, env);
}

TEST(CommandLine, OptionsValuesSwitchesAndPositionalWords) {
    // Traced left to right: --home takes h1, --amount takes -5, and --flag gets no value because
    // another option follows it. The second --home takes h2, which leaves key.json as a positional
    // word. The bare "--" does not end option parsing, since --last after it is still read as an
    // option.
    auto a = Args::parse({"--home", "h1", "--amount", "-5", "--flag", "--home", "h2", "key.json", "--", "--last"});
    EXPECT_EQ(a.flag("home"), "h2");  // the later occurrence wins
    EXPECT_EQ(a.flag("amount"), "-5");  // a single dash starts a value, not an option
    // flag() gives nullopt for an option without a value, so the presence of a switch has to be
    // tested through flags.
    EXPECT_EQ(a.flag("flag"), std::nullopt);
    EXPECT_TRUE(a.flags.contains("flag"));
    EXPECT_TRUE(a.flags.contains(""));  // "--" alone is an option with an empty name
    EXPECT_TRUE(a.flags.contains("last"));
    EXPECT_EQ(a.positional, (std::vector<std::string>{"key.json"}));
    EXPECT_EQ(a.home(), "h2");

    // The default applies both when --home is absent and when it comes last without a value. An
    // explicit empty string is a value and is kept.
    EXPECT_EQ(Args::parse({}).home(), ".kelvarin-network");
    EXPECT_EQ(Args::parse({"--home"}).home(), ".kelvarin-network");
    EXPECT_EQ(Args::parse({"--home", ""}).home(), "");
    // An empty word is consumed as the option's value, so y stays positional instead of moving up
    // to fill the gap.
    EXPECT_EQ(Args::parse({"--x", "", "y"}).flag("x"), "");
    EXPECT_EQ(Args::parse({"--x", "", "y"}).positional, (std::vector<std::string>{"y"}));
}

TEST(CommandLine, NumberOptionsTakeDigitsWithAnOptionalSign) {
    using kelvarin_node::parse_signed_option;
    using kelvarin_node::parse_unsigned_option;
    EXPECT_EQ(parse_unsigned_option("+7"), 7u);
    EXPECT_EQ(parse_unsigned_option("18446744073709551615"), UINT64_MAX);
    // 18446744073709551616 is UINT64_MAX + 1: overflow must be refused, not wrapped to 0. Spaces,
    // hex and a lone sign are refused too.
    for (auto bad : {"", "+", "-1", "1.0", " 1", "1 ", "0x10", "18446744073709551616", "seven"})
        EXPECT_EQ(parse_unsigned_option(bad), std::nullopt) << bad;
    // The second argument caps the result: 65536 fits easily in 64 bits but is one above the cap
    // of 65535.
    EXPECT_EQ(parse_unsigned_option("65536", 65535), std::nullopt);
    // This is -2^127, the lowest i128. Its magnitude is one more than the highest positive value,
    // so a parser that builds the positive number first and then negates it would overflow. C++
    // has no literal this wide, so the expected value is parsed from text.
    EXPECT_EQ(parse_signed_option("-170141183460469231731687303715884105728"),
              kelvarin_core::json::parse_i128("-170141183460469231731687303715884105728"));
    // 2^127 without the sign is one past the maximum, which is 2^127 - 1.
    EXPECT_EQ(parse_signed_option("170141183460469231731687303715884105728"), std::nullopt);
    EXPECT_EQ(parse_signed_option("+12"), 12);
    EXPECT_EQ(parse_signed_option("--1"), std::nullopt);
}

TEST(CommandLine, PrintedTextReplacesInvalidUtf8) {
    using kelvarin_node::utf8::lossy;
    EXPECT_EQ(lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    // EF BF BD is U+FFFD, the replacement character.
    EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // E2 opens a three-byte sequence and 82 continues it correctly, so the two bytes are replaced
    // together.
    EXPECT_EQ(lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a cut sequence is one replacement
    // After ED only 80 to 9F may follow, so A0 cannot join it and each of the three bytes gets its
    // own replacement.
    EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
}

TEST(CommandLine, UsageUnknownAndUnbuiltCommandsExitAsDocumented) {
    auto none = node({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.starts_with(
        "usage: kelvarin-node <init|serve|send|resume|status|shadow|bench|verify-key> [--home DIR] ...\n"))
        << none.err;
    EXPECT_NE(none.err.find("ecdsa-lab"), std::string::npos);
    EXPECT_EQ(none.out, "");
    // The first word is taken as the command whatever it looks like, so --home in that place is an
    // unknown command, and matching is case-sensitive.
    for (std::string word : {"INIT", "--hlep", "--home", "verify_key"}) {
        auto r = node({word, "x"});
        EXPECT_EQ(r.status, 2) << word;
        // The word first, then the full usage, which names every command.
        EXPECT_TRUE(r.err.starts_with("unknown command: " + word + "\nusage: kelvarin-node <init|")) << r.err;
        EXPECT_NE(r.err.find("tavro-resource-lab"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    // A command that fails at start-up reports one error line and exits 1.
    auto serve = node({"serve", "--home", "nowhere"});
    EXPECT_EQ(serve.status, 1);
    EXPECT_TRUE(serve.err.starts_with("error: cannot read ")) << serve.err;
    EXPECT_EQ(serve.out, "");
    auto send = node({"send", "--home", "nowhere", "--to", "x", "--amount", "1"});
    EXPECT_EQ(send.status, 1);
    EXPECT_TRUE(send.err.starts_with("error: cannot read ")) << send.err;
    // shadow has its own prefix and exit status; the other tools fail like every command.
    auto shadow = node({"shadow", "--home", "nowhere"});
    // Status 2 is also what usage errors return, so the "shadow: " prefix is what tells this
    // failure apart.
    EXPECT_EQ(shadow.status, 2);
    EXPECT_TRUE(shadow.err.starts_with("shadow: cannot open network home: cannot read ")) << shadow.err;
    for (std::string word : {"bench", "ecdsa-lab", "tavro-resource-addresses"}) {
        auto r = node({word, "--home", "nowhere"});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_TRUE(r.err.starts_with("error: cannot read ")) << word << ": " << r.err;
        EXPECT_EQ(r.out, "") << word;
    }
    // Three ways to lack a fixture: no option, an option at the end, and an option followed by
    // another one. In the last case --home must not be swallowed as the file name.
    for (auto args : {std::vector<std::string>{"tavro-resource-lab"}, {"tavro-resource-lab", "--fixture"},
                      {"tavro-resource-lab", "--fixture", "--home", "h"}}) {
        auto r = node(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: --fixture is required\n");
    }
}

TEST(CommandLine, HelpIsAnsweredBeforeAnythingIsReadOrCreated) {
    T::ScratchDir dir;
    const std::string home = (dir / "home").string();
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // Help is recognised as the first word and also after a command, before or after its other
    // options. The two init cases name a real target directory so that the existence check below
    // means something.
    const Case cases[] = {
        {{"--help"}, "usage: kelvarin-node <init|serve|send|resume|status|shadow|bench|verify-key> [--home DIR] ..."},
        {{"-h"}, "usage: kelvarin-node <init|serve|send|resume|status|shadow|bench|verify-key> [--home DIR] ..."},
        {{"help"}, "usage: kelvarin-node <init|serve|send|resume|status|shadow|bench|verify-key> [--home DIR] ..."},
        {{"init", "--home", home, "--help"}, "usage: kelvarin-node init [--home DIR] [options]"},
        {{"init", "-h", "--home", home}, "usage: kelvarin-node init [--home DIR] [options]"},
        {{"send", "--help"}, "usage: kelvarin-node send --to ADDRESS --amount N [--home DIR] [--from-wallet NAME] "
                             "[--nonce N] [--include-pending]"},
        {{"tavro-resource-lab", "--help"}, "usage: kelvarin-node tavro-resource-lab --fixture FILE [--home DIR]"},
    };
    for (const auto& c : cases) {
        auto r = node(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << c.args[0];
    }
    // The full usage lists the lab commands and the defaults.
    auto full = node({"--help"});
    for (auto word : {"ecdsa-lab", "tavro-resource-addresses", "sync", "--base-port N", "default 18711", ".kelvarin-network"})
        EXPECT_NE(full.out.find(word), std::string::npos) << word;
    EXPECT_FALSE(std::filesystem::exists(home));

    // An option the command does not read is a usage error, and init then creates nothing.
    auto unknown = node({"init", "--home", home, "--nodez", "7"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.starts_with("unknown option: --nodez\nusage: kelvarin-node init")) << unknown.err;
    EXPECT_FALSE(std::filesystem::exists(home));
    // send takes --to but status does not: options are checked against the command in use, not
    // against one common list.
    EXPECT_EQ(node({"status", "--home", home, "--to", "x"}).status, 2);
}

// GoogleTest builds a new fixture object for each test, so each one has its own scratch directory
// and file names cannot clash between tests.
class VerifyKey : public ::testing::Test {
protected:
    T::ScratchDir dir;
    // Returns the path so that a file can be created inside an argument list or a case table.
    std::filesystem::path write(const std::string& name, const Json& doc) {
        T::write_file(dir / name, doc.canonical());
        return dir / name;
    }
    // Keeps a passphrase set in the developer's own shell from reaching the child and changing the
    // result.
    static std::map<std::string, std::optional<std::string>> no_passphrase() {
        return {{"ZAVELO_VALIDATOR_PASSPHRASE", std::nullopt}};
    }
};

TEST_F(VerifyKey, PlainFileReportsItsIdentityAndNeverItsPrivateKey) {
    auto w = *kelvarin_node::wallet::new_wallet("ML-DSA-65");
    auto p = write("validator.json", w);
    // The path may follow an option and its value.
    auto r = node({"verify-key", "--home", "elsewhere", p.string()}, no_passphrase());
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected output goes through the same canonical form and is compared whole, so an extra
    // field in the output would fail the test as well.
    Json expected = Json::object();
    expected.set("address", *w.get("address"));
    expected.set("algorithm", "ML-DSA-65");
    expected.set("encrypted", false);
    expected.set("keypair_check", "ok");
    EXPECT_EQ(r.out, expected.canonical() + "\n");
    EXPECT_EQ(r.out.find(*w.get("private_key")->as_str()), std::string::npos);
}

TEST_F(VerifyKey, FailuresPrintOneErrorLineAndExitOne) {
    // Two real wallets supply the mismatches: each swapped part is well formed in itself and only
    // fails to belong with the rest.
    auto a = *kelvarin_node::wallet::new_wallet("ed25519-demo");
    auto b = *kelvarin_node::wallet::new_wallet("ed25519-demo");
    Json wrong_private = a;
    wrong_private.set("private_key", *b.get("private_key"));
    Json wrong_address = a;
    wrong_address.set("address", *b.get("address"));
    // Cut off after the colon, so the file can be read but not parsed, unlike absent.json, which
    // fails on opening.
    T::write_file(dir / "broken.json", "{\"a\":");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"verify-key"}, "error: usage: kelvarin-node verify-key <wallet.json>\n"},
        {{"verify-key", (dir / "absent.json").string()},
         "error: cannot read " + (dir / "absent.json").string() + ": No such file or directory (os error 2)\n"},
        {{"verify-key", (dir / "broken.json").string()}, "error: unexpected JSON token\n"},
        {{"verify-key", write("wp.json", wrong_private).string()},
         "error: private key does not match wallet identity\n"},
        {{"verify-key", write("wa.json", wrong_address).string()}, "error: wallet identity mismatch\n"},
    };
    for (const auto& c : cases) {
        auto r = node(c.args, no_passphrase());
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // wp.json holds b's private key, so this catches an error message that echoes the key it
        // rejected.
        EXPECT_EQ(r.err.find(*b.get("private_key")->as_str()), std::string::npos);
    }
}

TEST_F(VerifyKey, VaultUnlocksFromTheEnvironmentAndOtherwiseNeedsATerminal) {
    const std::string pass = "twelve bytes or more";
    auto w = *kelvarin_node::wallet::new_wallet("ECDSA-secp256k1");
    Json outer = Json::object();
    // The public fields stay readable outside, while the whole wallet, private key included, goes
    // into the vault.
    for (auto k : {"algorithm", "public_key", "address"}) outer.set(k, *w.get(k));
    outer.set("vault", T::node_vault(w.canonical(), pass));
    auto p = write("vault.json", outer);

    auto ok = node({"verify-key", p.string()}, {{"ZAVELO_VALIDATOR_PASSPHRASE", pass}});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("\"encrypted\":true"), std::string::npos) << ok.out;
    EXPECT_EQ(ok.err, "");

    // The wrong passphrase contains the right one, so the search for pass below would catch an
    // echo of either.
    auto wrong = node({"verify-key", p.string()}, {{"ZAVELO_VALIDATOR_PASSPHRASE", pass + "?"}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "error: wallet " + p.string() + ": wrong passphrase or tampered wallet\n");
    EXPECT_EQ(wrong.err.find(pass), std::string::npos);

    // Without the variable and without a terminal there is no passphrase to be had.
    auto none = node({"verify-key", p.string()}, no_passphrase());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "error: wallet " + p.string() +
                            " is vault-encrypted; set ZAVELO_VALIDATOR_PASSPHRASE or run from a terminal to unlock it\n");
}

}  // namespace
