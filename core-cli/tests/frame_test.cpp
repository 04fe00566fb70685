// The frame: mode selection, reading the request, the result line and the error line.
#include <gtest/gtest.h>

#include "kelvarin_core_cli/cli.hpp"
#include "support/tool.hpp"

using core_cli_test::Json;
using core_cli_test::run_tool;

namespace {

const std::string NUMBER_PREFIX = "non-integer or out-of-range JSON number: ";

// Every failure is one error line on standard output, nothing on standard error, status 1.
void expect_failure(const core_cli_test::Run& r, const std::string& message, const std::string& context) {
    EXPECT_EQ(r.status, 1) << context;
    EXPECT_EQ(r.out, kelvarin_core_cli::error_text(message) + "\n") << context;
    EXPECT_EQ(r.err, "") << context;
}

}  // namespace

TEST(CoreCliFrame, UnknownOrMissingModeWordIsAUsageError) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"Sign"}, {"sign2"}, {""}, {"--input", "x.json", "genesis"}, {"--no-such-option"}};
    for (const auto& args : cases) {
        const auto r = run_tool(args, "{}");
        const std::string context = args.empty() ? "(none)" : args.front();
        // Scripts still read the error line; a person reads the usage beside it.
        EXPECT_EQ(r.status, 2) << context;
        EXPECT_EQ(r.out, kelvarin_core_cli::error_text("unknown mode") + "\n") << context;
        EXPECT_TRUE(r.err.starts_with("usage: kelvarin-core-cli <mode>")) << context;
    }
}

TEST(CoreCliFrame, HelpNamesEveryModeWithItsRequestAndExample) {
    for (std::string word : {"--help", "-h", "help"}) {
        const auto r = run_tool({word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.err, "") << word;
        for (auto mode : {"sign", "sigcheck", "slh-keygen", "genesis", "propose", "commit", "replay-txs", "bench-spec",
                          "verify-chain", "tavro-call", "tavro-verify"})
            EXPECT_NE(r.out.find("\n  " + std::string(mode) + "\n    request: "), std::string::npos) << mode;
        EXPECT_NE(r.out.find("example: "), std::string::npos);
    }
    // A mode's own help shows its request and reads nothing.
    const auto genesis = run_tool({"genesis", "--help"}, "not json");
    EXPECT_EQ(genesis.status, 0);
    EXPECT_TRUE(genesis.out.starts_with("usage: kelvarin-core-cli genesis [--input FILE]")) << genesis.out;
    EXPECT_NE(genesis.out.find("\"initial_address\""), std::string::npos);
    // An option the mode does not take is a usage error.
    const auto unknown = run_tool({"sign", "--inptu", "x"}, "{}");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_TRUE(unknown.err.starts_with("unknown option: --inptu\nusage: kelvarin-core-cli sign")) << unknown.err;
}

TEST(CoreCliFrame, EveryModeReadsStandardInputOrTheInputFile) {
    core_cli_test::TempDir dir;
    // With no --input the request is standard input, for the chain modes as for the others.
    expect_failure(run_tool({"genesis"}, "{}"), "hardened devnet needs 4 or 7 valid validator identities", "stdin");
    core_cli_test::write_file(dir.path() / "req.json", "{}");
    const auto from_file = run_tool({"sigcheck", "--input", (dir.path() / "req.json").string()}, "not json");
    EXPECT_EQ(from_file.out, "{\"valid\":false}\n");
    expect_failure(run_tool({"genesis", "x", "--input"}), "--input needs a path", "last argument");
    // A file that cannot be read is named in the error.
    const std::string missing = (dir.path() / "missing.json").string();
    expect_failure(run_tool({"genesis", "--input", missing}), "read input: " + missing + ": No such file or directory",
                   "missing file");
    expect_failure(run_tool({"tavro-verify", "--input", dir.path().string()}),
                   "read input: " + dir.path().string() + ": Is a directory", "directory");
    // The first "--input" wins.
    core_cli_test::write_file(dir.path() / "bad.json", "{\"a\":1.5}");
    expect_failure(run_tool({"genesis", "--input", (dir.path() / "bad.json").string(), "--input", "nope"}),
                   NUMBER_PREFIX + "1.5", "first option");
}

TEST(CoreCliFrame, RequestTextIsParsedStrictly) {
    struct Case {
        std::string text;
        std::string message_prefix;
        std::string exact;  // the whole message when it is fixed
    } cases[] = {
        {"{\"message_hex\":1.5}", NUMBER_PREFIX, NUMBER_PREFIX + "1.5"},
        {"{\"message_hex\":1e3}", NUMBER_PREFIX, NUMBER_PREFIX + "1000.0"},
        {"{\"message_hex\":18446744073709551616}", NUMBER_PREFIX, ""},
        {"{\"message_hex\":-9223372036854775809}", NUMBER_PREFIX, ""},
        {"{} {}", "invalid JSON: ", ""},
        {"", "invalid JSON: ", ""},
        {"{\"a\":", "invalid JSON: ", ""},
    };
    for (const auto& c : cases) {
        const auto r = run_tool({"sign"}, c.text);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.error().rfind(c.message_prefix, 0), 0u) << c.text << " -> " << r.out;
        if (!c.exact.empty()) {
            EXPECT_EQ(r.error(), c.exact) << c.text;
        }
        EXPECT_EQ(r.err, "");
    }
    // The bounds themselves are integers.
    const auto ok = run_tool({"sigcheck"}, "{\"x\":18446744073709551615,\"y\":-9223372036854775808}");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "{\"valid\":false}\n");
}

TEST(CoreCliFrame, ResultTextWritesNonAsciiRawAndControlsEscaped) {
    using kelvarin_core_cli::result_text;
    const Json v = kelvarin_core_cli::obj({{"z", Json("caf\xc3\xa9\x7f")}, {"a", Json("q\"\\\b\f\n\r\t\x01\x1f")}});
    auto text = result_text(v);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"a\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\",\"z\":\"caf\xc3\xa9\x7f\"}");
    // Integers print across the whole 64-bit range and fail beyond it.
    EXPECT_EQ(*result_text(Json(kelvarin_core::json::i128(UINT64_MAX))), "18446744073709551615");
    EXPECT_EQ(*result_text(Json(kelvarin_core::json::i128(INT64_MIN))), "-9223372036854775808");
    const Json big = Json(kelvarin_core::json::List{Json(kelvarin_core::json::i128(UINT64_MAX) + 1)});
    EXPECT_EQ(result_text(big).error().message, "integer out of JSON range: 18446744073709551616");
    const Json low = Json(kelvarin_core::json::i128(INT64_MIN) - 1);
    EXPECT_EQ(result_text(low).error().message, "integer out of JSON range: -9223372036854775809");
}

TEST(CoreCliFrame, ErrorLineKeepsOkFirst) {
    EXPECT_EQ(kelvarin_core_cli::error_text("a \"b\" \xc3\xa9"), "{\"ok\":false,\"error\":\"a \\\"b\\\" \xc3\xa9\"}");
}
