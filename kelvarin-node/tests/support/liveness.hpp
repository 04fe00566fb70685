#pragma once
// Sends killed with SIGKILL at random moments of their run, each followed by the commands a user
// would run next, which must finalise.
#include <string>
#include <vector>

#include "support/devnet.hpp"

namespace kelvarin_node::testing {

// `iterations` times: a send is SIGKILLed after a random delay within about its usual run
// time; then the next send (after `resume` when it reports a pending commit) must succeed with
// a quorum. Returns a description of every iteration that did not.
std::vector<std::string> kill_sends_at_random(const Devnet& net, int iterations, unsigned seed);

}  // namespace kelvarin_node::testing
