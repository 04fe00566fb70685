#include "support/liveness.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace kelvarin_node::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The refusals that ask for `resume` first, in single-round and BFT mode.
constexpr const char* PENDING_REFUSALS[] = {"pending commit exists; use 'resume' before next send",
                                            "port count mismatch or pending commit; resume first"};

bool asks_for_resume(const RunResult& r) {
    for (const char* text : PENDING_REFUSALS)
        if (r.err.find(text) != std::string::npos) return true;
    return false;
}

bool committed(const RunResult& r) {
    return r.status == 0 && r.out.find("\"quorum_committed\":true") != std::string::npos;
}

}  // namespace

KillLoopOutcome kill_sends_at_random(const Devnet& net, int iterations, unsigned seed) {
    KillLoopOutcome outcome;
    std::vector<std::string>& failures = outcome.failures;
    std::mt19937 rng(seed);
    // How long a send takes here, so that the kills spread over its whole run.
    const auto t0 = Clock::now();
    RunResult first = net.send(1);
    const auto usual = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    if (!committed(first)) failures.push_back("first send: " + first.err + first.out);
    // The first part of a send's run is process start and reading its files, where a kill
    // leaves nothing behind; the kills spread over the rest, where it talks to the validators.
    std::uniform_int_distribution<long> delay(usual.count() / 4, usual.count() + usual.count() / 8);

    for (int i = 0; i < iterations; ++i) {
        const pid_t victim = net.spawn(net.send_words(100 + i));
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
        // A journal left behind is whole and in canonical form, as the next process reads it.
        for (const char* name : {"proposal.json", "pending.json"}) {
            const auto path = net.home() / name;
            if (!std::filesystem::exists(path)) continue;
            const std::string text = read_file(path);
            auto parsed = kelvarin_core::json::Json::parse(text);
            if (!parsed || parsed->canonical() != text)
                failures.push_back("iteration " + std::to_string(i) + ": " + name + " is not canonical JSON");
        }

        RunResult next = net.send(1000 + i);
        std::string trail = "send: " + next.err;
        if (next.status != 0 && asks_for_resume(next)) {
            ++outcome.resumed;
            RunResult resumed = net.command({"resume"});
            trail += " | resume: " + resumed.err + resumed.out;
            if (committed(resumed)) {
                next = net.send(1000 + i);
                trail += " | send: " + next.err;
            }
        }
        if (!committed(next)) failures.push_back("iteration " + std::to_string(i) + ": " + trail + next.out);
        if (next.out.find("\"recovered_height\"") != std::string::npos) ++outcome.recovered;
    }
    return outcome;
}

}  // namespace kelvarin_node::testing
