// The sampler against real devnets: single-round voting, whose block certificate is a bare list
// of signed votes, and two-phase BFT, whose certificate is an object. The probe runs through a
// stand-in ssh that hands it to the local interpreter, exactly as the remote host would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvarin_core/py_json.hpp"
#include "sampler/evaluate.hpp"
#include "sampler/probe.hpp"
#include "support/devnet.hpp"

namespace fs = std::filesystem;
namespace T = kelvarin_node::testing;
using namespace zavelo_stability_sampler;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

}  // namespace

TEST(SamplerOnDevnets, RecordsSamplesOfSingleRoundAndBftDevnetsWithoutProbeFailures) {
    struct Mode {
        std::string consensus;
        std::string cert_mode;  // what the probe reports for the tip block's certificate
    };
    // Single-round blocks carry the list of votes; a BFT certificate names its own mode.
    const Mode modes[] = {{"single-round", "signed-quorum"}, {"bft-lab", ""}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.consensus);
        T::DevnetOptions o;
        o.consensus = mode.consensus;
        T::Devnet net(o);
        ASSERT_TRUE(net.initialised()) << net.init_error();
        ASSERT_TRUE(net.start_all()) << net.logs();
        auto sent = net.send(5);
        ASSERT_EQ(sent.status, 0) << sent.err;

        T::ScratchDir dir;
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "data");
        // ssh -F CONFIG HOST PYTHON -: the stand-in drops the first three words and runs the rest here.
        T::write_file(dir / "bin" / "ssh", "#!/bin/sh\nshift 3\nexec \"$@\"\n");
        fs::permissions(dir / "bin" / "ssh", fs::perms::owner_all);
        const std::string faucet =
            *kelvarin_core::json::Json::parse(T::read_file(net.home() / "wallets" / "faucet.json"))->get("address")->as_str();
        const std::map<std::string, std::optional<std::string>> env = {
            {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"HOME", dir.path().string()},
            {"ZAVELO_SAMPLER_HOST", "devnet"},
            {"ZAVELO_SAMPLER_PYTHON", "python3"},
            {"ZAVELO_SAMPLER_NODE_HOME", net.home().string()},
            {"ZAVELO_SAMPLER_TEST_ADDRESS", faucet},
        };
        for (int run = 0; run < 2; ++run) {
            auto r = T::run({SAMPLER_PROGRAM, "--dir", (dir / "data").string(), "--label", mode.consensus}, env);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("PROBE FAILED"), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.starts_with("[" + mode.consensus + "] ")) << r.out;
        }
        const auto samples = lines_of(T::read_file(dir / "data" / "samples.jsonl"));
        ASSERT_EQ(samples.size(), 2u);
        auto sample = Value::parse(samples.back());
        ASSERT_TRUE(sample.has_value());
        using evaluate::path;
        for (int n = 0; n < 4; ++n) {
            const std::string node = "node" + std::to_string(n);
            const Value* tip = path(*sample, {"nodes", node, "tip_height"});
            ASSERT_TRUE(tip) << node;
            EXPECT_EQ(pydump::dumps(*tip), "1") << node;
            const Value* cert_mode = path(*sample, {"nodes", node, "tip_block", "cert_mode"});
            ASSERT_TRUE(cert_mode) << node;
            if (!mode.cert_mode.empty()) EXPECT_EQ(pydump::dumps(*cert_mode), "\"" + mode.cert_mode + "\"");
            const Value* votes = path(*sample, {"nodes", node, "tip_block", "n_prevotes"});
            ASSERT_TRUE(votes) << node;
            EXPECT_NE(pydump::dumps(*votes), "0");
        }
        EXPECT_EQ(pydump::dumps(*path(*sample, {"agreement", "finalized_height"})), "1");
        EXPECT_EQ(pydump::dumps(*path(*sample, {"agreement", "mismatch_heights"})), "[]");

        // Replaying what was recorded matches, with the final count on standard error.
        auto replay = T::run({SAMPLER_PROGRAM, "--replay", (dir / "data" / "samples.jsonl").string()});
        EXPECT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(replay.err, "REPLAY roundtrip 2/2 lines, evaluate 2/2 samples\n");
        EXPECT_EQ(lines_of(replay.out).size(), 2u);
    }
}
