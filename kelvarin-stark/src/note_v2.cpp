// The public inputs of a pool v2 spend.
#include "kelvarin_stark/note_v2.hpp"

namespace kelvarin_stark::note_v2 {

std::vector<Felt> PoolV2PublicInputs::elements() const {
    std::vector<Felt> e{mode};
    e.insert(e.end(), root.begin(), root.end());
    e.insert(e.end(), nullifier.begin(), nullifier.end());
    e.push_back(out_amount);
    e.insert(e.end(), aux1.begin(), aux1.end());
    e.insert(e.end(), aux2.begin(), aux2.end());
    e.push_back(recipient);
    e.push_back(depth);
    return e;
}

}  // namespace kelvarin_stark::note_v2
