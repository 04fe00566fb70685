#pragma once
// Replay of blocks this node has already certified and stored itself. While such a replay runs,
// checks that only judge the outside evidence of a transaction (a proof an outside program
// checks, a legacy transaction form that was sound when the block was certified) are taken as
// settled: the block's certificate and the node's own store already vouch for them. State
// transitions are computed exactly as always.
#include <atomic>

namespace kelvarin_core::core {

// Marks the replay for as long as it lives. Only start-up, before a node serves any request,
// opens one; replays of blocks from anywhere else never do.
class CertifiedReplay {
public:
    CertifiedReplay();
    ~CertifiedReplay();
    CertifiedReplay(const CertifiedReplay&) = delete;
    CertifiedReplay& operator=(const CertifiedReplay&) = delete;
};

// True while a CertifiedReplay is alive (on any thread, since replays may apply transactions on
// worker threads).
bool in_certified_replay();

}  // namespace kelvarin_core::core
