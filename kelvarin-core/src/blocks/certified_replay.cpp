// The process-wide mark of a replay of the node's own certified store.
#include "kelvarin_core/certified_replay.hpp"

namespace kelvarin_core::core {

namespace {
std::atomic<int> open_replays{0};
}

CertifiedReplay::CertifiedReplay() { open_replays.fetch_add(1); }
CertifiedReplay::~CertifiedReplay() { open_replays.fetch_sub(1); }
bool in_certified_replay() { return open_replays.load() > 0; }

}  // namespace kelvarin_core::core
