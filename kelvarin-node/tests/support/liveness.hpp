#pragma once
// Sends killed with SIGKILL at random moments of their run, each followed by the commands a user
// would run next, which must finalise.
#include <string>
#include <vector>

#include "support/devnet.hpp"

namespace kelvarin_node::testing {

struct KillLoopOutcome {
    std::vector<std::string> failures;  // one description per iteration that did not finalise
    int recovered = 0;                  // the next send finalised the killed send's block first
    int resumed = 0;                    // a pending commit had to be completed by `resume`
};

// `iterations` times: a send is SIGKILLed after a random delay within about its usual run
// time; then the next send (after `resume` when it reports a pending commit) must succeed with
// a quorum.
KillLoopOutcome kill_sends_at_random(const Devnet& net, int iterations, unsigned seed);

}  // namespace kelvarin_node::testing
