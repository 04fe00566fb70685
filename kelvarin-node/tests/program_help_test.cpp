// Every installed program answers --help with its usage and touches nothing, and refuses an
// option it does not know with status 2. The list of programs is the one the build installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support/test_support.hpp"

namespace {

namespace T = kelvarin_node::testing;
namespace fs = std::filesystem;

std::vector<std::string> installed_programs() {
    std::ifstream in(std::string(KELVARIN_BINARY_DIR) + "/installed-programs.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The TCP ports in the listening state on this machine, IPv4 and IPv6.
std::set<unsigned> listening_ports() {
    std::set<unsigned> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A") continue;  // TCP_LISTEN
            ports.insert(unsigned(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

// The default ports of the programs: none of them may be bound by a help request. Other tests
// take their ports from reserved blocks, so these stay quiet while this test runs.
const std::set<unsigned> kDefaultPorts = {8765, 8770, 8781, 8782, 8910, 11434, 18711, 18712, 18713, 18714,
                                          18745, 18777, 18778, 47945};

std::set<unsigned> default_ports_listening() {
    std::set<unsigned> out;
    for (unsigned p : listening_ports())
        if (kDefaultPorts.contains(p)) out.insert(p);
    return out;
}

T::RunResult run_in(const fs::path& dir, const std::string& program, const std::string& word) {
    // A program that ignored the request and started serving would never end: the time limit
    // turns that into a failure instead of a hung test.
    return T::run({"timeout", "-k", "5", "60", program, word}, {}, std::string(), dir);
}

}  // namespace

TEST(EveryProgram, HelpPrintsUsageAndTouchesNothingAndUnknownOptionsExitTwo) {
    const auto programs = installed_programs();
    ASSERT_GE(programs.size(), 17u) << "installed-programs.txt is missing or short";
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        ASSERT_TRUE(fs::exists(program));
        const std::string name = fs::path(program).filename().string();
        T::ScratchDir cwd;
        const auto ports_before = default_ports_listening();
        for (std::string word : {"--help", "-h"}) {
            auto r = run_in(cwd.path(), program, word);
            EXPECT_EQ(r.status, 0) << word << "\n" << r.err;
            std::string lower = r.out;
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            EXPECT_NE(lower.find("usage"), std::string::npos) << word << ": " << r.out;
            EXPECT_NE(r.out.find(name), std::string::npos) << word;
            EXPECT_TRUE(fs::is_empty(cwd.path())) << word << " left files in the working directory";
        }
        // Other tests may start or stop servers meanwhile; what counts is that this program left
        // no default port listening that was not listening before.
        for (unsigned port : default_ports_listening())
            EXPECT_TRUE(ports_before.contains(port)) << "port " << port << " left listening";

        auto bad = run_in(cwd.path(), program, "--no-such-option");
        EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
        EXPECT_EQ(bad.out.find("usage"), std::string::npos) << "usage belongs on standard error";
        EXPECT_NE(bad.err.find("usage"), std::string::npos) << bad.err;
        EXPECT_TRUE(fs::is_empty(cwd.path()));
    }
}
