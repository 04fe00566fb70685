#pragma once
// A devnet home made by `init` with its validators served as real processes on loopback.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "support/test_support.hpp"

namespace kelvarin_node::testing {

struct DevnetOptions {
    bool secure = false;
    // A second devnet of the same test gets its own ports (four-node devnets only).
    bool second = false;
    std::string consensus = "single-round";
    int nodes = 4;
    // Environment settings of `init` (genesis transaction format, ECDSA mode, ...).
    std::map<std::string, std::optional<std::string>> init_env;
    // Further words for `init` (a research genesis: "--native-symbol", "ZUQ", ...).
    std::vector<std::string> init_args;
};

class Devnet {
public:
    static constexpr int NODES = 4;

    // Initialises the home (plain loopback HTTP or mutual TLS) on ports private to this process.
    // `second` gives a second devnet of the same test its own ports.
    explicit Devnet(bool secure = false, bool second = false);
    explicit Devnet(const DevnetOptions& options);
    // Every node still running is killed.
    ~Devnet();
    Devnet(const Devnet&) = delete;
    Devnet& operator=(const Devnet&) = delete;

    bool initialised() const { return init_ok_; }
    const std::string& init_error() const { return init_error_; }
    const std::filesystem::path& home() const { return home_; }
    uint16_t port(int node) const { return uint16_t(base_port_ + node); }
    int nodes() const { return int(pids_.size()); }
    // The process of a running node (0 when it is not running).
    pid_t pid(int node) const { return pids_[size_t(node)]; }

    // Starts node n and waits (bounded) until its `status` answers; false when it never did.
    bool start(int node);
    bool start_all();
    // What the nodes wrote on standard error so far, for failure messages.
    std::string logs() const;
    // SIGKILL, as a crash.
    void kill_node(int node);
    // SIGSTOP and SIGCONT: a validator that hangs without crashing, and its return.
    void pause_node(int node) const;
    void resume_node(int node) const;

    // Runs the node program with this home and the given command words.
    RunResult command(const std::vector<std::string>& words) const;
    // `send` of a transfer of `amount` to a fixed recipient.
    RunResult send(int amount, const std::vector<std::string>& extra = {}) const;
    // The node program with these command words, started in the background (output discarded);
    // the caller reaps it with waitpid.
    pid_t spawn(const std::vector<std::string>& words) const;
    std::vector<std::string> send_words(int amount) const;
    // The parsed output of `status`.
    kelvarin_core::json::Json status() const;
    // (height, latest_hash) of every node that answered `status`; an unreachable node gives
    // (-1, its error).
    std::vector<std::pair<kelvarin_core::json::i128, std::string>> heads() const;
    // Waits (bounded, generously) until at least `count` nodes report this height with one
    // hash, as validators that were late for a commit reach it after the send has returned;
    // gives the heads seen last.
    std::vector<std::pair<kelvarin_core::json::i128, std::string>> heads_at(kelvarin_core::json::i128 height,
                                                                            int count) const;

private:
    ScratchDir dir_;
    std::filesystem::path home_;
    int base_port_ = 0;
    bool init_ok_ = false;
    std::string init_error_;
    std::vector<pid_t> pids_;
};

// Starts node n with its gossip plane on (ZAVELO_P2P=1), listening on loopback port p2p_base + n.
bool start_with_plane(Devnet& net, int n, uint16_t p2p_base);
// Waits (bounded) until some node reports at least `peers` connected gossip peers.
bool wait_for_mesh(const Devnet& net, int peers);

// The recipient every test transfer goes to.
inline constexpr const char* TEST_RECIPIENT = "kelv1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

}  // namespace kelvarin_node::testing
