// The README's EVM devnet steps, run as a newcomer pastes them (only the ports moved to this test's
// reserved block): an ethers transfer gets a receipt with status 1, `kelvarin-node send` then
// finalises on the same slim-v2 home, a pending EVM transaction rides along with
// `send --include-pending`, and the explorer finds the transfer by its Ethereum hash.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "gateway_fixture.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "support/test_support.hpp"

namespace {

namespace T = kelvarin_node::testing;
namespace fs = std::filesystem;
using kelvarin_core::json::GenericJson;

const std::string kSource = KELVARIN_SOURCE_DIR;
const std::string kBuild = KELVARIN_BINARY_DIR;
constexpr std::string_view kMarker = "<!-- evm-devnet-steps -->";

// The command lines of the fenced block that follows the marker in the README.
std::vector<std::string> readme_steps() {
    std::istringstream in(T::read_file(kSource + "/README.md"));
    std::vector<std::string> steps;
    std::string line;
    bool marked = false, inside = false;
    while (std::getline(in, line)) {
        if (!marked) {
            marked = line.find(kMarker) != std::string::npos;
            continue;
        }
        if (line.starts_with("```")) {
            if (inside) break;
            inside = true;
            continue;
        }
        if (inside && !line.empty()) steps.push_back(line);
    }
    return steps;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The README speaks from the repository root with the default ports; here the programs and the
// script are named by their full paths and the ports come from the test's block.
std::string localise(std::string step, uint16_t base_port, uint16_t rpc_port) {
    step = std::regex_replace(step, std::regex("(^|[ ;&|(])build/"), "$1" + kBuild + "/");
    step = replace_all(step, "scripts/evm-send.mjs", kSource + "/scripts/evm-send.mjs");
    step = replace_all(step, " init ", " init --base-port " + std::to_string(base_port) + " ");
    step = replace_all(step, "kelvarin-evm-rpc serve", "kelvarin-evm-rpc serve --port " + std::to_string(rpc_port));
    if (step.ends_with("evm-send.mjs send")) step += " --rpc http://127.0.0.1:" + std::to_string(rpc_port);
    return step;
}

// The processes the steps left running, ended by their ids when the test ends. An id is ended only
// while its process still works in the test's directory, so a reused id is never hit.
struct Background {
    fs::path dir;
    fs::path pid_file;
    std::vector<pid_t> extra;
    ~Background() {
        std::vector<pid_t> pids = extra;
        std::ifstream in(pid_file);
        for (pid_t p; in >> p;) pids.push_back(p);
        for (pid_t p : pids) {
            std::error_code ec;
            const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(p) + "/cwd", ec);
            if (p > 0 && !ec && cwd == dir) ::kill(p, SIGTERM);
        }
    }
};

GenericJson last_json_line(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    auto parsed = GenericJson::parse(last);
    return parsed ? *parsed : GenericJson();
}

std::string http_get(uint16_t port, const std::string& path) {
    const std::string r = gw_test::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                      "\r\nConnection: close\r\n\r\n");
    const size_t sep = r.find("\r\n\r\n");
    return sep == std::string::npos ? std::string() : r.substr(sep + 4);
}

