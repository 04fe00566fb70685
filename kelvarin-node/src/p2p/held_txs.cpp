#include "kelvarin_node/p2p/held_txs.hpp"

#include <algorithm>
#include <tuple>

#include "kelvarin_node/admission.hpp"

namespace kelvarin_node::p2p {

namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

bool refused_for_nonce(const kelvarin_core::Result<Json>& r) {
    return !r && r.error().message == kelvarin_node::admission::E_NONCE;
}

}  // namespace

void HeldTxs::offer(node::Node& node, const Json& tx, Clock::time_point now) {
    auto r = node.submit_tx(tx);
    if (r) {
        offer_held(node);
        return;
    }
    if (!refused_for_nonce(r)) return;
    std::string id = kelvarin_core::json::digest(tx);
    if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.id == id; })) return;
    if (held_.size() >= CAPACITY)
        held_.erase(std::min_element(held_.begin(), held_.end(),
                                     [](const Held& a, const Held& b) { return a.at < b.at; }));
    const Json* sender = tx.get("sender");
    const Json* nonce = tx.get("nonce");
    held_.push_back(Held{tx, std::move(id), sender && sender->is_str() ? *sender->as_str() : std::string(),
                         nonce && nonce->is_int() ? *nonce->as_int() : 0, now});
}

void HeldTxs::retry(node::Node& node, Clock::time_point now) {
    std::erase_if(held_, [&](const Held& h) { return now - h.at > KEEP; });
    if (held_.empty()) return;
    if (node.height() == tried_height_ && node.pending.size() == tried_pool_) return;
    offer_held(node);
}

void HeldTxs::offer_held(node::Node& node) {
    // In nonce order, so that a run of held transactions of one sender goes in with one pass;
    // passes repeat while any goes in.
    std::sort(held_.begin(), held_.end(),
              [](const Held& a, const Held& b) { return std::tie(a.sender, a.nonce) < std::tie(b.sender, b.nonce); });
    for (bool admitted = true; admitted && !held_.empty();) {
        admitted = false;
        for (auto it = held_.begin(); it != held_.end();) {
            auto r = node.submit_tx(it->tx);
            if (r) admitted = true;
            if (refused_for_nonce(r))
                ++it;
            else
                it = held_.erase(it);
        }
    }
    tried_height_ = node.height();
    tried_pool_ = node.pending.size();
}

}  // namespace kelvarin_node::p2p
