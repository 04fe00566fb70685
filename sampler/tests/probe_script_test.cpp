// The probe script itself, run by the local python3 against a fixture devnet home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "sampler/evaluate.hpp"
#include "sampler/probe.hpp"

namespace fs = std::filesystem;
using namespace zavelo_stability_sampler;

namespace {

const char* kAddress = "kelv10123456789abcdef0123456789abcdef01234567";

// Four stores: tips 3, 3, 3, 4 with equal roots up to 3; node0 holds the test account
// and one contract with an asset policy.
const char* kFixture = R"PY(
import json, sqlite3, sys, pathlib
home = pathlib.Path(sys.argv[1]); addr = sys.argv[2]
home.mkdir(parents=True)
home.joinpath("network.json").write_text(json.dumps({"genesis_hash": "ab", "evm_mode": "on"}))
for i in range(4):
    d = home / f"node{i}"; d.mkdir(parents=True)
    con = sqlite3.connect(d / "chain.kv.sqlite3")
    con.execute("CREATE TABLE heights(height INTEGER PRIMARY KEY, state_root TEXT)")
    con.execute("CREATE TABLE blocks(height INTEGER PRIMARY KEY, block BLOB)")
    con.execute("CREATE TABLE state_kv(field TEXT, key TEXT, value BLOB)")
    con.execute("CREATE TABLE state_scalar(field TEXT, value BLOB)")
    for h in range(1, 5 if i == 3 else 4):
        con.execute("INSERT INTO heights VALUES (?, ?)", (h, f"r{h}"))
        # node2 keeps single-round blocks, whose certificate is the bare list of signed votes.
        cert = [{"vote": 1}, {"vote": 2}, {"vote": 3}] if i == 2 else {"mode": "bft", "prevotes": 4, "precommits": [1, 2, 3]}
        con.execute("INSERT INTO blocks VALUES (?, ?)", (h, json.dumps({"hash": f"h{h}", "certificate": cert, "transactions": [1]}).encode()))
    if i == 0:
        con.execute("INSERT INTO state_kv VALUES ('keys', ?, ?)", (addr, b'{"alg": "ecdsa"}'))
        con.execute("INSERT INTO state_kv VALUES ('balances', ?, ?)", (addr, b"100"))
        con.execute("INSERT INTO state_kv VALUES ('contracts', 'c1', ?)", (b'{"asset_policy": {"max": 5}, "last_call": 7}',))
        con.execute("INSERT INTO state_kv VALUES ('contracts', 'c2', ?)", (b'{"code": 1}',))
        con.execute("INSERT INTO state_scalar VALUES ('supply', ?)", (b"1000",))
    con.commit(); con.close()
home.joinpath("p2p_status.json").write_text(json.dumps({"peers_connected": 3, "extra": 1}))
# The authority's certificate only: the stand-in openssl reads no file, the probe looks for both.
home.joinpath("tls").mkdir()
home.joinpath("tls", "ca.pem").write_text("certificate")
)PY";

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