std::string text_of(const GenericJson& v, const char* key) {
    const GenericJson* m = v.get(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

}  // namespace

TEST(ReadmeEvmDevnet, StepsAsWrittenEndInAReceiptThenSendAndExplorerSearchWork) {
    const auto steps = readme_steps();
    ASSERT_GE(steps.size(), 4u) << "no EVM devnet block after the marker in README.md";
    ASSERT_LE(steps.size(), 5u) << "the README promises at most five commands";
    const uint16_t base = T::reserved_port_block(22000, 1300, 8);
    const uint16_t rpc_port = base + 4, explorer_port = base + 5;

    T::ScratchDir dir;
    Background background{dir.path(), dir / "pids"};
    std::string script = "set -e\ntrap 'jobs -p > \"" + background.pid_file.string() + "\"' EXIT\ntrap 'exit 1' TERM\n";
    // Files, not the test's pipes, so the servers the steps leave running do not hold them open.
    script += "exec >\"" + (dir / "out.txt").string() + "\" 2>\"" + (dir / "err.txt").string() + "\"\n";
    for (const auto& step : steps) script += localise(step, base, rpc_port) + "\n";
    T::write_file(dir / "steps.sh", script);
    const auto steps_run = T::run({"timeout", "-k", "10", "600", "bash", (dir / "steps.sh").string()}, {}, std::string(),
                                  dir.path());
    const std::string out = T::read_file(dir / "out.txt"), err = T::read_file(dir / "err.txt");
    ASSERT_EQ(steps_run.status, 0) << script << "\n--- stdout\n" << out << "\n--- stderr\n" << err;
    const GenericJson receipt = last_json_line(out);
    ASSERT_TRUE(receipt.get("status")) << out;
    EXPECT_EQ(receipt.get("status")->dump(), "1");
    const std::string eth_hash = text_of(receipt, "hash"), sender = text_of(receipt, "from");
    ASSERT_EQ(eth_hash.size(), 66u) << out;

    // The native command line signs in the home's own (slim-v2) format and finalises.
    const fs::path home = dir / ".kelvarin-network";
    const std::string node = kBuild + "/kelvarin-node/kelvarin-node";
    auto sent = T::run({node, "send", "--home", home.string(), "--to", "kelv1" + std::string(40, '7'), "--amount", "5"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("\"quorum_committed\":true"), std::string::npos) << sent.out;

    // A raw EVM transaction waiting in a validator's pool is finalised with the next native send.
    // The signer lives in the test's directory and finds ethers among the tree's test peers.
    const std::string signer = "const ROOT = '" + kSource + "';" + R"(
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
const { Wallet } = createRequire(ROOT + '/package.json')('ethers');
const key = JSON.parse(readFileSync(process.argv[2], 'utf8')).private_key;
const raw = await new Wallet(key).signTransaction({ to: '0x00000000000000000000000000000000000000aa', value: 7n,
  nonce: Number(process.argv[3]), gasLimit: 21000n, chainId: 913702n, maxFeePerGas: 10n, maxPriorityFeePerGas: 1n, type: 2 });
console.log(raw);)";
    const fs::path signer_path = dir / "signer.mjs";
    T::write_file(signer_path, signer);
    const std::string nonce_reply =
        gw_test::post(rpc_port, R"({"jsonrpc":"2.0","id":1,"method":"eth_getTransactionCount","params":[")" + sender +
                                    R"(","latest"]})");
    const auto nonce_json = GenericJson::parse(nonce_reply);
    ASSERT_TRUE(nonce_json && nonce_json->get("result")) << nonce_reply;
    const std::string nonce_hex = *nonce_json->get("result")->as_string();
    auto signed_raw = T::run({"node", signer_path.string(), (home / "wallets" / "evm-dev.json").string(),
                              std::to_string(std::stoull(nonce_hex.substr(2), nullptr, 16))});
    ASSERT_EQ(signed_raw.status, 0) << signed_raw.err;
    const std::string raw = signed_raw.out.substr(0, signed_raw.out.find('\n'));
    const std::string envelope =
        R"({"chain_id":"kelvarin-local-devnet-10","kind":"evm_raw_transfer","raw":")" + raw + R"("})";
    const std::string submitted = gw_test::exchange(
        base + 1, "POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                  "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
    ASSERT_NE(submitted.find("\"accepted\":true"), std::string::npos) << submitted;
    auto with_pending = T::run({node, "send", "--home", home.string(), "--to", "kelv1" + std::string(40, '7'),
                                "--amount", "5", "--include-pending"});
    ASSERT_EQ(with_pending.status, 0) << with_pending.err;
    const auto report = GenericJson::parse(with_pending.out);
    ASSERT_TRUE(report && report->get("height")) << with_pending.out;
    const std::string block = http_get(base, "/chain");
    EXPECT_NE(block.find(raw.substr(2)), std::string::npos) << "the pending EVM transaction was left out";
    EXPECT_NE(http_get(base + 1, "/pending").find("\"pending\":[]"), std::string::npos);

    // The explorer, started on the default home from the same directory, finds the ethers
    // transfer by its Ethereum hash, with the Ethereum sender on the transaction.
    Background explorer{dir.path(), dir / "explorer-pid"};
    const pid_t explorer_pid = ::fork();
    ASSERT_GE(explorer_pid, 0);
    if (explorer_pid == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        const std::string program = kBuild + "/explorer/kelvarin-explorer", port = std::to_string(explorer_port);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execl(program.c_str(), program.c_str(), "--port", port.c_str(), "--refresh-interval", "0.2", nullptr);
        ::_exit(127);
    }
    explorer.extra.push_back(explorer_pid);
    std::string found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        found = http_get(explorer_port, "/api/search?q=" + eth_hash);
        if (found.find("\"transaction\"") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto answer = GenericJson::parse(found);
    ASSERT_TRUE(answer && text_of(*answer, "type") == "transaction") << found;
    const auto tx = GenericJson::parse(http_get(explorer_port, "/api/tx/" + text_of(*answer, "value")));
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(text_of(*tx, "kind"), "evm_raw_transfer");
    EXPECT_EQ(text_of(*tx, "sender"), sender);
    EXPECT_EQ(text_of(*tx, "recipient"), text_of(receipt, "to"));
    // The same hash in capitals, and an unknown one.
    std::string upper = eth_hash;
    for (size_t i = 2; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_NE(http_get(explorer_port, "/api/search?q=" + upper).find("\"transaction\""), std::string::npos);
    EXPECT_NE(http_get(explorer_port, "/api/search?q=0x" + std::string(64, 'e')).find("not found"), std::string::npos);
}
