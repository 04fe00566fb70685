#include "support/devnet.hpp"

#include "kelvarin_node/sjson.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kelvarin_node::testing {

namespace {

// Eight ports per test process (two four-node devnets or one of seven), below the kernel's ephemeral range (32768 on) so
// that no outgoing connection holds them.
// Each process holds its block through a lock file, so two test processes never share ports.
int base_port_for_process(bool second) { return reserved_port_block(22000, 1300, 8) + (second ? 4 : 0); }

DevnetOptions plain_options(bool secure, bool second) {
    DevnetOptions o;
    o.secure = secure;
    o.second = second;
    return o;
}

}  // namespace

Devnet::Devnet(bool secure, bool second) : Devnet(plain_options(secure, second)) {}

Devnet::Devnet(const DevnetOptions& o)
    : home_(dir_ / "home"), base_port_(base_port_for_process(o.second)), pids_(size_t(o.nodes), 0) {
    std::vector<std::string> argv{node_program(), "init",     "--home",      home_.string(), "--nodes",
                                  std::to_string(o.nodes), "--base-port", std::to_string(base_port_),
                                  "--consensus",           o.consensus};
    if (o.secure) argv.push_back("--secure-transport");
    argv.insert(argv.end(), o.init_args.begin(), o.init_args.end());
    auto r = run(argv, o.init_env);
    init_ok_ = r.status == 0;
    init_error_ = r.err;
}

Devnet::~Devnet() {
    for (int n = 0; n < nodes(); ++n) kill_node(n);
}

bool Devnet::start(int node) {
    kill_node(node);
    pid_t pid = fork();
    if (pid == 0) {
        // A test that crashes must not leave validators holding its ports for later tests.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string n = std::to_string(node);
        const std::string log = (home_ / ("node" + n + ".log")).string();
        // The node's banner and diagnostics go to a log file, not into the test output.
        if (FILE* f = std::freopen(log.c_str(), "a", stderr); f == nullptr) _exit(126);
        execl(node_program().c_str(), "kelvarin-node", "serve", "--home", home_.c_str(), "--node", n.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return false;
    pids_[size_t(node)] = pid;
    for (int i = 0; i < 200; ++i) {
        auto s = status();
        const auto* list = s.as_list();
        if (list && size_t(node) < list->size() && !(*list)[size_t(node)].get("error")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The node's own words say why it did not come up.
    std::fprintf(stderr, "node %d did not answer; its log:\n%s\n", node,
                 read_file(home_ / ("node" + std::to_string(node) + ".log")).c_str());
    return false;
}

std::string Devnet::logs() const {
    std::string out;
    for (int n = 0; n < nodes(); ++n) {
        std::error_code ec;
        const auto log = home_ / ("node" + std::to_string(n) + ".log");
        if (std::filesystem::exists(log, ec)) out += "node" + std::to_string(n) + ": " + read_file(log);
    }
    return out;
}

bool Devnet::start_all() {
    for (int n = 0; n < nodes(); ++n)
        if (!start(n)) return false;
    return true;
}

void Devnet::kill_node(int node) {
    pid_t& pid = pids_[size_t(node)];
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
}

void Devnet::pause_node(int node) const {
    if (pids_[size_t(node)] > 0) ::kill(pids_[size_t(node)], SIGSTOP);
}

void Devnet::resume_node(int node) const {
    if (pids_[size_t(node)] > 0) ::kill(pids_[size_t(node)], SIGCONT);
}

pid_t Devnet::spawn(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{node_program()};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--home");
    argv.push_back(home_.string());
    pid_t pid = fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

std::vector<std::string> Devnet::send_words(int amount) const {
    return {"send", "--to", TEST_RECIPIENT, "--amount", std::to_string(amount)};
}

RunResult Devnet::command(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{node_program()};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--home");
    argv.push_back(home_.string());
    return run(argv);
}

RunResult Devnet::send(int amount, const std::vector<std::string>& extra) const {
    std::vector<std::string> words = send_words(amount);
    words.insert(words.end(), extra.begin(), extra.end());
    return command(words);
}

kelvarin_core::json::Json Devnet::status() const {
    auto r = command({"status"});
    auto parsed = kelvarin_core::json::Json::parse(r.out);
    return parsed ? *parsed : kelvarin_core::json::Json();
}

std::vector<std::pair<kelvarin_core::json::i128, std::string>> Devnet::heads() const {
    std::vector<std::pair<kelvarin_core::json::i128, std::string>> out;
    const auto s = status();
    if (!s.is_list()) return out;
    for (const auto& entry : *s.as_list()) {
        const auto* h = entry.get("height");
        const auto* hash = entry.get("latest_hash");
        const auto* error = entry.get("error");
        if (h && h->is_int())
            out.emplace_back(*h->as_int(), hash && hash->is_str() ? *hash->as_str() : "");
        else
            out.emplace_back(-1, error && error->is_str() ? *error->as_str() : "");
    }
    return out;
}

std::vector<std::pair<kelvarin_core::json::i128, std::string>> Devnet::heads_at(kelvarin_core::json::i128 height,
                                                                                 int count) const {
    // Long against a busy machine, where a late validator takes seconds; a node that never gets
    // there costs this once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto h = heads();
        std::map<std::string, int> at_height;
        for (const auto& [seen, hash] : h)
            if (seen == height && ++at_height[hash] >= count) return h;
        if (std::chrono::steady_clock::now() >= deadline) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool start_with_plane(Devnet& net, int n, uint16_t p2p_base) {
    ::setenv("ZAVELO_P2P", "1", 1);
    ::setenv("ZAVELO_P2P_LISTEN", ("/ip4/127.0.0.1/tcp/" + std::to_string(p2p_base + n)).c_str(), 1);
    const bool ok = net.start(n);
    ::unsetenv("ZAVELO_P2P");
    ::unsetenv("ZAVELO_P2P_LISTEN");
    return ok;
}

bool wait_for_mesh(const Devnet& net, int peers) {
    for (int i = 0; i < 450; ++i) {
        auto s = kelvarin_node::sjson::load_file(net.home() / "p2p_status.json");
        if (s && s->get("peers_connected") && s->get("peers_connected")->is_int() &&
            *s->get("peers_connected")->as_int() >= peers)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace kelvarin_node::testing