TEST(ProbeScript, gathers_a_sample_from_a_fixture_home) {
    char tmpl[] = "/tmp/sampler_probeXXXXXX";
    fs::path root = mkdtemp(tmpl);
    // A home path with a quote, a backslash and a non-ASCII letter must arrive intact.
    fs::path home = root / "ho\"me\\\u00e9";
    fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::create_directories(root / ".pm2" / "logs");
    spit(root / "fixture.py", kFixture);
    ASSERT_EQ(std::system(("python3 " + (root / "fixture.py").string() + " '" + home.string() + "' " + kAddress).c_str()), 0);
    spit(root / ".pm2" / "logs" / "zavelo-node1-error.log", "ok\nPeer disconnected\nwarn a\nfine\nerror b\n");
    spit(bin / "openssl", "#!/bin/sh\necho 'notAfter=Jun  1 12:00:00 2099 GMT'\n");
    spit(bin / "ps", "#!/bin/sh\necho '  PID %CPU   RSS     ELAPSED COMMAND'\n"
                     "echo '  11  1.5  2048       01:02 /opt/kelvarin-node serve --home h --node 2'\n"
                     "echo '  12  0.0  1024       01:03 /opt/kelvarin-evm-rpc serve'\n");
    fs::permissions(bin / "openssl", fs::perms::owner_all);
    fs::permissions(bin / "ps", fs::perms::owner_all);
    Settings s;
    s.node_home = home.string();
    s.test_address = kAddress;
    spit(root / "probe.py", probe_script(s));
    const std::string cmd = "env HOME=" + root.string() + " PATH=" + bin.string() + ":/usr/bin:/bin python3 - < " +
                            (root / "probe.py").string() + " > " + (root / "out").string() + " 2> " + (root / "err").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(root / "err");
    auto line = last_line(slurp(root / "out"));
    ASSERT_TRUE(line.has_value());
    auto v = Value::parse(*line);
    fs::remove_all(root);
    ASSERT_TRUE(v.has_value());
    using evaluate::path;
    EXPECT_EQ(pydump::dumps(*path(*v, {"agreement"})),
              R"({"mismatch_heights": [4], "finalized_height": 3, "tip_min": 3, "tip_max": 4, "tip_lag": 1})");
    EXPECT_EQ(pydump::dumps(*path(*v, {"nodes", "node0"})),
              R"({"tip_height": 3, "tip_root": "r3", "roots": {"1": "r1", "2": "r2", "3": "r3"}, "tip_block": {"hash": "h3", "cert_mode": "bft", "n_prevotes": 4, "n_precommits": 3, "round": null, "n_tx": 1}})");
    EXPECT_EQ(pydump::dumps(*path(*v, {"nodes", "node2", "tip_block"})),
              R"({"hash": "h3", "cert_mode": "signed-quorum", "n_prevotes": 3, "n_precommits": 0, "round": null, "n_tx": 1})");
    EXPECT_EQ(pydump::dumps(*path(*v, {"flags"})), R"({"tavro_resources": null, "ecdsa_mode": null, "evm_mode": "on", "tx_format": null})");
    EXPECT_EQ(pydump::dumps(*path(*v, {"ecdsa"})), R"({"registered": true, "entry": {"alg": "ecdsa"}, "balance": "100", "stake": null})");
    EXPECT_EQ(pydump::dumps(*path(*v, {"stage4_asset_policy"})), R"([{"contract": "c1", "asset_policy": {"max": 5}, "last_call": 7}])");
    EXPECT_EQ(pydump::dumps(*path(*v, {"state_scalars"})), R"({"supply": "1000"})");
    EXPECT_EQ(pydump::dumps(*path(*v, {"p2p", "peers_connected"})), "3");
    EXPECT_EQ(pydump::dumps(*path(*v, {"log_hints", "node1"})),
              R"({"log_lines": 5, "hint_lines": 3, "last_hints": ["Peer disconnected", "warn a", "error b"]})");
    EXPECT_TRUE(path(*v, {"log_hints", "node0", "error"}));
    EXPECT_EQ(pydump::dumps(*path(*v, {"certs", "ca.pem", "not_after"})), R"("2099-06-01T12:00:00+00:00")");
    // A missing certificate (a plain loopback devnet has none) is reported, and the probe goes on.
    const Value* missing = path(*v, {"certs", "node0.pem", "error"});
    ASSERT_TRUE(missing);
    EXPECT_TRUE(pydump::dumps(*missing).starts_with("\"no certificate at ")) << pydump::dumps(*missing);
    EXPECT_EQ(pydump::dumps(*path(*v, {"processes"})),
              R"({"node2": {"pid": 11, "cpu_pct": 1.5, "rss_kb": 2048, "etime": "01:02"}, "evm_rpc": {"pid": 12, "cpu_pct": 0.0, "rss_kb": 1024, "etime": "01:03"}})");
    const Value* rpc = path(*v, {"evm_rpc", "eth_blockNumber"});
    ASSERT_TRUE(rpc);
    EXPECT_TRUE(path(*rpc, {"values"})->as_array());
}
